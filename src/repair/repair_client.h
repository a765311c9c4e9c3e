// talmerex-repair's client: the steps of a repair, each a conversation with the two servers that
// hold the original and the copy (repair_server.h), whichever machine each runs on. The client
// holds no file of the user's; what passes between the sides goes through it frame by frame, and
// what it must compare it compares as it arrives, in fixed memory. Prints nothing: each step
// returns what it found for the run sequence to report.
#pragma once

#include "repair_link.h"
#include "repair_wire.h"
#include "strong_hash.h"

#include <cstdint>
#include <string>
#include <string_view>

// One side of a repair as the client sees it: the link to its server and its file's size.
struct repair_side {
    repair_link link{};
    repair_role role = repair_role::original;
    std::uint64_t size = 0;
    bool tells_progress = false; // OPEN asked it for progress frames
};

// What went wrong in a step, on which side; nothing when `link.status` is ok.
struct repair_fault {
    link_result link{};
    repair_role side = repair_role::original;
    // With link_status::server_failed: what that side's server said.
    server_fault fault = server_fault::system;
    int error = 0;
    std::string text{};
    // With server_fault::refused: why the apply's checks refused, and the value the refusal names.
    refusal_kind refusal = refusal_kind::malformed;
    std::uint64_t value = 0;
    // The failure is the client's own, on this machine, not the side's server's: with
    // server_fault::temp_folder, the folder is this machine's.
    bool here = false;
};

inline bool failed(const repair_fault& fault) {
    return fault.link.status != link_status::ok;
}

struct repair_session {
    repair_side original{};
    repair_side copy{.role = repair_role::copy};
    // The link whose bytes a round reports: the one to the remote side, or the original's where
    // both sides are local.
    repair_link* counted = nullptr;
    frame scratch{};
    bool original_hash_asked = false; // a HASH request to the original awaits its answer
    bool checksums_asked = false;     // the copy's side was asked for its checksum stream
};

// The first exchange with a side: this program's version out, the other side's back. `same`
// tells whether both speak this version and protocol; `theirs` is the other side's version.
repair_fault say_hello(repair_side& side, std::string_view version, std::string& theirs,
                       bool& same);

// Asks the side to open its file, `path` (the copy read-only with `read_only`), and takes its
// size, which must fit the set's formats: a size of 4 GiB or more is refused as too large, as the
// side's own server would have refused it. With `progress` the side tells how far its long
// requests got (repair_link's callback); with `home` the side expands a leading ~ of the path
// (open_home).
repair_fault open_side(repair_side& side, const std::string& path, bool read_only, bool progress,
                       bool home = false);

// Asks the copy's side for its checksum stream with `block_size`, ahead of round 1, so that its
// checksum pass runs while the other side is still being reached.
repair_fault ask_checksums(repair_session& session, std::uint32_t block_size);

// Round 1, in the set's own formats: the copy's checksum stream goes to the original's side, the
// parts stream comes back and is applied to the copy with every check, the copy given the
// original's length. A dry run's copy, opened read-only, runs the checks alone and from then on
// is seen through the parts stream, as the apply would have left it (parts_overlay.h), so that
// the hashes and the strong stage find and move what the real run's would.
// Each stream may hold no more than the sizes and the block size allow (a checksum per block of
// the copy; a record per block of the original): one that would pass that is refused as the
// sender's breach of the protocol before the bytes past it reach the other side, and the copy is
// left as it was.
struct round_result {
    repair_fault fault{};
    std::uint32_t block_size = 0;
    std::uint32_t blocks_found = 0; // records in the parts stream
    std::uint64_t bytes_sent = 0;   // over the counted link, frames included
    std::uint64_t bytes_received = 0;
};
round_result run_first_round(repair_session& session, std::uint32_t block_size);

// XXH3-128 of the whole of both files, each side hashing its own.
struct hashes_result {
    repair_fault fault{};
    whole_hash original{};
    whole_hash copy{};
    std::uint64_t original_length = 0;
    std::uint64_t copy_length = 0;
    bool equal = false; // same hash and same length
};
hashes_result compare_whole_hashes(repair_session& session);

// The strong stage, for what the sums can't see: XXH3-64 of ranges of both files, then of the
// blocks inside the ranges that differ, and exactly the blocks that differ sent as a parts stream
// and applied, the copy given the original's length. A dry run's copy checks the blocks' stream
// and writes nothing.
// Each side must answer with exactly one hash per piece asked for, and the original's parts stream
// may hold no more than a record per block asked for: anything else is a breach of the protocol.
constexpr std::uint32_t strong_range_size = 1024 * 1024;
constexpr std::uint32_t strong_block_size = 4096;

struct strong_result {
    repair_fault fault{};
    std::uint32_t ranges = 0;
    std::uint32_t ranges_differing = 0;
    std::uint32_t blocks_differing = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
};
strong_result run_strong_stage(repair_session& session);
