// Fuzzes the checksum file's header and the block scan through real FILE* streams, and checks
// every result against the tests' deliberately simple model of both file formats (tests/model.h),
// written apart from the tool's own helpers so that the two can't share a fault. The input picks
// the scan's read and write spans, down to a byte, so that blocks, spans and the ends of both
// files fall anywhere against each other, and the sum kernel, each of which is also checked by
// itself.
//
// Input layout:
//   [0]    flags: bits 0-1 how the checksum file is made, bits 2-4 the fault to inject (or
//          none, on memory or on real files), bits 5-6 the streams' buffering, bit 7 reads
//          from memory that deliver at most 3 bytes at a time
//   [1]    the block size, for the checksum files that get their header from here
//   [2..3] where the fault strikes (little-endian)
//   [4]    how much the checksum file is cut or lengthened
//   [5..6] length of the original (little-endian, modulo what follows)
//   [7]    which scan: bit 7 the one with its own workspace; else bits 0-1 the sum kernel
//          (portable, SSE2, AVX2, the fastest here), bits 2-3 the original's read span in
//          units of 256 bytes, bit 4 a parts span of one page, bit 5 records' pieces of
//          1 + [10] % 32 bytes and more written from the read span (else from 1024 on), bit 6
//          a second read of a differing block larger than the span that differs from the
//          first: with no fault, byte `where` of the original changes as the scan goes back
//          to read a block again; with a failing original, only reads after that fail
//   [8]    the original's read span less 1: its low byte, bits 2-3 of [7] above it
//   [9]    the checksum file's read span, 4 more than this modulo 100
//   [10]   the parts span, 1 more than this (unless bit 4 of [7] makes it a page)
//   [11]   progress: 0 none, else its step (1-127 bytes, above that in 64-byte steps)
//   rest   the original, then the checksum file's bytes or the patches of the damaged copy
#include "block_scan.h"
#include "fuzz_kit.h"
#include "model.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// ---- The model: which blocks the scan reaches, and what it must make of each.

// One block of the original as the scan must see it.
struct model_block {
    std::uint64_t offset = 0;
    std::uint64_t end = 0;          // offset + length in the original
    std::uint64_t checksum_end = 0; // end of its stored checksum in the checksum file
    bool readable = false;          // all of its bytes are in the original stream
    bool missing = false;           // no complete stored checksum
    bool differs = false;
    bytes record; // offset and bytes, when it differs
};

std::vector<model_block> model_blocks(const bytes& original, std::uint64_t declared_size,
                                      std::uint64_t block_size, const bytes& checksum_file) {
    std::vector<model_block> blocks;
    for (std::uint64_t k = 0; k * block_size < declared_size; ++k) {
        model_block block;
        const std::uint64_t offset = k * block_size;
        const std::uint64_t length =
            declared_size - offset < block_size ? declared_size - offset : block_size;
        block.offset = offset;
        block.end = offset + length;
        block.checksum_end = 8 + 4 * k;
        block.readable = block.end <= original.size();
        block.missing = block.checksum_end > checksum_file.size();
        if (block.readable) {
            const bytes data = original.substr(offset, length);
            block.differs = block.missing ||
                            le32_at(checksum_file, block.checksum_end - 4) != model_checksum(data);
            if (block.differs) {
                block.record = le32(static_cast<std::uint32_t>(offset)) + data;
            }
        }
        blocks.push_back(block);
    }
    return blocks;
}

// ---- Streams: memory behind real FILE*s, with a fault where the input asks for one.

struct source {
    bytes data;
    std::size_t at = 0;
    std::size_t fail_at = SIZE_MAX; // a read that reaches this byte fails with EIO
    bool trickle = false;
    // From the first seek back on, as when a block is read a second time, the source can change:
    // byte `changed_at` reads with its lowest bit flipped, and a failure at `fail_at` may hold
    // only from then on.
    bool read_again = false;
    std::size_t changed_at = SIZE_MAX;
    bool fails_only_again = false;
};

ssize_t source_read(void* cookie, char* out, std::size_t size) {
    source& s = *static_cast<source*>(cookie);
    // A failure that holds for second reads only strikes the read that reaches its byte; one
    // that holds from the start ends the source there.
    const std::size_t fail_at = !s.fails_only_again || s.read_again ? s.fail_at : SIZE_MAX;
    if (s.fails_only_again ? s.at == fail_at : s.at >= fail_at) {
        errno = EIO;
        return -1;
    }
    const std::size_t end = fail_at > s.at && fail_at < s.data.size() ? fail_at : s.data.size();
    std::size_t n = end - s.at < size ? end - s.at : size;
    if (s.trickle && n > 3) {
        n = 3;
    }
    std::memcpy(out, s.data.data() + s.at, n);
    if (s.read_again && s.changed_at >= s.at && s.changed_at < s.at + n) {
        out[s.changed_at - s.at] ^= 1;
    }
    s.at += n;
    return static_cast<ssize_t>(n);
}

int source_seek(void* cookie, off64_t* offset, int whence) {
    source& s = *static_cast<source*>(cookie);
    const off64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? static_cast<off64_t>(s.at)
                                              : static_cast<off64_t>(s.data.size());
    const off64_t target = base + *offset;
    if (target < 0 || target > static_cast<off64_t>(s.data.size())) {
        errno = EINVAL;
        return -1;
    }
    s.read_again = s.read_again || static_cast<std::size_t>(target) < s.at;
    s.at = static_cast<std::size_t>(target);
    *offset = target;
    return 0;
}

struct sink {
    bytes data;
    std::size_t capacity = SIZE_MAX; // a device that is full after this many bytes
};

// Takes what still fits; a write that does not fit all of it fails with ENOSPC.
ssize_t sink_write(void* cookie, const char* in, std::size_t size) {
    sink& s = *static_cast<sink*>(cookie);
    const std::size_t room = s.capacity - s.data.size();
    const std::size_t n = size < room ? size : room;
    s.data.append(in, n);
    if (n < size) {
        errno = ENOSPC;
    }
    return static_cast<ssize_t>(n);
}

enum class buffering { full, none, tiny, line };

struct stream_buffer {
    char bytes[7];
};

void set_buffering(std::FILE* file, buffering mode, stream_buffer& buffer) {
    const int modes[] = {_IOFBF, _IONBF, _IOFBF, _IOLBF};
    const bool tiny = mode == buffering::tiny;
    check(std::setvbuf(file, tiny ? buffer.bytes : nullptr, modes[static_cast<int>(mode)],
                       tiny ? sizeof buffer.bytes : BUFSIZ) == 0,
          "setvbuf");
}

std::FILE* open_source(source& s, buffering mode, stream_buffer& buffer) {
    cookie_io_functions_t functions{};
    functions.read = source_read;
    functions.seek = source_seek;
    std::FILE* file = fopencookie(&s, "rb", functions);
    check(file != nullptr, "fopencookie for reading");
    set_buffering(file, mode, buffer);
    return file;
}

std::FILE* open_sink(sink& s, buffering mode, stream_buffer& buffer) {
    cookie_io_functions_t functions{};
    functions.write = sink_write;
    std::FILE* file = fopencookie(&s, "wb", functions);
    check(file != nullptr, "fopencookie for writing");
    set_buffering(file, mode, buffer);
    return file;
}

// A real, unnamed file holding `data`, positioned at its start: what the tool itself reads and
// writes through.
std::FILE* open_real_file(const bytes& data, buffering mode, stream_buffer& buffer) {
    std::FILE* file = std::tmpfile();
    check(file != nullptr, "tmpfile");
    const int fd = fileno(file);
    check(write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()),
          "filling a temporary file");
    check(lseek(fd, 0, SEEK_SET) == 0, "rewinding a temporary file");
    set_buffering(file, mode, buffer);
    return file;
}

bytes real_file_contents(std::FILE* file) {
    const int fd = fileno(file);
    check(lseek(fd, 0, SEEK_SET) == 0, "rewinding the parts file");
    bytes data;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) {
        data.append(chunk, static_cast<std::size_t>(n));
    }
    check(n == 0, "reading the parts file back");
    return data;
}

// ---- Progress: every report checked as it comes.

struct progress_log {
    std::FILE* original = nullptr;
    std::uint32_t step = 0;
    std::uint64_t declared_size = 0;
    std::uint64_t last = 0; // the last report, 0 before the first
};

void record_progress(void* context, std::uint64_t bytes_read, std::uint64_t total) {
    progress_log& log = *static_cast<progress_log*>(context);
    check(total == static_cast<std::uint32_t>(log.declared_size),
          "progress: of the size that the scan was given");
    check(bytes_read <= log.declared_size, "progress: never beyond the original's size");
    check(bytes_read > log.last && bytes_read - log.last >= log.step,
          "progress: at most once a step");
    check(std::ftell(log.original) == static_cast<long>(bytes_read),
          "progress: the bytes of the original read so far");
    log.last = bytes_read;
}

// ---- Decoding the input: a small producer (fuzz_kit.h) takes its fields one by one, and each
// part of a case is decoded from them by a call of its own.

enum class fault {
    none,
    read_original,   // a read of the original fails at some byte
    read_checksums,  // a read of the checksum file fails at some byte
    parts_full,      // the parts file's device fills up
    original_shrank, // the original holds fewer bytes than its size taken at the start
    original_grew,   // the original holds more bytes than that size
};

// What a second read of a block's bytes finds.
enum class second_read {
    same,
    changed, // byte `where` of the original has changed
    fails,   // the original's failure at byte `where` strikes only from then on
};

struct fuzz_case {
    bytes original;
    bytes checksum_file;
    fault kind = fault::none;
    second_read again = second_read::same;
    std::size_t where = 0;
    buffering streams = buffering::full;
    bool trickle = false;
    bool real_files = false;    // temporary files instead of memory, when no fault is injected
    bool own_workspace = false; // the scan that picks its spans and workspace itself
    scan_options options;       // for the other one
};

std::uint32_t chosen_block_size(unsigned char choice) {
    // Small sizes, sizes around and far above an original's length, and the extremes.
    static const std::uint32_t large[] = {
        0,    3,     5,        7,           8,        16,          4095,        4096,
        4097, 65536, 1u << 20, 0x7FFFFFFFu, 1u << 31, 0x80000001u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    if (choice < 0xC0) {
        return choice + 1u;
    }
    if (choice < 0xF0) {
        return (choice - 0xBFu) * 64u;
    }
    return large[choice - 0xF0];
}

// The stored checksums of a damaged copy: the original with each patch (two bytes of position,
// one of value) applied.
bytes damaged_copy_checksums(const bytes& original, const bytes& patches,
                             std::uint32_t block_size) {
    bytes copy = original;
    apply_patches(copy, patches);
    bytes out;
    for (std::size_t at = 0; at < copy.size(); at += block_size) {
        out += le32(model_checksum(copy.substr(at, block_size)));
    }
    return out;
}

// The fixed fields at the input's head, each named for what it picks, and the rest.
struct input_fields {
    unsigned char flags = 0;         // [0]
    unsigned char block_size = 0;    // [1]
    std::size_t where = 0;           // [2..3]
    unsigned char cut = 0;           // [4]
    std::size_t original_length = 0; // [5..6]
    unsigned char scan = 0;          // [7]
    unsigned char original_span = 0; // [8]
    unsigned char checksum_span = 0; // [9]
    unsigned char parts_span = 0;    // [10]
    unsigned char progress = 0;      // [11]
    bytes rest;
};

input_fields take_fields(const std::uint8_t* data, std::size_t size) {
    input_producer in{data, size};
    input_fields fields;
    fields.flags = take_byte(in);
    fields.block_size = take_byte(in);
    fields.where = take_le16(in);
    fields.cut = take_byte(in);
    fields.original_length = take_le16(in);
    fields.scan = take_byte(in);
    fields.original_span = take_byte(in);
    fields.checksum_span = take_byte(in);
    fields.parts_span = take_byte(in);
    fields.progress = take_byte(in);
    fields.rest = take_rest(in);
    return fields;
}

// The original and the checksum file, made as bits 0-1 of the flags say.
void decode_files(fuzz_case& c, const input_fields& fields) {
    const std::size_t split = fields.original_length % (fields.rest.size() + 1);
    c.original = fields.rest.substr(0, split);
    const bytes second = fields.rest.substr(split);

    const std::uint32_t block_size = chosen_block_size(fields.block_size);
    switch (fields.flags & 3) {
    case 1:
        c.checksum_file = le32(block_size) + second;
        break;
    case 2: {
        bytes body =
            block_size == 0 ? bytes() : damaged_copy_checksums(c.original, second, block_size);
        if (fields.cut & 0x80) {
            body += bytes(fields.cut & 0x7F, '\xA5'); // surplus checksums, never to be read
        } else {
            body.resize(body.size() - fields.cut % (body.size() + 1)); // may end inside one
        }
        c.checksum_file = le32(block_size) + body;
        break;
    }
    default:
        c.checksum_file = second; // its own header: any block size, or none at all
        break;
    }
}

// The fault, where it strikes, and how the streams read and buffer.
void decode_fault(fuzz_case& c, const input_fields& fields) {
    const int kind = (fields.flags >> 2) & 7;
    c.kind = kind < 3 ? fault::none : static_cast<fault>(kind - 2);
    c.real_files = kind == 2;
    c.where = fields.where;
    c.streams = static_cast<buffering>((fields.flags >> 5) & 3);
    c.trickle = (fields.flags & 0x80) != 0;
}

// Which scan, its kernel and spans, a second read that finds other bytes, and the progress.
void decode_scan(fuzz_case& c, const input_fields& fields) {
    c.own_workspace = (fields.scan & 0x80) != 0;
    static const sum_kernel kernels[] = {sum_kernel::portable, sum_kernel::sse2, sum_kernel::avx2,
                                         best_sum_kernel()};
    const sum_kernel kernel = kernels[fields.scan & 3];
    c.options.kernel = sum_kernel_available(kernel) ? kernel : sum_kernel::portable;
    c.options.original_span = 1 + fields.original_span + 256u * ((fields.scan >> 2) & 3u);
    c.options.checksum_span = 4 + fields.checksum_span % 100u;
    c.options.parts_span = (fields.scan & 0x10) != 0 ? 4096 : 1 + fields.parts_span;
    // Records' pieces written from the read span from 1 to 32 bytes on, or nearly all copied.
    c.options.copy_below = (fields.scan & 0x20) != 0 ? 1 + fields.parts_span % 32u : 1024;
    if ((fields.scan & 0x40) != 0 && !c.own_workspace && !c.original.empty()) {
        if (c.kind == fault::none && !c.real_files) {
            c.again = second_read::changed;
        } else if (c.kind == fault::read_original) {
            c.again = second_read::fails;
        }
    }
    if (fields.progress != 0) {
        c.options.progress.callback = record_progress;
        c.options.progress_step =
            fields.progress < 0x80 ? fields.progress : (fields.progress - 0x7Fu) * 64u;
    }
}

fuzz_case decode(const std::uint8_t* data, std::size_t size) {
    const input_fields fields = take_fields(data, size);
    fuzz_case c;
    decode_files(c, fields);
    decode_fault(c, fields);
    decode_scan(c, fields);
    return c;
}

// ---- One run and its checks.

// The sum kernel by itself, on heap copies that end where their bytes end, so that a load or a
// store past them is caught.
void check_sum_kernel(sum_kernel kernel, const bytes& data, std::uint32_t block_size) {
    const std::vector<unsigned char> whole(data.begin(), data.end());
    check(signed_byte_sum(kernel, whole.data(), whole.size()) == model_checksum(data),
          "kernel: the sum of the original");
    if (block_size == 0 || block_size > data.size()) {
        return;
    }
    const std::size_t count = data.size() / block_size;
    const bytes full = data.substr(0, count * block_size);
    const std::vector<unsigned char> blocks(full.begin(), full.end());
    std::vector<std::uint32_t> sums(count);
    signed_block_sums(kernel, blocks.data(), block_size, count, sums.data());
    for (std::size_t i = 0; i < count; ++i) {
        check(sums[i] == model_checksum(full.substr(i * block_size, block_size)),
              "kernel: the sum of each block");
    }
}

// The records and counts of the blocks that the scan compares.
struct compared_blocks {
    std::size_t parts_length = 4; // the parts file up to the last of their records
    std::uint32_t mismatches = 0;
    std::uint32_t without_checksum = 0;
};

struct expectation {
    scan_failure failure = scan_failure::none;
    int error = 0;
    bytes parts; // the whole parts file when nothing fails
    compared_blocks compared;
    // On a failure while a block was read a second time: its record, of which the parts file
    // may hold a start behind the records of the blocks before it.
    bytes partial_record;
};

// The blocks from the first on while `reached` holds for them: on a failure, those that were
// read whole, with their whole checksum, before it. Each of them is compared and gets its
// record; no other block does.
template <typename predicate>
compared_blocks compared_while(const std::vector<model_block>& blocks, predicate reached) {
    compared_blocks compared;
    for (const model_block& block : blocks) {
        if (!reached(block)) {
            break;
        }
        compared.parts_length += block.record.size();
        compared.mismatches += block.differs ? 1u : 0u;
        compared.without_checksum += block.missing ? 1u : 0u;
    }
    return compared;
}

bytes whole_parts_file(const bytes& checksum_file, const std::vector<model_block>& blocks) {
    bytes parts = checksum_file.substr(0, 4);
    for (const model_block& block : blocks) {
        parts += block.record;
    }
    return parts;
}

// The first block that the scan reads a second time, if any: the first that differs and is
// longer than a read span, where blocks of this size stream through it.
const model_block* first_read_again(const fuzz_case& c, const std::vector<model_block>& blocks,
                                    std::uint32_t block_size) {
    if (block_size <= c.options.original_span / 4) {
        return nullptr;
    }
    for (const model_block& block : blocks) {
        if (block.differs && block.end - block.offset > c.options.original_span) {
            return &block;
        }
    }
    return nullptr;
}

// A failure while block `again` was read a second time: the blocks before it are compared, and
// it counts as differing.
void fail_in_second_read(expectation& expected, const std::vector<model_block>& blocks,
                         const model_block& again, scan_failure failure, bytes record) {
    expected.failure = failure;
    expected.error = failure == scan_failure::read_original ? EIO : 0;
    expected.compared =
        compared_while(blocks, [&](const model_block& b) { return b.end <= again.offset; });
    ++expected.compared.mismatches;
    expected.compared.without_checksum += again.missing ? 1u : 0u;
    expected.partial_record = std::move(record);
}

// What a second read that finds other bytes than the first does: a change inside the block read
// again fails the scan; one behind it is what the later blocks are compared by.
void expect_changed_second_read(expectation& expected, const fuzz_case& c,
                                std::vector<model_block>& blocks, std::uint32_t block_size,
                                std::uint64_t declared_size) {
    const model_block* again = first_read_again(c, blocks, block_size);
    const std::size_t at = c.where % c.original.size();
    if (again == nullptr || at < again->offset) {
        return;
    }
    bytes changed = c.original;
    changed[at] = static_cast<char>(changed[at] ^ 1);
    if (at < again->end) {
        const model_block block = *again;
        fail_in_second_read(expected, blocks, block, scan_failure::original_changed,
                            le32(static_cast<std::uint32_t>(block.offset)) +
                                changed.substr(block.offset, block.end - block.offset));
        return;
    }
    blocks = model_blocks(changed, declared_size, block_size, c.checksum_file);
    expected.parts = whole_parts_file(c.checksum_file, blocks);
    expected.compared = compared_while(blocks, [](const model_block&) { return true; });
}

// A failure that holds only for a second read: it strikes there when it lies in the block read
// again, in the first read of a later block when behind it, and never when before it.
void expect_failing_second_read(expectation& expected, const fuzz_case& c,
                                const std::vector<model_block>& blocks, std::uint32_t block_size,
                                std::size_t fail_at) {
    const model_block* again = first_read_again(c, blocks, block_size);
    if (again == nullptr || fail_at < again->offset) {
        expected.compared = compared_while(blocks, [](const model_block&) { return true; });
    } else if (fail_at < again->end) {
        fail_in_second_read(expected, blocks, *again, scan_failure::read_original, again->record);
    } else {
        expected.failure = scan_failure::read_original;
        expected.error = EIO;
        expected.compared =
            compared_while(blocks, [&](const model_block& b) { return b.end <= fail_at; });
    }
}

// The three streams of a case and what lies behind them. The streams point at the sources, the
// sink and the buffers, so a case_streams stays where it was opened.
struct case_streams {
    source original;
    source checksums;
    sink parts;
    std::uint64_t declared_size = 0; // the original's size as the scan is told it
    stream_buffer buffers[3];
    std::FILE* in = nullptr;
    std::FILE* sums = nullptr;
    std::FILE* out = nullptr;
};

// The fault that the case asks for, in a source or in the original's declared size.
void inject_fault(case_streams& s, const fuzz_case& c) {
    s.declared_size = c.original.size();
    switch (c.kind) {
    case fault::read_original:
        if (!c.original.empty()) {
            s.original.fail_at = c.where % c.original.size();
            s.original.fails_only_again = c.again == second_read::fails;
        }
        break;
    case fault::read_checksums:
        if (!c.checksum_file.empty()) {
            s.checksums.fail_at = c.where % c.checksum_file.size();
        }
        break;
    case fault::original_shrank:
        s.declared_size += 1 + c.where % 4096;
        break;
    case fault::original_grew:
        s.declared_size = c.where % (c.original.size() + 1);
        break;
    default:
        if (c.again == second_read::changed) {
            s.original.changed_at = c.where % c.original.size();
        }
        break;
    }
}

void open_streams(case_streams& s, const fuzz_case& c) {
    s.original.data = c.original;
    s.original.trickle = c.trickle;
    s.checksums.data = c.checksum_file;
    s.checksums.trickle = c.trickle;
    inject_fault(s, c);
    s.in = c.real_files ? open_real_file(c.original, c.streams, s.buffers[0])
                        : open_source(s.original, c.streams, s.buffers[0]);
    s.sums = c.real_files ? open_real_file(c.checksum_file, c.streams, s.buffers[1])
                          : open_source(s.checksums, c.streams, s.buffers[1]);
    s.out = c.real_files ? open_real_file("", c.streams, s.buffers[2])
                         : open_sink(s.parts, c.streams, s.buffers[2]);
    if (c.again != second_read::same) {
        // Unbuffered, every read and seek reaches the source, so that a second read is one
        // there, not what the stream still holds of the first.
        check(std::setvbuf(s.in, nullptr, _IONBF, 0) == 0, "setvbuf for a second read");
    }
}

void close_streams(case_streams& s) {
    std::fclose(s.in);
    std::fclose(s.sums);
    std::fclose(s.out);
}

// Reads the checksum file's header and checks it; true when the block size is usable, which
// `block_size` then holds.
bool read_and_check_header(const fuzz_case& c, case_streams& s, std::uint32_t& block_size) {
    const header_result header = read_block_size(s.sums);
    const std::size_t header_bytes = c.checksum_file.size() < 4 ? c.checksum_file.size() : 4;
    if (s.checksums.fail_at < header_bytes) {
        check(header.status == header_status::read_error, "header: a failed read is reported");
        check(header.error == EIO, "header: the read's error number");
    } else if (c.checksum_file.size() < 4) {
        check(header.status == header_status::too_short, "header: too short");
        check(std::ftell(s.sums) == static_cast<long>(c.checksum_file.size()),
              "header: a short file is read to its end");
    } else {
        const std::uint32_t stored = le32_at(c.checksum_file, 0);
        check(header.status == (stored == 0 ? header_status::zero_block : header_status::ok),
              "header: status of a complete block size");
        check(header.block_size == stored, "header: the block size");
        check(std::ftell(s.sums) == 4, "header: left just behind the block size");
    }
    block_size = header.block_size;
    return header.status == header_status::ok;
}

// What the scan must make of these blocks: its failure, if any, and what it compares and
// writes. A device that fills up gets its capacity here, somewhere within the parts file.
expectation expect_scan(const fuzz_case& c, case_streams& s, std::vector<model_block>& blocks,
                        std::uint32_t block_size, std::uint64_t checksums_needed) {
    expectation expected;
    expected.parts = whole_parts_file(c.checksum_file, blocks);
    const std::size_t original_fail_at = s.original.fail_at;
    const std::size_t checksums_fail_at = s.checksums.fail_at;
    if (c.again == second_read::fails) {
        expect_failing_second_read(expected, c, blocks, block_size, original_fail_at);
    } else if (c.kind == fault::read_original && original_fail_at < s.declared_size) {
        expected.failure = scan_failure::read_original;
        expected.error = EIO;
        expected.compared =
            compared_while(blocks, [&](const model_block& b) { return b.end <= original_fail_at; });
    } else if (c.kind == fault::read_checksums && checksums_fail_at < checksums_needed) {
        expected.failure = scan_failure::read_checksums;
        expected.error = EIO;
        expected.compared = compared_while(
            blocks, [&](const model_block& b) { return b.checksum_end <= checksums_fail_at; });
    } else if (c.kind == fault::original_shrank) {
        expected.failure = scan_failure::original_ended;
        expected.compared = compared_while(blocks, [](const model_block& b) { return b.readable; });
    } else {
        expected.compared = compared_while(blocks, [](const model_block&) { return true; });
        if (c.again == second_read::changed) {
            expect_changed_second_read(expected, c, blocks, block_size, s.declared_size);
        }
        if (c.kind == fault::parts_full) {
            s.parts.capacity = c.where % (expected.parts.size() + 16);
        }
    }
    return expected;
}

// What the scan did, and where it left the streams.
struct scan_run {
    int header_error = 0;
    scan_result result;
    long checksum_position = 0;
    long original_position = 0;
    bool flushed = false;
    int flush_error = 0;
    bool stream_error = false; // the parts file's error indicator after the flush
    bytes written;
    std::uint64_t last_progress = 0; // the last progress report, 0 if none came
};

// The scan as the run sequence drives it: the parts file's header, the blocks, then a flush.
scan_run run_scan(const fuzz_case& c, case_streams& s, std::uint32_t block_size) {
    scan_run run;
    run.header_error = write_block_size(s.out, block_size);
    scan_options options = c.options;
    progress_log progress;
    progress.original = s.in;
    progress.step = options.progress_step;
    progress.declared_size = s.declared_size;
    options.progress.context = &progress;
    const auto size = static_cast<std::uint32_t>(s.declared_size);
    // On the heap and exactly as large as the scan asks, so that any access past it is caught.
    std::vector<unsigned char> memory(
        c.own_workspace ? 0 : scan_memory_size(options, block_size, size));
    if (run.header_error == 0) {
        run.result = c.own_workspace
                         ? scan_blocks(s.in, s.sums, s.out, size, block_size)
                         : scan_blocks(s.in, s.sums, s.out, size, block_size, memory, options);
    }
    run.checksum_position = std::ftell(s.sums);
    run.original_position = std::ftell(s.in);
    errno = 0;
    run.flushed = std::fflush(s.out) == 0;
    run.flush_error = errno;
    run.stream_error = std::ferror(s.out) != 0;
    run.written = c.real_files ? real_file_contents(s.out) : s.parts.data;
    run.last_progress = progress.last;
    return run;
}

void check_positions(const scan_run& run, std::uint64_t checksums_needed,
                     std::uint64_t declared_size) {
    check(run.checksum_position >= 4 &&
              static_cast<std::uint64_t>(run.checksum_position) <= checksums_needed,
          "the checksum file is never read past the last block's checksum");
    check(run.original_position >= 0 &&
              static_cast<std::uint64_t>(run.original_position) <= declared_size,
          "the original is never read past its size");
}

// The device fills up: the failure shows in the header's write, in the scan or, for what the
// stream still held, when the parts file is flushed; and what reached the device is the start
// of the parts file. Unbuffered, every write reaches the device at once, so the write that did
// not fit reports it. Line-buffered, glibc's fwrite can report a failed flush as success, so
// there the stream's error indicator shows it.
void check_full_device(const fuzz_case& c, const scan_run& run, const expectation& expected,
                       std::size_t capacity) {
    const bool in_header = run.header_error == ENOSPC;
    const bool in_scan =
        run.result.failure == scan_failure::write_parts && run.result.error == ENOSPC;
    const bool at_flush = run.result.failure == scan_failure::none &&
                          c.streams != buffering::none &&
                          ((!run.flushed && run.flush_error == ENOSPC) ||
                           (c.streams == buffering::line && run.stream_error));
    check(run.header_error == 0 || in_header, "full parts file: the header's error number");
    check(in_header || in_scan || at_flush, "full parts file: the failure is never lost");
    check(run.written == expected.parts.substr(0, capacity),
          "full parts file: it holds the start of the parts file");
}

void check_failed_scan(const scan_run& run, const expectation& expected) {
    check(run.header_error == 0, "the header is written");
    check(run.result.failure == expected.failure, "which file failed");
    if (expected.error != 0) {
        check(run.result.error == expected.error, "the failed read's error number");
    }
    check(run.flushed, "the parts file flushes");
    const bytes& written = run.written;
    const std::size_t whole = expected.compared.parts_length;
    check(written.substr(0, whole) == expected.parts.substr(0, whole),
          "a failed read: the records of exactly the blocks read whole before it");
    check(expected.partial_record.starts_with(written.substr(std::min(whole, written.size()))) &&
              written.size() >= whole,
          "a failed read: at most the start of the record of the block read again");
    check(run.result.mismatches == expected.compared.mismatches,
          "a failed read: the mismatches before it");
    check(run.result.blocks_without_checksum == expected.compared.without_checksum,
          "a failed read: the blocks without a checksum before it");
}

void check_complete_scan(const scan_run& run, const expectation& expected,
                         std::uint64_t checksums_needed, std::uint64_t declared_size) {
    check(run.header_error == 0, "the header is written");
    check(run.result.failure == scan_failure::none, "no failure");
    check(run.result.mismatches == expected.compared.mismatches, "the mismatch count");
    check(run.result.blocks_without_checksum == expected.compared.without_checksum,
          "blocks without a checksum");
    check(run.flushed, "the parts file flushes");
    check(run.written == expected.parts, "the parts file, byte for byte");
    check(run.checksum_position == static_cast<long>(checksums_needed),
          "the checksum file is read exactly up to the last block's checksum");
    check(run.original_position == static_cast<long>(declared_size),
          "the original is read exactly to its size");
}

// Reports come between reads, so none is missing once a step and a read have passed.
void check_progress(const fuzz_case& c, const scan_run& run, std::uint64_t declared_size) {
    if (!c.own_workspace && c.options.progress.callback != nullptr && run.header_error == 0 &&
        run.result.failure == scan_failure::none) {
        check(declared_size - run.last_progress < c.options.progress_step + c.options.original_span,
              "progress: reported about once a step");
    }
}

// The scan of a usable block size against the model, as the run sequence drives it.
void check_scan(const fuzz_case& c, case_streams& s, std::uint32_t block_size) {
    std::vector<model_block> blocks =
        model_blocks(c.original, s.declared_size, block_size, c.checksum_file);
    const std::uint64_t checksums_needed =
        std::min<std::uint64_t>(4 + 4 * blocks.size(), c.checksum_file.size());
    const expectation expected = expect_scan(c, s, blocks, block_size, checksums_needed);
    const scan_run run = run_scan(c, s, block_size);
    check_positions(run, checksums_needed, s.declared_size);
    if (c.kind == fault::parts_full && expected.parts.size() > s.parts.capacity) {
        check_full_device(c, run, expected, s.parts.capacity);
    } else if (expected.failure != scan_failure::none) {
        check_failed_scan(run, expected);
    } else {
        check_complete_scan(run, expected, checksums_needed, s.declared_size);
    }
    check_progress(c, run, s.declared_size);
}

void run_case(const fuzz_case& c) {
    case_streams streams;
    open_streams(streams, c);
    std::uint32_t block_size = 0;
    if (read_and_check_header(c, streams, block_size)) {
        if (!c.own_workspace) {
            check_sum_kernel(c.options.kernel, c.original, block_size);
        }
        check_scan(c, streams, block_size);
    }
    close_streams(streams);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    run_case(decode(data, size));
    return 0;
}
