// Runs of the built tool whose outputs fail: a file system that fills up, the file size limit, a
// standard output that fails or whose reader has gone; and both streams on one file. Each case
// checks the messages, the exit status and that nothing is lost.
#include "fault_kit.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A parts file that doesn't fit the file system: the run fails naming the parts file and with
// the system's error, and the earlier parts file stays. The failure shows either in a write
// during the scan or only when the parts file is closed.
TEST_F(fault_test, a_file_system_that_fills_up_fails_the_run_and_loses_nothing) {
    const bytes large = random_bytes(40 * 1024, 21);
    const bytes small = random_bytes(100, 22);
    const struct {
        const char* what;
        const bytes& original;
        bool fill_first;
        std::string out;
    } cases[] = {
        // 64 KiB hold the original, the checksum file and the earlier parts file, but not a
        // second copy of the original.
        {"fills during the scan", large, false, banner + progress_started(4096) + "\n"},
        // Already full: the few records stay in the stream's buffer until the close, whose
        // flush fails; "complete" comes only after a successful close.
        {"already full", small, true, banner + progress_started(4096) + "\n"},
    };
    for (const auto& c : cases) {
        if (const std::string obstacle = mount_small_file_system("64k"); !obstacle.empty()) {
            GTEST_SKIP() << obstacle;
        }
        write_file("data.bin", c.original);
        write_file("data.pcs", le32(4096));
        write_file("data.prt", earlier_parts);
        if (c.fill_first) {
            const int fd = open("filler", O_WRONLY | O_CREAT, 0644);
            const bytes chunk(4096, 'f');
            while (write(fd, chunk.data(), chunk.size()) > 0) {
            }
            close(fd);
        }
        const folder_state before = state_of(folder);
        const tool_result r = run_tool({"data.bin"});
        EXPECT_EQ(r.status, ENOSPC) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, "data.prt: " + system_text(ENOSPC) + "\n") << c.what;
        EXPECT_EQ(state_of(folder), before) << c.what;
    }
}

// Writing past RLIMIT_FSIZE fails with EFBIG where SIGXFSZ is ignored and raises SIGXFSZ where it
// is not; either way the run must fail as for a full disk, not die leaving its temporary file.
TEST_F(fault_test, the_file_size_limit_fails_the_run_and_loses_nothing) {
    const bytes original = random_bytes(64 * 1024, 23);
    for (const bool ignored : {true, false}) {
        clear();
        write_file("data.bin", original);
        write_file("data.pcs", le32(4096));
        write_file("data.prt", earlier_parts);
        const folder_state before = state_of(folder);
        child_setup setup;
        setup.file_size_limit = 16 * 1024;
        (ignored ? setup.ignored_signals : setup.default_signals).push_back(SIGXFSZ);
        const ended_tool ended = wait_tool(start_tool({"data.bin"}, setup));
        const char* what = ignored ? "SIGXFSZ ignored" : "SIGXFSZ not ignored";
        EXPECT_EQ(ended.signal, 0) << what;
        EXPECT_EQ(ended.result.status, EFBIG) << what;
        EXPECT_EQ(ended.result.out, banner + progress_started(4096) + "\n") << what;
        EXPECT_EQ(ended.result.err, "data.prt: " + system_text(EFBIG) + "\n") << what;
        EXPECT_EQ(state_of(folder), before) << what;
    }
}

// Standard output is where the user learns the result, but the parts file doesn't depend on it:
// an output that fails or goes away never costs a finished parts file, and a failed one fails
// the run.
TEST_F(fault_test, a_failing_standard_output_never_costs_the_parts_file) {
    const saved_signal broken_pipe(SIGPIPE, SIG_IGN);
    // A full device: the messages never arrive, and the run says so.
    {
        const bytes original = "0123456789";
        write_file("data.bin", original);
        write_file("data.pcs", le32(4) + le32(1) + le32(1) + le32(1));
        child_setup setup;
        setup.stdout_fd = open("/dev/full", O_WRONLY);
        ASSERT_GE(setup.stdout_fd, 0) << system_text(errno);
        const ended_tool ended = wait_tool(start_tool({"data.bin"}, setup));
        close(setup.stdout_fd);
        EXPECT_EQ(ended.result.status, ENOSPC);
        EXPECT_EQ(ended.result.err, "standard output: " + system_text(ENOSPC) + "\n");
        EXPECT_EQ(read_file("data.prt"), expected_parts_file(original, read_file("data.pcs")));
        EXPECT_EQ(files(), (names{"data.bin", "data.pcs", "data.prt"}));
    }
    // A reader that has gone, as with `talmerex data.bin | true`: the run goes on, makes its parts
    // file, shows its warnings and says that its output was lost. A refusal still gets through.
    {
        clear();
        const bytes original = "0123456789";
        write_file("data.bin", original);
        write_file("data.pcs", make_checksum_file("0123456789ab!", 4) + le32(7));
        // Close-on-exec, so that the tool holds no read end of its own.
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0) << system_text(errno);
        close(ends[0]);
        child_setup setup;
        setup.stdout_fd = ends[1];
        setup.default_signals = {SIGPIPE};
        const ended_tool ended = wait_tool(start_tool({"data.bin"}, setup));
        EXPECT_EQ(ended.signal, 0);
        EXPECT_EQ(ended.result.status, EPIPE);
        EXPECT_EQ(ended.result.err,
                  "warning: data.pcs holds 2 checksums more than data.bin has blocks: the copy is "
                  "longer; cut the repaired copy to 10 bytes\n"
                  "standard output: " +
                      system_text(EPIPE) + "\n");
        EXPECT_EQ(read_file("data.prt"), expected_parts_file(original, read_file("data.pcs")));
        EXPECT_EQ(files(), (names{"data.bin", "data.pcs", "data.prt"}));
        const ended_tool refused = wait_tool(start_tool({"missing.bin"}, setup));
        close(ends[1]);
        EXPECT_EQ(refused.result.status, ENOENT);
        EXPECT_EQ(refused.result.err, "missing.bin: " + system_text(ENOENT) + "\n");
    }
}

// Where both streams share one file, as with 2>&1, every line stands where it was printed.
TEST_F(fault_test, messages_on_a_shared_stream_keep_their_order) {
    write_file("data.bin", "0123456789");
    write_file("data.pcs", le32(4) + le32(0));
    child_setup setup;
    setup.stderr_to_stdout = true;
    const ended_tool missing = wait_tool(start_tool({"missing.bin"}, setup));
    EXPECT_EQ(missing.result.out,
              banner + std::string("missing.bin: ") + system_text(ENOENT) + "\n");
    const ended_tool warned = wait_tool(start_tool({"data.bin"}, setup));
    EXPECT_EQ(warned.result.out,
              banner + progress(4) +
                  "warning: data.pcs ends early: 2 blocks had no checksum and count as "
                  "differing\n" +
                  generated);
}

} // namespace
