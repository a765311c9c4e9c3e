// Runs of talmerex-apply with a standard stream on a pseudo-terminal: names with control bytes
// shown visibly there and exact in a file, and the percentage of a long run shown on a terminal
// only and taken back. POSIX only (pseudo-terminals; the held read on Linux): the build adds it
// there.
#include "apply_kit.h"
#include "fault_kit.h"

#include <csignal>

namespace {

class apply_terminal_test : public fault_test {};

// ESC [ 3 1 m would turn the terminal's text red, the line feed would split the message.
const std::string name = "red\x1B[31m\nname";
const std::string visible = "red\\x1B[31m\\x0Aname";

// Every message that names a file, on standard output and on standard error, of a completed run
// and of a refused one.
TEST_F(apply_terminal_test, a_terminal_shows_control_bytes_in_names_and_a_file_gets_them_exact) {
    const auto out_for = [](const std::string& n) {
        return "Applying " + n + ".prt (block size = 4)...complete\n" + n +
               ".bin: 1 block (4 bytes) written; its length is now 10 bytes\n";
    };
    const auto err_for = [](const std::string& n) {
        return "warning: " + n + ".pcs not read (--unchecked): nothing could be checked before " +
               "writing\n" + n +
               ".prt: malformed at byte 4: offset 5 is no multiple of the block size 4\n";
    };
    const auto written = [&] {
        write_file(name + ".bin", "0123XXXX89");
        write_file(name + ".prt", le32(4) + le32(4) + "4567");
    };
    written();
    const tool_result to_files = run_program(program::apply, {"--unchecked", name + ".bin"});
    EXPECT_EQ(to_files.out_bytes, out_for(name));
    written();
    const terminal_run out_on_terminal = run_with_terminal(
        program::apply, {"--unchecked", name + ".bin"}, on_terminal::standard_output);
    EXPECT_EQ(out_on_terminal.ended.result.status, 0);
    EXPECT_EQ(out_on_terminal.screen, out_for(visible));
    EXPECT_EQ(read_file(name + ".bin"), ten_bytes);

    write_file(name + ".prt", le32(4) + le32(5) + "4567");
    const tool_result refused = run_program(program::apply, {"--unchecked", name + ".bin"});
    EXPECT_EQ(refused.status, 254);
    EXPECT_EQ(refused.err_bytes, err_for(name));
    const terminal_run err_on_terminal = run_with_terminal(
        program::apply, {"--unchecked", name + ".bin"}, on_terminal::standard_error);
    EXPECT_EQ(err_on_terminal.ended.result.status, 254);
    EXPECT_EQ(err_on_terminal.screen, err_for(visible));
    EXPECT_EQ(err_on_terminal.ended.result.out_bytes,
              "Applying " + name + ".prt (block size = 4)...\n");
}

// A long run, 8 MiB in blocks of 16 bytes held for more than a second once the progress message
// stands, shows a percentage on a terminal and takes it back before "complete"; a file gets the
// output of a quick run. The first shown is that of the apply's first report, at the first record
// to end past 1 MiB of its two passes over the parts file: 1048584 bytes of 20971528, just over
// 5%.
TEST_F(apply_terminal_test, a_long_run_shows_a_percentage_on_a_terminal_only) {
    const saved_signal broken_pipe(SIGPIPE, SIG_IGN);
    constexpr std::uint32_t block_size = 16;
    const bytes original = random_bytes(8 << 20, 31);
    bytes parts = le32(block_size);
    for (std::uint32_t at = 0; at < original.size(); at += block_size) {
        parts += le32(at) + original.substr(at, block_size);
    }
    const std::uint64_t blocks = original.size() / block_size;
    const std::string expected = applied({.block_size = block_size,
                                          .blocks = blocks,
                                          .bytes_written = original.size(),
                                          .length = original.size()});
    for (const output_to where : {output_to::file, output_to::terminal}) {
        const char* what = where == output_to::file ? "a file" : "a terminal";
        write_file("data.bin", bytes(original.size(), '\0'));
        write_file("data.prt", parts);
        const held_read_run run = run_with_read_held(program::apply, {"--unchecked", "data.bin"},
                                                     "data.prt", applying(block_size), where);
        if (!run.obstacle.empty()) {
            GTEST_SKIP() << run.obstacle;
        }
        expect_percentage_on_terminal_only(run, where, expected);
        if (where == output_to::terminal) {
            const std::string started = applying(block_size);
            EXPECT_EQ(run.out.substr(0, started.size() + 5), started + "   5%") << run.out;
        }
        EXPECT_TRUE(same_bytes(read_file("data.bin"), original)) << what;
    }
}

} // namespace
