// Both file formats: the little-endian helpers, block counts, the checksums that a checksum file
// holds and its block size.
#include "file_formats.h"

#include "harness.h"

#include <cstdio>
#include <cstring>

namespace {

// The values 0xFFFFFFFC and 0x80000000 have bytes of 0x80 and above, where sign extension of a
// byte would show. Both directions are checked against the listed bytes, not against each other,
// so that matching mistakes in the two can't cancel out.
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
        put_le32(out, c.value);
        EXPECT_EQ(0, std::memcmp(out, c.bytes, 4)) << std::hex << c.value;
    }
}

TEST(block_count, counts_a_final_partial_block) {
    EXPECT_EQ(block_count(0, 4), 0u);
    EXPECT_EQ(block_count(10, 4), 3u);
    EXPECT_EQ(block_count(12, 4), 3u);
    EXPECT_EQ(block_count(3, 4), 1u);
    EXPECT_EQ(block_count(0xFFFFFFFFu, 1), 0xFFFFFFFFu);
    // Rounding up in 32 bits by adding the block size less one would wrap here: 0xFFFFFFFF +
    // 0xFFFFFFFE gives 0xFFFFFFFD, which divides to 0 blocks instead of 1.
    EXPECT_EQ(block_count(0xFFFFFFFFu, 0xFFFFFFFFu), 1u);
}

// Only complete checksums count; a file of 4 GiB or more is counted in full, and one of more
// checksums than 32 bits can count gives the most they can. What follows the last whole checksum
// is stray.
TEST(stored_checksum_count, counts_complete_checksums_behind_the_block_size) {
    // The block size takes the first 4 bytes, so 11 bytes leave 7: one checksum and 3 stray bytes.
    // At 2^34 + 8 bytes the count would be 2^32 + 1 and is capped, yet stray stays 0, being the
    // remainder of the division and not what the capped count leaves over.
    const struct {
        std::uint64_t file_bytes;
        std::uint32_t count;
        std::uint32_t stray;
    } cases[] = {
        {0, 0, 0},
        {3, 0, 0},
        {4, 0, 0},
        {5, 0, 1},
        {7, 0, 3},
        {8, 1, 0},
        {10, 1, 2},
        {11, 1, 3},
        {12, 2, 0},
        {(std::uint64_t{1} << 32) + 4, 1u << 30, 0},
        {(std::uint64_t{1} << 32) + 7, 1u << 30, 3},
        {(std::uint64_t{1} << 34) + 8, 0xFFFFFFFFu, 0},
        {(std::uint64_t{1} << 34) + 9, 0xFFFFFFFFu, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stored_checksum_count(c.file_bytes), c.count) << c.file_bytes << " bytes";
        EXPECT_EQ(stray_checksum_bytes(c.file_bytes), c.stray) << c.file_bytes << " bytes";
    }
}

class read_block_size_test : public temp_folder_test {};

TEST_F(read_block_size_test, refuses_a_missing_or_zero_block_size) {
    const struct {
        // Content with zero bytes is given with its length, since a plain literal would end at the
        // first of them.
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
        const stream_handle file = open_stream("data.pcs", "rb");
        const header_result result = read_block_size(file.get());
        EXPECT_EQ(result.status, c.status) << c.content.size() << " bytes";
        if (c.status == header_status::ok) {
            EXPECT_EQ(result.block_size, c.block_size);
            // The stream must stand just behind the block size, where the first checksum begins.
            EXPECT_EQ(std::ftell(file.get()), 4);
        }
    }
}

} // namespace
