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

// ---- reading a parts file

// The largest original that the formats describe: its offsets and size fit in 32 bits.
constexpr std::uint64_t largest_original = 4294967295u;

// What the reader found wrong with a parts file, first fault only.
enum class parts_fault {
    none,
    read_error,    // reading failed; `error` holds the system's error number
    too_short,     // fewer than four bytes: no block size
    zero_block,    // the block size is 0
    cut_offset,    // the file ends inside a record's offset
    no_bytes,      // a record's offset has no bytes behind it
    off_grid,      // a record's offset is no multiple of the block size
    not_ascending, // a record's offset does not lie above the one before it
    past_limit,    // a record ends past the largest original
    ended_early,   // the file ended before the size taken when reading began: it changed
};

// One record: where its bytes go in the copy, how many there are (the block size, or fewer for
// the final partial record, the only one that may be shorter), and where the record, that is its
// offset field, starts in the parts file.
struct part_record {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::uint64_t position = 0;
};

// A parts file read record by record in fixed memory, every record checked as it is reached.
// A record's length follows from the file's size: every record holds block-size bytes but the
// last, which runs to the end of the file.
struct parts_reader {
    std::FILE* file = nullptr;
    std::uint64_t file_size = 0;
    std::uint32_t block_size = 0;
    std::uint64_t next = 4;      // where the next record starts
    std::uint64_t at = 0;        // where the stream stands
    bool started = false;        // `record` holds a record
    part_record record{};        // the current record
    std::uint32_t data_read = 0; // bytes of its data read so far
    parts_fault fault = parts_fault::none;
    int error = 0;                     // with read_error
    std::uint64_t fault_position = 0;  // the byte where the fault starts: the record's start
    std::uint32_t fault_offset = 0;    // the offset of the faulty record
    std::uint32_t previous_offset = 0; // with not_ascending: the offset before it
};

// Starts reading `parts`, positioned at its start and `file_size` bytes long: reads and checks
// the block size. A fault shows in the reader's `fault`.
parts_reader start_parts_reader(std::FILE* parts, std::uint64_t file_size);

// Moves to the next record and checks it; true when there is one. False at the end of the file
// and at the first fault, which `fault` then names with its position.
bool next_part_record(parts_reader& reader);

// Reads up to `want` bytes of the current record's data, continuing where the last read of it
// stopped; fewer only where its data ends or a read fails (`fault` says which).
std::size_t read_part_bytes(parts_reader& reader, unsigned char* into, std::size_t want);

// Goes back to before the first record, to read the records once more.
void restart_parts_reader(parts_reader& reader);
