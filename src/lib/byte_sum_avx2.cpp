// The AVX2 kernel: sums of 32 bytes at a time, by pmaddubsw on the signed bytes where a 16-bit
// accumulator can take them and by psadbw elsewhere, and comparisons eight sums at a time. The
// whole file is compiled for AVX2 (CMake sets -mavx2 on it alone), so only a processor that has
// AVX2 may call it.
#include "byte_sum_kernels.h"
#include "byte_sum_x86_intrinsics.h"

namespace {

inline __m256i load32(const unsigned char* bytes) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
}

inline __m256i flipped_sad32(const unsigned char* bytes) {
    return _mm256_sad_epu8(
        _mm256_xor_si256(load32(bytes), _mm256_set1_epi8(static_cast<char>(0x80))),
        _mm256_setzero_si256());
}

// 32 bytes taken as signed, added in pairs into sixteen 16-bit sums, each in [-256, 254]:
// pmaddubsw multiplies the signed bytes by 1 and adds neighbouring products. One instruction a
// vector, against the flip, psadbw and correction that unsigned sums need.
inline __m256i pair_sums32(const unsigned char* bytes) {
    return _mm256_maddubs_epi16(_mm256_set1_epi8(1), load32(bytes));
}

// 16-bit sums widened to 32 bits, two of them into each 32-bit word (pmaddwd by 1).
inline __m256i widen_pair_sums(__m256i sums) {
    return _mm256_madd_epi16(sums, _mm256_set1_epi16(1));
}

// How many vectors of pair sums a 16-bit accumulator may take before it is widened: 128 of them
// add up to between 128 * -256 = -32768 and 128 * 254 = 32512, which a 16-bit word holds; 129
// could leave it.
constexpr std::size_t pair_sums_per_accumulator = 128;

std::uint32_t avx2_sum(const unsigned char* bytes, std::size_t length) {
    // Two 16-bit accumulators side by side, so that additions don't wait on one another, each
    // taking two vectors of pair sums (added to each other first) from every 128 bytes. They are
    // widened into 32-bit sums after every round in which each took pair_sums_per_accumulator
    // vectors: 64 steps of 128 bytes. The 32-bit words may wrap: only the sum modulo 2^32 is
    // wanted.
    constexpr std::size_t round = 128 * (pair_sums_per_accumulator / 2);
    __m256i total = _mm256_setzero_si256();
    std::size_t i = 0;
    while (i + 128 <= length) {
        const std::size_t rest = (length - i) / 128 * 128;
        const std::size_t end = i + (rest < round ? rest : round);
        __m256i a0 = _mm256_setzero_si256();
        __m256i a1 = a0;
        for (; i < end; i += 128) {
            a0 = _mm256_add_epi16(
                a0, _mm256_add_epi16(pair_sums32(bytes + i), pair_sums32(bytes + i + 32)));
            a1 = _mm256_add_epi16(
                a1, _mm256_add_epi16(pair_sums32(bytes + i + 64), pair_sums32(bytes + i + 96)));
        }
        total = _mm256_add_epi32(total, _mm256_add_epi32(widen_pair_sums(a0), widen_pair_sums(a1)));
    }
    // At most three whole vectors are left, then at most a half one, then at most 15 bytes.
    if (i + 32 <= length) {
        __m256i last = pair_sums32(bytes + i);
        for (i += 32; i + 32 <= length; i += 32) {
            last = _mm256_add_epi16(last, pair_sums32(bytes + i));
        }
        total = _mm256_add_epi32(total, widen_pair_sums(last));
    }
    __m128i half = _mm_add_epi32(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
    if (i + 16 <= length) {
        const __m128i pairs = _mm_maddubs_epi16(_mm_set1_epi8(1), load16(bytes + i));
        half = _mm_add_epi32(half, _mm_madd_epi16(pairs, _mm_set1_epi16(1)));
        i += 16;
    }
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, _MM_SHUFFLE(1, 0, 3, 2)));
    half = _mm_add_epi32(half, _mm_shuffle_epi32(half, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(half)) +
           portable_sum(bytes + i, length - i);
}

// Blocks whose size is a multiple of 32, four at a time, each summed as pair sums in a 16-bit
// accumulator of its own that is widened into the block's 32-bit sums after every
// pair_sums_per_accumulator vectors (a 4 KiB block is exactly that many). Returns how many blocks
// it summed.
std::size_t avx2_wide_block_sums(const unsigned char* bytes, std::size_t block_size,
                                 std::size_t count, std::uint32_t* sums) {
    constexpr std::size_t round = 32 * pair_sums_per_accumulator;
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const unsigned char* p = bytes + i * block_size;
        __m256i a = _mm256_setzero_si256();
        __m256i b = a;
        __m256i c = a;
        __m256i d = a;
        for (std::size_t j = 0; j < block_size;) {
            const std::size_t end = j + (block_size - j < round ? block_size - j : round);
            __m256i a16 = _mm256_setzero_si256();
            __m256i b16 = a16;
            __m256i c16 = a16;
            __m256i d16 = a16;
            for (; j < end; j += 32) {
                a16 = _mm256_add_epi16(a16, pair_sums32(p + j));
                b16 = _mm256_add_epi16(b16, pair_sums32(p + block_size + j));
                c16 = _mm256_add_epi16(c16, pair_sums32(p + 2 * block_size + j));
                d16 = _mm256_add_epi16(d16, pair_sums32(p + 3 * block_size + j));
            }
            a = _mm256_add_epi32(a, widen_pair_sums(a16));
            b = _mm256_add_epi32(b, widen_pair_sums(b16));
            c = _mm256_add_epi32(c, widen_pair_sums(c16));
            d = _mm256_add_epi32(d, widen_pair_sums(d16));
        }
        // Eight words a block, added in pairs three times over: the words of a and b, then of c
        // and d, then of both, leave each half of the vector holding part of the four sums, in
        // block order.
        const __m256i abcd = _mm256_hadd_epi32(_mm256_hadd_epi32(a, b), _mm256_hadd_epi32(c, d));
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(sums + i),
            _mm_add_epi32(_mm256_castsi256_si128(abcd), _mm256_extracti128_si256(abcd, 1)));
    }
    return i;
}

// 32 bytes of 0, as stored checksums that a sum XOR its checksum is compared with.
alignas(32) const unsigned char zero_bytes[32] = {};

// Eight bits, one for each of eight sums that differs from its stored checksum.

inline std::uint64_t avx2_differ8(__m256i sums, const unsigned char* stored) {
    const __m256i same = _mm256_cmpeq_epi32(sums, load32(stored));
    return static_cast<std::uint64_t>(~_mm256_movemask_ps(_mm256_castsi256_ps(same)) & 0xFF);
}

// The sums of eight blocks of 1, 2, 4 or 8 bytes, as eight 32-bit words in block order. A
// multiply-add by 1 (pmaddubsw) takes the bytes as signed and adds them in pairs, a second one
// (pmaddwd) adds the pairs in pairs: the sums of 4-byte blocks directly.
inline __m256i avx2_sums_of_8_singles(const unsigned char* bytes) {
    return _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)));
}

inline __m256i avx2_sums_of_8_pairs(const unsigned char* bytes) {
    return _mm256_cvtepi16_epi32(_mm_maddubs_epi16(_mm_set1_epi8(1), load16(bytes)));
}

inline __m256i avx2_sums_of_8_quads(const unsigned char* bytes) {
    const __m256i pairs = _mm256_maddubs_epi16(_mm256_set1_epi8(1), load32(bytes));
    return _mm256_madd_epi16(pairs, _mm256_set1_epi16(1));
}

inline __m256i avx2_sums_of_8_octets(const unsigned char* bytes) {
    // The halves of blocks 0-3, then of blocks 4-7; added in pairs they come out in the order
    // 0 1 4 5 2 3 6 7, which one permutation of 64-bit lanes puts right.
    const __m256i halves =
        _mm256_hadd_epi32(avx2_sums_of_8_quads(bytes), avx2_sums_of_8_quads(bytes + 32));
    return _mm256_permute4x64_epi64(halves, _MM_SHUFFLE(3, 1, 2, 0));
}

// Eight vectors, the partial sums of one block each in the low 32 bits of their 64-bit lanes,
// reduced to the eight sums in block order: two blocks share a vector's lanes, the lanes are
// added in pairs, and the two halves of the result in turn.
inline __m256i avx2_add_lanes8(const __m256i* v) {
    const __m256i ab = _mm256_or_si256(v[0], _mm256_slli_epi64(v[1], 32));
    const __m256i cd = _mm256_or_si256(v[2], _mm256_slli_epi64(v[3], 32));
    const __m256i ef = _mm256_or_si256(v[4], _mm256_slli_epi64(v[5], 32));
    const __m256i gh = _mm256_or_si256(v[6], _mm256_slli_epi64(v[7], 32));
    const __m256i abcd =
        _mm256_add_epi32(_mm256_unpacklo_epi64(ab, cd), _mm256_unpackhi_epi64(ab, cd));
    const __m256i efgh =
        _mm256_add_epi32(_mm256_unpacklo_epi64(ef, gh), _mm256_unpackhi_epi64(ef, gh));
    return _mm256_add_epi32(_mm256_permute2x128_si256(abcd, efgh, 0x20),
                            _mm256_permute2x128_si256(abcd, efgh, 0x31));
}

// The sums of eight blocks of `vectors` times 32 bytes, each block's flipped bytes added by psadbw.
template <std::size_t vectors>
inline __m256i avx2_sums_of_8_wide(const unsigned char* bytes) {
    __m256i v[8];
    for (std::size_t b = 0; b < 8; ++b) {
        const unsigned char* block = bytes + b * 32 * vectors;
        v[b] = flipped_sad32(block);
        for (std::size_t j = 1; j < vectors; ++j) {
            v[b] = _mm256_add_epi64(v[b], flipped_sad32(block + 32 * j));
        }
    }
    const __m256i bias = _mm256_set1_epi32(static_cast<int>(flip_correction(32 * vectors)));
    return _mm256_sub_epi32(avx2_add_lanes8(v), bias);
}

// Blocks whose sums `sums_of_8` computes eight at a time, compared where they are computed, 64 to
// a word of the mask. Compares whole words only; returns how many blocks that is. Where the sums
// are `cheap` (blocks of up to 4 bytes, one or two instructions a vector), the eight vectors of
// a word stay in registers as each sum XOR its stored checksum, 0 where they agree, and only a
// word in which one of them is not 0 is turned into mask bits, which cost more than those sums;
// longer sums need the registers themselves and make each mask right away.
template <__m256i (*sums_of_8)(const unsigned char*), bool cheap>
std::size_t avx2_differing_words(const unsigned char* bytes, std::size_t block_size,
                                 std::size_t count, const unsigned char* stored,
                                 std::uint64_t* differ, std::uint64_t& any) {
    std::size_t i = 0;
    for (; i + 64 <= count; i += 64) {
        std::uint64_t word = 0;
        if constexpr (cheap) {
            __m256i apart[8];
            __m256i any_apart = _mm256_setzero_si256();
            for (std::size_t k = 0; k < 8; ++k) {
                const std::size_t j = i + 8 * k;
                apart[k] =
                    _mm256_xor_si256(sums_of_8(bytes + j * block_size), load32(stored + 4 * j));
                any_apart = _mm256_or_si256(any_apart, apart[k]);
            }
            if (!_mm256_testz_si256(any_apart, any_apart)) {
                for (std::size_t k = 0; k < 8; ++k) {
                    word |= avx2_differ8(apart[k], zero_bytes) << (8 * k);
                }
            }
        } else {
            for (std::size_t j = i; j < i + 64; j += 8) {
                word |= avx2_differ8(sums_of_8(bytes + j * block_size), stored + 4 * j) << (j - i);
            }
        }
        differ[i / 64] = word;
        any |= word;
    }
    return i;
}

std::uint64_t avx2_compare_sums(const std::uint32_t* sums, const unsigned char* stored,
                                std::size_t n) {
    std::uint64_t word = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        word |= avx2_differ8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + i)),
                             stored + 4 * i)
                << i;
    }
    return i == n ? word : word | sse2_compare_sums(sums + i, stored + 4 * i, n - i) << i;
}

} // namespace

void avx2_block_sums(const unsigned char* bytes, std::size_t block_size, std::size_t count,
                     std::uint32_t* sums) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    std::size_t i = 0;
    if (block_size == 4) {
        const __m256i even_words = _mm256_set_epi32(0, -1, 0, -1, 0, -1, 0, -1);
        const __m256i bias = _mm256_set1_epi32(4 * 128);
        for (; i + 8 <= count; i += 8) {
            const __m256i x = _mm256_xor_si256(load32(bytes + 4 * i), flip);
            const __m256i even = _mm256_sad_epu8(_mm256_and_si256(x, even_words), zero);
            const __m256i odd = _mm256_sad_epu8(_mm256_srli_epi64(x, 32), zero);
            _mm256_storeu_si256(
                reinterpret_cast<__m256i*>(sums + i),
                _mm256_sub_epi32(_mm256_or_si256(even, _mm256_slli_epi64(odd, 32)), bias));
        }
    } else if (block_size == 8) {
        // The four 64-bit sums of a vector gathered into its low four 32-bit words.
        const __m256i gather = _mm256_set_epi32(7, 5, 3, 1, 6, 4, 2, 0);
        const __m256i bias = _mm256_set1_epi32(8 * 128);
        for (; i + 8 <= count; i += 8) {
            const __m256i a = _mm256_permutevar8x32_epi32(flipped_sad32(bytes + 8 * i), gather);
            const __m256i b =
                _mm256_permutevar8x32_epi32(flipped_sad32(bytes + 8 * i + 32), gather);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i),
                                _mm256_sub_epi32(_mm256_permute2x128_si256(a, b, 0x20), bias));
        }
    } else if (block_size >= 2 && block_size < 16) {
        i = sse2_masked_block_sums(bytes, block_size, count, sums);
    } else if (block_size >= 16) {
        if (block_size % 32 == 0) {
            i = avx2_wide_block_sums(bytes, block_size, count, sums);
        } else if (block_size % 16 == 0) {
            i = sse2_wide_block_sums(bytes, block_size, count, sums);
        }
        for (; i < count; ++i) {
            sums[i] = avx2_sum(bytes + i * block_size, block_size);
        }
    }
    portable_block_sums(bytes + i * block_size, block_size, count - i, sums + i);
}

bool avx2_differing_blocks(const unsigned char* bytes, std::size_t block_size, std::size_t count,
                           const unsigned char* stored, std::uint64_t* differ) {
    std::uint64_t any = 0;
    std::size_t i = 0;
    if (block_size == 1) {
        i = avx2_differing_words<avx2_sums_of_8_singles, true>(bytes, 1, count, stored, differ,
                                                               any);
    } else if (block_size == 2) {
        i = avx2_differing_words<avx2_sums_of_8_pairs, true>(bytes, 2, count, stored, differ, any);
    } else if (block_size == 4) {
        i = avx2_differing_words<avx2_sums_of_8_quads, true>(bytes, 4, count, stored, differ, any);
    } else if (block_size == 8) {
        i = avx2_differing_words<avx2_sums_of_8_octets, false>(bytes, 8, count, stored, differ,
                                                               any);
    } else if (block_size == 32) {
        i = avx2_differing_words<avx2_sums_of_8_wide<1>, false>(bytes, 32, count, stored, differ,
                                                                any);
    } else if (block_size == 64) {
        i = avx2_differing_words<avx2_sums_of_8_wide<2>, false>(bytes, 64, count, stored, differ,
                                                                any);
    }
    const bool rest =
        differing_blocks_by_sums(avx2_block_sums, avx2_compare_sums, bytes + i * block_size,
                                 block_size, count - i, stored + 4 * i, differ + i / 64);
    return rest || any != 0;
}

// Shorter than one vector, setting the vectors up would cost more than the bytes.

std::uint32_t avx2_sum_any(const unsigned char* bytes, std::size_t length) {
    return length < 16 ? portable_sum(bytes, length) : avx2_sum(bytes, length);
}
