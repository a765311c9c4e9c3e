// The checksums of a checksum file, computed from the copy that it describes: one signed 32-bit
// little-endian sum per block, the final partial block included (file_formats.h). Prints nothing.
#pragma once

#include "byte_sum.h"
#include "progress.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

enum class checksum_failure {
    none,
    read_copy,       // reading the copy failed; `error` holds the system's error number
    copy_ended,      // the copy ended before its size taken at the start: it changed
    write_checksums, // writing the checksums failed; `error` as above
};

struct checksum_result {
    std::uint32_t checksums = 0; // written, when the run completed: one per block
    checksum_failure failure = checksum_failure::none;
    int error = 0;
};

// How the checksums are computed. The defaults suit any copy up to 4 GiB; tests pass tiny spans
// to put the edges of blocks, reads and writes anywhere in small files.
struct checksum_options {
    // Bytes of the copy per read, 1 or more. A block is summed where it lies in the span, and one
    // cut by the span's end, or larger than the span, is summed piece by piece as it streams
    // through: a checksum is a sum, so the pieces' sums add up to the block's. So the memory does
    // not grow with the block size. 256 KiB, as the scan reads, fits the second-level cache.
    std::size_t copy_span = 256 * 1024;
    // Checksums are gathered into this many bytes, rounded down to a multiple of 4 and at least
    // 4, before each write.
    std::size_t checksum_span = 16 * 1024;
    sum_kernel kernel = best_sum_kernel();
    // Told the number of bytes of the copy read so far, of its size, about once every
    // `progress_step` bytes.
    progress_report progress{};
    std::uint32_t progress_step = 4 * 1024 * 1024;
};

// Bytes of memory that write_checksums needs with `options`, whatever the block size and the
// copy's size: under 300 KiB with the defaults.
std::size_t checksum_memory_size(const checksum_options& options);

// Reads `file_size` bytes of `copy` (positioned at its start) in order, once, and writes the
// checksum of each of its blocks of `block_size` bytes (1 or more) to `checksums` (positioned
// behind the block size), in block order. `memory` holds checksum_memory_size(options) bytes,
// best aligned to a page. Stops at the first failure, after the checksums of the blocks before
// it were written. Neither opens nor closes a file.
checksum_result write_checksums(std::FILE* copy, std::FILE* checksums, std::uint32_t file_size,
                                std::uint32_t block_size, std::span<unsigned char> memory,
                                const checksum_options& options);
