// Runs of the built tool whose original changes under the scan (cut short, or changed between the
// two reads of a large block) or whose reads fail during it: the run fails naming the file, and
// the earlier parts file stays.
#include "fault_kit.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#ifdef __linux__
#include <sys/fanotify.h>
#endif

namespace {

namespace fs = std::filesystem;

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
        fifo_ends ends = open_fifo_writer("data.pcs");
        ASSERT_GE(ends.writer, 0) << c.what << ": the FIFO's writing end: " << system_text(errno);
        const int fifo = ends.writer;
        const started_tool tool = start_tool({"data.bin"}, setup);
        EXPECT_TRUE(write_all(fifo, le32(block_size)));
        EXPECT_TRUE(eventually([&] { return read_position(tool.pid, "data.bin") == block_size; }))
            << c.what << ": the tool never read the first block whole";
        close_holder(ends);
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

} // namespace
