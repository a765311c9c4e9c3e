// The parts generator's run sequence: the argument, the inputs and their checks in the order the
// user is promised, the scan with its progress line, the parts file, and every message and exit
// status of the run.
#include "entry.h"

#include "block_scan.h"
#include "companion_name.h"
#include "exit_status.h"
#include "handles.h"
#include "input.h"
#include "last_error.h"
#include "output_file.h"
#include "platform.h"
#include "progress.h"
#include "report.h"
#include "version.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// What the run holds from one phase to the next.
struct run_state {
    std::string original_name;
    std::string checksum_name{};
    file_handle original{};
    file_handle checksums{};
    std::uint32_t file_size = 0;
    std::uint32_t block_size = 0;
    std::uint32_t surplus_checksums = 0; // stored checksums beyond the original's blocks
    std::uint32_t stray_bytes = 0;       // bytes after the checksum file's last whole checksum
    scan_options options{};
    io_buffer memory{};
    std::size_t memory_size = 0;
    output_file parts{};
};

// Opens the original and takes its size, refusing a name that is a checksum file's and an
// original that is no regular file or is 4 GiB or more. Returns exit_ok or the refusal's status.
int open_original(run_state& state) {
    file_info original_info;
    if (const int status = open_input(state.original_name, state.original, original_info);
        status != exit_ok) {
        return status;
    }
    state.checksum_name = make_companion_name(state.original_name, "pcs");
    if (same_file_name(state.checksum_name, state.original_name)) {
        print("You should give me a name of original file, not pcs one\n");
        return exit_companion_name;
    }
    // The original's kind and size come behind the name test, which holds whatever the argument
    // names, and before anything else is opened: a FIFO or a device is refused at once.
    return check_input_size(state.original_name, original_info, "parts file", state.file_size);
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
    case header_status::zero_block:
        return report_header_fault(state.checksum_name, header.status);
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
    // Only a regular file's length says where its last checksum ends.
    state.stray_bytes = checksum_info.error == 0 && checksum_info.regular
                            ? stray_checksum_bytes(checksum_info.size)
                            : 0;
    return exit_ok;
}

// Takes the scan's memory, the last thing that can refuse the run before the parts file exists.
int allocate_scan_memory(run_state& state) {
    state.memory_size = scan_memory_size(state.options, state.block_size, state.file_size);
    state.memory.reset(allocate_io_buffer(state.memory_size));
    if (!state.memory) {
        print_error("%s: block size %lu: %s\n", shown(stderr, state.checksum_name).c_str(),
                    static_cast<unsigned long>(state.block_size), std::strerror(ENOMEM));
        return ENOMEM;
    }
    return exit_ok;
}

// Creates the parts file. Where a plain create of its name would fail (a folder stands there, or
// a file this user may not write), the run is refused with that create's message and status,
// before the scan and with nothing created or changed.
int create_parts(run_state& state) {
    const output_outcome created = create_output_file(state.parts, state.block_size);
    if (created.error != 0) {
        return report_output_failure(state.parts, created);
    }
    return exit_ok;
}

// Prints the progress message and scans; only a terminal gets the percentage behind it, so that
// output to a pipe or a file stays as it always was.
scan_result scan_with_progress(run_state& state) {
    print("Comparing checksums (buffer size = %ld)...",
          static_cast<long>(static_cast<std::int32_t>(state.block_size)));
    progress_display display;
    state.options.progress = {start_progress_line(display), &display};
    const scan_result scan =
        scan_blocks(state.original.get(), state.checksums.get(), state.parts.file, state.file_size,
                    state.block_size, {state.memory.get(), state.memory_size}, state.options);
    end_progress_line(display);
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
    return report_changed_during_run(state.original_name);
}

// Prints the warnings of a completed run that concern its inputs.
void warn_of_inputs(const run_state& state, const scan_result& scan) {
    if (const std::uint32_t n = scan.blocks_without_checksum; n != 0) {
        print_error("warning: %s ends early: %lu %s no checksum and %s as differing\n",
                    shown(stderr, state.checksum_name).c_str(), static_cast<unsigned long>(n),
                    n == 1 ? "block had" : "blocks had", n == 1 ? "counts" : "count");
    }
    if (const std::uint32_t n = state.surplus_checksums; n != 0) {
        print_error("warning: %s holds %lu %s more than %s has blocks: the copy is longer; cut "
                    "the repaired copy to %lu bytes\n",
                    shown(stderr, state.checksum_name).c_str(), static_cast<unsigned long>(n),
                    n == 1 ? "checksum" : "checksums", shown(stderr, state.original_name).c_str(),
                    static_cast<unsigned long>(state.file_size));
    }
    if (const std::uint32_t n = state.stray_bytes; n != 0) {
        print_error("warning: %s ends in %lu %s after its last whole checksum\n",
                    shown(stderr, state.checksum_name).c_str(), static_cast<unsigned long>(n),
                    n == 1 ? "stray byte" : "stray bytes");
    }
}

// Finishes the parts file, then says "complete" and what came of the run. The parts file is
// finished before "complete" is printed, so that a standard output that has gone away (a closed
// pipe) can't take a finished parts file with it; a failure ends the progress line bare.
int commit_and_report(run_state& state, const scan_result& scan) {
    const output_outcome committed = commit_output_file(state.parts, scan.mismatches != 0);
    if (committed.error != 0) {
        print("\n");
        return report_output_failure(state.parts, committed);
    }
    print("complete\n");
    warn_of_inputs(state, scan);
    if (scan.mismatches == 0) {
        print("There are no mismatches has been found\n\n");
    } else {
        print("%s has been generated\n\n", shown(stdout, state.parts.name).c_str());
    }
    if (committed.earlier_error != 0) {
        print_error("warning: %s could not be deleted: %s\n",
                    shown(stderr, state.parts.name).c_str(),
                    std::strerror(committed.earlier_error));
    }
    warn_undeleted_temp(state.parts.temp_name, committed.temp_error);
    // Messages that never arrived (a full disk under a redirected output) fail the run, though
    // the parts file stands as reported.
    return finish_standard_output();
}

// Ends the run: discards the parts file after a failed scan, else commits it with the signals held
// from just before the commit to the end of the run, so that a run ended by a signal has left the
// earlier parts file, and one that began its commit reports it and ends with the status of what it
// did: a signal that came meanwhile is dropped with the process.
int finish_and_report(run_state& state, const scan_result& scan) {
    if (scan.failure != scan_failure::none) {
        const output_outcome discarded = discard_output_file(state.parts);
        print("\n");
        return end_discarded(report_scan_failure(state, scan), state.parts.temp_name,
                             discarded.temp_error);
    }
    state.original.reset();
    state.checksums.reset();
    hold_signals();
    return commit_and_report(state, scan);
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
