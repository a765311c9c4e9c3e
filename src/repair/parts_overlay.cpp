// The copy through a parts stream, read in order.
#include "parts_overlay.h"

#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

std::uint64_t end_of(const part_record& record) {
    return std::uint64_t{record.offset} + record.length;
}

// Moves to the first record that ends past `position`, where there is one. False at a failure of
// the parts stream, with `error` set.
bool reach_record(parts_overlay& overlay, int& error) {
    parts_reader& parts = overlay.parts;
    while (!overlay.records_done && (!parts.started || end_of(parts.record) <= overlay.position)) {
        if (!next_part_record(parts)) {
            overlay.records_done = true;
            if (parts.fault != parts_fault::none) {
                error = parts.fault == parts_fault::read_error ? parts.error : EIO;
                return false;
            }
        }
    }
    return true;
}

// Reads `want` bytes of the current record's data from `position` on.
std::size_t read_from_record(parts_overlay& overlay, unsigned char* into, std::size_t want,
                             int& error) {
    parts_reader& parts = overlay.parts;
    parts.data_read = static_cast<std::uint32_t>(overlay.position - parts.record.offset);
    const std::size_t got = read_part_bytes(parts, into, want);
    if (got != want) {
        error = parts.fault == parts_fault::read_error ? parts.error : EIO;
    }
    return got;
}

// Reads `want` bytes that no record covers: the copy's, and zero bytes past its end. Fewer where
// the copy ends early or a read fails (`error`).
std::size_t read_from_copy(parts_overlay& overlay, unsigned char* into, std::size_t want,
                           int& error) {
    const std::size_t from_copy = overlay.position < overlay.copy_size
                                      ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                            want, overlay.copy_size - overlay.position))
                                      : 0;
    if (from_copy != 0) {
        if (const int seek_error = seek_file(overlay.copy, overlay.position); seek_error != 0) {
            error = seek_error;
            return 0;
        }
        const read_outcome read = read_bytes(overlay.copy, into, from_copy);
        if (read.got != from_copy) {
            error = read.error;
            return read.got;
        }
    }
    std::memset(into + from_copy, 0, want - from_copy);
    return want;
}

} // namespace

void seek_overlay(parts_overlay& overlay, std::uint64_t offset) {
    if (offset < overlay.position) {
        restart_parts_reader(overlay.parts);
        overlay.records_done = false;
    }
    overlay.position = offset;
}

read_outcome read_overlay(parts_overlay& overlay, unsigned char* into, std::size_t length) {
    read_outcome outcome;
    while (outcome.got < length && overlay.position < overlay.size) {
        if (!reach_record(overlay, outcome.error)) {
            return outcome;
        }
        const parts_reader& parts = overlay.parts;
        const bool in_record = !overlay.records_done && parts.record.offset <= overlay.position;
        std::uint64_t span =
            std::min<std::uint64_t>(length - outcome.got, overlay.size - overlay.position);
        if (in_record) {
            span = std::min(span, end_of(parts.record) - overlay.position);
        } else if (!overlay.records_done) {
            span = std::min<std::uint64_t>(span, parts.record.offset - overlay.position);
        }
        const auto want = static_cast<std::size_t>(span);
        const std::size_t got =
            in_record ? read_from_record(overlay, into + outcome.got, want, outcome.error)
                      : read_from_copy(overlay, into + outcome.got, want, outcome.error);
        outcome.got += got;
        overlay.position += got;
        if (got != want) {
            return outcome;
        }
    }
    return outcome;
}
