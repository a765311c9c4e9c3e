// Where talmerex-repair holds the streams that a side must have whole before it goes on: in files
// without a name in TMPDIR's folder, else in /tmp, so that nothing of them is left behind there; a
// folder that is full fails the run with its name and the system's text. Each run is made in a
// mount namespace of its own, so that a small file system or a /tmp of the test's own can be
// given to it without touching the machine's.
#include "harness_posix.h"
#include "repair_kit.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace {

namespace fs = std::filesystem;

class repair_held_streams_test : public temp_folder_test {
  protected:
    void SetUp() override {
        temp_folder_test::SetUp();
        if (const std::string obstacle = local_sides_obstacle(); !obstacle.empty()) {
            GTEST_SKIP() << obstacle;
        }
        if (const std::string obstacle = mount_namespace_obstacle(); !obstacle.empty()) {
            GTEST_SKIP() << obstacle;
        }
        if (const char* tmpdir = std::getenv("TMPDIR")) {
            saved_tmpdir = tmpdir;
        }
    }

    void TearDown() override {
        if (saved_tmpdir) {
            setenv("TMPDIR", saved_tmpdir->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        temp_folder_test::TearDown();
    }

    std::optional<std::string> saved_tmpdir;
};

// TMPDIR names a folder too small for round 1's parts stream (1 MiB of blocks that all differ):
// the run fails with that folder's name and the system's text, not the original's or the copy's,
// ends with the error number, and leaves the copy as it was.
TEST_F(repair_held_streams_test, a_full_temporary_folder_is_named_with_the_system_text) {
    const bytes original = random_bytes(1 << 20, 41);
    const bytes copy(original.size(), '\0');
    write_file("original.bin", original);
    write_file("copy.bin", copy);
    fs::create_directory("held");
    const std::string held = (folder / "held").string();
    setenv("TMPDIR", held.c_str(), 1);
    child_setup setup;
    setup.tmpfs_at = held;
    setup.tmpfs_size = 64 * 1024;
    const ended_tool ended =
        wait_tool(start_program(program::repair, {"original.bin", "copy.bin"}, setup));
    EXPECT_EQ(ended.result.status, ENOSPC) << ended.result.err;
    EXPECT_EQ(ended.result.err, "temporary folder " + held + ": " + system_text(ENOSPC) + "\n");
    EXPECT_TRUE(read_file("copy.bin") == copy);
    EXPECT_EQ(files(), (names{"copy.bin", "held", "original.bin"}));
}

// Without TMPDIR the streams are held in /tmp, here a folder of the test's own in its place: a
// repair through round 1 and the strong stage, where both sides and the client hold streams,
// leaves nothing in it, nor beside the files.
TEST_F(repair_held_streams_test, a_run_leaves_nothing_in_the_temporary_folder) {
    unsetenv("TMPDIR");
    bytes original = random_bytes(3 * 1024 * 1024, 42);
    bytes copy = original;
    copy[100] = static_cast<char>(copy[100] ^ 1); // round 1 finds it
    original[2000000] = 'a';                      // only the strong stage finds the swap
    original[2000001] = 'b';
    copy[2000000] = 'b';
    copy[2000001] = 'a';
    write_file("original.bin", original);
    write_file("copy.bin", copy);
    fs::create_directory("private-tmp");
    child_setup setup;
    setup.private_tmp = (folder / "private-tmp").string();
    const ended_tool ended =
        wait_tool(start_program(program::repair, {"original.bin", "copy.bin"}, setup));
    EXPECT_EQ(ended.result.status, 0) << ended.result.err;
    EXPECT_TRUE(holds(ended.result.out, "Strong stage: 1 of 3 ranges")) << ended.result.out;
    EXPECT_TRUE(read_file("copy.bin") == original);
    EXPECT_TRUE(fs::is_empty("private-tmp"));
    EXPECT_EQ(files(), (names{"copy.bin", "original.bin", "private-tmp"}));
}

} // namespace
