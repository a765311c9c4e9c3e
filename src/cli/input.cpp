// The input file named on the command line, opened and checked.
#include "input.h"

#include "exit_status.h"
#include "last_error.h"
#include "report.h"

#include <cerrno>

int open_input(const std::string& name, file_handle& file, file_info& info) {
    errno = 0;
    file.reset(open_for_reading(name));
    if (!file) {
        return report_error(name, last_error());
    }
    info = query_open_file(file.get());
    return info.error != 0 ? report_error(name, info.error) : exit_ok;
}

int check_input_size(const std::string& name, const file_info& info, const char* format,
                     std::uint32_t& size) {
    if (!info.regular) {
        print_error("%s: not a regular file\n", name.c_str());
        return exit_unusable;
    }
    if (info.size > UINT32_MAX) {
        print_error("%s: 4 GiB or more, too large for a %s\n", name.c_str(), format);
        return exit_unusable;
    }
    size = static_cast<std::uint32_t>(info.size);
    return exit_ok;
}
