// End-to-end runs of talmerex-repair with both files local, where it serves each side with a
// process of its own: the table of damage at every block size, a copy with nothing to change, a
// dry run, the exact report of a small run, the failures that leave the copy as it was, and the
// command line.
#include "repair_kit.h"

#include <filesystem>
#include <utility>

namespace {

namespace fs = std::filesystem;

// talmerex-repair serves each local side with its own program, which it starts itself: under
// qemu-user that start finds no emulator (but where binfmt_misc hands it one), so the runs skip.
class repair_run_test : public temp_folder_test {
  protected:
    void SetUp() override {
        temp_folder_test::SetUp();
        if (const std::string obstacle = local_sides_obstacle(); !obstacle.empty()) {
            GTEST_SKIP() << obstacle;
        }
    }
};

TEST_F(repair_run_test, every_kind_of_damage_is_repaired_at_every_block_size) {
    for (const damage_case& d : damage_table()) {
        for (const std::uint32_t block_size : table_block_sizes) {
            const std::string where =
                std::string(d.what) + ", block size " + std::to_string(block_size);
            write_file("original.bin", d.original);
            write_file("copy.bin", d.copy);
            const tool_result r = run_program(
                program::repair, {"-B", std::to_string(block_size), "original.bin", "copy.bin"});
            EXPECT_EQ(r.status, 0) << where << "\n" << r.err;
            EXPECT_EQ(r.err, "") << where;
            EXPECT_TRUE(read_file("copy.bin") == d.original) << where;
            EXPECT_TRUE(read_file("original.bin") == d.original) << where;
            EXPECT_TRUE(holds(r.out, identical_line("copy.bin", "original.bin", d.original)))
                << where << "\n"
                << r.out;
            EXPECT_TRUE(holds(r.out, "Round 1, block size " + std::to_string(block_size))) << where;
            EXPECT_EQ(holds(r.out, "Strong stage"), d.strong_stage) << where << "\n" << r.out;
            EXPECT_EQ(files(), (names{"copy.bin", "original.bin"})) << where;
        }
    }
}

// Exactly what a run prints, on a copy of ten bytes with one block to mend: its bytes over the
// link to the original's side are the frames of the checksum stream (16 bytes), the parts
// stream (12), the hash request and the scan's answer.
TEST_F(repair_run_test, a_run_reports_each_round_and_the_hash_both_sides_agree_on) {
    write_file("original.bin", "0123456789");
    write_file("copy.bin", "0123X56789");
    const tool_result r = run_program(program::repair, {"-B4", "original.bin", "copy.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Repairing copy.bin from original.bin\n"
                     "Round 1, block size 4: 1 block differs; 44 bytes sent, 39 bytes received\n" +
                         identical_line("copy.bin", "original.bin", "0123456789"));
    EXPECT_EQ(read_file("copy.bin"), "0123456789");
}

// Two changes that cancel inside one block keep its sum at any block size: only the strong stage
// finds them, and it sends no more than the blocks that differ.
TEST_F(repair_run_test, a_swap_that_the_sums_cannot_see_is_found_by_the_strong_stage) {
    bytes original = random_bytes(3 * 1024 * 1024, 7);
    bytes copy = original;
    original[2000000] = 'a';
    original[2000001] = 'b';
    copy[2000000] = 'b';
    copy[2000001] = 'a';
    write_file("original.bin", original);
    write_file("copy.bin", copy);
    const tool_result r = run_program(program::repair, {"original.bin", "copy.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(holds(r.out, round_line_start(4096, 0))) << r.out;
    EXPECT_TRUE(holds(r.out, "Strong stage: 1 of 3 ranges of 1048576 bytes and 1 block of 4096 "
                             "bytes in them differ; "))
        << r.out;
    EXPECT_TRUE(read_file("copy.bin") == original);
}

// The strong stage's ranges meet without a gap: two bytes swapped across the edge of the first
// range lie in one block of round 1 (block 349 of 3000 bytes), whose sum stays, and in two ranges
// and two blocks of the strong stage, which both differ and are both mended.
TEST_F(repair_run_test, a_swap_across_the_edge_of_two_ranges_is_mended_on_both_sides) {
    bytes original = random_bytes(3 * 1024 * 1024, 10);
    original[1048575] = 'a';
    original[1048576] = 'b';
    bytes copy = original;
    std::swap(copy[1048575], copy[1048576]);
    write_file("original.bin", original);
    write_file("copy.bin", copy);
    const tool_result r = run_program(program::repair, {"-B", "3000", "original.bin", "copy.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(holds(r.out, round_line_start(3000, 0))) << r.out;
    EXPECT_TRUE(holds(r.out, "\nStrong stage: 2 of 3 ranges of 1048576 bytes and 2 blocks of 4096 "
                             "bytes in them differ; "))
        << r.out;
    EXPECT_TRUE(holds(r.out, identical_line("copy.bin", "original.bin", original))) << r.out;
    EXPECT_TRUE(read_file("copy.bin") == original);
}

// A copy with nothing to change is not written: its bytes and its modification time stay.
TEST_F(repair_run_test, a_copy_with_nothing_to_change_is_not_written) {
    const bytes original = random_bytes(100000, 8);
    write_file("original.bin", original);
    write_file("copy.bin", original);
    const auto past = fs::last_write_time("copy.bin") - std::chrono::hours(24 * 400);
    fs::last_write_time("copy.bin", past);
    const tool_result r = run_program(program::repair, {"original.bin", "copy.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(holds(r.out, round_line_start(4096, 0))) << r.out;
    EXPECT_FALSE(holds(r.out, "Strong stage")) << r.out;
    EXPECT_EQ(fs::last_write_time("copy.bin"), past);
}

// A dry run finds what differs, through round 1 and where round 1 would not mend it all the
// strong stage, and writes nothing.
TEST_F(repair_run_test, a_dry_run_reports_what_differs_and_writes_nothing) {
    const bytes original = random_bytes(3 * 1024 * 1024, 9);
    bytes copy = original.substr(0, 2 * 1024 * 1024);
    copy[5] = static_cast<char>(copy[5] ^ 1);
    for (const char* option : {"-n", "--dry-run"}) {
        write_file("original.bin", original);
        write_file("copy.bin", copy);
        const auto past = fs::last_write_time("copy.bin") - std::chrono::hours(24);
        fs::last_write_time("copy.bin", past);
        const tool_result r = run_program(program::repair, {option, "original.bin", "copy.bin"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // Block 0 and the 256 blocks past the copy's end, which round 1 would mend whole: no
        // strong stage follows, as none follows in the real run.
        EXPECT_TRUE(holds(r.out, "Repairing copy.bin from original.bin (dry run: nothing is "
                                 "written)\n" +
                                     round_line_start(4096, 257)))
            << r.out;
        EXPECT_FALSE(holds(r.out, "Strong stage")) << r.out;
        EXPECT_TRUE(holds(r.out, "copy.bin differs from original.bin (2097152 bytes, the "
                                 "original 3145728); nothing was written\n"))
            << r.out;
        EXPECT_TRUE(read_file("copy.bin") == copy);
        EXPECT_EQ(fs::last_write_time("copy.bin"), past);
        EXPECT_EQ(files(), (names{"copy.bin", "original.bin"}));
    }
}

// A dry run tells the truth about the run it stands for: for every kind of damage at every block
// size it prints the very Round 1 and Strong stage lines that the real run then prints on the
// same files, counts of bytes included (its strong stage compares the original with the copy as
// round 1 would leave it), and leaves the copy as it was.
TEST_F(repair_run_test, a_dry_run_prints_the_stages_that_the_real_run_prints) {
    // Beside the table, damage that round 1 mends only in part, so that the strong stage compares
    // the original with a copy that round 1 changed, and a copy cut inside its last block by
    // zero bytes only, which round 1 extends with zero bytes.
    std::vector<damage_case> table = damage_table();
    const damage_case swap = table[5]; // a copy: the table grows below
    bytes zero_tail = swap.original;
    std::fill(zero_tail.end() - 40, zero_tail.end(), '\0');
    table.push_back({"swapped adjacent bytes and scattered bytes", swap.original,
                     flipped_every(swap.copy, 1234, 77777, 0x21), true});
    table.push_back(
        {"swapped adjacent bytes, truncated", swap.original, swap.copy.substr(0, 2500000), true});
    table.push_back({"zero bytes cut within the last block", zero_tail,
                     zero_tail.substr(0, zero_tail.size() - 30), false});
    for (const damage_case& d : table) {
        for (const std::uint32_t block_size : table_block_sizes) {
            const std::string where =
                std::string(d.what) + ", block size " + std::to_string(block_size);
            write_file("original.bin", d.original);
            write_file("copy.bin", d.copy);
            const std::vector<std::string> args{"-B", std::to_string(block_size), "original.bin",
                                                "copy.bin"};
            std::vector<std::string> dry_args{"-n"};
            dry_args.insert(dry_args.end(), args.begin(), args.end());
            const tool_result dry = run_program(program::repair, dry_args);
            EXPECT_EQ(dry.status, 0) << where << "\n" << dry.err;
            EXPECT_TRUE(read_file("copy.bin") == d.copy) << where;
            EXPECT_TRUE(
                holds(dry.out, dry_run_end_line("copy.bin", "original.bin", d.copy, d.original)))
                << where << "\n"
                << dry.out;
            const tool_result real = run_program(program::repair, args);
            EXPECT_EQ(real.status, 0) << where << "\n" << real.err;
            EXPECT_EQ(stage_lines(dry.out), stage_lines(real.out)) << where;
            EXPECT_TRUE(read_file("copy.bin") == d.original) << where;
        }
    }
}

// Each failure names the side and the file, with the system's text where there is one, and
// leaves the copy as it was and nothing beside either file.
TEST_F(repair_run_test, a_file_that_cannot_be_used_fails_the_run_and_changes_nothing) {
    fs::create_directory("folder");
    // A file of 4 GiB that holds no data: the formats can't describe it, and nothing reads it.
    { const stream_handle created(open_stream("big.bin", "wb")); }
    fs::resize_file("big.bin", std::uint64_t{1} << 32);
    const struct {
        const char* original;
        const char* copy;
        std::string err;
        int status;
        bool posix_only; // a folder opens as a file only on POSIX systems, where a file of 4 GiB
                         // that holds no data costs nothing
    } cases[] = {
        {"missing.bin", "copy.bin", "original missing.bin: " + system_text(ENOENT) + "\n", ENOENT,
         false},
        {"original.bin", "missing.bin", "copy missing.bin: " + system_text(ENOENT) + "\n", ENOENT,
         false},
        {"folder", "copy.bin", "original folder: not a regular file\n", 254, true},
        {"original.bin", "folder", "copy folder: not a regular file\n", 254, true},
        {"big.bin", "copy.bin",
         "original big.bin: 4 GiB or more, too large for the set's formats\n", 254, true},
        {"original.bin", "big.bin",
         "copy big.bin: 4 GiB or more, too large for the set's formats\n", 254, true},
    };
    for (const auto& c : cases) {
        if (c.posix_only && !a_folder_opens()) {
            continue;
        }
        write_file("original.bin", "0123456789");
        write_file("copy.bin", "0123X56789");
        const tool_result r = run_program(program::repair, {c.original, c.copy});
        EXPECT_EQ(r.status, c.status) << c.original << " " << c.copy << "\n" << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file("copy.bin"), "0123X56789");
        EXPECT_EQ(files(), (names{"big.bin", "copy.bin", "folder", "original.bin"}));
    }
    EXPECT_EQ(fs::file_size("big.bin"), std::uint64_t{1} << 32);
}

// The command line is read before any side is started: these runs start no server.
class repair_command_line_test : public temp_folder_test {};

TEST_F(repair_command_line_test, a_wrong_command_line_gets_the_usage_status) {
    write_file("original.bin", "0123456789");
    write_file("copy.bin", "0123X56789");
    const std::string usage_text = "Usage: talmerex-repair [OPTIONS] [--] ORIGINAL COPY\n"
                                   "Try 'talmerex-repair --help' for more information.\n";
    const struct {
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {{}, "missing ORIGINAL"},
        {{"original.bin"}, "missing COPY"},
        {{"a", "b", "c"}, "too many arguments"},
        {{"-B", "0", "original.bin", "copy.bin"},
         "block size '0' is not a count of bytes from 1 to 4294967295 (with K, M or G allowed)"},
        {{"--block-size=4X", "original.bin", "copy.bin"},
         "block size '4X' is not a count of bytes from 1 to 4294967295 (with K, M or G "
         "allowed)"},
        {{"-e", "ssh 'open", "original.bin", "copy.bin"},
         "remote shell 'ssh 'open' has no word or leaves a quote open"},
        {{"-e"}, "option '-e' requires an argument"},
        {{"--remote-program=", "original.bin", "copy.bin"}, "the remote program's name is empty"},
        {{"--dry-run=yes", "original.bin", "copy.bin"},
         "option '--dry-run' doesn't allow an argument"},
        {{"-x", "original.bin", "copy.bin"}, "unknown option '-x'"},
        {{"--timeout=1s", "original.bin", "copy.bin"},
         "timeout '1s' is not a count of seconds from 0 to 2147483647"},
        {{"--timeout=2147483648", "original.bin", "copy.bin"},
         "timeout '2147483648' is not a count of seconds from 0 to 2147483647"},
        // A single letter before a colon is a drive on Windows: these hosts have two.
        {{"ha:x", "hb:y"}, "ORIGINAL and COPY are both remote; one must be local"},
        {{"host:", "copy.bin"}, "'host:' names a host but no file on it"},
    };
    for (const auto& c : cases) {
        const tool_result r = run_program(program::repair, c.args);
        EXPECT_EQ(r.status, 253) << c.reason;
        EXPECT_EQ(r.err, "talmerex-repair: " + c.reason + "\n" + usage_text);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(read_file("copy.bin"), "0123X56789");
    const tool_result help = run_program(program::repair, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(holds(help.out, "Usage: talmerex-repair [OPTIONS] [--] ORIGINAL COPY\n"));
    const tool_result version = run_program(program::repair, {"--version"});
    EXPECT_EQ(version.out, "talmerex-repair 0.91b\n");
}

// "--" ends the options, so that a name with a leading dash is a file; a colon after a folder
// separator is part of a local name.
TEST_F(repair_run_test, names_that_look_like_options_or_hosts_are_local_files) {
    // Windows allows no colon in a file's name.
    const std::string copy = a_folder_opens() ? "a:copy" : "copy";
    write_file("-original", "0123456789");
    write_file(copy, "0123X56789");
    const tool_result r = run_program(program::repair, {"--", "-original", "./" + copy});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(copy), "0123456789");
}

// An operand with a colon before its first slash names a host even where a local file bears its
// name; a run that fails on that host then says how to write the local file. A remote shell that
// can't start fails the run without reaching anything.
TEST_F(repair_run_test, a_host_operand_that_is_also_a_local_file_gets_a_hint_when_it_fails) {
    if (!a_folder_opens()) {
        GTEST_SKIP() << "Windows allows no colon in a file's name";
    }
    write_file("original.bin", "0123456789");
    write_file("ab:copy", "0123X56789");
    write_file("ab:original", "0123456789");
    const std::string unreachable = "could not reach ab: /nonexistent/ssh: " + system_text(ENOENT);
    const struct {
        const char* original;
        const char* copy;
        std::string err;
    } cases[] = {
        {"original.bin", "ab:copy",
         unreachable + "\nab:copy names a file on the host ab; the local file of that name is "
                       "written ./ab:copy\n"},
        {"ab:original", "copy.bin",
         unreachable + "\nab:original names a file on the host ab; the local file of that name "
                       "is written ./ab:original\n"},
        // No local file of that name: no hint.
        {"original.bin", "ab:missing", unreachable + "\n"},
    };
    for (const auto& c : cases) {
        write_file("copy.bin", "0123X56789");
        const tool_result r =
            run_program(program::repair, {"-e", "/nonexistent/ssh", c.original, c.copy});
        EXPECT_EQ(r.status, 251) << c.original << " " << c.copy;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file("ab:copy"), "0123X56789");
    }
}

} // namespace
