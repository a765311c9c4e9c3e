// Checked reads, writes and closes of standard streams, each telling the system's error number of
// a failure, so that every file that matters is read, written and closed the same careful way.
#pragma once

#include <cstddef>
#include <cstdio>

// What one read delivered: `got` bytes, and when that is less than asked, either the system's
// error number or, when the file simply ended, 0.
struct read_outcome {
    std::size_t got = 0;
    int error = 0;
};

// Reads up to `want` bytes into `into`, fewer only at the end of the file or a failure.
read_outcome read_bytes(std::FILE* file, unsigned char* into, std::size_t want);

// Writes `length` bytes; returns 0 or the system's error number.
int write_bytes(std::FILE* file, const unsigned char* data, std::size_t length);

// Flushes and closes the file; 0 only when every byte reached the system, else the error of the
// first step that failed. The stream is closed either way.
int close_checked(std::FILE* file);
