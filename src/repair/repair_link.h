// The link between talmerex-repair and its server: frames over a pair of byte streams, the
// remote shell's standard input and output or a local server's pipes.
//
// A frame is its payload's length (u32, little-endian, le32.h), one byte of type, then the
// payload, at most max_frame_payload bytes. A stream of any length (a checksum stream, a parts
// stream, hashes) goes as DATA frames ended by an END frame that carries the stream's total
// length, so that a link that is cut is always seen as one: a short read is never the end of a
// stream. Every path and value travels inside a frame, never on a command line. Prints nothing.
#pragma once

#include "link_watch.h"
#include "progress.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The protocol's number, which both sides send first beside the program's version; any change
// of a frame's meaning takes a new one.
constexpr std::uint32_t repair_protocol = 3;

constexpr std::size_t max_frame_payload = 256 * 1024;

// The longest version string that a HELLO may carry, and the longest text of an ERROR frame: a
// frame that claims more is refused at its header.
constexpr std::size_t max_version_length = 256;
constexpr std::size_t max_error_text = 4096;

enum class frame_type : unsigned char {
    // The payloads of these frames and of the requests' answers: repair_wire.h.
    hello = 1, // u32 protocol, then the program's version string
    open = 2,  // u8 role, u8 flags, then the path
    ok = 3,    // a request's answer: values that the request defines
    error = 4, // u32 kind, u32 error number, then what the kind names
    data = 5,  // the next bytes of a stream
    end = 6,   // a stream's end: u64 its total length
    quit = 7,  // the client is done: the server ends without an answer
    // u64 bytes of the file done so far, sent by a server during a long request where OPEN asked
    // for it; taken by receive_frame, never seen by its callers.
    progress = 8,
    checksums = 10,    // u32 block size: the copy's checksum stream comes back
    scan = 11,         // a checksum stream follows: the original's parts stream comes back
    apply = 12,        // u32 size, u8 check, then a parts stream: applied to the copy
    hash = 13,         // the whole file's XXH3-128 and length come back
    piece_hashes = 14, // u32 piece size, then a stream of spans: XXH3-64 of each piece back
    blocks = 15,       // u32 block size, then a stream of offsets: a parts stream of them back
};

// Which file a server is asked to open.
enum class repair_role : unsigned char { original = 0, copy = 1 };

// OPEN's flags: the copy is only read (a dry run); progress frames are wanted (a terminal shows
// them); a leading ~ of the path is the server's home folder or a user's (home_folder.h), as for
// a name the user typed after HOST:, and never for a local one, which the user's shell has read.
constexpr unsigned char open_read_only = 1;
constexpr unsigned char open_progress = 2;
constexpr unsigned char open_home = 4;

// What a server's ERROR frame says went wrong with its file.
enum class server_fault : std::uint32_t {
    system = 1,      // a call failed: the error number and the server's text for it
    not_regular = 2, // not a regular file
    too_large = 3,   // 4 GiB or more
    changed = 4,     // the file changed during the run (ended early, or other bytes)
    refused = 5,     // an apply's checks refused the parts stream: a refusal_kind and its value
    protocol = 6,    // the request made no sense in this state
    grew = 7,        // the file is longer than it was at its open, or after the last apply
    shrank = 8,      // the file is shorter than it was then
    locked = 9,      // another run holds the copy (lock_open_file)
    // A call on a file that holds a stream failed: the error number, then the text is the folder
    // of such files (nameless_temp_folder), a NUL byte, and the server's text for the error.
    temp_folder = 10,
    no_user = 11, // OPEN's ~USER names no user the server's system knows: the name follows
    no_home = 12, // OPEN's leading ~ names a home folder that its user lacks
};

enum class link_status {
    ok,
    cut,           // the stream ended inside a frame or before an expected one
    read_failed,   // a read failed: `error`
    write_failed,  // a write failed: `error` (a reader that has gone: EPIPE)
    malformed,     // a frame too long, of an unexpected type, or a stream of the wrong length
    server_failed, // the other side answered with an ERROR frame, kept in the frame
    timed_out,     // the link's watch expired: nothing moved for `error` seconds
};

struct link_result {
    link_status status = link_status::ok;
    int error = 0;
};

// One end of a link, with the bytes that crossed it in each direction (but for progress frames,
// which only a terminal asks for).
struct repair_link {
    std::FILE* in = nullptr;
    std::FILE* out = nullptr;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    // Told of each progress frame that arrives: the bytes of its file that the other side has done
    // in its session, of `progress_limit` as it stands.
    progress_report progress{};
    // What the other side may tell in progress frames: each one more than the one before (the
    // last is `progress_told`), and at most `progress_limit`, the bytes of its file that the
    // requests so far let it read, which the client raises with each such request. A progress
    // frame outside that is a breach of the protocol, so that progress frames without end can't
    // keep a step waiting for ever. A server takes none: its limit stays 0.
    std::uint64_t progress_told = 0;
    std::uint64_t progress_limit = 0;
    // A watch over the link (a --timeout), told of every piece that crosses it, whose expiry turns
    // the failure that it causes into timed_out; null for none.
    link_watch* watch = nullptr;
};

struct frame {
    frame_type type = frame_type::ok;
    std::vector<unsigned char> payload;
};

// ---- payloads

// Appends values to a payload, each integer little-endian.
void put_u8(std::vector<unsigned char>& payload, unsigned char value);
void put_u32(std::vector<unsigned char>& payload, std::uint32_t value);
void put_u64(std::vector<unsigned char>& payload, std::uint64_t value);
void put_text(std::vector<unsigned char>& payload, std::string_view text);

// Reads values from a payload in order; `ok` turns false, for good, at the first that is not
// there.
struct payload_reader {
    std::span<const unsigned char> bytes;
    std::size_t at = 0;
    bool ok = true;
};
unsigned char take_u8(payload_reader& reader);
std::uint32_t take_u32(payload_reader& reader);
std::uint64_t take_u64(payload_reader& reader);
std::string take_rest(payload_reader& reader); // what is left, as text

// ---- frames

// Sends one frame and flushes the stream, so that the other side sees it at once.
link_result send_frame(repair_link& link, frame_type type, std::span<const unsigned char> payload);
link_result send_frame(repair_link& link, frame_type type);

// Sends one frame without flushing: for the DATA frames of a stream, flushed by its END.
link_result queue_frame(repair_link& link, frame_type type, std::span<const unsigned char> payload);

// Receives the next frame into `into`, its payload in the vector's own memory. Progress frames are
// taken on the way, checked (repair_link's progress_told and progress_limit) and told to the
// link's progress callback. A frame longer than its type allows is refused (malformed) as soon
// as its header is read, without waiting for a payload that may never come.
link_result receive_frame(repair_link& link, frame& into);

// Receives the next frame and checks that it has type `expected`; an ERROR frame instead gives
// server_failed, the frame kept in `into` for the caller to word. Any other frame is refused at
// its header. A side's first frame, a HELLO, is taken only as the very first bytes: no progress
// or ERROR frame may come before it, so that text that a login prints before it (of any length,
// even one byte) is refused at once.
link_result expect_frame(repair_link& link, frame& into, frame_type expected);

// ---- streams

// Sends what `from` holds from its current position to its end as a stream, a span at a time
// through `buffer` (at least one byte; at most max_frame_payload bytes of it are used).
link_result send_stream(repair_link& link, std::FILE* from, std::span<unsigned char> buffer);

// Sends `bytes` as a whole stream.
link_result send_stream_bytes(repair_link& link, std::span<const unsigned char> bytes);

// Writes a stream made a few bytes at a time, in frames of up to max_frame_payload bytes.
struct stream_writer {
    repair_link* link = nullptr;
    std::vector<unsigned char> pending{};
    std::uint64_t total = 0;
};

// Adds `length` bytes to the stream, sending a frame whenever a whole one is gathered.
link_result write_stream_bytes(stream_writer& writer, const unsigned char* data,
                               std::size_t length);

// Sends what is gathered and the END frame, and flushes the link.
link_result end_stream(stream_writer& writer);

// Receives a stream and writes its bytes to `into`; `total` gets its length. A write failure
// still receives the rest, so that the link stays in step, and is reported as write_failed.
link_result receive_stream(repair_link& link, std::FILE* into, frame& scratch,
                           std::uint64_t& total);

// Passes a stream from one link to another as it arrives, frame by frame. A stream that would pass
// `most` bytes is refused (malformed) before its first byte past them is passed on, so that the
// other side never holds more than the stream may hold.
struct relay_result {
    link_result from{}; // how the source link fared
    link_result to{};   // how the destination link fared
    std::uint64_t total = 0;
};
relay_result relay_stream(repair_link& from, repair_link& to, frame& scratch, std::uint64_t most);

// Reads a stream's bytes as they arrive, a few at a time: for streams that the client compares
// rather than keeps.
struct stream_reader {
    repair_link* link = nullptr;
    frame current{};
    std::size_t at = 0;      // bytes of current.payload taken
    std::uint64_t total = 0; // bytes taken so far
    bool ended = false;      // the END frame arrived
    link_result status{};
};

// Takes exactly `length` bytes into `into`; false at the stream's end or at a failure (`status`).
bool take_stream_bytes(stream_reader& reader, unsigned char* into, std::size_t length);

// Reads up to the stream's END frame and checks its length; false at a failure (`status`), and
// when bytes were left unread (malformed).
bool finish_stream(stream_reader& reader);
