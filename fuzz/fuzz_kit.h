// What both fuzz targets share: a check that aborts, so that libFuzzer keeps the input that made
// it fail; the input taken as a stream of fields; and the patches that make one file of another.
#pragma once

#include "model.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

inline void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

// The input as a stream of fields, taken in the order of a target's layout: a field that lies
// past the input's end reads as 0, and the rest behind the fixed fields may be empty.
struct input_producer {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;
};

inline unsigned char take_byte(input_producer& in) {
    const unsigned char value = in.at < in.size ? in.data[in.at] : 0;
    ++in.at;
    return value;
}

// Two bytes, little-endian.
inline std::size_t take_le16(input_producer& in) {
    const std::size_t low = take_byte(in);
    return low + 256u * take_byte(in);
}

inline bytes take_rest(input_producer& in) {
    const std::size_t from = in.at < in.size ? in.at : in.size;
    in.at = in.size;
    return bytes(reinterpret_cast<const char*>(in.data) + from, in.size - from);
}

// Applies to `target` each whole patch of `patches`, three bytes: a position (two bytes,
// little-endian, modulo the target's length) and the byte to put there. An empty target stays so.
inline void apply_patches(bytes& target, const bytes& patches) {
    if (target.empty()) {
        return;
    }
    input_producer in{reinterpret_cast<const std::uint8_t*>(patches.data()), patches.size()};
    while (patches.size() - in.at >= 3) {
        const std::size_t at = take_le16(in) % target.size();
        target[at] = static_cast<char>(take_byte(in));
    }
}
