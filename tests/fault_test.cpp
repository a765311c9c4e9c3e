// Runs of the built tool under faults: a full file system, the file size limit, links and
// directories where files are expected, files it may not read, a folder it may not write, signals
// during the scan and an original that shrinks under it. Each case checks the messages, the exit
// status and that nothing is lost: the inputs and any earlier parts file as they were, and no
// partial parts file or temporary file left behind.
#ifndef _WIN32

#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/mount.h>
#endif

namespace {

namespace fs = std::filesystem;

const std::string earlier_parts = "an earlier parts file";

// A checksum file by which every block of `original` differs.
bytes all_differing_checksums(const bytes& original, std::uint32_t block_size) {
    bytes out = le32(block_size);
    for (std::size_t at = 0; at < original.size(); at += block_size) {
        out += le32(model_checksum(original.substr(at, block_size)) + 1);
    }
    return out;
}

// What a folder holds: each entry's kind and, for a file, its bytes (a short digest for a large
// one, so that a failure message stays readable).
using folder_state = std::map<std::string, std::string>;

std::string digest(const bytes& data) {
    if (data.size() <= 64) {
        return data;
    }
    std::uint64_t hash = 14695981039346656037u;
    for (char c : data) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
    }
    return std::to_string(data.size()) + " bytes, FNV-1a " + std::to_string(hash);
}

folder_state state_of(const fs::path& folder) {
    folder_state state;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        const fs::file_status status = entry.symlink_status();
        if (fs::is_symlink(status)) {
            state[name] = "symbolic link to " + fs::read_symlink(entry.path()).string();
        } else if (fs::is_directory(status)) {
            state[name] = "directory holding " +
                          std::to_string(std::distance(fs::directory_iterator(entry.path()),
                                                       fs::directory_iterator()));
        } else if (fs::is_fifo(status)) {
            state[name] = "FIFO";
        } else {
            state[name] = digest(read_file(entry.path()));
        }
    }
    return state;
}

// Restores signal dispositions that a test changes in its own process.
struct saved_signal {
    int number;
    void (*previous)(int);
    saved_signal(int signal_number, void (*handler)(int))
        : number(signal_number), previous(std::signal(signal_number, handler)) {}
    ~saved_signal() {
        std::signal(number, previous);
    }
};

const int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGUSR1, SIGPWR, SIGRTMIN};

// Waits, boundedly, until `done` holds; false when it never did.
template <typename Condition>
bool eventually(Condition done) {
    for (int attempt = 0; attempt < 10000; ++attempt) {
        if (done()) {
            return true;
        }
        usleep(1000);
    }
    return false;
}

// The writing end of the FIFO `name`, opened once the tool has opened it for reading; -1 if
// it never did.
int open_fifo_writer(const std::string& name) {
    int fd = -1;
    eventually([&] {
        fd = open(name.c_str(), O_WRONLY | O_NONBLOCK);
        return fd >= 0 || errno != ENXIO;
    });
    if (fd >= 0) {
        fcntl(fd, F_SETFL, 0);
    }
    return fd;
}

bool write_all(int fd, const bytes& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A run refused before the scan: what makes it fail, its message and its status.
struct refusal {
    const char* what;
    void (*prepare)();
    std::string err;
    int status;
};

class fault_test : public temp_folder_test {
  protected:
    void TearDown() override {
        unmount();
        temp_folder_test::TearDown();
    }

    // Mounts a new tmpfs of `size` ("64k") over the test folder and enters it; returns why that
    // is not possible, or an empty string.
    std::string mount_small_file_system(const std::string& size) {
        unmount();
#ifdef __linux__
        if (geteuid() != 0) {
            return "mounting a small file system needs root";
        }
        const std::string options = "size=" + size + ",mode=0755";
        if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            return "can't mount a tmpfs here: " + system_text(errno);
        }
        mounted = true;
        fs::current_path(folder);
        return "";
#else
        return "small file systems are mounted the Linux way only";
#endif
    }

    void unmount() {
#ifdef __linux__
        if (mounted) {
            fs::current_path(previous);
            umount2(folder.c_str(), MNT_DETACH);
            mounted = false;
            fs::current_path(folder);
        }
#endif
    }

    // Empties the test folder between the cases of a table.
    void clear() {
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
        for (const auto& entry : fs::directory_iterator(folder)) {
            fs::remove_all(entry.path());
        }
    }

    // Runs each refused case on a fresh original, checksum file and earlier parts file, and
    // checks that the folder is as it was.
    void check_refusals(std::span<const refusal> cases, bool unprivileged) {
        for (const refusal& c : cases) {
            clear();
            write_file("data.bin", "0123456789");
            write_file("data.pcs", le32(4));
            write_file("data.prt", earlier_parts);
            // Taken before the permissions change, since the state shows none, and one taken
            // afterwards might not read every file.
            folder_state before = state_of(folder);
            c.prepare();
            if (!unprivileged) {
                before = state_of(folder);
            }
            child_setup setup;
            setup.unprivileged = unprivileged;
            const ended_tool ended = wait_tool(start_tool({"data.bin"}, setup));
            EXPECT_EQ(ended.result.status, c.status) << c.what;
            EXPECT_EQ(ended.result.out, banner) << c.what;
            EXPECT_EQ(ended.result.err, c.err) << c.what;
            const auto readable = fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::others_read;
            fs::permissions(folder, readable | fs::perms::owner_exec | fs::perms::group_exec |
                                        fs::perms::others_exec);
            for (const char* name : {"data.bin", "data.pcs"}) {
                if (fs::is_regular_file(name)) {
                    fs::permissions(name, readable);
                }
            }
            EXPECT_EQ(state_of(folder), before) << c.what;
        }
    }

    bool mounted = false;
};

// A parts file that doesn't fit the file system: the run fails naming the parts file and with
// the system's error, and the earlier parts file stays. The failure shows either in a write
// during the scan or only when the parts file is closed.
TEST_F(fault_test, a_file_system_that_fills_up_fails_the_run_and_loses_nothing) {
    const bytes large = random_bytes(40 * 1024, 21);
    const bytes small = random_bytes(100, 22);
    const struct {
        const char* what;
        const bytes& original;
        bool fill_first;
        std::string out;
    } cases[] = {
        // 64 KiB hold the original, the checksum file and the earlier parts file, but not a
        // second copy of the original.
        {"fills during the scan", large, false, banner + progress_started(4096) + "\n"},
        // Already full: the few records stay in the stream's buffer until the close, whose
        // flush fails; "complete" comes only after a successful close.
        {"already full", small, true, banner + progress_started(4096) + "\n"},
    };
    for (const auto& c : cases) {
        if (const std::string obstacle = mount_small_file_system("64k"); !obstacle.empty()) {
            GTEST_SKIP() << obstacle;
        }
        write_file("data.bin", c.original);
        write_file("data.pcs", le32(4096));
        write_file("data.prt", earlier_parts);
        if (c.fill_first) {
            const int fd = open("filler", O_WRONLY | O_CREAT, 0644);
            const bytes chunk(4096, 'f');
            while (write(fd, chunk.data(), chunk.size()) > 0) {
            }
            close(fd);
        }
        const folder_state before = state_of(folder);
        const tool_result r = run_tool({"data.bin"});
        EXPECT_EQ(r.status, ENOSPC) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, "data.prt: " + system_text(ENOSPC) + "\n") << c.what;
        EXPECT_EQ(state_of(folder), before) << c.what;
    }
}

// Writing past RLIMIT_FSIZE fails with EFBIG where SIGXFSZ is ignored and raises SIGXFSZ where it
// is not; either way the run must fail as for a full disk, not die leaving its temporary file.
TEST_F(fault_test, the_file_size_limit_fails_the_run_and_loses_nothing) {
    const bytes original = random_bytes(64 * 1024, 23);
    for (const bool ignored : {true, false}) {
        clear();
        write_file("data.bin", original);
        write_file("data.pcs", le32(4096));
        write_file("data.prt", earlier_parts);
        const folder_state before = state_of(folder);
        child_setup setup;
        setup.file_size_limit = 16 * 1024;
        (ignored ? setup.ignored_signals : setup.default_signals).push_back(SIGXFSZ);
        const ended_tool ended = wait_tool(start_tool({"data.bin"}, setup));
        const char* what = ignored ? "SIGXFSZ ignored" : "SIGXFSZ not ignored";
        EXPECT_EQ(ended.signal, 0) << what;
        EXPECT_EQ(ended.result.status, EFBIG) << what;
        EXPECT_EQ(ended.result.out, banner + progress_started(4096) + "\n") << what;
        EXPECT_EQ(ended.result.err, "data.prt: " + system_text(EFBIG) + "\n") << what;
        EXPECT_EQ(state_of(folder), before) << what;
    }
}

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

// A parts file's name that links to an input is replaced by a real parts file, or deleted
// when no block differs, and the input it pointed to is never written through the link.
TEST_F(fault_test, a_parts_file_name_that_links_to_an_input_never_changes_the_input) {
    const bytes original = random_bytes(1000, 25);
    bytes copy = original;
    copy[150] = static_cast<char>(copy[150] + 1);
    for (const bool symbolic : {true, false}) {
        for (const char* target : {"data.bin", "data.pcs"}) {
            for (const bool differs : {true, false}) {
                const std::string what = std::string(symbolic ? "symbolic" : "hard") + " link to " +
                                         target +
                                         (differs ? ", a block differs" : ", none differs");
                clear();
                const bytes checksums = make_checksum_file(differs ? copy : original, 100);
                write_file("data.bin", original);
                write_file("data.pcs", checksums);
                if (symbolic) {
                    fs::create_symlink(target, "data.prt");
                } else {
                    fs::create_hard_link(target, "data.prt");
                }
                const tool_result r = run_tool({"data.bin"});
                EXPECT_EQ(r.status, 0) << what;
                EXPECT_EQ(r.out, banner + progress(100) + (differs ? generated : no_mismatch))
                    << what;
                EXPECT_EQ(r.err, "") << what;
                folder_state expected{{"data.bin", digest(original)},
                                      {"data.pcs", digest(checksums)}};
                if (differs) {
                    expected["data.prt"] = digest(expected_parts_file(original, checksums));
                }
                EXPECT_EQ(state_of(folder), expected) << what;
                EXPECT_EQ(fs::hard_link_count(target), 1u) << what;
            }
        }
    }
}

// What unlink says of a directory.
#ifdef __linux__
const int directory_unlink_error = EISDIR;
#else
const int directory_unlink_error = EPERM;
#endif

// A directory that bears the parts file's name is neither replaced nor deleted.
TEST_F(fault_test, a_directory_named_as_the_parts_file_is_kept) {
    const bytes original = random_bytes(1000, 26);
    for (const bool differs : {true, false}) {
        const char* what = differs ? "a block differs" : "none differs";
        clear();
        write_file("data.bin", original);
        write_file("data.pcs", differs ? le32(100) : make_checksum_file(original, 100));
        fs::create_directory("data.prt");
        if (differs) {
            write_file("data.prt/kept", "kept");
        }
        const folder_state before = state_of(folder);
        const tool_result r = run_tool({"data.bin"});
        if (differs) {
            EXPECT_EQ(r.status, EISDIR) << what;
            EXPECT_EQ(r.out, banner + progress_started(100) + "\n") << what;
            EXPECT_EQ(r.err, "data.prt: " + system_text(EISDIR) + "\n") << what;
        } else {
            EXPECT_EQ(r.status, 0) << what;
            EXPECT_EQ(r.out, banner + progress(100) + no_mismatch) << what;
            EXPECT_EQ(r.err, "warning: data.prt could not be deleted: " +
                                 system_text(directory_unlink_error) + "\n")
                << what;
        }
        EXPECT_EQ(state_of(folder), before) << what;
    }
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
        // The temporary parts file can't be created beside the real one.
        {"folder that can't be written",
         [] {
             fs::permissions(".", fs::perms::owner_read | fs::perms::owner_exec |
                                      fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
         },
         "data.prt: " + denied + "\n", EACCES},
    };
    check_refusals(cases, true);
}

// The scan is held at a known point: the checksum file is a FIFO that has delivered the block
// size and a few checksums, so the tool waits in the scan for the next one.
struct held_scan {
    started_tool tool;
    int fifo = -1;
};

const std::uint32_t held_block_size = 4096;

held_scan start_held_scan(const bytes& checksums, const child_setup& setup) {
    held_scan held;
    if (mkfifo("data.pcs", 0644) != 0) {
        ADD_FAILURE() << "mkfifo: " << system_text(errno);
        return held;
    }
    held.tool = start_tool({"data.bin"}, setup);
    held.fifo = open_fifo_writer("data.pcs");
    EXPECT_GE(held.fifo, 0) << "the tool never opened its checksum file";
    EXPECT_TRUE(write_all(held.fifo, checksums.substr(0, 4 + 4 * 4)));
    EXPECT_TRUE(eventually([&] {
        return output_so_far(held.tool) == banner + progress_started(held_block_size);
    })) << output_so_far(held.tool);
    return held;
}

// A run killed during the scan deletes its temporary file and leaves an earlier parts file as it
// was; its real name never holds a partial parts file.
TEST_F(fault_test, a_run_killed_during_the_scan_leaves_no_partial_parts_file) {
    const saved_signal broken_pipe(SIGPIPE, SIG_IGN);
    const bytes original = random_bytes(16 * held_block_size, 27);
    const bytes checksums = all_differing_checksums(original, held_block_size);
    const struct {
        int signal;
        bool earlier;
    } cases[] = {
        {SIGINT, false},
        {SIGTERM, true},
        {SIGHUP, false},
        {SIGPWR, true},
        {SIGRTMIN, false},
        // Not SIGQUIT or SIGXCPU here: their default action may leave a core file in the folder.
        {SIGALRM, true},
        {SIGUSR1, false},
        // SIGKILL can't be caught: the temporary file stays, but the real name still holds only
        // the earlier parts file.
        {SIGKILL, true},
        {SIGKILL, false},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(strsignal(c.signal)) +
                                 (c.earlier ? ", an earlier parts file" : ", no earlier one");
        clear();
        write_file("data.bin", original);
        if (c.earlier) {
            write_file("data.prt", earlier_parts);
        }
        child_setup setup;
        setup.default_signals.assign(std::begin(cleanup_signals), std::end(cleanup_signals));
        const held_scan held = start_held_scan(checksums, setup);
        std::string temp_name;
        for (const auto& [name, content] : state_of(folder)) {
            if (name.rfind(".talmerex-", 0) == 0) {
                temp_name = name;
            }
        }
        EXPECT_NE(temp_name, "") << what << ": no temporary parts file during the scan";
        signal_tool(held.tool, c.signal);
        const ended_tool ended = wait_tool(held.tool);
        close(held.fifo);
        EXPECT_EQ(ended.signal, c.signal) << what;
        EXPECT_EQ(ended.result.out, banner + progress_started(held_block_size)) << what;
        EXPECT_EQ(ended.result.err, "") << what;
        folder_state after = state_of(folder);
        if (c.signal == SIGKILL) {
            EXPECT_EQ(after.erase(temp_name), 1u) << what;
        }
        folder_state expected{{"data.bin", digest(original)}, {"data.pcs", "FIFO"}};
        if (c.earlier) {
            expected["data.prt"] = earlier_parts;
        }
        EXPECT_EQ(after, expected) << what;
    }
}

// A signal that the tool was started ignoring, as nohup or a background job leaves it, stays
// ignored: the run goes on to its end.
TEST_F(fault_test, a_signal_ignored_at_the_start_stays_ignored) {
    if (tool_is_emulated()) {
        GTEST_SKIP() << "qemu-user lets a signal that was ignored from the start interrupt a "
                        "blocking read (EINTR)";
    }
    const saved_signal broken_pipe(SIGPIPE, SIG_IGN);
    const bytes original = random_bytes(16 * held_block_size, 28);
    const bytes checksums = all_differing_checksums(original, held_block_size);
    for (const int signal_number : cleanup_signals) {
        const char* what = strsignal(signal_number);
        clear();
        write_file("data.bin", original);
        child_setup setup;
        for (const int s : cleanup_signals) {
            (s == signal_number ? setup.ignored_signals : setup.default_signals).push_back(s);
        }
        const held_scan held = start_held_scan(checksums, setup);
        signal_tool(held.tool, signal_number);
        EXPECT_TRUE(write_all(held.fifo, checksums.substr(4 + 4 * 4))) << what;
        close(held.fifo);
        const ended_tool ended = wait_tool(held.tool);
        EXPECT_EQ(ended.signal, 0) << what;
        EXPECT_EQ(ended.result.status, 0) << what;
        EXPECT_EQ(ended.result.out, banner + progress(held_block_size) + generated) << what;
        EXPECT_EQ(ended.result.err, "") << what;
        EXPECT_EQ(state_of(folder),
                  (folder_state{{"data.bin", digest(original)},
                                {"data.pcs", "FIFO"},
                                {"data.prt", digest(expected_parts_file(original, checksums))}}))
            << what;
    }
}

// An original cut short while the scan reads it: the run fails and keeps the earlier parts
// file. The original is large, so that no read ahead can have reached its end before the cut.
TEST_F(fault_test, an_original_that_shrinks_during_the_scan_fails_the_run) {
    const saved_signal broken_pipe(SIGPIPE, SIG_IGN);
    write_file("data.bin", "");
    fs::resize_file("data.bin", 64u << 20);
    write_file("data.prt", earlier_parts);
    const bytes checksums = le32(held_block_size) + bytes(4 * 4, '\x01');
    child_setup setup;
    setup.default_signals.assign(std::begin(cleanup_signals), std::end(cleanup_signals));
    const held_scan held = start_held_scan(checksums, setup);
    fs::resize_file("data.bin", 8 * held_block_size);
    close(held.fifo);
    const ended_tool ended = wait_tool(held.tool);
    EXPECT_EQ(ended.result.status, 254);
    EXPECT_EQ(ended.result.out, banner + progress_started(held_block_size) + "\n");
    EXPECT_EQ(ended.result.err, "data.bin: ended early; it changed during the run\n");
    EXPECT_EQ(state_of(folder),
              (folder_state{{"data.bin", digest(bytes(8 * held_block_size, '\0'))},
                            {"data.pcs", "FIFO"},
                            {"data.prt", earlier_parts}}));
}

// Standard output is where the user learns the result, but the parts file doesn't depend on it:
// an output that fails or goes away never costs a finished parts file, and a failed one fails
// the run.
TEST_F(fault_test, a_failing_standard_output_never_costs_the_parts_file) {
    const saved_signal broken_pipe(SIGPIPE, SIG_IGN);
    // A full device: the messages never arrive, and the run says so.
    {
        const bytes original = "0123456789";
        write_file("data.bin", original);
        write_file("data.pcs", le32(4) + le32(1) + le32(1) + le32(1));
        child_setup setup;
        setup.stdout_fd = open("/dev/full", O_WRONLY);
        ASSERT_GE(setup.stdout_fd, 0) << system_text(errno);
        const ended_tool ended = wait_tool(start_tool({"data.bin"}, setup));
        close(setup.stdout_fd);
        EXPECT_EQ(ended.result.status, ENOSPC);
        EXPECT_EQ(ended.result.err, "standard output: " + system_text(ENOSPC) + "\n");
        EXPECT_EQ(read_file("data.prt"), expected_parts_file(original, read_file("data.pcs")));
        EXPECT_EQ(files(), (names{"data.bin", "data.pcs", "data.prt"}));
    }
    // A reader that has gone, as with `talmerex data.bin | true`: the run goes on, makes its parts
    // file, shows its warnings and says that its output was lost. A refusal still gets through.
    {
        clear();
        const bytes original = "0123456789";
        write_file("data.bin", original);
        write_file("data.pcs", make_checksum_file("0123456789ab!", 4) + le32(7));
        // Close-on-exec, so that the tool holds no read end of its own.
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0) << system_text(errno);
        close(ends[0]);
        child_setup setup;
        setup.stdout_fd = ends[1];
        setup.default_signals = {SIGPIPE};
        const ended_tool ended = wait_tool(start_tool({"data.bin"}, setup));
        EXPECT_EQ(ended.signal, 0);
        EXPECT_EQ(ended.result.status, EPIPE);
        EXPECT_EQ(ended.result.err,
                  "warning: data.pcs holds 2 checksums more than data.bin has blocks: the copy is "
                  "longer; cut the repaired copy to 10 bytes\n"
                  "standard output: " +
                      system_text(EPIPE) + "\n");
        EXPECT_EQ(read_file("data.prt"), expected_parts_file(original, read_file("data.pcs")));
        EXPECT_EQ(files(), (names{"data.bin", "data.pcs", "data.prt"}));
        const ended_tool refused = wait_tool(start_tool({"missing.bin"}, setup));
        close(ends[1]);
        EXPECT_EQ(refused.result.status, ENOENT);
        EXPECT_EQ(refused.result.err, "missing.bin: " + system_text(ENOENT) + "\n");
    }
}

// Where both streams share one file, as with 2>&1, every line stands where it was printed.
TEST_F(fault_test, messages_on_a_shared_stream_keep_their_order) {
    write_file("data.bin", "0123456789");
    write_file("data.pcs", le32(4) + le32(0));
    child_setup setup;
    setup.stderr_to_stdout = true;
    const ended_tool missing = wait_tool(start_tool({"missing.bin"}, setup));
    EXPECT_EQ(missing.result.out,
              banner + std::string("missing.bin: ") + system_text(ENOENT) + "\n");
    const ended_tool warned = wait_tool(start_tool({"data.bin"}, setup));
    EXPECT_EQ(warned.result.out,
              banner + progress(4) +
                  "warning: data.pcs ends early: 2 blocks had no checksum and count as "
                  "differing\n" +
                  generated);
}

// True when a limit on the address space set in a child holds there. qemu-user accepts the call
// but sets no limit, since the limit would bind the emulator's own memory too.
bool address_space_limit_holds(long long limit) {
    const pid_t pid = fork();
    if (pid == 0) {
        const auto wanted = static_cast<rlim_t>(limit);
        const rlimit as{wanted, wanted};
        rlimit now{};
        _exit(setrlimit(RLIMIT_AS, &as) == 0 && getrlimit(RLIMIT_AS, &now) == 0 &&
                      now.rlim_cur == wanted
                  ? 0
                  : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// A block buffer that can't be had fails the run before any parts file is made: the block size
// comes from the checksum file and can be far larger than the memory there is.
TEST_F(fault_test, a_block_buffer_that_does_not_fit_in_memory_fails_the_run) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
#endif
    constexpr long long memory_limit = 256LL << 20;
    if (!address_space_limit_holds(memory_limit)) {
        GTEST_SKIP() << "no address-space limit (RLIMIT_AS) holds here: qemu-user ignores it";
    }
    constexpr std::uint32_t gib = 1u << 30;
    { std::ofstream("data.bin", std::ios::binary); }
    std::error_code error;
    fs::resize_file("data.bin", gib, error);
    if (error) {
        GTEST_SKIP() << "no sparse 1 GiB file here: " << error.message();
    }
    write_file("data.pcs", le32(gib) + le32(1));
    write_file("data.prt", earlier_parts);
    child_setup setup;
    setup.memory_limit = memory_limit;
    const ended_tool ended = wait_tool(start_tool({"data.bin"}, setup));
    EXPECT_EQ(ended.result.status, ENOMEM);
    EXPECT_EQ(ended.result.out, banner);
    EXPECT_EQ(ended.result.err, "data.pcs: block size 1073741824: " + system_text(ENOMEM) + "\n");
    EXPECT_EQ(read_file("data.prt"), earlier_parts);
    EXPECT_EQ(files(), (names{"data.bin", "data.pcs", "data.prt"}));
}

// A folder that stops taking changes during the scan: the rename fails and so does the deletion
// of the temporary file, which the run then names so that the user can remove it.
TEST_F(fault_test, a_temporary_file_that_cannot_be_deleted_is_named) {
    if (const std::string obstacle = unprivileged_obstacle(folder); !obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    const saved_signal broken_pipe(SIGPIPE, SIG_IGN);
    const bytes original = random_bytes(16 * held_block_size, 30);
    const bytes checksums = all_differing_checksums(original, held_block_size);
    write_file("data.bin", original);
    fs::permissions(folder, fs::perms::all);
    child_setup setup;
    setup.unprivileged = true;
    const held_scan held = start_held_scan(checksums, setup);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    EXPECT_TRUE(write_all(held.fifo, checksums.substr(4 + 4 * 4)));
    close(held.fifo);
    const ended_tool ended = wait_tool(held.tool);
    fs::permissions(folder, fs::perms::all);
    std::string temp_name;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".talmerex-", 0) == 0) {
            temp_name = name;
        }
    }
    const std::string denied = system_text(EACCES);
    EXPECT_EQ(ended.result.status, EACCES);
    EXPECT_EQ(ended.result.out, banner + progress_started(held_block_size) + "\n");
    EXPECT_EQ(ended.result.err, "data.prt: " + denied + "\nwarning: the temporary file " +
                                    temp_name + " could not be deleted: " + denied + "\n");
    EXPECT_NE(temp_name, "");
    EXPECT_FALSE(fs::exists("data.prt"));
}

} // namespace

#endif
