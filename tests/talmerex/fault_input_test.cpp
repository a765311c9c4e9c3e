// Runs of the built tool on inputs that can't be used as they are: a checksum file that ends
// inside a checksum, an input that is no regular file, files it may not read and a folder it may
// not write. Each refused case checks its message and status and that the folder is as it was.
#include "fault_kit.h"

#include <cerrno>
#include <climits>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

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
              "warning: data.pcs ends early: 5 blocks had no checksum and count as differing\n"
              "warning: data.pcs ends in 2 stray bytes after its last whole checksum\n");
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
    check_refusals(cases, run_as::test_user);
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
    check_refusals(cases, run_as::unprivileged);
}

// A name is kept whole however long it is, but the system refuses a path of PATH_MAX bytes or
// more, and a folder's or file's name longer than NAME_MAX, with ENAMETOOLONG, and so does the
// run: for the original, or for a companion name that its extension makes too long. A path one
// byte shorter gets as far as the system's search (no such folder).
TEST_F(fault_test, a_name_past_the_system_limit_fails_as_too_long) {
    const long name_max = pathconf(".", _PC_NAME_MAX);
    ASSERT_GT(name_max, 4) << system_text(errno);
    const auto longest = static_cast<std::size_t>(name_max);
    // Folders of 200 bytes and a file name that brings the path to `length` bytes.
    const auto path_of = [](std::size_t length) {
        std::string path;
        while (path.size() + 201 < length - 5) {
            path += std::string(200, 'd') + "/";
        }
        return path + std::string(length - 4 - path.size(), 'f') + ".bin";
    };
    ASSERT_EQ(path_of(PATH_MAX).size(), std::size_t{PATH_MAX});
    ASSERT_EQ(path_of(PATH_MAX - 1).size(), std::size_t{PATH_MAX - 1});
    const std::string stem(longest - 3, 'c'); // fits, and with ".pcs" added doesn't
    write_file(stem, ten_bytes);
    const std::string too_long = system_text(ENAMETOOLONG) + "\n";
    const struct {
        const char* what;
        std::string name;
        std::string err;
        int status;
    } cases[] = {
        {"a file name past NAME_MAX", std::string(longest - 3, 'a') + ".bin",
         std::string(longest - 3, 'a') + ".bin: " + too_long, ENAMETOOLONG},
        {"a path of PATH_MAX bytes", path_of(PATH_MAX), path_of(PATH_MAX) + ": " + too_long,
         ENAMETOOLONG},
        {"a path of PATH_MAX - 1 bytes", path_of(PATH_MAX - 1),
         path_of(PATH_MAX - 1) + ": " + system_text(ENOENT) + "\n", ENOENT},
        {"a checksum file's name past NAME_MAX", stem, stem + ".pcs: " + too_long, ENAMETOOLONG},
    };
    for (const auto& c : cases) {
        const tool_result r = run_tool({c.name});
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out, banner) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(files(), names{stem}) << c.what;
    }
}

} // namespace
