// What the end-to-end tests of talmerex-apply share: the texts it prints, a parts file made by
// the real talmerex, and a comparison of files that names where they differ.
#pragma once

#include "harness.h"

#include <cstdint>
#include <string>

// Compares two files' bytes, naming the first place where they differ rather than printing them.
testing::AssertionResult same_bytes(const bytes& got, const bytes& expected);

// The progress message of a run on data.bin with `block_size`.
std::string applying(std::uint32_t block_size);

// What a completed run on data.bin reports: the parts file's block size, the blocks and bytes it
// wrote and the copy's length afterwards.
struct applied_run {
    std::uint32_t block_size;
    std::uint64_t blocks;
    std::uint64_t bytes_written;
    std::uint64_t length;
};

// The output of a completed run on data.bin.
std::string applied(const applied_run& run);

// Makes data.pcs from `copy` as the checksum tool would, and data.prt from `original` against it
// with the real talmerex, run in a folder of its own. Where no block differs talmerex leaves no
// parts file; one of only its header, what it would hold, takes its place.
bytes make_parts(const bytes& original, const bytes& copy, std::uint32_t block_size);

class apply_test : public temp_folder_test {};
