#include "run.h"

#include "block_scan.h"
#include "companion_name.h"
#include "last_error.h"
#include "parts_file.h"
#include "platform.h"
#include "progress.h"
#include "version.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

struct file_closer {
    void operator()(std::FILE* file) const {
        std::fclose(file);
    }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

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

// Prints on standard output. All output goes through the platform's write_text, so that a name
// reads as typed wherever it is shown.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void print(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    write_text(stdout, format_text(format, args));
    va_end(args);
}

// Prints on standard error. Standard output goes out first, so that where both streams share a
// pipe or a file the lines stand in the order in which they were printed.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void print_error(const char* format, ...) {
    std::fflush(stdout);
    std::va_list args;
    va_start(args, format);
    write_text(stderr, format_text(format, args));
    va_end(args);
}

// Prints "name: text" (only the text when the name is empty) and returns `error`, which the
// caller saved before anything was printed.
int report_error(std::string_view name, int error) {
    if (name.empty()) {
        print_error("%s\n", std::strerror(error));
    } else {
        print_error("%.*s: %s\n", static_cast<int>(name.size()), name.data(), std::strerror(error));
    }
    return error;
}

// Warns of a temporary file that could not be deleted, so that the user can remove it.
void warn_undeleted(const parts_file& parts, int temp_error) {
    if (temp_error != 0) {
        print_error("warning: the temporary file %s could not be deleted: %s\n",
                    parts.temp_name.c_str(), std::strerror(temp_error));
    }
}

// Ends a run whose parts file was discarded after a failure that has been reported with
// `status`: warns of a temporary file that stayed, and returns the status.
int end_discarded(int status, const parts_file& parts, const parts_outcome& outcome) {
    warn_undeleted(parts, outcome.temp_error);
    return status;
}

struct io_buffer_releaser {
    void operator()(unsigned char* buffer) const {
        release_io_buffer(buffer);
    }
};
using io_buffer = std::unique_ptr<unsigned char, io_buffer_releaser>;

// What the run holds from one phase to the next.
struct run_state {
    std::string original_name;
    std::string checksum_name{};
    std::string parts_name{};
    file_handle original{};
    file_handle checksums{};
    std::uint32_t file_size = 0;
    std::uint32_t block_size = 0;
    std::uint32_t surplus_checksums = 0; // stored checksums beyond the original's blocks
    scan_options options{};
    io_buffer memory{};
    std::size_t memory_size = 0;
    parts_file parts{};
};

// Opens the original and takes its size, refusing a name that is a checksum file's and an
// original that is no regular file or is 4 GiB or more. Returns exit_ok or the refusal's status.
int open_original(run_state& run) {
    errno = 0;
    run.original.reset(open_for_reading(run.original_name));
    if (!run.original) {
        return report_error(run.original_name, last_error());
    }
    const file_info original_info = query_open_file(run.original.get());
    if (original_info.error != 0) {
        return report_error(run.original_name, original_info.error);
    }

    run.checksum_name = make_companion_name(run.original_name, "pcs");
    if (same_file_name(run.checksum_name, run.original_name)) {
        print("You should give me a name of original file, not pcs one\n");
        return exit_companion_name;
    }
    // The original's kind and size come behind the name test, which holds whatever the argument
    // names, and before anything else is opened: a FIFO or a device is refused at once.
    if (!original_info.regular) {
        print_error("%s: not a regular file\n", run.original_name.c_str());
        return exit_unusable;
    }
    if (original_info.size > UINT32_MAX) {
        print_error("%s: 4 GiB or more, too large for a parts file\n", run.original_name.c_str());
        return exit_unusable;
    }
    run.file_size = static_cast<std::uint32_t>(original_info.size);
    return exit_ok;
}

// Opens the checksum file, refusing a name that is a parts file's, and reads a usable block size.
// Returns exit_ok or the refusal's status.
int open_checksum_file(run_state& run) {
    errno = 0;
    run.checksums.reset(open_file(run.checksum_name));
    if (!run.checksums) {
        return report_error(run.checksum_name, last_error());
    }
    // Unbuffered, so that not even the library reads ahead past the checksums that the scan
    // asks for; the scan reads large spans itself.
    std::setvbuf(run.checksums.get(), nullptr, _IONBF, 0);

    run.parts_name = make_companion_name(run.original_name, "prt");
    if (same_file_name(run.parts_name, run.original_name)) {
        print("You should give me a name of original file, not prt one\n");
        return exit_companion_name;
    }

    const header_result header = read_block_size(run.checksums.get());
    switch (header.status) {
    case header_status::ok:
        break;
    case header_status::read_error:
        return report_error(run.checksum_name, header.error);
    case header_status::too_short:
        print_error("%s: too short to hold a block size\n", run.checksum_name.c_str());
        return exit_unusable;
    case header_status::zero_block:
        print_error("%s: block size is 0\n", run.checksum_name.c_str());
        return exit_unusable;
    }
    run.block_size = header.block_size;
    return exit_ok;
}

// Opens and checks both inputs in the order that the user is promised. Returns exit_ok or the
// refusal's status.
int open_inputs(run_state& run) {
    if (const int status = open_original(run); status != exit_ok) {
        return status;
    }
    if (const int status = open_checksum_file(run); status != exit_ok) {
        return status;
    }
    const std::uint32_t blocks = block_count(run.file_size, run.block_size);
    const file_info checksum_info = query_open_file(run.checksums.get());
    const std::uint32_t stored =
        checksum_info.error == 0 ? stored_checksum_count(checksum_info.size) : 0;
    run.surplus_checksums = stored > blocks ? stored - blocks : 0;
    return exit_ok;
}

// Takes the scan's memory, the last thing that can refuse the run before the parts file exists.
int allocate_scan_memory(run_state& run) {
    run.memory_size = scan_memory_size(run.options, run.block_size, run.file_size);
    run.memory.reset(allocate_io_buffer(run.memory_size));
    if (!run.memory) {
        print_error("%s: block size %lu: %s\n", run.checksum_name.c_str(),
                    static_cast<unsigned long>(run.block_size), std::strerror(ENOMEM));
        return ENOMEM;
    }
    return exit_ok;
}

// Creates the parts file. Where a plain create of its name would fail (a folder stands there, or
// a file this user may not write), the run is refused first with that create's message and
// status, before the scan and with nothing created or changed.
int create_parts(run_state& run) {
    if (const int error = check_creatable(run.parts_name); error != 0) {
        return report_error(run.parts_name, error);
    }
    const parts_outcome created = create_parts_file(run.parts, run.parts_name, run.block_size);
    if (created.error != 0) {
        return end_discarded(report_error(run.parts_name, created.error), run.parts, created);
    }
    return exit_ok;
}

// Prints whatever the progress display has to show; called by the scan between its reads.
void show_progress(void* context, std::uint32_t bytes_read) {
    auto& display = *static_cast<progress_display*>(context);
    const std::string update = progress_update(display, bytes_read, progress_clock::now());
    if (!update.empty()) {
        write_text(stdout, update);
        std::fflush(stdout);
    }
}

// Prints the progress message and scans; only a terminal gets the percentage behind it, so that
// output to a pipe or a file stays as it always was.
scan_result scan_with_progress(run_state& run) {
    print("Comparing checksums (buffer size = %ld)...",
          static_cast<long>(static_cast<std::int32_t>(run.block_size)));
    std::fflush(stdout);
    progress_display display = start_progress(run.file_size, progress_clock::now());
    if (is_terminal(stdout)) {
        run.options.progress = show_progress;
        run.options.progress_context = &display;
    }
    const scan_result scan =
        scan_blocks(run.original.get(), run.checksums.get(), run.parts.file, run.file_size,
                    run.block_size, {run.memory.get(), run.memory_size}, run.options);
    write_text(stdout, progress_erase(display));
    return scan;
}

// Reports a scan that stopped at a failure and returns the exit status.
int report_scan_failure(const run_state& run, const scan_result& scan) {
    switch (scan.failure) {
    case scan_failure::read_original:
        return report_error(run.original_name, scan.error);
    case scan_failure::read_checksums:
        return report_error(run.checksum_name, scan.error);
    case scan_failure::write_parts:
        return report_error(run.parts_name, scan.error);
    case scan_failure::original_ended:
    case scan_failure::original_changed:
    case scan_failure::none:
        break;
    }
    // An original that ended early or whose bytes changed under a second read: either way it
    // changed during the run, and the parts file could not describe it.
    print_error("%s: ended early; it changed during the run\n", run.original_name.c_str());
    return exit_unusable;
}

// Prints the warnings of a completed run that concern its inputs.
void warn_of_inputs(const run_state& run, const scan_result& scan) {
    if (const std::uint32_t n = scan.blocks_without_checksum; n != 0) {
        print_error("warning: %s ends early: %lu %s no checksum and %s as differing\n",
                    run.checksum_name.c_str(), static_cast<unsigned long>(n),
                    n == 1 ? "block had" : "blocks had", n == 1 ? "counts" : "count");
    }
    if (const std::uint32_t n = run.surplus_checksums; n != 0) {
        print_error("warning: %s holds %lu %s more than %s has blocks: the copy is longer; cut "
                    "the repaired copy to %lu bytes\n",
                    run.checksum_name.c_str(), static_cast<unsigned long>(n),
                    n == 1 ? "checksum" : "checksums", run.original_name.c_str(),
                    static_cast<unsigned long>(run.file_size));
    }
}

// Finishes the parts file, then says "complete" and what came of the run. The parts file is
// finished before "complete" is printed, so that a standard output that has gone away (a closed
// pipe) can't take a finished parts file with it; a failure ends the progress line bare.
int finish_and_report(run_state& run, const scan_result& scan) {
    if (scan.failure != scan_failure::none) {
        const parts_outcome discarded = discard_parts_file(run.parts);
        print("\n");
        return end_discarded(report_scan_failure(run, scan), run.parts, discarded);
    }
    run.original.reset();
    run.checksums.reset();
    const parts_outcome committed = commit_parts_file(run.parts, scan.mismatches != 0);
    if (committed.error != 0) {
        print("\n");
        return end_discarded(report_error(run.parts_name, committed.error), run.parts, committed);
    }
    print("complete\n");
    warn_of_inputs(run, scan);
    if (scan.mismatches == 0) {
        print("There are no mismatches has been found\n\n");
    } else {
        print("%s has been generated\n\n", run.parts_name.c_str());
    }
    if (committed.earlier_error != 0) {
        print_error("warning: %s could not be deleted: %s\n", run.parts_name.c_str(),
                    std::strerror(committed.earlier_error));
    }
    warn_undeleted(run.parts, committed.temp_error);
    // Messages that never arrived (a full disk under a redirected output) fail the run, though
    // the parts file stands as reported.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        return report_error("standard output", last_error());
    }
    return exit_ok;
}

} // namespace

// The run sequence. Every phase returns exit_ok to go on or the status that ends the run; all
// that can refuse the run is checked before the parts file is touched.
int run(int argc, char** argv) {
    ignore_broken_pipe();
    print("\nMiRoDa Tessarine v%s: parts generator\n", version);
    if (argc != 2) {
        print("Usage: TALMEREX <filename>\n");
        return exit_ok;
    }
    run_state run{.original_name = argv[1]};
    if (const int status = open_inputs(run); status != exit_ok) {
        return status;
    }
    if (const int status = allocate_scan_memory(run); status != exit_ok) {
        return status;
    }
    if (const int status = create_parts(run); status != exit_ok) {
        return status;
    }
    const scan_result scan = scan_with_progress(run);
    return finish_and_report(run, scan);
}
