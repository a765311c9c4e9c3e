// An original of more than 2 GiB: its size and the offsets behind 2 GiB pass what a signed or a
// 32-bit file offset can hold, which a 32-bit build gets right only with large-file support.
#include "harness.h"

#include <cstdint>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Writes `data` at `offset` into an existing file, leaving the rest of it as it was.
void write_at(const fs::path& path, std::uint64_t offset, const bytes& data) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(data.data(), static_cast<std::streamsize>(data.size()));
    file.close();
    ASSERT_FALSE(file.fail()) << path << " at " << offset;
}

// Makes `path` a file of `size` zero bytes that takes almost no room; says why it can't, or is
// empty.
std::string make_sparse_file(const fs::path& path, std::uint64_t size) {
    { std::ofstream(path, std::ios::binary); }
    std::error_code error;
    fs::resize_file(path, size, error);
    return error ? "no sparse file of " + std::to_string(size) + " bytes here: " + error.message()
                 : "";
}

class large_file_test : public temp_folder_test {};

TEST_F(large_file_test, blocks_behind_two_gib_keep_their_offsets) {
    constexpr std::uint32_t block_size = 64u << 20;
    constexpr std::uint32_t full_blocks = 32; // 2 GiB
    constexpr std::uint64_t size = std::uint64_t{full_blocks} * block_size + 10;

    // A sparse file: only the few marked bytes take room, and reading the rest costs little.
    if (const std::string obstacle = make_sparse_file("data.bin", size); !obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    // Block 0 is marked but matches its stored checksum; the last full block, marked at both
    // ends, and the final partial block at exactly 2 GiB differ.
    const bytes first = "\x80 first \x7f";
    const bytes mark = "\xff\x1a\r\n mark";
    const bytes tail = "0123456789";
    constexpr std::uint32_t other = (full_blocks - 1) * block_size;
    ASSERT_NO_FATAL_FAILURE(write_at("data.bin", 0, first));
    ASSERT_NO_FATAL_FAILURE(write_at("data.bin", other, mark));
    ASSERT_NO_FATAL_FAILURE(write_at("data.bin", other + block_size - mark.size(), mark));
    ASSERT_NO_FATAL_FAILURE(write_at("data.bin", size - tail.size(), tail));
    ASSERT_EQ(fs::file_size("data.bin"), size);

    bytes checksums = le32(block_size) + le32(model_checksum(first));
    for (std::uint32_t k = 1; k <= full_blocks; ++k) {
        checksums += le32(0); // a block of zeros; blocks 31 and 32 are not
    }
    write_file("data.pcs", checksums);

    const tool_result r = run_tool({"data.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, banner + progress(67108864) + generated);
    EXPECT_EQ(r.err, "");

    const bytes other_block = mark + bytes(block_size - 2 * mark.size(), '\0') + mark;
    const bytes expected = le32(block_size) + le32(other) + other_block + le32(0x80000000u) + tail;
    const bytes parts = read_file("data.prt");
    ASSERT_EQ(parts.size(), expected.size());
    // Compared piece by piece: a failure names the piece, not 64 MiB of bytes.
    EXPECT_EQ(parts.substr(0, 8), le32(block_size) + le32(other));
    EXPECT_TRUE(parts.substr(8, block_size) == other_block);
    EXPECT_EQ(parts.substr(8 + block_size), le32(0x80000000u) + tail);
    EXPECT_EQ(files(), (names{"data.bin", "data.pcs", "data.prt"}));
}

// Blocks of 2 GiB and of 4 GiB - 1, the largest there is: neither is ever held whole. Each streams
// through the same few MiB of memory, which a 32-bit build could not even address otherwise, and
// a differing block that starts at 2 GiB is read a second time for its record.
TEST_F(large_file_test, blocks_of_two_gib_and_more_stream_through_a_few_mib) {
    constexpr std::uint64_t two_gib = std::uint64_t{1} << 31;
    constexpr std::uint64_t size = two_gib + (5u << 20) + 3;
    if (const std::string obstacle = make_sparse_file("data.bin", size); !obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    // Marks at both ends of the first 2 GiB and of the 5 MiB behind them.
    const bytes head = "\x80 head \x7f";
    const bytes middle = "\xff\x1a\r\n middle";
    const bytes tail = "tail \xfe";
    ASSERT_NO_FATAL_FAILURE(write_at("data.bin", 0, head));
    ASSERT_NO_FATAL_FAILURE(write_at("data.bin", two_gib - middle.size(), middle));
    ASSERT_NO_FATAL_FAILURE(write_at("data.bin", two_gib, middle));
    ASSERT_NO_FATAL_FAILURE(write_at("data.bin", size - tail.size(), tail));
    const std::uint32_t first_sum = model_checksum(head + middle);
    const auto rest_size = static_cast<std::size_t>(size - two_gib);
    const bytes rest = middle + bytes(rest_size - middle.size() - tail.size(), '\0') + tail;

    const struct {
        bytes checksums;
        long long shown_size; // the block size as the progress line shows it
        bytes parts;          // empty when no block differs
    } cases[] = {
        // The first block matches; the one behind it, at exactly 2 GiB, differs.
        {le32(0x80000000u) + le32(first_sum) + le32(0), -2147483648LL,
         le32(0x80000000u) + le32(0x80000000u) + rest},
        // One block holds the whole file, and it matches.
        {le32(0xFFFFFFFFu) + le32(first_sum + model_checksum(rest)), -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown_size);
        write_file("data.pcs", c.checksums);
        // Far less memory than either block: only a scan that never holds one gets through.
        const tool_result r = run_tool_in_memory({"data.bin"}, 256LL << 20);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        if (c.parts.empty()) {
            EXPECT_EQ(r.out, banner + progress(c.shown_size) + no_mismatch);
            EXPECT_EQ(files(), (names{"data.bin", "data.pcs"}));
        } else {
            EXPECT_EQ(r.out, banner + progress(c.shown_size) + generated);
            // Compared by size and then whole: a failure names the size, not 5 MiB of bytes.
            const bytes parts = read_file("data.prt");
            ASSERT_EQ(parts.size(), c.parts.size());
            EXPECT_TRUE(parts == c.parts);
            fs::remove("data.prt");
        }
    }
}

// 4 GiB - 1 is the largest size that the 32-bit formats can describe: it is accepted and scanned
// to its last byte, whose block lies at the highest offset a record can hold.
TEST_F(large_file_test, an_original_of_four_gib_less_one_byte_is_scanned_whole) {
    constexpr std::uint32_t block_size = 1u << 20;
    constexpr std::uint64_t size = 0xFFFFFFFFu;
    constexpr std::uint32_t last_offset = 0xFFF00000u; // the final block: 1 MiB less one byte
    if (const std::string obstacle = make_sparse_file("data.bin", size); !obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    ASSERT_NO_FATAL_FAILURE(write_at("data.bin", size - 1, "x"));
    // Every block but the last is zeros and matches.
    write_file("data.pcs", le32(block_size) + bytes(4 * 4096, '\0'));

    const tool_result r = run_tool({"data.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, banner + progress(1048576) + generated);
    EXPECT_EQ(r.err, "");
    const bytes parts = read_file("data.prt");
    ASSERT_EQ(parts.size(), 8 + std::size_t{block_size} - 1);
    EXPECT_EQ(parts.substr(0, 8), le32(block_size) + le32(last_offset));
    EXPECT_TRUE(parts.substr(8) == bytes(block_size - 2, '\0') + "x");
    EXPECT_EQ(files(), (names{"data.bin", "data.pcs", "data.prt"}));
}

} // namespace
