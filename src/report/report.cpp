// The programs' text on the standard streams and their report of a failed call.
#include "report.h"

#include "exit_status.h"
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

constexpr const char* hex_digits = "0123456789ABCDEF";

// Appends `prefix` and the two upper-case hex digits of `byte`: \xHH, or \u00HH for the code
// point that a C1 control character's pair encodes.
void append_escape(std::string& out, const char* prefix, unsigned char byte) {
    out += prefix;
    out += hex_digits[byte >> 4];
    out += hex_digits[byte & 0x0F];
}

} // namespace

std::string shown_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        const unsigned char next =
            i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0u;
        if (byte < 0x20 || byte == 0x7F) {
            append_escape(out, "\\x", byte);
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            // C2 always leads a pair in UTF-8, never continues one: this is U+0080 to U+009F.
            append_escape(out, "\\u00", next);
            ++i;
        } else {
            out += name[i];
        }
    }
    return out;
}

std::string shown(std::FILE* stream, std::string_view name) {
    return is_terminal(stream) ? shown_name(name) : std::string(name);
}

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
        print_error("%s: %s\n", shown(stderr, name).c_str(), std::strerror(error));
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
        print_error("warning: the temporary file %s could not be deleted: %s\n",
                    shown(stderr, temp_name).c_str(), std::strerror(error));
    }
}

int end_discarded(int status, const std::string& temp_name, int temp_error) {
    warn_undeleted_temp(temp_name, temp_error);
    return status;
}

int report_output_failure(const output_file& output, const output_outcome& outcome) {
    return end_discarded(report_error(output.name, outcome.error), output.temp_name,
                         outcome.temp_error);
}

int report_changed_during_run(std::string_view name) {
    print_error("%s: ended early; it changed during the run\n", shown(stderr, name).c_str());
    return exit_unusable;
}

int report_header_fault(std::string_view name, header_status status) {
    const char* fault =
        status == header_status::zero_block ? "block size is 0" : "too short to hold a block size";
    print_error("%s: %s\n", shown(stderr, name).c_str(), fault);
    return exit_unusable;
}

// The screen and the text that an ending signal writes change together, with the signals held:
// a signal between the two would leave a percentage on the screen or take back one that is gone.
void show_progress(void* context, std::uint64_t done, std::uint64_t total) {
    auto& display = *static_cast<progress_display*>(context);
    const std::string update = progress_update(display, done, total, progress_clock::now());
    if (!update.empty()) {
        hold_signals();
        write_text(stdout, update);
        std::fflush(stdout);
        // An interrupt from now on takes the percentage back and ends the line first.
        set_interrupt_text(progress_interrupted(display));
        release_signals();
    }
}

progress_callback start_progress_line(progress_display& display) {
    std::fflush(stdout);
    display = start_progress(progress_clock::now());
    return is_terminal(stdout) ? show_progress : nullptr;
}

void end_progress_line(progress_display& display) {
    hold_signals();
    // Out at once: a signal that ends the process later would lose what the stream still holds,
    // and with it the erasure.
    if (const std::string erase = progress_erase(display); !erase.empty()) {
        write_text(stdout, erase);
        std::fflush(stdout);
    }
    set_interrupt_text("");
    release_signals();
}
