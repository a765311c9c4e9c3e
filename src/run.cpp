#include "run.h"

#include "block_scan.h"
#include "companion_name.h"
#include "last_error.h"
#include "platform.h"
#include "progress.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace {

constexpr const char* version = "0.91b";

struct file_closer {
    void operator()(std::FILE* file) const {
        std::fclose(file);
    }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

// Prints a line on standard error. Standard output goes out first, so that where both streams
// share a pipe or a file the lines stand in the order in which they were printed.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void print_error(const char* format, ...) {
    std::fflush(stdout);
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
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
void warn_undeleted(const temp_file& temp, int error) {
    if (error != 0) {
        print_error("warning: the temporary file %s could not be deleted: %s\n", temp.name.c_str(),
                    std::strerror(error));
    }
}

// Reports a scan that stopped at a failure and returns the exit status.
int report_scan_failure(const scan_result& scan, const std::string& original_name,
                        const std::string& checksum_name, const std::string& parts_name) {
    switch (scan.failure) {
    case scan_failure::read_original:
        return report_error(original_name, scan.error);
    case scan_failure::read_checksums:
        return report_error(checksum_name, scan.error);
    case scan_failure::write_parts:
        return report_error(parts_name, scan.error);
    default:
        print_error("%s: ended early; it changed during the run\n", original_name.c_str());
        return exit_unusable;
    }
}

// Closes and deletes an unfinished parts file, so that no partial one is ever left behind.
// Returns 0 or the error that kept the file from being deleted.
int discard_temp(std::FILE* file, const temp_file& temp) {
    if (file) {
        std::fclose(file);
    }
    const int error = remove_file(temp.name);
    release_temp_file();
    return error;
}

struct io_buffer_releaser {
    void operator()(unsigned char* buffer) const {
        release_io_buffer(buffer);
    }
};
using io_buffer = std::unique_ptr<unsigned char, io_buffer_releaser>;

// Prints whatever the progress display has to show; called by the scan between its reads.
void show_progress(void* context, std::uint32_t bytes_read) {
    auto& display = *static_cast<progress_display*>(context);
    const std::string update = progress_update(display, bytes_read, progress_clock::now());
    if (!update.empty()) {
        std::fputs(update.c_str(), stdout);
        std::fflush(stdout);
    }
}

// Flushes and closes the parts file; 0 only when every byte reached the system, else the error
// of the first step that failed. The stream is closed either way.
int close_parts_file(std::FILE* file) {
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

struct finished_parts {
    int error = 0;         // the close or the rename failed: no parts file was made
    int temp_error = 0;    // the temporary file could not be deleted
    int earlier_error = 0; // an earlier parts file of that name could not be deleted
};

// Closes the temporary file and makes it the parts file when it holds records; when it holds
// none, deletes it together with any earlier parts file of that name, as nothing is to repair.
finished_parts finish_parts_file(const temp_file& temp, const std::string& parts_name,
                                 bool has_records) {
    finished_parts finished;
    finished.error = close_parts_file(temp.file);
    if (finished.error != 0 || !has_records) {
        finished.temp_error = discard_temp(nullptr, temp);
        if (finished.error == 0) {
            finished.earlier_error = remove_file(parts_name);
        }
    } else if ((finished.error = replace_file(temp.name, parts_name)) != 0) {
        finished.temp_error = discard_temp(nullptr, temp);
    } else {
        release_temp_file();
    }
    return finished;
}

std::uint32_t stored_checksum_count(const file_info& checksums) {
    if (checksums.error != 0 || checksums.size < 4) {
        return 0;
    }
    const std::uint64_t count = (checksums.size - 4) / 4;
    return count > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(count);
}

} // namespace

int run(int argc, char** argv) {
    ignore_broken_pipe();
    std::printf("\nMiRoDa Tessarine v%s: parts generator\n", version);
    if (argc != 2) {
        std::printf("Usage: TALMEREX <filename>\n");
        return exit_ok;
    }
    const std::string original_name = argv[1];

    errno = 0;
    file_handle original{open_for_reading(original_name)};
    if (!original) {
        return report_error(original_name, last_error());
    }
    const file_info original_info = query_open_file(original.get());
    if (original_info.error != 0) {
        return report_error(original_name, original_info.error);
    }

    const std::string checksum_name = make_companion_name(original_name, "pcs");
    if (same_file_name(checksum_name, original_name)) {
        std::printf("You should give me a name of original file, not pcs one\n");
        return exit_companion_name;
    }
    // The original's kind and size come behind the name test, which holds whatever the argument
    // names, and before anything else is opened: a FIFO or a device is refused at once.
    if (!original_info.regular) {
        print_error("%s: not a regular file\n", original_name.c_str());
        return exit_unusable;
    }
    if (original_info.size > UINT32_MAX) {
        print_error("%s: 4 GiB or more, too large for a parts file\n", original_name.c_str());
        return exit_unusable;
    }
    const auto file_size = static_cast<std::uint32_t>(original_info.size);

    errno = 0;
    file_handle checksums{std::fopen(checksum_name.c_str(), "rb")};
    if (!checksums) {
        return report_error(checksum_name, last_error());
    }
    // Unbuffered, so that not even the library reads ahead past the checksums that the scan
    // asks for; the scan reads large spans itself.
    std::setvbuf(checksums.get(), nullptr, _IONBF, 0);

    const std::string parts_name = make_companion_name(original_name, "prt");
    if (same_file_name(parts_name, original_name)) {
        std::printf("You should give me a name of original file, not prt one\n");
        return exit_companion_name;
    }

    // Everything that can refuse the run is checked before the parts file is touched: besides
    // the original's kind and size, the block size and the memory for the block buffer.
    const header_result header = read_block_size(checksums.get());
    switch (header.status) {
    case header_status::ok:
        break;
    case header_status::read_error:
        return report_error(checksum_name, header.error);
    case header_status::too_short:
        print_error("%s: too short to hold a block size\n", checksum_name.c_str());
        return exit_unusable;
    case header_status::zero_block:
        print_error("%s: block size is 0\n", checksum_name.c_str());
        return exit_unusable;
    }
    const std::uint32_t block_size = header.block_size;
    const std::uint32_t blocks = block_count(file_size, block_size);
    const std::uint32_t stored = stored_checksum_count(query_open_file(checksums.get()));
    const std::uint32_t surplus_checksums = stored > blocks ? stored - blocks : 0;

    // A block never holds more than the whole original. The scan's own read and write spans
    // come first in the same allocation, and the block buffer starts on a page behind them.
    scan_options options;
    const std::size_t workspace_size = scan_workspace_size(options);
    const std::size_t buffer_size = block_size < file_size ? block_size : file_size;
    io_buffer memory{buffer_size <= SIZE_MAX - workspace_size
                         ? allocate_io_buffer(workspace_size + buffer_size)
                         : nullptr};
    if (!memory) {
        print_error("%s: block size %lu: %s\n", checksum_name.c_str(),
                    static_cast<unsigned long>(block_size), std::strerror(ENOMEM));
        return ENOMEM;
    }
    const std::span<unsigned char> workspace{memory.get(), workspace_size};
    const std::span<unsigned char> buffer{memory.get() + workspace_size, buffer_size};

    // The parts file is written under a temporary name and replaces its real name only once it
    // is complete, so a failed or killed run never leaves a partial one behind.
    const temp_file temp = create_temp_beside(parts_name);
    if (!temp.file) {
        return report_error(parts_name, temp.error);
    }
    if (const int error = write_block_size(temp.file, block_size); error != 0) {
        const int temp_error = discard_temp(temp.file, temp);
        const int status = report_error(parts_name, error);
        warn_undeleted(temp, temp_error);
        return status;
    }

    std::printf("Comparing checksums (buffer size = %ld)...",
                static_cast<long>(static_cast<std::int32_t>(block_size)));
    std::fflush(stdout);

    // Only a terminal gets the percentage: output to a pipe or a file stays as it always was.
    progress_display display = start_progress(file_size, progress_clock::now());
    if (is_terminal(stdout)) {
        options.progress = show_progress;
        options.progress_context = &display;
    }
    const scan_result scan = scan_blocks(original.get(), checksums.get(), temp.file, file_size,
                                         block_size, buffer, workspace, options);
    std::fputs(progress_erase(display).c_str(), stdout);
    if (scan.failure != scan_failure::none) {
        const int temp_error = discard_temp(temp.file, temp);
        std::printf("\n");
        const int status = report_scan_failure(scan, original_name, checksum_name, parts_name);
        warn_undeleted(temp, temp_error);
        return status;
    }
    // The parts file is finished before "complete" is printed, so that a standard output that
    // has gone away (a closed pipe) can't take a finished parts file with it.
    original.reset();
    checksums.reset();
    const finished_parts finished = finish_parts_file(temp, parts_name, scan.mismatches != 0);
    if (finished.error != 0) {
        std::printf("\n");
        const int status = report_error(parts_name, finished.error);
        warn_undeleted(temp, finished.temp_error);
        return status;
    }
    std::printf("complete\n");

    if (const std::uint32_t n = scan.blocks_without_checksum; n != 0) {
        print_error("warning: %s ends early: %lu %s no checksum and %s as differing\n",
                    checksum_name.c_str(), static_cast<unsigned long>(n),
                    n == 1 ? "block had" : "blocks had", n == 1 ? "counts" : "count");
    }
    if (surplus_checksums != 0) {
        print_error("warning: %s holds %lu %s more than %s has blocks: the copy is longer; cut "
                    "the repaired copy to %lu bytes\n",
                    checksum_name.c_str(), static_cast<unsigned long>(surplus_checksums),
                    surplus_checksums == 1 ? "checksum" : "checksums", original_name.c_str(),
                    static_cast<unsigned long>(file_size));
    }
    if (scan.mismatches == 0) {
        std::printf("There are no mismatches has been found\n\n");
    } else {
        std::printf("%s has been generated\n\n", parts_name.c_str());
    }
    if (finished.earlier_error != 0 && finished.earlier_error != ENOENT) {
        print_error("warning: %s could not be deleted: %s\n", parts_name.c_str(),
                    std::strerror(finished.earlier_error));
    }
    warn_undeleted(temp, finished.temp_error);
    // Messages that never arrived (a full disk under a redirected output) fail the run, though
    // the parts file stands as reported.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        return report_error("standard output", last_error());
    }
    return exit_ok;
}
