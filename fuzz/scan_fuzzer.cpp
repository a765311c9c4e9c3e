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
#include "model.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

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
    std::uint32_t last = 0; // the last report, 0 before the first
};

void record_progress(void* context, std::uint32_t bytes_read) {
    progress_log& log = *static_cast<progress_log*>(context);
    check(bytes_read <= log.declared_size, "progress: never beyond the original's size");
    check(bytes_read > log.last && bytes_read - log.last >= log.step,
          "progress: at most once a step");
    check(std::ftell(log.original) == static_cast<long>(bytes_read),
          "progress: the bytes of the original read so far");
    log.last = bytes_read;
}

// ---- Decoding the input.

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
    for (std::size_t i = 0; i + 3 <= patches.size() && !copy.empty(); i += 3) {
        const std::size_t at = (static_cast<unsigned char>(patches[i]) +
                                256u * static_cast<unsigned char>(patches[i + 1])) %
                               copy.size();
        copy[at] = patches[i + 2];
    }
    bytes out;
    for (std::size_t at = 0; at < copy.size(); at += block_size) {
        out += le32(model_checksum(copy.substr(at, block_size)));
    }
    return out;
}

fuzz_case decode(const std::uint8_t* data, std::size_t size) {
    fuzz_case c;
    unsigned char head[12] = {};
    for (std::size_t i = 0; i < sizeof head && i < size; ++i) {
        head[i] = data[i];
    }
    const std::size_t header_length = size < sizeof head ? size : sizeof head;
    const bytes rest(reinterpret_cast<const char*>(data) + header_length, size - header_length);
    const std::size_t split = (head[5] + 256u * head[6]) % (rest.size() + 1);
    c.original = rest.substr(0, split);
    const bytes second = rest.substr(split);

    const std::uint32_t block_size = chosen_block_size(head[1]);
    switch (head[0] & 3) {
    case 1:
        c.checksum_file = le32(block_size) + second;
        break;
    case 2: {
        bytes body =
            block_size == 0 ? bytes() : damaged_copy_checksums(c.original, second, block_size);
        if (head[4] & 0x80) {
            body += bytes(head[4] & 0x7F, '\xA5'); // surplus checksums, never to be read
        } else {
            body.resize(body.size() - head[4] % (body.size() + 1)); // may end inside one
        }
        c.checksum_file = le32(block_size) + body;
        break;
    }
    default:
        c.checksum_file = second; // its own header: any block size, or none at all
        break;
    }

    const int kind = (head[0] >> 2) & 7;
    c.kind = kind < 3 ? fault::none : static_cast<fault>(kind - 2);
    c.real_files = kind == 2;
    c.where = head[2] + 256u * head[3];
    c.streams = static_cast<buffering>((head[0] >> 5) & 3);
    c.trickle = (head[0] & 0x80) != 0;

    c.own_workspace = (head[7] & 0x80) != 0;
    static const sum_kernel kernels[] = {sum_kernel::portable, sum_kernel::sse2, sum_kernel::avx2,
                                         best_sum_kernel()};
    const sum_kernel kernel = kernels[head[7] & 3];
    c.options.kernel = sum_kernel_available(kernel) ? kernel : sum_kernel::portable;
    c.options.original_span = 1 + head[8] + 256u * ((head[7] >> 2) & 3u);
    c.options.checksum_span = 4 + head[9] % 100u;
    c.options.parts_span = (head[7] & 0x10) != 0 ? 4096 : 1 + head[10];
    // Records' pieces written from the read span from 1 to 32 bytes on, or nearly all copied.
    c.options.copy_below = (head[7] & 0x20) != 0 ? 1 + head[10] % 32u : 1024;
    if ((head[7] & 0x40) != 0 && !c.own_workspace && !c.original.empty()) {
        if (kind < 2) {
            c.again = second_read::changed;
        } else if (c.kind == fault::read_original) {
            c.again = second_read::fails;
        }
    }
    if (head[11] != 0) {
        c.options.progress = record_progress;
        c.options.progress_step = head[11] < 0x80 ? head[11] : (head[11] - 0x7Fu) * 64u;
    }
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

void run_case(const fuzz_case& c) {
    source original;
    original.data = c.original;
    original.trickle = c.trickle;
    source checksums;
    checksums.data = c.checksum_file;
    checksums.trickle = c.trickle;
    sink parts;

    std::uint64_t declared_size = c.original.size();
    switch (c.kind) {
    case fault::read_original:
        if (!c.original.empty()) {
            original.fail_at = c.where % c.original.size();
            original.fails_only_again = c.again == second_read::fails;
        }
        break;
    case fault::read_checksums:
        if (!c.checksum_file.empty()) {
            checksums.fail_at = c.where % c.checksum_file.size();
        }
        break;
    case fault::original_shrank:
        declared_size += 1 + c.where % 4096;
        break;
    case fault::original_grew:
        declared_size = c.where % (c.original.size() + 1);
        break;
    default:
        if (c.again == second_read::changed) {
            original.changed_at = c.where % c.original.size();
        }
        break;
    }

    stream_buffer buffers[3];
    std::FILE* in = c.real_files ? open_real_file(c.original, c.streams, buffers[0])
                                 : open_source(original, c.streams, buffers[0]);
    std::FILE* sums = c.real_files ? open_real_file(c.checksum_file, c.streams, buffers[1])
                                   : open_source(checksums, c.streams, buffers[1]);
    std::FILE* out = c.real_files ? open_real_file("", c.streams, buffers[2])
                                  : open_sink(parts, c.streams, buffers[2]);
    if (c.again != second_read::same) {
        // Unbuffered, every read and seek reaches the source, so that a second read is one
        // there, not what the stream still holds of the first.
        check(std::setvbuf(in, nullptr, _IONBF, 0) == 0, "setvbuf for a second read");
    }

    // The header.
    const header_result header = read_block_size(sums);
    const std::size_t header_bytes = c.checksum_file.size() < 4 ? c.checksum_file.size() : 4;
    if (checksums.fail_at < header_bytes) {
        check(header.status == header_status::read_error, "header: a failed read is reported");
        check(header.error == EIO, "header: the read's error number");
    } else if (c.checksum_file.size() < 4) {
        check(header.status == header_status::too_short, "header: too short");
        check(std::ftell(sums) == static_cast<long>(c.checksum_file.size()),
              "header: a short file is read to its end");
    } else {
        const std::uint32_t block_size = le32_at(c.checksum_file, 0);
        check(header.status == (block_size == 0 ? header_status::zero_block : header_status::ok),
              "header: status of a complete block size");
        check(header.block_size == block_size, "header: the block size");
        check(std::ftell(sums) == 4, "header: left just behind the block size");
    }
    if (header.status != header_status::ok) {
        std::fclose(in);
        std::fclose(sums);
        std::fclose(out);
        return;
    }
    const std::uint32_t block_size = header.block_size;
    if (!c.own_workspace) {
        check_sum_kernel(c.options.kernel, c.original, block_size);
    }

    // The scan, as the run sequence drives it.
    std::vector<model_block> blocks =
        model_blocks(c.original, declared_size, block_size, c.checksum_file);
    expectation expected;
    expected.parts = whole_parts_file(c.checksum_file, blocks);
    const std::uint64_t checksums_needed =
        std::min<std::uint64_t>(4 + 4 * blocks.size(), c.checksum_file.size());
    if (c.again == second_read::fails) {
        expect_failing_second_read(expected, c, blocks, block_size, original.fail_at);
    } else if (c.kind == fault::read_original && original.fail_at < declared_size) {
        expected.failure = scan_failure::read_original;
        expected.error = EIO;
        expected.compared =
            compared_while(blocks, [&](const model_block& b) { return b.end <= original.fail_at; });
    } else if (c.kind == fault::read_checksums && checksums.fail_at < checksums_needed) {
        expected.failure = scan_failure::read_checksums;
        expected.error = EIO;
        expected.compared = compared_while(
            blocks, [&](const model_block& b) { return b.checksum_end <= checksums.fail_at; });
    } else if (c.kind == fault::original_shrank) {
        expected.failure = scan_failure::original_ended;
        expected.compared = compared_while(blocks, [](const model_block& b) { return b.readable; });
    } else {
        expected.compared = compared_while(blocks, [](const model_block&) { return true; });
        if (c.again == second_read::changed) {
            expect_changed_second_read(expected, c, blocks, block_size, declared_size);
        }
        if (c.kind == fault::parts_full) {
            parts.capacity = c.where % (expected.parts.size() + 16);
        }
    }

    const int header_error = write_block_size(out, block_size);
    scan_options options = c.options;
    progress_log progress;
    progress.original = in;
    progress.step = options.progress_step;
    progress.declared_size = declared_size;
    options.progress_context = &progress;
    const auto size = static_cast<std::uint32_t>(declared_size);
    // On the heap and exactly as large as the scan asks, so that any access past it is caught.
    std::vector<unsigned char> memory(
        c.own_workspace ? 0 : scan_memory_size(options, block_size, size));
    scan_result result;
    if (header_error == 0) {
        result = c.own_workspace ? scan_blocks(in, sums, out, size, block_size)
                                 : scan_blocks(in, sums, out, size, block_size, memory, options);
    }
    const long checksum_position = std::ftell(sums);
    const long original_position = std::ftell(in);
    check(checksum_position >= 4 &&
              static_cast<std::uint64_t>(checksum_position) <= checksums_needed,
          "the checksum file is never read past the last block's checksum");
    check(original_position >= 0 && static_cast<std::uint64_t>(original_position) <= declared_size,
          "the original is never read past its size");
    errno = 0;
    const bool flushed = std::fflush(out) == 0;
    const int flush_error = errno;
    const bytes written = c.real_files ? real_file_contents(out) : parts.data;

    if (c.kind == fault::parts_full && expected.parts.size() > parts.capacity) {
        // The device fills up: the failure shows in the header's write, in the scan or, for
        // what the stream still held, when the parts file is flushed; and what reached the
        // device is the start of the parts file. Unbuffered, every write reaches the device at
        // once, so the write that did not fit reports it. Line-buffered, glibc's fwrite can
        // report a failed flush as success, so there the stream's error indicator shows it.
        const bool in_header = header_error == ENOSPC;
        const bool in_scan = result.failure == scan_failure::write_parts && result.error == ENOSPC;
        const bool at_flush = result.failure == scan_failure::none &&
                              c.streams != buffering::none &&
                              ((!flushed && flush_error == ENOSPC) ||
                               (c.streams == buffering::line && std::ferror(out) != 0));
        check(header_error == 0 || in_header, "full parts file: the header's error number");
        check(in_header || in_scan || at_flush, "full parts file: the failure is never lost");
        check(written == expected.parts.substr(0, parts.capacity),
              "full parts file: it holds the start of the parts file");
    } else if (expected.failure != scan_failure::none) {
        check(header_error == 0, "the header is written");
        check(result.failure == expected.failure, "which file failed");
        if (expected.error != 0) {
            check(result.error == expected.error, "the failed read's error number");
        }
        check(flushed, "the parts file flushes");
        const std::size_t whole = expected.compared.parts_length;
        check(written.substr(0, whole) == expected.parts.substr(0, whole),
              "a failed read: the records of exactly the blocks read whole before it");
        check(
            expected.partial_record.starts_with(written.substr(std::min(whole, written.size()))) &&
                written.size() >= whole,
            "a failed read: at most the start of the record of the block read again");
        check(result.mismatches == expected.compared.mismatches,
              "a failed read: the mismatches before it");
        check(result.blocks_without_checksum == expected.compared.without_checksum,
              "a failed read: the blocks without a checksum before it");
    } else {
        check(header_error == 0, "the header is written");
        check(result.failure == scan_failure::none, "no failure");
        check(result.mismatches == expected.compared.mismatches, "the mismatch count");
        check(result.blocks_without_checksum == expected.compared.without_checksum,
              "blocks without a checksum");
        check(flushed, "the parts file flushes");
        check(written == expected.parts, "the parts file, byte for byte");
        check(checksum_position == static_cast<long>(checksums_needed),
              "the checksum file is read exactly up to the last block's checksum");
        check(original_position == static_cast<long>(declared_size),
              "the original is read exactly to its size");
    }
    if (!c.own_workspace && options.progress != nullptr && header_error == 0 &&
        result.failure == scan_failure::none) {
        // Reports come between reads, so none is missing once a step and a read have passed.
        check(declared_size - progress.last < options.progress_step + options.original_span,
              "progress: reported about once a step");
    }

    std::fclose(in);
    std::fclose(sums);
    std::fclose(out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    run_case(decode(data, size));
    return 0;
}
