// The checksums of a copy: known answers with bytes at and above 0x80 and sums that wrap, then
// every combination of copy size, block size and span against the model's checksum file, with
// every kernel; blocks larger than the read span, which stream through it; a failed write, a
// failed read and a copy that shrinks while it is read.
#include "checksum_file.h"

#include "harness.h"

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

namespace {

class checksum_file_test : public temp_folder_test {};

// The spans in bytes, small enough that blocks and checksums cross their edges: the copy's reads
// and the gathered checksums.
struct span_sizes {
    std::size_t copy;
    std::size_t checksums;
};

checksum_options tiny_spans(const span_sizes& spans, sum_kernel kernel) {
    checksum_options options;
    options.copy_span = spans.copy;
    options.checksum_span = spans.checksums;
    options.kernel = kernel;
    return options;
}

struct computed {
    checksum_result result;
    bytes written; // the checksums, without a block size in front
};

// Writes `copy` to copy.bin and computes its checksums into copy.pcs.
computed compute(const bytes& copy, std::uint32_t block_size, const checksum_options& options) {
    write_file("copy.bin", copy);
    computed out;
    {
        const stream_handle in = open_stream("copy.bin", "rb");
        const stream_handle sums = open_stream("copy.pcs", "wb");
        std::vector<unsigned char> memory(checksum_memory_size(options));
        out.result = write_checksums(in.get(), sums.get(), static_cast<std::uint32_t>(copy.size()),
                                     block_size, memory, options);
    }
    out.written = read_file("copy.pcs");
    return out;
}

TEST_F(checksum_file_test, known_answers_with_high_bytes_a_partial_block_and_wrap_around) {
    const struct {
        const char* what;
        bytes copy;
        std::uint32_t block_size;
        bytes expected;
    } cases[] = {
        {"empty copy", "", 4096, ""},
        {"0xFF bytes, a zero sum, a partial block of 0x80 bytes",
         bytes("\xff\xff\xff\xff\x01\xff\x80\x7f\x80\x80"), 4,
         bytes("\xfc\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff", 12)},
        {"one block larger than the copy", "abc", 4096, bytes("\x26\x01\x00\x00", 4)},
        {"blocks of one byte", bytes("\x7f\x80\x00", 3), 1,
         bytes("\x7f\x00\x00\x00\x80\xff\xff\xff\x00\x00\x00\x00", 12)},
        // 16909321 * 127 passes 2^31 - 1 and wraps to -2147483529 (0x80000077), in one block
        // far larger than the read span; 16777217 * -128 wraps the other way to 2147483520.
        {"wrap-around in a streamed block", bytes(16909321, '\x7f') + bytes(16777217, '\x80'),
         16909321, bytes("\x77\x00\x00\x80\x80\xff\xff\x7f", 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const computed got = compute(c.copy, c.block_size, checksum_options{});
        EXPECT_EQ(got.result.failure, checksum_failure::none);
        EXPECT_EQ(got.written, c.expected);
        EXPECT_EQ(got.result.checksums, c.expected.size() / 4);
    }
}

TEST_F(checksum_file_test, matches_the_model_wherever_blocks_spans_and_writes_meet) {
    // Blocks of 1 and 4 bytes, of 13 (no power of two), of about the span, of more than the span
    // (streamed in pieces, cut by span edges anywhere), and larger than the copy; spans of 64
    // bytes and gathered writes of 8 or 12 bytes put every edge anywhere.
    const bytes data = random_bytes(1000, 11);
    const std::uint32_t block_sizes[] = {1, 4, 13, 63, 64, 65, 100, 129, 999, 1000, 5000};
    const std::size_t copy_sizes[] = {0, 1, 63, 64, 65, 200, 999, 1000};
    for (const sum_kernel kernel : available_kernels()) {
        for (const std::size_t checksum_span : {std::size_t{8}, std::size_t{12}}) {
            for (const std::uint32_t block_size : block_sizes) {
                for (const std::size_t size : copy_sizes) {
                    SCOPED_TRACE(testing::Message()
                                 << sum_kernel_name(kernel) << ", checksum span " << checksum_span
                                 << ", block " << block_size << ", copy " << size);
                    const bytes copy = data.substr(0, size);
                    const computed got =
                        compute(copy, block_size,
                                tiny_spans({.copy = 64, .checksums = checksum_span}, kernel));
                    ASSERT_EQ(got.result.failure, checksum_failure::none);
                    ASSERT_EQ(got.written, make_checksum_file(copy, block_size).substr(4));
                }
            }
        }
    }
}

TEST_F(checksum_file_test, the_default_spans_give_the_model_at_common_and_streamed_sizes) {
    // 4096-byte blocks, one of a non-power-of-two size, and blocks larger than the 256 KiB read
    // span that stream through it, with a final partial block each time.
    const bytes copy = random_bytes(3 * 300000 + 12345, 3);
    for (const std::uint32_t block_size : {4096u, 1000003u / 7u, 300000u, 262145u}) {
        SCOPED_TRACE(block_size);
        const computed got = compute(copy, block_size, checksum_options{});
        EXPECT_EQ(got.result.failure, checksum_failure::none);
        EXPECT_EQ(got.written, make_checksum_file(copy, block_size).substr(4));
    }
}

TEST_F(checksum_file_test, memory_is_fixed_and_small) {
    EXPECT_LT(checksum_memory_size(checksum_options{}), 300u * 1024);
    EXPECT_GT(checksum_memory_size(checksum_options{}), 256u * 1024);
}

TEST_F(checksum_file_test, reports_progress_between_reads) {
    checksum_options options = tiny_spans({.copy = 64, .checksums = 8}, best_sum_kernel());
    // Each told as bytes read of the copy's size.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    options.progress.callback = [](void* context, std::uint64_t bytes_read, std::uint64_t total) {
        static_cast<std::vector<std::pair<std::uint64_t, std::uint64_t>>*>(context)->emplace_back(
            bytes_read, total);
    };
    options.progress.context = &seen;
    options.progress_step = 100;
    compute(random_bytes(1000, 1), 7, options);
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
        {128, 1000}, {256, 1000}, {384, 1000}, {512, 1000},
        {640, 1000}, {768, 1000}, {896, 1000}, {1000, 1000}};
    EXPECT_EQ(seen, expected);
}

// A copy that shrinks while it is read, a failed read and a failed write, each told apart, by the
// default spans and by tiny ones; the checksums before a failure have been handed on.
TEST_F(checksum_file_test, reports_what_failed) {
    const bytes copy = random_bytes(1000, 9);
    for (const bool tiny : {false, true}) {
        SCOPED_TRACE(tiny ? "tiny spans" : "default spans");
        const checksum_options options =
            tiny ? tiny_spans({.copy = 64, .checksums = 8}, best_sum_kernel()) : checksum_options{};
        std::vector<unsigned char> memory(checksum_memory_size(options));
        write_file("copy.bin", copy);
        {
            // Cut to 900 bytes after its size of 1000 was taken.
            const stream_handle in = open_stream("copy.bin", "rb");
            std::filesystem::resize_file("copy.bin", 900);
            const stream_handle sums = open_stream("copy.pcs", "wb");
            const checksum_result r =
                write_checksums(in.get(), sums.get(), 1000, 100, memory, options);
            EXPECT_EQ(r.failure, checksum_failure::copy_ended);
            EXPECT_EQ(r.error, 0);
        }
        if (tiny) {
            // The eight whole blocks before the end that came too early.
            EXPECT_EQ(read_file("copy.pcs"),
                      make_checksum_file(copy.substr(0, 800), 100).substr(4));
        }
        write_file("copy.bin", copy);
        {
            // A stream open for reading refuses every write.
            const stream_handle in = open_stream("copy.bin", "rb");
            const stream_handle sums = open_stream("copy.bin", "rb");
            const checksum_result r =
                write_checksums(in.get(), sums.get(), 1000, 1, memory, options);
            EXPECT_EQ(r.failure, checksum_failure::write_checksums);
            EXPECT_NE(r.error, 0);
        }
        if (a_folder_opens()) {
            // A folder opened as a stream opens on POSIX systems, and every read of it fails.
            const stream_handle in = open_stream(".", "rb");
            const stream_handle sums = open_stream("copy.pcs", "wb");
            const checksum_result r =
                write_checksums(in.get(), sums.get(), 1000, 4, memory, options);
            EXPECT_EQ(r.failure, checksum_failure::read_copy);
            EXPECT_EQ(r.error, EISDIR);
        }
    }
}

} // namespace
