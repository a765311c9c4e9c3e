// The client's steps: requests out, streams passed from one side to the other, answers in.
#include "repair_client.h"

#include "handles.h"
#include "last_error.h"
#include "platform.h"
#include "repair_wire.h"
#include "stream_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

namespace {

constexpr std::size_t client_span = 256 * 1024;

repair_fault fault_of(const repair_side& side, const link_result& link, const frame& answer) {
    repair_fault fault{.link = link, .side = side.role};
    if (link.status == link_status::server_failed) {
        error_payload error;
        if (!read_error(answer.payload, error)) {
            return {.link = {link_status::malformed, 0}, .side = side.role};
        }
        fault.fault = error.fault;
        fault.error = static_cast<int>(error.error);
        fault.text = error.text;
        fault.refusal = error.refusal;
        fault.value = error.value;
    } else {
        fault.error = link.error;
    }
    return fault;
}

// The fault of a side's stream that failed or, where its link was well, ended early or held more
// than it should.
repair_fault stream_fault(const repair_side& side, const stream_reader& reader) {
    return fault_of(side,
                    reader.status.status == link_status::ok ? link_result{link_status::malformed, 0}
                                                            : reader.status,
                    reader.current);
}

// A failure of the client itself, on a file that holds a stream in this machine's temporary
// folder, told as a side's: it is for that side's stream that the file was needed.
repair_fault local_fault(const repair_side& side, int error) {
    std::string text = nameless_temp_folder();
    text += '\0';
    text += std::strerror(error);
    return {.link = {link_status::server_failed, error},
            .side = side.role,
            .fault = server_fault::temp_folder,
            .error = error,
            .text = text,
            .here = true};
}

// The fault of a side whose size the set's formats can't describe, worded as its server words it.
repair_fault too_large(const repair_side& side) {
    return {.link = {link_status::server_failed, 0},
            .side = side.role,
            .fault = server_fault::too_large};
}

// The protocol's breach by a side: it sent what was not asked for.
repair_fault breach(const repair_side& side) {
    return {.link = {link_status::malformed, 0}, .side = side.role};
}

// Blocks of `block_size` bytes in a file of `size` bytes, the last maybe partial.
std::uint64_t block_count(std::uint64_t size, std::uint32_t block_size) {
    return size / block_size + (size % block_size != 0 ? 1 : 0);
}

// The longest parts stream that a file of `size` bytes can have at `block_size`: its header and a
// record (a 4-byte offset and the block) for every block, the last cut by the file's end.
std::uint64_t longest_parts(std::uint64_t size, std::uint32_t block_size) {
    return 4 + 4 * block_count(size, block_size) + size;
}

// The original's size as the set's formats hold it, which open_side made sure of: never cut.
bool format_size(const repair_side& side, std::uint32_t& size) {
    if (side.size > UINT32_MAX) {
        return false;
    }
    size = static_cast<std::uint32_t>(side.size);
    return true;
}

repair_fault send_request(repair_side& side, frame_type type,
                          const std::vector<unsigned char>& payload = {}) {
    const link_result sent = send_frame(side.link, type, payload);
    return {.link = sent, .side = side.role, .error = sent.error};
}

// Lets a side that was asked for progress frames tell its progress over one more read of its
// whole file, which the request about to be sent asks for. A side that was not asked may tell
// none.
void allow_progress_over_file(repair_side& side) {
    if (side.tells_progress) {
        side.link.progress_limit += side.size;
    }
}

// Sends a request of `type` whose payload is a block or piece size, `size`.
repair_fault send_size_request(repair_side& side, frame_type type, std::uint32_t size) {
    return send_request(side, type, write_size({.size = size}));
}

repair_fault expect(repair_side& side, frame& answer, frame_type type) {
    return fault_of(side, expect_frame(side.link, answer, type), answer);
}

// Sends a request of `type` and takes its answer, which must be of `answer_type`.
repair_fault ask(repair_side& side, frame_type type, const std::vector<unsigned char>& payload,
                 frame& answer, frame_type answer_type) {
    if (const repair_fault fault = send_request(side, type, payload); failed(fault)) {
        return fault;
    }
    return expect(side, answer, answer_type);
}

// The fault of a relay: the source's, else the destination's.
repair_fault relay_fault(const repair_side& from, const repair_side& to,
                         const relay_result& relayed, const frame& scratch) {
    if (relayed.from.status != link_status::ok) {
        return fault_of(from, relayed.from, scratch);
    }
    return fault_of(to, relayed.to, scratch);
}

struct counted_bytes {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
};

counted_bytes bytes_of(const repair_session& session) {
    return {session.counted->bytes_sent, session.counted->bytes_received};
}

// Takes the OK of an apply and the copy's new length from it.
repair_fault take_applied(repair_side& copy, frame& answer) {
    const repair_fault fault = expect(copy, answer, frame_type::ok);
    if (failed(fault)) {
        return fault;
    }
    applied_payload applied;
    if (!read_applied(answer.payload, applied)) {
        return breach(copy);
    }
    copy.size = applied.length;
    return {};
}

} // namespace

repair_fault say_hello(repair_side& side, std::string_view version, std::string& theirs,
                       bool& same) {
    const std::vector<unsigned char> payload =
        write_hello({.protocol = repair_protocol, .version = std::string(version)});
    frame answer;
    if (const repair_fault fault = ask(side, frame_type::hello, payload, answer, frame_type::hello);
        failed(fault)) {
        return fault;
    }
    hello_payload hello;
    const bool whole = read_hello(answer.payload, hello);
    theirs = hello.version;
    same = whole && hello.protocol == repair_protocol && theirs == version;
    return {};
}

repair_fault open_side(repair_side& side, const std::string& path, bool read_only, bool progress,
                       bool home) {
    const std::vector<unsigned char> payload =
        write_open({.role = side.role,
                    .flags = static_cast<unsigned char>((read_only ? open_read_only : 0) |
                                                        (progress ? open_progress : 0) |
                                                        (home ? open_home : 0)),
                    .path = path});
    frame answer;
    if (const repair_fault fault = ask(side, frame_type::open, payload, answer, frame_type::ok);
        failed(fault)) {
        return fault;
    }
    opened_payload opened;
    const bool whole = read_opened(answer.payload, opened);
    side.size = opened.size;
    side.tells_progress = progress;
    if (!whole) {
        return breach(side);
    }
    return side.size > UINT32_MAX ? too_large(side) : repair_fault{};
}

repair_fault ask_checksums(repair_session& session, std::uint32_t block_size) {
    session.checksums_asked = true;
    allow_progress_over_file(session.copy);
    return send_size_request(session.copy, frame_type::checksums, block_size);
}

namespace {

// Passes the copy's checksum stream to the original's side: at most a block size and a checksum
// for every block of the copy.
repair_fault pass_checksums(repair_session& session, std::uint32_t block_size) {
    const relay_result checksums =
        relay_stream(session.copy.link, session.original.link, session.scratch,
                     4 + 4 * block_count(session.copy.size, block_size));
    if (checksums.from.status != link_status::ok || checksums.to.status != link_status::ok) {
        return relay_fault(session.copy, session.original, checksums, session.scratch);
    }
    return {};
}

// Asks the copy's side to apply the original's parts stream, checked against the checksums it
// sent, and passes the stream to it; the copy's side holds the stream whole before it writes.
repair_fault pass_parts(repair_session& session, std::uint32_t block_size) {
    repair_side& original = session.original;
    repair_side& copy = session.copy;
    std::uint32_t size = 0;
    if (!format_size(original, size)) {
        return too_large(original);
    }
    if (const repair_fault fault =
            send_request(copy, frame_type::apply, write_apply({.size = size, .check = true}));
        failed(fault)) {
        return fault;
    }
    const relay_result parts = relay_stream(original.link, copy.link, session.scratch,
                                            longest_parts(original.size, block_size));
    if (parts.from.status != link_status::ok || parts.to.status != link_status::ok) {
        return relay_fault(original, copy, parts, session.scratch);
    }
    return {};
}

// Takes the OK that ends the original's scan and the count of blocks found from it.
repair_fault take_scanned(repair_session& session, round_result& result) {
    if (const repair_fault fault = expect(session.original, session.scratch, frame_type::ok);
        failed(fault)) {
        return fault;
    }
    scanned_payload scanned;
    const bool whole = read_scanned(session.scratch.payload, scanned);
    result.blocks_found = scanned.blocks_found;
    if (!whole || result.blocks_found > block_count(session.original.size, result.block_size)) {
        return breach(session.original);
    }
    return {};
}

// Round 1 up to the copy's answer: the requests, both streams passed on, the scan's counts, and
// the original's hash asked for.
repair_fault exchange_first_round(repair_session& session, round_result& result) {
    repair_side& original = session.original;
    if (!session.checksums_asked) {
        if (const repair_fault fault = ask_checksums(session, result.block_size); failed(fault)) {
            return fault;
        }
    }
    allow_progress_over_file(original);
    if (const repair_fault fault = send_request(original, frame_type::scan); failed(fault)) {
        return fault;
    }
    if (const repair_fault fault = pass_checksums(session, result.block_size); failed(fault)) {
        return fault;
    }
    if (const repair_fault fault = pass_parts(session, result.block_size); failed(fault)) {
        return fault;
    }
    if (const repair_fault fault = take_scanned(session, result); failed(fault)) {
        return fault;
    }
    // The original's hash is made while the copy's side applies.
    allow_progress_over_file(original);
    if (const repair_fault fault = send_request(original, frame_type::hash); failed(fault)) {
        return fault;
    }
    session.original_hash_asked = true;
    return {};
}

} // namespace

round_result run_first_round(repair_session& session, std::uint32_t block_size) {
    round_result result{.block_size = block_size};
    const counted_bytes before = bytes_of(session);
    result.fault = exchange_first_round(session, result);
    if (failed(result.fault)) {
        return result;
    }
    result.fault = take_applied(session.copy, session.scratch);
    // Counted even where the copy's answer failed.
    const counted_bytes now = bytes_of(session);
    result.bytes_sent = now.sent - before.sent;
    result.bytes_received = now.received - before.received;
    return result;
}

namespace {

repair_fault take_hash(repair_side& side, frame& answer, whole_hash& hash, std::uint64_t& length) {
    if (const repair_fault fault = expect(side, answer, frame_type::ok); failed(fault)) {
        return fault;
    }
    hashed_payload hashed;
    if (!read_hashed(answer.payload, hashed)) {
        return breach(side);
    }
    hash = hashed.hash;
    length = hashed.length;
    return {};
}

} // namespace

hashes_result compare_whole_hashes(repair_session& session) {
    hashes_result result;
    if (!session.original_hash_asked) {
        allow_progress_over_file(session.original);
        if (result.fault = send_request(session.original, frame_type::hash); failed(result.fault)) {
            return result;
        }
    }
    session.original_hash_asked = false;
    allow_progress_over_file(session.copy);
    if ((result.fault = send_request(session.copy, frame_type::hash), failed(result.fault)) ||
        (result.fault =
             take_hash(session.original, session.scratch, result.original, result.original_length),
         failed(result.fault)) ||
        (result.fault = take_hash(session.copy, session.scratch, result.copy, result.copy_length),
         failed(result.fault))) {
        return result;
    }
    result.equal = result.original == result.copy && result.original_length == result.copy_length;
    return result;
}

namespace {

// The client's end of the strong stage: its held lists and its buffer.
struct strong_state {
    repair_session& session;
    strong_result& result;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(client_span);
};

// Sends a request of `type` whose payload is `size` to one side, with the stream that `held`
// holds (rewound first).
repair_fault ask_with_stream(strong_state& state, repair_side& side, frame_type type,
                             std::uint32_t size, std::FILE* held) {
    if (const repair_fault fault = send_size_request(side, type, size); failed(fault)) {
        return fault;
    }
    if (const int error = seek_file(held, 0); error != 0) {
        return local_fault(side, error);
    }
    const link_result sent = send_stream(side.link, held, state.buffer);
    if (sent.status == link_status::read_failed) {
        return local_fault(side, sent.error);
    }
    return {.link = sent, .side = side.role, .error = sent.error};
}

// Sends a PIECE_HASHES request with the spans that `spans` holds to one side.
repair_fault ask_piece_hashes(strong_state& state, repair_side& side, std::uint32_t piece_size,
                              std::FILE* spans) {
    allow_progress_over_file(side);
    return ask_with_stream(state, side, frame_type::piece_hashes, piece_size, spans);
}

// Takes the next piece's hash from both sides' streams: false with `fault` set when either failed
// or ended early.
bool next_pair(stream_reader& original, stream_reader& copy, const strong_state& state,
               bool& differ, repair_fault& fault) {
    unsigned char mine[piece_hash_size];
    unsigned char theirs[piece_hash_size];
    if (!take_stream_bytes(original, mine, sizeof mine)) {
        fault = stream_fault(state.session.original, original);
        return false;
    }
    if (!take_stream_bytes(copy, theirs, sizeof theirs)) {
        fault = stream_fault(state.session.copy, copy);
        return false;
    }
    differ = read_piece_hash(mine) != read_piece_hash(theirs);
    return true;
}

repair_fault finish_pair(stream_reader& original, stream_reader& copy, const strong_state& state) {
    if (!finish_stream(original)) {
        return fault_of(state.session.original, original.status, original.current);
    }
    if (!finish_stream(copy)) {
        return fault_of(state.session.copy, copy.status, copy.current);
    }
    return {};
}

repair_fault write_held(const repair_side& side, std::FILE* file, const unsigned char* bytes,
                        std::size_t length) {
    const int error = write_bytes(file, bytes, length);
    return error == 0 ? repair_fault{} : local_fault(side, error);
}

// Compares the hashes of the ranges of the original's length, and holds each range that differs
// as a span (u32 offset, u32 length) in `ranges`.
repair_fault compare_ranges(strong_state& state, std::FILE* ranges) {
    repair_session& session = state.session;
    const std::uint64_t length = session.original.size;
    // One span over the whole of the original's length; none for an empty original.
    std::uint32_t length_32 = 0;
    if (!format_size(session.original, length_32)) {
        return too_large(session.original);
    }
    unsigned char whole[span_record_size];
    write_span(whole, {.offset = 0, .length = length_32});
    const std::span<const unsigned char> spans{whole, length != 0 ? sizeof whole : 0};
    for (repair_side* side : {&session.original, &session.copy}) {
        allow_progress_over_file(*side);
        if (const repair_fault fault =
                send_size_request(*side, frame_type::piece_hashes, strong_range_size);
            failed(fault)) {
            return fault;
        }
        const link_result sent = send_stream_bytes(side->link, spans);
        if (sent.status != link_status::ok) {
            return {.link = sent, .side = side->role, .error = sent.error};
        }
    }
    stream_reader original{.link = &session.original.link};
    stream_reader copy{.link = &session.copy.link};
    state.result.ranges =
        static_cast<std::uint32_t>((length + strong_range_size - 1) / strong_range_size);
    for (std::uint32_t i = 0; i < state.result.ranges; ++i) {
        bool differ = false;
        repair_fault fault;
        if (!next_pair(original, copy, state, differ, fault)) {
            return fault;
        }
        if (differ) {
            const std::uint64_t offset = std::uint64_t{i} * strong_range_size;
            unsigned char span[span_record_size];
            write_span(span, {.offset = static_cast<std::uint32_t>(offset),
                              .length = static_cast<std::uint32_t>(
                                  std::min<std::uint64_t>(strong_range_size, length - offset))});
            if (const repair_fault written =
                    write_held(session.original, ranges, span, sizeof span);
                failed(written)) {
                return written;
            }
            ++state.result.ranges_differing;
        }
    }
    return finish_pair(original, copy, state);
}

// Compares the hashes of the blocks inside the ranges that differ, and holds the offset (u32) of
// each block that differs in `blocks`.
repair_fault compare_blocks(strong_state& state, std::FILE* ranges, std::FILE* blocks) {
    repair_session& session = state.session;
    if (const repair_fault fault =
            ask_piece_hashes(state, session.original, strong_block_size, ranges);
        failed(fault)) {
        return fault;
    }
    if (const repair_fault fault = ask_piece_hashes(state, session.copy, strong_block_size, ranges);
        failed(fault)) {
        return fault;
    }
    if (const int error = seek_file(ranges, 0); error != 0) {
        return local_fault(session.original, error);
    }
    stream_reader original{.link = &session.original.link};
    stream_reader copy{.link = &session.copy.link};
    for (;;) {
        unsigned char span[span_record_size];
        const read_outcome read = read_bytes(ranges, span, sizeof span);
        if (read.error != 0) {
            return local_fault(session.original, read.error);
        }
        if (read.got != sizeof span) {
            break;
        }
        const auto [offset, length] = read_span(span);
        for (std::uint32_t done = 0; done < length; done += strong_block_size) {
            bool differ = false;
            repair_fault fault;
            if (!next_pair(original, copy, state, differ, fault)) {
                return fault;
            }
            if (differ) {
                unsigned char bytes[offset_record_size];
                write_offset(bytes, offset + done);
                if (const repair_fault written =
                        write_held(session.original, blocks, bytes, sizeof bytes);
                    failed(written)) {
                    return written;
                }
                ++state.result.blocks_differing;
            }
            if (length - done <= strong_block_size) {
                break;
            }
        }
    }
    return finish_pair(original, copy, state);
}

// Has the original's side send the blocks that differ as a parts stream, and the copy's side
// apply it, unchecked (the sums have had their say) but given the original's length. The stream
// holds a record for each block asked for, at most.
repair_fault send_blocks(strong_state& state, std::FILE* blocks) {
    repair_session& session = state.session;
    std::uint32_t size = 0;
    if (!format_size(session.original, size)) {
        return too_large(session.original);
    }
    const std::uint64_t most =
        std::min(4 + std::uint64_t{state.result.blocks_differing} * (4 + strong_block_size),
                 longest_parts(session.original.size, strong_block_size));
    if (const repair_fault fault =
            ask_with_stream(state, session.original, frame_type::blocks, strong_block_size, blocks);
        failed(fault)) {
        return fault;
    }
    if (const repair_fault fault = send_request(session.copy, frame_type::apply,
                                                write_apply({.size = size, .check = false}));
        failed(fault)) {
        return fault;
    }
    const relay_result parts =
        relay_stream(session.original.link, session.copy.link, session.scratch, most);
    if (parts.from.status != link_status::ok || parts.to.status != link_status::ok) {
        return relay_fault(session.original, session.copy, parts, session.scratch);
    }
    return take_applied(session.copy, session.scratch);
}

} // namespace

strong_result run_strong_stage(repair_session& session) {
    strong_result result;
    strong_state state{.session = session, .result = result};
    const counted_bytes before = bytes_of(session);
    errno = 0;
    file_handle ranges(open_nameless_temp());
    file_handle blocks(ranges ? open_nameless_temp() : nullptr);
    if (!ranges || !blocks) {
        result.fault = local_fault(session.original, last_error());
        return result;
    }
    result.fault = compare_ranges(state, ranges.get());
    if (!failed(result.fault) && result.ranges_differing != 0) {
        result.fault = compare_blocks(state, ranges.get(), blocks.get());
    }
    if (!failed(result.fault) &&
        (result.blocks_differing != 0 || session.copy.size != session.original.size)) {
        result.fault = send_blocks(state, blocks.get());
    }
    const counted_bytes now = bytes_of(session);
    result.bytes_sent = now.sent - before.sent;
    result.bytes_received = now.received - before.received;
    return result;
}
