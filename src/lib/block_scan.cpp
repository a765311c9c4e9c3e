// The scan: every block of the original compared with its stored checksum, and the record of
// each block that differs written to the parts file, in memory that does not grow with the block.
#include "block_scan.h"

#include "page.h"
#include "platform.h"
#include "stream_io.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

namespace {

// Where each part of the scan's memory lies, as offsets into the one span it is given: the read
// span of the original, the checksums read ahead, the records gathered for the parts file, and
// the block buffer, each but the last starting on a page. `total` is SIZE_MAX when the whole
// can't be addressed.
struct scan_layout {
    std::size_t original_span = 0;
    std::size_t checksum_buffer = 0;
    std::size_t parts_buffer = 0;
    std::size_t block_buffer = 0;
    std::size_t total = 0;
};

// Blocks of up to a quarter span are compared where they lie in a read span; larger ones stream
// through it.
bool small_blocks(const scan_options& options, std::uint32_t block_size) {
    return block_size <= options.original_span / 4;
}

scan_layout layout_of(const scan_options& options, std::uint32_t block_size,
                      std::uint32_t file_size) {
    scan_layout layout;
    layout.checksum_buffer = layout.original_span + round_to_page(options.original_span);
    layout.parts_buffer = layout.checksum_buffer + round_to_page(options.checksum_span);
    layout.block_buffer = layout.parts_buffer + round_to_page(options.parts_span);
    // For a small block cut by the end of a span; a block never holds more than the original.
    const std::size_t block =
        small_blocks(options, block_size) ? std::min(block_size, file_size) : 0;
    layout.total = block <= SIZE_MAX - layout.block_buffer ? layout.block_buffer + block : SIZE_MAX;
    return layout;
}

// The stored checksums read ahead, never more than the blocks still to compare need.
struct stored_checksums {
    std::FILE* file = nullptr;
    unsigned char* buffer = nullptr;
    std::size_t capacity = 0;
    std::size_t begin = 0; // buffer[begin, end) is read and not yet used
    std::size_t end = 0;
    std::uint64_t unread = 0; // bytes that the remaining blocks need and that are not read yet
    bool ended = false;       // the file ended short of that
    int error = 0;            // a read failed: the system's error number
};

std::size_t complete_checksums(const stored_checksums& stored) {
    return (stored.end - stored.begin) / 4;
}

// Reads more checksums once fewer than one complete one are left, until one is complete or the
// file has ended or failed, never more than the remaining blocks need. The bytes delivered before
// an end or a failure stay usable: the failure counts only for the block that needs a checksum
// beyond them.
void refill(stored_checksums& stored) {
    const std::size_t left = stored.end - stored.begin;
    std::memmove(stored.buffer, stored.buffer + stored.begin, left);
    stored.begin = 0;
    stored.end = left;
    while (stored.end < 4 && !stored.ended && stored.error == 0 && stored.unread != 0) {
        const std::size_t room = stored.capacity - stored.end;
        const std::size_t want =
            stored.unread < room ? static_cast<std::size_t>(stored.unread) : room;
        const read_outcome read = read_bytes(stored.file, stored.buffer + stored.end, want);
        stored.end += read.got;
        stored.unread -= read.got;
        if (read.got < want) {
            stored.error = read.error;
            stored.ended = read.error == 0;
        }
    }
}

// Records gathered for the parts file and written with few calls. A piece of a record shorter
// than `copy_below` (an offset, a small block) is copied into the buffer, where it joins the piece
// before it; a longer one is written from where it lies, in the read span, without a copy. Such a
// borrowed piece must be written before its memory is read into again (release_borrowed).
struct parts_writer {
    std::FILE* file = nullptr;
    unsigned char* buffer = nullptr;
    std::size_t capacity = 0;
    std::size_t used = 0; // bytes of the buffer in pieces
    std::size_t copy_below = 0;
    std::array<byte_piece, 128> pieces{};
    std::size_t count = 0;
    bool borrowed = false; // a piece lies outside the buffer
};

int flush(parts_writer& parts) {
    const std::size_t count = parts.count;
    parts.count = 0;
    parts.used = 0;
    parts.borrowed = false;
    return count == 0 ? 0 : write_pieces(parts.file, parts.pieces.data(), count);
}

// Copies `length` bytes into the buffer, writing it out whenever it or the list of pieces is full.
int append_copy(parts_writer& parts, const unsigned char* data, std::size_t length) {
    while (length != 0) {
        if (parts.used == parts.capacity || parts.count == parts.pieces.size()) {
            if (const int error = flush(parts); error != 0) {
                return error;
            }
        }
        unsigned char* const into = parts.buffer + parts.used;
        const std::size_t n = std::min(length, parts.capacity - parts.used);
        std::memcpy(into, data, n);
        parts.used += n;
        byte_piece* const last = parts.count != 0 ? &parts.pieces[parts.count - 1] : nullptr;
        if (last != nullptr && last->data + last->length == into) {
            last->length += n;
        } else {
            parts.pieces[parts.count++] = {into, n};
        }
        data += n;
        length -= n;
    }
    return 0;
}

// Adds `length` bytes to the parts file, borrowed where they lie when they are many: they must
// stay as they are until the next flush.
int append(parts_writer& parts, const unsigned char* data, std::size_t length) {
    if (length == 0) {
        return 0;
    }
    if (length < parts.copy_below) {
        return append_copy(parts, data, length);
    }
    if (parts.count == parts.pieces.size()) {
        if (const int error = flush(parts); error != 0) {
            return error;
        }
    }
    parts.pieces[parts.count++] = {data, length};
    parts.borrowed = true;
    return 0;
}

struct scan_state {
    const scan_options& options;
    std::uint32_t file_size;
    std::uint32_t block_size;
    std::uint32_t full_blocks;
    stored_checksums stored;
    parts_writer parts;
    std::uint32_t next_block = 0; // the block that the next comparison is for
    std::uint32_t bytes_read = 0; // of the original, in order, not counting a second read
    progress_throttle progress{};
    scan_result result{};
};

std::size_t block_length(const scan_state& state, std::uint32_t block) {
    return block < state.full_blocks ? state.block_size : state.file_size % state.block_size;
}

bool fail(scan_state& state, scan_failure failure, int error) {
    state.result.failure = failure;
    state.result.error = error;
    return false;
}

// Writes the pieces borrowed from the read span, before it is read into again.
bool release_borrowed(scan_state& state) {
    if (!state.parts.borrowed) {
        return true;
    }
    const int error = flush(state.parts);
    return error == 0 || fail(state, scan_failure::write_parts, error);
}

// Starts the record of a differing block with its offset.
bool start_record(scan_state& state, std::uint32_t block) {
    ++state.result.mismatches;
    unsigned char offset[record_offset_bytes];
    put_record_offset(offset, block, state.block_size);
    const int error = append_copy(state.parts, offset, sizeof offset);
    return error == 0 || fail(state, scan_failure::write_parts, error);
}

// Writes the record of a differing block whose bytes are in memory: borrowed where they lie until
// the span is read into again, or, `copied`, at once, for bytes that are soon overwritten.
bool write_record(scan_state& state, std::uint32_t block, const unsigned char* data,
                  std::size_t length, bool copied = false) {
    if (!start_record(state, block)) {
        return false;
    }
    const int error =
        copied ? append_copy(state.parts, data, length) : append(state.parts, data, length);
    return error == 0 || fail(state, scan_failure::write_parts, error);
}

enum class verdict {
    same,
    differs, // its checksum differs, or the checksum file holds no complete one for it
    failed,  // reading the checksum file failed
};

// Takes the next block's stored checksum and tells whether the block, whose sum is `sum`,
// differs from it.
verdict judge_block(scan_state& state, std::uint32_t sum) {
    stored_checksums& stored = state.stored;
    if (complete_checksums(stored) == 0) {
        refill(stored);
    }
    if (complete_checksums(stored) == 0) {
        if (stored.error != 0) {
            fail(state, scan_failure::read_checksums, stored.error);
            return verdict::failed;
        }
        ++state.result.blocks_without_checksum;
        return verdict::differs;
    }
    const std::uint32_t expected = get_le32(stored.buffer + stored.begin);
    stored.begin += 4;
    return expected == sum ? verdict::same : verdict::differs;
}

// Compares the next block, whose bytes and sum are known, with its stored checksum; `copied` as
// for write_record.
bool compare_block(scan_state& state, const unsigned char* data, std::size_t length,
                   std::uint32_t sum, bool copied = false) {
    const std::uint32_t block = state.next_block++;
    switch (judge_block(state, sum)) {
    case verdict::same:
        return true;
    case verdict::differs:
        return write_record(state, block, data, length, copied);
    default:
        return false;
    }
}

// Writes the records of the blocks among `count` at `data` whose bits are set in `differ`.
bool write_marked_records(scan_state& state, const unsigned char* data, std::size_t count,
                          const std::uint64_t* differ) {
    for (std::size_t w = 0; w < differ_mask_words(count); ++w) {
        for (std::uint64_t word = differ[w]; word != 0; word &= word - 1) {
            const std::size_t i = 64 * w + static_cast<std::size_t>(std::countr_zero(word));
            if (!write_record(state, state.next_block + static_cast<std::uint32_t>(i),
                              data + i * state.block_size, state.block_size)) {
                return false;
            }
        }
    }
    return true;
}

// Compares `count` full blocks lying back to back at `data` with the stored checksums, many at a
// time in the sum kernel; only the blocks that differ are looked at one by one.
bool compare_full_blocks(scan_state& state, const unsigned char* data, std::size_t count) {
    constexpr std::size_t group = 4096;
    std::uint64_t differ[differ_mask_words(group)];
    const std::size_t size = state.block_size;
    stored_checksums& stored = state.stored;
    while (count != 0) {
        if (complete_checksums(stored) == 0) {
            refill(stored);
        }
        const std::size_t n = std::min({complete_checksums(stored), count, group});
        if (n == 0) {
            // No checksum left: one block at a time tells a failure from an early end.
            if (!compare_block(state, data, size,
                               signed_byte_sum(state.options.kernel, data, size))) {
                return false;
            }
            data += size;
            --count;
            continue;
        }
        if (find_differing_blocks(state.options.kernel, data, size, n, stored.buffer + stored.begin,
                                  differ) &&
            !write_marked_records(state, data, n, differ)) {
            return false;
        }
        stored.begin += 4 * n;
        state.next_block += static_cast<std::uint32_t>(n);
        data += n * size;
        count -= n;
    }
    return true;
}

// Fails the scan for a read of the original that delivered less than asked: a failed read, or an
// original shorter than its size taken at the start.
bool fail_original(scan_state& state, const read_outcome& read) {
    if (read.error != 0) {
        return fail(state, scan_failure::read_original, read.error);
    }
    return fail(state, scan_failure::original_ended, 0);
}

// The small-block path, for blocks of up to a quarter span: the original is read a span at a time
// and the blocks are compared in place where they lie in it. A block cut by the end of a span is
// gathered in `block`.
bool scan_small_blocks(scan_state& state, std::FILE* original, unsigned char* span,
                       unsigned char* block) {
    const std::size_t size = state.block_size;
    std::size_t gathered = 0; // bytes of block next_block in `block`
    std::uint32_t gathered_sum = 0;
    while (state.bytes_read < state.file_size) {
        const std::size_t want =
            std::min<std::size_t>(state.options.original_span, state.file_size - state.bytes_read);
        if (!release_borrowed(state)) {
            return false;
        }
        const read_outcome read = read_bytes(original, span, want);
        const unsigned char* data = span;
        std::size_t left = read.got;
        if (gathered != 0) {
            const std::size_t length = block_length(state, state.next_block);
            const std::size_t n = std::min(length - gathered, left);
            std::memcpy(block + gathered, data, n);
            gathered_sum += signed_byte_sum(state.options.kernel, data, n);
            gathered += n;
            data += n;
            left -= n;
            if (gathered == length) {
                gathered = 0;
                // Copied: `block` takes the next cut block's bytes before the span is read again.
                if (!compare_block(state, block, length, gathered_sum, true)) {
                    return false;
                }
            }
        }
        if (gathered == 0) {
            const std::size_t full =
                std::min<std::size_t>(left / size, state.full_blocks - state.next_block);
            if (!compare_full_blocks(state, data, full)) {
                return false;
            }
            data += full * size;
            left -= full * size;
            if (left != 0) {
                const std::size_t length = block_length(state, state.next_block);
                const std::uint32_t sum = signed_byte_sum(state.options.kernel, data, left);
                if (left == length) {
                    // The final partial block, whole in this span.
                    if (!compare_block(state, data, length, sum)) {
                        return false;
                    }
                } else {
                    std::memcpy(block, data, left);
                    gathered = left;
                    gathered_sum = sum;
                }
            }
        }
        state.bytes_read += static_cast<std::uint32_t>(read.got);
        if (read.got < want) {
            return fail_original(state, read);
        }
        report_progress(state.options.progress, state.progress, state.bytes_read, state.file_size);
    }
    return true;
}

// Reads the next `length` bytes of the original, one block, a span at a time into `span`, each
// piece summed right after its read while it is still in the cache. A block of up to a span ends
// up whole there; a larger one only passes through, the span its ring, so that no memory grows
// with the block, and no block leaves the cache.
bool read_block(scan_state& state, std::FILE* original, std::size_t length, unsigned char* span,
                std::uint32_t& sum) {
    sum = 0;
    for (std::size_t filled = 0; filled < length;) {
        const std::size_t want = std::min(state.options.original_span, length - filled);
        if (!release_borrowed(state)) {
            return false;
        }
        const read_outcome read = read_bytes(original, span, want);
        sum += signed_byte_sum(state.options.kernel, span, read.got);
        filled += read.got;
        state.bytes_read += static_cast<std::uint32_t>(read.got);
        if (read.got < want) {
            return fail_original(state, read);
        }
        report_progress(state.options.progress, state.progress, state.bytes_read, state.file_size);
    }
    return true;
}

// Writes the record of a differing block larger than a span: its bytes are read a second time,
// through the span, and summed again. Other bytes than at the first read, or an original that now
// ends inside the block, mean that the original changed during the run. Read to its end, the block
// leaves the original where the first read left it, behind the block.
bool write_reread_record(scan_state& state, std::FILE* original, unsigned char* span,
                         std::uint32_t block, std::size_t length, std::uint32_t first_sum) {
    if (!start_record(state, block)) {
        return false;
    }
    const std::uint64_t offset = std::uint64_t{block} * state.block_size;
    if (const int error = seek_file(original, offset); error != 0) {
        return fail(state, scan_failure::read_original, error);
    }
    std::uint32_t sum = 0;
    for (std::size_t left = length; left != 0;) {
        const std::size_t want = std::min(left, state.options.original_span);
        if (!release_borrowed(state)) {
            return false;
        }
        const read_outcome read = read_bytes(original, span, want);
        sum += signed_byte_sum(state.options.kernel, span, read.got);
        if (const int error = append(state.parts, span, read.got); error != 0) {
            return fail(state, scan_failure::write_parts, error);
        }
        if (read.got < want) {
            return fail_original(state, read);
        }
        left -= want;
    }
    return sum == first_sum || fail(state, scan_failure::original_changed, 0);
}

// The path for blocks larger than a quarter span: each block streams through `span` (read_block)
// and is compared once read. One that differs goes to the parts file from the span when it is
// whole there, or else is read a second time.
bool scan_streamed_blocks(scan_state& state, std::FILE* original, unsigned char* span) {
    const std::uint32_t blocks = block_count(state.file_size, state.block_size);
    for (std::uint32_t k = 0; k < blocks; ++k) {
        const std::size_t length = block_length(state, k);
        std::uint32_t sum = 0;
        if (!read_block(state, original, length, span, sum)) {
            return false;
        }
        const verdict v = judge_block(state, sum);
        if (v == verdict::failed) {
            return false;
        }
        if (v == verdict::differs &&
            !(length <= state.options.original_span
                  ? write_record(state, k, span, length)
                  : write_reread_record(state, original, span, k, length, sum))) {
            return false;
        }
    }
    return true;
}

} // namespace

std::size_t scan_memory_size(const scan_options& options, std::uint32_t block_size,
                             std::uint32_t file_size) {
    return layout_of(options, block_size, file_size).total;
}

scan_result scan_blocks(std::FILE* original, std::FILE* checksums, std::FILE* parts,
                        std::uint32_t file_size, std::uint32_t block_size,
                        std::span<unsigned char> memory, const scan_options& options) {
    const scan_layout layout = layout_of(options, block_size, file_size);
    unsigned char* const base = memory.data();
    scan_state state{
        .options = options,
        .file_size = file_size,
        .block_size = block_size,
        .full_blocks = file_size / block_size,
        .stored = {.file = checksums,
                   .buffer = base + layout.checksum_buffer,
                   .capacity = options.checksum_span,
                   .unread = 4 * static_cast<std::uint64_t>(block_count(file_size, block_size))},
        .parts = {.file = parts,
                  .buffer = base + layout.parts_buffer,
                  .capacity = options.parts_span,
                  .copy_below = options.copy_below},
        .progress = {.step = options.progress_step},
    };

    unsigned char* const span = base + layout.original_span;
    const bool compared = small_blocks(options, block_size)
                              ? scan_small_blocks(state, original, span, base + layout.block_buffer)
                              : scan_streamed_blocks(state, original, span);
    // After a failed read the records of the blocks before it go to the parts file all the
    // same, as they would have without gathering; the read's failure is the one reported.
    if (state.result.failure != scan_failure::write_parts) {
        const int error = flush(state.parts);
        if (compared && error != 0) {
            fail(state, scan_failure::write_parts, error);
        }
    }
    return state.result;
}

scan_result scan_blocks(std::FILE* original, std::FILE* checksums, std::FILE* parts,
                        std::uint32_t file_size, std::uint32_t block_size) {
    constexpr std::size_t span = 8 * 1024;
    scan_options options;
    options.original_span = span;
    options.checksum_span = span;
    options.parts_span = span;
    std::vector<unsigned char> memory(scan_memory_size(options, block_size, file_size));
    return scan_blocks(original, checksums, parts, file_size, block_size, memory, options);
}
