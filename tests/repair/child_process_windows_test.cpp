// Child processes on Windows: a program found by the system's own search, and a name that no
// command line can carry.
#include "child_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// "cmd" is found in the system's folder and gets its ".exe" as the system adds it, and its
// command line reaches it whole.
TEST(child_process_windows, finds_a_program_as_the_system_does) {
    child_process child = start_child_process({"cmd", "/c", "exit 3"});
    ASSERT_EQ(child.error, 0);
    const child_ending ending = wait_child_process(child);
    EXPECT_EQ(ending.error, 0);
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 3);
}

// No Windows file name holds a double quote, and the first word of a command line can't carry
// one: such a program is refused before anything starts.
TEST(child_process_windows, refuses_a_program_name_with_a_double_quote) {
    child_process child = start_child_process({"a\"b", "x"});
    EXPECT_EQ(child.error, EINVAL);
    EXPECT_EQ(child.handle, -1);
    EXPECT_EQ(child.to_child, nullptr);
}

// A command line longer than the system takes is refused as too long.
TEST(child_process_windows, refuses_a_command_line_that_is_too_long) {
    child_process child = start_child_process({"cmd", std::string(40000, 'x')});
    EXPECT_EQ(child.error, E2BIG);
    EXPECT_EQ(child.handle, -1);
}

} // namespace
