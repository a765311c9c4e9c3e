// What the end-to-end tests of talmerex-repair share: the table of damage that every mode is run
// on, the hash that both ends must agree on, and the lines that a run prints.
#pragma once

#include "harness.h"

#include <cstdint>
#include <string>
#include <vector>

// An original and a copy made from it by one kind of damage.
struct damage_case {
    const char* what;
    bytes original;
    bytes copy;
    bool strong_stage; // only the strong stage can find it: the sums can't see it
};

// Scattered bytes, a zeroed run, a truncated copy, a longer one, zero bytes added inside the last
// block, swapped adjacent bytes, an empty copy, an empty original, an identical copy: an original
// of some 3 MiB whose last block is partial at every block size of the tests (1000, 4096, 1 MiB).
const std::vector<damage_case>& damage_table();

// The block sizes that the table is run at.
inline const std::uint32_t table_block_sizes[] = {1000, 4096, 1u << 20};

// The 32 hex digits of XXH3-128 of `data`.
std::string xxh3_128_hex(const bytes& data);

// The last line of a run that made `copy` identical to `original` (operands as given), which
// holds `data`.
std::string identical_line(const std::string& copy, const std::string& original, const bytes& data);

// The line that starts round 1's report.
std::string round_line_start(std::uint32_t block_size, std::uint32_t blocks);

// The lines of a run's output that report its stages: round 1's and the strong stage's.
std::string stage_lines(const std::string& out);

// The last line of a dry run on `copy` (the bytes there) against `original`: that it differs, or,
// where the two are the same, that it is identical.
std::string dry_run_end_line(const std::string& copy, const std::string& original,
                             const bytes& copy_data, const bytes& original_data);

// Why the runs whose local sides talmerex-repair starts itself can't run here, or empty where they
// can: under qemu-user that start finds no emulator (but where binfmt_misc hands it one).
std::string local_sides_obstacle();

// True when `text` holds `part`.
bool holds(const std::string& text, const std::string& part);
