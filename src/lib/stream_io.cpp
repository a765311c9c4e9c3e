// Checked reads, writes and closes of standard streams.
#include "stream_io.h"

#include "last_error.h"

#include <cerrno>

read_outcome read_bytes(std::FILE* file, unsigned char* into, std::size_t want) {
    read_outcome outcome;
    errno = 0;
    outcome.got = std::fread(into, 1, want, file);
    if (outcome.got < want && std::ferror(file)) {
        outcome.error = last_error();
    }
    return outcome;
}

int write_bytes(std::FILE* file, const unsigned char* data, std::size_t length) {
    errno = 0;
    return std::fwrite(data, 1, length, file) == length ? 0 : last_error();
}

int close_checked(std::FILE* file) {
    errno = 0;
    const bool flushed = std::fflush(file) == 0 && std::ferror(file) == 0;
    const int flush_error = flushed ? 0 : last_error();
    errno = 0;
    const bool closed = std::fclose(file) == 0;
    if (!flushed) {
        return flush_error;
    }
    return closed ? 0 : last_error();
}
