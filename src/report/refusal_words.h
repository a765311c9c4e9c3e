// The words that talmerex-apply and talmerex-repair share for an apply's refusal of the same kind:
// each program puts its own names and context around them, so that the same refusal reads alike
// in both.
#pragma once

#include <cstdint>
#include <string>

// A block of the copy whose checksum is not the one stored for it: "the block at offset OFFSET
// has another checksum".
std::string changed_block_words(std::uint64_t offset);

// Where a parts stream's last record leaves the copy: "ends the copy at LENGTH bytes".
std::string copy_end_words(std::uint64_t length);

// A parts stream that breaks its format: "malformed at byte POSITION".
std::string malformed_at_words(std::uint64_t position);
