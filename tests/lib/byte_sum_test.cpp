// The sum kernels: every kernel that this build and processor have, against the model, at every
// length and alignment, across the wrap-around of 32 bits, and many blocks at a time, summed and
// compared with their stored checksums.
#include "byte_sum.h"

#include "harness.h"

#include <vector>

namespace {

TEST(byte_sum, every_kernel_agrees_with_the_model_at_every_length_and_alignment) {
    const bytes data = random_bytes(700, 11);
    for (sum_kernel kernel : available_kernels()) {
        for (std::size_t start = 0; start < 33; ++start) {
            for (std::size_t length = 0; start + length <= data.size(); ++length) {
                ASSERT_EQ(signed_byte_sum(kernel, as_bytes(data) + start, length),
                          model_checksum(data.substr(start, length)))
                    << "kernel " << sum_kernel_name(kernel) << ", start " << start << ", length "
                    << length;
            }
        }
    }
}

TEST(byte_sum, every_kernel_wraps_like_the_model) {
    const bytes cases[] = {bytes(16909321, '\x7f'), bytes(16777217, '\x80'),
                           bytes(5000000, '\xff')};
    for (sum_kernel kernel : available_kernels()) {
        for (const bytes& data : cases) {
            EXPECT_EQ(signed_byte_sum(kernel, as_bytes(data), data.size()), model_checksum(data))
                << "kernel " << sum_kernel_name(kernel) << ", length " << data.size();
        }
    }
}

// A kernel may add bytes in 16-bit partial sums, which hold only so many of them before they must
// be widened: runs of the most negative and the most positive byte, at lengths next to every
// point where a partial sum could fill up, summed as one run and as four blocks side by side.
TEST(byte_sum, long_runs_of_the_extreme_bytes_agree_with_the_model) {
    const std::size_t lengths[] = {4064,  4096,  4128,  8160,  8192,       8224,
                                   16352, 16384, 16416, 32768, 65536 + 31, 65536 + 32};
    for (const char byte : {'\x80', '\x7f'}) {
        const bytes data(4 * (65536 + 32) + 1, byte);
        for (sum_kernel kernel : available_kernels()) {
            for (std::size_t length : lengths) {
                SCOPED_TRACE(testing::Message() << sum_kernel_name(kernel) << ", byte "
                                                << static_cast<int>(byte) << ", length " << length);
                const std::uint32_t expected = model_checksum(data.substr(0, length));
                EXPECT_EQ(signed_byte_sum(kernel, as_bytes(data) + 1, length), expected);
                std::uint32_t sums[4] = {};
                signed_block_sums(kernel, as_bytes(data) + 1, length, 4, sums);
                for (std::uint32_t sum : sums) {
                    EXPECT_EQ(sum, expected) << "as one of four blocks";
                }
            }
        }
    }
}

TEST(byte_sum, block_sums_agree_with_one_sum_per_block) {
    const bytes data = random_bytes(40000, 12);
    std::vector<std::size_t> sizes;
    for (std::size_t size = 1; size <= 70; ++size) {
        sizes.push_back(size);
    }
    for (std::size_t size : {96u, 128u, 144u, 1000u, 4096u}) {
        sizes.push_back(size);
    }
    for (sum_kernel kernel : available_kernels()) {
        for (std::size_t size : sizes) {
            for (std::size_t count = 0; count <= 9 && (count + 1) * size < data.size(); ++count) {
                // Start one byte in, so that no block lies aligned.
                std::vector<std::uint32_t> sums(count + 1, 0xDEADBEEFu);
                signed_block_sums(kernel, as_bytes(data) + 1, size, count, sums.data());
                for (std::size_t i = 0; i < count; ++i) {
                    ASSERT_EQ(sums[i], model_checksum(data.substr(1 + i * size, size)))
                        << "kernel " << sum_kernel_name(kernel) << ", size " << size << ", block "
                        << i << " of " << count;
                }
                EXPECT_EQ(sums[count], 0xDEADBEEFu) << "wrote past the last block";
            }
        }
    }
}

// ---- many blocks compared with their stored checksums -------------------------------------
// The mask of differing blocks, checked against the model for every kernel, block size and count
// that meets a vector's edge, a mask word's edge or the kernels' own groups.

// Stored checksums for the `count` blocks of `data`: most of them right, and some, chosen by
// `every`, off in a single bit that moves through all 32, so that a comparison of fewer than 32
// bits, or of the wrong lane, shows.
bytes stored_checksums(const bytes& data, std::size_t block_size, std::size_t count,
                       std::size_t every, std::vector<bool>& differs) {
    bytes stored;
    differs.assign(count, false);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t sum = model_checksum(data.substr(i * block_size, block_size));
        if (every != 0 && (i * 7 + block_size) % every == 0) {
            sum ^= 1u << (i % 32);
            differs[i] = true;
        }
        stored += le32(sum);
    }
    return stored;
}

TEST(find_differing_blocks, marks_exactly_the_differing_blocks) {
    std::vector<std::size_t> sizes;
    for (std::size_t size = 1; size <= 66; ++size) {
        sizes.push_back(size);
    }
    for (std::size_t size : {96u, 128u, 1000u, 4096u}) {
        sizes.push_back(size);
    }
    const std::size_t counts[] = {0, 1, 7, 8, 9, 63, 64, 65, 200, 256, 257, 600};
    const bytes data = random_bytes(700 * 66 + 1, 31);
    for (sum_kernel kernel : available_kernels()) {
        for (std::size_t size : sizes) {
            for (std::size_t count : counts) {
                if (count * size + 1 > data.size()) {
                    continue;
                }
                for (std::size_t every : {0u, 1u, 5u, 97u}) {
                    SCOPED_TRACE(testing::Message() << sum_kernel_name(kernel) << ", size " << size
                                                    << ", count " << count << ", every " << every);
                    // One byte in, so that no block lies aligned.
                    const bytes blocks = data.substr(1, count * size);
                    std::vector<bool> differs;
                    const bytes stored = stored_checksums(blocks, size, count, every, differs);
                    std::vector<std::uint64_t> mask(differ_mask_words(count) + 1, ~0ull);
                    const bool any = find_differing_blocks(kernel, as_bytes(data) + 1, size, count,
                                                           as_bytes(stored), mask.data());
                    bool expected_any = false;
                    for (std::size_t i = 0; i < count; ++i) {
                        ASSERT_EQ((mask[i / 64] >> (i % 64) & 1) != 0, differs[i]) << "block " << i;
                        expected_any = expected_any || differs[i];
                    }
                    EXPECT_EQ(any, expected_any);
                    if (count % 64 != 0) {
                        EXPECT_EQ(mask[count / 64] >> (count % 64), 0u) << "bits past the count";
                    }
                    EXPECT_EQ(mask[differ_mask_words(count)], ~0ull) << "wrote past the mask";
                }
            }
        }
    }
}

} // namespace
