// The strong hashes that prove a repair and find what the block sums can't see: XXH3-128 of a
// whole file and XXH3-64 of its pieces, from Debian's libxxhash. Damage is no adversary and the
// original's side is trusted (it sends the bytes), so a fast non-cryptographic hash fits: XXH3
// hashes at close to the speed that the file is read. Prints nothing.
#pragma once

#include "progress.h"
#include "stream_io.h"
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

// XXH3-128 in its canonical form, the most significant byte first, as xxhsum -H2 prints it.
struct whole_hash {
    unsigned char bytes[16] = {};
};

bool operator==(const whole_hash& a, const whole_hash& b);

// The 32 lower-case hex digits of the hash.
std::string hash_hex(const whole_hash& hash);

enum class hash_failure {
    none,
    read, // a read failed: `error`
    seek, // going back to the start failed: `error`
};

struct whole_hash_result {
    hash_failure failure = hash_failure::none;
    int error = 0;
    whole_hash hash{};
    std::uint64_t length = 0; // bytes hashed: the file's length when it was read
};

// Hashes the whole of `file` from its start to its end, a span of `buffer` at a time. `progress`
// is told the bytes hashed so far, of `expected`, the length the caller took the file to have,
// about once every 4 MiB, between reads, never after the last.
whole_hash_result hash_whole_file(std::FILE* file, std::span<unsigned char> buffer,
                                  const progress_report& progress = {}, std::uint64_t expected = 0);

// Bytes read in order from where a source stands, for what is hashed without being a file of its
// own (a copy seen through a parts stream, parts_overlay.h): `read` fills up to `length` bytes,
// fewer only at the source's end or at a failure, which its `error` names.
struct byte_source {
    read_outcome (*read)(void* context, unsigned char* into, std::size_t length) = nullptr;
    void* context = nullptr;
};

// Hashes what `source` yields from where it stands to its end, as hash_whole_file a file.
whole_hash_result hash_whole_source(byte_source source, std::span<unsigned char> buffer,
                                    const progress_report& progress = {},
                                    std::uint64_t expected = 0);

struct piece_hash_result {
    hash_failure failure = hash_failure::none;
    int error = 0;
    std::uint64_t hash = 0;
};

// XXH3-64 of the bytes of `file` from `offset` for `length` bytes, or of as many of them as the
// file holds: a piece that the file's end cuts short hashes as the shorter string it is, so that
// it differs from the whole piece. The stream must stand at `offset` already (pieces are read in
// order); `buffer` carries the reads.
piece_hash_result hash_piece(std::FILE* file, std::uint32_t length,
                             std::span<unsigned char> buffer);

// The same for the next `length` bytes of `source`, cut short where it ends.
piece_hash_result hash_source_piece(byte_source source, std::uint32_t length,
                                    std::span<unsigned char> buffer);
