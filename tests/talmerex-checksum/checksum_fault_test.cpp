// Runs of talmerex-checksum that fail while the checksum file is written or the copy is read.
// POSIX only: they set the child's file size limit, refuse it files without a name and hold its
// reads.
#include "fault_kit.h"
#include "harness_posix.h"
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class checksum_fault_test : public fault_test {};

unsigned permission_bits(const char* name) {
    return static_cast<unsigned>(fs::symlink_status(name).permissions()) & 0777u;
}

const std::string computing = "Computing checksums (block size = 4096)...";

// The argument is refused by its name alone, before its kind is asked: a folder or a FIFO named
// as a checksum or parts file is no copy either, and nothing is created or changed.
TEST_F(checksum_fault_test, a_folder_or_fifo_named_as_a_companion_file_is_refused_by_its_name) {
    fs::create_directory("dir.pcs");
    fs::create_directory("dir.prt");
    ASSERT_EQ(mkfifo("pipe.pcs", 0644), 0) << system_text(errno);
    ASSERT_EQ(mkfifo("pipe.prt", 0644), 0) << system_text(errno);
    const struct {
        const char* name;
        const char* kind;
    } cases[] = {{"dir.pcs", "checksum"},
                 {"pipe.pcs", "checksum"},
                 {"dir.prt", "parts"},
                 {"pipe.prt", "parts"}};
    for (const auto& c : cases) {
        const ended_tool ended = wait_tool(start_program(program::checksum, {c.name}), 10);
        EXPECT_EQ(ended.result.status, 255) << c.name;
        EXPECT_EQ(ended.result.out, "") << c.name;
        EXPECT_EQ(ended.result.err,
                  std::string(c.name) + ": names a " + c.kind + " file, not a copy\n")
            << c.name;
    }
    EXPECT_EQ(files(), (names{"dir.pcs", "dir.prt", "pipe.pcs", "pipe.prt"}));
    EXPECT_TRUE(fs::is_empty("dir.pcs"));
}

// A copy whose name fits where its checksum file's does not (253 bytes without an extension get
// ".pcs" appended, past the 255 a name may have) fails on the checksum file's name before the
// progress line, with nothing created.
TEST_F(checksum_fault_test, a_copy_name_too_long_for_its_checksum_file_fails_before_the_progress) {
    const std::string copy(253, 'a');
    write_file(copy, "abc");
    const tool_result r = run_program(program::checksum, {copy});
    EXPECT_EQ(r.status, ENAMETOOLONG);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, copy + ".pcs: " + system_text(ENAMETOOLONG) + "\n");
    EXPECT_EQ(files(), (names{copy}));
}

// The file mode that a test sets for the tool it starts, restored afterwards.
struct saved_umask {
    mode_t previous;
    explicit saved_umask(mode_t mask) : previous(umask(mask)) {}
    ~saved_umask() {
        umask(previous);
    }
};

// Where the system refuses files without a name, the output file is a named temporary one from
// the start, created private (0600) as mkstemp makes it; once complete it has the permissions of
// a plain create all the same: a new one 0666 less the umask, one that replaces an earlier file
// that file's bits. Both programs' output files.
TEST_F(checksum_fault_test, a_named_temporary_output_file_gets_the_permissions_of_a_plain_create) {
    if (const std::string obstacle = nameless_files_obstacle(); !obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    const saved_umask mask(027);
    const struct {
        program which;
        const char* output;
        int earlier_mode; // -1: no earlier file
        unsigned expected;
    } cases[] = {
        {program::checksum, "data.pcs", -1, 0640},
        {program::checksum, "data.pcs", 0604, 0604},
        {program::talmerex, "data.prt", -1, 0640},
        {program::talmerex, "data.prt", 0664, 0664},
    };
    for (const auto& c : cases) {
        clear();
        const std::string what =
            std::string(c.output) + (c.earlier_mode < 0 ? ", new" : ", replacing an earlier one");
        write_file("data.bin", ten_bytes);
        if (c.which == program::talmerex) {
            write_file("data.pcs", second_block_differs);
        }
        if (c.earlier_mode >= 0) {
            write_file(c.output, "an earlier file");
            ASSERT_EQ(chmod(c.output, static_cast<mode_t>(c.earlier_mode)), 0)
                << system_text(errno);
        }
        child_setup setup;
        setup.refuse_nameless_files = true;
        const ended_tool ended = wait_tool(start_program(c.which, {"data.bin"}, setup));
        EXPECT_EQ(ended.result.status, 0) << what << ": " << ended.result.err;
        EXPECT_EQ(permission_bits(c.output), c.expected)
            << what << std::oct << " " << permission_bits(c.output);
    }
}

// A folder made at the checksum file's name while the run waits before its commit (a read of the
// copy held) fails the commit: the rename's error names the checksum file, the progress line
// ends bare, and no temporary file is left, with or without a name.
TEST_F(checksum_fault_test, a_folder_made_at_the_output_name_before_the_commit_leaves_no_temp) {
    for (const bool named : {false, true}) {
        if (named && !nameless_files_obstacle().empty()) {
            continue;
        }
        const char* what = named ? "a named temporary file" : "a temporary file without a name";
        clear();
        write_file("data.bin", random_bytes(100000, 7));
        write_file("data.pcs", "an earlier checksum file");
        child_setup setup;
        setup.refuse_nameless_files = named;
        const held_read_run run = run_with_change_during_read(
            program::checksum, {"data.bin"}, "data.bin", computing,
            [] {
                fs::remove("data.pcs");
                fs::create_directory("data.pcs");
            },
            setup);
        if (!run.obstacle.empty()) {
            GTEST_SKIP() << run.obstacle;
        }
        EXPECT_TRUE(run.held) << what;
        EXPECT_EQ(run.ended.result.status, EISDIR) << what;
        EXPECT_EQ(run.out, computing + "\n") << what;
        EXPECT_EQ(run.ended.result.err, "data.pcs: " + system_text(EISDIR) + "\n") << what;
        EXPECT_EQ(files(), (names{"data.bin", "data.pcs"})) << what;
        EXPECT_TRUE(fs::is_directory("data.pcs") && fs::is_empty("data.pcs")) << what;
    }
}

// A signal that arrives once the output file has replaced the earlier one, while its result is
// still being reported (standard output is a full pipe, so the report's write waits), is held to
// the end: the run reports what stands and ends with status 0, as its new file stands. Without
// the hold it would end silent by the signal with the new file in place.
TEST_F(checksum_fault_test, a_signal_during_the_commit_leaves_the_run_to_report_success) {
    const struct {
        program which;
        const char* output;
        std::string started;
        std::string reported;
    } cases[] = {
        {program::checksum, "data.pcs", computing,
         "complete\ndata.pcs has been written: 1 checksum\n"},
        {program::talmerex, "data.prt", banner + "Comparing checksums (buffer size = 4)...",
         "complete\n" + generated},
    };
    for (const auto& c : cases) {
        clear();
        write_file("data.bin", ten_bytes);
        write_file("data.pcs", c.which == program::talmerex ? second_block_differs
                                                            : bytes("an earlier checksum file"));
        if (c.which == program::talmerex) {
            write_file("data.prt", earlier_parts);
        }
        const bytes earlier = read_file(c.output);
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0) << system_text(errno);
        // One page, filled but for the progress message, so that the message goes in and the
        // report's write waits until the test reads.
        ASSERT_GE(fcntl(ends[1], F_SETPIPE_SZ, 4096), 4096) << system_text(errno);
        ASSERT_TRUE(write_all(ends[1], bytes(4096 - c.started.size(), 'x')));
        child_setup setup;
        setup.stdout_fd = ends[1];
        setup.default_signals = {SIGTERM};
        const started_tool tool = start_program(c.which, {"data.bin"}, setup);
        close(ends[1]);
        EXPECT_TRUE(eventually([&] { return read_file(c.output) != earlier; })) << c.output;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        signal_tool(tool, SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int status = 0;
        EXPECT_EQ(waitpid(tool.pid, &status, WNOHANG), 0)
            << c.output << ": the signal ended the run before its result was reported";
        std::string out;
        read_until(ends[0], out, [] { return false; });
        close(ends[0]);
        const ended_tool ended = wait_tool(tool);
        EXPECT_EQ(ended.signal, 0)
            << c.output << ": the new file stands, yet a signal ended the run";
        EXPECT_EQ(ended.result.status, 0) << c.output;
        const std::size_t filler = 4096 - c.started.size();
        EXPECT_EQ(out.substr(std::min(filler, out.size())), c.started + c.reported) << c.output;
        EXPECT_EQ(ended.result.err, "") << c.output;
        EXPECT_NE(read_file(c.output), earlier) << c.output;
        const names left = c.which == program::checksum ? names{"data.bin", "data.pcs"}
                                                        : names{"data.bin", "data.pcs", "data.prt"};
        EXPECT_EQ(files(), left) << c.output;
    }
}

// A checksum file that can't be written whole (the file size limit stands in for a full disk)
// fails the run and leaves the folder as it was: the earlier checksum file whole and no
// temporary file, whether the temporary file had a name or not.
TEST_F(checksum_fault_test, a_failed_write_leaves_the_earlier_checksum_file_and_nothing_else) {
    const bytes copy = random_bytes(200000, 5);
    for (const bool named : {false, true}) {
        if (named && !nameless_files_obstacle().empty()) {
            continue;
        }
        const char* what = named ? "a named temporary file" : "a temporary file without a name";
        write_file("data.bin", copy);
        write_file("data.pcs", "an earlier checksum file");
        child_setup setup;
        setup.file_size_limit = 16 * 1024;
        setup.refuse_nameless_files = named;
        const ended_tool ended =
            wait_tool(start_program(program::checksum, {"data.bin", "4"}, setup));
        EXPECT_EQ(ended.signal, 0) << what;
        EXPECT_EQ(ended.result.status, EFBIG) << what;
        EXPECT_EQ(ended.result.out, "Computing checksums (block size = 4)...\n") << what;
        EXPECT_EQ(ended.result.err, "data.pcs: " + system_text(EFBIG) + "\n") << what;
        EXPECT_EQ(read_file("data.pcs"), "an earlier checksum file") << what;
        EXPECT_EQ(files(), (names{"data.bin", "data.pcs"})) << what;
    }
}

// A copy that ends before its size taken at the start, cut while the first read of it waits,
// fails the run as changed: the message names the copy, the progress line ends bare, and no
// checksum file is left under the real name (an earlier one stays whole) nor a temporary one.
TEST_F(checksum_fault_test, a_copy_that_shrinks_during_the_run_ended_early) {
    struct shrink {
        const char* what;
        void (*cut)();
        std::size_t left; // the copy's length once cut
        bool earlier;     // an earlier checksum file lies beside the copy
        bool named;       // the temporary checksum file has a name
    };
    const shrink cases[] = {
        {"cut to nothing", [] { std::filesystem::resize_file("data.bin", 0); }, 0, false, false},
        {"cut inside a block", [] { std::filesystem::resize_file("data.bin", 300001); }, 300001,
         false, false},
        {"cut at a block's end, beside an earlier checksum file",
         [] { std::filesystem::resize_file("data.bin", 65536); }, 65536, true, false},
        {"cut inside a block, into a named temporary file",
         [] { std::filesystem::resize_file("data.bin", 4097); }, 4097, true, true},
    };
    const bytes copy = random_bytes(1 << 20, 41);
    for (const shrink& c : cases) {
        if (c.named && !nameless_files_obstacle().empty()) {
            continue;
        }
        write_file("data.bin", copy);
        if (c.earlier) {
            write_file("data.pcs", "an earlier checksum file");
        }
        child_setup setup;
        setup.refuse_nameless_files = c.named;
        const std::string started = "Computing checksums (block size = 4096)...";
        const held_read_run run = run_with_change_during_read(program::checksum, {"data.bin"},
                                                              "data.bin", started, c.cut, setup);
        if (!run.obstacle.empty()) {
            GTEST_SKIP() << run.obstacle;
        }
        EXPECT_TRUE(run.held) << c.what;
        EXPECT_EQ(run.ended.signal, 0) << c.what;
        EXPECT_EQ(run.ended.result.status, 254) << c.what;
        EXPECT_EQ(run.out, started + "\n") << c.what;
        EXPECT_EQ(run.ended.result.err, "data.bin: ended early; it changed during the run\n")
            << c.what;
        EXPECT_EQ(read_file("data.bin"), copy.substr(0, c.left)) << c.what;
        if (c.earlier) {
            EXPECT_EQ(read_file("data.pcs"), "an earlier checksum file") << c.what;
            EXPECT_EQ(files(), (names{"data.bin", "data.pcs"})) << c.what;
        } else {
            EXPECT_EQ(files(), (names{"data.bin"})) << c.what;
        }
        std::filesystem::remove("data.pcs");
    }
}

// Where /proc is missing (here its /proc/self/fd, the one path the tool takes through it), the
// output file without a name gets its temporary name by the link of its descriptor itself
// (AT_EMPTY_PATH): both programs' runs succeed and leave nothing but their output file, and the
// test's own /proc stays.
TEST_F(checksum_fault_test, without_proc_the_output_file_is_linked_by_its_descriptor) {
    if (const std::string obstacle = proc_hiding_obstacle(); !obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    if (const std::string missing = nameless_files_missing(folder); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const struct {
        program which;
        const char* output;
        bytes expected;
    } cases[] = {
        {program::checksum, "data.pcs",
         le32(4) + le32(model_checksum("0123")) + le32(model_checksum("4567")) +
             le32(model_checksum("89"))},
        {program::talmerex, "data.prt", second_block_parts},
    };
    for (const auto& c : cases) {
        clear();
        write_file("data.bin", ten_bytes);
        if (c.which == program::talmerex) {
            write_file("data.pcs", second_block_differs);
        }
        write_file(c.output, "an earlier file");
        child_setup setup;
        setup.without_proc_fd = true;
        const std::vector<std::string> args = c.which == program::checksum
                                                  ? std::vector<std::string>{"data.bin", "4"}
                                                  : std::vector<std::string>{"data.bin"};
        const ended_tool ended = wait_tool(start_program(c.which, args, setup));
        EXPECT_EQ(ended.result.status, 0) << c.output << ": " << ended.result.err;
        EXPECT_EQ(ended.result.err, "") << c.output;
        EXPECT_EQ(read_file(c.output), c.expected) << c.output;
        const names left = c.which == program::checksum ? names{"data.bin", "data.pcs"}
                                                        : names{"data.bin", "data.pcs", "data.prt"};
        EXPECT_EQ(files(), left) << c.output;
    }
    EXPECT_TRUE(fs::exists("/proc/self/fd"));
}

// SIGKILL at moments spread over the second half of a run that replaces a large earlier checksum
// file, its commit among them, leaves no temporary file: the new file's data goes out to the disk
// before it gets a name, so that the rename over the earlier file, which on ext4 would start all
// those writes itself and last long, takes a few system calls. What stands is the earlier file
// whole or the new one complete. A run timed first sets the moments; only what is left is checked.
TEST_F(checksum_fault_test, a_run_killed_late_while_replacing_a_large_file_leaves_no_temp) {
    // 24 MiB at block size 1 make a checksum file of 96 MiB; the earlier one, of block size 2,
    // holds 48 MiB.
    write_file("data.bin", random_bytes(24 << 20, 43));
    ASSERT_EQ(run_program(program::checksum, {"data.bin", "2"}).status, 0);
    const bytes earlier = read_file("data.pcs");
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(run_program(program::checksum, {"data.bin", "1"}).status, 0);
    const auto whole = std::chrono::steady_clock::now() - began;
    const bytes complete = read_file("data.pcs");
    write_file("data.pcs", earlier);
    constexpr int kills = 16;
    for (int i = 0; i < kills; ++i) {
        const std::string when = "killed " + std::to_string(kills + i) + "/" +
                                 std::to_string(2 * kills) + " into the run";
        const started_tool tool = start_program(program::checksum, {"data.bin", "1"});
        std::this_thread::sleep_for(whole / 2 + whole * i / (2 * kills));
        signal_tool(tool, SIGKILL);
        wait_tool(tool);
        EXPECT_EQ(files(), (names{"data.bin", "data.pcs"})) << when;
        const bytes now = read_file("data.pcs");
        EXPECT_TRUE(now == earlier || now == complete)
            << when << ": data.pcs holds " << now.size() << " bytes, neither file";
        if (now != earlier) {
            write_file("data.pcs", earlier);
        }
    }
}

// True when SIGTERM is held back in this process now.
bool terminate_held() {
    sigset_t mask;
    sigemptyset(&mask);
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, SIGTERM) == 1;
}

// Holds nest, as the commit's hold encloses the progress line's: only the outermost release lets
// the signals through, and it restores the mask that stood before the first hold.
TEST(signal_hold_test, holds_nest_and_the_outermost_release_lets_signals_through) {
    ASSERT_FALSE(terminate_held());
    hold_signals();
    hold_signals();
    EXPECT_TRUE(terminate_held());
    release_signals();
    EXPECT_TRUE(terminate_held()) << "the inner release let the signals through";
    release_signals();
    EXPECT_FALSE(terminate_held());
}

} // namespace
