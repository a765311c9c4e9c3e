// Applying a parts file to the damaged copy in place: every record's bytes written at its offset,
// in order, and the copy given the original's length where the parts file or the caller knows it.
//
// Nothing is written before the whole parts file has been read and found well-formed and, where a
// checksum file of the copy is at hand, before every record has been checked against it. The
// apply is repeatable: running it again on a copy that it has written, wholly or in part, leaves
// the same bytes as one run, so an apply that was cut off is completed by running it again. It
// reads the parts file and the copy's blocks that records replace, never the rest of the copy, in
// fixed memory whatever the block size. Prints nothing.
#pragma once

#include "file_formats.h"
#include "progress.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

enum class apply_failure {
    none,
    parts_malformed,     // the parts file breaks its format: `fault` and `position` say how
    read_parts,          // reading the parts file failed; `error` holds the system's error number
    parts_changed,       // the parts file ended before its size taken at the start
    read_checksums,      // reading the checksum file failed; `error` as above
    checksums_short,     // the checksum file ended before its size taken at the start
    other_block_size,    // the checksum file's block size is not the parts file's
    copy_changed_length, // the copy's count of blocks is not the checksum file's of checksums
    record_unvouched,    // the copy, at the given size past the records' reach, has more blocks
                         // than checksums, and the record at `offset` replaces one without any
    copy_changed,        // the block at `offset` holds neither its stored checksum nor the record
    not_from_checksums,  // the record at `offset` has the stored checksum of its block
    size_disagrees,      // the given size is not the length that the records give, `length`
    cut_unconfirmed,     // a final partial record would cut the copy to `length`, and no size
                         // was given to confirm it
    size_unvouched,      // the given size would end the copy inside the block at `offset`,
                         // which no record replaces, whose `length` bytes then lack its stored
                         // checksum
    read_copy,           // the failures of the copy's reads, writes, resize and sync; `error` as
    write_copy,          // above
    resize_copy,
    sync_copy,
};

// Bytes of memory that apply_parts takes in `apply_request::memory`, whatever the block size:
// two spans: the parts file's bytes go through the first; the copy's bytes, read for the checks,
// and the records gathered for one write go through the second.
constexpr std::size_t apply_span = 256 * 1024;
constexpr std::size_t apply_memory_size = 2 * apply_span;

struct apply_request {
    std::FILE* copy = nullptr; // open for reading and writing
    std::uint64_t copy_size = 0;
    parts_reader* parts = nullptr; // its block size read and usable, no record read yet
    // The copy's checksum file, its block size read, or null for no checks at all.
    std::FILE* checksums = nullptr;
    std::uint64_t checksums_size = 0;
    std::uint32_t checksums_block_size = 0;
    bool size_given = false; // the copy is cut or extended to `size`
    std::uint32_t size = 0;
    std::span<unsigned char> memory{}; // apply_memory_size bytes
    // Told the bytes of the parts file read so far, over all the passes of the apply, of those
    // bytes times the passes, between records, about once per MiB read.
    progress_report progress{};
    // False for the checks alone: nothing is written, and the result's length is the one the
    // copy would get (a dry run); the copy need only be open for reading.
    bool write = true;
};

struct apply_result {
    apply_failure failure = apply_failure::none;
    int error = 0;
    parts_fault fault = parts_fault::none; // with parts_malformed
    std::uint64_t position = 0;            // with parts_malformed: where the fault starts
    std::uint32_t offset = 0;              // the offset of the record at fault
    std::uint32_t previous_offset = 0;     // with not_ascending: the offset before it
    std::uint32_t blocks_written = 0;
    std::uint64_t bytes_written = 0;
    std::uint64_t length = 0;      // the copy's length now; with size_disagrees and cut_unconfirmed
                                   // the one records give
    std::uint64_t copy_blocks = 0; // with copy_changed_length and record_unvouched: the copy's
                                   // count of blocks
    std::uint64_t stored_checksums = 0; // and the checksum file's of whole checksums
};

// Validates the parts file, checks it against the checksum file, writes every record into the
// copy, sets its length and puts it on the disk. A checksum file vouches for the copy only with
// the parts file's block size and one whole checksum for every block of the copy, as it had when
// the checksum file was made; else nothing is written. The copy's length becomes the end of a
// final partial record where there is one (a given size must agree; and a record that would
// cut the copy needs one, since a parts file cut short inside a record ends in a partial record
// too), else the given size (which must not cut a record off and, where a checksum file is at
// hand and the size ends the copy inside a block that no record replaces, must leave that block
// with its stored checksum), else the longer of the copy and the end of the last record. A
// failure before the first write leaves the copy untouched.
apply_result apply_parts(const apply_request& request);
