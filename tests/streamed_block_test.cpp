// Blocks larger than a quarter of the read span: summed as they stream through it, never held
// whole, and read a second time for the record of one that differs and is larger than the span.
// Tiny spans put blocks of thousands of spans into small files; every parts file is checked byte
// for byte against the model, and a block whose bytes change between its two reads fails the scan.
#include "block_scan.h"
#include "byte_sum.h"

#include "harness.h"
#include "model.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct file_closer {
    void operator()(std::FILE* file) const {
        std::fclose(file);
    }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

struct streamed_scan {
    scan_result result;
    bytes parts_file;           // as the scan left it, header included
    long original_position = 0; // where the scan left the original
};

// Runs the scan over files holding `original` and `checksum_file`, as the run sequence does.
streamed_scan scan_files(const bytes& original, const bytes& checksum_file,
                         const scan_options& options) {
    write_file("data.bin", original);
    write_file("data.pcs", checksum_file);
    streamed_scan scan;
    {
        const file_handle in(std::fopen("data.bin", "rb"));
        const file_handle sums(std::fopen("data.pcs", "rb"));
        const file_handle out(std::fopen("data.prt", "wb"));
        std::fseek(sums.get(), 4, SEEK_SET);
        std::fwrite(checksum_file.data(), 1, 4, out.get());
        const auto size = static_cast<std::uint32_t>(original.size());
        const std::uint32_t block_size =
            get_le32(reinterpret_cast<const unsigned char*>(checksum_file.data()));
        // On the heap and exactly as large as the scan asks, so that any access past it is caught.
        std::vector<unsigned char> memory(scan_memory_size(options, block_size, size));
        scan.result =
            scan_blocks(in.get(), sums.get(), out.get(), size, block_size, memory, options);
        scan.original_position = std::ftell(in.get());
    }
    scan.parts_file = read_file("data.prt");
    return scan;
}

// Spans of a few bytes, far below the blocks here.
scan_options streaming(std::size_t original_span, std::size_t parts_span, sum_kernel kernel) {
    scan_options options;
    options.original_span = original_span;
    options.checksum_span = 8;
    options.parts_span = parts_span;
    options.kernel = kernel;
    return options;
}

// A copy in which every other block, from the second on, has one byte changed, so that
// streamed blocks that match and that differ take turns.
bytes every_other_block_changed(const bytes& original, std::size_t block_size) {
    bytes copy = original;
    for (std::size_t at = block_size; at < copy.size(); at += 2 * block_size) {
        copy[at] = static_cast<char>(copy[at] ^ 0x5A);
    }
    return copy;
}

class streamed_block_test : public temp_folder_test {};

TEST_F(streamed_block_test, matching_and_differing_blocks_give_the_parts_file_of_the_model) {
    const struct {
        std::uint32_t block_size;
        std::size_t original_span, parts_span;
    } cases[] = {
        {17, 64, 16},       // just over a quarter span: the smallest block that streams
        {64, 64, 4096},     // a span exactly
        {65, 64, 7},        // a span and a byte; records written in many small pieces
        {1000, 64, 100},    // many spans, the last one cut
        {70000, 256, 4096}, // far larger than a span and than the parts buffer
    };
    for (sum_kernel kernel : {sum_kernel::portable, best_sum_kernel()}) {
        for (const auto& c : cases) {
            // Full blocks only, and a final partial block that streams too.
            for (std::size_t size :
                 {4 * std::size_t{c.block_size}, 5 * std::size_t{c.block_size} + 7}) {
                SCOPED_TRACE(testing::Message()
                             << sum_kernel_name(kernel) << ", block " << c.block_size << ", spans "
                             << c.original_span << "/" << c.parts_span << ", file " << size);
                const bytes original = random_bytes(size, c.block_size);
                const bytes checksums = make_checksum_file(
                    every_other_block_changed(original, c.block_size), c.block_size);
                const streamed_scan scan = scan_files(
                    original, checksums, streaming(c.original_span, c.parts_span, kernel));
                EXPECT_EQ(scan.result.failure, scan_failure::none);
                EXPECT_EQ(scan.result.mismatches,
                          block_count(static_cast<std::uint32_t>(size), c.block_size) / 2);
                EXPECT_TRUE(scan.parts_file == expected_parts_file(original, checksums));
                EXPECT_EQ(scan.original_position, static_cast<long>(size));
            }
        }
    }
}

TEST_F(streamed_block_test, a_block_without_a_checksum_is_read_again_for_its_record) {
    const bytes original = random_bytes(3000, 3);
    const bytes checksums = make_checksum_file(original, 1000).substr(0, 4 + 4);
    const streamed_scan scan =
        scan_files(original, checksums, streaming(64, 4096, best_sum_kernel()));
    EXPECT_EQ(scan.result.failure, scan_failure::none);
    EXPECT_EQ(scan.result.blocks_without_checksum, 2u);
    EXPECT_TRUE(scan.parts_file == expected_parts_file(original, checksums));
}

// What to do to the original once the scan has read a given number of its bytes.
struct change_between_reads {
    std::uint32_t after = 0; // once this many bytes are read, in order
    std::uint64_t at = 0;    // the byte to change ...
    bool truncate = false;   // ... or where to cut the original
    bool done = false;
};

// Called by the scan between its reads of the original, so that the change falls after the
// first read of a block and before the second.
void change_original(void* context, std::uint32_t bytes_read) {
    auto& change = *static_cast<change_between_reads*>(context);
    if (change.done || bytes_read < change.after) {
        return;
    }
    change.done = true;
    if (change.truncate) {
        fs::resize_file("data.bin", change.at);
        return;
    }
    const file_handle file(std::fopen("data.bin", "r+b"));
    ASSERT_TRUE(file);
    std::fseek(file.get(), static_cast<long>(change.at), SEEK_SET);
    const int byte = std::fgetc(file.get());
    std::fseek(file.get(), static_cast<long>(change.at), SEEK_SET);
    std::fputc(byte ^ 0x01, file.get());
}

TEST_F(streamed_block_test, a_block_that_changes_between_its_two_reads_fails_the_scan) {
    // Block 1 of three differs; the original changes once block 1 is read the first time, inside
    // that block or behind it, or is cut inside it.
    const std::uint32_t block_size = 1000;
    const bytes original = random_bytes(3 * block_size, 8);
    bytes copy = original;
    copy[block_size + 10] = static_cast<char>(copy[block_size + 10] ^ 0x40);
    const bytes checksums = make_checksum_file(copy, block_size);
    const struct {
        const char* what;
        change_between_reads change;
        scan_failure failure;
    } cases[] = {
        {"a byte changed",
         {2 * block_size, block_size + 999, false},
         scan_failure::original_changed},
        {"cut inside it", {2 * block_size, block_size + 500, true}, scan_failure::original_ended},
        // A change behind the block is not seen by its second read; the third block, which
        // matched, now differs and gets the changed byte in its record.
        {"a byte behind it changed", {2 * block_size, 2 * block_size, false}, scan_failure::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        change_between_reads change = c.change;
        scan_options options = streaming(64, 256, best_sum_kernel());
        options.progress = change_original;
        options.progress_context = &change;
        options.progress_step = 1;
        const streamed_scan scan = scan_files(original, checksums, options);
        EXPECT_TRUE(change.done);
        EXPECT_EQ(scan.result.failure, c.failure);
        if (c.failure == scan_failure::none) {
            EXPECT_TRUE(scan.parts_file == expected_parts_file(read_file("data.bin"), checksums));
        } else {
            // The parts file stops inside the record of block 1, which the run sequence then
            // discards with the whole file.
            const bytes started = le32(block_size) + le32(block_size) +
                                  read_file("data.bin").substr(block_size, block_size);
            EXPECT_GE(scan.parts_file.size(), 8u);
            EXPECT_TRUE(started.starts_with(scan.parts_file));
        }
    }
}

TEST(streamed_block, the_scan_needs_under_two_mib_whatever_the_block_size) {
    const scan_options options;
    for (std::uint64_t block = 1; block <= 0xFFFFFFFFu; block = block * 2 + 1) {
        for (std::uint32_t file : {std::uint32_t{1} << 20, 0xFFFFFFFFu}) {
            EXPECT_LE(scan_memory_size(options, static_cast<std::uint32_t>(block), file),
                      std::size_t{2} << 20)
                << "block " << block << ", file " << file;
        }
    }
}

} // namespace
