// What the two x86 kernel files share: the intrinsics and two small helpers, with internal
// linkage so that each file compiles them for its own instruction set. Included by
// byte_sum_sse2.cpp and byte_sum_avx2.cpp only.
#pragma once

#include <cstddef>
#include <cstdint>

#include <immintrin.h>

namespace {

// What turns a sum of n flipped bytes back into the sum of the signed bytes: 128 n modulo 2^32.
inline std::uint32_t flip_correction(std::size_t n) {
    return static_cast<std::uint32_t>(n) * 128u;
}

inline __m128i load16(const unsigned char* bytes) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

} // namespace
