// The checksums of a copy, computed as it streams through one read span.
#include "checksum_file.h"

#include "le32.h"
#include "page.h"
#include "stream_io.h"

#include <algorithm>

namespace {

// Bytes of gathered checksums: a multiple of 4, at least 4.
std::size_t gather_bytes(const checksum_options& options) {
    return std::max<std::size_t>(options.checksum_span / 4 * 4, 4);
}

struct checksum_state {
    const checksum_options& options;
    std::FILE* file;
    std::uint32_t block_size;
    std::uint32_t* sums;  // gather_bytes / 4 sums, computed before they are encoded
    unsigned char* bytes; // the gathered checksums, little-endian
    std::size_t capacity; // of `bytes`
    std::size_t used = 0;
    std::uint32_t piece_sum = 0;    // of the bytes read so far of a block cut by a span's end
    std::uint32_t piece_length = 0; // how many they are; 0 when no block is under way
    progress_throttle progress{};
    checksum_result result{};
};

bool fail(checksum_state& state, checksum_failure failure, int error) {
    state.result.failure = failure;
    state.result.error = error;
    return false;
}

// Writes the gathered checksums.
bool flush(checksum_state& state) {
    const int error = write_bytes(state.file, state.bytes, state.used);
    state.used = 0;
    return error == 0 || fail(state, checksum_failure::write_checksums, error);
}

// Takes `count` sums put into state.sums as the next checksums.
bool gather(checksum_state& state, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        put_le32(state.bytes + state.used + 4 * i, state.sums[i]);
    }
    state.used += 4 * count;
    state.result.checksums += static_cast<std::uint32_t>(count);
    return state.used < state.capacity || flush(state);
}

// Sums the whole blocks that lie back to back from `data`, as many at a time as there is room.
bool sum_whole_blocks(checksum_state& state, const unsigned char* data, std::size_t count) {
    while (count != 0) {
        const std::size_t n = std::min(count, (state.capacity - state.used) / 4);
        signed_block_sums(state.options.kernel, data, state.block_size, n, state.sums);
        if (!gather(state, n)) {
            return false;
        }
        data += n * state.block_size;
        count -= n;
    }
    return true;
}

// Adds `length` bytes to the block under way, and gives its checksum once it is whole or, with
// `last`, once the copy has ended.
bool sum_piece(checksum_state& state, const unsigned char* data, std::size_t length, bool last) {
    state.piece_sum += signed_byte_sum(state.options.kernel, data, length);
    state.piece_length += static_cast<std::uint32_t>(length);
    if (state.piece_length != state.block_size && !(last && state.piece_length != 0)) {
        return true;
    }
    state.sums[0] = state.piece_sum;
    state.piece_sum = 0;
    state.piece_length = 0;
    return gather(state, 1);
}

// Sums one span of `length` bytes read from the copy: the rest of a block under way, the whole
// blocks, then the start of the next block. `last` marks the copy's last span.
bool sum_span(checksum_state& state, const unsigned char* data, std::size_t length, bool last) {
    if (state.piece_length != 0) {
        const std::size_t n = std::min<std::size_t>(length, state.block_size - state.piece_length);
        if (!sum_piece(state, data, n, last && n == length)) {
            return false;
        }
        data += n;
        length -= n;
    }
    const std::size_t whole = length / state.block_size;
    if (!sum_whole_blocks(state, data, whole)) {
        return false;
    }
    const std::size_t rest = length - whole * state.block_size;
    return rest == 0 || sum_piece(state, data + whole * state.block_size, rest, last);
}

} // namespace

std::size_t checksum_memory_size(const checksum_options& options) {
    return round_to_page(std::max<std::size_t>(options.copy_span, 1)) +
           round_to_page(gather_bytes(options)) + gather_bytes(options);
}

checksum_result write_checksums(std::FILE* copy, std::FILE* checksums, std::uint32_t file_size,
                                std::uint32_t block_size, std::span<unsigned char> memory,
                                const checksum_options& options) {
    const std::size_t span = std::max<std::size_t>(options.copy_span, 1);
    unsigned char* sums_start = memory.data() + round_to_page(span);
    checksum_state state{.options = options,
                         .file = checksums,
                         .block_size = block_size,
                         .sums = reinterpret_cast<std::uint32_t*>(sums_start),
                         .bytes = sums_start + round_to_page(gather_bytes(options)),
                         .capacity = gather_bytes(options),
                         .progress = {.step = options.progress_step}};
    std::uint32_t bytes_read = 0;
    while (bytes_read < file_size) {
        const std::size_t want = std::min<std::size_t>(span, file_size - bytes_read);
        const read_outcome read = read_bytes(copy, memory.data(), want);
        if (read.got != want) {
            fail(state,
                 read.error != 0 ? checksum_failure::read_copy : checksum_failure::copy_ended,
                 read.error);
            return state.result;
        }
        bytes_read += static_cast<std::uint32_t>(want);
        if (!sum_span(state, memory.data(), want, bytes_read == file_size)) {
            return state.result;
        }
        report_progress(options.progress, state.progress, bytes_read, file_size);
    }
    if (state.used != 0) {
        flush(state);
    }
    return state.result;
}
