// Checked reads, writes, moves and closes of standard streams, each telling the system's error
// number of a failure, so that every file that matters is read, written and closed the same
// careful way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// What one read delivered: `got` bytes, and when that is less than asked, either the system's
// error number or, when the file simply ended, 0.
struct read_outcome {
    std::size_t got = 0;
    int error = 0;
};

// Reads up to `want` bytes into `into`, fewer only at the end of the file or a failure.
read_outcome read_bytes(std::FILE* file, unsigned char* into, std::size_t want);

// Where a stream stands when that is not known: after a failed read or a positioned write.
constexpr std::uint64_t position_unknown = UINT64_MAX;

// The farthest that skip_to moves forward by reading past the bytes rather than by a seek.
constexpr std::uint64_t skip_by_reading_at_most = 64 * 1024;

// What a move came to: 0 or the system's error number of a failed read or seek, and whether the
// file ended before the place while its bytes were read past.
struct skip_outcome {
    int error = 0;
    bool ended = false;
};

// Moves `file` from `at`, where it stands (position_unknown when that is not known), to `offset`,
// and sets `at` to the new place, or to position_unknown when the move failed. A short way forward
// (at most skip_by_reading_at_most bytes) it reads past the bytes between, which keeps what the
// stream has buffered: records that lie close together would otherwise have the same bytes read
// again after each seek. Further, back, or from an unknown place it seeks (seek_file).
skip_outcome skip_to(std::FILE* file, std::uint64_t& at, std::uint64_t offset);

// Writes `length` bytes; returns 0 or the system's error number.
int write_bytes(std::FILE* file, const unsigned char* data, std::size_t length);

// Flushes and closes the file; 0 only when every byte reached the system, else the error of the
// first step that failed. The stream is closed either way.
int close_checked(std::FILE* file);
