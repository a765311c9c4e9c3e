// Runs of talmerex-repair in the setting that its process was started in: a standard output that
// can't be written, a signal mask, programs at long paths, a user who may only read the copy. POSIX
// only (the harness's child set-up, /proc): the build adds it there.
#include "fault_kit.h"
#include "repair_kit.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// talmerex-repair starts its own program for each local side, which qemu-user can't run.
class repair_process_test : public fault_test {
  protected:
    void SetUp() override {
        fault_test::SetUp();
        if (const std::string obstacle = local_sides_obstacle(); !obstacle.empty()) {
            GTEST_SKIP() << obstacle;
        }
        write_file("original.bin", original);
        write_file("copy.bin", damaged);
    }

    const bytes original = random_bytes(100000, 41);
    const bytes damaged = flipped_every(original, 5, 30000, 0x21);
};

// A full disk under standard output fails the run with its error number, as for the other
// programs; the repair itself is made.
TEST_F(repair_process_test, a_standard_output_that_cannot_be_written_fails_the_run) {
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) {
        GTEST_SKIP() << "no /dev/full: " << system_text(errno);
    }
    child_setup setup;
    setup.stdout_fd = full;
    const ended_tool ended =
        wait_tool(start_program(program::repair, {"original.bin", "copy.bin"}, setup));
    close(full);
    EXPECT_EQ(ended.result.status, ENOSPC);
    EXPECT_EQ(ended.result.err, "standard output: " + system_text(ENOSPC) + "\n");
    EXPECT_TRUE(read_file("copy.bin") == original);
}

// The signals that the program holds back for a while (while it starts a side, while a line of
// its output changes) are let through again into the mask it was started with: a signal blocked
// from the start stays blocked. The remote shell here runs the copy's server itself and, once that
// ended, reads the mask of the program that started it.
TEST_F(repair_process_test, a_signal_blocked_from_the_start_stays_blocked) {
    write_file("rsh",
               "#!/bin/sh\n'" + program_path(program::repair) +
                   "' --server\nsed -n 's/^SigBlk:[[:space:]]*//p' /proc/$PPID/status >mask\n");
    fs::permissions("rsh", fs::perms::owner_all);
    child_setup setup;
    setup.blocked_signals = {SIGTERM};
    const ended_tool ended = wait_tool(start_program(
        program::repair, {"-e", "./rsh", "original.bin", "host:" + (folder / "copy.bin").string()},
        setup));
    EXPECT_EQ(ended.result.status, 0) << ended.result.err;
    EXPECT_TRUE(read_file("copy.bin") == original);
    // SIGTERM (15) alone: bit 14 of the mask.
    EXPECT_EQ(read_file("mask"), "0000000000004000\n");
}

// A program's path is kept whole however long it is: the program's own, by which it starts itself
// for each local side, and the remote program's, which the remote shell gets to run (here a
// shell of the test's that runs the remote command on this machine).
TEST_F(repair_process_test, a_program_at_a_long_path_serves_its_side) {
    write_file("rsh", "#!/bin/sh\nexec sh -c \"$2\"\n");
    fs::permissions("rsh", fs::perms::owner_all);
    const std::string remote_copy = "host:" + (folder / "copy.bin").string();
    const std::string leaf = "/talmerex-repair";
    const std::size_t lengths[] = {255, 256, 257, 4095};
    for (const std::size_t length : lengths) {
        // Folders of at most 200 bytes each up to the length that the program's path takes.
        std::string path = fs::absolute(folder).string();
        while (path.size() + 1 + leaf.size() < length) {
            path.push_back('/');
            path.append(std::min<std::size_t>(200, length - path.size() - leaf.size()), 'p');
        }
        path += leaf;
        ASSERT_EQ(path.size(), length);
        fs::create_directories(fs::path(path).parent_path());
        fs::copy_file(program_path(program::repair), path);
        const struct {
            const char* what;
            std::string program_file; // the program run, where not the built one
            std::vector<std::string> args;
            std::string copy;
        } runs[] = {
            {"its own", path, {"original.bin", "copy.bin"}, "copy.bin"},
            {"the remote program",
             "",
             {"-e", "./rsh", "--remote-program=" + path, "original.bin", remote_copy},
             remote_copy},
        };
        for (const auto& run : runs) {
            const std::string where = std::string(run.what) + ", " + std::to_string(length);
            write_file("copy.bin", damaged);
            child_setup setup;
            setup.program_file = run.program_file;
            const ended_tool ended = wait_tool(start_program(program::repair, run.args, setup));
            EXPECT_EQ(ended.result.status, 0) << where << "\n" << ended.result.err;
            EXPECT_TRUE(holds(ended.result.out, identical_line(run.copy, "original.bin", original)))
                << where << "\n"
                << ended.result.out;
        }
        fs::remove(path);
    }
}

// A dry run reads the copy and writes nothing, so a copy that its user may only read is checked
// and reported; a repair of it fails with the system's refusal and leaves it as it was.
TEST_F(repair_process_test, a_copy_its_user_may_only_read_is_checked_by_a_dry_run) {
    if (const std::string obstacle = unprivileged_obstacle(folder); !obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    fs::permissions("copy.bin",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out_ends;
        std::string err;
    } cases[] = {
        {{"-n", "original.bin", "copy.bin"},
         0,
         "copy.bin differs from original.bin (100000 bytes, the original 100000); nothing was "
         "written\n",
         ""},
        {{"original.bin", "copy.bin"}, EACCES, "", "copy copy.bin: " + system_text(EACCES) + "\n"},
    };
    for (const auto& c : cases) {
        child_setup setup;
        setup.unprivileged = true;
        const ended_tool ended = wait_tool(start_program(program::repair, c.args, setup));
        EXPECT_EQ(ended.result.status, c.status) << c.args[0] << "\n" << ended.result.err;
        EXPECT_EQ(ended.result.err, c.err) << c.args[0];
        EXPECT_TRUE(ended.result.out.ends_with(c.out_ends)) << c.args[0] << "\n"
                                                            << ended.result.out;
        EXPECT_TRUE(read_file("copy.bin") == damaged) << c.args[0];
    }
}

} // namespace
