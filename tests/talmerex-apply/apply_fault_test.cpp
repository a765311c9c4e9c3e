// Runs of talmerex-apply cut off half-way, by a full file and by SIGKILL, and completed by
// running again; runs whose inputs shrink before the first write; a failed resize and a failed
// sync reported; the writes' size bound to the span; signals held between records. POSIX only:
// they set a child's file size limit, filter its system calls and hold its reads.
#include "apply_kit.h"
#include "fault_kit.h"
#include "harness_posix.h"

#include <cerrno>
#include <filesystem>
#include <thread>

#ifdef __linux__
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cstring>
#endif

namespace {

// A run cut off by a full file (the file size limit stands in for a full disk) reports it, and a
// second run completes the repair.
TEST_F(apply_test, a_run_cut_off_by_a_full_file_is_completed_by_running_again) {
    const bytes original = random_bytes(1 << 20, 12);
    const bytes copy = original.substr(0, 300000);
    make_parts(original, copy, 4096);
    child_setup setup;
    setup.file_size_limit = 500000;
    const ended_tool cut = wait_tool(start_program(program::apply, {"data.bin"}, setup));
    EXPECT_EQ(cut.result.status, EFBIG);
    EXPECT_EQ(cut.result.out, applying(4096) + "\n");
    EXPECT_EQ(cut.result.err, "data.bin: " + system_text(EFBIG) + "\n");
    const bytes half = read_file("data.bin");
    EXPECT_GT(half.size(), copy.size());
    EXPECT_TRUE(same_bytes(half, original.substr(0, half.size())));
    const tool_result again = run_program(program::apply, {"data.bin"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(same_bytes(read_file("data.bin"), original));
}

// A resize that fails (past the file size limit here) fails the run with the system's text and
// number, after the records are written; "complete" is never printed.
TEST_F(apply_test, a_resize_that_fails_is_reported) {
    write_file("data.bin", "0123XXXX");
    write_file("data.pcs", make_checksum_file("0123XXXX", 4));
    write_file("data.prt", le32(4) + le32(4) + "4567");
    child_setup setup;
    setup.file_size_limit = 100000;
    const ended_tool ended = wait_tool(start_program(program::apply, {"data.bin", "1M"}, setup));
    EXPECT_EQ(ended.result.status, EFBIG);
    EXPECT_EQ(ended.result.out, applying(4) + "\n");
    EXPECT_EQ(ended.result.err, "data.bin: " + system_text(EFBIG) + "\n");
    EXPECT_EQ(read_file("data.bin"), "01234567");
}

// The copy is put on the disk before success: where the system fails the sync (a seccomp filter
// fails fsync and fdatasync with EIO), the run fails with its text and number, without "complete".
TEST_F(apply_test, a_copy_that_cannot_be_synced_fails_the_run) {
    if (const std::string obstacle = seccomp_obstacle(); !obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    write_file("data.bin", "0123XXXX89");
    write_file("data.pcs", make_checksum_file("0123XXXX89", 4));
    write_file("data.prt", le32(4) + le32(4) + "4567");
    child_setup setup;
    setup.fail_sync = true;
    const ended_tool ended = wait_tool(start_program(program::apply, {"data.bin"}, setup));
    EXPECT_EQ(ended.result.status, EIO);
    EXPECT_EQ(ended.result.out, applying(4) + "\n");
    EXPECT_EQ(ended.result.err, "data.bin: " + system_text(EIO) + "\n");
}

// Rows of adjacent differing blocks longer than the 256 KiB span, at block sizes that don't
// divide it: talmerex's parts file is the model's, and the apply gathers its records in the span
// and never writes more than it at once (where a seccomp filter can fail any larger write, with
// EMSGSIZE), yet repairs the copy whole, the final partial block too.
TEST_F(apply_test, records_are_gathered_within_the_span) {
    const std::string obstacle = seccomp_obstacle();
    constexpr long long span = 256 * 1024;
    const bytes original = random_bytes(1 << 20, 57);
    // Bytes of 0x7F give every block a checksum far beyond any of the random original's, so that
    // every block differs.
    const bytes copy = bytes(original.size(), '\x7f');
    for (const std::uint32_t block_size : {3000u, 100000u}) {
        const bytes parts = make_parts(original, copy, block_size);
        EXPECT_TRUE(same_bytes(parts, expected_parts_file(original, read_file("data.pcs"))))
            << block_size;
        child_setup setup;
        setup.largest_write = obstacle.empty() ? span : -1;
        const ended_tool ended = wait_tool(start_program(program::apply, {"data.bin"}, setup));
        EXPECT_EQ(ended.result.status, 0) << block_size << ": " << ended.result.err;
        EXPECT_TRUE(same_bytes(read_file("data.bin"), original)) << block_size;
    }
    if (!obstacle.empty()) {
        GTEST_SKIP() << "the size of the writes goes unchecked: " << obstacle;
    }
    // The filter holds: at blocks of 100000 bytes two records are gathered for each write, which
    // fails where a byte less is allowed.
    write_file("data.bin", copy);
    child_setup setup;
    setup.largest_write = 2 * 100000 - 1;
    const ended_tool ended = wait_tool(start_program(program::apply, {"data.bin"}, setup));
    EXPECT_EQ(ended.result.status, EMSGSIZE) << ended.result.err;
}

// A checksum file that lies beside the copy but can't be read refuses the run, as any input
// does, rather than letting the copy be written unchecked. As root the tool runs as nobody here,
// for whom the permission bits hold.
TEST_F(apply_test, a_checksum_file_it_may_not_read_refuses_the_run) {
    if (const std::string obstacle = unprivileged_obstacle(folder); !obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    namespace fs = std::filesystem;
    write_file("data.bin", "0123XXXX89");
    write_file("data.prt", le32(4) + le32(4) + "4567");
    write_file("data.pcs", make_checksum_file("0123XXXX89", 4));
    // The copy and the parts file are nobody's to write and read; the checksum file no one's.
    fs::permissions("data.bin", fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::add);
    fs::permissions("data.pcs", fs::perms::none);
    child_setup setup;
    setup.unprivileged = true;
    const ended_tool ended = wait_tool(start_program(program::apply, {"data.bin"}, setup));
    EXPECT_EQ(ended.result.status, EACCES);
    EXPECT_EQ(ended.result.out, "");
    EXPECT_EQ(ended.result.err, "data.pcs: " + system_text(EACCES) + "\n");
    EXPECT_EQ(read_file("data.bin"), "0123XXXX89");
}

// A parts file or checksum file that ends before its size taken at the start, cut while a read
// waits in the passes before the first write, fails the run as changed: the message names the
// file that shrank, the progress line ends bare, and the copy is untouched. Every block of the
// copy has a record, so that each pass reads on past what a stream has buffered.
TEST_F(apply_test, an_input_that_shrinks_before_the_first_write_ended_early) {
    struct shrink {
        const char* what;
        bool checked;          // the checksum file lies beside the copy, else --unchecked
        const char* held_file; // the file whose first read after the progress message waits
        void (*cut)();
        std::string err;
    };
    const std::string parts_ended = "data.prt: ended early; it changed during the run\n";
    const shrink cases[] = {
        {"the parts file, cut in its first pass, unchecked", false, "data.prt",
         [] { std::filesystem::resize_file("data.prt", 4 + 4 + 100); },
         "warning: data.pcs not read (--unchecked): nothing could be checked before writing\n" +
             parts_ended},
        {"the parts file, cut in its first pass", true, "data.prt",
         [] { std::filesystem::resize_file("data.prt", 4); }, parts_ended},
        {"the parts file, cut while its records are checked", true, "data.pcs",
         [] { std::filesystem::resize_file("data.prt", 4); }, parts_ended},
        {"the checksum file, cut while the records are checked", true, "data.pcs",
         [] { std::filesystem::resize_file("data.pcs", 4 + 4 * 10); },
         "data.pcs: ended early; it changed during the run\n"},
    };
    constexpr std::uint32_t block_size = 1024;
    const bytes original = random_bytes(2 << 20, 43);
    // Bytes of 0x7F give every block a checksum far beyond any of the random original's, so that
    // every record passes the checks.
    const bytes copy = bytes(original.size(), '\x7f');
    bytes parts = le32(block_size);
    for (std::uint32_t at = 0; at < original.size(); at += block_size) {
        parts += le32(at) + original.substr(at, block_size);
    }
    for (const shrink& c : cases) {
        std::filesystem::remove("data.pcs");
        write_file("data.bin", copy);
        write_file("data.prt", parts);
        if (c.checked) {
            write_file("data.pcs", make_checksum_file(copy, block_size));
        }
        const std::vector<std::string> args =
            c.checked ? std::vector<std::string>{"data.bin"}
                      : std::vector<std::string>{"--unchecked", "data.bin"};
        const held_read_run run = run_with_change_during_read(program::apply, args, c.held_file,
                                                              applying(block_size), c.cut);
        if (!run.obstacle.empty()) {
            GTEST_SKIP() << run.obstacle;
        }
        EXPECT_TRUE(run.held) << c.what;
        EXPECT_EQ(run.ended.signal, 0) << c.what;
        EXPECT_EQ(run.ended.result.status, 254) << c.what;
        EXPECT_EQ(run.out, applying(block_size) + "\n") << c.what;
        EXPECT_EQ(run.ended.result.err, c.err) << c.what;
        EXPECT_TRUE(same_bytes(read_file("data.bin"), copy)) << c.what;
    }
}

#ifdef __linux__
// Holds the reads of data.prt once data.bin has been written to: a fanotify listener answers
// every read of the parts file until a second one sees the copy modified, and none after that.
struct held_apply {
    int reads = -1;  // permission events for reads of the parts file
    int writes = -1; // notifications of the copy's modification
    std::string obstacle;
};

held_apply watch_apply() {
    held_apply watch;
    watch.reads = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    watch.writes = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (watch.reads < 0 || watch.writes < 0 ||
        fanotify_mark(watch.reads, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, "data.prt") != 0 ||
        fanotify_mark(watch.writes, FAN_MARK_ADD, FAN_MODIFY, AT_FDCWD, "data.bin") != 0) {
        watch.obstacle = "no fanotify listener: " + system_text(errno);
    }
    return watch;
}

// Answers the parts file's reads until the copy has been written and a read is held; true then.
bool hold_after_first_write(held_apply& watch) {
    bool written = false;
    while (true) {
        pollfd ready[2] = {{watch.reads, POLLIN, 0}, {watch.writes, POLLIN, 0}};
        if (poll(ready, 2, 10000) <= 0) {
            return false;
        }
        char buffer[4096];
        if ((ready[1].revents & POLLIN) != 0) {
            const ssize_t n = read(watch.writes, buffer, sizeof buffer);
            fanotify_event_metadata event{};
            for (std::size_t at = 0; n > 0 && at + sizeof event <= static_cast<std::size_t>(n);
                 at += event.event_len) {
                std::memcpy(&event, buffer + at, sizeof event);
                close(event.fd);
            }
            written = true;
        }
        if ((ready[0].revents & POLLIN) != 0) {
            if (written) {
                return true; // a read waits, unanswered
            }
            const ssize_t n = read(watch.reads, buffer, sizeof buffer);
            fanotify_event_metadata event{};
            for (std::size_t at = 0; n > 0 && at + sizeof event <= static_cast<std::size_t>(n);
                 at += event.event_len) {
                std::memcpy(&event, buffer + at, sizeof event);
                const fanotify_response allow{event.fd, FAN_ALLOW};
                EXPECT_EQ(write(watch.reads, &allow, sizeof allow),
                          static_cast<ssize_t>(sizeof allow));
                close(event.fd);
            }
        }
    }
}

// An apply killed by SIGKILL half-way through its writes, while a read of the parts file is held,
// is completed by running it again, its checks against the checksum file passed: the blocks
// written hold the records' bytes, the others their stored checksums.
TEST_F(apply_test, a_run_killed_half_way_is_completed_by_running_again) {
    for (const std::uint32_t block_size : {4096u, 1000u}) {
        const bytes original = random_bytes(8 << 20, 21);
        // Bytes of 0x7F give every block a checksum far beyond any of the random original's, so
        // that every block has a record.
        const bytes copy = bytes(original.size(), '\x7f');
        make_parts(original, copy, block_size);
        held_apply watch = watch_apply();
        if (!watch.obstacle.empty()) {
            GTEST_SKIP() << watch.obstacle;
        }
        const started_tool tool = start_program(program::apply, {"data.bin"});
        const bool held = hold_after_first_write(watch);
        signal_tool(tool, SIGKILL);
        const ended_tool killed = wait_tool(tool);
        close(watch.reads);
        close(watch.writes);
        ASSERT_TRUE(held) << "the apply was never held";
        EXPECT_EQ(killed.signal, SIGKILL);
        const bytes half = read_file("data.bin");
        EXPECT_FALSE(same_bytes(half, copy)) << "nothing was written";
        EXPECT_FALSE(same_bytes(half, original)) << "everything was written";

        const tool_result again = run_program(program::apply, {"data.bin"});
        EXPECT_EQ(again.status, 0) << block_size << ": " << again.err;
        EXPECT_TRUE(same_bytes(read_file("data.bin"), original)) << block_size;
    }
}

// SIGTERM while a read of the parts file is held in the middle of a record of 512 KiB, which is
// copied a span at a time: the signal waits until the record is whole, and takes effect after
// the batch of records that holds it, long before the end. Every block is wholly the copy's or
// wholly the original's.
TEST_F(apply_test, a_signal_during_the_writes_waits_for_the_record_and_its_batch) {
    constexpr std::uint32_t block_size = 512 * 1024;
    const bytes original = random_bytes(8 * block_size, 63);
    const bytes copy = bytes(original.size(), '\x7f');
    make_parts(original, copy, block_size);
    held_apply watch = watch_apply();
    if (!watch.obstacle.empty()) {
        GTEST_SKIP() << watch.obstacle;
    }
    const started_tool tool = start_program(program::apply, {"data.bin"});
    const bool held = hold_after_first_write(watch);
    signal_tool(tool, SIGTERM);
    // The signal is pending before the read goes on, for every read is let through now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    close(watch.reads);
    close(watch.writes);
    const ended_tool ended = wait_tool(tool);
    ASSERT_TRUE(held) << "the apply was never held";
    EXPECT_EQ(ended.signal, SIGTERM);
    EXPECT_EQ(ended.result.out, applying(block_size));
    const bytes after = read_file("data.bin");
    ASSERT_EQ(after.size(), original.size());
    std::string kinds; // N for a block of the original's bytes, O for one of the copy's
    for (std::size_t at = 0; at < after.size(); at += block_size) {
        const bytes block = after.substr(at, block_size);
        kinds += block == original.substr(at, block_size) ? 'N'
                 : block == copy.substr(at, block_size)   ? 'O'
                                                          : '?';
    }
    EXPECT_EQ(kinds.find('?'), std::string::npos) << kinds << ": a block written in part";
    EXPECT_EQ(kinds.front(), 'N') << kinds;
    EXPECT_EQ(kinds.back(), 'O') << kinds << ": the signal waited until the end";
}
#endif

} // namespace
