// Runs of the built tool on inputs that can't be used as they are: a checksum file that ends
// inside a checksum, an input that is no regular file, files it may not read and a folder it may
// not write. Each refused case checks its message and status and that the folder is as it was.
#include "fault_kit.h"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

TEST_F(fault_test, a_checksum_file_that_ends_inside_a_checksum_loses_nothing) {
    const bytes original = random_bytes(1000, 24);
    const bytes checksums = make_checksum_file(original, 100).substr(0, 4 + 4 * 5 + 2);
    write_file("data.bin", original);
    write_file("data.pcs", checksums);
    write_file("data.prt", earlier_parts);
    const tool_result r = run_tool({"data.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner + progress(100) + generated);
    EXPECT_EQ(r.err,
              "warning: data.pcs ends early: 5 blocks had no checksum and count as differing\n");
    EXPECT_EQ(state_of(folder),
              (folder_state{{"data.bin", digest(original)},
                            {"data.pcs", checksums},
                            {"data.prt", digest(expected_parts_file(original, checksums))}}));
}

TEST_F(fault_test, an_input_that_is_no_regular_file_fails_the_run_and_loses_nothing) {
    const refusal cases[] = {
        {"the original is a directory",
         [] {
             fs::remove("data.bin");
             fs::create_directory("data.bin");
         },
         "data.bin: not a regular file\n", 254},
        // Refused at once, rather than waiting for a writer that never comes.
        {"the original is a FIFO without a writer",
         [] {
             fs::remove("data.bin");
             ASSERT_EQ(mkfifo("data.bin", 0644), 0) << system_text(errno);
         },
         "data.bin: not a regular file\n", 254},
        // A device that would never end.
        {"the original is a device",
         [] {
             fs::remove("data.bin");
             fs::create_symlink("/dev/zero", "data.bin");
         },
         "data.bin: not a regular file\n", 254},
        // Opened without waiting, as the original is, it reads as an empty file.
        {"the checksum file is a FIFO without a writer",
         [] {
             fs::remove("data.pcs");
             ASSERT_EQ(mkfifo("data.pcs", 0644), 0) << system_text(errno);
         },
         "data.pcs: too short to hold a block size\n", 254},
        {"the checksum file is a directory",
         [] {
             fs::remove("data.pcs");
             fs::create_directory("data.pcs");
         },
         "data.pcs: " + system_text(EISDIR) + "\n", EISDIR},
    };
    check_refusals(cases, false);
}

// Permission bits bind only an unprivileged process: as root the tool runs as nobody here.
TEST_F(fault_test, files_it_may_not_read_and_a_folder_it_may_not_write_fail_the_run) {
    if (const std::string obstacle = unprivileged_obstacle(folder); !obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    const std::string denied = system_text(EACCES);
    const refusal cases[] = {
        {"unreadable original", [] { fs::permissions("data.bin", fs::perms::none); },
         "data.bin: " + denied + "\n", EACCES},
        {"unreadable checksum file", [] { fs::permissions("data.pcs", fs::perms::none); },
         "data.pcs: " + denied + "\n", EACCES},
        // The temporary parts file can't be created beside the real one, which this user may
        // write.
        {"folder that can't be written",
         [] {
             fs::permissions("data.prt", fs::perms::owner_read | fs::perms::owner_write |
                                             fs::perms::group_read | fs::perms::group_write |
                                             fs::perms::others_read | fs::perms::others_write);
             fs::permissions(".", fs::perms::owner_read | fs::perms::owner_exec |
                                      fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
         },
         "data.prt: " + denied + "\n", EACCES},
    };
    check_refusals(cases, true);
}

} // namespace
