// End-to-end runs of the built tool in a temporary folder: standard output, standard error, the
// exit status and the files left behind, checked together.
#include "harness.h"

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class run_test : public temp_folder_test {};

TEST_F(run_test, any_other_number_of_arguments_prints_the_usage) {
    write_file("data.bin", "abc");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"data.bin", "data.bin"}, {"a", "b", "c"}}) {
        const tool_result r = run_tool(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, banner + usage);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(files(), names{"data.bin"});
}

TEST_F(run_test, an_original_that_does_not_open_is_reported_with_the_system_error) {
    const tool_result r = run_tool({"missing.bin"});
    EXPECT_EQ(r.status, ENOENT);
    EXPECT_EQ(r.out, banner);
    EXPECT_EQ(r.err, "missing.bin: " + system_text(ENOENT) + "\n");

    const tool_result empty = run_tool({""});
    EXPECT_EQ(empty.status, ENOENT);
    EXPECT_EQ(empty.err, system_text(ENOENT) + "\n");
    EXPECT_TRUE(files().empty());
}

TEST_F(run_test, a_missing_checksum_file_is_reported_before_any_parts_file_exists) {
    write_file("data.bin", "abc");
    const tool_result r = run_tool({"data.bin"});
    EXPECT_EQ(r.status, ENOENT);
    EXPECT_EQ(r.out, banner);
    EXPECT_EQ(r.err, "data.pcs: " + system_text(ENOENT) + "\n");
    EXPECT_EQ(files(), names{"data.bin"});
}

TEST_F(run_test, an_argument_that_names_a_companion_file_is_refused) {
    write_file("DATA.PCS", "checksums");
    const tool_result pcs = run_tool({"DATA.PCS"});
    EXPECT_EQ(pcs.status, 255);
    EXPECT_EQ(pcs.out, banner + not_an_original("pcs"));
    EXPECT_EQ(pcs.err, "");
    // The name alone decides, whatever kind of file it names, once it opens (on Windows a folder
    // doesn't).
    if (a_folder_opens()) {
        fs::remove("DATA.PCS");
        fs::create_directory("DATA.PCS");
        const tool_result folder_pcs = run_tool({"DATA.PCS"});
        EXPECT_EQ(folder_pcs.status, 255);
        EXPECT_EQ(folder_pcs.out, pcs.out);
    }
    fs::remove("DATA.PCS");
    // Where case doesn't matter, it would be the checksum file of data.Prt below as well.
    fs::remove("DATA.PCS");

    // data.Prt is refused only once it and its checksum file open, and it is never emptied.
    const tool_result prt_missing = run_tool({"data.Prt"});
    EXPECT_EQ(prt_missing.status, ENOENT);
    EXPECT_EQ(prt_missing.err, "data.Prt: " + system_text(ENOENT) + "\n");
    write_file("data.Prt", "parts");
    const tool_result pcs_missing = run_tool({"data.Prt"});
    EXPECT_EQ(pcs_missing.status, ENOENT);
    EXPECT_EQ(pcs_missing.err, "data.pcs: " + system_text(ENOENT) + "\n");
    write_file("data.pcs", le32(4));
    const tool_result prt = run_tool({"data.Prt"});
    EXPECT_EQ(prt.status, 255);
    EXPECT_EQ(prt.out, banner + not_an_original("prt"));
    EXPECT_EQ(read_file("data.Prt"), "parts");
}

// Every block whose checksum differs goes into the parts file, and so does every block of a short
// checksum file that has no complete checksum: that is what repairs a truncated copy.
TEST_F(run_test, writes_the_differing_blocks_into_the_parts_file) {
    const bytes original = "0123456789";
    const struct {
        bytes checksums;
        bytes parts;
        std::string warning;
    } cases[] = {
        // Only the second block differs: 12 bytes.
        {le32(4) + le32(model_checksum("0123")) + le32(1) + le32(model_checksum("89")),
         le32(4) + le32(4) + "4567", ""},
        // Only the final partial block differs: 10 bytes.
        {le32(4) + le32(model_checksum("0123")) + le32(model_checksum("4567")) + le32(7),
         le32(4) + le32(8) + "89", ""},
        // One whole checksum and half of the next: blocks 1 and 2 have none.
        {le32(4) + le32(model_checksum("0123")) + "\x01\x02",
         le32(4) + le32(4) + "4567" + le32(8) + "89",
         "warning: data.pcs ends early: 2 blocks had no checksum and count as differing\n"
         "warning: data.pcs ends in 2 stray bytes after its last whole checksum\n"},
        {le32(4) + le32(model_checksum("0123")) + le32(model_checksum("4567")),
         le32(4) + le32(8) + "89",
         "warning: data.pcs ends early: 1 block had no checksum and counts as differing\n"},
    };
    for (const auto& c : cases) {
        write_file("data.bin", original);
        write_file("data.pcs", c.checksums);
        const tool_result r = run_tool({"data.bin"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, banner + progress(4) + generated);
        EXPECT_EQ(r.err, c.warning);
        EXPECT_EQ(read_file("data.prt"), c.parts);
        EXPECT_EQ(files(), (names{"data.bin", "data.pcs", "data.prt"}));
    }
}

TEST_F(run_test, no_difference_deletes_any_parts_file_of_that_name) {
    const bytes original = random_bytes(1000, 5);
    write_file("data.bin", original);
    write_file("data.pcs", make_checksum_file(original, 64));
    write_file("data.prt", "an earlier parts file");
    const tool_result r = run_tool({"data.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner + progress(64) + no_mismatch);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(files(), (names{"data.bin", "data.pcs"}));
}

TEST_F(run_test, an_empty_original_has_no_blocks_to_differ) {
    write_file("data.bin", "");
    write_file("data.pcs", le32(512));
    const tool_result r = run_tool({"data.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner + progress(512) + no_mismatch);
    EXPECT_EQ(files(), (names{"data.bin", "data.pcs"}));
}

TEST_F(run_test, a_block_size_of_two_gib_or_more_shows_as_negative) {
    write_file("data.bin", "xyz");
    write_file("data.pcs", le32(0x80000000u) + le32(1));
    const tool_result r = run_tool({"data.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner + progress(-2147483648L) + generated);
    EXPECT_EQ(read_file("data.prt"), le32(0x80000000u) + le32(0) + "xyz");
}

TEST_F(run_test, a_checksum_file_without_a_usable_block_size_is_refused_untouched) {
    for (const bytes& header :
         {bytes(), bytes("\x04"), bytes("\x04\x00\x00", 3), le32(0), le32(0) + le32(7)}) {
        write_file("data.bin", "0123456789");
        write_file("data.pcs", header);
        write_file("data.prt", "an earlier parts file");
        const tool_result r = run_tool({"data.bin"});
        EXPECT_EQ(r.status, 254);
        EXPECT_EQ(r.out, banner);
        EXPECT_EQ(r.err, header.size() < 4 ? "data.pcs: too short to hold a block size\n"
                                           : "data.pcs: block size is 0\n");
        EXPECT_EQ(read_file("data.prt"), "an earlier parts file");
        EXPECT_EQ(files(), (names{"data.bin", "data.pcs", "data.prt"}));
    }
}

TEST_F(run_test, a_longer_copy_is_reported_with_the_size_to_cut_it_to) {
    const bytes original = "0123456789";
    write_file("data.bin", original);
    write_file("data.pcs", make_checksum_file(original + "surplus", 4));
    const tool_result r = run_tool({"data.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner + progress(4) + generated);
    EXPECT_EQ(r.err, "warning: data.pcs holds 2 checksums more than data.bin has blocks: the "
                     "copy is longer; cut the repaired copy to 10 bytes\n");
    // The last block's checksum covered 2 bytes of the copy and 2 of its surplus.
    EXPECT_EQ(read_file("data.prt"), le32(4) + le32(8) + "89");
}

// Only whole checksums count as surplus: bytes that end the checksum file inside one are stray,
// and warned of as such.
TEST_F(run_test, a_partial_checksum_at_the_end_is_no_surplus) {
    const bytes original = "0123456789";
    const struct {
        bytes checksums;
        std::string err;
    } cases[] = {
        {make_checksum_file(original, 4) + "\x01\x02",
         "warning: data.pcs ends in 2 stray bytes after its last whole checksum\n"},
        {make_checksum_file(original + "0123", 4) + "\x01\x02\x03",
         "warning: data.pcs holds 1 checksum more than data.bin has blocks: the copy is longer; "
         "cut the repaired copy to 10 bytes\n"
         "warning: data.pcs ends in 3 stray bytes after its last whole checksum\n"},
    };
    for (const auto& c : cases) {
        write_file("data.bin", original);
        write_file("data.pcs", c.checksums);
        const tool_result r = run_tool({"data.bin"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err) << c.checksums.size() << " bytes";
    }
}

// 1 to 3 bytes after the last whole checksum are the sign of a damaged or wrong checksum file: a
// warning says so, after the other warnings of the inputs, and the run is what it would be
// without them. Where too few checksums are stored, both warnings stand.
TEST_F(run_test, stray_bytes_after_the_last_whole_checksum_are_warned_of) {
    const bytes original = "0123456789";
    const bytes all = make_checksum_file(original, 4);
    const bytes one = le32(4) + le32(model_checksum("0123"));
    const std::string ends_early =
        "warning: data.pcs ends early: 2 blocks had no checksum and count as differing\n";
    const struct {
        bytes checksums;
        std::string out;
        std::string err;
    } cases[] = {
        {all + "\xFF", no_mismatch,
         "warning: data.pcs ends in 1 stray byte after its last whole checksum\n"},
        {all + bytes("\0\0", 2), no_mismatch,
         "warning: data.pcs ends in 2 stray bytes after its last whole checksum\n"},
        {all + "abc", no_mismatch,
         "warning: data.pcs ends in 3 stray bytes after its last whole checksum\n"},
        {one + "\x01", generated,
         ends_early + "warning: data.pcs ends in 1 stray byte after its last whole checksum\n"},
        {one + "\x01\x02\x03", generated,
         ends_early + "warning: data.pcs ends in 3 stray bytes after its last whole checksum\n"},
        {all, no_mismatch, ""},
        {one, generated, ends_early},
    };
    for (const auto& c : cases) {
        write_file("data.bin", original);
        write_file("data.pcs", c.checksums);
        const tool_result r = run_tool({"data.bin"});
        EXPECT_EQ(r.status, 0) << c.checksums.size() << " bytes";
        EXPECT_EQ(r.out, banner + progress(4) + c.out) << c.checksums.size() << " bytes";
        EXPECT_EQ(r.err, c.err) << c.checksums.size() << " bytes";
        if (c.out == generated) {
            EXPECT_EQ(read_file("data.prt"), le32(4) + le32(4) + "4567" + le32(8) + "89");
        } else {
            EXPECT_EQ(files(), (names{"data.bin", "data.pcs"}));
        }
    }
}

// The original's kind and size are checked before the checksum file opens: with none beside it,
// the original is still refused for what it is.
TEST_F(run_test, a_directory_as_the_original_is_refused) {
    const expected_refusal refused = folder_as_original("data.bin");
    fs::create_directory("data.bin");
    for (const bool checksum_file : {true, false}) {
        if (checksum_file) {
            write_file("data.pcs", le32(4));
        } else {
            fs::remove("data.pcs");
        }
        const tool_result r = run_tool({"data.bin"});
        EXPECT_EQ(r.status, refused.status) << checksum_file;
        EXPECT_EQ(r.out, banner) << checksum_file;
        EXPECT_EQ(r.err, refused.err) << checksum_file;
        EXPECT_EQ(files(), (checksum_file ? names{"data.bin", "data.pcs"} : names{"data.bin"}));
    }
}

TEST_F(run_test, an_original_of_four_gib_is_refused_without_being_read) {
    { std::ofstream("data.bin", std::ios::binary); }
    std::error_code error;
    fs::resize_file("data.bin", 4294967296u, error);
    if (error) {
        GTEST_SKIP() << "no sparse 4 GiB file here: " << error.message();
    }
    // Before the checksum file opens: without one the size is still what is refused.
    for (const bool checksum_file : {true, false}) {
        if (checksum_file) {
            write_file("data.pcs", le32(1 << 20));
        } else {
            fs::remove("data.pcs");
        }
        const tool_result r = run_tool({"data.bin"});
        EXPECT_EQ(r.status, 254) << checksum_file;
        EXPECT_EQ(r.out, banner) << checksum_file;
        EXPECT_EQ(r.err, "data.bin: 4 GiB or more, too large for a parts file\n") << checksum_file;
        EXPECT_EQ(files(), (checksum_file ? names{"data.bin", "data.pcs"} : names{"data.bin"}));
    }
    fs::remove("data.bin");
}

// The other tools' side: a checksum file made from a damaged copy, and the parts file applied to
// it, must give back the original wherever the checksum sees the damage.
TEST_F(run_test, a_damaged_copy_is_repaired_by_the_parts_file) {
    const bytes original = random_bytes(100000, 11);
    bytes flipped = original;
    // Each change adds 1 or -255 to its block's sum, so that no two of them can cancel.
    for (std::size_t at : {0u, 4095u, 4096u, 50000u, 99999u}) {
        flipped[at] = static_cast<char>(flipped[at] + 1);
    }
    const struct {
        const char* what;
        bytes copy;
        std::uint32_t block_size;
    } cases[] = {
        {"bytes flipped", flipped, 4096},
        {"bytes flipped, odd block size", flipped, 1000},
        {"truncated inside a block", original.substr(0, 70001), 4096},
        {"truncated to nothing", "", 512},
        {"zeroed tail", original.substr(0, 90000) + bytes(10000, '\0'), 333},
    };
    for (const auto& c : cases) {
        write_file("data.bin", original);
        write_file("data.pcs", make_checksum_file(c.copy, c.block_size));
        const tool_result r = run_tool({"data.bin"});
        ASSERT_EQ(r.status, 0) << c.what << r.err;
        EXPECT_EQ(r.out, banner + progress(c.block_size) + generated) << c.what;
        const bytes parts = read_file("data.prt");
        EXPECT_EQ(parts, expected_parts_file(original, read_file("data.pcs"))) << c.what;
        EXPECT_TRUE(apply_parts(c.copy, parts) == original) << c.what;
        EXPECT_EQ(files(), (names{"data.bin", "data.pcs", "data.prt"})) << c.what;
    }
}

} // namespace
