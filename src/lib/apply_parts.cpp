// Applying a parts file to the copy: a pass that validates the parts file, a pass that checks
// every record against the copy and its checksum file, a pass that writes, then the length and
// the sync.
#include "apply_parts.h"

#include "byte_sum.h"
#include "last_error.h"
#include "platform.h"
#include "stream_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Bytes written with the signals held before they are let through: a record is never cut off by
// one, and a signal waits no longer than these writes take.
constexpr std::uint64_t held_write_bytes = 1024 * 1024;

// Progress is told no more often than once per this many units.
constexpr std::uint64_t progress_every = 1024 * 1024;

struct apply_state {
    const apply_request& request;
    parts_reader& parts;
    apply_result result{};
    sum_kernel kernel = best_sum_kernel();
    std::uint64_t last_end = 0; // where the last record ends in the copy
    bool partial = false;       // the last record is a final partial one
    bool length_fixed = false;  // `target` is the length the copy gets
    std::uint64_t target = 0;
    std::uint64_t copy_at = position_unknown; // where the copy's stream stands, when known
    std::uint64_t checksums_at = position_unknown;
    std::uint64_t gather_at = 0;         // where the gathered records go in the copy
    std::size_t gathered = 0;            // bytes of them in the second span
    std::uint64_t stored = 0;            // whole checksums in the checksum file
    std::uint64_t copy_blocks = 0;       // blocks of the copy as it is now
    bool past_stored = false;            // a record replaces a block that has no whole checksum
    std::uint32_t first_past_stored = 0; // the offset of the first such record
    std::uint64_t done = 0;              // progress so far, in bytes of the parts file read
    std::uint64_t total = 0;             // the parts file's bytes times the passes over it
    progress_throttle progress{.step = progress_every};
};

apply_result& failed(apply_state& state, apply_failure failure, int error = 0) {
    state.result.failure = failure;
    state.result.error = error;
    return state.result;
}

// Turns the reader's fault into the apply's failure; none when the reader reached the end.
bool parts_failed(apply_state& state) {
    const parts_reader& parts = state.parts;
    switch (parts.fault) {
    case parts_fault::none:
        return false;
    case parts_fault::read_error:
        failed(state, apply_failure::read_parts, parts.error);
        return true;
    case parts_fault::ended_early:
        failed(state, apply_failure::parts_changed);
        return true;
    default:
        break;
    }
    failed(state, apply_failure::parts_malformed);
    state.result.fault = parts.fault;
    state.result.position = parts.fault_position;
    state.result.offset = parts.fault_offset;
    state.result.previous_offset = parts.previous_offset;
    return true;
}

void tell_progress(apply_state& state, std::uint64_t done) {
    state.done = done;
    report_progress(state.request.progress, state.progress, done, state.total);
}

// Moves a stream, tracked at `at`, to `offset` unless it stands there already.
int move_stream(std::FILE* file, std::uint64_t& at, std::uint64_t offset) {
    if (at == offset) {
        return 0;
    }
    const int error = seek_file(file, offset);
    at = error == 0 ? offset : position_unknown;
    return error;
}

// The first pass: the whole parts file read and checked, and the copy's length decided.
bool validate(apply_state& state) {
    restart_parts_reader(state.parts);
    while (next_part_record(state.parts)) {
        const part_record& record = state.parts.record;
        state.last_end = std::uint64_t{record.offset} + record.length;
        state.partial = record.length < state.parts.block_size;
        if (!state.past_stored && record.offset / state.parts.block_size >= state.stored) {
            state.past_stored = true;
            state.first_past_stored = record.offset;
        }
        tell_progress(state, state.parts.next);
    }
    if (parts_failed(state)) {
        return false;
    }
    const apply_request& request = state.request;
    // A cut is never taken on trust: a parts file cut short inside a record's bytes ends in what
    // reads as a final partial record, and only the caller's size tells the two apart. A partial
    // record that ends at or past the copy's end cuts nothing.
    if (state.partial && !request.size_given && state.last_end < request.copy_size) {
        state.result.length = state.last_end;
        failed(state, apply_failure::cut_unconfirmed);
        return false;
    }
    if (state.partial || request.size_given) {
        state.length_fixed = true;
        state.target = state.partial ? state.last_end : request.size;
        // A given size must be the final partial record's end, or leave every record whole.
        if (request.size_given &&
            (state.partial ? request.size != state.last_end : request.size < state.last_end)) {
            state.result.length = state.last_end;
            failed(state, apply_failure::size_disagrees);
            return false;
        }
    }
    return true;
}

// Reads the stored checksum of block `block` into `stored`.
bool read_stored(apply_state& state, std::uint32_t block, std::uint32_t& stored) {
    const std::uint64_t at = 4 + std::uint64_t{block} * 4;
    // Read past where the records lie a few checksums apart, as a sparse parts file's do.
    if (const skip_outcome moved = skip_to(state.request.checksums, state.checksums_at, at);
        moved.error != 0 || moved.ended) {
        failed(state, moved.ended ? apply_failure::checksums_short : apply_failure::read_checksums,
               moved.error);
        return false;
    }
    unsigned char bytes[4];
    const read_outcome read = read_bytes(state.request.checksums, bytes, sizeof bytes);
    state.checksums_at = read.got == sizeof bytes ? at + 4 : position_unknown;
    if (read.got != sizeof bytes) {
        failed(state,
               read.error != 0 ? apply_failure::read_checksums : apply_failure::checksums_short,
               read.error);
        return false;
    }
    stored = get_le32(bytes);
    return true;
}

// What one record and the block it replaces add up to.
struct block_compare {
    std::uint32_t record_sum = 0;
    std::uint32_t copy_sum = 0;
    // The copy holds the record's bytes at its offset, or, where it ends inside the record, the
    // record's first bytes up to its end: as an earlier apply of a parts file cut short inside
    // this record leaves it. Writing the record then destroys nothing.
    bool holds_record = true;
};

// Reads the record's bytes and the copy's block at its offset side by side through the two
// spans, never holding either whole.
bool compare_block(apply_state& state, std::uint32_t copy_block, block_compare& compare) {
    const part_record record = state.parts.record;
    const std::span<unsigned char> mine = state.request.memory.first(apply_span);
    const std::span<unsigned char> theirs = state.request.memory.subspan(apply_span, apply_span);
    compare.holds_record = copy_block != 0;
    if (const int error = move_stream(state.request.copy, state.copy_at, record.offset);
        error != 0) {
        failed(state, apply_failure::read_copy, error);
        return false;
    }
    const std::uint32_t longer = std::max(record.length, copy_block);
    for (std::uint32_t i = 0; i < longer;) {
        const auto piece =
            static_cast<std::uint32_t>(std::min<std::size_t>(longer - i, apply_span));
        const std::uint32_t from_record =
            i < record.length ? std::min(piece, record.length - i) : 0;
        const std::uint32_t from_copy = i < copy_block ? std::min(piece, copy_block - i) : 0;
        if (read_part_bytes(state.parts, mine.data(), from_record) != from_record) {
            parts_failed(state);
            return false;
        }
        const read_outcome read = read_bytes(state.request.copy, theirs.data(), from_copy);
        state.copy_at = read.got == from_copy ? state.copy_at + from_copy : position_unknown;
        if (read.got != from_copy) {
            state.result.offset = record.offset;
            failed(state, read.error != 0 ? apply_failure::read_copy : apply_failure::copy_changed,
                   read.error);
            return false;
        }
        compare.record_sum += signed_byte_sum(state.kernel, mine.data(), from_record);
        compare.copy_sum += signed_byte_sum(state.kernel, theirs.data(), from_copy);
        const std::uint32_t both = std::min(from_record, from_copy);
        compare.holds_record =
            compare.holds_record && std::memcmp(mine.data(), theirs.data(), both) == 0;
        i += piece;
    }
    return true;
}

// Checks one record against its block's stored checksum: the record must differ from it, as
// only differing blocks are sent, and the copy's block must still have it or already hold the
// record's bytes. A block past the copy's end, which a record adds, has no stored checksum and
// is not checked: it holds nothing that the record could destroy.
bool check_record(apply_state& state, std::uint32_t stored_count) {
    const part_record record = state.parts.record;
    const std::uint32_t block = record.offset / state.parts.block_size;
    std::uint32_t stored = 0;
    if (block >= stored_count) {
        return true;
    }
    if (!read_stored(state, block, stored)) {
        return false;
    }
    const std::uint64_t copy_size = state.request.copy_size;
    const auto copy_block = static_cast<std::uint32_t>(
        record.offset < copy_size
            ? std::min<std::uint64_t>(state.parts.block_size, copy_size - record.offset)
            : 0);
    block_compare compare;
    if (!compare_block(state, copy_block, compare)) {
        return false;
    }
    state.result.offset = record.offset;
    if (compare.record_sum == stored) {
        failed(state, apply_failure::not_from_checksums);
        return false;
    }
    if (!compare.holds_record && compare.copy_sum != stored) {
        failed(state, apply_failure::copy_changed);
        return false;
    }
    return true;
}

// Whether the checksum file can be the one that the parts file was made from: it must have the
// parts file's block size. Takes the counts that the length's check needs.
bool same_block_size(apply_state& state) {
    const apply_request& request = state.request;
    const std::uint32_t block_size = state.parts.block_size;
    state.copy_blocks = request.copy_size / block_size + (request.copy_size % block_size != 0);
    if (!request.checksums) {
        return true;
    }
    // Bytes after the last whole checksum count for nothing: a block needs a whole one.
    state.stored = request.checksums_size < 4 ? 0 : (request.checksums_size - 4) / 4;
    if (request.checksums_block_size != block_size) {
        failed(state, apply_failure::other_block_size);
        return false;
    }
    return true;
}

// Whether the checksum file vouches for the copy's length: the copy has one block for each whole
// checksum, as when the checksum file was made, or more blocks but no more bytes than the records
// reach, as an earlier run of this apply that was cut off leaves it, or the length that this
// apply gives it, as an earlier run that got as far as the resize leaves it. Anything else means
// the copy changed length since, and its blocks no longer line up with the checksums. A change of
// length within the last block keeps the count, and a copy that grew within the records' reach
// looks like one an earlier run extended: neither is seen here.
//
// A copy at the given size with more blocks than checksums and past the records' reach is taken
// as one that an earlier run extended with zeros only while every record has its block's
// checksum: a record past the checksums would then have been written by that run, yet it can't
// be told from one that overwrites bytes for which no checksum stands, where the checksum file
// was cut short or the copy grew, and nothing would check it. A whole parts file made against
// this checksum file reaches the original's end, since talmerex sends every block past the
// checksums, so the copy it leaves lies within the records' reach; only one cut short on a
// record boundary leaves the copy so, and that one's second run is refused.
bool length_vouched(apply_state& state) {
    const apply_request& request = state.request;
    if (!request.checksums || state.copy_blocks == state.stored) {
        return true;
    }
    const bool left_by_resize = state.length_fixed && request.copy_size == state.target;
    const bool extended = state.copy_blocks > state.stored && request.copy_size <= state.last_end;
    const bool unvouched_record =
        !extended && state.copy_blocks > state.stored && state.past_stored;
    state.result.copy_blocks = state.copy_blocks;
    state.result.stored_checksums = state.stored;
    if (left_by_resize && unvouched_record) {
        state.result.offset = state.first_past_stored;
        failed(state, apply_failure::record_unvouched);
        return false;
    }
    if (left_by_resize || extended) {
        return true;
    }
    failed(state, apply_failure::copy_changed_length);
    return false;
}

// The second pass, where a checksum file is at hand: every record checked before any is written.
bool check(apply_state& state) {
    if (!state.request.checksums) {
        return true;
    }
    const std::uint32_t stored_count = stored_checksum_count(state.request.checksums_size);
    restart_parts_reader(state.parts);
    const std::uint64_t before = state.done;
    while (next_part_record(state.parts)) {
        if (!check_record(state, stored_count)) {
            return false;
        }
        tell_progress(state, before + state.parts.next);
    }
    return !parts_failed(state);
}

// Whether the checksum file vouches for a given size that no final partial record fixes. The
// original ends at that size, so its last block, where no record replaces it, had the stored
// checksum over the bytes up to the size: `talmerex` sends every block whose sum differs. The
// copy's bytes of that block up to the size, and the zeros that an extension adds, are what the
// block holds afterwards, so their sum must be the stored one; where it is not, the size is
// wrong or the copy changed, and cutting would destroy bytes that may be good. A size on a block
// boundary that cuts leaves whole blocks as they were and drops blocks that the original may
// simply lack; a block past the checksums has no stored checksum to hold it to.
bool size_vouched(apply_state& state) {
    const apply_request& request = state.request;
    const std::uint64_t block_size = state.parts.block_size;
    if (!request.checksums || !request.size_given || state.partial || request.size == 0 ||
        request.size == request.copy_size) {
        return true;
    }
    const std::uint64_t start = (request.size - 1) / block_size * block_size;
    const std::uint64_t copy_end = std::min(request.copy_size, start + block_size);
    const std::uint64_t copy_block = copy_end > start ? copy_end - start : 0;
    // A record for that block ends at or past the size: it is the block's new bytes.
    const std::uint64_t block = start / block_size;
    if (state.last_end > start || block >= state.stored || request.size - start == copy_block) {
        return true;
    }
    std::uint32_t stored = 0;
    if (!read_stored(state, static_cast<std::uint32_t>(block), stored)) {
        return false;
    }
    if (const int error = move_stream(request.copy, state.copy_at, start); error != 0) {
        failed(state, apply_failure::read_copy, error);
        return false;
    }
    const std::uint64_t kept = std::min<std::uint64_t>(copy_block, request.size - start);
    const std::span<unsigned char> span = request.memory.subspan(apply_span, apply_span);
    std::uint32_t sum = 0;
    for (std::uint64_t i = 0; i < kept;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kept - i, apply_span));
        const read_outcome read = read_bytes(request.copy, span.data(), want);
        state.copy_at = read.got == want ? state.copy_at + want : position_unknown;
        if (read.got != want) {
            state.result.offset = static_cast<std::uint32_t>(start);
            failed(state, read.error != 0 ? apply_failure::read_copy : apply_failure::copy_changed,
                   read.error);
            return false;
        }
        sum += signed_byte_sum(state.kernel, span.data(), want);
        i += want;
    }
    if (sum != stored) {
        state.result.offset = static_cast<std::uint32_t>(start);
        state.result.length = request.size - start;
        failed(state, apply_failure::size_unvouched);
        return false;
    }
    return true;
}

// Writes the gathered records, `gathered` bytes that go at `gather_at`, in one write, so that no
// record that fits the span is ever written in part.
bool write_gathered(apply_state& state) {
    if (state.gathered == 0) {
        return true;
    }
    // A positioned write: a sparse parts file's records each go somewhere else, and a seek
    // before each would double the system calls. The stream's position is then unknown.
    const int write_error = write_at(state.request.copy, state.gather_at,
                                     state.request.memory.data() + apply_span, state.gathered);
    state.copy_at = position_unknown;
    state.gathered = 0;
    if (write_error != 0) {
        failed(state, apply_failure::write_copy, write_error);
        return false;
    }
    return true;
}

// Copies a record larger than the span from the parts file to the copy a span at a time.
bool write_streamed(apply_state& state) {
    const part_record record = state.parts.record;
    const std::span<unsigned char> span = state.request.memory.first(apply_span);
    if (const int error = move_stream(state.request.copy, state.copy_at, record.offset);
        error != 0) {
        failed(state, apply_failure::write_copy, error);
        return false;
    }
    for (std::uint32_t written = 0; written < record.length;) {
        const std::size_t want = std::min<std::size_t>(record.length - written, span.size());
        if (read_part_bytes(state.parts, span.data(), want) != want) {
            parts_failed(state);
            return false;
        }
        if (const int error = write_bytes(state.request.copy, span.data(), want); error != 0) {
            state.copy_at = position_unknown;
            failed(state, apply_failure::write_copy, error);
            return false;
        }
        written += static_cast<std::uint32_t>(want);
    }
    state.copy_at = std::uint64_t{record.offset} + record.length;
    return true;
}

// Adds the current record to the gathered ones, writing those first where it does not follow
// them or does not fit beside them; a record larger than the span streams on its own.
bool write_record(apply_state& state) {
    const part_record record = state.parts.record;
    if (state.gathered != 0 && (state.gather_at + state.gathered != record.offset ||
                                state.gathered + record.length > apply_span)) {
        if (!write_gathered(state)) {
            return false;
        }
    }
    if (record.length > apply_span) {
        if (!write_streamed(state)) {
            return false;
        }
    } else {
        if (state.gathered == 0) {
            state.gather_at = record.offset;
        }
        unsigned char* into = state.request.memory.data() + apply_span + state.gathered;
        if (read_part_bytes(state.parts, into, record.length) != record.length) {
            parts_failed(state);
            return false;
        }
        state.gathered += record.length;
    }
    ++state.result.blocks_written;
    state.result.bytes_written += record.length;
    return true;
}

// Writes out the gathered records and lets any held signal through.
bool let_signals_through(apply_state& state) {
    const bool written = write_gathered(state);
    release_signals();
    return written;
}

// The third pass: every record written in order, the signals held but between records, so that
// none ends the run in the middle of a record that fits the span.
bool write_all(apply_state& state) {
    restart_parts_reader(state.parts);
    state.copy_at = position_unknown; // the first write seeks, as a switch from reading must
    const std::uint64_t before = state.done;
    std::uint64_t held = 0;
    hold_signals();
    while (next_part_record(state.parts)) {
        if (!write_record(state)) {
            release_signals();
            return false;
        }
        held += state.parts.record.length;
        if (held >= held_write_bytes) {
            if (!let_signals_through(state)) {
                return false;
            }
            held = 0;
            hold_signals();
        }
        tell_progress(state, before + state.parts.next);
    }
    if (!let_signals_through(state)) {
        return false;
    }
    return !parts_failed(state);
}

// Gives the copy its length and puts it on the disk.
bool finish_copy(apply_state& state) {
    const std::uint64_t now = std::max(state.request.copy_size, state.last_end);
    state.result.length = state.length_fixed ? state.target : now;
    if (state.result.length != now) {
        if (const int error = set_file_length(state.request.copy, state.result.length);
            error != 0) {
            failed(state, apply_failure::resize_copy, error);
            return false;
        }
    }
    if (const int error = sync_file(state.request.copy); error != 0) {
        failed(state, apply_failure::sync_copy, error);
        return false;
    }
    return true;
}

} // namespace

apply_result apply_parts(const apply_request& request) {
    apply_state state{.request = request, .parts = *request.parts};
    const std::uint64_t passes = request.checksums ? 3 : 2;
    state.total = passes * request.parts->file_size;
    if (!same_block_size(state) || !validate(state) || !length_vouched(state) || !check(state) ||
        !size_vouched(state)) {
        return state.result;
    }
    if (!request.write) {
        const std::uint64_t now = std::max(request.copy_size, state.last_end);
        state.result.length = state.length_fixed ? state.target : now;
    } else if (write_all(state)) {
        finish_copy(state);
    }
    return state.result;
}
