// The scan that compares an original file with a checksum file block by block and writes the
// parts file's records. The chief header of the comparison: it brings the block checksum
// (byte_sum.h) and both file formats (file_formats.h), each of which lives in a file of its own.
#pragma once

#include "byte_sum.h"
#include "file_formats.h"
#include "progress.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

enum class scan_failure {
    none,
    read_original,  // reading the original failed; `error` holds the system's error number
    original_ended, // the original ended before its size taken at the start: it changed
    // A block larger than a read span, read a second time for its record, held other bytes
    // than at its first read: the original changed during the run.
    original_changed,
    read_checksums, // reading the checksum file failed; `error` as above
    write_parts,    // writing the parts file failed; `error` as above
};

struct scan_result {
    std::uint32_t mismatches = 0;
    // Blocks behind the end of a checksum file that ends early: each counts as a mismatch.
    std::uint32_t blocks_without_checksum = 0;
    scan_failure failure = scan_failure::none;
    int error = 0;
};

// How the scan reads and writes. The defaults suit any file up to 4 GiB; tests pass tiny sizes to
// put the edges of blocks, reads and writes anywhere in small files.
struct scan_options {
    // Bytes of the original per read, 1 or more. Blocks of up to a quarter of it are read many
    // at a time and compared where they lie. Larger blocks stream through it a piece at a time,
    // each piece summed right after its read while it is still in the cache, and are never held
    // whole: one that differs and is larger than the span is read a second time for its record.
    // So the scan's memory does not grow with the block size. 256 KiB fits the second-level
    // cache of current processors beside the checksums.
    std::size_t original_span = 256 * 1024;
    // At most this many bytes of the checksum file per read; 4 or more.
    std::size_t checksum_span = 256 * 1024;
    // The short pieces of records (offsets, small blocks) are gathered into this many bytes, 1 or
    // more, and written together with the long ones in one gathered write. 64 KiB stays in the
    // second-level cache beside the read span.
    std::size_t parts_span = 64 * 1024;
    // Pieces of records of at least this many bytes are written from where they lie in the read
    // span, with no copy; shorter ones are copied into the parts span, where a few hundred of
    // them cost less to write than as many pieces.
    std::size_t copy_below = 1024;
    sum_kernel kernel = best_sum_kernel();
    // Told the number of bytes of the original read so far, of its size, between reads, about
    // once every `progress_step` bytes.
    progress_report progress{};
    std::uint32_t progress_step = 4 * 1024 * 1024;
};

// Bytes of memory that a scan with `options` needs for `block_size` and `file_size`: its read and
// write spans and, for blocks of up to a quarter span, a buffer for one block. With the default
// options under 1 MiB for every block size; SIZE_MAX when more than this address space holds.
std::size_t scan_memory_size(const scan_options& options, std::uint32_t block_size,
                             std::uint32_t file_size);

// Compares every block of `original` (positioned at its start, `file_size` bytes) with the next
// stored checksum of `checksums` (positioned behind the block size) and writes a record for every
// differing block to `parts` (positioned behind its header). A block with no complete stored
// checksum counts as differing. The original is read once, in order, but for the differing
// blocks larger than a read span, whose bytes are read a second time (a positioned read, which
// leaves the original where it was); the checksum file is read in order and never past the last
// block's checksum; the parts file is written in order. `memory` holds
// scan_memory_size(options, block_size, file_size) bytes, best aligned to a page: the system
// copies fastest into aligned memory. Stops at the first failure; after a failed read, `parts`
// still gets the record of every block before it, and the start of the record of a block that
// failed while it was read a second time. Prints nothing and neither opens nor closes a file.
scan_result scan_blocks(std::FILE* original, std::FILE* checksums, std::FILE* parts,
                        std::uint32_t file_size, std::uint32_t block_size,
                        std::span<unsigned char> memory, const scan_options& options);

// The same with small read and write spans in memory of its own, for callers that don't care
// about speed.
scan_result scan_blocks(std::FILE* original, std::FILE* checksums, std::FILE* parts,
                        std::uint32_t file_size, std::uint32_t block_size);
