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
#include <poll.h>
#include <pwd.h>
#include <span>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#ifdef __linux__
#include <sys/fanotify.h>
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

const int cleanup_signals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGALRM,
                               SIGXCPU, SIGABRT, SIGUSR1, SIGPWR,  SIGRTMIN};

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

    // The name of a temporary parts file in the test folder; empty when there is none.
    std::string temporary_file_name() const {
        std::string found;
        for (const std::string& name : files()) {
            if (name.rfind(".talmerex-", 0) == 0) {
                found = name;
            }
        }
        return found;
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

// A folder that bears the parts file's name refuses the run before the scan, with the message and
// status of a create that fails there, whether or not a block would differ; nothing changes.
TEST_F(fault_test, a_directory_named_as_the_parts_file_refuses_the_run_at_once) {
    const bytes original = random_bytes(1000, 26);
    for (const bool differs : {true, false}) {
        const char* what = differs ? "a block differs" : "none differs";
        clear();
        write_file("data.bin", original);
        write_file("data.pcs", differs ? le32(100) : make_checksum_file(original, 100));
        fs::create_directory("data.prt");
        write_file("data.prt/kept", "kept");
        const folder_state before = state_of(folder);
        const tool_result r = run_tool({"data.bin"});
        EXPECT_EQ(r.status, EISDIR) << what;
        EXPECT_EQ(r.out, banner) << what;
        EXPECT_EQ(r.err, "data.prt: " + system_text(EISDIR) + "\n") << what;
        EXPECT_EQ(state_of(folder), before) << what;
        EXPECT_EQ(read_file("data.prt/kept"), "kept") << what;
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
        // A device that would never end.
        {"the original is a device",
         [] {
             fs::remove("data.bin");
             fs::create_symlink("/dev/zero", "data.bin");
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
        // Their default action dumps core; start_tool allows no core file.
        {SIGQUIT, true},
        {SIGXCPU, false},
        {SIGABRT, true},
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
        const std::string temp_name = temporary_file_name();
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

// Where the tool has got to in reading `name`: the position of its descriptor for that file, from
// /proc; -1 where that can't be told.
long long read_position(int pid, const std::string& name) {
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fds, error)) {
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (!error && target.filename() == name) {
            std::ifstream info(fds.parent_path() / "fdinfo" / entry.path().filename());
            std::string field;
            long long position = -1;
            while (info >> field && field != "pos:") {
            }
            return info >> position ? position : -1;
        }
    }
    return -1;
}

// A block too large to hold is read a second time for its record. An original that changes
// between the two reads fails the run like one that shrinks, and nothing is left: the earlier
// parts file stays and no temporary file remains. The checksum file is a FIFO, so that the tool
// waits for the block's checksum right after its first read; the original changes then.
TEST_F(fault_test, an_original_that_changes_between_two_reads_of_a_block_fails_the_run) {
    if (!fs::exists("/proc/self/fdinfo")) {
        GTEST_SKIP() << "no /proc here to tell how far the tool has read";
    }
    const saved_signal broken_pipe(SIGPIPE, SIG_IGN);
    constexpr std::uint32_t block_size = 8u << 20; // above the block budget
    const bytes original = random_bytes(2 * block_size, 33);
    const struct {
        const char* what;
        void (*change)();
    } cases[] = {
        {"a byte changed",
         [] {
             std::fstream file("data.bin", std::ios::binary | std::ios::in | std::ios::out);
             file.seekg(12345);
             const int byte = file.get();
             file.seekp(12345);
             file.put(static_cast<char>(byte ^ 1));
         }},
        {"cut inside the block", [] { fs::resize_file("data.bin", block_size / 2); }},
    };
    for (const auto& c : cases) {
        clear();
        write_file("data.bin", original);
        write_file("data.prt", earlier_parts);
        ASSERT_EQ(mkfifo("data.pcs", 0644), 0) << system_text(errno);
        child_setup setup;
        setup.default_signals.assign(std::begin(cleanup_signals), std::end(cleanup_signals));
        const started_tool tool = start_tool({"data.bin"}, setup);
        const int fifo = open_fifo_writer("data.pcs");
        ASSERT_GE(fifo, 0) << c.what << ": the tool never opened its checksum file";
        EXPECT_TRUE(write_all(fifo, le32(block_size)));
        EXPECT_TRUE(eventually([&] { return read_position(tool.pid, "data.bin") == block_size; }))
            << c.what << ": the tool never read the first block whole";
        c.change();
        // The first block differs, so that it is read again.
        const bytes checksums = all_differing_checksums(original, block_size);
        EXPECT_TRUE(write_all(fifo, checksums.substr(4)));
        close(fifo);
        const ended_tool ended = wait_tool(tool);
        EXPECT_EQ(ended.result.status, 254) << c.what;
        EXPECT_EQ(ended.result.out, banner + progress_started(block_size) + "\n") << c.what;
        EXPECT_EQ(ended.result.err, "data.bin: ended early; it changed during the run\n") << c.what;
        folder_state after = state_of(folder);
        EXPECT_EQ(after.erase("data.bin"), 1u) << c.what;
        EXPECT_EQ(after, (folder_state{{"data.pcs", "FIFO"}, {"data.prt", earlier_parts}}))
            << c.what;
    }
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

// The scan's memory is under 2 MiB whatever the block size, but a system that can't give even that
// fails the run before any parts file is made. Under every address-space limit from too little to
// start the tool to plenty, the run never starts, is refused for want of memory with everything
// left as it was, or completes; and somewhere in between it is the scan's memory that is refused.
TEST_F(fault_test, scan_memory_that_cannot_be_had_fails_the_run_untouched) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limits leave";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limits leave";
#endif
#endif
    constexpr long long largest_limit = 48LL << 20;
    if (!address_space_limit_holds(largest_limit)) {
        GTEST_SKIP() << "no address-space limit (RLIMIT_AS) holds here: qemu-user ignores it";
    }
    // A block far larger than the memory any limit here leaves.
    constexpr std::uint32_t gib = 1u << 30;
    const bytes original = random_bytes(3u << 20, 31);
    const bytes checksums = le32(gib) + le32(1);
    const folder_state untouched{{"data.bin", digest(original)},
                                 {"data.pcs", digest(checksums)},
                                 {"data.prt", earlier_parts}};
    const std::string refusal = "data.pcs: block size 1073741824: " + system_text(ENOMEM) + "\n";
    bool scan_memory_refused = false;
    bool completed = false;
    for (long long limit = 1LL << 20; limit <= largest_limit; limit += 256 << 10) {
        const std::string what = "limit " + std::to_string(limit >> 10) + " KiB";
        clear();
        write_file("data.bin", original);
        write_file("data.pcs", checksums);
        write_file("data.prt", earlier_parts);
        child_setup setup;
        setup.memory_limit = limit;
        const ended_tool ended = wait_tool(start_tool({"data.bin"}, setup));
        completed = ended.result.status == 0;
        if (completed) {
            EXPECT_EQ(ended.result.out, banner + progress(static_cast<long>(gib)) + generated)
                << what;
            EXPECT_EQ(read_file("data.prt"), le32(gib) + le32(0) + original) << what;
            EXPECT_EQ(files(), (names{"data.bin", "data.pcs", "data.prt"})) << what;
            continue;
        }
        if (ended.result.out.empty()) {
            // The tool could not even be loaded.
            EXPECT_NE(ended.result.status, 0) << what;
        } else {
            EXPECT_EQ(ended.result.status, ENOMEM) << what << ": " << ended.result.err;
            EXPECT_EQ(ended.result.out, banner) << what;
            scan_memory_refused = scan_memory_refused || ended.result.err == refusal;
        }
        EXPECT_EQ(state_of(folder), untouched) << what;
    }
    EXPECT_TRUE(scan_memory_refused);
    EXPECT_TRUE(completed) << "not even the largest limit let the run complete";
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
    // Closed to writes for everyone, the owner too, as the tests may not run as root.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
    EXPECT_TRUE(write_all(held.fifo, checksums.substr(4 + 4 * 4)));
    close(held.fifo);
    const ended_tool ended = wait_tool(held.tool);
    fs::permissions(folder, fs::perms::all);
    const std::string temp_name = temporary_file_name();
    const std::string denied = system_text(EACCES);
    EXPECT_EQ(ended.result.status, EACCES);
    EXPECT_EQ(ended.result.out, banner + progress_started(held_block_size) + "\n");
    EXPECT_EQ(ended.result.err, "data.prt: " + denied + "\nwarning: the temporary file " +
                                    temp_name + " could not be deleted: " + denied + "\n");
    EXPECT_NE(temp_name, "");
    EXPECT_FALSE(fs::exists("data.prt"));
}

// ---- the parts file's name, judged as a plain create of it would be ----------------------

const bytes ten_bytes = "0123456789";
// Only the second block of `ten_bytes` differs.
const bytes second_block_differs =
    le32(4) + le32(model_checksum("0123")) + le32(1) + le32(model_checksum("89"));
const bytes second_block_parts = le32(4) + le32(4) + "4567";

// Who runs the tool: nobody when this process is root (else its own user), root itself, or a
// process whose real ids are nobody's and whose effective ones stay root's.
enum class runner { unprivileged, root, unprivileged_real_ids };

struct ownership {
    uid_t uid = 0;
    gid_t gid = 0;
};

ownership owner_of(const char* name) {
    struct stat st {};
    EXPECT_EQ(lstat(name, &st), 0) << name << ": " << system_text(errno);
    return {st.st_uid, st.st_gid};
}

unsigned permission_bits(const char* name) {
    return static_cast<unsigned>(fs::symlink_status(name).permissions()) & 0777u;
}

// The ids of nobody, whom root's runs drop to; this process's own ids when it is not root.
ownership runner_ids() {
    const passwd* user = geteuid() == 0 ? getpwnam("nobody") : nullptr;
    return user ? ownership{user->pw_uid, user->pw_gid} : ownership{geteuid(), getegid()};
}

bool needs_root(runner who) {
    return who == runner::root || who == runner::unprivileged_real_ids;
}

child_setup setup_for(runner who) {
    child_setup setup;
    setup.unprivileged = who == runner::unprivileged;
    setup.unprivileged_real_ids = who == runner::unprivileged_real_ids;
    return setup;
}

// Write access is judged with the effective ids, as the create itself would be: a file that this
// user may not write refuses the run and stays as it was; root may write any, and so may a
// process that is root only by its effective ids. A file that is replaced keeps its mode.
TEST_F(fault_test, an_earlier_parts_file_this_user_may_not_write_refuses_the_run) {
    if (const std::string obstacle = unprivileged_obstacle(folder); !obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    const struct {
        const char* what;
        unsigned mode;
        bool owned_by_runner; // else by root
        runner who;
        int status;
    } cases[] = {
        {"read-only for its owner, run by its owner", 0444, true, runner::unprivileged, EACCES},
        {"writable by root alone, run by nobody", 0644, false, runner::unprivileged, EACCES},
        {"read-only, run by root", 0444, false, runner::root, 0},
        {"writable by root alone, run with root's effective ids", 0644, false,
         runner::unprivileged_real_ids, 0},
    };
    for (const auto& c : cases) {
        if (needs_root(c.who) && geteuid() != 0) {
            continue; // only root can run as root, or lend its effective ids
        }
        if (!c.owned_by_runner && geteuid() != 0) {
            continue; // a file of root's is there only when this process is root
        }
        clear();
        fs::permissions(folder, fs::perms::all);
        write_file("data.bin", ten_bytes);
        write_file("data.pcs", second_block_differs);
        write_file("data.prt", earlier_parts);
        if (c.owned_by_runner && geteuid() == 0) {
            const ownership nobody = runner_ids();
            ASSERT_EQ(chown("data.prt", nobody.uid, nobody.gid), 0) << system_text(errno);
        }
        ASSERT_EQ(chmod("data.prt", c.mode), 0) << system_text(errno);
        const ownership before = owner_of("data.prt");
        const ended_tool ended = wait_tool(start_tool({"data.bin"}, setup_for(c.who)));
        EXPECT_EQ(ended.result.status, c.status) << c.what;
        EXPECT_EQ(permission_bits("data.prt"), c.mode) << c.what;
        if (c.status != 0) {
            EXPECT_EQ(ended.result.out, banner) << c.what;
            EXPECT_EQ(ended.result.err, "data.prt: " + system_text(c.status) + "\n") << c.what;
            EXPECT_EQ(read_file("data.prt"), earlier_parts) << c.what;
        } else {
            EXPECT_EQ(ended.result.out, banner + progress(4) + generated) << c.what;
            EXPECT_EQ(ended.result.err, "") << c.what;
            EXPECT_EQ(read_file("data.prt"), second_block_parts) << c.what;
        }
        const ownership after = owner_of("data.prt");
        EXPECT_EQ(after.uid, before.uid) << c.what;
        EXPECT_EQ(after.gid, before.gid) << c.what;
        EXPECT_EQ(files(), (names{"data.bin", "data.pcs", "data.prt"})) << c.what;
    }
}

// When no block differs, an earlier parts file is deleted; one that can't be deleted (in a
// sticky folder, another user's file that this user may write but not remove) stays, and a
// warning names it, while the run still completes.
TEST_F(fault_test, an_earlier_parts_file_that_cannot_be_deleted_is_named) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can leave a file of another user's in a sticky folder";
    }
    if (const std::string obstacle = unprivileged_obstacle(folder); !obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
    write_file("data.bin", ten_bytes);
    write_file("data.pcs", make_checksum_file(ten_bytes, 4));
    write_file("data.prt", earlier_parts);
    ASSERT_EQ(chmod("data.prt", 0666), 0) << system_text(errno);
    const ended_tool ended = wait_tool(start_tool({"data.bin"}, setup_for(runner::unprivileged)));
    fs::permissions(folder, fs::perms::all);
    EXPECT_EQ(ended.result.status, 0);
    EXPECT_EQ(ended.result.out, banner + progress(4) + no_mismatch);
    EXPECT_EQ(ended.result.err,
              "warning: data.prt could not be deleted: " + system_text(EPERM) + "\n");
    EXPECT_EQ(read_file("data.prt"), earlier_parts);
    EXPECT_EQ(files(), (names{"data.bin", "data.pcs", "data.prt"}));
}

// A parts file that replaces an earlier one keeps that file's permission bits, as a plain create
// that empties it would; a new one gets those of a new file (see run_test).
TEST_F(fault_test, a_replaced_parts_file_keeps_its_permission_bits) {
    for (const unsigned mode : {0600u, 0640u, 0664u, 0751u}) {
        clear();
        write_file("data.bin", ten_bytes);
        write_file("data.pcs", second_block_differs);
        write_file("data.prt", earlier_parts);
        ASSERT_EQ(chmod("data.prt", mode), 0) << system_text(errno);
        const tool_result r = run_tool({"data.bin"});
        EXPECT_EQ(r.status, 0) << std::oct << mode;
        EXPECT_EQ(r.err, "") << std::oct << mode;
        EXPECT_EQ(read_file("data.prt"), second_block_parts) << std::oct << mode;
        EXPECT_EQ(permission_bits("data.prt"), mode) << std::oct << mode;
    }
}

// ... and its owner and group where the process may give them: root gives both, a member of the
// file's group keeps that group, and a user who may give neither is not stopped by that.
TEST_F(fault_test, a_replaced_parts_file_keeps_its_owner_and_group_where_the_process_may) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can make files of other users and groups";
    }
    if (const std::string obstacle = unprivileged_obstacle(folder); !obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    const ownership nobody = runner_ids();
    constexpr gid_t shared_group = 4242; // nobody's only by the supplementary group below
    const struct {
        const char* what;
        ownership earlier;
        unsigned mode;
        runner who;
        ownership expected;
    } cases[] = {
        {"root gives both", nobody, 0640, runner::root, nobody},
        {"a member keeps the group",
         {0, shared_group},
         0664,
         runner::unprivileged,
         {nobody.uid, shared_group}},
        {"neither may be given", {nobody.uid, 0}, 0660, runner::unprivileged, nobody},
    };
    for (const auto& c : cases) {
        clear();
        fs::permissions(folder, fs::perms::all);
        write_file("data.bin", ten_bytes);
        write_file("data.pcs", second_block_differs);
        write_file("data.prt", earlier_parts);
        ASSERT_EQ(chown("data.prt", c.earlier.uid, c.earlier.gid), 0) << system_text(errno);
        ASSERT_EQ(chmod("data.prt", c.mode), 0) << system_text(errno);
        child_setup setup = setup_for(c.who);
        setup.supplementary_group = shared_group;
        const ended_tool ended = wait_tool(start_tool({"data.bin"}, setup));
        EXPECT_EQ(ended.result.status, 0) << c.what;
        EXPECT_EQ(ended.result.out, banner + progress(4) + generated) << c.what;
        EXPECT_EQ(ended.result.err, "") << c.what;
        EXPECT_EQ(read_file("data.prt"), second_block_parts) << c.what;
        const ownership after = owner_of("data.prt");
        EXPECT_EQ(after.uid, c.expected.uid) << c.what;
        EXPECT_EQ(after.gid, c.expected.gid) << c.what;
        EXPECT_EQ(permission_bits("data.prt"), c.mode) << c.what;
    }
}

// A symbolic link at the parts file's name is replaced whatever it points to, never followed:
// not refused for a target that is a folder or a file this user may not write, no file created
// where a dangling one points, and the new parts file gets the permissions of a new file.
TEST_F(fault_test, a_symbolic_link_as_the_parts_file_is_replaced_whatever_it_points_to) {
    if (const std::string obstacle = unprivileged_obstacle(folder); !obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    const mode_t mask = umask(0);
    umask(mask);
    const unsigned new_file_mode = 0666u & ~static_cast<unsigned>(mask);
    const struct {
        const char* what;
        const char* target;
        void (*prepare)();
    } cases[] = {
        {"to a folder", "folder",
         [] {
             fs::create_directory("folder");
             write_file("folder/kept", "kept");
         }},
        {"to nothing", "missing", [] {}},
        {"to a file this user may not write", "kept.txt",
         [] {
             write_file("kept.txt", "kept");
             fs::permissions("kept.txt", fs::perms::owner_read | fs::perms::group_read |
                                             fs::perms::others_read);
         }},
    };
    for (const auto& c : cases) {
        clear();
        fs::permissions(folder, fs::perms::all);
        write_file("data.bin", ten_bytes);
        write_file("data.pcs", second_block_differs);
        c.prepare();
        fs::create_symlink(c.target, "data.prt");
        folder_state expected = state_of(folder);
        expected["data.prt"] = second_block_parts;
        const ended_tool ended =
            wait_tool(start_tool({"data.bin"}, setup_for(runner::unprivileged)));
        EXPECT_EQ(ended.result.status, 0) << c.what;
        EXPECT_EQ(ended.result.out, banner + progress(4) + generated) << c.what;
        EXPECT_EQ(ended.result.err, "") << c.what;
        EXPECT_EQ(state_of(folder), expected) << c.what;
        EXPECT_EQ(permission_bits("data.prt"), new_file_mode) << c.what;
    }
}

// ---- failures during the scan ------------------------------------------------------------

// A scan that fails in a folder that no longer takes changes: the failure is reported, and the
// temporary file that can't be deleted is named after it.
TEST_F(fault_test, a_failed_scan_names_a_temporary_file_that_cannot_be_deleted) {
    if (const std::string obstacle = unprivileged_obstacle(folder); !obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    const saved_signal broken_pipe(SIGPIPE, SIG_IGN);
    fs::permissions(folder, fs::perms::all);
    write_file("data.bin", "");
    fs::resize_file("data.bin", 64u << 20);
    const bytes checksums = le32(held_block_size) + bytes(4 * 4, '\x01');
    child_setup setup;
    setup.unprivileged = true;
    setup.default_signals.assign(std::begin(cleanup_signals), std::end(cleanup_signals));
    const held_scan held = start_held_scan(checksums, setup);
    // Closed to writes for everyone, the owner too, as the tests may not run as root.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
    fs::resize_file("data.bin", 8 * held_block_size);
    close(held.fifo);
    const ended_tool ended = wait_tool(held.tool);
    fs::permissions(folder, fs::perms::all);
    const std::string temp_name = temporary_file_name();
    EXPECT_NE(temp_name, "");
    EXPECT_EQ(ended.result.status, 254);
    EXPECT_EQ(ended.result.out, banner + progress_started(held_block_size) + "\n");
    EXPECT_EQ(ended.result.err, "data.bin: ended early; it changed during the run\n"
                                "warning: the temporary file " +
                                    temp_name + " could not be deleted: " + system_text(EACCES) +
                                    "\n");
    EXPECT_FALSE(fs::exists("data.prt"));
}

#ifdef __linux__
// Reads of a file that fail at a chosen point: a fanotify listener lets the first reads of the
// file through and denies the next, which then fails with EPERM.
struct failing_reads {
    int listener = -1;
    std::string obstacle; // why no listener could be had; empty when one is
};

failing_reads watch_reads(const char* name) {
    failing_reads watch;
    watch.listener = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (watch.listener < 0) {
        watch.obstacle = "no fanotify listener: " + system_text(errno);
    } else if (fanotify_mark(watch.listener, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, name) != 0) {
        watch.obstacle = "no fanotify mark for reads: " + system_text(errno);
        close(watch.listener);
        watch.listener = -1;
    }
    return watch;
}

// Answers the reads of the watched file: allows `allowed` of them and denies the one after; false
// when that read never came. Closing the listener then lets every later read through.
bool deny_read_after(failing_reads& watch, int allowed) {
    int answered = 0;
    while (answered <= allowed) {
        pollfd ready{watch.listener, POLLIN, 0};
        if (poll(&ready, 1, 10000) <= 0) {
            break;
        }
        char buffer[4096];
        const ssize_t length = read(watch.listener, buffer, sizeof buffer);
        if (length <= 0) {
            break;
        }
        // Event by event, each `event_len` bytes long; copied out, as the buffer holds no
        // aligned structures.
        const auto end = static_cast<std::size_t>(length);
        fanotify_event_metadata event{};
        for (std::size_t at = 0; at + sizeof event <= end; at += event.event_len) {
            std::memcpy(&event, buffer + at, sizeof event);
            if (event.event_len < sizeof event) {
                break;
            }
            const fanotify_response response{
                event.fd, static_cast<std::uint32_t>(answered < allowed ? FAN_ALLOW : FAN_DENY)};
            EXPECT_EQ(write(watch.listener, &response, sizeof response),
                      static_cast<ssize_t>(sizeof response));
            close(event.fd);
            ++answered;
        }
    }
    close(watch.listener);
    watch.listener = -1;
    return answered > allowed;
}

// A read that fails during the scan is reported under the name of the file whose read failed, and
// the earlier parts file stays. The checksum file's first read is its block size, before the scan.
TEST_F(fault_test, a_read_that_fails_during_the_scan_names_its_file) {
    const bytes original = random_bytes(1000, 31);
    const struct {
        const char* name;
        int allowed; // reads before the one that fails
    } cases[] = {{"data.pcs", 1}, {"data.bin", 0}};
    for (const auto& c : cases) {
        clear();
        write_file("data.bin", original);
        write_file("data.pcs", make_checksum_file(original, 100));
        write_file("data.prt", earlier_parts);
        const folder_state before = state_of(folder);
        failing_reads watch = watch_reads(c.name);
        if (!watch.obstacle.empty()) {
            GTEST_SKIP() << watch.obstacle;
        }
        const started_tool tool = start_tool({"data.bin"});
        EXPECT_TRUE(deny_read_after(watch, c.allowed)) << c.name << ": no read was denied";
        const ended_tool ended = wait_tool(tool);
        EXPECT_EQ(ended.result.status, EPERM) << c.name;
        EXPECT_EQ(ended.result.out, banner + progress_started(100) + "\n") << c.name;
        EXPECT_EQ(ended.result.err, std::string(c.name) + ": " + system_text(EPERM) + "\n")
            << c.name;
        EXPECT_EQ(state_of(folder), before) << c.name;
    }
}
#endif

// ---- the percentage behind the progress message, end to end ---------------------------

// Reads what arrives on `fd` into `out` until `done` holds or the stream ends; false when it
// never held.
template <typename Condition>
bool read_until(int fd, std::string& out, Condition done) {
    while (!done()) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 10000) <= 0) {
            return false;
        }
        char chunk[4096];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            return done();
        }
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

// Where the tool's standard output goes in a run of the percentage tests.
enum class output_kind { file, pipe, terminal };

struct watched_run {
    ended_tool ended;
    std::string out; // the exact bytes written to standard output
};

// Runs the tool on a 16 MiB original whose checksums arrive through a FIFO that is held for more
// than a second once the progress message stands, so that the percentage is due as soon as the
// scan goes on.
watched_run run_held_over_a_second(output_kind kind) {
    watched_run run;
    int read_end = -1;
    child_setup setup;
    setup.default_signals.assign(std::begin(cleanup_signals), std::end(cleanup_signals));
    if (kind == output_kind::pipe) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << system_text(errno);
            return run;
        }
        read_end = ends[0];
        setup.stdout_fd = ends[1];
    } else if (kind == output_kind::terminal) {
        read_end = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios mode{};
        int slave = -1;
        if (read_end >= 0 && grantpt(read_end) == 0 && unlockpt(read_end) == 0) {
            slave = open(ptsname(read_end), O_RDWR | O_NOCTTY | O_CLOEXEC);
        }
        if (slave < 0 || tcgetattr(slave, &mode) != 0) {
            ADD_FAILURE() << "no pseudo-terminal: " << system_text(errno);
            return run;
        }
        // Raw, so that the bytes read back are exactly those that the tool wrote.
        cfmakeraw(&mode);
        tcsetattr(slave, TCSANOW, &mode);
        setup.stdout_fd = slave;
    }
    write_file("data.bin", "");
    fs::resize_file("data.bin", 16u << 20);
    const bytes checksums = le32(held_block_size) + bytes(4 * 4096, '\0');
    if (mkfifo("data.pcs", 0644) != 0) {
        ADD_FAILURE() << "mkfifo: " << system_text(errno);
        return run;
    }
    const started_tool tool = start_tool({"data.bin"}, setup);
    if (setup.stdout_fd >= 0) {
        close(setup.stdout_fd);
    }
    const int fifo = open_fifo_writer("data.pcs");
    EXPECT_GE(fifo, 0) << "the tool never opened its checksum file";
    EXPECT_TRUE(write_all(fifo, checksums.substr(0, 4 + 4 * 4)));
    const std::string started = banner + progress_started(held_block_size);
    const bool held = read_end >= 0
                          ? read_until(read_end, run.out, [&] { return run.out == started; })
                          : eventually([&] { return output_so_far(tool) == started; });
    EXPECT_TRUE(held) << "the progress message never stood alone: " << run.out;
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_TRUE(write_all(fifo, checksums.substr(4 + 4 * 4)));
    close(fifo);
    if (read_end >= 0) {
        // A terminal's master reports the end with EIO once the tool's side is closed.
        read_until(read_end, run.out, [] { return false; });
        close(read_end);
    }
    run.ended = wait_tool(tool);
    if (read_end < 0) {
        run.out = run.ended.result.out_bytes;
    }
    return run;
}

const std::string held_run_output =
    banner + progress_started(held_block_size) + "complete\n" + no_mismatch;

// A file or a pipe gets exactly what a quick run prints, with no percentage, however long it runs.
TEST_F(fault_test, a_long_run_shows_no_percentage_on_a_file_or_a_pipe) {
    const saved_signal broken_pipe(SIGPIPE, SIG_IGN);
    for (const output_kind kind : {output_kind::file, output_kind::pipe}) {
        const char* what = kind == output_kind::file ? "a file" : "a pipe";
        clear();
        const watched_run run = run_held_over_a_second(kind);
        EXPECT_EQ(run.ended.result.status, 0) << what;
        EXPECT_EQ(run.out, held_run_output) << what;
        EXPECT_EQ(run.ended.result.err, "") << what;
    }
}

// A terminal shows the percentage once the run has lasted a second, and takes it back before
// "complete": the final screen is that of a run without it.
TEST_F(fault_test, a_long_run_shows_a_percentage_on_a_terminal_and_takes_it_back) {
    const saved_signal broken_pipe(SIGPIPE, SIG_IGN);
    const watched_run run = run_held_over_a_second(output_kind::terminal);
    EXPECT_EQ(run.ended.result.status, 0);
    EXPECT_EQ(run.ended.result.err, "");
    EXPECT_NE(run.out.find("%"), std::string::npos) << run.out;
    EXPECT_NE(run.out, held_run_output);
    EXPECT_EQ(screen_line(run.out), held_run_output) << run.out;
}

} // namespace

#endif
