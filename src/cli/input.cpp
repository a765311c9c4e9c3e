// The input files that the programs open, opened and checked.
#include "input.h"

#include "companion_name.h"
#include "exit_status.h"
#include "last_error.h"
#include "report.h"

#include <cerrno>

int open_input(const std::string& name, file_handle& file, file_info& info) {
    // Clears what an earlier call may have left in errno, so that it isn't taken for this open's
    // error.
    errno = 0;
    file.reset(open_for_reading(name));
    if (!file) {
        return report_error(name, last_error());
    }
    info = query_open_file(file.get());
    // When the query fails, the stream stays open in the caller's `file`.
    return info.error != 0 ? report_error(name, info.error) : exit_ok;
}

int open_input_for_update(const std::string& name, file_handle& file, file_info& info) {
    errno = 0;
    file.reset(open_for_update(name));
    if (!file) {
        // Saved at once, because the second open below may replace it.
        const int error = last_error();
        file_handle look(open_for_reading(name));
        const file_info kind = look ? query_open_file(look.get()) : file_info{.error = error};
        // A regular file, or one that can't be opened or queried for reading either, is reported
        // with the error of the open for update, the one the caller asked for.
        if (kind.error != 0 || kind.regular) {
            return report_error(name, error);
        }
        // The caller now owns a stream opened for reading only, so check_regular_input has to come
        // before any write.
        file = std::move(look);
        info = kind;
        return exit_ok;
    }
    info = query_open_file(file.get());
    return info.error != 0 ? report_error(name, info.error) : exit_ok;
}

int check_regular_input(const std::string& name, const file_info& info) {
    if (!info.regular) {
        print_error("%s: not a regular file\n", shown(stderr, name).c_str());
        return exit_unusable;
    }
    return exit_ok;
}

int check_input_size(const std::string& name, const file_info& info, const char* format,
                     std::uint32_t& size) {
    if (const int status = check_regular_input(name, info); status != exit_ok) {
        return status;
    }
    // 4294967295 bytes still pass and 4294967296 do not, so the cast below loses nothing. `size`
    // is left untouched on a refusal.
    if (info.size > UINT32_MAX) {
        print_error("%s: 4 GiB or more, too large for a %s\n", shown(stderr, name).c_str(), format);
        return exit_unusable;
    }
    size = static_cast<std::uint32_t>(info.size);
    return exit_ok;
}

int refuse_companion_name(const std::string& name, const std::string& companion, const char* kind) {
    if (same_file_name(companion, name)) {
        print_error("%s: names a %s file, not a copy\n", shown(stderr, name).c_str(), kind);
        return exit_companion_name;
    }
    return exit_ok;
}
