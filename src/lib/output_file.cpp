// An output file's life: checked, written without a name or under a temporary one, and committed
// by one rename.
#include "output_file.h"

#include "file_formats.h"
#include "last_error.h"
#include "platform.h"
#include "stream_io.h"

#include <cerrno>

namespace {

// Deletes the closed temporary file and ends its signal cleanup; 0 or why it stays. One that the
// system deleted at its close is gone already.
int delete_temp(output_file& output) {
    const int error = output.temp_deleted_at_close ? 0 : remove_file(output.temp_name);
    release_temp_file();
    return error;
}

// Flushes the output file and, when it is to stay, makes it outlive its close; then closes it.
// Returns 0 or the error of the first step that failed; the file is closed either way. One that
// is to replace an earlier file has its data written out first, before it gets a name: the rename
// over the earlier file then has no writes of it left to start (on ext4 it would start them all,
// and last long for a large file), so the temporary name stands only for a few system calls.
int close_to_keep(output_file& output, bool keep) {
    errno = 0;
    int error = std::fflush(output.file) == 0 && std::ferror(output.file) == 0 ? 0 : last_error();
    if (error == 0 && keep) {
        error = write_out_before_replacing(output.file, output.name);
    }
    if (error == 0 && keep && output.temp_deleted_at_close) {
        error = keep_temp_file(output.file, output.name, output.temp_name);
        output.temp_deleted_at_close = error != 0;
    }
    const int closed = close_checked(output.file);
    output.file = nullptr;
    return error != 0 ? error : closed;
}

} // namespace

output_outcome create_output_file(output_file& output, std::uint32_t block_size) {
    output_outcome outcome;
    if ((outcome.error = check_creatable(output.name)) != 0) {
        return outcome;
    }
    const temp_file temp = create_temp_beside(output.name);
    output.temp_name = temp.name;
    output.file = temp.file;
    output.temp_deleted_at_close = temp.deleted_at_close;
    if (!temp.file) {
        outcome.error = temp.error;
    } else if ((outcome.error = write_block_size(output.file, block_size)) != 0) {
        outcome.temp_error = discard_output_file(output).temp_error;
    }
    return outcome;
}

output_outcome commit_output_file(output_file& output, bool has_records) {
    output_outcome outcome;
    outcome.error = close_to_keep(output, has_records);
    if (outcome.error != 0 || !has_records) {
        outcome.temp_error = delete_temp(output);
        if (outcome.error == 0) {
            const int error = remove_file(output.name);
            outcome.earlier_error = error == ENOENT ? 0 : error;
        }
    } else if ((outcome.error = replace_file(output.temp_name, output.name)) != 0) {
        outcome.temp_error = delete_temp(output);
    } else {
        release_temp_file();
    }
    return outcome;
}

output_outcome discard_output_file(output_file& output) {
    if (output.file) {
        std::fclose(output.file);
        output.file = nullptr;
    }
    output_outcome outcome;
    outcome.temp_error = delete_temp(output);
    return outcome;
}
