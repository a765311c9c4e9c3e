// The table of damage and the texts of talmerex-repair's runs.
#include "repair_kit.h"

#include "strong_hash.h"

#include <algorithm>
#include <cstdio>

namespace {

// Two adjacent bytes that differ trade places, at a few places: the sum of every block stays.
bytes swapped(const bytes& original) {
    bytes copy = original;
    // Each pair must sit inside one block at every tested size, or two sums would change: 1500000
    // is 1500 * 1000, so at block size 1000 its pair starts a block instead of straddling two.
    for (std::size_t at : {std::size_t{12345}, std::size_t{1500000}, original.size() - 100}) {
        // Trading two equal bytes would change nothing, so the place moves on to the next pair
        // that differs.
        while (copy[at] == copy[at + 1]) {
            ++at;
        }
        std::swap(copy[at], copy[at + 1]);
    }
    return copy;
}

} // namespace

const std::vector<damage_case>& damage_table() {
    // Built at the first call and kept until the program ends, so callers may hold the reference
    // and its rows.
    static const std::vector<damage_case> table = [] {
        // 3 MiB and 4321 bytes: the last block is partial at 1000, 4096 and 1 MiB, and longer
        // than the three zero bytes that one case adds to it.
        const bytes original = random_bytes(3 * 1024 * 1024 + 4321, 23);
        // The cut at 1000000 falls on a block's end at block size 1000, but inside a block at
        // 4096, after 244 whole blocks and 576 bytes.
        return std::vector<damage_case>{
            {"scattered bytes", original, flipped_every(original, 17, 99991, 0x5A), false},
            {"a zeroed run", original, zeroed_at(original, original.size() / 3, 10000), false},
            {"a truncated copy", original, original.substr(0, 1000000), false},
            {"a longer copy", original, original + random_bytes(5000, 24), false},
            {"zero bytes added in the last block", original, original + bytes(3, '\0'), false},
            {"swapped adjacent bytes", original, swapped(original), true},
            {"an empty copy", original, "", false},
            {"an empty original", "", random_bytes(10000, 25), false},
            {"an identical copy", original, original, false},
        };
    }();
    return table;
}

std::string xxh3_128_hex(const bytes& data) {
    stream_handle file(std::tmpfile());
    // No rewind is needed after this write: hash_whole_file reads from the file's start wherever
    // the position stands.
    std::fwrite(data.data(), 1, data.size(), file.get());
    std::vector<unsigned char> buffer(64 * 1024);
    return hash_hex(hash_whole_file(file.get(), buffer).hash);
}

std::string identical_line(const std::string& copy, const std::string& original,
                           const bytes& data) {
    return copy + " is identical to " + original + ": " + std::to_string(data.size()) +
           (data.size() == 1 ? " byte" : " bytes") + ", XXH3-128 " + xxh3_128_hex(data) + "\n";
}

std::string round_line_start(std::uint32_t block_size, std::uint32_t blocks) {
    // Ends at the semicolon because the rest of the line varies with the run; callers look for it
    // with holds() instead of comparing whole lines.
    return "Round 1, block size " + std::to_string(block_size) + ": " + std::to_string(blocks) +
           (blocks == 1 ? " block differs; " : " blocks differ; ");
}

bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string stage_lines(const std::string& out) {
    std::string lines;
    std::size_t at = 0;
    while (at < out.size()) {
        // Where no line end is left, find gives npos and min turns it into the text's end, so an
        // unfinished last line still counts: in "a\nb" the second line runs from 2 to 3, and the
        // next start, 4, ends the loop.
        const std::size_t end = std::min(out.find('\n', at), out.size());
        const std::string line = out.substr(at, end - at);
        // rfind from position 0 can match only at the line's start, so the same words further
        // along don't count.
        if (line.rfind("Round 1, ", 0) == 0 || line.rfind("Strong stage: ", 0) == 0) {
            lines += line + "\n";
        }
        at = end + 1;
    }
    return lines;
}

std::string dry_run_end_line(const std::string& copy, const std::string& original,
                             const bytes& copy_data, const bytes& original_data) {
    // The bytes decide, not the lengths: a copy of equal length may still differ.
    if (copy_data == original_data) {
        return identical_line(copy, original, original_data);
    }
    return copy + " differs from " + original + " (" + std::to_string(copy_data.size()) +
           " bytes, the original " + std::to_string(original_data.size()) +
           "); nothing was written\n";
}

std::string local_sides_obstacle() {
    return tool_is_emulated() ? "talmerex-repair starts its own program for each local side, which "
                                "qemu-user can't run without binfmt_misc"
                              : "";
}
