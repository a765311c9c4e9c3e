// Runs of the built tool that signals reach during the scan: one that ends it, SIGKILL too, leaves
// nothing behind where the parts file has no name until the commit, deletes the named temporary
// parts file where the system refuses that, and leaves an earlier parts file as it was either way;
// one that it was started ignoring stays ignored.
#include "fault_kit.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <iterator>

namespace {

namespace fs = std::filesystem;

const struct {
    int signal;
    bool earlier;
} stopping_signals[] = {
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
    {SIGKILL, true},
    {SIGKILL, false},
};

// What a run stopped by a signal during a held scan left: the name of its temporary file during
// the scan, empty when it had none, the folder afterwards, and what it held before the run.
struct stopped_scan {
    std::string temp_during;
    folder_state after;
    folder_state inputs; // the original, the checksum file and the earlier parts file, if any
};

// Stops a held scan of an original whose every block differs by `signal`, with an earlier parts
// file or none, files without a name allowed or refused to the tool (`nameless`), and checks that
// it ended by the signal without a word. `temp_name` tells the name of the temporary file in the
// folder.
template <typename Temp_name>
stopped_scan stop_held_scan(int signal, bool earlier, nameless_files nameless,
                            Temp_name temp_name) {
    const std::string what =
        std::string(strsignal(signal)) + (earlier ? ", an earlier parts file" : ", no earlier one");
    const bytes original = random_bytes(16 * held_block_size, 27);
    const bytes checksums = all_differing_checksums(original, held_block_size);
    write_file("data.bin", original);
    if (earlier) {
        write_file("data.prt", earlier_parts);
    }
    child_setup setup;
    setup.refuse_nameless_files = nameless == nameless_files::refused;
    setup.default_signals.assign(std::begin(cleanup_signals), std::end(cleanup_signals));
    const held_scan held = start_held_scan(checksums, setup);
    stopped_scan stopped;
    stopped.temp_during = temp_name();
    signal_tool(held.tool, signal);
    const ended_tool ended = wait_tool(held.tool);
    close(held.fifo);
    EXPECT_EQ(ended.signal, signal) << what;
    EXPECT_EQ(ended.result.out, banner + progress_started(held_block_size)) << what;
    EXPECT_EQ(ended.result.err, "") << what;
    stopped.after = state_of(fs::current_path());
    stopped.inputs = {{"data.bin", digest(original)}, {"data.pcs", "FIFO"}};
    if (earlier) {
        stopped.inputs["data.prt"] = earlier_parts;
    }
    return stopped;
}

// A run stopped during the scan by any signal, SIGKILL too, leaves nothing behind: its parts file
// has no name until the commit, so the folder holds nothing new, not even a hidden file, and an
// earlier parts file stays as it was.
TEST_F(fault_test, a_run_killed_during_the_scan_leaves_nothing_behind) {
    if (const std::string obstacle = nameless_files_missing(folder); !obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    const saved_signal broken_pipe(SIGPIPE, SIG_IGN);
    for (const auto& c : stopping_signals) {
        clear();
        const stopped_scan stopped = stop_held_scan(c.signal, c.earlier, nameless_files::allowed,
                                                    [this] { return temporary_file_name(); });
        const std::string what = strsignal(c.signal);
        EXPECT_EQ(stopped.temp_during, "") << what << ": a named file during the scan";
        EXPECT_EQ(stopped.after, stopped.inputs) << what;
    }
}

// Where the system refuses a file without a name, the temporary file is named from the start: a
// signal that can be caught deletes it, and SIGKILL, which can't, leaves it, but never a partial
// parts file under the real name.
TEST_F(fault_test, a_run_killed_during_the_scan_leaves_no_partial_parts_file) {
    if (const std::string obstacle = nameless_files_obstacle(); !obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    const saved_signal broken_pipe(SIGPIPE, SIG_IGN);
    for (const auto& c : stopping_signals) {
        clear();
        const stopped_scan stopped = stop_held_scan(c.signal, c.earlier, nameless_files::refused,
                                                    [this] { return temporary_file_name(); });
        const std::string what = strsignal(c.signal);
        EXPECT_NE(stopped.temp_during, "") << what << ": no temporary file during the scan";
        folder_state after = stopped.after;
        EXPECT_EQ(after.erase(stopped.temp_during), c.signal == SIGKILL ? 1u : 0u)
            << what << ": the temporary file " << (c.signal == SIGKILL ? "is gone" : "stays");
        EXPECT_EQ(after, stopped.inputs) << what;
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
