// Checked reads, writes, moves and closes of standard streams.
#include "stream_io.h"

#include "last_error.h"
#include "platform.h"

#include <algorithm>
#include <cerrno>

read_outcome read_bytes(std::FILE* file, unsigned char* into, std::size_t want) {
    read_outcome outcome;
    // Cleared first, so that a number left by an earlier call is not taken for this read's.
    errno = 0;
    outcome.got = std::fread(into, 1, want, file);
    // A short count alone doesn't tell a failure from the end of the file; ferror does, and at the
    // end `error` stays 0.
    if (outcome.got < want && std::ferror(file)) {
        outcome.error = last_error();
    }
    return outcome;
}

skip_outcome skip_to(std::FILE* file, std::uint64_t& at, std::uint64_t offset) {
    skip_outcome outcome;
    if (at == offset) {
        return outcome;
    }
    // `offset < at` is tested before the subtraction, which would wrap for a move back. From 1000,
    // offset 66536 is 65536 ahead and is read up to; 66537 is sought.
    if (at == position_unknown || offset < at || offset - at > skip_by_reading_at_most) {
        outcome.error = seek_file(file, offset);
        at = outcome.error == 0 ? offset : position_unknown;
        return outcome;
    }
    unsigned char skipped[4096];
    while (at < offset) {
        const auto piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(offset - at, sizeof skipped));
        const read_outcome read = read_bytes(file, skipped, piece);
        if (read.got != piece) {
            // The short read left the stream somewhere in between, so the place is given up and
            // the next move seeks.
            at = position_unknown;
            outcome.error = read.error;
            outcome.ended = read.error == 0;
            return outcome;
        }
        at += piece;
    }
    return outcome;
}

int write_bytes(std::FILE* file, const unsigned char* data, std::size_t length) {
    errno = 0;
    return std::fwrite(data, 1, length, file) == length ? 0 : last_error();
}

int close_checked(std::FILE* file) {
    errno = 0;
    // ferror also catches an earlier write that failed, which a flush with nothing left to write
    // may not report.
    const bool flushed = std::fflush(file) == 0 && std::ferror(file) == 0;
    const int flush_error = flushed ? 0 : last_error();
    errno = 0;
    const bool closed = std::fclose(file) == 0;
    if (!flushed) {
        return flush_error;
    }
    return closed ? 0 : last_error();
}
