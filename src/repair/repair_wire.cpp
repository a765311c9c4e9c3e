// The payloads of the repair protocol, each written and read in one place.
#include "repair_wire.h"

#include "le32.h"

#include <string_view>

namespace {

// A reader's verdict: every field was there and nothing is left over.
bool whole(const payload_reader& reader) {
    // One test after the last take is enough: a payload too short fails on `ok`, one too long on
    // `at`, so the readers below take their fields without checking each.
    return reader.ok && reader.at == reader.bytes.size();
}

std::vector<unsigned char> one_u32(std::uint32_t value) {
    std::vector<unsigned char> payload;
    put_u32(payload, value);
    return payload;
}

std::vector<unsigned char> one_u64(std::uint64_t value) {
    std::vector<unsigned char> payload;
    put_u64(payload, value);
    return payload;
}

// Holds only while the kinds run without a gap from no_block_size (1) to malformed (5): 0 and 6
// are refused, and a kind added after malformed needs the upper bound moved.
bool known_refusal(std::uint32_t kind) {
    return kind >= static_cast<std::uint32_t>(refusal_kind::no_block_size) &&
           kind <= static_cast<std::uint32_t>(refusal_kind::malformed);
}

bool known_fault(std::uint32_t fault) {
    return fault >= static_cast<std::uint32_t>(server_fault::system) &&
           fault <= static_cast<std::uint32_t>(server_fault::no_home);
}

} // namespace

std::vector<unsigned char> write_hello(const hello_payload& hello) {
    std::vector<unsigned char> payload;
    put_u32(payload, hello.protocol);
    // The version goes without a length, and read_hello takes all that remains as the version, so
    // it has to stay the last field.
    put_text(payload, hello.version);
    return payload;
}

bool read_hello(payload_bytes payload, hello_payload& hello) {
    payload_reader reader{payload};
    // Any number is accepted here: comparing protocols is left to the caller, which can still read
    // the version of a peer that speaks another one.
    hello.protocol = take_u32(reader);
    hello.version = take_rest(reader);
    return whole(reader);
}

std::vector<unsigned char> write_open(const open_payload& open) {
    std::vector<unsigned char> payload;
    put_u8(payload, static_cast<unsigned char>(open.role));
    put_u8(payload, open.flags);
    put_text(payload, open.path);
    return payload;
}

bool read_open(payload_bytes payload, open_payload& open) {
    payload_reader reader{payload};
    const unsigned char role = take_u8(reader);
    // The cast comes before the check: an unknown role is already in `open` when the last line
    // refuses it, so `open` counts only after true. The flags pass unchecked.
    open.role = static_cast<repair_role>(role);
    open.flags = take_u8(reader);
    open.path = take_rest(reader);
    return whole(reader) && (open.role == repair_role::original || open.role == repair_role::copy);
}

std::vector<unsigned char> write_opened(const opened_payload& opened) {
    return one_u64(opened.size);
}

bool read_opened(payload_bytes payload, opened_payload& opened) {
    payload_reader reader{payload};
    opened.size = take_u64(reader);
    return whole(reader);
}

std::vector<unsigned char> write_size(const size_payload& request) {
    return one_u32(request.size);
}

// Judges the payload's length alone: a size of 0 reads as well as any other, and its range is the
// caller's to check.
bool read_size(payload_bytes payload, size_payload& request) {
    payload_reader reader{payload};
    request.size = take_u32(reader);
    return whole(reader);
}

bool read_empty(payload_bytes payload) {
    return payload.empty();
}

std::vector<unsigned char> write_scanned(const scanned_payload& scanned) {
    return one_u32(scanned.blocks_found);
}

bool read_scanned(payload_bytes payload, scanned_payload& scanned) {
    payload_reader reader{payload};
    scanned.blocks_found = take_u32(reader);
    return whole(reader);
}

std::vector<unsigned char> write_apply(const apply_payload& apply) {
    std::vector<unsigned char> payload;
    put_u32(payload, apply.size);
    put_u8(payload, apply.check ? 1 : 0);
    return payload;
}

bool read_apply(payload_bytes payload, apply_payload& apply) {
    payload_reader reader{payload};
    apply.size = take_u32(reader);
    // Any byte but 0 means true, though write_apply sends only 0 or 1.
    apply.check = take_u8(reader) != 0;
    return whole(reader);
}

std::vector<unsigned char> write_applied(const applied_payload& applied) {
    return one_u64(applied.length);
}

bool read_applied(payload_bytes payload, applied_payload& applied) {
    payload_reader reader{payload};
    applied.length = take_u64(reader);
    return whole(reader);
}

std::vector<unsigned char> write_hashed(const hashed_payload& hashed) {
    // The hash is a string of bytes already in canonical order, so it goes out as it stands. With
    // the length's 8 bytes the payload is 24.
    std::vector<unsigned char> payload(hashed.hash.bytes, hashed.hash.bytes + 16);
    put_u64(payload, hashed.length);
    return payload;
}

bool read_hashed(payload_bytes payload, hashed_payload& hashed) {
    payload_reader reader{payload};
    for (unsigned char& byte : hashed.hash.bytes) {
        byte = take_u8(reader);
    }
    hashed.length = take_u64(reader);
    return whole(reader);
}

std::vector<unsigned char> write_error(const error_payload& error) {
    std::vector<unsigned char> payload;
    put_u32(payload, static_cast<std::uint32_t>(error.fault));
    put_u32(payload, error.error);
    // The fault decides the layout of the rest: `refused` makes 4 + 4 + 4 + 8 = 20 bytes and drops
    // the text, any other fault makes 8 bytes and the text. read_error has to branch on the same
    // test.
    if (error.fault == server_fault::refused) {
        put_u32(payload, static_cast<std::uint32_t>(error.refusal));
        put_u64(payload, error.value);
    } else {
        // No longer than the client takes (a ~USER's name comes from the request and may be
        // long): an ERROR frame it refused at its header would be told as a breach of the
        // protocol in place of the fault.
        put_text(payload, std::string_view(error.text).substr(0, max_error_text));
    }
    return payload;
}

bool read_error(payload_bytes payload, error_payload& error) {
    payload_reader reader{payload};
    const std::uint32_t fault = take_u32(reader);
    error.fault = static_cast<server_fault>(fault);
    error.error = take_u32(reader);
    // `ok` keeps a payload that was cut short out of this branch; it falls through to the end,
    // where whole() refuses it.
    if (reader.ok && error.fault == server_fault::refused) {
        const std::uint32_t kind = take_u32(reader);
        error.refusal = static_cast<refusal_kind>(kind);
        error.value = take_u64(reader);
        return whole(reader) && known_refusal(kind);
    }
    error.text = take_rest(reader);
    // Checks the raw number, not the enum, so a fault from a newer peer is refused rather than
    // handed on as a value without a name.
    return whole(reader) && known_fault(fault);
}

// The array reference fixes the record at 8 bytes when compiling. Offset 4096 with length 512 is
// stored as 00 10 00 00 00 02 00 00.
void write_span(unsigned char (&into)[span_record_size], const span_record& span) {
    put_le32(into, span.offset);
    put_le32(into + 4, span.length);
}

span_record read_span(const unsigned char (&bytes)[span_record_size]) {
    return {.offset = get_le32(bytes), .length = get_le32(bytes + 4)};
}

void write_offset(unsigned char (&into)[offset_record_size], std::uint32_t offset) {
    put_le32(into, offset);
}

std::uint32_t read_offset(const unsigned char (&bytes)[offset_record_size]) {
    return get_le32(bytes);
}

// Low half first, so the two halves together are one little-endian u64: 0x1122334455667788 is
// stored as 88 77 66 55 44 33 22 11.
void write_piece_hash(unsigned char (&into)[piece_hash_size], std::uint64_t hash) {
    put_le32(into, static_cast<std::uint32_t>(hash));
    put_le32(into + 4, static_cast<std::uint32_t>(hash >> 32));
}

std::uint64_t read_piece_hash(const unsigned char (&bytes)[piece_hash_size]) {
    // Each half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return std::uint64_t{get_le32(bytes)} | std::uint64_t{get_le32(bytes + 4)} << 32;
}
