// Fuzzes the apply of a parts file to a copy (apply_parts.h) on real files held in memory
// (memfd), which are read, written, cut and synced as on a disk, and checks every run against a
// model written here from the formats' rules and the tests' model of the apply (tests/model.h):
// the same verdict (refused as malformed, for a size that disagrees or a cut that no size
// confirms, for a checksum file that can't vouch for the copy, by the checks against the
// checksum file, or accepted); a refused run leaves the copy byte for byte as it was; an accepted
// one gives exactly the model's bytes and length; applying the same parts file again gives the
// same bytes as once.
//
// Input layout:
//   [0]    flags: bit 0 the parts file is the input's raw bytes (else made by the model's scan
//          of an original against the copy's checksums), bit 1 a checksum file of the copy lies
//          beside it, bit 2 its block size is another (so it can't vouch), bit 3 SIZE is
//          given, bits 4-5 the parts file's buffering (the run's 64 KiB, none, 7 bytes, the
//          library's default), bit 6 the copy buffered (the run leaves it unbuffered), bit 7 the
//          checksum file ends in a stray byte
//   [1]    the block size of a made parts file: 1 to 32, or from 224 up 1 to 4096
//   [2..3] SIZE (little-endian)
//   [4..5] the copy's length (little-endian, modulo what follows)
//   [6]    a damage after the files were made: 0 none, 1 a byte of the parts file flipped,
//          2 a byte of the copy flipped (it changed since its checksum file was made), 3 the
//          parts file cut; with bit 7 set and 2, the copy cut instead (it changed length)
//   [7..8] where that damage strikes (little-endian, modulo the file's length)
//   [9]    the original's length less the copy's, as a signed byte
//   rest   the copy, then the raw parts file, or patches to the copy that make the original:
//          a position (little-endian, two bytes, modulo its length) and a byte each
#include "apply_parts.h"
#include "file_formats.h"
#include "fuzz_kit.h"
#include "model.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// ---- The case the input describes.

struct apply_case {
    bytes copy;
    bytes parts;
    bool has_checksums = false;
    bytes checksums;
    bool size_given = false;
    std::uint32_t size = 0;
    int parts_buffering = 0;
    bool copy_buffered = false;
};

std::uint32_t block_size_from(std::uint8_t byte) {
    return byte < 224 ? 1u + byte % 32u : 1u + (static_cast<std::uint32_t>(byte - 224) * 131u);
}

// The original: the copy, lengthened with zeros or cut by `delta` bytes, with the patches.
bytes make_original(const bytes& copy, int delta, const bytes& patches) {
    bytes original = copy;
    const long length = static_cast<long>(copy.size()) + delta;
    original.resize(length < 0 ? 0 : static_cast<std::size_t>(length), '\0');
    apply_patches(original, patches);
    return original;
}

// Flips a byte of `file` or cuts it, at `where` modulo its length.
void damage(bytes& file, std::uint32_t where, bool cut) {
    if (file.empty()) {
        return;
    }
    if (cut) {
        file.resize(where % file.size());
    } else {
        file[where % file.size()] = static_cast<char>(file[where % file.size()] ^ 0x01);
    }
}

apply_case decode(const std::uint8_t* data, std::size_t size) {
    apply_case c;
    if (size < 10) {
        return c;
    }
    input_producer in{data, size};
    const unsigned char flags = take_byte(in);
    const std::uint32_t block_size = block_size_from(take_byte(in));
    c.size = static_cast<std::uint32_t>(take_le16(in));
    const std::size_t copy_length = take_le16(in);
    const unsigned char damage_byte = take_byte(in);
    const unsigned char damage_kind = damage_byte % 4;
    const auto where = static_cast<std::uint32_t>(take_le16(in));
    const auto delta = static_cast<std::int8_t>(take_byte(in));
    const bytes rest = take_rest(in);
    c.copy = rest.substr(0, copy_length % (rest.size() + 1));
    const bytes tail = rest.substr(c.copy.size());
    c.has_checksums = (flags & 0x02) != 0;
    c.checksums = make_checksum_file(c.copy, block_size);
    if ((flags & 0x01) != 0) {
        c.parts = tail;
    } else {
        c.parts = expected_parts_file(make_original(c.copy, delta, tail), c.checksums);
        if (c.parts.empty()) {
            c.parts = le32(block_size);
        }
    }
    // The checksum file's block size follows the parts file's, where it has one.
    const std::uint32_t parts_block = c.parts.size() >= 4 ? le32_at(c.parts, 0) : block_size;
    c.checksums = make_checksum_file(c.copy, parts_block == 0 ? 1 : parts_block);
    if ((flags & 0x04) != 0) {
        c.checksums.replace(0, 4, le32(parts_block + 1));
    }
    if ((flags & 0x80) != 0) {
        c.checksums += 'x';
    }
    if (damage_kind == 1 || damage_kind == 3) {
        damage(c.parts, where, damage_kind == 3);
    } else if (damage_kind == 2) {
        damage(c.copy, where, (damage_byte & 0x80) != 0);
    }
    c.size_given = (flags & 0x08) != 0;
    c.parts_buffering = (flags >> 4) & 3;
    c.copy_buffered = (flags & 0x40) != 0;
    return c;
}

// ---- The model: the verdict and the bytes of an apply.

enum class verdict {
    accepted,
    malformed,
    size_disagrees,
    cut_unconfirmed,
    cannot_vouch, // the checksum file's block size or count of checksums is not the copy's
    refused_by_checks,
    size_unvouched, // SIZE ends the copy inside an unreplaced block, which then lacks its checksum
};

struct model_record {
    std::uint32_t offset = 0;
    bytes data;
};

struct model_apply {
    verdict result = verdict::accepted;
    parts_fault fault = parts_fault::none;
    std::uint64_t position = 0;
    std::vector<model_record> records;
    std::uint64_t length = 0; // the copy's length afterwards
    bytes copy;               // the copy afterwards, made only where `length` is modest
};

// A copy made longer than this, by a record at a far offset or a SIZE, is not made: the case is
// left out, as it would take as much memory in the model and the file.
constexpr std::uint64_t longest_copy = 1u << 20;

// Reads the records by the format's rules: every record holds block-size bytes but the last,
// offsets on the block grid, strictly ascending, none that ends past 4294967295.
bool read_records(const bytes& parts, model_apply& out) {
    if (parts.size() < 4 || le32_at(parts, 0) == 0) {
        out.fault = parts.size() < 4 ? parts_fault::too_short : parts_fault::zero_block;
        return false;
    }
    const std::uint64_t block_size = le32_at(parts, 0);
    for (std::size_t at = 4; at < parts.size();) {
        out.position = at;
        if (parts.size() - at < 4) {
            out.fault = parts_fault::cut_offset;
            return false;
        }
        const std::uint32_t offset = le32_at(parts, at);
        const bytes data = parts.substr(at + 4, block_size);
        if (data.empty()) {
            out.fault = parts_fault::no_bytes;
        } else if (offset % block_size != 0) {
            out.fault = parts_fault::off_grid;
        } else if (!out.records.empty() && offset <= out.records.back().offset) {
            out.fault = parts_fault::not_ascending;
        } else if (std::uint64_t{offset} + data.size() > 4294967295u) {
            out.fault = parts_fault::past_limit;
        }
        if (out.fault != parts_fault::none) {
            return false;
        }
        out.records.push_back({offset, data});
        at += 4 + data.size();
    }
    return true;
}

// True when every record passes the checks against the checksums: a record may not have its
// block's stored checksum, and the copy's block must have it or hold the record's bytes already
// (or their first bytes, where the copy ends inside the record).
bool passes_checks(const apply_case& c, const std::vector<model_record>& records) {
    const std::uint64_t block_size = le32_at(c.parts, 0);
    const std::uint64_t stored = c.checksums.size() >= 4 ? (c.checksums.size() - 4) / 4 : 0;
    for (const model_record& record : records) {
        const std::uint64_t block = record.offset / block_size;
        if (block >= stored) {
            continue;
        }
        const std::uint32_t sum = le32_at(c.checksums, 4 + 4 * block);
        if (model_checksum(record.data) == sum) {
            return false;
        }
        // Holding the record's first bytes to the copy's end counts as holding it, as a copy
        // that an apply of a parts file cut inside this record lengthened holds them.
        const std::size_t held =
            record.offset < c.copy.size()
                ? std::min<std::size_t>(record.data.size(), c.copy.size() - record.offset)
                : 0;
        const bool holds =
            held != 0 && c.copy.compare(record.offset, held, record.data, 0, held) == 0;
        const bytes block_bytes =
            record.offset < c.copy.size() ? c.copy.substr(record.offset, block_size) : bytes();
        if (!holds && model_checksum(block_bytes) != sum) {
            return false;
        }
    }
    return true;
}

// True when the checksum file is handed to the apply: it has a whole header, as the run requires
// before the apply starts.
bool checked(const apply_case& c) {
    return c.has_checksums && c.checksums.size() >= 4;
}

// True when the checksum file's whole checksums are one for each block of the copy, or the copy
// has the length that the apply gives it, or more blocks but no more bytes than the records
// reach, as an apply that was cut off leaves it. A copy of the length the apply gives it, with
// more blocks than checksums and past the records' reach, is not vouched for where a record
// replaces a block without a checksum: nothing could check that record.
bool length_vouched(const apply_case& c, std::uint64_t block_size, bool fixed, std::uint64_t target,
                    std::uint64_t last_end, const std::vector<model_record>& records) {
    const std::uint64_t stored = (c.checksums.size() - 4) / 4;
    const std::uint64_t blocks = (c.copy.size() + block_size - 1) / block_size;
    const bool left_by_resize = fixed && c.copy.size() == target;
    const bool extended = blocks > stored && c.copy.size() <= last_end;
    const bool record_past_checksums =
        std::any_of(records.begin(), records.end(), [&](const model_record& record) {
            return record.offset / block_size >= stored;
        });
    if (blocks != stored && left_by_resize && !extended && blocks > stored &&
        record_past_checksums) {
        return false;
    }
    return blocks == stored || left_by_resize || extended;
}

// True when a SIZE that no final partial record fixes leaves the block it ends inside, where no
// record replaces that block and it has a stored checksum, with the bytes of that checksum: the
// copy's bytes up to SIZE and the zeros an extension adds. A block whose length SIZE keeps is not
// held to it.
bool size_vouched(const apply_case& c, std::uint64_t block_size, std::uint64_t stored,
                  std::uint64_t last_end) {
    if (c.size == 0 || c.size == c.copy.size()) {
        return true;
    }
    const std::uint64_t start = (c.size - 1) / block_size * block_size;
    const bytes before = start < c.copy.size() ? c.copy.substr(start, block_size) : bytes();
    bytes after = start < c.copy.size() ? c.copy.substr(start, c.size - start) : bytes();
    after.resize(c.size - start, '\0');
    if (last_end > start || start / block_size >= stored || after.size() == before.size()) {
        return true;
    }
    return model_checksum(after) == le32_at(c.checksums, 4 + 4 * (start / block_size));
}

model_apply model_of(const apply_case& c) {
    model_apply out;
    out.copy = c.copy;
    if (c.parts.size() >= 4 && le32_at(c.parts, 0) != 0 && checked(c) &&
        le32_at(c.checksums, 0) != le32_at(c.parts, 0)) {
        out.result = verdict::cannot_vouch;
        return out;
    }
    if (!read_records(c.parts, out)) {
        out.result = verdict::malformed;
        return out;
    }
    const std::uint64_t block_size = le32_at(c.parts, 0);
    const bool partial = !out.records.empty() && out.records.back().data.size() < block_size;
    const std::uint64_t last_end =
        out.records.empty() ? 0 : out.records.back().offset + out.records.back().data.size();
    if (partial && !c.size_given && last_end < c.copy.size()) {
        out.result = verdict::cut_unconfirmed;
        return out;
    }
    if (c.size_given && (partial ? c.size != last_end : c.size < last_end)) {
        out.result = verdict::size_disagrees;
        return out;
    }
    const bool fixed = partial || c.size_given;
    const std::uint64_t target = partial ? last_end : c.size;
    if (checked(c) && !length_vouched(c, block_size, fixed, target, last_end, out.records)) {
        out.result = verdict::cannot_vouch;
        return out;
    }
    if (checked(c) && !passes_checks(c, out.records)) {
        out.result = verdict::refused_by_checks;
        return out;
    }
    if (checked(c) && c.size_given && !partial &&
        !size_vouched(c, block_size, (c.checksums.size() - 4) / 4, last_end)) {
        out.result = verdict::size_unvouched;
        return out;
    }
    out.length = partial ? last_end : c.size_given ? c.size : std::max(c.copy.size(), last_end);
    if (out.length > longest_copy) {
        return out;
    }
    out.copy = apply_parts(c.copy, c.parts);
    out.copy.resize(out.length, '\0');
    return out;
}

// ---- The library's apply on files in memory.

std::FILE* memory_file(const bytes& data) {
    const int fd = memfd_create("apply_fuzzer", MFD_CLOEXEC);
    check(fd >= 0, "memfd_create");
    std::FILE* file = fdopen(fd, "w+b");
    check(file != nullptr, "fdopen");
    check(std::fwrite(data.data(), 1, data.size(), file) == data.size(), "write a file");
    check(std::fflush(file) == 0 && std::fseek(file, 0, SEEK_SET) == 0, "rewind a file");
    return file;
}

bytes contents(std::FILE* file) {
    check(std::fflush(file) == 0 && std::fseek(file, 0, SEEK_END) == 0, "seek to the end");
    const long length = std::ftell(file);
    check(length >= 0 && std::fseek(file, 0, SEEK_SET) == 0, "seek to the start");
    bytes out(static_cast<std::size_t>(length), '\0');
    check(std::fread(out.data(), 1, out.size(), file) == out.size(), "read a file");
    return out;
}

struct library_run {
    bool started = false; // the reader took the block size
    parts_reader reader{};
    apply_result result{};
};

// Applies the case's parts file to `copy_file` as the run does, with fresh streams of the parts
// and checksum files.
library_run run_library(const apply_case& c, std::FILE* copy_file) {
    static std::vector<unsigned char> memory(apply_memory_size);
    static char small_buffer[7];
    library_run run;
    std::FILE* parts = memory_file(c.parts);
    if (c.parts_buffering == 0) {
        std::setvbuf(parts, nullptr, _IOFBF, 64 * 1024);
    } else if (c.parts_buffering != 3) {
        std::setvbuf(parts, c.parts_buffering == 1 ? nullptr : small_buffer,
                     c.parts_buffering == 1 ? _IONBF : _IOFBF, sizeof small_buffer);
    }
    run.reader = start_parts_reader(parts, c.parts.size());
    std::FILE* checksums = checked(c) ? memory_file(c.checksums) : nullptr;
    if (run.reader.fault == parts_fault::none) {
        run.started = true;
        check(std::fseek(copy_file, 0, SEEK_END) == 0, "seek the copy");
        const long copy_size = std::ftell(copy_file);
        check(copy_size >= 0 && std::fseek(copy_file, 0, SEEK_SET) == 0, "rewind the copy");
        std::uint32_t checksums_block_size = 0;
        if (checksums) {
            const header_result header = read_block_size(checksums);
            // Block size 0 is a block size like any other that is not the parts file's.
            check(header.status == header_status::ok || header.status == header_status::zero_block,
                  "a checksum header");
            checksums_block_size = header.block_size;
        }
        const apply_request request{
            .copy = copy_file,
            .copy_size = static_cast<std::uint64_t>(copy_size),
            .parts = &run.reader,
            .checksums = checksums,
            .checksums_size = c.checksums.size(),
            .checksums_block_size = checksums_block_size,
            .size_given = c.size_given,
            .size = c.size,
            .memory = {memory.data(), memory.size()},
        };
        run.result = apply_parts(request);
    }
    std::fclose(parts);
    if (checksums) {
        std::fclose(checksums);
    }
    return run;
}

verdict verdict_of(const library_run& run) {
    if (!run.started) {
        return verdict::malformed;
    }
    switch (run.result.failure) {
    case apply_failure::none:
        return verdict::accepted;
    case apply_failure::parts_malformed:
        return verdict::malformed;
    case apply_failure::size_disagrees:
        return verdict::size_disagrees;
    case apply_failure::cut_unconfirmed:
        return verdict::cut_unconfirmed;
    case apply_failure::other_block_size:
    case apply_failure::copy_changed_length:
    case apply_failure::record_unvouched:
        return verdict::cannot_vouch;
    case apply_failure::copy_changed:
    case apply_failure::not_from_checksums:
        return verdict::refused_by_checks;
    case apply_failure::size_unvouched:
        return verdict::size_unvouched;
    default:
        check(false, "no failure of a file's reads, writes or sync on files in memory");
        return verdict::malformed;
    }
}

void run_case(const apply_case& c) {
    const model_apply model = model_of(c);
    if (model.result == verdict::accepted && model.length > longest_copy) {
        return;
    }
    std::FILE* copy_file = memory_file(c.copy);
    if (!c.copy_buffered) {
        std::setvbuf(copy_file, nullptr, _IONBF, 0);
    }
    const library_run once = run_library(c, copy_file);
    const verdict got = verdict_of(once);
    check(got == model.result, "the verdict is the model's");
    const bytes after = contents(copy_file);
    if (got != verdict::accepted) {
        const parts_fault fault = once.started ? once.result.fault : once.reader.fault;
        check(got != verdict::malformed || fault == model.fault, "the fault is the model's");
        check(got != verdict::malformed || !once.started || once.result.position == model.position,
              "the fault's position is the model's");
        check(after == c.copy, "a refused apply leaves the copy as it was");
        std::fclose(copy_file);
        return;
    }
    check(after == model.copy, "the copy is the model's");
    check(once.result.length == model.copy.size(), "the length told is the copy's");
    check(once.result.blocks_written == model.records.size(), "every record is written");
    // A second apply is accepted, but where the copy it finds, at SIZE past the records' reach,
    // is one whose length the checksum file can't vouch for: then it is refused and changes
    // nothing.
    apply_case again = c;
    again.copy = after;
    const bool vouched_again = model_of(again).result != verdict::cannot_vouch;
    const library_run twice = run_library(c, copy_file);
    check(verdict_of(twice) == (vouched_again ? verdict::accepted : verdict::cannot_vouch),
          "a second apply is accepted, or refused as one whose copy can't be vouched for");
    check(contents(copy_file) == model.copy, "applying twice gives the bytes of once");
    std::fclose(copy_file);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    run_case(decode(data, size));
    return 0;
}
