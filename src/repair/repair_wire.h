// The payloads of the repair protocol's frames (repair_link.h), written and read in one place by
// both sides: each payload a plain struct, one function that writes it and one that reads it.
// A reader takes a payload only whole: a field missing or a byte left over is a malformed
// payload, and the reader says so by returning false. The records inside the strong stage's
// streams (spans, offsets, piece hashes) have a writer and a reader each too. Every integer is
// little-endian (put_u32/take_u32...). Prints nothing.
#pragma once

#include "repair_link.h"
#include "strong_hash.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

using payload_bytes = std::span<const unsigned char>;

// HELLO, both ways: the protocol's number, then the program's version.
struct hello_payload {
    std::uint32_t protocol = repair_protocol;
    std::string version{};
};
std::vector<unsigned char> write_hello(const hello_payload& hello);
bool read_hello(payload_bytes payload, hello_payload& hello);

// OPEN: the role (original or copy), the flags (open_read_only...), then the path.
struct open_payload {
    repair_role role = repair_role::original;
    unsigned char flags = 0;
    std::string path{};
};
std::vector<unsigned char> write_open(const open_payload& open);
bool read_open(payload_bytes payload, open_payload& open); // an unknown role is malformed

// OPEN's answer: the file's size.
struct opened_payload {
    std::uint64_t size = 0;
};
std::vector<unsigned char> write_opened(const opened_payload& opened);
bool read_opened(payload_bytes payload, opened_payload& opened);

// CHECKSUMS, PIECE_HASHES and BLOCKS: each request's one value, the block or piece size.
struct size_payload {
    std::uint32_t size = 0;
};
std::vector<unsigned char> write_size(const size_payload& request);
bool read_size(payload_bytes payload, size_payload& request);

// SCAN and HASH carry nothing.
bool read_empty(payload_bytes payload);

// SCAN's answer, after the parts stream: the count of its records.
struct scanned_payload {
    std::uint32_t blocks_found = 0;
};
std::vector<unsigned char> write_scanned(const scanned_payload& scanned);
bool read_scanned(payload_bytes payload, scanned_payload& scanned);

// APPLY: the copy's length to be (the original's), and whether the parts stream is checked
// against the checksum stream that the copy's side sent (u8, 0 or not).
struct apply_payload {
    std::uint32_t size = 0;
    bool check = false;
};
std::vector<unsigned char> write_apply(const apply_payload& apply);
bool read_apply(payload_bytes payload, apply_payload& apply);

// APPLY's answer: the copy's length after the apply.
struct applied_payload {
    std::uint64_t length = 0;
};
std::vector<unsigned char> write_applied(const applied_payload& applied);
bool read_applied(payload_bytes payload, applied_payload& applied);

// HASH's answer: the whole file's XXH3-128, then the bytes hashed.
struct hashed_payload {
    whole_hash hash{};
    std::uint64_t length = 0;
};
std::vector<unsigned char> write_hashed(const hashed_payload& hashed);
bool read_hashed(payload_bytes payload, hashed_payload& hashed);

// Why an apply's checks refused the parts stream, with the one value that each refusal names.
enum class refusal_kind : std::uint32_t {
    no_block_size = 1,      // the stream holds no usable block size (value 0)
    copy_changed = 2,       // the copy's block at `value` has another checksum than it had
    not_from_checksums = 3, // the record at `value` has the block's own checksum
    size_disagrees = 4,     // the stream ends the copy at `value` bytes, not at the length given
    malformed = 5,          // the stream is malformed at byte `value`
};

// ERROR: what went wrong (server_fault) and the error number, then by the fault: for `refused`
// the refusal's kind (u32) and its value (u64); for `no_user` the user's name; for any other
// the server's text (the system's text of the error number, for temp_folder the folder, a NUL
// byte and that text). `refused` with an unknown kind, or a fault this version does not know, is
// malformed.
struct error_payload {
    server_fault fault = server_fault::system;
    std::uint32_t error = 0;
    std::string text{};
    refusal_kind refusal = refusal_kind::malformed;
    std::uint64_t value = 0;
};
std::vector<unsigned char> write_error(const error_payload& error);
bool read_error(payload_bytes payload, error_payload& error);

// ---- the records of the strong stage's streams

// A span of the file that PIECE_HASHES asks about: u32 offset, u32 length.
struct span_record {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};
constexpr std::size_t span_record_size = 8;
void write_span(unsigned char (&into)[span_record_size], const span_record& span);
span_record read_span(const unsigned char (&bytes)[span_record_size]);

// An offset of a block that BLOCKS asks for: u32.
constexpr std::size_t offset_record_size = 4;
void write_offset(unsigned char (&into)[offset_record_size], std::uint32_t offset);
std::uint32_t read_offset(const unsigned char (&bytes)[offset_record_size]);

// A piece's XXH3-64 in PIECE_HASHES's answer stream: u64.
constexpr std::size_t piece_hash_size = 8;
void write_piece_hash(unsigned char (&into)[piece_hash_size], std::uint64_t hash);
std::uint64_t read_piece_hash(const unsigned char (&bytes)[piece_hash_size]);
