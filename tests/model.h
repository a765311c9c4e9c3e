// An independent, deliberately simple model of both file formats and of the other tools of the
// set, written without the tool's own helpers so that both can't share a fault. It needs nothing
// but the standard library: the tests and the fuzzer both check the tool against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

using bytes = std::string;

// The four little-endian bytes of `value`.
bytes le32(std::uint32_t value);

// The little-endian value of the four bytes of `data` from `at` on.
std::uint32_t le32_at(const bytes& data, std::size_t at);

// The checksum of `data` computed the slow, obvious way: signed bytes summed in 64 bits, then
// reduced to 32 bits.
std::uint32_t model_checksum(const bytes& data);

// What the checksum tool makes from a copy: the block size, then one checksum per block.
bytes make_checksum_file(const bytes& copy, std::uint32_t block_size);

// The straightforward scan of `original` against `checksum_file`: per block, its bytes, then its
// stored checksum if the file still holds a complete one, then its record if it differs.
struct model_scan {
    std::uint32_t mismatches = 0;
    std::uint32_t blocks_without_checksum = 0; // blocks behind the end of a short checksum file
    bytes records;                             // every record, back to back, without the header
    std::size_t checksum_bytes_read = 0;       // how far the checksum file is read: never beyond
                                               // the last block's checksum
};
model_scan scan_model(const bytes& original, const bytes& checksum_file);

// What the tool should write for `original` against `checksum_file`: a record for every block
// whose stored checksum differs or is missing. Empty when no block differs.
bytes expected_parts_file(const bytes& original, const bytes& checksum_file);

// What the repair tool does with a parts file: every record's bytes written at its offset.
bytes apply_parts(bytes copy, const bytes& parts_file);
