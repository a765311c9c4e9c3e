// The parts file's life: checked, written without a name or under a temporary one, and committed
// by one rename.
#include "parts_file.h"

#include "file_formats.h"
#include "last_error.h"
#include "platform.h"
#include "stream_io.h"

#include <cerrno>

namespace {

// Deletes the closed temporary file and ends its signal cleanup; 0 or why it stays. One that the
// system deleted at its close is gone already.
int delete_temp(parts_file& parts) {
    const int error = parts.temp_deleted_at_close ? 0 : remove_file(parts.temp_name);
    release_temp_file();
    return error;
}

// Flushes the parts file and, when it is to stay, makes it outlive its close; then closes it.
// Returns 0 or the error of the first step that failed; the file is closed either way.
int close_to_keep(parts_file& parts, bool keep) {
    errno = 0;
    int error = std::fflush(parts.file) == 0 && std::ferror(parts.file) == 0 ? 0 : last_error();
    if (error == 0 && keep && parts.temp_deleted_at_close) {
        error = keep_temp_file(parts.file, parts.name, parts.temp_name);
        parts.temp_deleted_at_close = error != 0;
    }
    const int closed = close_checked(parts.file);
    parts.file = nullptr;
    return error != 0 ? error : closed;
}

} // namespace

parts_outcome create_parts_file(parts_file& parts, std::uint32_t block_size) {
    parts_outcome outcome;
    if ((outcome.error = check_creatable(parts.name)) != 0) {
        return outcome;
    }
    const temp_file temp = create_temp_beside(parts.name);
    parts.temp_name = temp.name;
    parts.file = temp.file;
    parts.temp_deleted_at_close = temp.deleted_at_close;
    if (!temp.file) {
        outcome.error = temp.error;
    } else if ((outcome.error = write_block_size(parts.file, block_size)) != 0) {
        outcome.temp_error = discard_parts_file(parts).temp_error;
    }
    return outcome;
}

parts_outcome commit_parts_file(parts_file& parts, bool has_records) {
    parts_outcome outcome;
    outcome.error = close_to_keep(parts, has_records);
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
