// The checksum maker's run sequence: the command line, the copy and its checks, the checksum
// file's name and creatability, the checksums with their progress line, the commit, and every
// message and exit status of the run.
#include "checksum_file.h"
#include "command_line.h"
#include "companion_name.h"
#include "entry.h"
#include "exit_status.h"
#include "handles.h"
#include "input.h"
#include "output_file.h"
#include "platform.h"
#include "progress.h"
#include "report.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace {

const program_syntax syntax{
    "talmerex-checksum", "COPY [BLOCK_SIZE]", "COPY", 2,
    "Writes the checksum file of COPY, a damaged copy of a file, beside it under its name with "
    "the\n"
    "extension pcs: the block size, then the checksum of each block of BLOCK_SIZE bytes (4096 if\n"
    "not given; a count from 1 to 4294967295, with K, M or G allowed), the final partial block\n"
    "included. talmerex reads it where the original lies and writes the blocks that differ.\n"
    "\n"
    "Exit status: 0 when the checksum file was written; the system's error number when a file\n"
    "could not be opened, read, written or renamed; 253 for a wrong command line; 254 for a copy\n"
    "that is not a regular file, is 4 GiB or more or changed during the run; 255 when COPY names\n"
    "a checksum or parts file.\n"};

constexpr std::uint32_t default_block_size = 4096;

// What the run holds from one phase to the next.
struct run_state {
    std::string copy_name;
    std::uint32_t block_size = default_block_size;
    file_handle copy{};
    std::uint32_t file_size = 0;
    checksum_options options{};
    io_buffer memory{};
    output_file checksums{};
};

// Takes the block size from the command line, when it gives one.
int read_block_size_operand(run_state& state, const command_line& command) {
    if (command.operands.size() < 2) {
        return exit_ok;
    }
    const std::string& text = command.operands[1];
    const std::optional<std::uint32_t> count = parse_byte_count(text, 1, UINT32_MAX);
    if (!count) {
        return report_usage_error(syntax, "block size '" + text +
                                              "' is not a count of bytes from 1 to 4294967295 "
                                              "(with K, M or G allowed)");
    }
    state.block_size = *count;
    return exit_ok;
}

// Opens the copy and takes its size, refusing a name that is a checksum or parts file's and a copy
// that is no regular file or is 4 GiB or more, in the order talmerex checks its original.
int open_copy(run_state& state) {
    file_info info;
    if (const int status = open_input(state.copy_name, state.copy, info); status != exit_ok) {
        return status;
    }
    state.checksums.name = make_companion_name(state.copy_name, "pcs");
    if (const int status = refuse_companion_name(state.copy_name, state.checksums.name, "checksum");
        status != exit_ok) {
        return status;
    }
    // A parts file is no copy either: its checksums would replace those of the copy it repairs.
    if (const int status = refuse_companion_name(
            state.copy_name, make_companion_name(state.copy_name, "prt"), "parts");
        status != exit_ok) {
        return status;
    }
    return check_input_size(state.copy_name, info, "checksum file", state.file_size);
}

// Takes the memory and creates the checksum file under its temporary name; where a plain create
// of its name would fail, the run is refused with that create's message before anything exists.
int create_checksum_file(run_state& state) {
    state.memory.reset(allocate_io_buffer(checksum_memory_size(state.options)));
    if (!state.memory) {
        return report_error(state.checksums.name, ENOMEM);
    }
    const output_outcome created = create_output_file(state.checksums, state.block_size);
    if (created.error != 0) {
        return report_output_failure(state.checksums, created);
    }
    return exit_ok;
}

// Prints the progress message and computes the checksums; only a terminal gets the percentage
// behind it, so that output to a pipe or a file is the same whatever the run's length.
checksum_result compute_with_progress(run_state& state) {
    print("Computing checksums (block size = %lu)...",
          static_cast<unsigned long>(state.block_size));
    progress_display display;
    state.options.progress = {start_progress_line(display), &display};
    const checksum_result result =
        write_checksums(state.copy.get(), state.checksums.file, state.file_size, state.block_size,
                        {state.memory.get(), checksum_memory_size(state.options)}, state.options);
    end_progress_line(display);
    return result;
}

// Reports a computation that stopped at a failure and returns the exit status.
int report_failure(const run_state& state, const checksum_result& result) {
    switch (result.failure) {
    case checksum_failure::read_copy:
        return report_error(state.copy_name, result.error);
    case checksum_failure::write_checksums:
        return report_error(state.checksums.name, result.error);
    case checksum_failure::copy_ended:
    case checksum_failure::none:
        break;
    }
    return report_changed_during_run(state.copy_name);
}

// Commits the checksum file, then says "complete" and what was written; a failure ends the
// progress line bare and leaves no file under the real name.
int commit_and_report(run_state& state, const checksum_result& result) {
    const output_outcome committed = commit_output_file(state.checksums, true);
    if (committed.error != 0) {
        print("\n");
        return report_output_failure(state.checksums, committed);
    }
    print("complete\n");
    print("%s has been written: %lu %s\n", shown(stdout, state.checksums.name).c_str(),
          static_cast<unsigned long>(result.checksums),
          result.checksums == 1 ? "checksum" : "checksums");
    warn_undeleted_temp(state.checksums.temp_name, committed.temp_error);
    return finish_standard_output();
}

// Ends the run: discards the checksum file after a failure, else commits it with the signals held
// from just before the commit to the end of the run, so that a run ended by a signal has left the
// earlier file, and one that began its commit reports it and ends with the status of what it did:
// a signal that came meanwhile is dropped with the process.
int finish_and_report(run_state& state, const checksum_result& result) {
    if (result.failure != checksum_failure::none) {
        const output_outcome discarded = discard_output_file(state.checksums);
        print("\n");
        return end_discarded(report_failure(state, result), state.checksums.temp_name,
                             discarded.temp_error);
    }
    state.copy.reset();
    hold_signals();
    return commit_and_report(state, result);
}

} // namespace

// The run sequence. Every phase returns exit_ok to go on or the status that ends the run; all
// that can refuse the run is checked before the checksum file is created.
int run(int argc, char** argv) {
    ignore_broken_pipe();
    const command_line command = scan_command_line(syntax, argc, argv);
    if (command.action != command_action::run) {
        return answer_command_line(syntax, command);
    }
    run_state state{.copy_name = command.operands[0]};
    if (const int status = read_block_size_operand(state, command); status != exit_ok) {
        return status;
    }
    if (const int status = open_copy(state); status != exit_ok) {
        return status;
    }
    if (const int status = create_checksum_file(state); status != exit_ok) {
        return status;
    }
    return finish_and_report(state, compute_with_progress(state));
}
