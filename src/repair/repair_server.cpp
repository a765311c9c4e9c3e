// The server's requests, each answered in full before the next is read.
#include "repair_server.h"

#include "apply_parts.h"
#include "block_scan.h"
#include "checksum_file.h"
#include "handles.h"
#include "home_folder.h"
#include "last_error.h"
#include "parts_overlay.h"
#include "platform.h"
#include "repair_link.h"
#include "repair_wire.h"
#include "stream_io.h"
#include "strong_hash.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace {

// A request's stream buffer and the span through which whole files are hashed.
constexpr std::size_t stream_span = 256 * 1024;

// The largest piece or block that a strong-stage request may name: the client asks for 1 MiB and
// 4 KiB; anything larger is no request of this program's.
constexpr std::uint32_t largest_strong_block = 1024 * 1024;

// A request for piece hashes tells its progress once per this many bytes hashed.
constexpr std::uint64_t piece_progress_step = 4 * 1024 * 1024;

struct server_state {
    repair_link link;
    frame request{};
    frame scratch{};
    bool opened = false;
    repair_role role = repair_role::original;
    bool read_only = true;
    // The request being answered may write the copy: the request's rule allows it (does_write)
    // and the copy was not opened read-only. Set by the lookup before each handler.
    bool writes = false;
    bool progress = false; // the client wants progress frames
    // Bytes of the file done by the long requests answered so far, so that the progress told
    // grows over the whole session.
    std::uint64_t progress_base = 0;
    std::uint64_t progress_told = 0; // the last value told
    file_handle file{};
    file_handle locked{};   // the open for reading that holds the lock, once `file` writes
    std::string path{};     // the file's name as OPEN gave it
    bool writing = false;   // `file` is open for writing too, since an apply had to write
    std::uint64_t size = 0; // the file's size at its open, or after the last apply
    // The copy's checksum stream as it was sent, kept for the checks of round 1's apply.
    file_handle checksums{};
    std::uint64_t checksums_size = 0;
    std::uint32_t checksums_block_size = 0;
    io_buffer buffer{}; // stream_span bytes
    // A dry run's copy as round 1's apply would have left it, which its hashes read: the parts
    // stream that the apply checked, kept, and the view through it.
    file_handle overlay_parts{};
    parts_overlay overlay{};
    bool overlaid = false;
};

// How a request ended: answered (well or with an ERROR frame), or with the link or the client
// at fault, which ends the server.
enum class handled { answered, link_failed, protocol };

handled from_link(const link_result& result) {
    return result.status == link_status::ok ? handled::answered : handled::link_failed;
}

// Answers with an ERROR frame: what went wrong, the error number, and what the fault carries: for
// a failed call this system's text for the error number, else `text` (a folder, a user's name).
handled answer_error(server_state& state, server_fault fault, int error = 0,
                     const std::string& text = {}) {
    const error_payload payload{.fault = fault,
                                .error = static_cast<std::uint32_t>(error),
                                .text = fault == server_fault::system && text.empty()
                                            ? std::string(std::strerror(error))
                                            : text};
    return from_link(send_frame(state.link, frame_type::error, write_error(payload)));
}

// Answers with the ERROR frame of an apply's refusal: its kind and the value it names, which the
// client words.
handled answer_refusal(server_state& state, refusal_kind kind, std::uint64_t value) {
    const error_payload payload{.fault = server_fault::refused, .refusal = kind, .value = value};
    return from_link(send_frame(state.link, frame_type::error, write_error(payload)));
}

// Answers with the ERROR frame of a failed call on a file that holds a stream: the folder of such
// files is named, since it is that folder, not the side's file, that is full or can't be used.
handled answer_held_error(server_state& state, int error) {
    std::string text = nameless_temp_folder();
    text += '\0';
    text += std::strerror(error);
    return answer_error(state, server_fault::temp_folder, error, text);
}

handled answer_ok(server_state& state, const std::vector<unsigned char>& payload) {
    return from_link(send_frame(state.link, frame_type::ok, payload));
}

std::span<unsigned char> buffer_of(server_state& state) {
    return {state.buffer.get(), stream_span};
}

// Receives a stream that comes with a request into a file without a name, rewound. Where no
// such file can be had, or a write to it fails, the stream is still read to its end, so that the
// answer comes in step, and `error` says what failed.
link_result receive_held(server_state& state, file_handle& held, std::uint64_t& total, int& error) {
    errno = 0;
    held.reset(open_nameless_temp());
    error = held ? 0 : last_error();
    if (!held) {
        for (;;) {
            const link_result received = receive_frame(state.link, state.scratch);
            if (received.status != link_status::ok || state.scratch.type == frame_type::end) {
                return received;
            }
        }
    }
    const link_result received = receive_stream(state.link, held.get(), state.scratch, total);
    if (received.status == link_status::write_failed) {
        error = received.error;
        return {};
    }
    if (received.status == link_status::ok) {
        error = seek_file(held.get(), 0);
    }
    return received;
}

// Holds the stream that comes with the request in `held`, rewound, its length in `total`. An
// answer where that ends the request (an ERROR frame, or the link failed), else none.
std::optional<handled> hold_request_stream(server_state& state, file_handle& held,
                                           std::uint64_t& total) {
    int error = 0;
    if (const link_result received = receive_held(state, held, total, error);
        received.status != link_status::ok) {
        return handled::link_failed;
    }
    if (error != 0) {
        return answer_held_error(state, error);
    }
    return std::nullopt;
}

handled open_file(server_state& state) {
    open_payload request;
    if (!read_open(state.request.payload, request)) {
        return handled::protocol;
    }
    const repair_role role = request.role;
    const unsigned char flags = request.flags;
    const std::string& typed = request.path;
    const home_expansion home =
        (flags & open_home) != 0
            ? expand_home(typed, {.own = own_home_folder(), .of_user = home_folder_of})
            : home_expansion{.path = typed};
    if (home.status == home_status::unknown_user) {
        return answer_error(state, server_fault::no_user, ENOENT, home.user);
    }
    if (home.status == home_status::no_home) {
        return answer_error(state, server_fault::no_home, ENOENT);
    }
    const std::string& path = home.path;
    state.role = role;
    state.read_only = role == repair_role::original || (flags & open_read_only) != 0;
    state.progress = (flags & open_progress) != 0;
    // Read first, whatever the role: the copy is opened for writing only once an apply must write
    // (open_for_writing), so that a copy its user may only read, with nothing to change, is still
    // checked, and a device or a FIFO is refused before anything opens it for writing.
    errno = 0;
    state.file.reset(open_for_reading(path));
    if (!state.file) {
        return answer_error(state, server_fault::system, last_error());
    }
    state.path = path;
    const file_info info = query_open_file(state.file.get());
    if (info.error != 0) {
        return answer_error(state, server_fault::system, info.error);
    }
    if (!info.regular) {
        return answer_error(state, server_fault::not_regular);
    }
    if (info.size > UINT32_MAX) {
        return answer_error(state, server_fault::too_large);
    }
    // One run per copy at a time: a repair's lock excludes every other run on the copy, a dry
    // run's is shared with other dry runs only, so that no run reads what another one writes.
    if (role == repair_role::copy) {
        const file_lock_result lock = lock_open_file(state.file.get(), !state.read_only);
        if (lock.held_elsewhere) {
            return answer_error(state, server_fault::locked);
        }
        if (lock.error != 0) {
            return answer_error(state, server_fault::system, lock.error);
        }
    }
    // Unbuffered: every read and write goes in spans of its own, and an apply's writes must
    // reach the system whole, never split by a stream buffer's edge.
    std::setvbuf(state.file.get(), nullptr, _IONBF, 0);
    state.opened = true;
    state.size = info.size;
    return answer_ok(state, write_opened({.size = info.size}));
}

// Tells the client how far a long request got, as the bytes of the file done in the session; a
// failure shows at the request's next write. What is told keeps to what the client takes: more
// each time, and within the file's size, which a file that grew under a hash could pass; so the
// request's own total is not needed.
void tell_progress(void* context, std::uint64_t done, std::uint64_t /*total*/) {
    auto& state = *static_cast<server_state*>(context);
    const std::uint64_t told = state.progress_base + std::min(done, state.size);
    if (told <= state.progress_told) {
        return;
    }
    state.progress_told = told;
    std::vector<unsigned char> payload;
    put_u64(payload, told);
    send_frame(state.link, frame_type::progress, payload);
}

// Where a long request tells its progress: nowhere unless the client asked for progress frames.
progress_report progress_of(server_state& state) {
    return state.progress ? progress_report{tell_progress, &state} : progress_report{};
}

// The copy's checksum stream: the block size, then the checksum of every block.
handled send_checksums(server_state& state) {
    size_payload request;
    if (!read_size(state.request.payload, request) || request.size == 0) {
        return handled::protocol;
    }
    const std::uint32_t block_size = request.size;
    errno = 0;
    state.checksums.reset(open_nameless_temp());
    if (!state.checksums) {
        return answer_held_error(state, last_error());
    }
    checksum_options options;
    options.progress = progress_of(state);
    io_buffer memory(allocate_io_buffer(checksum_memory_size(options)));
    if (!memory) {
        return answer_error(state, server_fault::system, ENOMEM);
    }
    if (const int error = seek_file(state.file.get(), 0); error != 0) {
        return answer_error(state, server_fault::system, error);
    }
    if (const int error = write_block_size(state.checksums.get(), block_size); error != 0) {
        return answer_held_error(state, error);
    }
    const checksum_result result = write_checksums(
        state.file.get(), state.checksums.get(), static_cast<std::uint32_t>(state.size), block_size,
        {memory.get(), checksum_memory_size(options)}, options);
    switch (result.failure) {
    case checksum_failure::none:
        break;
    case checksum_failure::copy_ended:
        return answer_error(state, server_fault::changed);
    case checksum_failure::write_checksums:
        return answer_held_error(state, result.error);
    default:
        return answer_error(state, server_fault::system, result.error);
    }
    state.checksums_size = 4 + std::uint64_t{result.checksums} * 4;
    state.checksums_block_size = block_size;
    state.progress_base += state.size;
    if (const int error = seek_file(state.checksums.get(), 0); error != 0) {
        return answer_held_error(state, error);
    }
    const link_result sent = send_stream(state.link, state.checksums.get(), buffer_of(state));
    return sent.status == link_status::read_failed ? answer_held_error(state, sent.error)
                                                   : from_link(sent);
}

// Scans the original against the checksum stream held in `checksums` into a parts stream in a
// file without a name, `parts`. An answer where that ends the request, else none.
std::optional<handled> scan_into_parts(server_state& state, std::FILE* checksums,
                                       std::uint32_t block_size, file_handle& parts,
                                       scan_result& scan) {
    errno = 0;
    parts.reset(open_nameless_temp());
    if (!parts) {
        return answer_held_error(state, last_error());
    }
    scan_options options;
    options.progress = progress_of(state);
    const auto size = static_cast<std::uint32_t>(state.size);
    const std::size_t memory_size = scan_memory_size(options, block_size, size);
    io_buffer memory(allocate_io_buffer(memory_size));
    if (!memory) {
        return answer_error(state, server_fault::system, ENOMEM);
    }
    if (const int write_error = write_block_size(parts.get(), block_size); write_error != 0) {
        return answer_held_error(state, write_error);
    }
    if (const int seek_error = seek_file(state.file.get(), 0); seek_error != 0) {
        return answer_error(state, server_fault::system, seek_error);
    }
    scan = scan_blocks(state.file.get(), checksums, parts.get(), size, block_size,
                       {memory.get(), memory_size}, options);
    switch (scan.failure) {
    case scan_failure::none:
        return std::nullopt;
    case scan_failure::original_ended:
    case scan_failure::original_changed:
        return answer_error(state, server_fault::changed);
    case scan_failure::read_checksums:
    case scan_failure::write_parts:
        return answer_held_error(state, scan.error);
    default:
        return answer_error(state, server_fault::system, scan.error);
    }
}

// Sends the parts stream that `parts` holds from its start. An answer where that ends the
// request, else none.
std::optional<handled> send_held_parts(server_state& state, std::FILE* parts) {
    errno = 0;
    if (std::fflush(parts) != 0) {
        return answer_held_error(state, last_error());
    }
    if (const int seek_error = seek_file(parts, 0); seek_error != 0) {
        return answer_held_error(state, seek_error);
    }
    if (const link_result sent = send_stream(state.link, parts, buffer_of(state));
        sent.status != link_status::ok) {
        return sent.status == link_status::read_failed ? answer_held_error(state, sent.error)
                                                       : handled::link_failed;
    }
    return std::nullopt;
}

// The original's parts stream against a checksum stream that the request brings, then the
// count of its records.
handled send_parts(server_state& state) {
    if (!read_empty(state.request.payload)) {
        return handled::protocol;
    }
    file_handle checksums;
    std::uint64_t total = 0;
    if (const std::optional<handled> ended = hold_request_stream(state, checksums, total)) {
        return *ended;
    }
    const header_result header = read_block_size(checksums.get());
    if (header.status != header_status::ok) {
        return header.status == header_status::read_error ? answer_held_error(state, header.error)
                                                          : handled::protocol;
    }
    file_handle parts;
    scan_result scan{};
    if (const std::optional<handled> ended =
            scan_into_parts(state, checksums.get(), header.block_size, parts, scan)) {
        return *ended;
    }
    state.progress_base += state.size;
    if (const std::optional<handled> ended = send_held_parts(state, parts.get())) {
        return *ended;
    }
    return answer_ok(state, write_scanned({.blocks_found = scan.mismatches}));
}

// Why an apply refused the parts stream, and the value that the refusal names.
struct apply_refusal {
    refusal_kind kind = refusal_kind::malformed;
    std::uint64_t value = 0;
};

apply_refusal refusal_of(const apply_result& result) {
    switch (result.failure) {
    case apply_failure::copy_changed:
        return {refusal_kind::copy_changed, result.offset};
    case apply_failure::not_from_checksums:
        return {refusal_kind::not_from_checksums, result.offset};
    case apply_failure::size_disagrees:
        return {refusal_kind::size_disagrees, result.length};
    default:
        return {refusal_kind::malformed, result.position};
    }
}

// Answers an apply with the copy's length after it.
handled answer_applied(server_state& state, std::uint64_t length) {
    return answer_ok(state, write_applied({.length = length}));
}

// The ERROR frame that answers a failed apply.
handled answer_apply_failure(server_state& state, const apply_result& result) {
    switch (result.failure) {
    case apply_failure::read_parts:
    case apply_failure::read_checksums:
        return answer_held_error(state, result.error);
    case apply_failure::copy_changed_length:
        // The copy's length changed after the request's own look at it.
        return answer_error(state, result.copy_blocks > result.stored_checksums
                                       ? server_fault::grew
                                       : server_fault::shrank);
    case apply_failure::read_copy:
    case apply_failure::write_copy:
    case apply_failure::resize_copy:
    case apply_failure::sync_copy:
        return answer_error(state, server_fault::system, result.error);
    case apply_failure::parts_changed:
    case apply_failure::checksums_short:
        return answer_error(state, server_fault::changed);
    default: {
        const apply_refusal refusal = refusal_of(result);
        return answer_refusal(state, refusal.kind, refusal.value);
    }
    }
}

// Applies the parts stream held in `parts`, `total` bytes, to the copy of `copy_size` bytes,
// checked against the checksum stream where `check` says, giving the copy `size` bytes. An
// answer where the stream can't be read or no memory be had, else none and `result` says how
// the apply went.
std::optional<handled> apply_held_parts(server_state& state, std::FILE* parts, std::uint64_t total,
                                        std::uint64_t copy_size, std::uint32_t size, bool check,
                                        apply_result& result) {
    parts_reader records = start_parts_reader(parts, total);
    if (records.fault != parts_fault::none) {
        return records.fault == parts_fault::read_error
                   ? answer_held_error(state, records.error)
                   : answer_refusal(state, refusal_kind::no_block_size, 0);
    }
    io_buffer memory(allocate_io_buffer(apply_memory_size));
    if (!memory) {
        return answer_error(state, server_fault::system, ENOMEM);
    }
    const apply_request request{
        .copy = state.file.get(),
        .copy_size = copy_size,
        .parts = &records,
        .checksums = check ? state.checksums.get() : nullptr,
        .checksums_size = check ? state.checksums_size : 0,
        .checksums_block_size = state.checksums_block_size,
        .size_given = true,
        .size = size,
        .memory = {memory.get(), apply_memory_size},
        .write = state.writes,
    };
    result = apply_parts(request);
    return std::nullopt;
}

// Opens the copy for writing too, the first time an apply must write: the same file as the one
// read so far (the name could lead elsewhere by now, which counts as a change during the run).
// An answer where that fails, else none.
std::optional<handled> open_for_writing(server_state& state) {
    if (state.writing) {
        return std::nullopt;
    }
    errno = 0;
    file_handle update(open_for_update(state.path));
    if (!update) {
        return answer_error(state, server_fault::system, last_error());
    }
    const file_info was = query_open_file(state.file.get());
    const file_info now = query_open_file(update.get());
    if (was.error != 0 || now.error != 0) {
        return answer_error(state, server_fault::system, was.error != 0 ? was.error : now.error);
    }
    if (!now.regular || (was.identified && now.identified &&
                         (was.device != now.device || was.file_id != now.file_id))) {
        return answer_error(state, server_fault::changed);
    }
    std::setvbuf(update.get(), nullptr, _IONBF, 0);
    // The open for reading stays open beside it: the run's lock on the copy belongs to that open
    // and would go with its close.
    state.locked = std::move(state.file);
    state.file = std::move(update);
    state.writing = true;
    return std::nullopt;
}

// Keeps a dry run's parts stream of round 1, `parts` of `total` bytes, that its checks passed, as
// the overlay through which the copy of `copy_size` bytes is hashed, `size` bytes long. An answer
// where the stream can't be read again, else none.
std::optional<handled> keep_overlay(server_state& state, file_handle parts, std::uint64_t total,
                                    std::uint64_t copy_size, std::uint64_t size) {
    if (const int error = seek_file(parts.get(), 0); error != 0) {
        return answer_error(state, server_fault::system, error);
    }
    parts_reader reader = start_parts_reader(parts.get(), total);
    if (reader.fault != parts_fault::none) {
        return answer_error(state, server_fault::system,
                            reader.fault == parts_fault::read_error ? reader.error : EIO);
    }
    state.overlay_parts = std::move(parts);
    state.overlay = {
        .copy = state.file.get(), .copy_size = copy_size, .parts = reader, .size = size};
    state.overlaid = true;
    return std::nullopt;
}

read_outcome read_file_source(void* context, unsigned char* into, std::size_t length) {
    return read_bytes(static_cast<std::FILE*>(context), into, length);
}

// The length that the file itself should have now: the one it had at its open or after the last
// apply; in a dry run seen through round 1's parts, the length of the file under that view.
std::uint64_t known_file_length(const server_state& state) {
    return state.overlaid ? state.overlay.copy_size : state.size;
}

// Applies a parts stream that the request brings to the copy, checked against the checksum
// stream sent before where the request asks, and gives the copy the request's length. A stream
// without a record, for a copy of that length already, writes nothing.
handled apply_stream(server_state& state) {
    apply_payload request;
    if (!read_apply(state.request.payload, request) || (request.check && !state.checksums)) {
        return handled::protocol;
    }
    const std::uint32_t size = request.size;
    const bool check = request.check;
    file_handle parts;
    std::uint64_t total = 0;
    if (const std::optional<handled> ended = hold_request_stream(state, parts, total)) {
        return *ended;
    }
    // The copy's length is looked at again once the stream is in, right before the writes: the
    // checksums and the other side's records were made for the length it had.
    const file_info info = query_open_file(state.file.get());
    if (info.error != 0) {
        return answer_error(state, server_fault::system, info.error);
    }
    // A dry run's copy is the view of round 1's apply once there is one; the file under it keeps
    // the length it had.
    const std::uint64_t known = known_file_length(state);
    if (info.size != known) {
        return answer_error(state, info.size > known ? server_fault::grew : server_fault::shrank);
    }
    const std::uint64_t copy_size = state.overlaid ? state.size : info.size;
    if (total <= 4 && copy_size == size) {
        return answer_applied(state, copy_size);
    }
    if (state.writes) {
        if (const std::optional<handled> ended = open_for_writing(state)) {
            return *ended;
        }
    }
    apply_result result{};
    if (const std::optional<handled> ended =
            apply_held_parts(state, parts.get(), total, copy_size, size, check, result)) {
        return *ended;
    }
    if (result.failure != apply_failure::none) {
        return answer_apply_failure(state, result);
    }
    // Round 1's apply is the checked one; the strong stage's follows it and is the last.
    if (state.read_only && check && !state.overlaid) {
        if (const std::optional<handled> ended =
                keep_overlay(state, std::move(parts), total, info.size, result.length)) {
            return *ended;
        }
    }
    state.size = result.length;
    return answer_applied(state, result.length);
}

read_outcome read_overlay_source(void* context, unsigned char* into, std::size_t length) {
    return read_overlay(*static_cast<parts_overlay*>(context), into, length);
}

// Where a request's hashes read the file: through the overlay in a dry run after round 1, else
// the file itself, moved to `offset` either way. 0 or the seek's error number.
int seek_hashed(server_state& state, std::uint64_t offset) {
    if (state.overlaid) {
        seek_overlay(state.overlay, offset);
        return 0;
    }
    return seek_file(state.file.get(), offset);
}

byte_source hashed_source(server_state& state) {
    return state.overlaid ? byte_source{read_overlay_source, &state.overlay}
                          : byte_source{read_file_source, state.file.get()};
}

handled send_hash(server_state& state) {
    if (!read_empty(state.request.payload)) {
        return handled::protocol;
    }
    if (const int error = seek_hashed(state, 0); error != 0) {
        return answer_error(state, server_fault::system, error);
    }
    const whole_hash_result result =
        hash_whole_source(hashed_source(state), buffer_of(state), progress_of(state), state.size);
    if (result.failure != hash_failure::none) {
        return answer_error(state, server_fault::system, result.error);
    }
    if (result.length != state.size) {
        return answer_error(state,
                            result.length > state.size ? server_fault::grew : server_fault::shrank);
    }
    state.progress_base += result.length;
    return answer_ok(state, write_hashed({.hash = result.hash, .length = result.length}));
}

// Takes a strong-stage request: its piece or block size, from 1 byte to the largest the client
// asks for, into `size`, and the stream it brings held in `held`. An answer where that ends the
// request (the size is no request of this program's, or the stream can't be held), else none.
std::optional<handled> take_strong_request(server_state& state, std::uint32_t& size,
                                           file_handle& held) {
    size_payload request;
    if (!read_size(state.request.payload, request) || request.size == 0 ||
        request.size > largest_strong_block) {
        return handled::protocol;
    }
    size = request.size;
    std::uint64_t total = 0;
    return hold_request_stream(state, held, total);
}

// XXH3-64 of every piece of `piece_size` bytes of each span (u32 offset, u32 length) of a stream
// that the request brings, as a stream of 8-byte hashes, each little-endian. The spans lie inside
// the file, each after the one before, as the client's ranges do: any other is no request of this
// program's and ends the server, so that a request's work never passes one read of the file.
handled send_piece_hashes(server_state& state) {
    std::uint32_t piece_size = 0;
    file_handle spans;
    if (const std::optional<handled> ended = take_strong_request(state, piece_size, spans)) {
        return *ended;
    }
    stream_writer out{.link = &state.link};
    // Bytes of the file hashed: a long request tells them as the whole-file passes do.
    const progress_report progress = progress_of(state);
    progress_throttle throttle{.step = piece_progress_step};
    std::uint64_t bytes_hashed = 0;
    std::uint64_t spans_end = 0; // where the span before ended
    for (;;) {
        unsigned char span[span_record_size];
        const read_outcome read = read_bytes(spans.get(), span, sizeof span);
        if (read.error != 0) {
            return answer_held_error(state, read.error);
        }
        if (read.got != sizeof span) {
            break;
        }
        const auto [offset, length] = read_span(span);
        if (offset < spans_end || std::uint64_t{offset} + length > state.size) {
            return handled::protocol;
        }
        spans_end = std::uint64_t{offset} + length;
        if (const int seek_error = seek_hashed(state, offset); seek_error != 0) {
            return answer_error(state, server_fault::system, seek_error);
        }
        for (std::uint32_t done = 0; done < length;) {
            const std::uint32_t piece = std::min(piece_size, length - done);
            const piece_hash_result hashed =
                hash_source_piece(hashed_source(state), piece, buffer_of(state));
            if (hashed.failure != hash_failure::none) {
                return answer_error(state, server_fault::system, hashed.error);
            }
            unsigned char bytes[piece_hash_size];
            write_piece_hash(bytes, hashed.hash);
            if (write_stream_bytes(out, bytes, sizeof bytes).status != link_status::ok) {
                return handled::link_failed;
            }
            done += piece;
            bytes_hashed += piece;
            report_progress(progress, throttle, bytes_hashed, state.size);
        }
    }
    state.progress_base += std::min(bytes_hashed, state.size);
    return from_link(end_stream(out));
}

// Sends one record of the blocks stream: `offset`, as the request gave it in `bytes`, and the
// original's block there, cut by its end; `next` is the lowest offset it may have, past the
// record before, and then the lowest for the record after it. An answer where that ends the
// request, else none.
std::optional<handled> send_block(server_state& state, stream_writer& out,
                                  const unsigned char (&bytes)[offset_record_size],
                                  std::uint32_t block_size, std::uint64_t& next) {
    const std::span<unsigned char> buffer = buffer_of(state);
    const std::uint32_t offset = read_offset(bytes);
    if (offset < next || offset >= state.size || offset % block_size != 0) {
        return handled::protocol;
    }
    next = std::uint64_t{offset} + 1;
    const auto length =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(block_size, state.size - offset));
    if (const int seek_error = seek_file(state.file.get(), offset); seek_error != 0) {
        return answer_error(state, server_fault::system, seek_error);
    }
    if (write_stream_bytes(out, bytes, sizeof bytes).status != link_status::ok) {
        return handled::link_failed;
    }
    for (std::uint32_t done = 0; done < length;) {
        const std::size_t want = std::min<std::size_t>(length - done, buffer.size());
        const read_outcome got = read_bytes(state.file.get(), buffer.data(), want);
        if (got.error != 0) {
            return answer_error(state, server_fault::system, got.error);
        }
        if (got.got != want) {
            return answer_error(state, server_fault::changed);
        }
        if (write_stream_bytes(out, buffer.data(), want).status != link_status::ok) {
            return handled::link_failed;
        }
        done += static_cast<std::uint32_t>(want);
    }
    return std::nullopt;
}

// A parts stream of the original's blocks at each offset (u32, ascending) of a stream that the
// request brings, each block cut by the original's end. An offset that is not past the one
// before is no request of this program's and ends the server, as the parts stream it would make
// is no parts stream, and so that a request's answer never holds more than the file.
handled send_blocks(server_state& state) {
    std::uint32_t block_size = 0;
    file_handle offsets;
    if (const std::optional<handled> ended = take_strong_request(state, block_size, offsets)) {
        return *ended;
    }
    stream_writer out{.link = &state.link};
    unsigned char header[4];
    put_le32(header, block_size);
    if (write_stream_bytes(out, header, sizeof header).status != link_status::ok) {
        return handled::link_failed;
    }
    std::uint64_t next = 0;
    for (;;) {
        unsigned char bytes[offset_record_size];
        const read_outcome read = read_bytes(offsets.get(), bytes, sizeof bytes);
        if (read.error != 0) {
            return answer_held_error(state, read.error);
        }
        if (read.got != sizeof bytes) {
            break;
        }
        if (const std::optional<handled> ended = send_block(state, out, bytes, block_size, next)) {
            return *ended;
        }
    }
    return from_link(end_stream(out));
}

// A request that the server answers: its frame type, its handler, the roles it serves, whether it
// opens the file (the one request before the file is open, and never after), whether a stream
// follows its frame, and whether it may write the file (does_write), which it does only on a copy
// not opened read-only.
struct request_rule {
    frame_type type;
    handled (*handler)(server_state&);
    bool original;
    bool copy;
    bool opens;
    bool brings_stream;
    bool does_write;
};

constexpr request_rule request_rules[] = {
    {frame_type::open, open_file, true, true, true, false, false},
    {frame_type::checksums, send_checksums, false, true, false, false, false},
    {frame_type::scan, send_parts, true, false, false, true, false},
    {frame_type::apply, apply_stream, false, true, false, true, true},
    {frame_type::hash, send_hash, true, true, false, false, false},
    {frame_type::piece_hashes, send_piece_hashes, true, true, false, true, false},
    {frame_type::blocks, send_blocks, true, false, false, true, false},
};

// The rule of a request of `type` that the server may answer now: one it knows, that the state of
// the file allows (OPEN only first, every other only after it) and that the file's role is
// served by. Null for any other, which is no request of this program's.
const request_rule* permitted_rule(const server_state& state, frame_type type) {
    for (const request_rule& rule : request_rules) {
        if (rule.type != type) {
            continue;
        }
        if (rule.opens != !state.opened) {
            return nullptr;
        }
        if (state.opened && !(state.role == repair_role::original ? rule.original : rule.copy)) {
            return nullptr;
        }
        return &rule;
    }
    return nullptr;
}

// Reads the rest of a stream that a request brings, so that an answer before it is read leaves
// the link in step.
link_result drain_request_stream(server_state& state) {
    for (;;) {
        const link_result received = receive_frame(state.link, state.scratch);
        if (received.status != link_status::ok) {
            return received;
        }
        if (state.scratch.type == frame_type::end) {
            return received;
        }
        if (state.scratch.type != frame_type::data) {
            return {link_status::malformed, 0};
        }
    }
}

// An answer where the file's length is no longer the one it had at its open or after the last
// apply: the other side knows the file by that length, so any request on it would be answered
// about another file. Else none. A request that brings a stream is answered once the stream is
// in, so that the link stays in step.
std::optional<handled> check_length(server_state& state, const request_rule& rule) {
    const file_info info = query_open_file(state.file.get());
    if (info.error != 0) {
        return answer_error(state, server_fault::system, info.error);
    }
    const std::uint64_t known = known_file_length(state);
    if (info.size == known) {
        return std::nullopt;
    }
    if (rule.brings_stream && drain_request_stream(state).status != link_status::ok) {
        return handled::link_failed;
    }
    return answer_error(state, info.size > known ? server_fault::grew : server_fault::shrank);
}

handled answer(server_state& state) {
    const request_rule* rule = permitted_rule(state, state.request.type);
    if (!rule) {
        return handled::protocol;
    }
    if (state.opened) {
        if (const std::optional<handled> ended = check_length(state, *rule)) {
            return *ended;
        }
    }
    state.writes = rule->does_write && !state.read_only;
    return rule->handler(state);
}

} // namespace

serve_end serve_repair(std::FILE* in, std::FILE* out, std::string_view version) {
    server_state state{.link = {.in = in, .out = out}};
    state.buffer.reset(allocate_io_buffer(stream_span));
    if (const link_result hello = expect_frame(state.link, state.request, frame_type::hello);
        hello.status != link_status::ok) {
        return hello.status == link_status::cut ? serve_end::done : serve_end::link_failed;
    }
    hello_payload theirs;
    const bool whole = read_hello(state.request.payload, theirs);
    const std::vector<unsigned char> mine =
        write_hello({.protocol = repair_protocol, .version = std::string(version)});
    if (send_frame(state.link, frame_type::hello, mine).status != link_status::ok) {
        return serve_end::link_failed;
    }
    if (!whole || theirs.protocol != repair_protocol || theirs.version != version) {
        return serve_end::other_version;
    }
    if (!state.buffer) {
        // Told to the client at its first request, which can't be answered.
        answer_error(state, server_fault::system, ENOMEM);
        return serve_end::link_failed;
    }
    for (;;) {
        const link_result received = receive_frame(state.link, state.request);
        if (received.status == link_status::cut) {
            // The client closed the link between requests: it is done with this side.
            return serve_end::done;
        }
        if (received.status != link_status::ok) {
            return serve_end::link_failed;
        }
        if (state.request.type == frame_type::quit) {
            return serve_end::done;
        }
        switch (answer(state)) {
        case handled::answered:
            break;
        case handled::link_failed:
            return serve_end::link_failed;
        case handled::protocol:
            answer_error(state, server_fault::protocol);
            return serve_end::protocol;
        }
    }
}
