// The sum kernels: every kernel that this build and processor have, against the model, at every
// length and alignment, across the wrap-around of 32 bits, and many blocks at a time.
#include "byte_sum.h"

#include "harness.h"

#include <vector>

namespace {

TEST(byte_sum, every_kernel_agrees_with_the_model_at_every_length_and_alignment) {
    // Starts 0 to 32 cover all offsets within 32 bytes, and the lengths go up one by one, so each
    // size of leftover tail behind a wide step occurs.
    const bytes data = random_bytes(700, 11);
    for (sum_kernel kernel : available_kernels()) {
        for (std::size_t start = 0; start < 33; ++start) {
            for (std::size_t length = 0; start + length <= data.size(); ++length) {
                // ASSERT stops at the first difference; a broken kernel could otherwise report up
                // to 22605 of them.
                ASSERT_EQ(signed_byte_sum(kernel, as_bytes(data) + start, length),
                          model_checksum(data.substr(start, length)))
                    << "kernel " << sum_kernel_name(kernel) << ", start " << start << ", length "
                    << length;
            }
        }
    }
}

TEST(byte_sum, every_kernel_wraps_like_the_model) {
    // The first two sums leave the signed 32-bit range, one at each end. The third is -5000000,
    // which as an unsigned sum is 4289967296.
    const bytes cases[] = {bytes(16909321, '\x7f'), bytes(16777217, '\x80'),
                           bytes(5000000, '\xff')};
    for (sum_kernel kernel : available_kernels()) {
        for (const bytes& data : cases) {
            EXPECT_EQ(signed_byte_sum(kernel, as_bytes(data), data.size()), model_checksum(data))
                << "kernel " << sum_kernel_name(kernel) << ", length " << data.size();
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
            // The bound keeps one spare block's length, which covers the start at byte 1. For
            // 4096-byte blocks it ends the loop at 8, since 10 * 4096 exceeds 40000.
            for (std::size_t count = 0; count <= 9 && (count + 1) * size < data.size(); ++count) {
                // Start one byte in, so that no block lies aligned.
                std::vector<std::uint32_t> sums(count + 1, 0xDEADBEEFu);
                signed_block_sums(kernel, as_bytes(data) + 1, size, count, sums.data());
                for (std::size_t i = 0; i < count; ++i) {
                    ASSERT_EQ(sums[i], model_checksum(data.substr(1 + i * size, size)))
                        << "kernel " << sum_kernel_name(kernel) << ", size " << size << ", block "
                        << i << " of " << count;
                }
                // `sums` has one slot more than there are blocks, and its filler must survive.
                // With a count of 0 this is the only check: nothing at all may be written.
                EXPECT_EQ(sums[count], 0xDEADBEEFu) << "wrote past the last block";
            }
        }
    }
}

} // namespace
