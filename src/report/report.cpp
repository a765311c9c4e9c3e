// The programs' text on the standard streams and their report of a failed call.
#include "report.h"

#include "last_error.h"
#include "platform.h"
#include "progress.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The text that vprintf would print.
std::string format_text(const char* format, std::va_list args) {
    std::va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length <= 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

} // namespace

void print(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    write_text(stdout, format_text(format, args));
    va_end(args);
}

void print_error(const char* format, ...) {
    std::fflush(stdout);
    std::va_list args;
    va_start(args, format);
    write_text(stderr, format_text(format, args));
    va_end(args);
}

int report_error(std::string_view name, int error) {
    if (name.empty()) {
        print_error("%s\n", std::strerror(error));
    } else {
        print_error("%.*s: %s\n", static_cast<int>(name.size()), name.data(), std::strerror(error));
    }
    return error;
}

int finish_standard_output() {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        return report_error("standard output", last_error());
    }
    return 0;
}

void warn_undeleted_temp(const std::string& temp_name, int error) {
    if (error != 0) {
        print_error("warning: the temporary file %s could not be deleted: %s\n", temp_name.c_str(),
                    std::strerror(error));
    }
}

int end_discarded(int status, const std::string& temp_name, int temp_error) {
    warn_undeleted_temp(temp_name, temp_error);
    return status;
}

void show_progress(void* context, std::uint32_t bytes_read) {
    auto& display = *static_cast<progress_display*>(context);
    const std::string update = progress_update(display, bytes_read, progress_clock::now());
    if (!update.empty()) {
        write_text(stdout, update);
        std::fflush(stdout);
    }
}
