// Frames and streams over a link.
#include "repair_link.h"

#include "last_error.h"
#include "le32.h"
#include "stream_io.h"

#include <algorithm>
#include <cerrno>

namespace {

constexpr std::size_t frame_header = 5;

link_result failure(link_status status, int error = 0) {
    return {status, error};
}

// A frame that is not the one a step waits for: the other side's ERROR, or a breach of the
// protocol.
link_result unexpected(frame_type type) {
    return failure(type == frame_type::error ? link_status::server_failed : link_status::malformed);
}

// On a watched link, bytes cross in pieces of this size, each one noted as movement, so that a
// link that moves slowly is not taken for one that moves nothing. An unwatched link reads and
// writes whole spans.
constexpr std::size_t watched_piece = 4096;

// The failure of a step on the link: a time-out where the link's watch expired (and so ended
// the other side, which made the step fail), else `status`.
link_result link_failure(const repair_link& link, link_status status, int error) {
    if (link.watch && link.watch->expired) {
        link.watch->noticed = true;
        return failure(link_status::timed_out, static_cast<int>(link.watch->seconds));
    }
    return failure(status, error);
}

// Writes `length` bytes to the link, in pieces where it is watched. Returns 0 or the system's
// error number.
int write_link_bytes(repair_link& link, const unsigned char* data, std::size_t length) {
    if (!link.watch) {
        return write_bytes(link.out, data, length);
    }
    for (std::size_t at = 0; at < length; at += watched_piece) {
        if (const int error =
                write_bytes(link.out, data + at, std::min(watched_piece, length - at));
            error != 0) {
            return error;
        }
        note_movement(*link.watch);
    }
    return 0;
}

link_result write_frame(repair_link& link, frame_type type, std::span<const unsigned char> payload,
                        bool flush) {
    unsigned char header[frame_header];
    put_le32(header, static_cast<std::uint32_t>(payload.size()));
    header[4] = static_cast<unsigned char>(type);
    if (const int error = write_link_bytes(link, header, sizeof header); error != 0) {
        return link_failure(link, link_status::write_failed, error);
    }
    if (!payload.empty()) {
        if (const int error = write_link_bytes(link, payload.data(), payload.size()); error != 0) {
            return link_failure(link, link_status::write_failed, error);
        }
    }
    link.bytes_sent += frame_header + payload.size();
    if (flush) {
        errno = 0;
        if (std::fflush(link.out) != 0) {
            return link_failure(link, link_status::write_failed, last_error());
        }
        if (link.watch) {
            note_movement(*link.watch);
        }
    }
    return {};
}

// Reads up to `length` bytes from the link, in pieces where it is watched.
read_outcome read_link_bytes(repair_link& link, unsigned char* into, std::size_t length) {
    if (!link.watch) {
        return read_bytes(link.in, into, length);
    }
    read_outcome total;
    while (total.got < length) {
        const read_outcome read =
            read_bytes(link.in, into + total.got, std::min(watched_piece, length - total.got));
        total.got += read.got;
        if (read.got != 0) {
            note_movement(*link.watch);
        }
        if (read.error != 0 || read.got == 0) {
            total.error = read.error;
            break;
        }
    }
    return total;
}

// Reads exactly `length` bytes; a stream that ends first is a cut link.
link_result read_exactly(repair_link& link, unsigned char* into, std::size_t length) {
    const read_outcome read = read_link_bytes(link, into, length);
    link.bytes_received += read.got;
    if (read.got == length) {
        return {};
    }
    return read.error != 0 ? link_failure(link, link_status::read_failed, read.error)
                           : link_failure(link, link_status::cut, 0);
}

} // namespace

void put_u8(std::vector<unsigned char>& payload, unsigned char value) {
    payload.push_back(value);
}

void put_u32(std::vector<unsigned char>& payload, std::uint32_t value) {
    unsigned char bytes[4];
    put_le32(bytes, value);
    payload.insert(payload.end(), bytes, bytes + 4);
}

void put_u64(std::vector<unsigned char>& payload, std::uint64_t value) {
    put_u32(payload, static_cast<std::uint32_t>(value));
    put_u32(payload, static_cast<std::uint32_t>(value >> 32));
}

void put_text(std::vector<unsigned char>& payload, std::string_view text) {
    payload.insert(payload.end(), text.begin(), text.end());
}

unsigned char take_u8(payload_reader& reader) {
    if (!reader.ok || reader.bytes.size() - reader.at < 1) {
        reader.ok = false;
        return 0;
    }
    return reader.bytes[reader.at++];
}

std::uint32_t take_u32(payload_reader& reader) {
    if (!reader.ok || reader.bytes.size() - reader.at < 4) {
        reader.ok = false;
        return 0;
    }
    const std::uint32_t value = get_le32(reader.bytes.data() + reader.at);
    reader.at += 4;
    return value;
}

std::uint64_t take_u64(payload_reader& reader) {
    const std::uint64_t low = take_u32(reader);
    const std::uint64_t high = take_u32(reader);
    return low | high << 32;
}

std::string take_rest(payload_reader& reader) {
    std::string text(reader.bytes.begin() + static_cast<std::ptrdiff_t>(reader.at),
                     reader.bytes.end());
    reader.at = reader.bytes.size();
    return text;
}

link_result send_frame(repair_link& link, frame_type type, std::span<const unsigned char> payload) {
    return write_frame(link, type, payload, true);
}

link_result send_frame(repair_link& link, frame_type type) {
    return write_frame(link, type, {}, true);
}

link_result queue_frame(repair_link& link, frame_type type,
                        std::span<const unsigned char> payload) {
    return write_frame(link, type, payload, false);
}

namespace {

// The longest payload that a frame of `type` can have; a frame of a type this version does not
// know may have up to max_frame_payload bytes, and is refused by the step that reads it.
std::size_t largest_payload(frame_type type) {
    switch (type) {
    case frame_type::hello:
        return 4 + max_version_length;
    case frame_type::ok:
        return 32; // the largest answer, a hash and a length, is 24 bytes
    case frame_type::error:
        return 8 + max_error_text;
    case frame_type::end:
    case frame_type::progress:
        return 8;
    case frame_type::quit:
    case frame_type::scan:
    case frame_type::hash:
        return 0;
    case frame_type::checksums:
    case frame_type::piece_hashes:
    case frame_type::blocks:
        return 4;
    case frame_type::apply:
        return 5;
    case frame_type::open:
    case frame_type::data:
        break;
    }
    return max_frame_payload;
}

// Which frames the step that reads one can take: any, the first frame of a side (a HELLO and
// nothing else), or one of two types (beside the other side's ERROR, and progress frames).
struct accepted_frames {
    bool any = true;
    bool first = false;
    frame_type one = frame_type::ok;
    frame_type other = frame_type::ok;
};

bool takes(const accepted_frames& accepted, frame_type type) {
    if (accepted.any) {
        return true;
    }
    if (accepted.first) {
        return type == frame_type::hello;
    }
    return type == accepted.one || type == accepted.other || type == frame_type::error ||
           type == frame_type::progress;
}

accepted_frames only(frame_type one, frame_type other) {
    return {.any = false, .first = false, .one = one, .other = other};
}

// Checks a progress frame's value against what the side may tell: more than it told before, and
// no more than the bytes of its file that the requests so far let it read.
link_result take_progress(repair_link& link, const frame& progress) {
    payload_reader reader{progress.payload};
    const std::uint64_t done = take_u64(reader);
    if (!reader.ok || done <= link.progress_told || done > link.progress_limit) {
        return failure(link_status::malformed);
    }
    link.progress_told = done;
    if (link.progress.callback) {
        link.progress.callback(link.progress.context, done, link.progress_limit);
    }
    return {};
}

// Receives the next frame that is not a progress frame. A frame that the step can't take, by its
// type or its length, is refused as soon as its header is read: its payload may never come.
link_result receive_accepted(repair_link& link, frame& into, const accepted_frames& accepted) {
    for (;;) {
        unsigned char header[frame_header];
        if (const link_result read = read_exactly(link, header, sizeof header);
            read.status != link_status::ok) {
            return read;
        }
        const std::uint32_t length = get_le32(header);
        into.type = static_cast<frame_type>(header[4]);
        if (length > largest_payload(into.type) || !takes(accepted, into.type)) {
            return failure(link_status::malformed);
        }
        into.payload.resize(length);
        if (const link_result read = read_exactly(link, into.payload.data(), length);
            read.status != link_status::ok || into.type != frame_type::progress) {
            return read;
        }
        // A progress frame is there only for a terminal's display: the bytes that a round
        // reports are the same without it.
        link.bytes_received -= frame_header + length;
        if (const link_result taken = take_progress(link, into); taken.status != link_status::ok) {
            return taken;
        }
    }
}

} // namespace

link_result receive_frame(repair_link& link, frame& into) {
    return receive_accepted(link, into, {});
}

link_result expect_frame(repair_link& link, frame& into, frame_type expected) {
    const link_result received = receive_accepted(link, into,
                                                  expected == frame_type::hello
                                                      ? accepted_frames{.any = false, .first = true}
                                                      : only(expected, expected));
    if (received.status != link_status::ok) {
        return received;
    }
    if (into.type == expected) {
        return {};
    }
    return unexpected(into.type);
}

namespace {

// The next frame of a stream: DATA or END, or the other side's ERROR.
link_result receive_stream_frame(repair_link& link, frame& into) {
    return receive_accepted(link, into, only(frame_type::data, frame_type::end));
}

} // namespace

link_result send_stream(repair_link& link, std::FILE* from, std::span<unsigned char> buffer) {
    const std::size_t span = std::min(buffer.size(), max_frame_payload);
    std::uint64_t total = 0;
    for (;;) {
        const read_outcome read = read_bytes(from, buffer.data(), span);
        if (read.got != 0) {
            if (const link_result sent =
                    queue_frame(link, frame_type::data, buffer.first(read.got));
                sent.status != link_status::ok) {
                return sent;
            }
            total += read.got;
        }
        if (read.error != 0) {
            return failure(link_status::read_failed, read.error);
        }
        if (read.got < span) {
            break;
        }
    }
    std::vector<unsigned char> end;
    put_u64(end, total);
    return send_frame(link, frame_type::end, end);
}

link_result send_stream_bytes(repair_link& link, std::span<const unsigned char> bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += max_frame_payload) {
        const std::size_t piece = std::min(bytes.size() - at, max_frame_payload);
        if (const link_result sent = queue_frame(link, frame_type::data, bytes.subspan(at, piece));
            sent.status != link_status::ok) {
            return sent;
        }
    }
    std::vector<unsigned char> end;
    put_u64(end, bytes.size());
    return send_frame(link, frame_type::end, end);
}

namespace {

// Queues the bytes that the writer holds as one DATA frame.
link_result queue_pending(stream_writer& writer) {
    if (const link_result sent = queue_frame(*writer.link, frame_type::data, writer.pending);
        sent.status != link_status::ok) {
        return sent;
    }
    writer.total += writer.pending.size();
    writer.pending.clear();
    return {};
}

} // namespace

link_result write_stream_bytes(stream_writer& writer, const unsigned char* data,
                               std::size_t length) {
    while (length != 0) {
        const std::size_t piece = std::min(length, max_frame_payload - writer.pending.size());
        writer.pending.insert(writer.pending.end(), data, data + piece);
        data += piece;
        length -= piece;
        if (writer.pending.size() == max_frame_payload) {
            if (const link_result sent = queue_pending(writer); sent.status != link_status::ok) {
                return sent;
            }
        }
    }
    return {};
}

link_result end_stream(stream_writer& writer) {
    if (!writer.pending.empty()) {
        if (const link_result sent = queue_pending(writer); sent.status != link_status::ok) {
            return sent;
        }
    }
    std::vector<unsigned char> end;
    put_u64(end, writer.total);
    return send_frame(*writer.link, frame_type::end, end);
}

namespace {

// Checks an END frame against the bytes that came before it.
link_result check_end(const frame& end, std::uint64_t total) {
    payload_reader reader{end.payload};
    const std::uint64_t stated = take_u64(reader);
    return reader.ok && stated == total ? link_result{} : failure(link_status::malformed);
}

} // namespace

link_result receive_stream(repair_link& link, std::FILE* into, frame& scratch,
                           std::uint64_t& total) {
    total = 0;
    int write_error = 0;
    for (;;) {
        const link_result received = receive_stream_frame(link, scratch);
        if (received.status != link_status::ok) {
            return received;
        }
        if (scratch.type == frame_type::end) {
            const link_result ended = check_end(scratch, total);
            if (ended.status != link_status::ok || write_error == 0) {
                return ended;
            }
            return failure(link_status::write_failed, write_error);
        }
        if (scratch.type != frame_type::data) {
            return unexpected(scratch.type);
        }
        if (write_error == 0) {
            write_error = write_bytes(into, scratch.payload.data(), scratch.payload.size());
        }
        total += scratch.payload.size();
    }
}

relay_result relay_stream(repair_link& from, repair_link& to, frame& scratch, std::uint64_t most) {
    relay_result result;
    for (;;) {
        result.from = receive_stream_frame(from, scratch);
        if (result.from.status != link_status::ok) {
            return result;
        }
        const bool end = scratch.type == frame_type::end;
        if (!end && scratch.type != frame_type::data) {
            result.from = unexpected(scratch.type);
            return result;
        }
        if (!end && scratch.payload.size() > most - result.total) {
            result.from = failure(link_status::malformed);
            return result;
        }
        if (end) {
            result.from = check_end(scratch, result.total);
            if (result.from.status != link_status::ok) {
                return result;
            }
        }
        result.to = end ? send_frame(to, scratch.type, scratch.payload)
                        : queue_frame(to, scratch.type, scratch.payload);
        if (result.to.status != link_status::ok || end) {
            return result;
        }
        result.total += scratch.payload.size();
    }
}

bool take_stream_bytes(stream_reader& reader, unsigned char* into, std::size_t length) {
    while (length != 0) {
        if (reader.at == reader.current.payload.size()) {
            if (reader.ended) {
                return false;
            }
            reader.status = receive_stream_frame(*reader.link, reader.current);
            reader.at = 0;
            if (reader.status.status != link_status::ok) {
                return false;
            }
            if (reader.current.type == frame_type::end) {
                reader.status = check_end(reader.current, reader.total);
                reader.ended = true;
                reader.current.payload.clear();
                return false;
            }
            if (reader.current.type != frame_type::data) {
                reader.status = unexpected(reader.current.type);
                return false;
            }
        }
        const std::size_t piece = std::min(length, reader.current.payload.size() - reader.at);
        std::copy_n(reader.current.payload.data() + reader.at, piece, into);
        reader.at += piece;
        reader.total += piece;
        into += piece;
        length -= piece;
    }
    return true;
}

bool finish_stream(stream_reader& reader) {
    unsigned char surplus;
    if (take_stream_bytes(reader, &surplus, 1)) {
        reader.status = failure(link_status::malformed);
        return false;
    }
    return reader.status.status == link_status::ok && reader.ended;
}
