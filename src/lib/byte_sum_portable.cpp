// The portable kernel: the signed byte sums in plain C++, which every build has, and the form of
// the comparison with stored checksums that every kernel can use.
#include "byte_sum_kernels.h"

#include "le32.h"

// The vector kernels in sse2_block_sums hand their leftover blocks here, with `bytes` and `sums`
// already moved on; a count of 0 writes nothing.
void portable_block_sums(const unsigned char* bytes, std::size_t block_size, std::size_t count,
                         std::uint32_t* sums) {
    if (block_size == 1) {
        // Each sum is the byte itself; as a loop of its own the compiler vectorises it.
        for (std::size_t i = 0; i < count; ++i) {
            sums[i] = static_cast<std::uint32_t>(
                static_cast<std::int32_t>(static_cast<signed char>(bytes[i])));
        }
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        sums[i] = portable_sum(bytes + i * block_size, block_size);
    }
}

std::uint64_t portable_compare_sums(const std::uint32_t* sums, const unsigned char* stored,
                                    std::size_t n) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Bit i is set where sum i differs. The comparison is widened before the shift, since
        // shifting an int by 32 or more would be undefined; i stays below 64 because n is at most
        // 64.
        word |= static_cast<std::uint64_t>(sums[i] != get_le32(stored + 4 * i)) << i;
    }
    return word;
}

bool differing_blocks_by_sums(block_sums_function sums_of, compare_sums_function compare,
                              const unsigned char* bytes, std::size_t block_size, std::size_t count,
                              const unsigned char* stored, std::uint64_t* differ) {
    // A multiple of 64, so that every chunk starts on a word boundary of the mask and no word is
    // shared by two chunks.
    constexpr std::size_t chunk = 256;
    alignas(32) std::uint32_t sums[chunk];
    std::uint64_t any = 0;
    for (std::size_t i = 0; i < count; i += chunk) {
        const std::size_t n = count - i < chunk ? count - i : chunk;
        sums_of(bytes + i * block_size, block_size, n, sums);
        for (std::size_t j = 0; j < n; j += 64) {
            const std::uint64_t word =
                compare(sums + j, stored + 4 * (i + j), n - j < 64 ? n - j : 64);
            // Stored whole, so the caller needn't clear `differ`. With 300 blocks the second chunk
            // has i = 256 and n = 44: it fills word 4, whose upper 20 bits stay 0.
            differ[(i + j) / 64] = word;
            any |= word;
        }
    }
    // With a count of 0 this is false and `differ` is left untouched.
    return any != 0;
}

namespace {

bool portable_differing_blocks(const unsigned char* bytes, std::size_t block_size,
                               std::size_t count, const unsigned char* stored,
                               std::uint64_t* differ) {
    return differing_blocks_by_sums(portable_block_sums, portable_compare_sums, bytes, block_size,
                                    count, stored, differ);
}

bool always() {
    return true;
}

} // namespace

// Initialised by position, so the order must follow kernel_functions. The header's extern
// declaration gives this const object external linkage.
const kernel_functions portable_functions = {always, portable_sum, portable_block_sums,
                                             portable_differing_blocks};
