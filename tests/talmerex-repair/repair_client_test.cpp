// The client's steps (repair_client.h) in the test's own process, against sides that run in
// threads of the test on pipes: the real server where a side behaves, a fake original where the
// test needs one that answers what it should not. What a side sends is bounded before it is used:
// a size of 4 GiB or more, a stream longer than the sizes allow, a count of hashes other than the
// one asked for all fail the run with the copy as it was. And the copy's side holds the copy for
// its run: a second run is refused at once, and a copy whose length changes under the run is
// told as such.
#include "harness_posix.h"
#include "platform.h"
#include "repair_client.h"
#include "repair_kit.h"
#include "repair_link.h"
#include "repair_report.h"
#include "repair_server.h"
#include "repair_wire.h"
#include "version.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* side_version = "test";

// A side that runs in a thread of the test, the client's ends of its two pipes beside it.
struct side_thread {
    std::FILE* to_side = nullptr;
    std::FILE* from_side = nullptr;
    std::thread thread{};
};

using serve_function = std::function<void(std::FILE* in, std::FILE* out)>;

// Runs `serve` in a thread on the side's ends of two new pipes, which it closes when it returns.
side_thread start_side(serve_function serve) {
    int down[2];
    int up[2];
    side_thread side;
    if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipes: " << std::strerror(errno);
        return side;
    }
    side.to_side = fdopen(down[1], "wb");
    side.from_side = fdopen(up[0], "rb");
    std::FILE* in = fdopen(down[0], "rb");
    std::FILE* out = fdopen(up[1], "wb");
    side.thread = std::thread([serve = std::move(serve), in, out] {
        serve(in, out);
        std::fclose(in);
        std::fclose(out);
    });
    return side;
}

// Tells the side that the client is done and closes the client's ends, so that a side still
// sending fails (EPIPE) rather than waiting, then waits for the side's thread.
void stop_side(side_thread& side) {
    if (side.to_side) {
        repair_link link{.out = side.to_side};
        send_frame(link, frame_type::quit);
        std::fclose(side.to_side);
        std::fclose(side.from_side);
        side.to_side = nullptr;
        side.from_side = nullptr;
    }
    if (side.thread.joinable()) {
        side.thread.join();
    }
}

serve_function real_server() {
    return [](std::FILE* in, std::FILE* out) { serve_repair(in, out, side_version); };
}

// What a fake side answers, as the original's (OPEN, SCAN, HASH, PIECE_HASHES, BLOCKS) or as the
// copy's (OPEN, CHECKSUMS, APPLY, HASH, PIECE_HASHES). Its hashes never match the other side's:
// the whole-file hash is 16 bytes of 0xAB, every piece's 0.
struct fake_side {
    std::uint64_t size = 0;          // OPEN's answer
    bytes parts{};                   // SCAN's parts stream ...
    std::uint64_t parts_surplus = 0; // ... and this many zero bytes more after it
    std::uint32_t blocks_found = 0;  // SCAN's count of blocks
    // Called once the checksum stream is in, before the parts stream goes.
    std::function<void()> before_parts{};
    bytes file{}; // the original's bytes, which BLOCKS sends
    // Hashes more (fewer where negative) than pieces asked for, in the answer to the PIECE_HASHES
    // request of this number (1 for the ranges, 2 for the blocks inside them; 0 for none).
    int piece_hash_surplus = 0;
    int surplus_request = 0;
    std::uint64_t blocks_surplus = 0; // zero bytes more after BLOCKS's records
    // CHECKSUMS's stream: the block size and a zero checksum per block of `size` bytes, and this
    // many zero bytes more. An APPLY writes nothing and answers with `size` as the length.
    std::uint64_t checksums_surplus = 0;
    // SCAN's and APPLY's OK with this many zero bytes more (a byte fewer where -1).
    int scanned_surplus = 0;
    int applied_surplus = 0;
};

// `answer` with `surplus` zero bytes more, or a byte fewer where it is -1.
std::vector<unsigned char> with_surplus(std::vector<unsigned char> answer, int surplus) {
    if (surplus < 0) {
        answer.pop_back();
    } else {
        answer.resize(answer.size() + static_cast<std::size_t>(surplus));
    }
    return answer;
}

// Receives a stream whole into `into`; false where the link failed or another frame came.
bool take_stream(repair_link& link, bytes& into) {
    frame scratch;
    for (;;) {
        if (receive_frame(link, scratch).status != link_status::ok) {
            return false;
        }
        if (scratch.type == frame_type::end) {
            return true;
        }
        if (scratch.type != frame_type::data) {
            return false;
        }
        into.append(scratch.payload.begin(), scratch.payload.end());
    }
}

// Sends `data` and `surplus` zero bytes after it as one stream; false where the link failed.
bool give_stream(repair_link& link, const bytes& data, std::uint64_t surplus) {
    stream_writer writer{.link = &link};
    if (write_stream_bytes(writer, as_bytes(data), data.size()).status != link_status::ok) {
        return false;
    }
    const std::vector<unsigned char> zeros(64 * 1024);
    for (std::uint64_t left = surplus; left != 0;) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, 65536));
        if (write_stream_bytes(writer, zeros.data(), piece).status != link_status::ok) {
            return false;
        }
        left -= piece;
    }
    return end_stream(writer).status == link_status::ok;
}

// PIECE_HASHES's answer: a zero hash for each piece of each span (u32 offset, u32 length).
bytes piece_hashes_of(const bytes& spans, std::uint32_t piece_size, int surplus) {
    std::int64_t count = surplus;
    for (std::size_t at = 0; at + 8 <= spans.size(); at += 8) {
        const std::uint32_t length = le32_at(spans, at + 4);
        count += (length + std::int64_t{piece_size} - 1) / piece_size;
    }
    return bytes(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)) * 8, '\0');
}

// BLOCKS's answer: a parts stream of the file's block at each offset (u32).
bytes blocks_of(const bytes& file, const bytes& offsets, std::uint32_t block_size) {
    bytes parts = le32(block_size);
    for (std::size_t at = 0; at + 4 <= offsets.size(); at += 4) {
        const std::uint32_t offset = le32_at(offsets, at);
        parts += offsets.substr(at, 4) + file.substr(offset, block_size);
    }
    return parts;
}

// Answers one request of the client as `fake` says; false when the side is done.
bool answer_fake(const fake_side& fake, repair_link& link, const frame& request,
                 int& piece_requests) {
    std::vector<unsigned char> answer;
    payload_reader reader{request.payload};
    switch (request.type) {
    case frame_type::hello:
        put_u32(answer, repair_protocol);
        put_text(answer, side_version);
        return send_frame(link, frame_type::hello, answer).status == link_status::ok;
    case frame_type::open:
        put_u64(answer, fake.size);
        break;
    case frame_type::scan: {
        bytes checksums;
        if (!take_stream(link, checksums)) {
            return false;
        }
        if (fake.before_parts) {
            fake.before_parts();
        }
        if (!give_stream(link, fake.parts, fake.parts_surplus)) {
            return false;
        }
        answer =
            with_surplus(write_scanned({.blocks_found = fake.blocks_found}), fake.scanned_surplus);
        break;
    }
    case frame_type::checksums: {
        const std::uint32_t block_size = take_u32(reader);
        const std::uint64_t blocks = (fake.size + block_size - 1) / block_size;
        return give_stream(link,
                           le32(block_size) + bytes(static_cast<std::size_t>(4 * blocks), '\0'),
                           fake.checksums_surplus);
    }
    case frame_type::apply: {
        bytes parts;
        if (!take_stream(link, parts)) {
            return false;
        }
        answer = with_surplus(write_applied({.length = fake.size}), fake.applied_surplus);
        break;
    }
    case frame_type::hash:
        answer.assign(16, 0xAB);
        put_u64(answer, fake.size);
        break;
    case frame_type::piece_hashes: {
        const std::uint32_t piece_size = take_u32(reader);
        bytes spans;
        if (!take_stream(link, spans)) {
            return false;
        }
        ++piece_requests;
        const int surplus = piece_requests == fake.surplus_request ? fake.piece_hash_surplus : 0;
        return give_stream(link, piece_hashes_of(spans, piece_size, surplus), 0);
    }
    case frame_type::blocks: {
        const std::uint32_t block_size = take_u32(reader);
        bytes offsets;
        if (!take_stream(link, offsets)) {
            return false;
        }
        return give_stream(link, blocks_of(fake.file, offsets, block_size), fake.blocks_surplus);
    }
    default:
        return false;
    }
    return send_frame(link, frame_type::ok, answer).status == link_status::ok;
}

serve_function fake_server(const fake_side& fake) {
    return [fake](std::FILE* in, std::FILE* out) {
        repair_link link{.in = in, .out = out};
        frame request;
        int piece_requests = 0;
        while (receive_frame(link, request).status == link_status::ok &&
               answer_fake(fake, link, request, piece_requests)) {
        }
    };
}

// What the steps of a run came to, up to the first that failed.
struct steps_result {
    repair_fault fault{};
    round_result round{};
    hashes_result hashes{};
    strong_result strong{};
};

// The client's steps in the run's order, both sides linked through `original` and `copy`: the
// first exchange, the opens, round 1, the hashes and, where they differ, the strong stage.
// `before_round` runs between the opens and round 1, `after_round` between round 1 and the hashes.
steps_result run_steps(side_thread& original, side_thread& copy, std::uint32_t block_size,
                       bool dry_run, const std::function<void()>& after_round = {},
                       const std::function<void()>& before_round = {}) {
    repair_session session;
    session.original.link = {.in = original.from_side, .out = original.to_side};
    session.copy.link = {.in = copy.from_side, .out = copy.to_side};
    session.counted = &session.original.link;
    steps_result result;
    for (repair_side* side : {&session.original, &session.copy}) {
        std::string theirs;
        bool same = false;
        if ((result.fault = say_hello(*side, side_version, theirs, same), failed(result.fault))) {
            return result;
        }
        EXPECT_TRUE(same) << theirs;
    }
    if ((result.fault = open_side(session.original, "original.bin", true, false),
         failed(result.fault)) ||
        (result.fault = open_side(session.copy, "copy.bin", dry_run, false),
         failed(result.fault))) {
        return result;
    }
    if (before_round) {
        before_round();
    }
    result.round = run_first_round(session, block_size);
    if ((result.fault = result.round.fault, failed(result.fault))) {
        return result;
    }
    if (after_round) {
        after_round();
    }
    result.hashes = compare_whole_hashes(session);
    if ((result.fault = result.hashes.fault, failed(result.fault)) || result.hashes.equal) {
        return result;
    }
    result.strong = run_strong_stage(session);
    result.fault = result.strong.fault;
    return result;
}

// What a step's fault says: the side, how its link fared, and what its server said.
std::string fault_text(const repair_fault& fault) {
    return std::string(fault.side == repair_role::original ? "original" : "copy") + " link " +
           std::to_string(static_cast<int>(fault.link.status)) + " fault " +
           std::to_string(static_cast<int>(fault.fault)) + " " + fault.text;
}

bool is_breach(const repair_fault& fault, repair_role side) {
    return fault.link.status == link_status::malformed && fault.side == side;
}

bool is_server_fault(const repair_fault& fault, repair_role side, server_fault kind) {
    return fault.link.status == link_status::server_failed && fault.side == side &&
           fault.fault == kind;
}

// The report of a fault as the run prints it, and the status it ends the run with.
expected_refusal reported(const repair_fault& fault) {
    const side_names original{.role = "original", .operand = "original.bin"};
    const side_names copy{.role = "copy", .operand = "copy.bin"};
    testing::internal::CaptureStderr();
    const int status = report_repair_fault(fault, original, copy);
    return {testing::internal::GetCapturedStderr(), status};
}

// The parts stream that holds a record of every block of `original`: the longest it can be.
bytes every_block_as_parts(const bytes& original, std::uint32_t block_size) {
    bytes parts = le32(block_size);
    for (std::size_t at = 0; at < original.size(); at += block_size) {
        parts += le32(static_cast<std::uint32_t>(at)) + original.substr(at, block_size);
    }
    return parts;
}

class repair_client_test : public temp_folder_test {
  protected:
    void SetUp() override {
        temp_folder_test::SetUp();
        // A fake side that the client stops reading must fail its writes, not end the tests.
        ignore_broken_pipe();
    }
};

// A size of 4 GiB or more that the original's side reports is refused at its open, as its own
// server would have refused the file: never cut to 32 bits and given to the copy as its length.
TEST_F(repair_client_test, a_size_of_4_gib_or_more_from_the_original_fails_before_any_write) {
    for (const std::uint64_t size :
         {std::uint64_t{5} << 30, std::uint64_t{1} << 32, (std::uint64_t{1} << 32) + 10}) {
        write_file("copy.bin", "0123X56789");
        fake_side fake{.size = size, .parts = le32(4)};
        side_thread original = start_side(fake_server(fake));
        side_thread copy = start_side(real_server());
        const steps_result r = run_steps(original, copy, 4, false);
        stop_side(original);
        stop_side(copy);
        EXPECT_TRUE(is_server_fault(r.fault, repair_role::original, server_fault::too_large))
            << size << ": " << fault_text(r.fault);
        EXPECT_EQ(std::filesystem::file_size("copy.bin"), 10u) << size;
        EXPECT_TRUE(read_file("copy.bin") == "0123X56789") << size;
        EXPECT_EQ(reported(r.fault).err,
                  "original original.bin: 4 GiB or more, too large for the set's formats\n");
        EXPECT_EQ(reported(r.fault).status, 254);
    }
}

// Round 1's parts stream holds a record of every block of the original at most: one that is
// longer, by a byte or without end, is the original's side's breach, refused before the bytes
// past that length reach the copy's side, in a dry run too, and so is a scan that counts more
// blocks than there are; the longest stream there can be is applied.
TEST_F(repair_client_test, a_parts_stream_longer_than_the_original_allows_is_refused) {
    constexpr std::uint32_t block_size = 1000;
    const bytes original = random_bytes(10000, 31);
    const bytes zeros(original.size(), '\0');
    const bytes parts = every_block_as_parts(original, block_size);
    ASSERT_EQ(parts.size(), 4 + 10 * (4 + 1000));
    const struct {
        const char* what;
        std::uint64_t surplus;
        bool dry_run;
        bool refused;
        std::uint32_t blocks_found = 10; // the scan's count, which can't pass the blocks either
    } cases[] = {
        {"a record of every block", 0, false, false},
        {"a record of every block, in a dry run", 0, true, false},
        {"a byte more", 1, false, true},
        {"64 MiB more", std::uint64_t{64} << 20, false, true},
        {"64 MiB more, in a dry run", std::uint64_t{64} << 20, true, true},
        {"a count of more blocks than the original has, in a dry run", 0, true, true, 11},
    };
    for (const auto& c : cases) {
        write_file("copy.bin", zeros);
        fake_side fake{.size = original.size(),
                       .parts = parts,
                       .parts_surplus = c.surplus,
                       .blocks_found = c.blocks_found,
                       .file = original};
        side_thread original_side = start_side(fake_server(fake));
        side_thread copy_side = start_side(real_server());
        const steps_result r = run_steps(original_side, copy_side, block_size, c.dry_run);
        stop_side(original_side);
        stop_side(copy_side);
        if (c.refused) {
            EXPECT_TRUE(is_breach(r.fault, repair_role::original))
                << c.what << ": " << fault_text(r.fault);
            EXPECT_TRUE(read_file("copy.bin") == zeros) << c.what;
        } else {
            EXPECT_FALSE(failed(r.round.fault)) << c.what << ": " << fault_text(r.round.fault);
            EXPECT_EQ(r.round.blocks_found, 10u) << c.what;
            EXPECT_TRUE(read_file("copy.bin") == (c.dry_run ? zeros : original)) << c.what;
        }
    }
}

// Round 1's answers are taken only whole: the scan's count and the apply's length, a byte short
// or long, are the breach of the side that sent them.
TEST_F(repair_client_test, round_1_answers_a_byte_short_or_long_are_the_side_s_breach) {
    constexpr std::uint32_t block_size = 1000;
    const bytes original = random_bytes(10000, 33);
    const bytes zeros(original.size(), '\0');
    for (const int surplus : {-1, 1}) {
        for (const repair_role faked : {repair_role::original, repair_role::copy}) {
            write_file("original.bin", original);
            write_file("copy.bin", zeros);
            fake_side fake{.size = original.size(),
                           .parts = every_block_as_parts(original, block_size),
                           .blocks_found = 10,
                           .file = original};
            (faked == repair_role::original ? fake.scanned_surplus : fake.applied_surplus) =
                surplus;
            side_thread original_side =
                start_side(faked == repair_role::original ? fake_server(fake) : real_server());
            side_thread copy_side =
                start_side(faked == repair_role::copy ? fake_server(fake) : real_server());
            const steps_result r = run_steps(original_side, copy_side, block_size, false);
            stop_side(original_side);
            stop_side(copy_side);
            EXPECT_TRUE(is_breach(r.round.fault, faked))
                << surplus << " " << fault_text(r.round.fault);
        }
    }
}

// The copy's checksum stream holds a block size and a checksum per block of the copy at most: one
// longer, by a byte or by much, is the copy's side's breach, refused before the bytes past that
// length reach the original's side; the longest there can be goes through.
TEST_F(repair_client_test, a_checksum_stream_longer_than_the_copy_allows_is_refused) {
    const bytes original = random_bytes(10000, 36);
    write_file("original.bin", original);
    const struct {
        const char* what;
        std::uint64_t surplus;
        bool refused;
    } cases[] = {
        {"a checksum per block", 0, false},
        {"a byte more", 1, true},
        {"64 MiB more", std::uint64_t{64} << 20, true},
    };
    for (const auto& c : cases) {
        fake_side fake{.size = original.size(), .checksums_surplus = c.surplus};
        side_thread original_side = start_side(real_server());
        side_thread copy_side = start_side(fake_server(fake));
        const steps_result r = run_steps(original_side, copy_side, 1000, false);
        stop_side(original_side);
        stop_side(copy_side);
        if (c.refused) {
            EXPECT_TRUE(is_breach(r.fault, repair_role::copy))
                << c.what << ": " << fault_text(r.fault);
        } else {
            EXPECT_FALSE(failed(r.round.fault)) << c.what << ": " << fault_text(r.round.fault);
            EXPECT_EQ(r.round.blocks_found, 10u) << c.what;
        }
        EXPECT_TRUE(read_file("original.bin") == original) << c.what;
    }
}

// The parts stream is passed on to the copy's side no further than its longest: the copy's side
// never holds what passes it.
TEST_F(repair_client_test, an_endless_parts_stream_is_not_passed_on_to_the_copy) {
    constexpr std::uint32_t block_size = 1000;
    const bytes original = random_bytes(10000, 32);
    const bytes parts = every_block_as_parts(original, block_size);
    write_file("copy.bin", bytes(original.size(), '\0'));
    fake_side fake{.size = original.size(),
                   .parts = parts,
                   .parts_surplus = std::uint64_t{1} << 40, // never sent whole
                   .blocks_found = 10};
    side_thread original_side = start_side(fake_server(fake));
    // The copy's side counts what reaches it, and takes no more than 16 MiB: a client that passed
    // the stream on without end would fill the temporary folder where the stream is held.
    auto reached = std::make_shared<std::uint64_t>(0);
    side_thread copy_side = start_side([reached](std::FILE* in, std::FILE* out) {
        int down[2];
        if (pipe2(down, O_CLOEXEC) != 0) {
            return;
        }
        std::thread counter([in, write_end = down[1], reached] {
            char piece[65536];
            for (ssize_t got; (got = read(fileno(in), piece, sizeof piece)) > 0;) {
                *reached += static_cast<std::uint64_t>(got);
                if (write(write_end, piece, static_cast<std::size_t>(got)) != got ||
                    *reached > (std::uint64_t{16} << 20)) {
                    break;
                }
            }
            close(write_end);
        });
        std::FILE* counted = fdopen(down[0], "rb");
        serve_repair(counted, out, side_version);
        std::fclose(counted);
        counter.join();
    });
    const steps_result r = run_steps(original_side, copy_side, block_size, false);
    stop_side(original_side);
    stop_side(copy_side);
    EXPECT_TRUE(is_breach(r.fault, repair_role::original)) << fault_text(r.fault);
    // The requests and at most the longest stream with its frames.
    EXPECT_LT(*reached, parts.size() + 1024);
    EXPECT_TRUE(read_file("copy.bin") == bytes(original.size(), '\0'));
}

// Each side answers the strong stage with one hash per piece asked for, and the original's side
// sends a record per block asked for at most: a hash too many or too few, or a parts stream
// longer than the blocks asked for, is a breach of the protocol, and the copy stays as it was.
TEST_F(repair_client_test, hashes_and_blocks_other_than_asked_for_are_a_breach) {
    // Two ranges, the second of two blocks: every range and block differs from the fake's.
    const bytes original = random_bytes(strong_range_size + 2 * strong_block_size, 33);
    const bytes zeros(original.size(), '\0');
    const struct {
        const char* what;
        int surplus_request;
        int surplus;
        std::uint64_t blocks_surplus;
        bool refused;
    } cases[] = {
        {"a hash for each piece", 0, 0, 0, false},
        {"a range's hash too many", 1, 1, 0, true},
        {"a range's hash too few", 1, -1, 0, true},
        {"a block's hash too many", 2, 1, 0, true},
        {"a block's hash too few", 2, -1, 0, true},
        {"a byte past the blocks asked for", 0, 0, 1, true},
    };
    for (const auto& c : cases) {
        write_file("copy.bin", zeros);
        fake_side fake{.size = original.size(),
                       .parts = le32(4096),
                       .file = original,
                       .piece_hash_surplus = c.surplus,
                       .surplus_request = c.surplus_request,
                       .blocks_surplus = c.blocks_surplus};
        side_thread original_side = start_side(fake_server(fake));
        side_thread copy_side = start_side(real_server());
        const steps_result r = run_steps(original_side, copy_side, 4096, false);
        stop_side(original_side);
        stop_side(copy_side);
        if (c.refused) {
            EXPECT_TRUE(is_breach(r.fault, repair_role::original))
                << c.what << ": " << fault_text(r.fault);
            EXPECT_TRUE(read_file("copy.bin") == zeros) << c.what;
            EXPECT_EQ(reported(r.fault).status, 251) << c.what;
        } else {
            EXPECT_FALSE(failed(r.fault)) << c.what << ": " << fault_text(r.fault);
            EXPECT_EQ(r.strong.ranges_differing, 2u) << c.what;
            EXPECT_EQ(r.strong.blocks_differing, strong_range_size / strong_block_size + 2)
                << c.what;
            EXPECT_TRUE(read_file("copy.bin") == original) << c.what;
        }
    }
}

// The client holds the strong stage's lists of ranges and blocks in this machine's temporary
// folder: where that can't be used, the run fails naming that folder, without a host even where
// the side it was for is remote, with the system's error number, and the copy stays as it was.
TEST_F(repair_client_test, the_clients_own_temporary_folder_is_named_as_this_machines) {
    const bytes original = random_bytes(strong_range_size + 2 * strong_block_size, 35);
    const bytes zeros(original.size(), '\0');
    write_file("copy.bin", zeros);
    const char* saved = std::getenv("TMPDIR");
    const std::optional<std::string> tmpdir =
        saved ? std::optional<std::string>(saved) : std::nullopt;
    fake_side fake{.size = original.size(), .parts = le32(4096), .file = original};
    side_thread original_side = start_side(fake_server(fake));
    side_thread copy_side = start_side(real_server());
    // Round 1 holds its streams where it may; the folder goes before the strong stage.
    const steps_result r =
        run_steps(original_side, copy_side, 4096, false, [] { setenv("TMPDIR", "missing", 1); });
    stop_side(original_side);
    stop_side(copy_side);
    if (tmpdir) {
        setenv("TMPDIR", tmpdir->c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    EXPECT_TRUE(r.fault.link.status == link_status::server_failed &&
                r.fault.fault == server_fault::temp_folder && r.fault.here &&
                r.fault.error == ENOENT)
        << fault_text(r.fault);
    EXPECT_TRUE(read_file("copy.bin") == zeros);
    const side_names remote_original{
        .role = "original", .operand = "host:original.bin", .host = "host"};
    const side_names copy{.role = "copy", .operand = "copy.bin"};
    testing::internal::CaptureStderr();
    const int status = report_repair_fault(r.fault, remote_original, copy);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "temporary folder missing: " + system_text(ENOENT) + "\n");
    EXPECT_EQ(status, ENOENT);
}

// A side's own temporary folder and the system's text about it come over the link, as any text
// a side sends: their control bytes are written visibly, in a file too.
TEST_F(repair_client_test, a_side_s_temporary_folder_is_told_with_its_control_bytes_visible) {
    const std::string held = "/tmp/\x1b]0;title\x07x";
    const std::string text = "No space\x1b[2J left";
    const repair_fault fault{.link = {link_status::server_failed, 0},
                             .side = repair_role::original,
                             .fault = server_fault::temp_folder,
                             .error = ENOSPC,
                             .text = held + std::string(1, '\0') + text};
    const side_names remote_original{
        .role = "original", .operand = "host:original.bin", .host = "host"};
    const side_names copy{.role = "copy", .operand = "copy.bin"};
    testing::internal::CaptureStderr();
    const int status = report_repair_fault(fault, remote_original, copy);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, ENOSPC);
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
    EXPECT_EQ(err.find('\x07'), std::string::npos) << err;
    EXPECT_EQ(err.rfind("temporary folder /tmp/", 0), 0u) << err;
    EXPECT_NE(err.find(" on host: No space"), std::string::npos) << err;
}

// A copy that grows or shrinks under the run, before round 1's apply or before its hash, is
// told as such by its side, and nothing more is written to it.
TEST_F(repair_client_test, a_copy_whose_length_changes_during_the_run_is_told_so) {
    constexpr std::uint32_t block_size = 1000;
    const bytes original = random_bytes(10000, 34);
    const bytes zeros(original.size(), '\0');
    const bytes parts = every_block_as_parts(original, block_size);
    const auto grow = [] {
        const stream_handle file(open_stream("copy.bin", "ab"));
        std::fwrite("more", 1, 4, file.get());
    };
    const auto shrink = [] { std::filesystem::resize_file("copy.bin", 5000); };
    const struct {
        const char* what;
        std::function<void()> change;
        bool before_apply; // else before the hash, once round 1 applied its records
        server_fault told;
        bytes copy_after;
        const char* err;
    } cases[] = {
        {"grown before the apply", grow, true, server_fault::grew, zeros + "more",
         "copy copy.bin: grew during the run\n"},
        {"shrunk before the apply", shrink, true, server_fault::shrank, zeros.substr(0, 5000),
         "copy copy.bin: shrank during the run\n"},
        {"grown before the hash", grow, false, server_fault::grew, original + "more",
         "copy copy.bin: grew during the run\n"},
        {"shrunk before the hash", shrink, false, server_fault::shrank, original.substr(0, 5000),
         "copy copy.bin: shrank during the run\n"},
    };
    for (const auto& c : cases) {
        write_file("copy.bin", zeros);
        fake_side fake{
            .size = original.size(), .parts = parts, .blocks_found = 10, .file = original};
        if (c.before_apply) {
            fake.before_parts = c.change;
        }
        side_thread original_side = start_side(fake_server(fake));
        side_thread copy_side = start_side(real_server());
        const steps_result r = run_steps(original_side, copy_side, block_size, false,
                                         c.before_apply ? std::function<void()>{} : c.change);
        stop_side(original_side);
        stop_side(copy_side);
        EXPECT_TRUE(is_server_fault(r.fault, repair_role::copy, c.told))
            << c.what << ": " << fault_text(r.fault);
        // Told by the step it came before, not by a later one.
        EXPECT_TRUE(failed(c.before_apply ? r.round.fault : r.hashes.fault)) << c.what;
        EXPECT_TRUE(read_file("copy.bin") == c.copy_after) << c.what;
        EXPECT_EQ(reported(r.fault).err, c.err) << c.what;
        EXPECT_EQ(reported(r.fault).status, 254) << c.what;
    }
}

// An original that grows or shrinks between its open and round 1's scan is told as such by its
// side, at the scan, not taken for a shorter file nor found to have ended early.
TEST_F(repair_client_test, an_original_whose_length_changes_before_its_scan_is_told_so) {
    const bytes original = random_bytes(10000, 37);
    const struct {
        const char* what;
        std::function<void()> change;
        server_fault told;
        const char* err;
    } cases[] = {
        {"grown",
         [] {
             const stream_handle file(open_stream("original.bin", "ab"));
             std::fwrite("more", 1, 4, file.get());
         },
         server_fault::grew, "original original.bin: grew during the run\n"},
        {"shrunk", [] { std::filesystem::resize_file("original.bin", 5000); }, server_fault::shrank,
         "original original.bin: shrank during the run\n"},
    };
    for (const auto& c : cases) {
        write_file("original.bin", original);
        fake_side fake{.size = original.size()};
        side_thread original_side = start_side(real_server());
        side_thread copy_side = start_side(fake_server(fake));
        const steps_result r = run_steps(original_side, copy_side, 1000, false, {}, c.change);
        stop_side(original_side);
        stop_side(copy_side);
        EXPECT_TRUE(is_server_fault(r.round.fault, repair_role::original, c.told))
            << c.what << ": " << fault_text(r.fault);
        EXPECT_EQ(reported(r.fault).err, c.err) << c.what;
    }
}

// One run per copy at a time: while the copy's side of one run holds the copy, between its steps,
// another run on it is refused at once, before anything is written, and runs again once the
// first has ended. A dry run shares the copy with other dry runs only. A repair that has written
// to the copy, through an open for writing of its own, holds it still.
TEST_F(repair_client_test, a_second_run_on_a_copy_that_a_run_holds_is_refused) {
    if (const std::string obstacle = local_sides_obstacle(); !obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    const struct {
        bool first_dry;
        bool second_dry;
        bool refused;
        bool first_wrote = false;
    } cases[] = {
        {false, false, true}, {false, true, true},        {true, false, true},
        {true, true, false},  {false, false, true, true},
    };
    for (const auto& c : cases) {
        const std::string where = std::string(c.first_dry ? "a dry run" : "a repair") +
                                  (c.first_wrote ? " that wrote" : "") + " holds the copy, then " +
                                  (c.second_dry ? "a dry run" : "a repair");
        write_file("original.bin", "0123456789");
        write_file("copy.bin", "0123X56789");
        side_thread first = start_side(real_server());
        repair_side held{.link = {.in = first.from_side, .out = first.to_side},
                         .role = repair_role::copy};
        std::string theirs;
        bool same = false;
        ASSERT_FALSE(failed(say_hello(held, side_version, theirs, same)));
        ASSERT_FALSE(failed(open_side(held, "copy.bin", c.first_dry, false)));
        if (c.first_wrote) {
            // An unchecked apply of one record, the whole original, which the copy's side
            // writes through its open for writing.
            std::vector<unsigned char> request;
            put_u32(request, 10);
            put_u8(request, 0);
            ASSERT_EQ(send_frame(held.link, frame_type::apply, request).status, link_status::ok);
            const std::string parts = std::string("\x0a\0\0\0\0\0\0\0", 8) + "0123456789";
            ASSERT_EQ(
                send_stream_bytes(
                    held.link, {reinterpret_cast<const unsigned char*>(parts.data()), parts.size()})
                    .status,
                link_status::ok);
            frame answer;
            ASSERT_EQ(expect_frame(held.link, answer, frame_type::ok).status, link_status::ok);
        }
        const std::string copy_before = c.first_wrote ? "0123456789" : "0123X56789";
        std::vector<std::string> args{"original.bin", "copy.bin"};
        if (c.second_dry) {
            args.insert(args.begin(), "-n");
        }
        const tool_result second = run_program(program::repair, args);
        if (c.refused) {
            EXPECT_EQ(second.status, 254) << where << "\n" << second.err;
            EXPECT_EQ(second.err, "copy copy.bin: another run holds it\n") << where;
            EXPECT_EQ(second.out, "") << where;
            EXPECT_EQ(read_file("copy.bin"), copy_before) << where;
        } else {
            EXPECT_EQ(second.status, 0) << where << "\n" << second.err;
        }
        stop_side(first);
        const tool_result after = run_program(program::repair, {"original.bin", "copy.bin"});
        EXPECT_EQ(after.status, 0) << where << "\n" << after.err;
        EXPECT_EQ(read_file("copy.bin"), "0123456789") << where;
    }
}

// Two real runs on one copy: the first, a pull, holds its copy's side (opened, its checksums
// asked for) while its remote shell, which the test holds, has not yet answered; a second run on
// the copy is refused at once, and the first, let go, then repairs the copy.
TEST_F(repair_client_test, a_second_run_is_refused_while_the_first_waits_for_its_remote_side) {
    if (const std::string obstacle = local_sides_obstacle(); !obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    write_file("original.bin", "0123456789");
    write_file("copy.bin", "0123X56789");
    ASSERT_EQ(mkfifo("ready", 0600), 0) << std::strerror(errno);
    ASSERT_EQ(mkfifo("go", 0600), 0) << std::strerror(errno);
    // The remote shell takes the client's first frame, which the client sends once the copy's
    // side is open, tells the test, waits for its word, and only then serves, the frame first.
    const std::size_t hello_length = 5 + 4 + std::strlen(version);
    write_file("rsh", "#!/bin/sh\n"
                      "head -c " +
                          std::to_string(hello_length) +
                          " > hello.bin\n"
                          "echo > ready\n"
                          "read word < go\n"
                          "{ cat hello.bin; exec cat; } | exec '" +
                          program_path(program::repair) + "' --server\n");
    std::filesystem::permissions("rsh", std::filesystem::perms::owner_all);
    const started_tool first =
        start_program(program::repair, {"-e", "./rsh", "host:original.bin", "copy.bin"});
    // Waits for the remote shell's word; the limit only keeps a broken run from hanging the test.
    const int ready = open("ready", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(ready, 0) << std::strerror(errno);
    pollfd event{.fd = ready, .events = POLLIN, .revents = 0};
    ASSERT_EQ(poll(&event, 1, 60000), 1) << "the first run's remote shell never got its frame";
    close(ready);

    const tool_result second = run_program(program::repair, {"original.bin", "copy.bin"});
    EXPECT_EQ(second.status, 254) << second.err;
    EXPECT_EQ(second.err, "copy copy.bin: another run holds it\n");
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(read_file("copy.bin"), "0123X56789");

    {
        const stream_handle go(open_stream("go", "w"));
        std::fputs("\n", go.get());
    }
    const ended_tool ended = wait_tool(first, 60);
    EXPECT_EQ(ended.result.status, 0) << ended.result.err;
    EXPECT_EQ(read_file("copy.bin"), "0123456789");
}

} // namespace
