// Runs of talmerex-checksum with its standard output on a pseudo-terminal and in a file: the
// percentage of a long run shown on a terminal only and taken back. Linux only for the held read
// (elsewhere it is skipped); POSIX only for the pseudo-terminal: the build adds it there.
#include "fault_kit.h"

#include <csignal>
#include <filesystem>

namespace {

class checksum_terminal_test : public fault_test {};

// A long run, 16 MiB in blocks of 16 bytes whose first read of the copy is held for more than a
// second, shows a percentage on a terminal and takes it back before "complete"; a file gets the
// output of a quick run.
TEST_F(checksum_terminal_test, a_long_run_shows_a_percentage_on_a_terminal_only) {
    const saved_signal broken_pipe(SIGPIPE, SIG_IGN);
    constexpr std::uint32_t size = 16u << 20;
    const std::string started = "Computing checksums (block size = 16)...";
    const std::string expected =
        started + "complete\ndata.pcs has been written: " + std::to_string(size / 16) +
        " checksums\n";
    write_file("data.bin", "");
    std::filesystem::resize_file("data.bin", size);
    for (const output_to where : {output_to::file, output_to::terminal}) {
        const char* what = where == output_to::file ? "a file" : "a terminal";
        const held_read_run run =
            run_with_read_held(program::checksum, {"data.bin", "16"}, "data.bin", started, where);
        if (!run.obstacle.empty()) {
            GTEST_SKIP() << run.obstacle;
        }
        expect_percentage_on_terminal_only(run, where, expected);
        EXPECT_EQ(read_file("data.pcs"), le32(16) + bytes(4 * (size / 16), '\0')) << what;
    }
}

} // namespace
