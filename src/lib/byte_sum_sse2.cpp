// The SSE2 kernel: sums of 16 bytes at a time by psadbw over the flipped bytes. The whole file is
// compiled for SSE2 (CMake sets -msse2 on it alone), so only a processor that has SSE2 may call it.
#include "byte_sum_kernels.h"
#include "byte_sum_x86_intrinsics.h"

namespace {

// 16 bytes of 0xFF then 16 of 0x00: 16 bytes loaded from `16 - n` keep the first n of a vector.
alignas(16) const unsigned char first_bytes_mask[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The low 32 bits of the two 64-bit lanes, added: psadbw leaves its sums in those lanes, and
// only the sum modulo 2^32 is wanted.
inline std::uint32_t add_lanes(__m128i v) {
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(v)) +
           static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(v, v)));
}

// Sum of the 16 bytes, flipped, in the two 64-bit lanes.
inline __m128i flipped_sad16(const unsigned char* bytes) {
    return _mm_sad_epu8(_mm_xor_si128(load16(bytes), _mm_set1_epi8(static_cast<char>(0x80))),
                        _mm_setzero_si128());
}

std::uint32_t sse2_sum(const unsigned char* bytes, std::size_t length) {
    // Four sums side by side, so that additions don't wait on one another.
    __m128i a0 = _mm_setzero_si128();
    __m128i a1 = a0;
    __m128i a2 = a0;
    __m128i a3 = a0;
    std::size_t i = 0;
    for (; i + 64 <= length; i += 64) {
        a0 = _mm_add_epi64(a0, flipped_sad16(bytes + i));
        a1 = _mm_add_epi64(a1, flipped_sad16(bytes + i + 16));
        a2 = _mm_add_epi64(a2, flipped_sad16(bytes + i + 32));
        a3 = _mm_add_epi64(a3, flipped_sad16(bytes + i + 48));
    }
    for (; i + 16 <= length; i += 16) {
        a0 = _mm_add_epi64(a0, flipped_sad16(bytes + i));
    }
    const __m128i all = _mm_add_epi64(_mm_add_epi64(a0, a1), _mm_add_epi64(a2, a3));
    return add_lanes(all) - flip_correction(i) + portable_sum(bytes + i, length - i);
}

// The sums of four blocks, each given as a vector whose two 64-bit lanes hold partial sums in
// their low 32 bits, as four 32-bit words.
inline __m128i add_lanes4(__m128i a, __m128i b, __m128i c, __m128i d) {
    const __m128i ab = _mm_or_si128(a, _mm_slli_epi64(b, 32));
    const __m128i cd = _mm_or_si128(c, _mm_slli_epi64(d, 32));
    return _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
}

} // namespace

// Blocks of 2 to 15 bytes: one 16-byte load per block, the bytes past the block masked off. Loads
// only while 16 bytes of the blocks remain; returns how many blocks it summed.
std::size_t sse2_masked_block_sums(const unsigned char* bytes, std::size_t block_size,
                                   std::size_t count, std::uint32_t* sums) {
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i keep = load16(first_bytes_mask + 16 - block_size);
    const std::uint32_t bias = flip_correction(block_size);
    const std::size_t total = count * block_size;
    std::size_t i = 0;
    for (; i < count && i * block_size + 16 <= total; ++i) {
        const __m128i x = _mm_and_si128(_mm_xor_si128(load16(bytes + i * block_size), flip), keep);
        sums[i] = add_lanes(_mm_sad_epu8(x, _mm_setzero_si128())) - bias;
    }
    return i;
}

// Blocks whose size is a multiple of 16, four at a time, each summed in a vector of its own; the
// lanes are added in 32-bit words, so their upper halves stay 0 for add_lanes4. Returns how many
// blocks it summed.
std::size_t sse2_wide_block_sums(const unsigned char* bytes, std::size_t block_size,
                                 std::size_t count, std::uint32_t* sums) {
    const __m128i bias = _mm_set1_epi32(static_cast<int>(flip_correction(block_size)));
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const unsigned char* p = bytes + i * block_size;
        __m128i a = _mm_setzero_si128();
        __m128i b = a;
        __m128i c = a;
        __m128i d = a;
        for (std::size_t j = 0; j < block_size; j += 16) {
            a = _mm_add_epi32(a, flipped_sad16(p + j));
            b = _mm_add_epi32(b, flipped_sad16(p + block_size + j));
            c = _mm_add_epi32(c, flipped_sad16(p + 2 * block_size + j));
            d = _mm_add_epi32(d, flipped_sad16(p + 3 * block_size + j));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + i),
                         _mm_sub_epi32(add_lanes4(a, b, c, d), bias));
    }
    return i;
}

void sse2_block_sums(const unsigned char* bytes, std::size_t block_size, std::size_t count,
                     std::uint32_t* sums) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    std::size_t i = 0;
    if (block_size == 4) {
        // Four blocks a vector: the even ones summed with the odd ones masked off, the odd ones
        // shifted down, and both put back together as four 32-bit sums.
        const __m128i even_words = _mm_set_epi32(0, -1, 0, -1);
        const __m128i bias = _mm_set1_epi32(4 * 128);
        for (; i + 4 <= count; i += 4) {
            const __m128i x = _mm_xor_si128(load16(bytes + 4 * i), flip);
            const __m128i even = _mm_sad_epu8(_mm_and_si128(x, even_words), zero);
            const __m128i odd = _mm_sad_epu8(_mm_srli_epi64(x, 32), zero);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + i),
                             _mm_sub_epi32(_mm_or_si128(even, _mm_slli_epi64(odd, 32)), bias));
        }
    } else if (block_size == 8) {
        // psadbw sums each 8-byte half by itself: two blocks a vector.
        const __m128i bias = _mm_set1_epi32(8 * 128);
        for (; i + 4 <= count; i += 4) {
            const __m128i a =
                _mm_shuffle_epi32(flipped_sad16(bytes + 8 * i), _MM_SHUFFLE(3, 1, 2, 0));
            const __m128i b =
                _mm_shuffle_epi32(flipped_sad16(bytes + 8 * i + 16), _MM_SHUFFLE(3, 1, 2, 0));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + i),
                             _mm_sub_epi32(_mm_unpacklo_epi64(a, b), bias));
        }
    } else if (block_size >= 2 && block_size < 16) {
        i = sse2_masked_block_sums(bytes, block_size, count, sums);
    } else if (block_size >= 16) {
        if (block_size % 16 == 0) {
            i = sse2_wide_block_sums(bytes, block_size, count, sums);
        }
        for (; i < count; ++i) {
            sums[i] = sse2_sum(bytes + i * block_size, block_size);
        }
    }
    portable_block_sums(bytes + i * block_size, block_size, count - i, sums + i);
}

// A word of the mask for `n` (at most 64) sums, four compared at a time.
std::uint64_t sse2_compare_sums(const std::uint32_t* sums, const unsigned char* stored,
                                std::size_t n) {
    std::uint64_t word = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i same = _mm_cmpeq_epi32(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + i)), load16(stored + 4 * i));
        word |= static_cast<std::uint64_t>(~_mm_movemask_ps(_mm_castsi128_ps(same)) & 0xF) << i;
    }
    // i is below 64 here unless all n are done: a shift by 64 would be undefined.
    return i == n ? word : word | portable_compare_sums(sums + i, stored + 4 * i, n - i) << i;
}

bool sse2_differing_blocks(const unsigned char* bytes, std::size_t block_size, std::size_t count,
                           const unsigned char* stored, std::uint64_t* differ) {
    return differing_blocks_by_sums(sse2_block_sums, sse2_compare_sums, bytes, block_size, count,
                                    stored, differ);
}

// Shorter than one vector, setting the vectors up would cost more than the bytes.
std::uint32_t sse2_sum_any(const unsigned char* bytes, std::size_t length) {
    return length < 16 ? portable_sum(bytes, length) : sse2_sum(bytes, length);
}
