// End-to-end runs of the built talmerex-checksum in a temporary folder: its command line, its
// refusals, the checksum file byte for byte and its life (an earlier file replaced with its
// permissions kept, nothing left behind), and the round trip in which talmerex reads the file it
// makes: the parts file made from the original against a damaged copy's checksum file repairs
// that copy.
#include "block_scan.h"

#include "harness.h"

#include <cerrno>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

// Each test builds its files in the fixture's temporary folder, starts the real program through
// run_program, and compares exit status, standard output, standard error and the folder's listing
// with exact expected values. The helpers below build the expected texts, so a change to a message
// is made in one place for the tests that share it. Expected checksum files come from hand-worked
// bytes in one test and from make_checksum_file in others. The last test goes further and feeds
// the written file to the block scan and to talmerex.
class checksum_run_test : public temp_folder_test {};

// Ends each command-line refusal, after the line that names the fault. The refusals of a copy's
// name, kind or size do not carry it.
const std::string usage_tail = "Usage: talmerex-checksum [--] COPY [BLOCK_SIZE]\n"
                               "Try 'talmerex-checksum --help' for more information.\n";

// Quotes the argument exactly as typed, so an empty one shows as '' and " 4" keeps its space.
std::string block_size_refused(const std::string& text) {
    return "talmerex-checksum: block size '" + text +
           "' is not a count of bytes from 1 to 4294967295 (with K, M or G allowed)\n" + usage_tail;
}

// The block size is a long long because the tests pass values up to 4294967295, beyond a 32-bit
// signed integer. Only a count of exactly 1 takes the singular; an empty copy gives "0 checksums".
std::string written(long long block_size, const std::string& name, std::size_t checksums) {
    return "Computing checksums (block size = " + std::to_string(block_size) + ")...complete\n" +
           name + " has been written: " + std::to_string(checksums) +
           (checksums == 1 ? " checksum\n" : " checksums\n");
}

// Status 253 marks a wrong command line. The limits are tested from just outside: 4G is 4 *
// 1073741824 = 4294967296, one more than the largest block size. "-1" is read as an option, not as
// a number. An unknown option ahead of --help is still refused, and missing.bin with a bad block
// size gets the block size message, so the command line is judged before the copy is opened.
TEST_F(checksum_run_test, a_wrong_command_line_prints_the_usage_on_standard_error) {
    write_file("data.bin", "abc");
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, "talmerex-checksum: missing COPY\n" + usage_tail},
        {{"--"}, "talmerex-checksum: missing COPY\n" + usage_tail},
        {{"data.bin", "4", "x"}, "talmerex-checksum: too many arguments\n" + usage_tail},
        {{"-x"}, "talmerex-checksum: unknown option '-x'\n" + usage_tail},
        {{"data.bin", "--bogus", "--help"},
         "talmerex-checksum: unknown option '--bogus'\n" + usage_tail},
        {{"data.bin", "-1"}, "talmerex-checksum: unknown option '-1'\n" + usage_tail},
        {{"data.bin", "0"}, block_size_refused("0")},
        {{"data.bin", ""}, block_size_refused("")},
        {{"data.bin", "4G"}, block_size_refused("4G")},
        {{"data.bin", "4294967296"}, block_size_refused("4294967296")},
        {{"data.bin", "1k"}, block_size_refused("1k")},
        {{"data.bin", "0x10"}, block_size_refused("0x10")},
        {{"data.bin", " 4"}, block_size_refused(" 4")},
        {{"missing.bin", "1KB"}, block_size_refused("1KB")},
    };
    for (const auto& c : cases) {
        const tool_result r = run_program(program::checksum, c.args);
        // The last argument labels a failure; the empty list needs its own label because back() on
        // an empty vector is undefined.
        const std::string shown = c.args.empty() ? "(none)" : c.args.back();
        EXPECT_EQ(r.status, 253) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(r.err, c.err) << shown;
    }
    // No case may leave a data.pcs behind, even those whose copy exists.
    EXPECT_EQ(files(), names{"data.bin"});
}

// Neither option needs a usable copy: data.bin does not exist here. --help also wins over the
// unknown option after it, the reverse of the "--bogus", "--help" case above, so the first of the
// two decides.
TEST_F(checksum_run_test, help_and_version_go_to_standard_output) {
    const tool_result version = run_program(program::checksum, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "talmerex-checksum 0.91b\n");
    EXPECT_EQ(version.err, "");

    const tool_result help = run_program(program::checksum, {"data.bin", "--help", "--bogus"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can match only at the start, so this checks a prefix without fixing
    // the rest of the help text.
    EXPECT_EQ(help.out.rfind("Usage: talmerex-checksum [--] COPY [BLOCK_SIZE]\n\n", 0), 0u)
        << help.out;
    EXPECT_NE(help.out.find("253"), std::string::npos);
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(files().empty());
}

// System errors end the run with the error number itself as the status, ENOENT for a missing copy,
// while a name refused by its extension gives 255. The extension counts in upper case too.
TEST_F(checksum_run_test, an_unusable_copy_is_refused_before_anything_is_created) {
    // What a folder in place of a file yields differs between systems, so the expected status and
    // text come from the harness instead of constants.
    const expected_refusal folder_refusal = folder_as_original("folder");
    const std::string folder_err = folder_refusal.err;
    const int folder_status = folder_refusal.status;
    const int pcs_folder_error = folder_in_the_way();
    const expected_refusal blocked_refusal = folder_as_original("blocked");
    write_file("DATA.PCS", "x");
    write_file("take.pcs.bin", "x");
    write_file("copy.bin", "abc");
    // A parts file beside an earlier checksum file, which its checksums would replace.
    write_file("part.PRT", "x");
    write_file("part.pcs", "an earlier checksum file");
    fs::create_directory("folder");
    // A folder sits where copy.bin's checksum file would go, so the copy is fine and only its
    // output can't be made.
    fs::create_directory("copy.pcs");
    fs::create_directory("blocked");
    fs::create_directory("blocked.pcs");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"missing.bin"}, ENOENT, "missing.bin: " + system_text(ENOENT) + "\n"},
        // The copy opens first, as talmerex's original does: a missing one is not there.
        {{"missing.pcs"}, ENOENT, "missing.pcs: " + system_text(ENOENT) + "\n"},
        {{"DATA.PCS"}, 255, "DATA.PCS: names a checksum file, not a copy\n"},
        {{"DATA.PCS", "4"}, 255, "DATA.PCS: names a checksum file, not a copy\n"},
        {{"part.PRT"}, 255, "part.PRT: names a parts file, not a copy\n"},
        {{"folder"}, folder_status, folder_err},
        {{"copy.bin"}, pcs_folder_error, "copy.pcs: " + system_text(pcs_folder_error) + "\n"},
        // The copy's kind comes before the checksum file's name: a folder at both names.
        {{"blocked"}, blocked_refusal.status, blocked_refusal.err},
    };
    for (const auto& c : cases) {
        const tool_result r = run_program(program::checksum, c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into several macro arguments.
    EXPECT_EQ(files(), (names{"DATA.PCS", "blocked", "blocked.pcs", "copy.bin", "copy.pcs",
                              "folder", "part.PRT", "part.pcs", "take.pcs.bin"}));
    // The folder in the way must also stay empty: nothing may be written inside it instead.
    EXPECT_TRUE(fs::is_empty("copy.pcs"));
    EXPECT_EQ(read_file("part.pcs"), "an earlier checksum file");
}

// The formats end at 4 GiB - 1: a larger copy is refused unread, before anything is created.
TEST_F(checksum_run_test, a_copy_of_four_gib_is_refused_before_anything_is_created) {
    // resize_file works only on an existing file, so an empty one is made first. The size is 2^32,
    // the smallest that is refused.
    write_file("data.bin", "");
    std::error_code error;
    // The overload with an error code doesn't throw, so a file system that can't hold such a file
    // skips the test instead of failing it.
    fs::resize_file("data.bin", 4294967296u, error);
    if (error) {
        GTEST_SKIP() << "no sparse 4 GiB file here: " << error.message();
    }
    const tool_result r = run_program(program::checksum, {"data.bin"});
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "data.bin: 4 GiB or more, too large for a checksum file\n");
    EXPECT_EQ(files(), names{"data.bin"});
    fs::remove("data.bin");
}

// Bytes are summed as signed values, and each sum is stored as 32 bits, low byte first. With
// blocks of 4, ff ff ff ff gives -4 (fc ff ff ff), 01 ff 80 7f gives 1 - 1 - 128 + 127 = -1 (ff ff
// ff ff), and the partial block 80 80 gives -256 (00 ff ff ff). The block size leads the file as
// 04 00 00 00.
TEST_F(checksum_run_test, writes_the_checksum_file_byte_for_byte) {
    write_file("data.bin", "\xff\xff\xff\xff\x01\xff\x80\x7f\x80\x80");
    const tool_result r = run_program(program::checksum, {"data.bin", "4"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, written(4, "data.pcs", 3));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file("data.pcs"),
              bytes("\x04\x00\x00\x00\xfc\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff", 16));
    EXPECT_EQ(files(), (names{"data.bin", "data.pcs"}));
}

// Only the last extension is replaced: -odd.tar.gz becomes -odd.tar.pcs.
TEST_F(checksum_run_test, block_sizes_and_names_as_typed) {
    // Names in another script and one that starts with "-" behind "--"; the default block size,
    // suffixes, one larger than the copy, and one larger than the read span.
    const bytes copy = random_bytes(700001, 4);
    const struct {
        std::vector<std::string> args;
        std::string name;
        std::string checksum_name;
        std::uint32_t block_size;
    } cases[] = {
        {{"data.bin"}, "data.bin", "data.pcs", 4096},
        {{"data.bin", "1"}, "data.bin", "data.pcs", 1},
        {{"data.bin", "1000"}, "data.bin", "data.pcs", 1000},
        {{"data.bin", "3K"}, "data.bin", "data.pcs", 3072},
        {{"data.bin", "1M"}, "data.bin", "data.pcs", 1u << 20},
        {{"data.bin", "4294967295"}, "data.bin", "data.pcs", 4294967295u},
        {{"data.bin", "300001"}, "data.bin", "data.pcs", 300001},
        {{"--", "-odd.tar.gz", "4K"}, "-odd.tar.gz", "-odd.tar.pcs", 4096},
        {{"\xd0\xbe\xd1\x82\xd1\x87\xd1\x91\xd1\x82.bin", "64"},
         "\xd0\xbe\xd1\x82\xd1\x87\xd1\x91\xd1\x82.bin",
         "\xd0\xbe\xd1\x82\xd1\x87\xd1\x91\xd1\x82.pcs",
         64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.block_size));
        // The names are UTF-8 bytes; u8path turns them into the system's own path encoding, which
        // a plain string would not do everywhere.
        write_file(fs::u8path(c.name), copy);
        const tool_result r = run_program(program::checksum, c.args);
        EXPECT_EQ(r.status, 0);
        const bytes expected = make_checksum_file(copy, c.block_size);
        // The checksum count follows from the file's size: 4 bytes of block size, then 4 per
        // block. 700001 bytes at 4096 make 171 blocks, a file of 688 bytes, and (688 - 4) / 4 =
        // 171.
        EXPECT_EQ(r.out, written(c.block_size, c.checksum_name, (expected.size() - 4) / 4));
        EXPECT_EQ(r.err, "");
        // Compared inside EXPECT_TRUE, so a mismatch doesn't print the contents, which at block
        // size 1 are some 2.8 MB.
        EXPECT_TRUE(read_file(fs::u8path(c.checksum_name)) == expected);
        EXPECT_EQ(files().size(), 2u);
        // Both files go before the next case, or the count of two would fail as soon as the name
        // changes.
        fs::remove(fs::u8path(c.name));
        fs::remove(fs::u8path(c.checksum_name));
    }
}

// An empty copy is no error: its checksum file holds the block size alone. For "abc" in one block
// the sum is 97 + 98 + 99 = 294, although the block size is far larger than the copy.
TEST_F(checksum_run_test, an_empty_copy_and_a_single_block) {
    write_file("empty.bin", "");
    const tool_result empty = run_program(program::checksum, {"empty.bin"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, written(4096, "empty.pcs", 0));
    EXPECT_EQ(read_file("empty.pcs"), le32(4096));

    write_file("one.bin", "abc");
    const tool_result one = run_program(program::checksum, {"one.bin", "2G"});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.out, written(2147483648, "one.pcs", 1));
    EXPECT_EQ(read_file("one.pcs"), le32(2147483648u) + le32(294));
}

TEST_F(checksum_run_test, an_earlier_checksum_file_is_replaced_and_keeps_its_permissions) {
    write_file("data.bin", "abcdefgh");
    // At 32 bytes this is longer than the 12 that replace it (block size and two checksums), so a
    // file overwritten without being cut would show its old tail.
    write_file("data.pcs", "an earlier, longer checksum file");
    fs::permissions("data.pcs", fs::perms::owner_read | fs::perms::owner_write);
    const tool_result r = run_program(program::checksum, {"data.bin", "4"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file("data.pcs"), make_checksum_file("abcdefgh", 4));
    // The permissions are compared only where the system really keeps such bits.
    if (permission_bits_hold()) {
        EXPECT_EQ(fs::status("data.pcs").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_EQ(files(), (names{"data.bin", "data.pcs"}));
}

// The parts generator as the checksum file's reader: its block size check and its scan, the code
// that talmerex runs, against the checksum file that the tool wrote for a damaged copy.
bytes parts_from(const std::string& original_name, const std::string& checksum_name) {
    // Declared outside the inner scope because the block size is needed again after the streams
    // are closed.
    header_result header;
    {
        const stream_handle original = open_stream(original_name, "rb");
        const stream_handle checksums = open_stream(checksum_name, "rb");
        const stream_handle parts = open_stream("scan.prt", "wb");
        // This must come before the scan: it takes the block size off the front of the same stream
        // from which scan_blocks then reads the checksums.
        header = read_block_size(checksums.get());
        EXPECT_EQ(header.status, header_status::ok);
        const auto size = static_cast<std::uint32_t>(fs::file_size(original_name));
        const scan_result scan =
            scan_blocks(original.get(), checksums.get(), parts.get(), size, header.block_size);
        EXPECT_EQ(scan.failure, scan_failure::none);
        EXPECT_EQ(scan.blocks_without_checksum, 0u);
    }
    // Read only after the inner scope has closed the streams, so that buffered records have
    // reached the file.
    const bytes records = read_file("scan.prt");
    fs::remove("scan.prt");
    // The scan writes records only; the block size in front makes them a whole parts file.
    return le32(header.block_size) + records;
}

// The original's 1000003 bytes leave a partial last block at every size but 1: 3 bytes at 1000,
// 100003 at 300000.
TEST_F(checksum_run_test, talmerex_reads_the_checksum_file_and_its_parts_file_repairs_the_copy) {
    for (const std::uint32_t block_size : {1u, 4u, 4096u, 1000u, 300000u}) {
        SCOPED_TRACE(block_size);
        const bytes original = random_bytes(1000003, block_size);
        const bytes damaged = damaged_copy(original, block_size, 6);
        write_file("copy.bin", damaged);
        const tool_result r =
            run_program(program::checksum, {"copy.bin", std::to_string(block_size)});
        // ASSERT ends the test here, since the steps below need copy.pcs.
        ASSERT_EQ(r.status, 0) << r.err;
        write_file("original.bin", original);
        const bytes parts = parts_from("original.bin", "copy.pcs");
        // The parts are checked twice: against a file computed in memory from both versions, then
        // by applying them to the damaged copy.
        EXPECT_TRUE(parts ==
                    expected_parts_file(original, make_checksum_file(damaged, block_size)));
        EXPECT_TRUE(apply_parts(damaged, parts) == original);
        // And talmerex itself, run on the original beside the damaged copy's checksum file.
        fs::rename("copy.pcs", "original.pcs");
        // Only the original's name is given, so the checksum file has to carry the matching name
        // original.pcs, hence the rename.
        const tool_result scanned = run_tool({"original.bin"});
        EXPECT_EQ(scanned.status, 0) << scanned.err;
        EXPECT_TRUE(read_file("original.prt") == parts);
        // Removed so that a later round can't find this round's output in place of its own.
        fs::remove("original.prt");
        fs::remove("original.pcs");
    }
}

} // namespace
