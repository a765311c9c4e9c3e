// XXH3 over a stream, read a span at a time.
#include "strong_hash.h"

#include "platform.h"
#include "stream_io.h"

#include <algorithm>
#include <xxhash.h>

namespace {

constexpr std::uint64_t progress_every = 4 * 1024 * 1024;

read_outcome read_from_file(void* context, unsigned char* into, std::size_t length) {
    return read_bytes(static_cast<std::FILE*>(context), into, length);
}

// Borrows the stream: reading starts wherever `file` stands, and closing it stays with the caller.
byte_source file_source(std::FILE* file) {
    return {read_from_file, file};
}

} // namespace

bool operator==(const whole_hash& a, const whole_hash& b) {
    return std::equal(a.bytes, a.bytes + 16, b.bytes);
}

std::string hash_hex(const whole_hash& hash) {
    constexpr const char* digits = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : hash.bytes) {
        // High half first: 0xA5 gives 10, then 5, so "a5".
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

whole_hash_result hash_whole_file(std::FILE* file, std::span<unsigned char> buffer,
                                  const progress_report& progress, std::uint64_t expected) {
    // The stream may stand anywhere after earlier reads; a failed seek returns before anything is
    // hashed, with length 0.
    if (const int error = seek_file(file, 0); error != 0) {
        return {.failure = hash_failure::seek, .error = error};
    }
    return hash_whole_source(file_source(file), buffer, progress, expected);
}

// `buffer` must not be empty: the end is known by a read that got less than the buffer holds,
// which no read into 0 bytes can do.
whole_hash_result hash_whole_source(byte_source source, std::span<unsigned char> buffer,
                                    const progress_report& progress, std::uint64_t expected) {
    whole_hash_result result;
    XXH3_state_t state;
    XXH3_128bits_reset(&state);
    progress_throttle throttle{.step = progress_every};
    for (;;) {
        const read_outcome read = source.read(source.context, buffer.data(), buffer.size());
        XXH3_128bits_update(&state, buffer.data(), read.got);
        result.length += read.got;
        // Tested before the short read below, because a failed read is short too and would pass
        // for the end. `length` then tells how far the reading came, while the hash stays zero.
        if (read.error != 0) {
            result.failure = hash_failure::read;
            result.error = read.error;
            return result;
        }
        // A file of exactly 8192 bytes with a buffer of 4096 takes a third read, which gets 0 and
        // ends the loop.
        if (read.got < buffer.size()) {
            break;
        }
        report_progress(progress, throttle, result.length, expected);
    }
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(&state));
    std::copy_n(canonical.digest, 16, result.hash.bytes);
    return result;
}

piece_hash_result hash_piece(std::FILE* file, std::uint32_t length,
                             std::span<unsigned char> buffer) {
    return hash_source_piece(file_source(file), length, buffer);
}

piece_hash_result hash_source_piece(byte_source source, std::uint32_t length,
                                    std::span<unsigned char> buffer) {
    piece_hash_result result;
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    for (std::uint32_t done = 0; done < length;) {
        // Never asks beyond the piece, so the source is left at the next one: a length of 10000
        // with a buffer of 4096 reads 4096, 4096 and 1808. A length of 0 reads nothing and gives
        // the hash of no bytes.
        const std::size_t want = std::min<std::size_t>(length - done, buffer.size());
        const read_outcome read = source.read(source.context, buffer.data(), want);
        XXH3_64bits_update(&state, buffer.data(), read.got);
        if (read.error != 0) {
            result.failure = hash_failure::read;
            result.error = read.error;
            return result;
        }
        if (read.got < want) {
            break; // the file ends inside the piece
        }
        done += static_cast<std::uint32_t>(want);
    }
    result.hash = XXH3_64bits_digest(&state);
    return result;
}
