// The parts file written under a temporary name and committed by one rename.
#include "parts_file.h"

#include "block_scan.h"
#include "last_error.h"
#include "platform.h"

#include <cerrno>

namespace {

// Flushes and closes the file; 0 only when every byte reached the system, else the error of the
// first step that failed. The stream is closed either way.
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

// Deletes the closed temporary file and ends its signal cleanup; 0 or why it stays.
int delete_temp(parts_file& parts) {
    const int error = remove_file(parts.temp_name);
    release_temp_file();
    return error;
}

} // namespace

parts_outcome create_parts_file(parts_file& parts, const std::string& name,
                                std::uint32_t block_size) {
    parts_outcome outcome;
    const temp_file temp = create_temp_beside(name);
    parts.name = name;
    parts.temp_name = temp.name;
    parts.file = temp.file;
    if (!temp.file) {
        outcome.error = temp.error;
    } else if ((outcome.error = write_block_size(parts.file, block_size)) != 0) {
        outcome.temp_error = discard_parts_file(parts).temp_error;
    }
    return outcome;
}

parts_outcome commit_parts_file(parts_file& parts, bool has_records) {
    parts_outcome outcome;
    outcome.error = close_checked(parts.file);
    parts.file = nullptr;
    if (outcome.error != 0 || !has_records) {
        outcome.temp_error = delete_temp(parts);
        if (outcome.error == 0) {
            const int error = remove_file(parts.name);
            outcome.earlier_error = error == ENOENT ? 0 : error;
        }
    } else if ((outcome.error = replace_file(parts.temp_name, parts.name)) != 0) {
        outcome.temp_error = delete_temp(parts);
    } else {
        release_temp_file();
    }
    return outcome;
}

parts_outcome discard_parts_file(parts_file& parts) {
    if (parts.file) {
        std::fclose(parts.file);
        parts.file = nullptr;
    }
    parts_outcome outcome;
    outcome.temp_error = delete_temp(parts);
    return outcome;
}
