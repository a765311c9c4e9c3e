// Runs of talmerex-checksum with its standard output on a pseudo-terminal and in a file: the
// percentage of a long run shown on a terminal only and taken back. Linux only for the held read
// (elsewhere it is skipped); POSIX only for the pseudo-terminal: the build adds it there.
#include "fault_kit.h"

#include <csignal>
#include <filesystem>

namespace {

class checksum_terminal_test : public fault_test {};

// ESC [ 3 1 m would turn the terminal's text red, the line feed would split the message.
const std::string name = "red\x1B[31m\nname";
const std::string visible = "red\\x1B[31m\\x0Aname";

// The message of a completed run on standard output and of a refused one on standard error.
TEST_F(checksum_terminal_test, a_terminal_shows_control_bytes_in_names_and_a_file_gets_them_exact) {
    const auto out_for = [](const std::string& n) {
        return "Computing checksums (block size = 4096)...complete\n" + n +
               ".pcs has been written: 1 checksum\n";
    };
    write_file(name + ".bin", "abc");
    const tool_result to_files = run_program(program::checksum, {name + ".bin"});
    EXPECT_EQ(to_files.out_bytes, out_for(name));
    const terminal_run out_on_terminal =
        run_with_terminal(program::checksum, {name + ".bin"}, on_terminal::standard_output);
    EXPECT_EQ(out_on_terminal.ended.result.status, 0);
    EXPECT_EQ(out_on_terminal.screen, out_for(visible));

    const std::string refused_for_file = name + ".pcs: names a checksum file, not a copy\n";
    const tool_result refused = run_program(program::checksum, {name + ".pcs"});
    EXPECT_EQ(refused.status, 255);
    EXPECT_EQ(refused.err_bytes, refused_for_file);
    const terminal_run err_on_terminal =
        run_with_terminal(program::checksum, {name + ".pcs"}, on_terminal::standard_error);
    EXPECT_EQ(err_on_terminal.ended.result.status, 255);
    EXPECT_EQ(err_on_terminal.screen, visible + ".pcs: names a checksum file, not a copy\n");
}

// A long run, 16 MiB in blocks of 16 bytes whose first read of the copy is held for more than a
// second, shows a percentage on a terminal, first that of the pass's report at 4 MiB, and takes it
// back before "complete"; a file gets the output of a quick run.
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
        if (where == output_to::terminal) {
            EXPECT_EQ(run.out.substr(0, started.size() + 5), started + "  25%") << run.out;
        }
        EXPECT_EQ(read_file("data.pcs"), le32(16) + bytes(4 * (size / 16), '\0')) << what;
    }
}

} // namespace
