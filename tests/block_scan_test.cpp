/*
 * Checks the block scan from its small parts upwards: little-endian numbers, the signed byte sum,
 * block counting and the block size header come first, then whole scans over real files. The scan
 * tests write an original and a checksum file, run scan_blocks on open streams, and compare its
 * records with hand-written bytes or with the model's parts file. The checksum stream must stand
 * just behind the four-byte header when a scan starts, so scan_files reads the header first and
 * the failure test seeks past it.
 */
#include "block_scan.h"

#include "harness.h"
#include "model.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The pointer borrows the string's own buffer, so it is valid only while `data` lives and is not
// resized.
const unsigned char* as_bytes(const bytes& data) {
    return reinterpret_cast<const unsigned char*>(data.data());
}

TEST(le32, encodes_and_decodes_low_byte_first) {
    const struct {
        std::uint32_t value;
        unsigned char bytes[4];
    } cases[] = {
        {0x12345678u, {0x78, 0x56, 0x34, 0x12}},
        {0xFFFFFFFCu, {0xFC, 0xFF, 0xFF, 0xFF}},
        {0x80000000u, {0x00, 0x00, 0x00, 0x80}},
        {1u, {0x01, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get_le32(c.bytes), c.value);
        unsigned char out[4] = {};
        // Encoding is checked apart from decoding: a pair that both used the wrong byte order
        // would pass a mere round trip.
        put_le32(out, c.value);
        EXPECT_EQ(0, std::memcmp(out, c.bytes, 4)) << std::hex << c.value;
    }
}

// A byte from 0x80 up counts as its value minus 256, so "\x80\x7f\xc0\x40" gives -128 + 127 - 64 +
// 64 = -1.
TEST(block_checksum, adds_bytes_as_signed_with_wrap_around) {
    const struct {
        bytes data;
        std::int32_t expected;
    } cases[] = {
        {"", 0},
        {"abc", 294},
        {"\x7f", 127},
        {"\x80", -128},
        {"\xff\xff\xff\xff", -4},
        {"\x01\xff", 0},
        {"\x80\x7f\xc0\x40", -1},
        {bytes(1000, '\x90'), -112000},
        // 16909321 * 127 passes 2^31 - 1 and wraps to a negative sum ...
        {bytes(16909321, '\x7f'), -2147483529},
        // ... and 16777217 * -128 passes -2^31 and wraps to a positive one.
        {bytes(16777217, '\x80'), 2147483520},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(block_checksum(as_bytes(c.data), c.data.size()), c.expected)
            << "length " << c.data.size();
    }
}

TEST(block_checksum, agrees_with_the_model_at_every_length_and_alignment) {
    // Starts 0 to 16 move the pointer through all offsets within 16 bytes. The length step of 13
    // shares no factor with 16, so the lengths leave changing remainders for code that sums in
    // wide steps.
    const bytes data = random_bytes(300, 7);
    for (std::size_t start = 0; start < 17; ++start) {
        for (std::size_t length = 0; start + length <= data.size(); length += 13) {
            // The cast keeps the 32 bits as they are, so a negative sum compares equal to the
            // model's unsigned one.
            EXPECT_EQ(static_cast<std::uint32_t>(block_checksum(as_bytes(data) + start, length)),
                      model_checksum(data.substr(start, length)));
        }
    }
}

TEST(block_count, counts_a_final_partial_block) {
    EXPECT_EQ(block_count(0, 4), 0u);
    EXPECT_EQ(block_count(10, 4), 3u);
    EXPECT_EQ(block_count(12, 4), 3u);
    EXPECT_EQ(block_count(3, 4), 1u);
    EXPECT_EQ(block_count(0xFFFFFFFFu, 1), 0xFFFFFFFFu);
    // Rounding up by size + block - 1 in 32 bits would wrap here to 0xFFFFFFFD and give 0 blocks
    // instead of 1.
    EXPECT_EQ(block_count(0xFFFFFFFFu, 0xFFFFFFFFu), 1u);
}

struct file_closer {
    // unique_ptr calls its deleter only for a non-null pointer, so a failed open never reaches
    // fclose.
    void operator()(std::FILE* file) const {
        std::fclose(file);
    }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

// A failed open yields an empty handle and no other report; the tests pass the pointer on without
// checking it.
file_handle open_file(const char* name, const char* mode) {
    return file_handle(std::fopen(name, mode));
}

class read_block_size_test : public temp_folder_test {};

TEST_F(read_block_size_test, refuses_a_missing_or_zero_block_size) {
    // The three-byte case gives its length explicitly, because its zero bytes would otherwise end
    // the string after 0x04. Sizes with the top bit set are valid: only zero is refused.
    const struct {
        bytes content;
        header_status status;
        std::uint32_t block_size;
    } cases[] = {
        {"", header_status::too_short, 0},
        {"\x04", header_status::too_short, 0},
        {bytes("\x04\x00\x00", 3), header_status::too_short, 0},
        {le32(0), header_status::zero_block, 0},
        {le32(0) + le32(5), header_status::zero_block, 0},
        {le32(4), header_status::ok, 4},
        {le32(0x80000000u) + "rest", header_status::ok, 0x80000000u},
    };
    for (const auto& c : cases) {
        write_file("data.pcs", c.content);
        // Declared inside the loop, so the file is closed again before the next case rewrites it.
        const file_handle file = open_file("data.pcs", "rb");
        const header_result result = read_block_size(file.get());
        EXPECT_EQ(result.status, c.status) << c.content.size() << " bytes";
        if (c.status == header_status::ok) {
            EXPECT_EQ(result.block_size, c.block_size);
            // The stream is left at the first checksum, which is where scan_blocks has to begin
            // reading.
            EXPECT_EQ(std::ftell(file.get()), 4);
        }
    }
}

// Runs the scan over real files and returns the records it wrote.
struct scan_run {
    scan_result result;
    bytes records;
    long checksum_position = 0;
};

// `file_size` is passed on as the scan's idea of the original's length and is not compared with
// `original`. The checksum file needs at least its four header bytes, from which the block size is
// taken.
scan_run scan_files(const bytes& original, const bytes& checksum_file, std::uint32_t file_size) {
    write_file("data.bin", original);
    write_file("data.pcs", checksum_file);
    const file_handle in = open_file("data.bin", "rb");
    const file_handle sums = open_file("data.pcs", "rb");
    const file_handle out = open_file("data.prt", "wb");
    unsigned char header[4];
    EXPECT_EQ(std::fread(header, 1, 4, sums.get()), 4u);
    const std::uint32_t block_size = get_le32(header);
    scan_run run;
    run.result = scan_blocks(in.get(), sums.get(), out.get(), file_size, block_size);
    run.checksum_position = std::ftell(sums.get());
    // The output stream is still open, so its buffered records must reach the file before
    // read_file looks at it.
    std::fflush(out.get());
    run.records = read_file("data.prt");
    return run;
}

class scan_blocks_test : public temp_folder_test {};

// Flips one byte of each chosen block, so that its checksum changes.
bytes damage(bytes copy, std::uint32_t block_size, const std::vector<std::size_t>& blocks) {
    // Indices past the end are skipped, and an index listed twice would flip the same byte back.
    for (std::size_t k : blocks) {
        if (k * block_size < copy.size()) {
            // XOR with a non-zero value cannot leave the byte unchanged, and the sum moves by less
            // than 256, too little to wrap round to the old value. A byte 0x30 becomes 0x71, which
            // adds 65.
            copy[k * block_size] = static_cast<char>(copy[k * block_size] ^ 0x41);
        }
    }
    return copy;
}

// The damage goes into the copy that the checksums are made from, while the scan reads the intact
// original; the records must therefore hold the original's bytes.
TEST_F(scan_blocks_test, writes_a_record_for_every_differing_block) {
    const struct {
        std::size_t file_size;
        std::uint32_t block_size;
        std::vector<std::size_t> damaged;
    } cases[] = {
        {0, 4, {}},
        {10, 4, {}},
        {10, 4, {1}},       // a full block
        {10, 4, {2}},       // the final partial block
        {10, 4, {0, 1, 2}}, // every block
        {12, 4, {2}},       // exact multiple: no partial block
        {3, 4, {0}},        // smaller than a block: the whole file is the partial block
        {1, 1, {0}},
        {257, 1, {0, 100, 256}},
        {1000, 3, {0, 5, 333}},
        {4096, 1024, {3}},
        {5000, 100000, {0}}, // a block far larger than the file
    };
    for (const auto& c : cases) {
        const bytes original = random_bytes(c.file_size, static_cast<unsigned>(c.file_size));
        const bytes checksums =
            make_checksum_file(damage(original, c.block_size, c.damaged), c.block_size);
        const scan_run run =
            scan_files(original, checksums, static_cast<std::uint32_t>(original.size()));
        const bytes expected = expected_parts_file(original, checksums);
        EXPECT_EQ(run.result.failure, scan_failure::none);
        // Holds only while the damaged indices in the table are distinct and within the file. In
        // the case of 1000 bytes in blocks of 3, block 333 starts at 999 and is the last, one byte
        // long.
        EXPECT_EQ(run.result.mismatches, c.damaged.size());
        EXPECT_EQ(run.result.blocks_without_checksum, 0u);
        // The model's parts file has four leading bytes that the scan itself does not write, and
        // it is empty when no block differs, where substr(4) would throw.
        EXPECT_EQ(run.records, expected.empty() ? bytes() : expected.substr(4))
            << c.file_size << " bytes in blocks of " << c.block_size;
    }
}

TEST_F(scan_blocks_test, known_parts_for_a_ten_byte_original) {
    const bytes original = "0123456789";
    // Block 0 has its true checksum. The stored zeros differ from the sums of "4567" (214) and
    // "89" (113), so exactly those two blocks must be written.
    const bytes sums = le32(4) + le32(model_checksum("0123")) + le32(0) + le32(0);
    const scan_run run = scan_files(original, sums, 10);
    EXPECT_EQ(run.result.mismatches, 2u);
    // A record is the block's byte offset followed by its bytes; the final one carries just the
    // two bytes that exist, without padding.
    EXPECT_EQ(run.records, le32(4) + "4567" + le32(8) + "89");
}

TEST_F(scan_blocks_test, a_sum_preserving_change_is_not_seen) {
    // 0x01 0xFF and 0x00 0x00 both sum to 0.
    const scan_run run = scan_files("\x01\xff", le32(2) + le32(0), 2);
    EXPECT_EQ(run.result.mismatches, 0u);
    EXPECT_EQ(run.records, "");
}

TEST_F(scan_blocks_test, never_reads_checksums_past_the_last_block) {
    const bytes original = random_bytes(10, 1);
    const bytes sums = make_checksum_file(original, 4) + le32(1) + le32(2) + "xy";
    const scan_run run = scan_files(original, sums, 10);
    EXPECT_EQ(run.result.mismatches, 0u);
    // Ten bytes in blocks of 4 make three blocks, so the scan stops at 4 + 3 * 4 = 16 and leaves
    // the ten extra bytes unread.
    EXPECT_EQ(run.checksum_position, 16);
}

TEST_F(scan_blocks_test, blocks_without_a_complete_checksum_count_as_differing) {
    const bytes original = random_bytes(10, 2);
    const bytes full = make_checksum_file(original, 4);
    // A checksum counts only when all four of its bytes are there: 14 bytes hold the header, two
    // whole checksums and half of the third, which leaves one block without.
    const struct {
        std::size_t checksum_file_size;
        std::uint32_t missing;
    } cases[] = {
        {4, 3},           // no checksum at all: even the first block is never compared
        {6, 3},           // cut inside the first checksum
        {8, 2},  {14, 1}, // cut inside the last one
        {16, 0},
    };
    for (const auto& c : cases) {
        const bytes sums = full.substr(0, c.checksum_file_size);
        const scan_run run = scan_files(original, sums, 10);
        // A checksum file that ends early is no failure: the blocks it leaves uncovered are
        // counted in both totals and written out as records.
        EXPECT_EQ(run.result.failure, scan_failure::none);
        EXPECT_EQ(run.result.blocks_without_checksum, c.missing) << c.checksum_file_size;
        EXPECT_EQ(run.result.mismatches, c.missing);
        const bytes expected = expected_parts_file(original, sums);
        EXPECT_EQ(run.records, expected.empty() ? bytes() : expected.substr(4));
    }
}

TEST_F(scan_blocks_test, a_missing_checksum_never_matches_a_stale_value) {
    // Blocks 1 and 2 have the same bytes as block 0, so a scan that reused block 0's stored
    // checksum for them would let them pass.
    const bytes original = "abcabcabc";
    const bytes sums = le32(3) + le32(model_checksum("abc"));
    const scan_run run = scan_files(original, sums, 9);
    EXPECT_EQ(run.result.mismatches, 2u);
    EXPECT_EQ(run.records, le32(3) + "abc" + le32(6) + "abc");
}

TEST_F(scan_blocks_test, reports_which_file_failed) {
    const bytes original = random_bytes(10, 3);
    write_file("data.bin", original);
    // Checksums of ten 'x' bytes do not fit the random original, so the scan has records to write
    // and the refused write can show.
    write_file("data.pcs", make_checksum_file(bytes(10, 'x'), 4));
    const struct {
        const char* what;
        std::uint32_t file_size; // the size the scan is told
        const char* parts_name;
        const char* parts_mode;
        scan_failure failure;
    } cases[] = {
        {"an original shorter than the size taken at the start: it changed under the scan", 14,
         "data.prt", "wb", scan_failure::original_ended},
        {"a parts file that refuses writes", 10, "data.pcs", "rb", scan_failure::write_parts},
    };
    for (const auto& c : cases) {
        const file_handle in = open_file("data.bin", "rb");
        const file_handle sums = open_file("data.pcs", "rb");
        const file_handle out = open_file(c.parts_name, c.parts_mode);
        // Skips the header. In the second case `out` is the same file opened for reading, but it
        // has its own position, so this seek does not move it.
        std::fseek(sums.get(), 4, SEEK_SET);
        const scan_result result = scan_blocks(in.get(), sums.get(), out.get(), c.file_size, 4);
        EXPECT_EQ(result.failure, c.failure) << c.what;
        // The error number is checked only for the refused write; a file that merely ends early
        // gives no system error to expect.
        if (c.failure == scan_failure::write_parts) {
            EXPECT_NE(result.error, 0) << c.what;
        }
    }
}

} // namespace
