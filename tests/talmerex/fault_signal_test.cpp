// Runs of the built tool that signals reach during the scan: one that ends it deletes the
// temporary parts file and leaves an earlier parts file as it was; one that it was started
// ignoring stays ignored.
#include "fault_kit.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <iterator>

namespace {

namespace fs = std::filesystem;

// A run killed during the scan deletes its temporary file and leaves an earlier parts file as it
// was; its real name never holds a partial parts file.
TEST_F(fault_test, a_run_killed_during_the_scan_leaves_no_partial_parts_file) {
    const saved_signal broken_pipe(SIGPIPE, SIG_IGN);
    const bytes original = random_bytes(16 * held_block_size, 27);
    const bytes checksums = all_differing_checksums(original, held_block_size);
    const struct {
        int signal;
        bool earlier;
    } cases[] = {
        {SIGINT, false},
        {SIGTERM, true},
        {SIGHUP, false},
        {SIGPWR, true},
        {SIGRTMIN, false},
        // Their default action dumps core; start_tool allows no core file.
        {SIGQUIT, true},
        {SIGXCPU, false},
        {SIGABRT, true},
        {SIGALRM, true},
        {SIGUSR1, false},
        // SIGKILL can't be caught: the temporary file stays, but the real name still holds only
        // the earlier parts file.
        {SIGKILL, true},
        {SIGKILL, false},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(strsignal(c.signal)) +
                                 (c.earlier ? ", an earlier parts file" : ", no earlier one");
        clear();
        write_file("data.bin", original);
        if (c.earlier) {
            write_file("data.prt", earlier_parts);
        }
        child_setup setup;
        setup.default_signals.assign(std::begin(cleanup_signals), std::end(cleanup_signals));
        const held_scan held = start_held_scan(checksums, setup);
        const std::string temp_name = temporary_file_name();
        EXPECT_NE(temp_name, "") << what << ": no temporary parts file during the scan";
        signal_tool(held.tool, c.signal);
        const ended_tool ended = wait_tool(held.tool);
        close(held.fifo);
        EXPECT_EQ(ended.signal, c.signal) << what;
        EXPECT_EQ(ended.result.out, banner + progress_started(held_block_size)) << what;
        EXPECT_EQ(ended.result.err, "") << what;
        folder_state after = state_of(folder);
        if (c.signal == SIGKILL) {
            EXPECT_EQ(after.erase(temp_name), 1u) << what;
        }
        folder_state expected{{"data.bin", digest(original)}, {"data.pcs", "FIFO"}};
        if (c.earlier) {
            expected["data.prt"] = earlier_parts;
        }
        EXPECT_EQ(after, expected) << what;
    }
}

// A signal that the tool was started ignoring, as nohup or a background job leaves it, stays
// ignored: the run goes on to its end.
TEST_F(fault_test, a_signal_ignored_at_the_start_stays_ignored) {
    if (tool_is_emulated()) {
        GTEST_SKIP() << "qemu-user lets a signal that was ignored from the start interrupt a "
                        "blocking read (EINTR)";
    }
    const saved_signal broken_pipe(SIGPIPE, SIG_IGN);
    const bytes original = random_bytes(16 * held_block_size, 28);
    const bytes checksums = all_differing_checksums(original, held_block_size);
    for (const int signal_number : cleanup_signals) {
        const char* what = strsignal(signal_number);
        clear();
        write_file("data.bin", original);
        child_setup setup;
        for (const int s : cleanup_signals) {
            (s == signal_number ? setup.ignored_signals : setup.default_signals).push_back(s);
        }
        const held_scan held = start_held_scan(checksums, setup);
        signal_tool(held.tool, signal_number);
        EXPECT_TRUE(write_all(held.fifo, checksums.substr(4 + 4 * 4))) << what;
        close(held.fifo);
        const ended_tool ended = wait_tool(held.tool);
        EXPECT_EQ(ended.signal, 0) << what;
        EXPECT_EQ(ended.result.status, 0) << what;
        EXPECT_EQ(ended.result.out, banner + progress(held_block_size) + generated) << what;
        EXPECT_EQ(ended.result.err, "") << what;
        EXPECT_EQ(state_of(folder),
                  (folder_state{{"data.bin", digest(original)},
                                {"data.pcs", "FIFO"},
                                {"data.prt", digest(expected_parts_file(original, checksums))}}))
            << what;
    }
}

} // namespace
