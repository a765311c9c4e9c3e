// The link's frames and streams, and the server's first exchange and refusals, on files that
// stand in for the pipes: a cut link is always seen as one, never as the end of a stream.
#include "harness.h"
#include "link_kit.h"
#include "repair_link.h"
#include "repair_server.h"
#include "strong_hash.h"

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

bytes frame_bytes(frame_type type, const bytes& payload) {
    return le32(static_cast<std::uint32_t>(payload.size())) + bytes(1, static_cast<char>(type)) +
           payload;
}

bytes u64(std::uint64_t value) {
    return le32(static_cast<std::uint32_t>(value)) + le32(static_cast<std::uint32_t>(value >> 32));
}

TEST(repair_link, a_stream_goes_as_data_frames_ended_by_its_length) {
    file_link sender;
    const bytes data = random_bytes(max_frame_payload + 10, 1);
    ASSERT_EQ(send_stream_bytes(sender.link, {as_bytes(data), data.size()}).status,
              link_status::ok);
    const bytes expected = frame_bytes(frame_type::data, data.substr(0, max_frame_payload)) +
                           frame_bytes(frame_type::data, data.substr(max_frame_payload)) +
                           frame_bytes(frame_type::end, u64(data.size()));
    EXPECT_TRUE(sender.written() == expected);
    EXPECT_EQ(sender.link.bytes_sent, expected.size());

    file_link receiver(expected);
    stream_handle into(std::tmpfile());
    frame scratch;
    std::uint64_t total = 0;
    EXPECT_EQ(receive_stream(receiver.link, into.get(), scratch, total).status, link_status::ok);
    EXPECT_EQ(total, data.size());
}

// Every way a stream can end short is a cut or a malformed link, never its end.
TEST(repair_link, a_stream_cut_anywhere_is_never_taken_for_its_end) {
    const bytes whole =
        frame_bytes(frame_type::data, "abcdef") + frame_bytes(frame_type::end, u64(6));
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        file_link receiver(whole.substr(0, cut));
        stream_handle into(std::tmpfile());
        frame scratch;
        std::uint64_t total = 0;
        EXPECT_EQ(receive_stream(receiver.link, into.get(), scratch, total).status,
                  link_status::cut)
            << cut;
    }
    const struct {
        const char* what;
        bytes input;
        link_status status;
    } cases[] = {
        {"an END that states another length",
         frame_bytes(frame_type::data, "abcdef") + frame_bytes(frame_type::end, u64(5)),
         link_status::malformed},
        {"a frame longer than a frame may be", le32(max_frame_payload + 1) + bytes(1, 5),
         link_status::malformed},
        {"another frame inside the stream",
         frame_bytes(frame_type::data, "ab") + frame_bytes(frame_type::ok, ""),
         link_status::malformed},
        {"the other side's error", frame_bytes(frame_type::error, le32(1) + le32(5) + "EIO"),
         link_status::server_failed},
    };
    for (const auto& c : cases) {
        file_link receiver(c.input);
        stream_handle into(std::tmpfile());
        frame scratch;
        std::uint64_t total = 0;
        EXPECT_EQ(receive_stream(receiver.link, into.get(), scratch, total).status, c.status)
            << c.what;
    }
}

// Progress frames are taken on the way to the frame a step waits for, each checked: more than the
// one before, and within what the requests so far let the side read; any other is a breach, so
// that no stream of them can hold a step for ever. Each one taken is told to the link's progress
// callback, of the limit; one refused is not.
TEST(repair_link, progress_frames_must_move_forward_within_the_reads_asked_for) {
    using told = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    const bytes ok = frame_bytes(frame_type::ok, u64(10));
    const auto progress = [](std::uint64_t done) {
        return frame_bytes(frame_type::progress, u64(done));
    };
    const std::uint64_t past_4_gib = (std::uint64_t{1} << 32) + 10;
    const struct {
        const char* what;
        bytes input;
        std::uint64_t limit;
        link_status status;
        told heard;
    } cases[] = {
        {"growing within the limit",
         progress(4) + progress(10) + ok,
         10,
         link_status::ok,
         {{4, 10}, {10, 10}}},
        {"past 4 GiB",
         progress(past_4_gib) + ok,
         past_4_gib,
         link_status::ok,
         {{past_4_gib, past_4_gib}}},
        {"told again", progress(4) + progress(4) + ok, 10, link_status::malformed, {{4, 10}}},
        {"going back", progress(4) + progress(3) + ok, 10, link_status::malformed, {{4, 10}}},
        {"beyond the limit",
         progress(4) + progress(11) + ok,
         10,
         link_status::malformed,
         {{4, 10}}},
        {"where none was asked for", progress(1) + ok, 0, link_status::malformed, {}},
    };
    for (const auto& c : cases) {
        file_link receiver(c.input);
        receiver.link.progress_limit = c.limit;
        told heard;
        receiver.link.progress = {[](void* context, std::uint64_t done, std::uint64_t total) {
                                      static_cast<told*>(context)->emplace_back(done, total);
                                  },
                                  &heard};
        frame answer;
        EXPECT_EQ(expect_frame(receiver.link, answer, frame_type::ok).status, c.status) << c.what;
        EXPECT_EQ(heard, c.heard) << c.what;
    }
}

// A frame that the step can't take is refused at its header, before a payload that may never
// come: one longer than its type holds, or of a type the step does not wait for; and a side's
// first frame only as the very first bytes.
TEST(repair_link, a_frame_the_step_cannot_take_is_refused_at_its_header) {
    const bytes hello = frame_bytes(frame_type::hello, le32(repair_protocol) + "0.91b");
    const struct {
        const char* what;
        bytes input;
        frame_type expected;
    } cases[] = {
        {"an answer longer than any", le32(33) + bytes(1, 3), frame_type::ok},
        {"an END longer than a length", le32(9) + bytes(1, 6), frame_type::ok},
        {"a DATA frame where an answer is due", le32(100) + bytes(1, 5), frame_type::ok},
        {"a byte before the first frame", "x" + hello, frame_type::hello},
        {"an ERROR before the first frame", frame_bytes(frame_type::error, le32(1)) + hello,
         frame_type::hello},
    };
    for (const auto& c : cases) {
        file_link receiver(c.input);
        frame answer;
        EXPECT_EQ(expect_frame(receiver.link, answer, c.expected).status, link_status::malformed)
            << c.what;
        EXPECT_EQ(receiver.link.bytes_received, 5u) << c.what; // the header alone was read
    }
}

// The server answers a client of another version with its own version, then ends; one of this
// version is answered in full.
TEST(repair_server, the_first_exchange_settles_the_version) {
    const bytes hello_mine = frame_bytes(frame_type::hello, le32(repair_protocol) + "0.91b");
    const struct {
        bytes hello;
        serve_end end;
    } cases[] = {
        {frame_bytes(frame_type::hello, le32(repair_protocol) + "0.90"), serve_end::other_version},
        {frame_bytes(frame_type::hello, le32(repair_protocol + 1) + "0.91b"),
         serve_end::other_version},
        {hello_mine, serve_end::done},
    };
    for (const auto& c : cases) {
        file_link server(c.hello);
        EXPECT_EQ(serve_repair(server.link.in, server.link.out, "0.91b"), c.end);
        EXPECT_TRUE(server.written() == hello_mine);
    }
}

// The server takes the client's first frame only as its very first bytes, a HELLO of a version's
// length: anything else is refused at its header, before any payload is read, and answered with
// nothing.
TEST(repair_server, a_first_frame_that_is_no_hello_is_refused_at_its_header) {
    const bytes hello = frame_bytes(frame_type::hello, le32(repair_protocol) + "0.91b");
    const struct {
        const char* what;
        bytes input;
    } cases[] = {
        {"a byte before the HELLO", "x" + hello},
        {"a line end before the HELLO", "\n" + hello},
        {"a HELLO that claims more than a version", le32(100000) + bytes(1, '\1') + hello},
        {"a progress frame before the HELLO", frame_bytes(frame_type::progress, u64(1)) + hello},
    };
    for (const auto& c : cases) {
        file_link server(c.input);
        EXPECT_EQ(serve_repair(server.link.in, server.link.out, "0.91b"), serve_end::link_failed)
            << c.what;
        EXPECT_EQ(std::ftell(server.link.in), 5) << c.what; // the header alone was read
        EXPECT_TRUE(server.written().empty()) << c.what;
    }
}

// The server opens the one file it is asked about as what it is asked to be: a missing copy is
// the system's error, never a new file.
class repair_server_test : public temp_folder_test {};

TEST_F(repair_server_test, a_missing_file_is_answered_with_the_system_error_and_nothing_is_made) {
    const bytes hello = frame_bytes(frame_type::hello, le32(repair_protocol) + "v");
    const std::string missing = "missing.bin";
    for (const repair_role role : {repair_role::original, repair_role::copy}) {
        const bytes open = frame_bytes(frame_type::open, bytes(1, static_cast<char>(role)) +
                                                             bytes(1, '\0') + missing);
        file_link server(hello + open);
        EXPECT_EQ(serve_repair(server.link.in, server.link.out, "v"), serve_end::done);
        const bytes answer =
            frame_bytes(frame_type::hello, le32(repair_protocol) + "v") +
            frame_bytes(frame_type::error, le32(1) + le32(ENOENT) + system_text(ENOENT));
        EXPECT_TRUE(server.written() == answer);
        EXPECT_FALSE(std::filesystem::exists(missing));
    }
}

// A request for the original's blocks names only offsets on the block size's grid, inside the
// file, each past the one before: any other offset is no request of this program's and ends the
// server.
TEST_F(repair_server_test, a_block_asked_for_off_the_grid_or_past_the_end_ends_the_server) {
    write_file("original.bin", "0123456789");
    const bytes hello = frame_bytes(frame_type::hello, le32(repair_protocol) + "v");
    const bytes open =
        frame_bytes(frame_type::open, bytes(1, static_cast<char>(repair_role::original)) +
                                          bytes(1, '\0') + "original.bin");
    const struct {
        const char* what;
        bytes offsets;
        serve_end end;
    } cases[] = {
        {"the first block and the one that the end cuts", le32(0) + le32(8), serve_end::done},
        {"an offset inside a block", le32(0) + le32(2), serve_end::protocol},
        {"an offset at the end", le32(12), serve_end::protocol},
        {"an offset asked for twice", le32(4) + le32(4), serve_end::protocol},
        {"an offset before the one before", le32(8) + le32(4), serve_end::protocol},
    };
    for (const auto& c : cases) {
        const bytes blocks = frame_bytes(frame_type::blocks, le32(4)) +
                             frame_bytes(frame_type::data, c.offsets) +
                             frame_bytes(frame_type::end, u64(c.offsets.size()));
        file_link server(hello + open + blocks);
        EXPECT_EQ(serve_repair(server.link.in, server.link.out, "v"), c.end) << c.what;
    }
}

// Where OPEN asked for them, the long requests tell their progress in frames, in bytes of the file
// done over the session: a hash of 9 MiB at 4 and 8 MiB, then piece hashes of the whole file
// after it at 4 and 8 MiB of theirs, 13 and 17 of the session.
TEST_F(repair_server_test, long_requests_tell_their_progress_over_the_session) {
    constexpr std::uint32_t mib = 1 << 20;
    write_file("original.bin", random_bytes(9 * mib, 7));
    const bytes hello = frame_bytes(frame_type::hello, le32(repair_protocol) + "v");
    const bytes open = frame_bytes(frame_type::open,
                                   bytes(1, static_cast<char>(repair_role::original)) +
                                       bytes(1, static_cast<char>(open_progress)) + "original.bin");
    const bytes hash = frame_bytes(frame_type::hash, "");
    const bytes pieces = frame_bytes(frame_type::piece_hashes, le32(mib)) +
                         frame_bytes(frame_type::data, le32(0) + le32(9 * mib)) +
                         frame_bytes(frame_type::end, u64(8));
    file_link server(hello + open + hash + pieces);
    EXPECT_EQ(serve_repair(server.link.in, server.link.out, "v"), serve_end::done);
    const bytes out = server.written();
    std::vector<std::uint64_t> told;
    for (std::size_t at = 0; at + 5 <= out.size();) {
        const std::uint32_t length = le32_at(out, at);
        if (static_cast<frame_type>(out[at + 4]) == frame_type::progress) {
            told.push_back(le32_at(out, at + 5) + (std::uint64_t{le32_at(out, at + 9)} << 32));
        }
        at += 5 + length;
    }
    EXPECT_EQ(told, (std::vector<std::uint64_t>{4 * mib, 8 * mib, 13 * mib, 17 * mib}));
}

// A whole file's hash tells the bytes hashed once 4 MiB more are hashed, of the length the caller
// expects, between its reads, never after the last: reads of 3 MiB tell at 6 MiB alone, though
// the last read of a 10 MiB file ends 4 MiB after that. The hash is that of a hash untold.
TEST(strong_hash, a_whole_hash_tells_its_progress_every_4_mib) {
    using told = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    constexpr std::uint64_t mib = 1 << 20;
    const bytes data = random_bytes(10 * mib, 5);
    stream_handle file(std::tmpfile());
    std::fwrite(data.data(), 1, data.size(), file.get());
    std::vector<unsigned char> buffer(3 * mib);
    told heard;
    const progress_report report = {[](void* context, std::uint64_t done, std::uint64_t total) {
                                        static_cast<told*>(context)->emplace_back(done, total);
                                    },
                                    &heard};
    const whole_hash_result told_hash = hash_whole_file(file.get(), buffer, report, 12345);
    EXPECT_EQ(heard, (told{{6 * mib, 12345}}));
    EXPECT_EQ(told_hash.length, data.size());
    EXPECT_EQ(hash_hex(told_hash.hash), hash_hex(hash_whole_file(file.get(), buffer).hash));
}

// A request for piece hashes names spans inside the file, each after the one before, as the
// client's ranges are: any other span is no request of this program's and ends the server, so
// that no request has the server hash more than its file once.
TEST_F(repair_server_test, a_span_past_the_end_or_not_after_the_one_before_ends_the_server) {
    write_file("original.bin", "0123456789");
    const bytes hello = frame_bytes(frame_type::hello, le32(repair_protocol) + "v");
    const bytes open =
        frame_bytes(frame_type::open, bytes(1, static_cast<char>(repair_role::original)) +
                                          bytes(1, '\0') + "original.bin");
    const auto span = [](std::uint32_t offset, std::uint32_t length) {
        return le32(offset) + le32(length);
    };
    const struct {
        const char* what;
        bytes spans;
        serve_end end;
    } cases[] = {
        {"spans one after the other up to the end", span(0, 4) + span(4, 2) + span(8, 2),
         serve_end::done},
        {"a span that ends past the file", span(0, 4) + span(8, 3), serve_end::protocol},
        {"a span far past the file", span(0, 0xFFFFFFFF), serve_end::protocol},
        {"a span that overlaps the one before", span(0, 4) + span(3, 2), serve_end::protocol},
        {"a span asked for twice", span(2, 4) + span(2, 4), serve_end::protocol},
    };
    for (const auto& c : cases) {
        const bytes pieces = frame_bytes(frame_type::piece_hashes, le32(1024 * 1024)) +
                             frame_bytes(frame_type::data, c.spans) +
                             frame_bytes(frame_type::end, u64(c.spans.size()));
        file_link server(hello + open + pieces);
        EXPECT_EQ(serve_repair(server.link.in, server.link.out, "v"), c.end) << c.what;
    }
}

// XXH3-128 as xxhsum -H2 prints it, and XXH3-64 of a piece that the file's end cuts short.
TEST(strong_hash, known_answers) {
    bytes counting;
    for (int i = 0; i < 40 * 256; ++i) {
        counting += static_cast<char>(i);
    }
    const struct {
        bytes data;
        const char* hex;
    } cases[] = {
        {"", "99aa06d3014798d86001c324468d497f"},
        {"abc", "06b05ab6733a618578af5f94892f3950"},
        {counting, "1cb22534d0d96975c03d2231ab9348f3"},
    };
    std::vector<unsigned char> buffer(7);
    for (const auto& c : cases) {
        stream_handle file(std::tmpfile());
        std::fwrite(c.data.data(), 1, c.data.size(), file.get());
        const whole_hash_result result = hash_whole_file(file.get(), buffer);
        EXPECT_EQ(hash_hex(result.hash), c.hex);
        EXPECT_EQ(result.length, c.data.size());
    }
    // xxhsum -H3 of the counting bytes; a piece longer than what is left hashes what is left.
    stream_handle file(std::tmpfile());
    std::fwrite(counting.data(), 1, counting.size(), file.get());
    for (const std::uint32_t length : {10240u, 20000u}) {
        std::rewind(file.get());
        EXPECT_EQ(hash_piece(file.get(), length, buffer).hash, 0xc03d2231ab9348f3u) << length;
    }
}

} // namespace
