// Runs of talmerex-repair whose reads are held: a long run on a terminal shows round 1's
// percentage behind its line and takes it back, and in a file the output is exactly that of a run
// without it; the percentage never falls and reaches 100 only at the end; a copy cut short while
// its checksum pass waits fails the run as changed; a host's name is shown visibly. POSIX only
// (pseudo-terminals; the held read on Linux, as root): the build adds it there.
#include "fault_kit.h"
#include "repair_kit.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace {

class repair_terminal_test : public fault_test {};

// The original's side's scan is held for more than a second at its first read (none comes
// before it), so that the progress that it tells afterwards is due on the screen.
TEST_F(repair_terminal_test, a_long_run_shows_a_percentage_on_a_terminal_only) {
    const saved_signal broken_pipe(SIGPIPE, SIG_IGN);
    const bytes original = random_bytes(16 << 20, 61);
    bytes copy = original;
    copy[10] = static_cast<char>(copy[10] ^ 1);
    std::string expected;
    for (const output_to where : {output_to::file, output_to::terminal}) {
        write_file("original.bin", original);
        write_file("copy.bin", copy);
        const held_read_run run =
            run_with_read_held(program::repair, {"-B", "16", "original.bin", "copy.bin"},
                               "original.bin", "Repairing copy.bin from original.bin", where);
        if (!run.obstacle.empty()) {
            GTEST_SKIP() << run.obstacle;
        }
        if (where == output_to::file) {
            expected = run.out;
            EXPECT_TRUE(holds(expected, identical_line("copy.bin", "original.bin", original)))
                << expected;
            EXPECT_EQ(expected.find('%'), std::string::npos) << expected;
        }
        expect_percentage_on_terminal_only(run, where, expected);
        EXPECT_TRUE(read_file("copy.bin") == original);
    }
}

// The percentages that a terminal was shown, in order.
std::vector<unsigned> percentages(const std::string& out) {
    std::vector<unsigned> shown;
    for (std::size_t at = out.find('%'); at != std::string::npos; at = out.find('%', at + 1)) {
        shown.push_back(static_cast<unsigned>(std::stoul(out.substr(at - 3, 3))));
    }
    return shown;
}

// The percentage counts the work of both sides in one sum, the copy's checksum pass and hash and
// the original's scan and hash: it never falls, and it reaches 100 only once no read is left.
// Each side tells its progress every 4 MiB, and the reads are paced so that those reports show;
// the copy's reads are slowed, so that its hash runs behind the original's. The copy is 4 MiB
// longer, so that its hash, of the original's length, starts below where its checksum pass ended.
// The last 1000 bytes of each pass are never told, so 100 is never due; but the last reports,
// which come after more than three quarters of the work, show.
TEST_F(repair_terminal_test, the_percentage_never_falls_and_reaches_100_only_at_the_end) {
    const bytes original = random_bytes((8 << 20) + 1000, 63);
    bytes copy = original + random_bytes(4 << 20, 64);
    copy[10] = static_cast<char>(copy[10] ^ 1);
    write_file("original.bin", original);
    write_file("copy.bin", copy);
    const paced_run run = run_with_reads_paced(program::repair, {"original.bin", "copy.bin"},
                                               "original.bin", "copy.bin",
                                               "Repairing copy.bin from original.bin\n"
                                               "Round 1, block size 4096: ");
    if (!run.obstacle.empty()) {
        GTEST_SKIP() << run.obstacle;
    }
    EXPECT_EQ(run.ended.result.status, 0) << run.ended.result.err;
    const std::vector<unsigned> shown = percentages(run.out);
    EXPECT_GE(shown.size(), 6u) << run.out;
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << run.out;
    EXPECT_GE(shown.empty() ? 0 : shown.back(), 75u) << run.out;
    EXPECT_EQ(run.reads_at_full, 0) << run.out;
    EXPECT_TRUE(holds(screen_line(run.out), identical_line("copy.bin", "original.bin", original)))
        << run.out;
    EXPECT_TRUE(read_file("copy.bin") == original);
}

void cut_the_copy() {
    std::filesystem::resize_file("copy.bin", 100000);
}

// The copy's side took the copy's length when it opened it; a copy that ends before it has
// changed under the run, which stops before anything is written.
TEST_F(repair_terminal_test, a_copy_cut_short_during_its_checksum_pass_fails_the_run_as_changed) {
    const bytes original = random_bytes(1 << 20, 62);
    write_file("original.bin", original);
    write_file("copy.bin", original.substr(0, 500000));
    const std::string started = "Repairing copy.bin from original.bin\n";
    const held_read_run run = run_with_change_during_read(
        program::repair, {"original.bin", "copy.bin"}, "copy.bin", started, cut_the_copy);
    if (!run.obstacle.empty()) {
        GTEST_SKIP() << run.obstacle;
    }
    EXPECT_TRUE(run.held);
    EXPECT_EQ(run.ended.result.status, 254);
    EXPECT_EQ(run.out, started + "Round 1, block size 4096: \n");
    EXPECT_EQ(run.ended.result.err, "copy copy.bin: ended early; it changed during the run\n");
    EXPECT_TRUE(read_file("copy.bin") == original.substr(0, 100000));
    EXPECT_EQ(files(), (names{"copy.bin", "original.bin"}));
}

// A host's name and the remote shell's are shown visibly on a terminal, as every name is: ESC ] 0 ;
// ... BEL would set the terminal's title, ESC [ 3 1 m turn its text red. A file gets the bytes.
TEST_F(repair_terminal_test, a_host_with_control_bytes_is_shown_visibly_on_a_terminal_only) {
    write_file("copy.bin", "0123X56789");
    const std::vector<std::string> args = {"-e", "/nonexistent/red\x1B[31mssh",
                                           "ho\x1B]0;x\x07st:/original.bin", "copy.bin"};
    const auto message = [](const std::string& host, const std::string& shell) {
        return "could not reach " + host + ": " + shell + ": " + system_text(ENOENT) + "\n";
    };
    const tool_result to_file = run_program(program::repair, args);
    EXPECT_EQ(to_file.status, 251);
    EXPECT_EQ(to_file.err_bytes, message("ho\x1B]0;x\x07st", "/nonexistent/red\x1B[31mssh"));
    const terminal_run on_terminal =
        run_with_terminal(program::repair, args, on_terminal::standard_error);
    EXPECT_EQ(on_terminal.ended.result.status, 251);
    EXPECT_EQ(on_terminal.screen, message("ho\\x1B]0;x\\x07st", "/nonexistent/red\\x1B[31mssh"));
    EXPECT_EQ(read_file("copy.bin"), "0123X56789");
}

} // namespace
