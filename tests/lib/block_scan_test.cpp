// The block scan: the checksum; then the scan over real files, by its own spans and by tiny ones
// that put the edges of blocks, spans and checksums anywhere in small files, every result compared
// with the model's straightforward scan, one block and one checksum at a time; which file a
// failure is reported for; and blocks larger than a quarter span, which stream through the read
// span and are read a second time for the record of one that differs, also when the original
// changes between the two reads.
#include "block_scan.h"

#include "harness.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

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
    const bytes data = random_bytes(300, 7);
    for (std::size_t start = 0; start < 17; ++start) {
        for (std::size_t length = 0; start + length <= data.size(); length += 13) {
            EXPECT_EQ(static_cast<std::uint32_t>(block_checksum(as_bytes(data) + start, length)),
                      model_checksum(data.substr(start, length)));
        }
    }
}

// ---- the scan ------------------------------------------------------------------------------

struct scan_call {
    scan_result result;
    bytes records; // what the scan wrote behind the parts file's header
    long checksum_position = 0;
    long original_position = 0; // where the scan left the original
};

// Runs the scan over files holding `original` and `checksum_file`, the parts file started with its
// header as the run sequence does; `file_size` is what the scan is told. With `options` the scan
// gets exactly as much memory as it asks for them, on the heap, so that any access past it is
// caught; without, it picks its own spans and memory.
scan_call run_scan(const bytes& original, const bytes& checksum_file, std::uint32_t file_size,
                   const scan_options* options) {
    write_file("data.bin", original);
    write_file("data.pcs", checksum_file);
    const stream_handle in = open_stream("data.bin", "rb");
    const stream_handle sums = open_stream("data.pcs", "rb");
    const stream_handle out = open_stream("data.prt", "wb");
    const std::uint32_t block_size = le32_at(checksum_file, 0);
    std::fseek(sums.get(), 4, SEEK_SET);
    EXPECT_EQ(std::fwrite(checksum_file.data(), 1, 4, out.get()), 4u) << "the parts file's header";
    scan_call call;
    if (options) {
        std::vector<unsigned char> memory(scan_memory_size(*options, block_size, file_size));
        call.result =
            scan_blocks(in.get(), sums.get(), out.get(), file_size, block_size, memory, *options);
    } else {
        call.result = scan_blocks(in.get(), sums.get(), out.get(), file_size, block_size);
    }
    call.checksum_position = std::ftell(sums.get());
    call.original_position = std::ftell(in.get());
    EXPECT_EQ(std::fflush(out.get()), 0) << "the parts file's records";
    call.records = read_file("data.prt").substr(4);
    return call;
}

scan_call run_scan(const bytes& original, const bytes& checksum_file) {
    return run_scan(original, checksum_file, static_cast<std::uint32_t>(original.size()), nullptr);
}

scan_call run_scan(const bytes& original, const bytes& checksum_file, const scan_options& options) {
    return run_scan(original, checksum_file, static_cast<std::uint32_t>(original.size()), &options);
}

void expect_same(const scan_call& actual, const model_scan& expected) {
    EXPECT_EQ(actual.result.mismatches, expected.mismatches);
    EXPECT_EQ(actual.result.blocks_without_checksum, expected.blocks_without_checksum);
    EXPECT_EQ(actual.checksum_position, static_cast<long>(expected.checksum_bytes_read));
    EXPECT_EQ(actual.records, expected.records);
}

// A scan's spans in bytes, small enough that blocks, checksums and records cross their edges:
// the original's reads, the checksum file's reads and the gathered pieces of records.
struct span_sizes {
    std::size_t original;
    std::size_t checksums;
    std::size_t parts;
};

scan_options tiny_spans(const span_sizes& spans, sum_kernel kernel) {
    scan_options options;
    options.original_span = spans.original;
    options.checksum_span = spans.checksums;
    options.parts_span = spans.parts;
    options.kernel = kernel;
    return options;
}

class scan_blocks_test : public temp_folder_test {};

// Flips one byte of each chosen block, so that its checksum changes.
bytes damage(bytes copy, std::uint32_t block_size, const std::vector<std::size_t>& blocks) {
    for (std::size_t k : blocks) {
        if (k * block_size < copy.size()) {
            copy[k * block_size] = static_cast<char>(copy[k * block_size] ^ 0x41);
        }
    }
    return copy;
}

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
        const scan_call run = run_scan(original, checksums);
        const bytes expected = expected_parts_file(original, checksums);
        EXPECT_EQ(run.result.failure, scan_failure::none);
        EXPECT_EQ(run.result.mismatches, c.damaged.size());
        EXPECT_EQ(run.result.blocks_without_checksum, 0u);
        EXPECT_EQ(run.records, expected.empty() ? bytes() : expected.substr(4))
            << c.file_size << " bytes in blocks of " << c.block_size;
    }
}

TEST_F(scan_blocks_test, known_parts_for_a_ten_byte_original) {
    const bytes original = "0123456789";
    const bytes sums = le32(4) + le32(model_checksum("0123")) + le32(0) + le32(0);
    const scan_call run = run_scan(original, sums);
    EXPECT_EQ(run.result.mismatches, 2u);
    EXPECT_EQ(run.records, le32(4) + "4567" + le32(8) + "89");
}

TEST_F(scan_blocks_test, a_sum_preserving_change_is_not_seen) {
    // 0x01 0xFF and 0x00 0x00 both sum to 0.
    const scan_call run = run_scan("\x01\xff", le32(2) + le32(0));
    EXPECT_EQ(run.result.mismatches, 0u);
    EXPECT_EQ(run.records, "");
}

TEST_F(scan_blocks_test, never_reads_checksums_past_the_last_block) {
    const bytes original = random_bytes(10, 1);
    const bytes sums = make_checksum_file(original, 4) + le32(1) + le32(2) + "xy";
    const scan_call run = run_scan(original, sums);
    EXPECT_EQ(run.result.mismatches, 0u);
    EXPECT_EQ(run.checksum_position, 16);
}

TEST_F(scan_blocks_test, blocks_without_a_complete_checksum_count_as_differing) {
    const bytes original = random_bytes(10, 2);
    const bytes full = make_checksum_file(original, 4);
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
        const scan_call run = run_scan(original, sums);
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
    const scan_call run = run_scan(original, sums);
    EXPECT_EQ(run.result.mismatches, 2u);
    EXPECT_EQ(run.records, le32(3) + "abc" + le32(6) + "abc");
}

// A failed read of either input, an original shorter than the size the scan was told, and a parts
// file that refuses writes: each is reported for the file it happened to, with the system's error
// number where there is one, by the scan with its own spans and by one with tiny spans.
TEST_F(scan_blocks_test, reports_which_file_failed) {
    // A folder opened as a stream opens on POSIX systems, and every read of it fails.
    const stream_handle probe = open_stream(".", "rb");
    const bool reads_can_fail = probe && std::fgetc(probe.get()) == EOF && std::ferror(probe.get());
    // Every block differs, so that the scan has records to write.
    const bytes original = random_bytes(100, 5);
    write_file("data.bin", original);
    write_file("data.pcs", make_checksum_file(bytes(100, 'x'), 8));
    enum class stream { usual, failing_reads, read_only };
    const struct {
        const char* what;
        stream original, checksums, parts;
        std::uint32_t file_size; // the size the scan is told
        scan_failure failure;
        bool error; // the system's error number comes with it
    } cases[] = {
        {"a read of the original fails", stream::failing_reads, stream::usual, stream::usual, 100,
         scan_failure::read_original, true},
        {"a read of the checksum file fails", stream::usual, stream::failing_reads, stream::usual,
         100, scan_failure::read_checksums, true},
        {"an original shorter than the size taken at the start: it changed under the scan",
         stream::usual, stream::usual, stream::usual, 104, scan_failure::original_ended, false},
        {"a parts file that refuses writes", stream::usual, stream::usual, stream::read_only, 100,
         scan_failure::write_parts, true},
    };
    const auto open_as = [](stream kind, const char* name, const char* mode) {
        return kind == stream::failing_reads ? open_stream(".", "rb")
               : kind == stream::read_only   ? open_stream("data.bin", "rb")
                                             : open_stream(name, mode);
    };
    bool skipped = false;
    for (const auto& c : cases) {
        if (!reads_can_fail &&
            (c.original == stream::failing_reads || c.checksums == stream::failing_reads)) {
            skipped = true;
            continue;
        }
        for (const bool own_spans : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << c.what << (own_spans ? ", own spans" : ", tiny spans"));
            const stream_handle in = open_as(c.original, "data.bin", "rb");
            const stream_handle sums = open_as(c.checksums, "data.pcs", "rb");
            const stream_handle out = open_as(c.parts, "data.prt", "wb");
            std::fseek(sums.get(), 4, SEEK_SET);
            const scan_options options =
                tiny_spans({.original = 64, .checksums = 8, .parts = 16}, best_sum_kernel());
            std::vector<unsigned char> memory(scan_memory_size(options, 8, c.file_size));
            const scan_result result =
                own_spans
                    ? scan_blocks(in.get(), sums.get(), out.get(), c.file_size, 8)
                    : scan_blocks(in.get(), sums.get(), out.get(), c.file_size, 8, memory, options);
            EXPECT_EQ(result.failure, c.failure);
            if (c.error) {
                EXPECT_NE(result.error, 0);
            }
        }
    }
    if (skipped) {
        GTEST_SKIP() << "no stream here whose reads fail: the cases of a failed read did not run";
    }
}

class scan_span_test : public temp_folder_test {};

TEST_F(scan_span_test, matches_the_straightforward_scan_wherever_blocks_and_spans_meet) {
    // Blocks of up to a quarter of the 64-byte span are compared where they lie, and sizes that
    // don't divide it straddle span edges; larger ones, up to beyond a whole span, are read in
    // pieces. Both file sizes leave a final partial block for most sizes.
    const std::uint32_t block_sizes[] = {1,  2,  3,  4,  5,  7,  8,  9,  15,  16,  17,
                                         24, 31, 32, 33, 48, 63, 64, 65, 100, 130, 1000};
    const span_sizes spans[] = {
        {64, 5, 16},    // checksums one at a time, cut across reads; records in many writes
        {64, 13, 8192}, // checksums cut across reads; parts pieces of whole pages
        {96, 4096, 5},  // a span that is no power of two
    };
    // Pieces of records copied from 1, 9 and 1024 bytes on: blocks and offsets written from the
    // span, blocks from 9 bytes on from the span and the rest copied, almost all copied.
    for (sum_kernel kernel : available_kernels()) {
        for (const auto& span : spans) {
            for (std::uint32_t block_size : block_sizes) {
                for (std::size_t file_size : {std::size_t{1000}, std::size_t{2053}}) {
                    for (std::size_t copy_below :
                         {std::size_t{1}, std::size_t{9}, std::size_t{1024}}) {
                        SCOPED_TRACE(testing::Message()
                                     << "kernel " << sum_kernel_name(kernel) << ", span "
                                     << span.original << "/" << span.checksums << "/" << span.parts
                                     << ", block " << block_size << ", file " << file_size
                                     << ", copied below " << copy_below);
                        const bytes original = random_bytes(file_size, block_size);
                        const bytes checksums = make_checksum_file(
                            damaged_copy(original, block_size, block_size + 1), block_size);
                        scan_options options = tiny_spans(span, kernel);
                        options.copy_below = copy_below;
                        const scan_call call = run_scan(original, checksums, options);
                        EXPECT_EQ(call.result.failure, scan_failure::none);
                        expect_same(call, scan_model(original, checksums));
                    }
                }
            }
        }
    }
}

TEST_F(scan_span_test, a_checksum_file_cut_anywhere_leaves_the_rest_differing) {
    // Cuts from no checksum at all to the last one, so that the end falls inside a read span of
    // the checksum file, on its edge, and inside a checksum.
    for (std::uint32_t block_size : {1u, 3u, 8u, 20u, 70u}) {
        const bytes original = random_bytes(300, block_size + 50);
        const bytes full = make_checksum_file(original, block_size);
        // Every cut over the first checksums, then every seventh, which meets each byte of a
        // checksum in turn.
        for (std::size_t cut = 4; cut <= full.size(); cut += cut < 48 ? 1 : 7) {
            SCOPED_TRACE(testing::Message() << "block " << block_size << ", cut " << cut);
            const bytes checksums = full.substr(0, cut);
            const scan_call call = run_scan(
                original, checksums,
                tiny_spans({.original = 64, .checksums = 12, .parts = 16}, best_sum_kernel()));
            EXPECT_EQ(call.result.failure, scan_failure::none);
            expect_same(call, scan_model(original, checksums));
        }
    }
}

TEST_F(scan_span_test, surplus_checksums_are_never_read_even_with_room_to_read_ahead) {
    for (std::uint32_t block_size : {1u, 5u, 64u, 100u, 5000u}) {
        SCOPED_TRACE(testing::Message() << "block " << block_size);
        const bytes original = random_bytes(777, block_size);
        const bytes checksums = make_checksum_file(original, block_size) + random_bytes(100, 1);
        const scan_call call = run_scan(
            original, checksums,
            tiny_spans({.original = 256, .checksums = 4096, .parts = 4096}, best_sum_kernel()));
        EXPECT_EQ(call.result.failure, scan_failure::none);
        EXPECT_EQ(call.result.mismatches, 0u);
        EXPECT_EQ(call.checksum_position, static_cast<long>(4 + 4 * block_count(777, block_size)));
    }
}

TEST_F(scan_span_test, an_original_that_ends_early_keeps_the_records_before_its_end) {
    // Told 40 bytes more than there are: the scan fails at the block that can't be read whole,
    // inside a span or inside a piece, and the parts file holds the records of every block before.
    for (std::uint32_t block_size : {3u, 16u, 50u, 200u}) {
        for (std::size_t size : {std::size_t{600}, std::size_t{601}}) {
            SCOPED_TRACE(testing::Message() << "block " << block_size << ", size " << size);
            const bytes original = random_bytes(size, block_size);
            const bytes checksums = make_checksum_file(
                damaged_copy(original + bytes(40, 'x'), block_size, 3), block_size);
            const scan_options told_options =
                tiny_spans({.original = 64, .checksums = 8, .parts = 16}, best_sum_kernel());
            const scan_call call =
                run_scan(original, checksums, static_cast<std::uint32_t>(size + 40), &told_options);
            EXPECT_EQ(call.result.failure, scan_failure::original_ended);
            const bytes whole_blocks = original.substr(0, size / block_size * block_size);
            const model_scan expected = scan_model(whole_blocks, checksums);
            EXPECT_EQ(call.records, expected.records);
            EXPECT_EQ(call.result.mismatches, expected.mismatches);
        }
    }
}

struct progress_calls {
    std::vector<std::uint64_t> bytes_read;
    std::vector<std::uint64_t> totals;
};

void record_progress(void* context, std::uint64_t bytes_read, std::uint64_t total) {
    auto& calls = *static_cast<progress_calls*>(context);
    calls.bytes_read.push_back(bytes_read);
    calls.totals.push_back(total);
}

TEST_F(scan_span_test, reports_progress_between_reads_about_every_step) {
    for (std::uint32_t block_size : {4u, 300u}) {
        SCOPED_TRACE(testing::Message() << "block " << block_size);
        const bytes original = random_bytes(5000, 9);
        progress_calls calls;
        scan_options options =
            tiny_spans({.original = 64, .checksums = 8, .parts = 16}, best_sum_kernel());
        options.progress = {record_progress, &calls};
        options.progress_step = 1000;
        const scan_call call =
            run_scan(original, make_checksum_file(original, block_size), options);
        EXPECT_EQ(call.result.failure, scan_failure::none);
        ASSERT_EQ(calls.bytes_read.size(), 4u);
        std::uint64_t last = 0;
        for (std::uint64_t done : calls.bytes_read) {
            EXPECT_GE(done, last + 1000);
            EXPECT_LT(done, last + 1000 + 64);
            last = done;
        }
        // Each of the original's size.
        EXPECT_EQ(calls.totals, std::vector<std::uint64_t>(4, 5000));
    }
}

// ---- blocks that stream through the read span ---------------------------------------------
// Blocks larger than a quarter span are summed as they stream through it and never held whole; one
// that differs and is larger than the span is read a second time for its record. Spans of a few
// bytes put blocks of thousands of spans into small files.

// A copy in which every other block, from the second on, has one byte changed, so that streamed
// blocks that match and that differ take turns.
bytes every_other_block_changed(const bytes& original, std::size_t block_size) {
    bytes copy = original;
    for (std::size_t at = block_size; at < copy.size(); at += 2 * block_size) {
        copy[at] = static_cast<char>(copy[at] ^ 0x5A);
    }
    return copy;
}

class streamed_block_test : public temp_folder_test {};

TEST_F(streamed_block_test, matching_and_differing_blocks_give_the_records_of_the_model) {
    const struct {
        std::uint32_t block_size;
        std::size_t original_span, parts_span;
    } cases[] = {
        {17, 64, 16},       // just over a quarter span: the smallest block that streams
        {64, 64, 4096},     // a span exactly: whole in it, never read again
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
                const scan_call call = run_scan(
                    original, checksums,
                    tiny_spans({.original = c.original_span, .checksums = 8, .parts = c.parts_span},
                               kernel));
                EXPECT_EQ(call.result.failure, scan_failure::none);
                expect_same(call, scan_model(original, checksums));
                EXPECT_EQ(call.result.mismatches,
                          block_count(static_cast<std::uint32_t>(size), c.block_size) / 2);
                EXPECT_EQ(call.original_position, static_cast<long>(size));
            }
        }
    }
}

TEST_F(streamed_block_test, a_block_without_a_checksum_is_read_again_for_its_record) {
    const bytes original = random_bytes(3000, 3);
    const bytes checksums = make_checksum_file(original, 1000).substr(0, 4 + 4);
    const scan_call call =
        run_scan(original, checksums,
                 tiny_spans({.original = 64, .checksums = 8, .parts = 4096}, best_sum_kernel()));
    EXPECT_EQ(call.result.failure, scan_failure::none);
    EXPECT_EQ(call.result.blocks_without_checksum, 2u);
    expect_same(call, scan_model(original, checksums));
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
void change_original(void* context, std::uint64_t bytes_read, std::uint64_t /*total*/) {
    auto& change = *static_cast<change_between_reads*>(context);
    if (change.done || bytes_read < change.after) {
        return;
    }
    change.done = true;
    if (change.truncate) {
        std::filesystem::resize_file("data.bin", change.at);
        return;
    }
    const stream_handle file = open_stream("data.bin", "r+b");
    ASSERT_TRUE(file);
    std::fseek(file.get(), static_cast<long>(change.at), SEEK_SET);
    const int byte = std::fgetc(file.get());
    ASSERT_NE(byte, EOF) << "byte " << change.at;
    std::fseek(file.get(), static_cast<long>(change.at), SEEK_SET);
    ASSERT_NE(std::fputc(byte ^ 0x01, file.get()), EOF) << "byte " << change.at;
    // Flushed here, so that a change that never reached the file fails the test.
    ASSERT_EQ(std::fflush(file.get()), 0) << "byte " << change.at;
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
        scan_options options =
            tiny_spans({.original = 64, .checksums = 8, .parts = 256}, best_sum_kernel());
        options.progress = {change_original, &change};
        options.progress_step = 1;
        const scan_call call = run_scan(original, checksums, options);
        EXPECT_TRUE(change.done);
        EXPECT_EQ(call.result.failure, c.failure);
        if (c.failure == scan_failure::none) {
            expect_same(call, scan_model(read_file("data.bin"), checksums));
        } else {
            // The records stop inside that of block 1, which the run sequence then discards with
            // the whole parts file.
            const bytes started =
                le32(block_size) + read_file("data.bin").substr(block_size, block_size);
            EXPECT_GE(call.records.size(), 4u);
            EXPECT_TRUE(started.starts_with(call.records));
        }
    }
}

// What block_scan.h promises: with the default options, under 1 MiB for every block size.
TEST(streamed_block, the_scan_needs_under_one_mib_whatever_the_block_size) {
    const scan_options options;
    for (std::uint64_t block = 1; block <= 0xFFFFFFFFu; block = block * 2 + 1) {
        for (std::uint32_t file : {std::uint32_t{1} << 20, 0xFFFFFFFFu}) {
            EXPECT_LT(scan_memory_size(options, static_cast<std::uint32_t>(block), file),
                      std::size_t{1} << 20)
                << "block " << block << ", file " << file;
        }
    }
}

} // namespace
