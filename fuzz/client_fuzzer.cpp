// Fuzzes the client's side of talmerex-repair (repair_client.h): the steps of a run, in the order
// that talmerex-repair's run sequence takes them (src/talmerex-repair/run.cpp), with both sides'
// answers read from the input and their requests written to a sink. Each step must end on any
// answers, however wrong or cut: the input is finite, and a read past its end is a cut link, so a
// step that waits for ever or a memory that grows with what a side claims (rather than with what
// it sends) fails the run (libFuzzer's -timeout and -rss_limit_mb). Beside that, each step's
// result must keep the promises that the run's report relies on:
//   - a side's size, once open, fits the set's formats (below 4 GiB);
//   - round 1 finds no more blocks than the original has at its block size;
//   - the strong stage finds no more differing ranges than it compared, nor more differing blocks
//     than those ranges hold;
//   - no link counts more bytes received than its side's answers hold.
//
// Input layout:
//   [0]     flags: bit 0 a dry run (the copy opened read-only), bit 1 both sides asked for
//           progress frames (a terminal, or a --timeout), bit 2 the original is the remote side
//           (the copy is greeted, opened and asked for its checksums first)
//   [1..4]  round 1's block size (u32, little-endian; 0 is taken as 1)
//   [5..8]  the length of the original's answers (u32, little-endian, modulo what follows)
//   rest    the original's answers, then the copy's
// fuzz/record_corpus.sh made fuzz/client_corpus/ from real runs (see there).
#include "fuzz_kit.h"
#include "le32.h"
#include "repair_client.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// The version that both fuzzers speak, and that fuzz/record_corpus.sh writes into the HELLO
// frames it records.
constexpr const char* fuzz_version = "fuzz";

std::FILE* answers_from(const std::uint8_t* data, std::size_t size) {
    // fmemopen takes no empty buffer everywhere: empty answers are an empty file.
    std::FILE* file = size == 0 ? std::fopen("/dev/null", "rb")
                                : fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    check(file != nullptr, "open a side's answers");
    return file;
}

void ignore_progress(void*, std::uint64_t, std::uint64_t) {}

// Greets a side and has it open its file, as the run sequence does; false where the run would
// end there.
bool greet_and_open(repair_side& side, bool read_only, bool progress) {
    std::string theirs;
    bool same = false;
    if (failed(say_hello(side, fuzz_version, theirs, same)) || !same) {
        return false;
    }
    const std::string path = side.role == repair_role::original ? "original" : "copy";
    if (failed(open_side(side, path, read_only, progress))) {
        return false;
    }
    check(side.size <= UINT32_MAX, "an open side's size fits the formats");
    return true;
}

std::uint64_t blocks_in(std::uint64_t size, std::uint64_t block_size) {
    return (size + block_size - 1) / block_size;
}

void run_steps(repair_session& session, bool dry_run, bool progress, bool copy_first,
               std::uint32_t block_size) {
    for (const bool copy_side : {copy_first, !copy_first}) {
        repair_side& side = copy_side ? session.copy : session.original;
        if (!greet_and_open(side, !copy_side || dry_run, progress)) {
            return;
        }
        if (copy_side && copy_first && failed(ask_checksums(session, block_size))) {
            return;
        }
    }
    const round_result round = run_first_round(session, block_size);
    if (failed(round.fault)) {
        return;
    }
    check(round.blocks_found <= blocks_in(session.original.size, block_size),
          "round 1 finds no more blocks than the original has");
    const hashes_result hashes = compare_whole_hashes(session);
    if (failed(hashes.fault) || hashes.equal) {
        return;
    }
    const strong_result strong = run_strong_stage(session);
    check(strong.ranges_differing <= strong.ranges, "no more differing ranges than ranges");
    check(strong.blocks_differing <=
              std::uint64_t{strong.ranges_differing} * (strong_range_size / strong_block_size),
          "no more differing blocks than the differing ranges hold");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 9) {
        return 0;
    }
    const unsigned char flags = data[0];
    const std::uint32_t given_block_size = get_le32(data + 1);
    const std::uint32_t block_size = given_block_size == 0 ? 1 : given_block_size;
    const std::size_t rest = size - 9;
    const std::size_t original_length = get_le32(data + 5) % (rest + 1);
    const std::uint8_t* original_answers = data + 9;
    const std::uint8_t* copy_answers = original_answers + original_length;
    const std::size_t copy_length = rest - original_length;

    const bool dry_run = (flags & 1) != 0;
    const bool progress = (flags & 2) != 0;
    const bool copy_first = (flags & 4) != 0;
    repair_session session;
    session.original.link.in = answers_from(original_answers, original_length);
    session.copy.link.in = answers_from(copy_answers, copy_length);
    session.original.link.out = std::fopen("/dev/null", "wb");
    session.copy.link.out = std::fopen("/dev/null", "wb");
    check(session.original.link.out != nullptr && session.copy.link.out != nullptr,
          "open the sinks");
    for (repair_link* link : {&session.original.link, &session.copy.link}) {
        link->progress = {.callback = ignore_progress};
    }
    session.counted = copy_first ? &session.copy.link : &session.original.link;

    run_steps(session, dry_run, progress, copy_first, block_size);

    check(session.original.link.bytes_received <= original_length,
          "the original's link counts no more than its answers hold");
    check(session.copy.link.bytes_received <= copy_length,
          "the copy's link counts no more than its answers hold");
    for (repair_link* link : {&session.original.link, &session.copy.link}) {
        std::fclose(link->in);
        std::fclose(link->out);
    }
    return 0;
}
