// A copy as an apply of a parts stream would leave it, read without writing a byte: a dry run's
// copy seen through round 1's parts stream, so that its hashes are those that the real run's
// copy would have after round 1. Each byte is the record's where a record covers it, else the
// copy's, else (past the copy's end) zero, up to the length that the apply gives the copy, as
// apply_parts writes the records, extends the copy with zero bytes and cuts it. In fixed memory:
// the records are walked in order beside the reads, and a read that goes back starts them over.
// Prints nothing.
#pragma once

#include "file_formats.h"
#include "stream_io.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct parts_overlay {
    std::FILE* copy = nullptr; // open for reading
    std::uint64_t copy_size = 0;
    // The parts stream, started (its block size read) and found well-formed by an apply's checks.
    parts_reader parts{};
    std::uint64_t size = 0; // the length the apply gives the copy
    std::uint64_t position = 0;
    bool records_done = false; // every record lies before `position`, or the reader failed
};

// Moves the overlay to `offset` bytes from its start.
void seek_overlay(parts_overlay& overlay, std::uint64_t offset);

// Reads up to `length` bytes from where the overlay stands and moves on past them: fewer only at
// the overlay's end, where the copy ends early (it changed during the run), or at a failed read
// of the copy or the parts stream, whose error number `error` holds (EIO for a parts stream
// that broke its format, which its checks would have refused).
read_outcome read_overlay(parts_overlay& overlay, unsigned char* into, std::size_t length);
