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

const std::string unchecked = "warning: data.pcs not found: nothing could be checked before "
                              "writing\n";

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

bytes scattered(const bytes& original) {
    bytes copy = original;
    for (std::size_t at = 17; at < copy.size(); at += 997) {
        copy[at] = static_cast<char>(copy[at] ^ 0x5A);
    }
    return copy;
}

// One byte in every 8 changed: at 4-byte blocks every other block differs, so that the check
// steps over exactly one stored checksum between records.
bytes every_eighth(const bytes& original) {
    bytes copy = original;
    for (std::size_t at = 0; at < copy.size(); at += 8) {
        copy[at] = static_cast<char>(copy[at] ^ 0x11);
    }
    return copy;
}

bytes zeroed_run(const bytes& original) {
    bytes copy = original;
    copy.replace(copy.size() / 3, 4096, bytes(4096, '\0'));
    return copy;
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
        {"scattered bytes", scattered(original), false},
        {"every eighth byte", every_eighth(original), false},
        {"a zeroed 4 KiB run", zeroed_run(original), false},
        {"a truncated copy", original.substr(0, 20000), false},
        {"a longer copy, with SIZE", original + random_bytes(5000, 4), true},
        {"an empty copy", "", false},
        {"an intact copy", original, false},
    };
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
                EXPECT_EQ(r.out,
                          applied(block_size, summary.records, summary.bytes, original.size()))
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
        std::vector<std::string> args{"data.bin"};
        if (!c.size.empty()) {
            args.push_back(c.size);
        }
        const tool_result r = run_program(program::apply, args);
        EXPECT_EQ(r.status, 0) << c.copy << " " << c.size;
        EXPECT_EQ(r.err, unchecked);
        EXPECT_EQ(r.out, applied(4, 1, 4, c.repaired.size()));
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
        write_file("data.prt", c.parts);
        const tool_result r = run_program(program::apply, {"data.bin", c.size});
        EXPECT_EQ(r.status, 254) << c.size;
        EXPECT_EQ(r.out, applying(4) + "\n");
        EXPECT_EQ(r.err, unchecked + "size " + (c.size == "1K" ? "1024" : c.size) +
                             " disagrees with data.prt, whose last record ends the copy at " +
                             c.end + " bytes\n");
        EXPECT_EQ(read_file("data.bin"), "0123XXXX");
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
    write_file("data.prt", parts);
    const tool_result r = run_program(program::apply, {"data.bin"});
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.err, unchecked + "data.prt: malformed at byte " +
                         std::to_string(parts.size() - 104) +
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

    // The copy was cut inside block 1 since: what is left of the block agrees with the record's
    // first bytes, but the block holds neither its stored checksum nor the record.
    const bytes cut = copy.substr(0, 4096 + 5);
    write_file("data.bin", cut);
    const tool_result shorter = run_program(program::apply, {"data.bin"});
    EXPECT_EQ(shorter.status, 254);
    EXPECT_EQ(shorter.err, changed_err);
    EXPECT_TRUE(same_bytes(read_file("data.bin"), cut));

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

// Without a checksum file of the parts file's block size, nothing can be checked: the run goes on
// and says so. A checksum file that can't be read refuses the run.
TEST_F(apply_test, an_unusable_checksum_file_leaves_the_copy_unchecked_or_refuses) {
    const bytes parts = le32(4) + le32(4) + "4567";
    const struct {
        bytes checksums; // empty: none
        std::string warning;
    } cases[] = {
        {"", unchecked},
        {le32(8) + le32(0),
         "warning: data.pcs has block size 8, not 4: nothing could be checked before writing\n"},
        {le32(0), "warning: data.pcs has block size 0, not 4: nothing could be checked before "
                  "writing\n"},
        // Cut inside its second checksum: the record's block, block 1, has no stored checksum
        // and goes unchecked, with no word.
        {le32(4) + le32(0) + "\x01\x02", ""},
    };
    for (const auto& c : cases) {
        fs::remove("data.pcs");
        if (!c.checksums.empty()) {
            write_file("data.pcs", c.checksums);
        }
        write_file("data.bin", "0123XXXX89");
        write_file("data.prt", parts);
        const tool_result r = run_program(program::apply, {"data.bin"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.warning);
        EXPECT_EQ(r.out, applied(4, 1, 4, 10));
        EXPECT_EQ(read_file("data.bin"), "0123456789");
    }
    write_file("data.bin", "0123XXXX89");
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
    EXPECT_EQ(read_file("data.bin"), "0123XXXX89");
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

TEST_F(apply_test, a_wrong_command_line_prints_the_usage_with_its_own_status) {
    const std::string usage = "Usage: talmerex-apply [--] COPY [SIZE]\n"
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
    EXPECT_EQ(help.out.rfind("Usage: talmerex-apply [--] COPY [SIZE]\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("253"), std::string::npos);
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(files().empty());
}

// The formats end at 4 GiB - 1, but a copy may be longer: its records are applied, and the bytes
// past them kept where no final partial record ends the original, cut where one does.
TEST_F(apply_test, a_copy_of_four_gib_or_more_is_applied) {
    const std::uint64_t long_size = 4294967296u + 10;
    const struct {
        bytes parts;
        std::uint64_t bytes_written;
        std::uint64_t length;
        bytes head;
    } cases[] = {
        {le32(4) + le32(4) + "4567", 4, long_size, bytes("0123") + "4567" + bytes(2, '\0')},
        {le32(4) + le32(4) + "45", 2, 6, "012345"},
    };
    for (const auto& c : cases) {
        write_file("data.bin", "0123");
        std::error_code error;
        fs::resize_file("data.bin", long_size, error);
        if (error) {
            GTEST_SKIP() << "no sparse file of 4 GiB here: " << error.message();
        }
        write_file("data.prt", c.parts);
        const tool_result r = run_program(program::apply, {"data.bin"});
        EXPECT_EQ(r.status, 0) << c.length << ": " << r.err;
        EXPECT_EQ(r.out, applied(4, 1, c.bytes_written, c.length));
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
        const tool_result r = run_program(program::apply, {"--", name, "8"});
        EXPECT_EQ(r.status, 0) << name << r.err;
        EXPECT_EQ(read_file(name), "01234567") << name;
    }
}

} // namespace
