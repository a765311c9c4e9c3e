// An independent, deliberately simple model of the other tools of the set and of the expected
// parts file, written without the tool's own helpers so that both can't share a fault.
#pragma once

#include "harness.h"

#include <cstdint>

bytes le32(std::uint32_t value);

// The checksum of `data` computed the slow, obvious way: signed bytes summed in 64 bits, then
// reduced to 32 bits.
std::uint32_t model_checksum(const bytes& data);

// What the checksum tool makes from a copy: the block size, then one checksum per block.
bytes make_checksum_file(const bytes& copy, std::uint32_t block_size);

// What the tool should write for `original` against `checksum_file`: a record for every block
// whose stored checksum differs or is missing. Empty when no block differs.
bytes expected_parts_file(const bytes& original, const bytes& checksum_file);

// What the repair tool does with a parts file: every record's bytes written at its offset.
bytes apply_parts(bytes copy, const bytes& parts_file);
