// End-to-end runs of talmerex-apply: round trips through the model's checksum file, the real
// talmerex and the apply, for every damage pattern at every kind of block size; malformed parts
// files and failed checks against the checksum file, each refused with the copy untouched; the
// warnings of an unchecked run; and the command line.
#include "apply_kit.h"

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

const std::string unchecked = "warning: data.pcs not read (--unchecked): nothing could be "
                              "checked before writing\n";

// What a parts file holds, as the model reads it.
struct parts_summary {
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    std::uint64_t end = 0; // where the last record ends
    bool partial = false;
};

parts_summary summarize(const bytes& parts) {
    parts_summary out;
    const std::uint32_t block_size = le32_at(parts, 0);
    for (std::size_t at = 4; at < parts.size();) {
        const std::uint64_t offset = le32_at(parts, at);
        const std::size_t length = std::min<std::size_t>(block_size, parts.size() - at - 4);
        ++out.records;
        out.bytes += length;
        out.end = offset + length;
        out.partial = length < block_size;
        at += 4 + length;
    }
    return out;
}

// True when every block in which `copy` differs from `original` has another checksum or none at
// all: where one keeps its checksum, no record can mend it.
bool sums_see_the_damage(const bytes& original, const bytes& copy, std::uint32_t block_size) {
    for (std::size_t at = 0; at < original.size() && at < copy.size(); at += block_size) {
        const bytes mine = original.substr(at, block_size);
        const bytes theirs = copy.substr(at, block_size);
        if (mine != theirs && model_checksum(mine) == model_checksum(theirs)) {
            return false;
        }
    }
    return true;
}

// The round trip, for every damage pattern at block sizes of 1 and 4 bytes, one page, one that

TEST_F(apply_test, repairs_every_kind_of_damage_at_every_block_size) {
    const bytes original = random_bytes(30001, 3);
    const struct {
        const char* what;
        bytes copy;
        bool size_given; // SIZE, the original's size, on the command line
    } damage[] = {
        {"scattered bytes", flipped_every(original, 17, 997, 0x5A), false},
        // One byte in every 8 changed: at 4-byte blocks every other block differs, so that the
        // check steps over exactly one stored checksum between records.
        {"every eighth byte", flipped_every(original, 0, 8, 0x11), false},
        {"a zeroed 4 KiB run", zeroed_at(original, original.size() / 3, 4096), false},
        {"a truncated copy", original.substr(0, 20000), false},
        {"a longer copy, with SIZE", original + random_bytes(5000, 4), true},
        {"an empty copy", "", false},
        {"an intact copy", original, false},
    };
    for (const auto& d : damage) {
        EXPECT_EQ(d.copy == original, std::string(d.what) == "an intact copy") << d.what;
    }
    for (const std::uint32_t block_size : {1u, 4u, 4096u, 1000u, 1u << 20}) {
        for (const auto& d : damage) {
            const std::string where =
                std::string(d.what) + ", block size " + std::to_string(block_size);
            const bytes parts = make_parts(original, d.copy, block_size);
            const parts_summary summary = summarize(parts);
            std::vector<std::string> args{"data.bin"};
            if (d.size_given) {
                args.push_back(std::to_string(original.size()));
            }
            for (int round = 0; round < 2; ++round) {
                const tool_result r = run_program(program::apply, args);
                EXPECT_EQ(r.status, 0) << where << "\n" << r.err;
                EXPECT_EQ(r.err, "") << where;
                EXPECT_EQ(r.out, applied({.block_size = block_size,
                                          .blocks = summary.records,
                                          .bytes_written = summary.bytes,
                                          .length = original.size()}))
                    << where;
                bytes repaired = apply_parts(d.copy, parts);
                repaired.resize(original.size());
                EXPECT_TRUE(same_bytes(read_file("data.bin"), repaired))
                    << where << ", round " << round;
                if (sums_see_the_damage(original, d.copy, block_size)) {
                    EXPECT_TRUE(same_bytes(repaired, original)) << where;
                }
            }
            EXPECT_TRUE(same_bytes(read_file("data.prt"), parts)) << where;
            EXPECT_TRUE(same_bytes(read_file("data.pcs"), make_checksum_file(d.copy, block_size)))
                << where;
        }
    }
}

// A change that keeps a block's checksum is invisible, so that block stays as the copy had it:
// the apply writes the records and nothing else.
TEST_F(apply_test, a_change_that_keeps_the_checksum_stays) {
    const bytes original = "0123456789abcdef";
    bytes copy = original;
    copy[1] = static_cast<char>(copy[1] + 1); // block 0: keeps its sum
    copy[2] = static_cast<char>(copy[2] - 1);
    copy[9] = 'X'; // block 2: another sum
    make_parts(original, copy, 4);
    const tool_result r = run_program(program::apply, {"data.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("data.bin"), copy.substr(0, 8) + original.substr(8));
}

// SIZE fixes a length that the parts file can't tell: it cuts a longer copy or extends a shorter
// one with zero bytes, where the last record is a whole block.
TEST_F(apply_test, size_cuts_or_extends_the_copy_where_no_partial_record_fixes_it) {
    const bytes original = "0123456789ab";
    write_file("data.prt", le32(4) + le32(4) + "4567");
    const struct {
        bytes copy;
        std::string size;
        bytes repaired;
    } cases[] = {
        {"0123XXXX89abEXTRA", "12", original},
        {"0123XXXX89abEXTRA", "", "0123456789abEXTRA"},
        {"0123XX", "12", "01234567" + bytes(4, '\0')},
        {"0123XX", "8", "01234567"},
    };
    for (const auto& c : cases) {
        write_file("data.bin", c.copy);
        write_file("data.pcs", make_checksum_file(c.copy, 4));
        std::vector<std::string> args{"data.bin"};
        if (!c.size.empty()) {
            args.push_back(c.size);
        }
        const tool_result r = run_program(program::apply, args);
        EXPECT_EQ(r.status, 0) << c.copy << " " << c.size;
        EXPECT_EQ(r.err, "");
        const applied_run one_record{
            .block_size = 4, .blocks = 1, .bytes_written = 4, .length = c.repaired.size()};
        EXPECT_EQ(r.out, applied(one_record));
        EXPECT_EQ(read_file("data.bin"), c.repaired) << c.copy << " " << c.size;
    }
}

// A SIZE that a final partial record contradicts, or that would cut a record off, is refused
// before anything is written.
TEST_F(apply_test, a_size_that_disagrees_with_the_parts_file_is_refused) {
    const struct {
        bytes parts;
        std::string size;
        std::string end;
    } cases[] = {
        {le32(4) + le32(4) + "45", "7", "6"},
        {le32(4) + le32(4) + "45", "1K", "6"},
        {le32(4) + le32(4) + "4567", "7", "8"},
        // 0 is a SIZE like any other, not a wrong command line.
        {le32(4) + le32(4) + "4567", "0", "8"},
    };
    for (const auto& c : cases) {
        write_file("data.bin", "0123XXXX");
        write_file("data.pcs", make_checksum_file("0123XXXX", 4));
        write_file("data.prt", c.parts);
        const tool_result r = run_program(program::apply, {"data.bin", c.size});
        EXPECT_EQ(r.status, 254) << c.size;
        EXPECT_EQ(r.out, applying(4) + "\n");
        EXPECT_EQ(r.err, "size " + (c.size == "1K" ? "1024" : c.size) +
                             " disagrees with data.prt, whose last record ends the copy at " +
                             c.end + " bytes\n");
        EXPECT_EQ(read_file("data.bin"), "0123XXXX");
    }
}

// A SIZE that no final partial record fixes is held to the checksum file where it ends the copy
// inside a block that no record replaces: talmerex sent that block only if the original's bytes
// of it, up to SIZE, sum to another checksum, so the copy's bytes kept there (and the zeros an
// extension adds) must sum to the stored one. Else the run is refused before any write. A cut
// on a block boundary, an extension past the checksums and an unchecked run are applied.
TEST_F(apply_test, a_size_inside_an_unreplaced_block_must_keep_its_stored_checksum) {
    const bytes parts = le32(4) + le32(4) + "4567";
    const bytes copy = "0123XXXX89abcdEF";
    const auto refusal = [](const std::string& size, const std::string& offset,
                            const std::string& kept) {
        return "size " + size + " disagrees with data.pcs: data.bin's block at offset " + offset +
               ", which no record of data.prt replaces, would hold " + kept +
               " whose checksum is not the stored one\n";
    };
    const struct {
        const char* what;
        bytes copy;
        bytes checksums_of; // the copy that data.pcs was made from, where not `copy`
        std::string size;
        bool unchecked;
        int status;
        std::string err;
        bytes repaired;
    } cases[] = {
        {"a cut inside a block whose kept bytes have another sum", copy, "", "10", false, 254,
         refusal("10", "8", "2 bytes"), copy},
        {"a cut that keeps one byte", copy, "", "13", false, 254, refusal("13", "12", "1 byte"),
         copy},
        {"a cut that drops bytes summing to 0",
         "0123XXXX89\x01\xff"
         "cdEF",
         "", "10", false, 0, "", "0123456789"},
        {"a cut on a block boundary", copy, "", "12", false, 0, "", "0123456789ab"},
        {"an extension within the last block", "0123XXXX89abcd", "", "16", false, 0, "",
         "0123456789abcd" + bytes(2, '\0')},
        {"an extension past the checksums", copy, "", "18", false, 0, "",
         "0123456789abcdEF" + bytes(2, '\0')},
        {"an extension of a copy cut inside its last block since", "0123XXXX89abcd",
         "0123XXXX89abcdE", "15", false, 254, refusal("15", "12", "3 bytes"), "0123XXXX89abcd"},
        {"a cut with --unchecked", copy, "", "10", true, 0, unchecked, "0123456789"},
    };
    for (const auto& c : cases) {
        write_file("data.bin", c.copy);
        fs::remove("data.pcs");
        if (!c.unchecked) {
            write_file("data.pcs",
                       make_checksum_file(c.checksums_of.empty() ? c.copy : c.checksums_of, 4));
        }
        write_file("data.prt", parts);
        std::vector<std::string> args{"data.bin", c.size};
        if (c.unchecked) {
            args.insert(args.begin(), "--unchecked");
        }
        const tool_result r = run_program(program::apply, args);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(r.out, c.status == 0 ? applied({.block_size = 4,
                                                  .blocks = 1,
                                                  .bytes_written = 4,
                                                  .length = c.repaired.size()})
                                       : applying(4) + "\n")
            << c.what;
        EXPECT_TRUE(same_bytes(read_file("data.bin"), c.repaired)) << c.what;
    }
}

// Every malformed parts file is refused with the byte where it goes wrong, before any write.
TEST_F(apply_test, a_malformed_parts_file_is_refused_with_the_copy_untouched) {
    const bytes copy = "0123456789";
    const bytes block = "ABCD";
    const struct {
        bytes parts;
        std::string message;
        bool started; // the progress line was printed
    } cases[] = {
        {"", "data.prt: too short to hold a block size", false},
        {"\x04\x00\x00", "data.prt: too short to hold a block size", false},
        {le32(0) + le32(0) + block, "data.prt: block size is 0", false},
        {le32(4) + le32(0) + block + "\x08\x00",
         "data.prt: malformed at byte 12: cut inside a record's offset", true},
        {le32(4) + le32(0) + block + le32(8),
         "data.prt: malformed at byte 12: the record at offset 8 holds no bytes", true},
        {le32(4) + le32(4) + block + le32(0) + block,
         "data.prt: malformed at byte 12: offset 0 does not follow offset 4", true},
        {le32(4) + le32(4) + block + le32(4) + block,
         "data.prt: malformed at byte 12: offset 4 does not follow offset 4", true},
        {le32(4) + le32(0) + block + le32(6) + block,
         "data.prt: malformed at byte 12: offset 6 is no multiple of the block size 4", true},
        // The first record has its block's stored checksum, which the checks against the
        // checksum file refuse; the format is checked first, so the fault named is the format's.
        {le32(4) + le32(0) + "0123" + le32(6) + block,
         "data.prt: malformed at byte 12: offset 6 is no multiple of the block size 4", true},
        {le32(4) + le32(4294967292u) + block,
         "data.prt: malformed at byte 4: the record at offset 4294967292 ends past 4294967295 "
         "bytes",
         true},
    };
    for (const auto& c : cases) {
        write_file("data.bin", copy);
        write_file("data.pcs", make_checksum_file(copy, 4));
        write_file("data.prt", c.parts);
        const tool_result r = run_program(program::apply, {"data.bin"});
        EXPECT_EQ(r.status, 254) << c.message;
        EXPECT_EQ(r.out, c.started ? applying(4) + "\n" : "") << c.message;
        EXPECT_EQ(r.err, c.message + "\n");
        EXPECT_TRUE(same_bytes(read_file("data.bin"), copy)) << c.message;
        EXPECT_EQ(read_file("data.prt"), c.parts) << c.message;
    }
}

// A fault late in the parts file stops the run before its first record is written.
TEST_F(apply_test, a_fault_behind_many_good_records_still_comes_before_any_write) {
    const bytes copy = bytes(40000, 'c');
    bytes parts = le32(100);
    for (std::uint32_t offset = 0; offset < 39000; offset += 100) {
        parts += le32(offset) + bytes(100, 'o');
    }
    parts += le32(38900) + bytes(100, 'o');
    write_file("data.bin", copy);
    write_file("data.pcs", make_checksum_file(copy, 100));
    write_file("data.prt", parts);
    const tool_result r = run_program(program::apply, {"data.bin"});
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.err, "data.prt: malformed at byte " + std::to_string(parts.size() - 104) +
                         ": offset 38900 does not follow offset 38900\n");
    EXPECT_TRUE(same_bytes(read_file("data.bin"), copy));
}

// The two checks against the checksum file: a copy whose block changed after its checksum file
// was made, and a parts file made from another copy's checksum file. Nothing is written.
TEST_F(apply_test, checks_against_the_checksum_file_refuse_before_any_write) {
    const bytes original = random_bytes(4 * 4096, 8);
    bytes copy = original;
    copy[4096 + 10] = static_cast<char>(copy[4096 + 10] ^ 1); // block 1 damaged

    // The copy changed since its checksum file was made: block 1 holds other bytes now. A SIZE
    // that agrees with the parts file skips no check.
    make_parts(original, copy, 4096);
    bytes changed = copy;
    changed[4096 + 20] = static_cast<char>(changed[4096 + 20] ^ 2);
    const std::string changed_err = "data.bin: changed since data.pcs was made: the block at "
                                    "offset 4096 has another checksum\n";
    for (const std::string size : {"", "16384"}) {
        write_file("data.bin", changed);
        std::vector<std::string> args{"data.bin"};
        if (!size.empty()) {
            args.push_back(size);
        }
        const tool_result r = run_program(program::apply, args);
        EXPECT_EQ(r.status, 254) << size;
        EXPECT_EQ(r.out, applying(4096) + "\n") << size;
        EXPECT_EQ(r.err, changed_err) << size;
        EXPECT_TRUE(same_bytes(read_file("data.bin"), changed)) << size;
    }

    // The copy was cut inside block 1 since: it has fewer blocks than the checksum file has
    // checksums, so its blocks no longer line up with them.
    const bytes cut = copy.substr(0, 4096 + 5);
    write_file("data.bin", cut);
    const tool_result shorter = run_program(program::apply, {"data.bin"});
    EXPECT_EQ(shorter.status, 254);
    EXPECT_EQ(shorter.err,
              "data.bin: changed length since data.pcs was made: its 4101 bytes make 2 "
              "blocks of 4096 bytes, and data.pcs holds 4 checksums\n");
    EXPECT_TRUE(same_bytes(read_file("data.bin"), cut));

    // Cut inside its last block, a record's, it keeps its count of blocks. Where what is left of
    // the block differs from the record's first bytes, it holds neither its stored checksum nor
    // the record. Where it agrees with them, as an earlier apply of a parts file cut short inside
    // the record leaves it, the record only adds to it: the copy is made whole.
    bytes last_damaged = copy;
    last_damaged[3 * 4096 + 7] = static_cast<char>(last_damaged[3 * 4096 + 7] ^ 1);
    make_parts(original, last_damaged, 4096);
    const bytes cut_last = last_damaged.substr(0, 3 * 4096 + 9);
    write_file("data.bin", cut_last);
    const tool_result last = run_program(program::apply, {"data.bin"});
    EXPECT_EQ(last.status, 254);
    EXPECT_EQ(last.err, "data.bin: changed since data.pcs was made: the block at offset 12288 has "
                        "another checksum\n");
    EXPECT_TRUE(same_bytes(read_file("data.bin"), cut_last));
    write_file("data.bin", last_damaged.substr(0, 3 * 4096 + 5));
    const tool_result agreeing = run_program(program::apply, {"data.bin"});
    EXPECT_EQ(agreeing.status, 0) << agreeing.err;
    EXPECT_EQ(agreeing.err, "");
    EXPECT_TRUE(same_bytes(read_file("data.bin"), original));

    // The parts file was made from another copy's checksum file, one damaged in block 2.
    bytes other = original;
    other[2 * 4096] = static_cast<char>(other[2 * 4096] ^ 4);
    make_parts(original, other, 4096);
    write_file("data.bin", copy);
    write_file("data.pcs", make_checksum_file(copy, 4096));
    const tool_result wrong = run_program(program::apply, {"data.bin"});
    EXPECT_EQ(wrong.status, 254);
    EXPECT_EQ(wrong.err, "data.prt: not made from data.pcs: the record at offset 8192 has the "
                         "block's stored checksum\n");
    EXPECT_TRUE(same_bytes(read_file("data.bin"), copy));
}

// A checksum file must vouch for the copy: without one, or with one of another block size or of
// another count of checksums than the copy has blocks, nothing is written; --unchecked applies
// without reading it, and says so. Bytes after the last whole checksum count for nothing.
TEST_F(apply_test, a_checksum_file_that_cannot_vouch_for_the_copy_refuses_the_run) {
    const bytes copy = "0123XXXX89";
    const bytes parts = le32(4) + le32(4) + "4567";
    const bytes sums = make_checksum_file(copy, 4);
    const std::string not_made = "data.prt: not made from data.pcs: its block size is 4, the "
                                 "checksum file's ";
    const std::string changed_length = "data.bin: changed length since data.pcs was made: its 10 "
                                       "bytes make 3 blocks of 4 bytes, and data.pcs holds ";
    const struct {
        const char* what;
        bool present;
        bytes checksums;
        int status;
        std::string out; // what follows the progress message, or "none" for no message
        std::string err;
    } cases[] = {
        {"missing", false, "", ENOENT, "none",
         "data.pcs: " + system_text(ENOENT) +
             "\ndata.pcs: nothing can be checked without it; --unchecked applies data.prt "
             "without the checks\n"},
        {"another block size", true, le32(8) + le32(0), 254, "\n", not_made + "8\n"},
        {"block size 0", true, le32(0), 254, "\n", not_made + "0\n"},
        {"a checksum fewer", true, sums.substr(0, 12), 254, "\n", changed_length + "2 checksums\n"},
        {"a checksum more", true, sums + le32(7), 254, "\n", changed_length + "4 checksums\n"},
        {"cut inside its last checksum", true, sums.substr(0, 14), 254, "\n",
         changed_length + "2 checksums\n"},
        {"only the block size", true, le32(4), 254, "\n", changed_length + "0 checksums\n"},
        {"stray bytes after its last whole checksum", true, sums + "\x01\x02", 0,
         "complete\ndata.bin: 1 block (4 bytes) written; its length is now 10 bytes\n", ""},
    };
    for (const auto& c : cases) {
        for (const bool unchecked_run : {false, true}) {
            const std::string where = std::string(c.what) + (unchecked_run ? ", --unchecked" : "");
            fs::remove("data.pcs");
            if (c.present) {
                write_file("data.pcs", c.checksums);
            }
            write_file("data.bin", copy);
            write_file("data.prt", parts);
            std::vector<std::string> args{"data.bin"};
            if (unchecked_run) {
                args.insert(args.begin(), "--unchecked");
            }
            const tool_result r = run_program(program::apply, args);
            if (unchecked_run) {
                EXPECT_EQ(r.status, 0) << where;
                EXPECT_EQ(r.err, unchecked) << where;
                EXPECT_EQ(r.out,
                          applied({.block_size = 4, .blocks = 1, .bytes_written = 4, .length = 10}))
                    << where;
                EXPECT_EQ(read_file("data.bin"), "0123456789") << where;
                continue;
            }
            EXPECT_EQ(r.status, c.status) << where;
            EXPECT_EQ(r.out, c.out == "none" ? "" : applying(4) + c.out) << where;
            EXPECT_EQ(r.err, c.err) << where;
            EXPECT_EQ(read_file("data.bin"), c.status == 0 ? "0123456789" : copy) << where;
        }
    }
    write_file("data.bin", copy);
    write_file("data.pcs", "\x04");
    const tool_result short_file = run_program(program::apply, {"data.bin"});
    EXPECT_EQ(short_file.status, 254);
    EXPECT_EQ(short_file.err, "data.pcs: too short to hold a block size\n");
    fs::remove("data.pcs");
    fs::create_directory("data.pcs");
    const tool_result in_folder = run_program(program::apply, {"data.bin"});
    const expected_refusal pcs_folder = folder_as_original("data.pcs");
    EXPECT_EQ(in_folder.status, pcs_folder.status);
    EXPECT_EQ(in_folder.err, pcs_folder.err);
    EXPECT_EQ(read_file("data.bin"), copy);
}

// A copy that an earlier run of the same apply lengthened, wholly or in part, or gave the length
// it makes, still lines up with its checksum file: running again completes or repeats the repair.
// A copy longer than the records reach is refused.
TEST_F(apply_test, a_copy_lengthened_by_an_earlier_run_is_applied_again) {
    const bytes copy = "0123XXXX"; // its checksum file holds 2 checksums
    const bytes parts = le32(4) + le32(4) + "4567" + le32(8) + "89ab" + le32(12) + "cd";
    const struct {
        bytes now;
        std::string err;
    } cases[] = {
        {"0123XXXX89", ""},     // cut off inside the record of block 2
        {"0123456789ab", ""},   // cut off after the record of block 2
        {"0123456789abcd", ""}, // the whole apply done
        {"0123XXXX89abcdEF",    // a block past every record
         "data.bin: changed length since data.pcs was made: its 16 bytes make 4 blocks of 4 "
         "bytes, and data.pcs holds 2 checksums\n"},
    };
    for (const auto& c : cases) {
        write_file("data.bin", c.now);
        write_file("data.pcs", make_checksum_file(copy, 4));
        write_file("data.prt", parts);
        // SIZE, so that the longest copy is refused for its length rather than for the cut.
        const tool_result r = run_program(program::apply, {"data.bin", "14"});
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 254) << c.now << ": " << r.err;
        EXPECT_EQ(r.err, c.err) << c.now;
        EXPECT_EQ(read_file("data.bin"), c.err.empty() ? "0123456789abcd" : c.now) << c.now;
    }
}

// A parts file cut short inside a record that ends past a truncated copy's end reads as a final
// partial record that makes the copy whole, and is applied. The copy's last block then ends
// inside the whole record with its first bytes, and no longer has its stored checksum: the whole
// parts file still repairs it. Bytes that differ from the record's there are still refused.
TEST_F(apply_test, a_copy_lengthened_within_its_last_block_by_a_cut_parts_file_is_applied_again) {
    const bytes copy = "0123XX"; // its checksum file holds 2 checksums, the last of "XX"
    const bytes parts = le32(4) + le32(4) + "4567" + le32(8) + "89";
    write_file("data.bin", copy);
    write_file("data.pcs", make_checksum_file(copy, 4));
    write_file("data.prt", parts.substr(0, 4 + 4 + 3)); // cut inside the record of block 1
    const tool_result cut = run_program(program::apply, {"data.bin"});
    ASSERT_EQ(cut.status, 0) << cut.err;
    ASSERT_EQ(read_file("data.bin"), "0123456");
    const struct {
        bytes now;
        int status;
        bytes repaired;
    } cases[] = {
        {"0123456", 0, "0123456789"},
        {"0123457", 254, "0123457"}, // its last byte is not the record's
    };
    for (const auto& c : cases) {
        write_file("data.bin", c.now);
        write_file("data.prt", parts);
        const tool_result r = run_program(program::apply, {"data.bin"});
        EXPECT_EQ(r.status, c.status) << c.now << ": " << r.err;
        EXPECT_EQ(read_file("data.bin"), c.repaired) << c.now;
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out,
                      applied({.block_size = 4, .blocks = 2, .bytes_written = 6, .length = 10}));
        } else {
            EXPECT_EQ(r.err, "data.bin: changed since data.pcs was made: the block at offset 4 "
                             "has another checksum\n");
        }
    }
}

// A second run is told from a copy that its checksum file can't vouch for, and each check stands
// at its edge: a copy one byte past the records' reach is refused; a SIZE is held to the checksum
// file only in a block that no record replaces, so a copy that a cut parts file lengthened inside
// a record's block is applied again; and a copy at SIZE with more blocks than checksums is taken
// as lengthened with zeros by an earlier run only while no record lies past the checksums, since
// one there could overwrite bytes that nothing vouches for (a checksum file cut short, a copy
// doubled). So a parts file cut short on a record boundary, applied with SIZE, is refused when
// run again; the whole parts file, which reaches SIZE, is applied.
TEST_F(apply_test, a_second_run_is_told_from_a_copy_that_its_checksum_file_cannot_vouch_for) {
    const bytes three_records = le32(4) + le32(4) + "4567" + le32(8) + "89ab" + le32(12) + "cd";
    const bytes block_1 = le32(4) + le32(4) + "4567";
    const bytes block_2 = le32(4) + le32(8) + "89ab";
    const auto changed_length = [](const std::string& bytes_now, const std::string& blocks) {
        return "data.bin: changed length since data.pcs was made: its " + bytes_now +
               " bytes make " + blocks + " blocks of 4 bytes, and data.pcs holds 2 checksums";
    };
    const struct {
        const char* what;
        bytes checksums_of; // the copy that data.pcs was made from
        bytes parts;
        bytes now;
        std::string size;
        std::string err;
        bytes repaired; // where the run is applied
    } cases[] = {
        {"a copy as far as the records reach", "0123XXXX", three_records, "0123XXXX89abcd", "14",
         "", "0123456789abcd"},
        {"a copy one byte past the records' reach", "0123XXXX", three_records, "0123XXXX89abcdE",
         "14", changed_length("15", "4") + "\n", ""},
        {"a copy that a parts file cut inside its record lengthened", "0123XX", block_1, "0123456",
         "8", "", "01234567"},
        {"a copy that SIZE lengthened with zeros past the checksums", "0123XXXX", block_1,
         "01234567" + bytes(8, '\0'), "16", "", "01234567" + bytes(8, '\0')},
        {"a copy that SIZE lengthened past a record after the checksums, again", "0123XXXX",
         block_1 + le32(8) + "89ab", "0123456789ab" + bytes(4, '\0'), "16",
         changed_length("16", "4") + ", none for the record of data.prt at offset 8\n", ""},
        {"that copy, given the parts file whole", "0123XXXX",
         block_1 + le32(8) + "89ab" + le32(12) + "cdef", "0123456789ab" + bytes(4, '\0'), "16", "",
         "0123456789abcdef"},
        {"a checksum file cut short, a record past it", "01234567", block_2, "0123456789abYYYY",
         "16", changed_length("16", "4") + ", none for the record of data.prt at offset 8\n", ""},
        {"a copy doubled, a record past its checksums", "0123XXXX", block_1 + le32(8) + "89ab",
         "0123XXXX0123XXXX", "16",
         changed_length("16", "4") + ", none for the record of data.prt at offset 8\n", ""},
    };
    for (const auto& c : cases) {
        write_file("data.bin", c.now);
        write_file("data.pcs", make_checksum_file(c.checksums_of, 4));
        write_file("data.prt", c.parts);
        const tool_result r = run_program(program::apply, {"data.bin", c.size});
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 254) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        if (!c.err.empty()) {
            EXPECT_EQ(r.out, applying(4) + "\n") << c.what;
        }
        EXPECT_TRUE(same_bytes(read_file("data.bin"), c.err.empty() ? c.repaired : c.now))
            << c.what;
    }
}

// A final partial record cuts the copy only where SIZE confirms the cut: a parts file cut short
// inside a record's bytes ends in what reads as one. It needs no SIZE where it ends at or past
// the copy's end, and nothing is written without one.
TEST_F(apply_test, a_cut_by_a_final_partial_record_needs_size) {
    const std::string message = "data.prt: its final partial record would cut data.bin from 12 "
                                "bytes to 6 bytes, and a parts file cut short in transfer looks "
                                "the same; SIZE, the original's length that talmerex's warning "
                                "about a longer copy names, confirms a real cut\n";
    const struct {
        bytes copy;
        std::string size;
        int status;
        bytes repaired;
    } cases[] = {
        {"0123XXXX89ab", "", 254, "0123XXXX89ab"},
        {"0123XXXX89ab", "6", 0, "012345"},
        {"0123XX", "", 0, "012345"},     // ends at the copy's end
        {"0123X", "", 0, "012345"},      // past it: a truncated copy made whole
        {"0123XXX", "", 254, "0123XXX"}, // one byte short of it
    };
    for (const auto& c : cases) {
        write_file("data.bin", c.copy);
        write_file("data.pcs", make_checksum_file(c.copy, 4));
        write_file("data.prt", le32(4) + le32(4) + "45");
        std::vector<std::string> args{"data.bin"};
        if (!c.size.empty()) {
            args.push_back(c.size);
        }
        const tool_result r = run_program(program::apply, args);
        EXPECT_EQ(r.status, c.status) << c.copy << " " << c.size << ": " << r.err;
        EXPECT_EQ(read_file("data.bin"), c.repaired) << c.copy << " " << c.size;
        if (c.status == 254 && c.copy.size() == 12) {
            EXPECT_EQ(r.out, applying(4) + "\n");
            EXPECT_EQ(r.err, message);
        }
    }
}

// What can't be opened or used is named, with the system's text and number or with its own
// status; the copy and its companions stay as they were.
TEST_F(apply_test, missing_and_unusable_files_are_named) {
    const tool_result missing = run_program(program::apply, {"data.bin"});
    EXPECT_EQ(missing.status, ENOENT);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "data.bin: " + system_text(ENOENT) + "\n");

    write_file("data.bin", "abc");
    const tool_result no_parts = run_program(program::apply, {"data.bin"});
    EXPECT_EQ(no_parts.status, ENOENT);
    EXPECT_EQ(no_parts.err, "data.prt: " + system_text(ENOENT) + "\n");

    fs::create_directory("folder.bin");
    const tool_result in_folder = run_program(program::apply, {"folder.bin"});
    const expected_refusal copy_folder = folder_as_original("folder.bin");
    EXPECT_EQ(in_folder.status, copy_folder.status);
    EXPECT_EQ(in_folder.err, copy_folder.err);
    EXPECT_EQ(read_file("data.bin"), "abc");
}

TEST_F(apply_test, an_argument_that_names_a_companion_file_is_refused_unopened) {
    const struct {
        const char* name;
        const char* kind;
    } cases[] = {{"DATA.PCS", "checksum"}, {"data.Prt", "parts"}, {"dir.x/.prt", "parts"}};
    for (const auto& c : cases) {
        const tool_result r = run_program(program::apply, {c.name});
        EXPECT_EQ(r.status, 255) << c.name;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string(c.name) + ": names a " + c.kind + " file, not a copy\n");
    }
    EXPECT_TRUE(files().empty());
}

// A companion file that is the copy itself under its own name, by a hard link, is refused before
// anything is written, though the copy reads as a usable parts file and the checksum file
// vouches for it: the apply would write into the file that it reads and promises to leave alone.
// --unchecked refuses such a parts file too.
TEST_F(apply_test, a_companion_file_that_is_the_copy_itself_is_refused) {
    const bytes copy = le32(4) + le32(0) + "abcd" + le32(8) + "efgh";
    const struct {
        const char* link;
        bool unchecked;
        std::string err;
    } cases[] = {
        {"data.prt", false, "data.prt: is data.bin itself, not its parts file\n"},
        {"data.prt", true, "data.prt: is data.bin itself, not its parts file\n"},
        {"data.pcs", false, "data.pcs: is data.bin itself, not its checksum file\n"},
    };
    for (const auto& c : cases) {
        fs::remove("data.prt");
        fs::remove("data.pcs");
        write_file("data.bin", copy);
        write_file(c.link == std::string("data.prt") ? "data.pcs" : "data.prt",
                   c.link == std::string("data.prt") ? make_checksum_file(copy, 4)
                                                     : le32(4) + le32(0) + "wxyz");
        fs::create_hard_link("data.bin", c.link);
        std::vector<std::string> args{"data.bin"};
        if (c.unchecked) {
            args.insert(args.begin(), "--unchecked");
        }
        const tool_result r = run_program(program::apply, args);
        EXPECT_EQ(r.status, 254) << c.link;
        EXPECT_EQ(r.out, "") << c.link;
        EXPECT_EQ(r.err, c.err) << c.link;
        EXPECT_EQ(read_file("data.bin"), copy) << c.link;
    }
}

TEST_F(apply_test, a_wrong_command_line_prints_the_usage_with_its_own_status) {
    const std::string usage = "Usage: talmerex-apply [OPTIONS] [--] COPY [SIZE]\n"
                              "Try 'talmerex-apply --help' for more information.\n";
    const std::string size_reason =
        "' is not a count of bytes from 0 to 4294967295 (with K, M or G allowed)\n";
    const struct {
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {{}, "missing COPY\n"},
        {{"--"}, "missing COPY\n"},
        {{"a", "1", "2"}, "too many arguments\n"},
        {{"-x", "a"}, "unknown option '-x'\n"},
        {{"a", "-1"}, "unknown option '-1'\n"},
        {{"a", "4G"}, "size '4G" + size_reason},
        {{"a", "4294967296"}, "size '4294967296" + size_reason},
        {{"a", "12k"}, "size '12k" + size_reason},
        {{"a", "0x10"}, "size '0x10" + size_reason},
        {{"a", ""}, "size '" + size_reason},
    };
    for (const auto& c : cases) {
        const tool_result r = run_program(program::apply, c.args);
        EXPECT_EQ(r.status, 253) << c.reason;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "talmerex-apply: " + c.reason + usage);
    }
    const tool_result version = run_program(program::apply, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "talmerex-apply 0.91b\n");
    const tool_result help = run_program(program::apply, {"a", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: talmerex-apply [OPTIONS] [--] COPY [SIZE]\n", 0), 0u)
        << help.out;
    EXPECT_NE(help.out.find("253"), std::string::npos);
    EXPECT_NE(help.out.find("  --unchecked  "), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(files().empty());
}

// The formats end at 4 GiB - 1, but a copy may be longer: its records are applied, and the bytes
// past them kept where no final partial record ends the original, cut where one does.
TEST_F(apply_test, a_copy_of_four_gib_or_more_is_applied) {
    const std::uint64_t long_size = 4294967296u + 10;
    // No checksum file can describe such a copy: --unchecked, and SIZE confirms the cut.
    const struct {
        bytes parts;
        std::vector<std::string> args;
        std::uint64_t bytes_written;
        std::uint64_t length;
        bytes head;
    } cases[] = {
        {le32(4) + le32(4) + "4567",
         {"--unchecked", "data.bin"},
         4,
         long_size,
         bytes("0123") + "4567" + bytes(2, '\0')},
        {le32(4) + le32(4) + "45", {"--unchecked", "data.bin", "6"}, 2, 6, "012345"},
    };
    for (const auto& c : cases) {
        write_file("data.bin", "0123");
        std::error_code error;
        fs::resize_file("data.bin", long_size, error);
        if (error) {
            GTEST_SKIP() << "no sparse file of 4 GiB here: " << error.message();
        }
        write_file("data.prt", c.parts);
        const tool_result r = run_program(program::apply, c.args);
        EXPECT_EQ(r.status, 0) << c.length << ": " << r.err;
        EXPECT_EQ(r.out, applied({.block_size = 4,
                                  .blocks = 1,
                                  .bytes_written = c.bytes_written,
                                  .length = c.length}));
        EXPECT_EQ(fs::file_size("data.bin"), c.length);
        std::ifstream in("data.bin", std::ios::binary);
        bytes head(c.head.size(), '?');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        EXPECT_EQ(head, c.head) << c.length;
        in.close();
        fs::remove("data.bin");
    }
}

// "--" lets a copy's name start with a dash; a lone "-" is a name too.
TEST_F(apply_test, names_that_start_with_a_dash_are_copies_after_the_options) {
    for (const std::string name : {"-odd", "-"}) {
        write_file(name, "0123XXXX");
        write_file(name == "-" ? "-.prt" : "-odd.prt", le32(4) + le32(4) + "4567");
        write_file(name == "-" ? "-.pcs" : "-odd.pcs", make_checksum_file("0123XXXX", 4));
        const tool_result r = run_program(program::apply, {"--", name, "8"});
        EXPECT_EQ(r.status, 0) << name << r.err;
        EXPECT_EQ(read_file(name), "01234567") << name;
    }
}

} // namespace
