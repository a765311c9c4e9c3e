// The parts generator's run sequence: the argument, the inputs and their checks in the order the
// user is promised, the scan with its progress line, the parts file, and every message and exit
// status of the run.
#include "run.h"

#include "block_scan.h"
#include "companion_name.h"
#include "exit_status.h"
#include "last_error.h"
#include "parts_file.h"
#include "platform.h"
#include "progress.h"
#include "report.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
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
int open_original(run_state& state) {
    errno = 0;
    state.original.reset(open_for_reading(state.original_name));
    if (!state.original) {
        return report_error(state.original_name, last_error());
    }
    const file_info original_info = query_open_file(state.original.get());
    if (original_info.error != 0) {
        return report_error(state.original_name, original_info.error);
    }

    state.checksum_name = make_companion_name(state.original_name, "pcs");
    if (same_file_name(state.checksum_name, state.original_name)) {
        print("You should give me a name of original file, not pcs one\n");
        return exit_companion_name;
    }
    // The original's kind and size come behind the name test, which holds whatever the argument
    // names, and before anything else is opened: a FIFO or a device is refused at once.
    if (!original_info.regular) {
        print_error("%s: not a regular file\n", state.original_name.c_str());
        return exit_unusable;
    }
    if (original_info.size > UINT32_MAX) {
        print_error("%s: 4 GiB or more, too large for a parts file\n", state.original_name.c_str());
        return exit_unusable;
    }
    state.file_size = static_cast<std::uint32_t>(original_info.size);
    return exit_ok;
}

// Opens the checksum file, refusing a name that is a parts file's, and reads a usable block size.
// Returns exit_ok or the refusal's status.
int open_checksum_file(run_state& state) {
    // Without waiting, as the original is opened: a FIFO without a writer reads as empty.
    errno = 0;
    state.checksums.reset(open_for_reading(state.checksum_name));
    if (!state.checksums) {
        return report_error(state.checksum_name, last_error());
    }
    // Unbuffered, so that not even the library reads ahead past the checksums that the scan
    // asks for; the scan reads large spans itself.
    std::setvbuf(state.checksums.get(), nullptr, _IONBF, 0);

    state.parts.name = make_companion_name(state.original_name, "prt");
    if (same_file_name(state.parts.name, state.original_name)) {
        print("You should give me a name of original file, not prt one\n");
        return exit_companion_name;
    }

    const header_result header = read_block_size(state.checksums.get());
    switch (header.status) {
    case header_status::ok:
        break;
    case header_status::read_error:
        return report_error(state.checksum_name, header.error);
    case header_status::too_short:
        print_error("%s: too short to hold a block size\n", state.checksum_name.c_str());
        return exit_unusable;
    case header_status::zero_block:
        print_error("%s: block size is 0\n", state.checksum_name.c_str());
        return exit_unusable;
    }
    state.block_size = header.block_size;
    return exit_ok;
}

// Opens and checks both inputs in the order that the user is promised. Returns exit_ok or the
// refusal's status.
int open_inputs(run_state& state) {
    if (const int status = open_original(state); status != exit_ok) {
        return status;
    }
    if (const int status = open_checksum_file(state); status != exit_ok) {
        return status;
    }
    const std::uint32_t blocks = block_count(state.file_size, state.block_size);
    const file_info checksum_info = query_open_file(state.checksums.get());
    const std::uint32_t stored =
        checksum_info.error == 0 ? stored_checksum_count(checksum_info.size) : 0;
    state.surplus_checksums = stored > blocks ? stored - blocks : 0;
    return exit_ok;
}

// Takes the scan's memory, the last thing that can refuse the run before the parts file exists.
int allocate_scan_memory(run_state& state) {
    state.memory_size = scan_memory_size(state.options, state.block_size, state.file_size);
    state.memory.reset(allocate_io_buffer(state.memory_size));
    if (!state.memory) {
        print_error("%s: block size %lu: %s\n", state.checksum_name.c_str(),
                    static_cast<unsigned long>(state.block_size), std::strerror(ENOMEM));
        return ENOMEM;
    }
    return exit_ok;
}

// Creates the parts file. Where a plain create of its name would fail (a folder stands there, or
// a file this user may not write), the run is refused with that create's message and status,
// before the scan and with nothing created or changed.
int create_parts(run_state& state) {
    const parts_outcome created = create_parts_file(state.parts, state.block_size);
    if (created.error != 0) {
        return end_discarded(report_error(state.parts.name, created.error), state.parts, created);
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
        // An interrupt from now on takes the percentage back and ends the line first.
        set_interrupt_text(progress_interrupted(display));
    }
}

// Prints the progress message and scans; only a terminal gets the percentage behind it, so that
// output to a pipe or a file stays as it always was.
scan_result scan_with_progress(run_state& state) {
    print("Comparing checksums (buffer size = %ld)...",
          static_cast<long>(static_cast<std::int32_t>(state.block_size)));
    std::fflush(stdout);
    progress_display display = start_progress(state.file_size, progress_clock::now());
    if (is_terminal(stdout)) {
        state.options.progress = show_progress;
        state.options.progress_context = &display;
    }
    const scan_result scan =
        scan_blocks(state.original.get(), state.checksums.get(), state.parts.file, state.file_size,
                    state.block_size, {state.memory.get(), state.memory_size}, state.options);
    set_interrupt_text("");
    write_text(stdout, progress_erase(display));
    return scan;
}

// Reports a scan that stopped at a failure and returns the exit status.
int report_scan_failure(const run_state& state, const scan_result& scan) {
    switch (scan.failure) {
    case scan_failure::read_original:
        return report_error(state.original_name, scan.error);
    case scan_failure::read_checksums:
        return report_error(state.checksum_name, scan.error);
    case scan_failure::write_parts:
        return report_error(state.parts.name, scan.error);
    case scan_failure::original_ended:
    case scan_failure::original_changed:
    case scan_failure::none:
        break;
    }
    // An original that ended early or whose bytes changed under a second read: either way it
    // changed during the run, and the parts file could not describe it.
    print_error("%s: ended early; it changed during the run\n", state.original_name.c_str());
    return exit_unusable;
}

// Prints the warnings of a completed run that concern its inputs.
void warn_of_inputs(const run_state& state, const scan_result& scan) {
    if (const std::uint32_t n = scan.blocks_without_checksum; n != 0) {
        print_error("warning: %s ends early: %lu %s no checksum and %s as differing\n",
                    state.checksum_name.c_str(), static_cast<unsigned long>(n),
                    n == 1 ? "block had" : "blocks had", n == 1 ? "counts" : "count");
    }
    if (const std::uint32_t n = state.surplus_checksums; n != 0) {
        print_error("warning: %s holds %lu %s more than %s has blocks: the copy is longer; cut "
                    "the repaired copy to %lu bytes\n",
                    state.checksum_name.c_str(), static_cast<unsigned long>(n),
                    n == 1 ? "checksum" : "checksums", state.original_name.c_str(),
                    static_cast<unsigned long>(state.file_size));
    }
}

// Finishes the parts file, then says "complete" and what came of the run. The parts file is
// finished before "complete" is printed, so that a standard output that has gone away (a closed
// pipe) can't take a finished parts file with it; a failure ends the progress line bare.
int finish_and_report(run_state& state, const scan_result& scan) {
    if (scan.failure != scan_failure::none) {
        const parts_outcome discarded = discard_parts_file(state.parts);
        print("\n");
        return end_discarded(report_scan_failure(state, scan), state.parts, discarded);
    }
    state.original.reset();
    state.checksums.reset();
    const parts_outcome committed = commit_parts_file(state.parts, scan.mismatches != 0);
    if (committed.error != 0) {
        print("\n");
        return end_discarded(report_error(state.parts.name, committed.error), state.parts,
                             committed);
    }
    print("complete\n");
    warn_of_inputs(state, scan);
    if (scan.mismatches == 0) {
        print("There are no mismatches has been found\n\n");
    } else {
        print("%s has been generated\n\n", state.parts.name.c_str());
    }
    if (committed.earlier_error != 0) {
        print_error("warning: %s could not be deleted: %s\n", state.parts.name.c_str(),
                    std::strerror(committed.earlier_error));
    }
    warn_undeleted(state.parts, committed.temp_error);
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
    run_state state{.original_name = argv[1]};
    if (const int status = open_inputs(state); status != exit_ok) {
        return status;
    }
    if (const int status = allocate_scan_memory(state); status != exit_ok) {
        return status;
    }
    if (const int status = create_parts(state); status != exit_ok) {
        return status;
    }
    const scan_result scan = scan_with_progress(state);
    return finish_and_report(state, scan);
}
