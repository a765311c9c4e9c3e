// A long run of talmerex-repair on a terminal shows round 1's percentage behind its line and takes
// it back; in a file the output is exactly that of a run without it. POSIX only (pseudo-terminals;
// the held read on Linux, as root): the build adds it there.
#include "fault_kit.h"
#include "repair_kit.h"

#include <csignal>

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

} // namespace
