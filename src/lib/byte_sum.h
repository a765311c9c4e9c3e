// Sums of bytes taken as signed 8-bit values, wrapping in unsigned 32-bit arithmetic: the block
// checksum's arithmetic, computed at the speed that the processor can load the bytes.
//
// A byte b taken as signed is (b XOR 0x80) - 128, so a sum of n bytes is the sum of the flipped
// bytes, which are all unsigned, minus 128 n. Sums of unsigned bytes are what the x86
// sum-of-absolute-differences instruction (psadbw) adds up 16 or 32 at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// The block checksum: every byte taken as a signed 8-bit value (0x80-0xFF count as -128 to -1),
// added with two's-complement wrap-around. The sum runs in unsigned arithmetic, where wrapping is
// defined, and is converted once at the end. Computed by the fastest kernel available here.
std::int32_t block_checksum(const unsigned char* bytes, std::size_t length);

// The ways a sum can be computed. Every kernel gives the same results; `portable` is plain C++
// and exists in every build, the others only in builds for x86 with GCC or Clang.
enum class sum_kernel {
    portable,
    sse2,
    avx2,
};

// The kernel's name, as "portable", "sse2" or "avx2".
const char* sum_kernel_name(sum_kernel kernel);

// True when this build has `kernel` and this processor can run it.
bool sum_kernel_available(sum_kernel kernel);

// The fastest kernel available here; chosen once.
sum_kernel best_sum_kernel();

// Sum of `length` bytes, each taken as signed, modulo 2^32. `kernel` must be available.
std::uint32_t signed_byte_sum(sum_kernel kernel, const unsigned char* bytes, std::size_t length);

// For `count` blocks of `block_size` bytes each, laid back to back from `bytes`, stores the sum of
// block i (as signed_byte_sum computes it) in sums[i]. Much faster than one call per block when
// blocks are small. `kernel` must be available.
void signed_block_sums(sum_kernel kernel, const unsigned char* bytes, std::size_t block_size,
                       std::size_t count, std::uint32_t* sums);

// Words of a mask of `count` blocks, one bit a block.
constexpr std::size_t differ_mask_words(std::size_t count) {
    return (count + 63) / 64;
}

// For `count` blocks of `block_size` bytes each, laid back to back from `bytes`, and as many
// stored checksums, 32-bit little-endian values laid back to back from `stored`: sets bit i % 64
// of differ[i / 64] when the sum of block i (as signed_byte_sum computes it) differs from stored
// checksum i, and clears it when they agree; the bits past `count` are 0. `differ` holds
// differ_mask_words(count) words. Returns true when any block differs. The sums are compared
// where they are computed, many at a time, so that a caller looks at single blocks only where one
// differs. `kernel` must be available.
bool find_differing_blocks(sum_kernel kernel, const unsigned char* bytes, std::size_t block_size,
                           std::size_t count, const unsigned char* stored, std::uint64_t* differ);
