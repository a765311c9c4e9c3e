// The two file formats: the checksum file's block size and stored checksums, the parts file's
// header, and the blocks that both describe.
#include "file_formats.h"

#include "stream_io.h"

#include <algorithm>

// Converts between the two files' little-endian layouts and their numbers, and walks a parts file
// record by record without holding it in memory. A parts_reader carries the state:
// start_parts_reader takes in the header, next_part_record then finds and checks a record, and
// read_part_bytes hands out that record's data in pieces. In the reader, `next` is where the
// following record starts and `at` is where the stream stands. Once `fault` is set, neither of the
// later steps reads on.
std::uint32_t block_count(std::uint32_t file_size, std::uint32_t block_size) {
    // Dividing first can't overflow, as rounding up by adding block_size - 1 could. 10 bytes in
    // blocks of 4 give 2 + 1 = 3. block_size must not be 0.
    return file_size / block_size + (file_size % block_size != 0 ? 1 : 0);
}

header_result read_block_size(std::FILE* checksums) {
    header_result result;
    unsigned char bytes[4];
    const read_outcome read = read_bytes(checksums, bytes, sizeof bytes);
    if (read.got != sizeof bytes) {
        result.status = read.error != 0 ? header_status::read_error : header_status::too_short;
        result.error = read.error;
        return result;
    }
    result.block_size = get_le32(bytes);
    if (result.block_size == 0) {
        result.status = header_status::zero_block;
    }
    return result;
}

std::uint32_t stored_checksum_count(std::uint64_t file_bytes) {
    if (file_bytes < 4) {
        return 0;
    }
    // A file of 15 bytes gives (15 - 4) / 4 = 2 whole checksums; stray_checksum_bytes reports the
    // other 3 bytes.
    const std::uint64_t count = (file_bytes - 4) / 4;
    return count > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(count);
}

std::uint32_t stray_checksum_bytes(std::uint64_t file_bytes) {
    return file_bytes < 4 ? 0 : static_cast<std::uint32_t>((file_bytes - 4) % 4);
}

int write_block_size(std::FILE* parts, std::uint32_t block_size) {
    unsigned char bytes[4];
    put_le32(bytes, block_size);
    return write_bytes(parts, bytes, sizeof bytes);
}

namespace {

// Sets the reader's first fault, found at the record that starts at `position`.
bool fail(parts_reader& reader, parts_fault fault, std::uint64_t position, int error = 0) {
    reader.fault = fault;
    reader.fault_position = position;
    reader.error = error;
    return false;
}

// Reads exactly `want` bytes at the stream's position; a short read is a failed read or a file
// that ended before its size said.
bool read_exactly(parts_reader& reader, unsigned char* into, std::size_t want) {
    const read_outcome read = read_bytes(reader.file, into, want);
    // Counts the bytes of a short read too, so that `at` keeps matching the stream.
    reader.at += read.got;
    if (read.got == want) {
        return true;
    }
    return fail(reader, read.error != 0 ? parts_fault::read_error : parts_fault::ended_early,
                reader.record.position, read.error);
}

// Moves the stream to `position`; a read that fails or finds the file ended on the way is the
// record's fault.
bool move_to(parts_reader& reader, std::uint64_t position) {
    const skip_outcome moved = skip_to(reader.file, reader.at, position);
    if (moved.error == 0 && !moved.ended) {
        return true;
    }
    return fail(reader, moved.ended ? parts_fault::ended_early : parts_fault::read_error,
                reader.record.position, moved.error);
}

// Checks the record just read against the block size and the record before it.
bool check_record(parts_reader& reader, const part_record& record) {
    reader.fault_offset = record.offset;
    if (record.length == 0) {
        return fail(reader, parts_fault::no_bytes, record.position);
    }
    if (record.offset % reader.block_size != 0) {
        return fail(reader, parts_fault::off_grid, record.position);
    }
    // reader.record still holds the previous record's offset here, since next_part_record stores
    // the new one only after this check. `started` lets a first record at offset 0 pass.
    if (reader.started && record.offset <= reader.record.offset) {
        reader.previous_offset = reader.record.offset;
        return fail(reader, parts_fault::not_ascending, record.position);
    }
    // The sum needs 64 bits: offset 4294967292 plus length 8 would wrap to 4 in 32 bits and pass.
    if (std::uint64_t{record.offset} + record.length > largest_original) {
        return fail(reader, parts_fault::past_limit, record.position);
    }
    return true;
}

} // namespace

parts_reader start_parts_reader(std::FILE* parts, std::uint64_t file_size) {
    parts_reader reader;
    reader.file = parts;
    reader.file_size = file_size;
    const header_result header = read_block_size(parts);
    reader.at = 4;
    if (header.status == header_status::read_error) {
        fail(reader, parts_fault::read_error, 0, header.error);
    } else if (header.status == header_status::too_short || file_size < 4) {
        fail(reader, parts_fault::too_short, 0);
    } else if (header.status == header_status::zero_block) {
        fail(reader, parts_fault::zero_block, 0);
    }
    reader.block_size = header.block_size;
    return reader;
}

bool next_part_record(parts_reader& reader) {
    // A file that holds only its header has `next` equal to file_size at once, which is a normal
    // end without a fault.
    if (reader.fault != parts_fault::none || reader.next >= reader.file_size) {
        return false;
    }
    part_record record;
    record.position = reader.next;
    const std::uint64_t left = reader.file_size - reader.next;
    if (left < record_offset_bytes) {
        return fail(reader, parts_fault::cut_offset, record.position);
    }
    reader.record.position = record.position; // where a failing read is reported
    unsigned char offset[record_offset_bytes];
    if (!move_to(reader, record.position) || !read_exactly(reader, offset, sizeof offset)) {
        return false;
    }
    record.offset = get_le32(offset);
    // With block size 4 and 6 bytes left, the length is min(4, 6 - 4) = 2. With exactly 4 left it
    // is 0, which check_record refuses as no_bytes.
    record.length = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(reader.block_size, left - record_offset_bytes));
    if (!check_record(reader, record)) {
        return false;
    }
    reader.record = record;
    reader.started = true;
    reader.data_read = 0;
    // Computed from the length, not from what gets read, so a caller may leave a record's data
    // unread.
    reader.next = record.position + record_offset_bytes + record.length;
    return true;
}

std::size_t read_part_bytes(parts_reader& reader, unsigned char* into, std::size_t want) {
    const std::uint32_t left = reader.record.length - reader.data_read;
    const std::size_t piece = std::min<std::size_t>(want, left);
    // A failed read returns 0 and leaves data_read as it was, even if some bytes reached `into`.
    if (reader.fault != parts_fault::none || piece == 0 ||
        !move_to(reader, reader.record.position + record_offset_bytes + reader.data_read) ||
        !read_exactly(reader, into, piece)) {
        return 0;
    }
    reader.data_read += static_cast<std::uint32_t>(piece);
    return piece;
}

// Keeps `at`, because the stream itself has not moved; the next move_to starts from there. A fault
// also stays, so a reader that failed remains stopped.
void restart_parts_reader(parts_reader& reader) {
    reader.next = 4;
    reader.started = false;
    reader.record = {};
    reader.data_read = 0;
}
