// The two file formats that the tools of the set share, and the blocks that both describe.
//
// Checksum file: block size (u32), then one checksum (s32) per block of the damaged copy.
// Parts file:    block size (u32), then per differing block its offset (u32) and its bytes.
// Every integer is 32-bit little-endian (le32.h); the final partial block's record runs to the
// end of the file. A file of S bytes cut with block size B has S / B full blocks and, when S is
// no multiple of B, a final partial block of S mod B bytes; block k starts at k * B.
#pragma once

#include "le32.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Number of blocks, the final partial one included, that a file of `file_size` bytes has.
std::uint32_t block_count(std::uint32_t file_size, std::uint32_t block_size);

enum class header_status {
    ok,
    too_short,  // fewer than four bytes: empty, or cut inside the block size
    zero_block, // the block size is 0, so no block can be cut
    read_error, // `error` holds the system's error number
};

struct header_result {
    header_status status = header_status::ok;
    std::uint32_t block_size = 0;
    int error = 0;
};

// Reads and checks the checksum file's block size, leaving the file just behind it.
header_result read_block_size(std::FILE* checksums);

// Number of complete stored checksums that a checksum file of `file_bytes` bytes holds behind its
// block size; a checksum cut short by the end of the file does not count.
std::uint32_t stored_checksum_count(std::uint64_t file_bytes);

// Number of bytes, 0 to 3, that a checksum file of `file_bytes` bytes holds after its last whole
// checksum: a checksum cut short, the sign of a damaged or wrong checksum file.
std::uint32_t stray_checksum_bytes(std::uint64_t file_bytes);

// Writes the parts file's header; returns 0 or the system's error number.
int write_block_size(std::FILE* parts, std::uint32_t block_size);

// A part record starts with the offset of its block in the original, which its bytes follow.
constexpr std::size_t record_offset_bytes = 4;

// Encodes the offset that starts the record of block `block`. The offset lies below the
// original's size, which the format holds in 32 bits, so block * block_size never wraps.
inline void put_record_offset(unsigned char* bytes, std::uint32_t block, std::uint32_t block_size) {
    put_le32(bytes, block * block_size);
}
