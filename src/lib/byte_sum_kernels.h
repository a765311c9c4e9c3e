// What the files of the byte sums share among themselves: the functions each kernel offers, the
// plain loop that is also the tail of every vector kernel, and the x86 kernels' entry points.
// Included by the byte_sum files only; everything else goes through byte_sum.h, which stands
// above this header (byte_sum.cpp includes both).
#pragma once

#include <cstddef>
#include <cstdint>

// The functions of one kernel, as byte_sum.h describes them; all null where this build lacks it.
struct kernel_functions {
    bool (*available)(); // this processor can run it
    std::uint32_t (*sum)(const unsigned char* bytes, std::size_t length);
    void (*block_sums)(const unsigned char* bytes, std::size_t block_size, std::size_t count,
                       std::uint32_t* sums);
    bool (*differing_blocks)(const unsigned char* bytes, std::size_t block_size, std::size_t count,
                             const unsigned char* stored, std::uint64_t* differ);
};

extern const kernel_functions portable_functions; // byte_sum_portable.cpp
// byte_sum_x86_cpu.cpp where the build's target is x86, else byte_sum_no_x86.cpp.
extern const kernel_functions sse2_functions;
extern const kernel_functions avx2_functions;

// Internal linkage: every file that includes it compiles it for its own instruction set, so that
// no copy built for AVX2 can stand in for the portable one.
namespace {

// The definition itself, byte by byte; also the tail of every vector kernel.
inline std::uint32_t portable_sum(const unsigned char* bytes, std::size_t length) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < length; ++i) {
        sum += static_cast<std::uint32_t>(
            static_cast<std::int32_t>(static_cast<signed char>(bytes[i])));
    }
    return sum;
}

} // namespace

void portable_block_sums(const unsigned char* bytes, std::size_t block_size, std::size_t count,
                         std::uint32_t* sums);

// A word of the mask for `n` (at most 64) sums against as many stored checksums.
std::uint64_t portable_compare_sums(const std::uint32_t* sums, const unsigned char* stored,
                                    std::size_t n);

using block_sums_function = void (*)(const unsigned char* bytes, std::size_t block_size,
                                     std::size_t count, std::uint32_t* sums);
using compare_sums_function = std::uint64_t (*)(const std::uint32_t* sums,
                                                const unsigned char* stored, std::size_t n);

// The form for any block size: the sums of a few hundred blocks at a time into an array, which
// stays in the first-level cache, and then compared with the stored checksums, a word of the
// mask at a time. Many blocks to a call, so that a kernel that sums blocks by the vector
// loses few of them to its tail.
bool differing_blocks_by_sums(block_sums_function sums_of, compare_sums_function compare,
                              const unsigned char* bytes, std::size_t block_size, std::size_t count,
                              const unsigned char* stored, std::uint64_t* differ);

// The x86 kernels (byte_sum_sse2.cpp, byte_sum_avx2.cpp), each file compiled for its instruction
// set alone: to be called only where the processor has it.
std::uint32_t sse2_sum_any(const unsigned char* bytes, std::size_t length);
void sse2_block_sums(const unsigned char* bytes, std::size_t block_size, std::size_t count,
                     std::uint32_t* sums);
bool sse2_differing_blocks(const unsigned char* bytes, std::size_t block_size, std::size_t count,
                           const unsigned char* stored, std::uint64_t* differ);
std::uint32_t avx2_sum_any(const unsigned char* bytes, std::size_t length);
void avx2_block_sums(const unsigned char* bytes, std::size_t block_size, std::size_t count,
                     std::uint32_t* sums);
bool avx2_differing_blocks(const unsigned char* bytes, std::size_t block_size, std::size_t count,
                           const unsigned char* stored, std::uint64_t* differ);

// Pieces of the SSE2 kernel that the AVX2 kernel uses too, described in byte_sum_sse2.cpp.
std::size_t sse2_masked_block_sums(const unsigned char* bytes, std::size_t block_size,
                                   std::size_t count, std::uint32_t* sums);
std::size_t sse2_wide_block_sums(const unsigned char* bytes, std::size_t block_size,
                                 std::size_t count, std::uint32_t* sums);
std::uint64_t sse2_compare_sums(const std::uint32_t* sums, const unsigned char* stored,
                                std::size_t n);
