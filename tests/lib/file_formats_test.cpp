// Both file formats: the little-endian helpers, block counts, the checksums that a checksum file
// holds and its block size; and the parts file's reader: a table of parts files, well-formed and
// malformed, each read to its end or its first fault, with the records, the fault, its position
// and the offsets it names checked, and the reader's memory, which stays fixed whatever the block
// size.
#include "file_formats.h"

#include "harness.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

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
    EXPECT_EQ(block_count(0xFFFFFFFFu, 0xFFFFFFFFu), 1u);
}

// Only complete checksums count; a file of 4 GiB or more is counted in full, and one of more
// checksums than 32 bits can count gives the most they can. What follows the last whole checksum
// is stray.
TEST(stored_checksum_count, counts_complete_checksums_behind_the_block_size) {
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
            EXPECT_EQ(std::ftell(file.get()), 4);
        }
    }
}

struct read_record {
    std::uint32_t offset;
    std::uint32_t length;
    std::uint64_t position;
    bytes data;

    bool operator==(const read_record&) const = default;
};

std::ostream& operator<<(std::ostream& out, const read_record& r) {
    return out << "{" << r.offset << ", " << r.length << ", " << r.position << ", '" << r.data
               << "'}";
}

struct read_outcome_of_file {
    std::vector<read_record> records;
    parts_reader end; // the reader once it stopped
};

// Reads every record of `content`, its data in pieces of `piece` bytes, and then reads it all
// again from the start, which must give the same records.
read_outcome_of_file read_all(const bytes& content, std::size_t piece) {
    write_file("data.prt", content);
    const stream_handle file = open_stream("data.prt", "rb");
    read_outcome_of_file out{{}, start_parts_reader(file.get(), content.size())};
    for (int round = 0; round < 2 && out.end.fault == parts_fault::none; ++round) {
        std::vector<read_record> records;
        restart_parts_reader(out.end);
        while (next_part_record(out.end)) {
            const part_record& r = out.end.record;
            read_record got{r.offset, r.length, r.position, {}};
            std::vector<unsigned char> buffer(piece);
            while (const std::size_t n = read_part_bytes(out.end, buffer.data(), piece)) {
                got.data.append(reinterpret_cast<const char*>(buffer.data()), n);
            }
            records.push_back(got);
        }
        if (round == 1) {
            EXPECT_EQ(records, out.records) << "read again";
        }
        out.records = records;
    }
    return out;
}

class parts_reader_test : public temp_folder_test {};

TEST_F(parts_reader_test, yields_the_records_of_a_well_formed_file) {
    const struct {
        bytes content;
        std::vector<read_record> records;
    } cases[] = {
        {le32(4), {}}, // only the header: nothing to apply
        {le32(4) + le32(4) + "4567", {{4, 4, 4, "4567"}}},
        // a final partial record runs to the end of the file
        {le32(4) + le32(0) + "0123" + le32(8) + "89", {{0, 4, 4, "0123"}, {8, 2, 12, "89"}}},
        {le32(1) + le32(0) + "a" + le32(1) + "b" + le32(7) + "h",
         {{0, 1, 4, "a"}, {1, 1, 9, "b"}, {7, 1, 14, "h"}}},
        // a block larger than the file: its one record is a partial one
        {le32(1000) + le32(0) + "short", {{0, 5, 4, "short"}}},
        // a block size that is no power of two
        {le32(3) + le32(3) + "def" + le32(9) + "jk", {{3, 3, 4, "def"}, {9, 2, 11, "jk"}}},
        // the last byte of the largest original
        {le32(1) + le32(4294967294u) + "z", {{4294967294u, 1, 4, "z"}}},
        {le32(0x80000000u) + le32(0x80000000u) + "x", {{0x80000000u, 1, 4, "x"}}},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
            const read_outcome_of_file got = read_all(c.content, piece);
            EXPECT_EQ(got.end.fault, parts_fault::none) << c.content.size() << " bytes";
            EXPECT_EQ(got.records, c.records) << c.content.size() << " bytes, piece " << piece;
        }
    }
}

TEST_F(parts_reader_test, stops_at_the_first_fault_and_says_where_it_starts) {
    const bytes block = "0123";
    const struct {
        const char* what;
        bytes content;
        parts_fault fault;
        std::uint64_t position;
        std::uint32_t offset;   // the faulty record's offset, where it has one
        std::uint32_t previous; // with not_ascending
        std::size_t records;    // read before the fault
    } cases[] = {
        {"empty", "", parts_fault::too_short, 0, 0, 0, 0},
        {"cut inside the header", "\x04\x00", parts_fault::too_short, 0, 0, 0, 0},
        {"block size 0", le32(0) + le32(0) + block, parts_fault::zero_block, 0, 0, 0, 0},
        {"cut inside an offset", le32(4) + le32(0) + block + "\x04\x00\x00",
         parts_fault::cut_offset, 12, 0, 0, 1},
        {"one byte of an offset", le32(4) + "\x04", parts_fault::cut_offset, 4, 0, 0, 0},
        {"an offset with no bytes behind it", le32(4) + le32(0) + block + le32(4),
         parts_fault::no_bytes, 12, 4, 0, 1},
        {"off the block grid", le32(4) + le32(0) + block + le32(6) + block, parts_fault::off_grid,
         12, 6, 0, 1},
        {"off the grid of a block size that is no power of two", le32(3) + le32(4) + "abc",
         parts_fault::off_grid, 4, 4, 0, 0},
        {"a repeated offset", le32(4) + le32(4) + block + le32(4) + block,
         parts_fault::not_ascending, 12, 4, 4, 1},
        {"offsets out of order", le32(4) + le32(8) + block + le32(4) + block,
         parts_fault::not_ascending, 12, 4, 8, 1},
        {"a repeated offset 0", le32(4) + le32(0) + block + le32(0) + "ab",
         parts_fault::not_ascending, 12, 0, 0, 1},
        {"a record that ends past 4 GiB - 1", le32(4) + le32(4294967292u) + block,
         parts_fault::past_limit, 4, 4294967292u, 0, 0},
        {"a partial record that ends past 4 GiB - 1", le32(2) + le32(4294967294u) + "zz",
         parts_fault::past_limit, 4, 4294967294u, 0, 0},
    };
    for (const auto& c : cases) {
        const read_outcome_of_file got = read_all(c.content, 4096);
        EXPECT_EQ(got.end.fault, c.fault) << c.what;
        EXPECT_EQ(got.end.fault_position, c.position) << c.what;
        EXPECT_EQ(got.records.size(), c.records) << c.what;
        if (c.fault != parts_fault::too_short && c.fault != parts_fault::zero_block &&
            c.fault != parts_fault::cut_offset) {
            EXPECT_EQ(got.end.fault_offset, c.offset) << c.what;
        }
        if (c.fault == parts_fault::not_ascending) {
            EXPECT_EQ(got.end.previous_offset, c.previous) << c.what;
        }
        // The fault stays: the reader yields nothing more.
        parts_reader end = got.end;
        EXPECT_FALSE(next_part_record(end)) << c.what;
    }
}

// A file that ends before the size that the reader was given has changed since: it is no
// malformed file, and the reader says so.
TEST_F(parts_reader_test, a_file_shorter_than_its_size_has_ended_early) {
    write_file("data.prt", le32(4) + le32(0) + "0123");
    const stream_handle file = open_stream("data.prt", "rb");
    parts_reader reader = start_parts_reader(file.get(), 4 + 8 + 8);
    ASSERT_TRUE(next_part_record(reader));
    unsigned char data[4];
    EXPECT_EQ(read_part_bytes(reader, data, 4), 4u);
    EXPECT_FALSE(next_part_record(reader));
    EXPECT_EQ(reader.fault, parts_fault::ended_early);
    EXPECT_EQ(reader.fault_position, 12u);
}

// The reader skips the data it is not asked for, or asked for in part, by reading past a little
// of it and seeking past the rest; whatever it skipped, the next record is where the format puts
// it, and its data is the record's.
TEST_F(parts_reader_test, skips_unread_data_of_any_length) {
    for (const std::uint32_t block_size : {1u, 4095u, 70000u, 300000u}) {
        const bytes first = random_bytes(block_size, 1);
        const bytes second = random_bytes(block_size, 2);
        write_file("data.prt", le32(block_size) + le32(0) + first + le32(block_size) + second +
                                   le32(2 * block_size) + "x");
        const stream_handle file = open_stream("data.prt", "rb");
        parts_reader reader = start_parts_reader(file.get(), 4 + 3 * 4 + 2 * block_size + 1);
        ASSERT_TRUE(next_part_record(reader)) << block_size;
        unsigned char one = 0;
        EXPECT_EQ(read_part_bytes(reader, &one, 1), 1u);
        ASSERT_TRUE(next_part_record(reader)) << block_size;
        EXPECT_EQ(reader.record.offset, block_size);
        std::vector<unsigned char> data(block_size);
        EXPECT_EQ(read_part_bytes(reader, data.data(), block_size), block_size);
        EXPECT_EQ(bytes(data.begin(), data.end()), second) << block_size;
        ASSERT_TRUE(next_part_record(reader)) << block_size;
        EXPECT_EQ(reader.record.offset, 2 * block_size);
        EXPECT_EQ(reader.record.length, 1u);
        EXPECT_FALSE(next_part_record(reader));
        EXPECT_EQ(reader.fault, parts_fault::none) << block_size;
    }
}

} // namespace
