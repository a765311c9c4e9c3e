// Runs of the built tool on names that hold control bytes: a terminal shows them as visible
// escapes, so that a name can't recolour the screen or split a message, while a file or a pipe
// gets the exact bytes. Standard output and standard error are judged each by itself. POSIX only
// (pseudo-terminals, and names that may hold any byte): the build adds it there.
#include "fault_kit.h"

#include <cerrno>

namespace {

class terminal_name_test : public fault_test {};

// ESC [ 3 1 m would turn the terminal's text red, the line feed would split the message.
const std::string name = "red\x1B[31m\nname";
const std::string visible = "red\\x1B[31m\\x0Aname";

TEST_F(terminal_name_test, a_terminal_shows_control_bytes_in_names_and_a_file_gets_them_exact) {
    write_file(name + ".bin", ten_bytes);
    // One checksum for three blocks: a warning on standard error names the checksum file.
    write_file(name + ".pcs", second_block_differs.substr(0, 8));
    const auto out_for = [](const std::string& n) {
        return banner + progress(4) + n + ".prt has been generated\n\n";
    };
    const auto err_for = [](const std::string& n) {
        return "warning: " + n +
               ".pcs ends early: 2 blocks had no checksum and count as "
               "differing\n";
    };
    const tool_result to_files = run_tool({name + ".bin"});
    EXPECT_EQ(to_files.status, 0);
    EXPECT_EQ(to_files.out_bytes, out_for(name));
    EXPECT_EQ(to_files.err_bytes, err_for(name));

    const terminal_run out_on_terminal =
        run_with_terminal(program::talmerex, {name + ".bin"}, on_terminal::standard_output);
    EXPECT_EQ(out_on_terminal.ended.result.status, 0);
    EXPECT_EQ(out_on_terminal.screen, out_for(visible));
    EXPECT_EQ(out_on_terminal.ended.result.err_bytes, err_for(name));

    const terminal_run err_on_terminal =
        run_with_terminal(program::talmerex, {name + ".bin"}, on_terminal::standard_error);
    EXPECT_EQ(err_on_terminal.ended.result.status, 0);
    EXPECT_EQ(err_on_terminal.ended.result.out_bytes, out_for(name));
    EXPECT_EQ(err_on_terminal.screen, err_for(visible));
    EXPECT_EQ(read_file(name + ".prt"), le32(4) + le32(4) + "4567" + le32(8) + "89");
}

// The report of a failed call shows the name as every other message does.
TEST_F(terminal_name_test, a_failed_open_shows_the_name_visibly_on_a_terminal_only) {
    const std::string missing = name + "\xC2\x9B"
                                       "2J.bin"; // with C1's CSI: clear the screen
    const std::string missing_shown = visible + "\\u009B2J.bin";
    const std::string text = ": " + system_text(ENOENT) + "\n";
    const tool_result to_files = run_tool({missing});
    EXPECT_EQ(to_files.status, ENOENT);
    EXPECT_EQ(to_files.err_bytes, missing + text);
    const terminal_run err_on_terminal =
        run_with_terminal(program::talmerex, {missing}, on_terminal::standard_error);
    EXPECT_EQ(err_on_terminal.ended.result.status, ENOENT);
    EXPECT_EQ(err_on_terminal.screen, missing_shown + text);
    EXPECT_EQ(err_on_terminal.ended.result.out_bytes, banner);
}

} // namespace
