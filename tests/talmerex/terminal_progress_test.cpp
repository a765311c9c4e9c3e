// Runs of the built tool with its standard output on a pseudo-terminal, a file and a pipe: a quick
// run prints on a terminal what it prints to a file, and a long run shows a percentage behind the
// progress message on a terminal only, while the scan runs, and takes it back before "complete".
// POSIX only (pseudo-terminals, FIFOs): the build adds it there.
#include "fault_kit.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class progress_test : public fault_test {};

TEST_F(progress_test, a_quick_run_on_a_terminal_prints_what_it_prints_to_a_file) {
    const bytes original = random_bytes(100000, 4);
    write_file("data.bin", original);
    write_file("data.pcs", make_checksum_file(damaged_copy(original, 64, 2), 64));
    const tool_result to_file = run_tool({"data.bin"});
    const pseudo_terminal terminal = open_pseudo_terminal();
    if (terminal.master < 0) {
        GTEST_SKIP() << "no pseudo-terminal here: " << system_text(errno);
    }
    child_setup setup;
    setup.stdout_fd = terminal.slave;
    wait_tool(start_tool({"data.bin"}, setup));
    close(terminal.slave);
    std::string on_terminal;
    // A terminal's master reports the end with EIO once the tool's side is closed.
    read_until(terminal.master, on_terminal, [] { return false; });
    close(terminal.master);
    EXPECT_EQ(to_file.status, 0);
    EXPECT_EQ(on_terminal, to_file.out_bytes);
}

// Where the tool's standard output goes in a run of the percentage tests.
enum class output_kind { file, pipe, terminal };

struct watched_run {
    ended_tool ended;
    std::string out;  // the exact bytes written to standard output
    std::string held; // on a terminal: what it showed while the scan was held the second time
};

// Blocks of 16 bytes, so that the 4 MiB of checksums of a 16 MiB original take many reads of the
// checksum file and the scan can be held in its middle.
constexpr std::uint32_t long_run_block_size = 16;

// Runs the tool on a 16 MiB original whose checksums arrive through a FIFO that is held for more
// than a second once the progress message stands, so that the percentage is due as soon as the
// scan goes on; then the checksums of the first half, past the point where the scan reports its
// progress, arrive, and the scan is held again, where a terminal must show the percentage.
// With `stop_signal`, on a terminal, the tool gets that signal once the percentage shows, instead
// of the rest of its checksums.
watched_run run_held_over_a_second(output_kind kind, int stop_signal = 0) {
    watched_run run;
    int read_end = -1;
    child_setup setup;
    setup.default_signals.assign(std::begin(cleanup_signals), std::end(cleanup_signals));
    if (kind == output_kind::pipe) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << system_text(errno);
            return run;
        }
        read_end = ends[0];
        setup.stdout_fd = ends[1];
    } else if (kind == output_kind::terminal) {
        const pseudo_terminal terminal = open_pseudo_terminal();
        if (terminal.master < 0) {
            ADD_FAILURE() << "no pseudo-terminal: " << system_text(errno);
            return run;
        }
        read_end = terminal.master;
        setup.stdout_fd = terminal.slave;
    }
    constexpr std::uint32_t size = 16u << 20;
    write_file("data.bin", "");
    fs::resize_file("data.bin", size);
    const bytes checksums =
        le32(long_run_block_size) + bytes(4 * (size / long_run_block_size), '\0');
    if (mkfifo("data.pcs", 0644) != 0) {
        ADD_FAILURE() << "mkfifo: " << system_text(errno);
        return run;
    }
    fifo_ends ends = open_fifo_writer("data.pcs");
    EXPECT_GE(ends.writer, 0) << "the FIFO's writing end: " << system_text(errno);
    const int fifo = ends.writer;
    const started_tool tool = start_tool({"data.bin"}, setup);
    if (setup.stdout_fd >= 0) {
        close(setup.stdout_fd);
    }
    EXPECT_TRUE(write_all(fifo, checksums.substr(0, 4 + 4 * 4)));
    const std::string started = banner + progress_started(long_run_block_size);
    const bool held = read_end >= 0
                          ? read_until(read_end, run.out, [&] { return run.out == started; })
                          : eventually([&] { return output_so_far(tool) == started; });
    EXPECT_TRUE(held) << "the progress message never stood alone: " << run.out;
    close_holder(ends);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    // The checksums of the first 8 MiB: the scan reports its progress at 4 MiB.
    const std::size_t half = 4 + 4 * (size / 2 / long_run_block_size);
    EXPECT_TRUE(write_all(fifo, checksums.substr(4 + 4 * 4, half - (4 + 4 * 4))));
    if (kind == output_kind::terminal) {
        read_until(read_end, run.out, [&] { return run.out.find('%') != std::string::npos; });
        run.held = run.out;
    }
    if (stop_signal != 0) {
        signal_tool(tool, stop_signal);
    } else {
        EXPECT_TRUE(write_all(fifo, checksums.substr(half)));
    }
    close(fifo);
    if (read_end >= 0) {
        // A terminal's master reports the end with EIO once the tool's side is closed.
        read_until(read_end, run.out, [] { return false; });
        close(read_end);
    }
    run.ended = wait_tool(tool);
    if (read_end < 0) {
        run.out = run.ended.result.out_bytes;
    }
    return run;
}

const std::string held_run_output =
    banner + progress_started(long_run_block_size) + "complete\n" + no_mismatch;

// A file or a pipe gets exactly what a quick run prints, with no percentage, however long it runs.
TEST_F(progress_test, a_long_run_shows_no_percentage_on_a_file_or_a_pipe) {
    const saved_signal broken_pipe(SIGPIPE, SIG_IGN);
    for (const output_kind kind : {output_kind::file, output_kind::pipe}) {
        const char* what = kind == output_kind::file ? "a file" : "a pipe";
        clear();
        const watched_run run = run_held_over_a_second(kind);
        EXPECT_EQ(run.ended.result.status, 0) << what;
        EXPECT_EQ(run.out, held_run_output) << what;
        EXPECT_EQ(run.ended.result.err, "") << what;
    }
}

// A terminal shows the percentage once the run has lasted a second, while the scan still runs
// (not only once the run's last output pushes it out), and takes it back before "complete": the
// final screen is that of a run without it. The first shown is that of the scan's report at
// 4 MiB of 16.
TEST_F(progress_test, a_long_run_shows_a_percentage_on_a_terminal_and_takes_it_back) {
    const saved_signal broken_pipe(SIGPIPE, SIG_IGN);
    const watched_run run = run_held_over_a_second(output_kind::terminal);
    EXPECT_EQ(run.ended.result.status, 0);
    EXPECT_EQ(run.ended.result.err, "");
    EXPECT_NE(run.held.find("%"), std::string::npos)
        << "no percentage while the scan was held: " << run.held;
    const std::string started = banner + progress_started(long_run_block_size);
    EXPECT_EQ(run.held.substr(0, started.size() + 5), started + "  25%") << run.held;
    EXPECT_NE(run.out.find("%"), std::string::npos) << run.out;
    EXPECT_NE(run.out, held_run_output);
    EXPECT_EQ(screen_line(run.out), held_run_output) << run.out;
}

// An interrupt while the percentage shows takes it back and ends the line before the process
// ends, as the finished run does, so that the next output starts on a line of its own: the screen
// line is the progress message alone.
TEST_F(progress_test, an_interrupt_takes_the_percentage_back_and_ends_the_line) {
    const saved_signal broken_pipe(SIGPIPE, SIG_IGN);
    const watched_run run = run_held_over_a_second(output_kind::terminal, SIGINT);
    EXPECT_EQ(run.ended.signal, SIGINT);
    EXPECT_EQ(run.ended.result.err, "");
    EXPECT_NE(run.held.find("%"), std::string::npos)
        << "no percentage while the scan was held: " << run.held;
    ASSERT_TRUE(run.out.ends_with("\n")) << "the line stays open: " << run.out;
    std::string shown = screen_line(run.out.substr(0, run.out.size() - 1));
    // Blanks over the percentage show as nothing.
    shown.erase(shown.find_last_not_of(' ') + 1);
    EXPECT_EQ(shown, banner + progress_started(long_run_block_size)) << run.out;
}

} // namespace
