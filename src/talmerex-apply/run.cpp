// talmerex-apply's run sequence: the command line, the copy, its parts file and checksum file and
// their checks in the order the user is promised, the apply with its progress line, and every
// message and exit status of the run.
#include "entry.h"

#include "apply_parts.h"
#include "command_line.h"
#include "companion_name.h"
#include "exit_status.h"
#include "handles.h"
#include "input.h"
#include "last_error.h"
#include "platform.h"
#include "progress.h"
#include "refusal_words.h"
#include "report.h"
#include "stream_io.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace {

const option_spec options[] = {
    {.short_name = 0, .long_name = "unchecked", .takes_value = false},
};

const program_syntax syntax{
    .name = "talmerex-apply",
    .operands = "COPY [SIZE]",
    .first_operand = "COPY",
    .max_operands = 2,
    .help = "Applies COPY's parts file, COPY with the extension .prt, to COPY in place:\n"
            "each record's bytes are written at its offset. The whole parts file is checked\n"
            "before the first write, and so is every record against COPY's checksum file,\n"
            "COPY with the extension .pcs, which must lie beside it with the parts file's\n"
            "block size and one checksum for each block of COPY. SIZE, in bytes (K, M or G\n"
            "allowed), is the original's length: it cuts or extends COPY where the parts\n"
            "file can't tell it, and it must confirm a final partial record that would cut\n"
            "COPY, since a parts file cut short in transfer looks the same. Running it\n"
            "again after an interruption completes the repair.\n"
            "\n"
            "  --unchecked  apply without reading the checksum file: nothing is checked\n"
            "\n"
            "Exit status: 0 when the copy was repaired; the system's error number when a\n"
            "file could not be opened (a missing checksum file too), read, written, resized\n"
            "or synced; 253 for a wrong command line; 254 for inputs that can't be used (a\n"
            "malformed parts file, a checksum file that can't vouch for COPY, failed\n"
            "checks, a SIZE that disagrees, a cut without SIZE); 255 when COPY names a\n"
            "checksum or parts file.\n",
    .options = options,
    .option_count = sizeof options / sizeof options[0],
};

constexpr std::size_t parts_stream_buffer = 64 * 1024;

// What the run holds from one phase to the next.
struct run_state {
    std::string copy_name;
    std::string checksum_name{};
    std::string parts_name{};
    bool size_given = false;
    std::uint32_t size = 0;
    bool unchecked = false; // --unchecked: the checksum file is not read
    file_handle copy{};
    file_info copy_info{};    // its kind, size and identity when it was opened
    io_buffer parts_buffer{}; // the parts stream's buffer: declared first, so it outlives it
    file_handle parts{};
    parts_reader reader{};
    file_handle checksums{}; // null when run --unchecked
    std::uint64_t checksums_size = 0;
    std::uint32_t checksums_block_size = 0;
    io_buffer memory{};
};

const char* plural(std::uint64_t n, const char* one, const char* more) {
    return n == 1 ? one : more;
}

// Takes the command line's operands: the copy's name and, where given, SIZE.
int take_operands(run_state& state, const command_line& command) {
    state.unchecked = option_given(command, "unchecked");
    state.copy_name = command.operands[0];
    if (command.operands.size() == 2) {
        const std::string& text = command.operands[1];
        const std::optional<std::uint32_t> size = parse_byte_count(text, 0, UINT32_MAX);
        if (!size) {
            return report_usage_error(syntax, "size '" + text +
                                                  "' is not a count of bytes from 0 to "
                                                  "4294967295 (with K, M or G allowed)");
        }
        state.size_given = true;
        state.size = *size;
    }
    return exit_ok;
}

// Refuses a name that is the copy's own checksum file or parts file, before anything is opened.
int refuse_companion_names(run_state& state) {
    state.checksum_name = make_companion_name(state.copy_name, "pcs");
    state.parts_name = make_companion_name(state.copy_name, "prt");
    if (const int status = refuse_companion_name(state.copy_name, state.checksum_name, "checksum");
        status != exit_ok) {
        return status;
    }
    return refuse_companion_name(state.copy_name, state.parts_name, "parts");
}

// Opens the copy for reading and writing, refusing anything but a regular file. A folder or a
// device that can't be opened for writing is still named for what it is. A copy of 4 GiB or more
// is taken: records end below 4 GiB, and the bytes beyond them are kept or cut as for any copy.
int open_copy(run_state& state) {
    file_info info;
    if (const int status = open_input_for_update(state.copy_name, state.copy, info);
        status != exit_ok) {
        return status;
    }
    if (const int status = check_regular_input(state.copy_name, info); status != exit_ok) {
        return status;
    }
    state.copy_info = info;
    // Unbuffered: the apply reads and writes whole spans itself, and each of its writes must
    // reach the system as one, never split by a stream buffer's edge.
    std::setvbuf(state.copy.get(), nullptr, _IONBF, 0);
    return exit_ok;
}

// Refuses a companion file `name` that is the copy itself, under another name by a link: the
// apply would write into what it reads, and change a file that it promises to leave as it is.
int refuse_the_copy_itself(const run_state& state, const std::string& name, const file_info& info,
                           const char* kind) {
    const file_info& copy = state.copy_info;
    if (!info.identified || !copy.identified || info.device != copy.device ||
        info.file_id != copy.file_id) {
        return exit_ok;
    }
    print_error("%s: is %s itself, not its %s file\n", shown(stderr, name).c_str(),
                shown(stderr, state.copy_name).c_str(), kind);
    return exit_unusable;
}

// Opens the parts file and reads a usable block size.
int open_parts(run_state& state) {
    file_info info;
    if (const int status = open_input(state.parts_name, state.parts, info); status != exit_ok) {
        return status;
    }
    if (const int status = check_regular_input(state.parts_name, info); status != exit_ok) {
        return status;
    }
    if (const int status = refuse_the_copy_itself(state, state.parts_name, info, "parts");
        status != exit_ok) {
        return status;
    }
    // The stream is given its buffer: given none, the C library may choose its own size (the
    // system's block size, 4 KiB) and ignore the one asked for.
    state.parts_buffer.reset(allocate_io_buffer(parts_stream_buffer));
    if (!state.parts_buffer) {
        return report_error(state.parts_name, ENOMEM);
    }
    std::setvbuf(state.parts.get(), reinterpret_cast<char*>(state.parts_buffer.get()), _IOFBF,
                 parts_stream_buffer);
    state.reader = start_parts_reader(state.parts.get(), info.size);
    switch (state.reader.fault) {
    case parts_fault::none:
        return exit_ok;
    case parts_fault::read_error:
        return report_error(state.parts_name, state.reader.error);
    case parts_fault::zero_block:
        return report_header_fault(state.parts_name, header_status::zero_block);
    default:
        return report_header_fault(state.parts_name, header_status::too_short);
    }
}

// Opens the checksum file beside the copy and reads its block size; whether it vouches for the
// copy is the apply's to judge. Without it nothing can be checked, so a missing one refuses the
// run, with its error number and a word on --unchecked; run --unchecked, it is never read.
int open_checksums(run_state& state) {
    const std::string checksums_shown = shown(stderr, state.checksum_name);
    if (state.unchecked) {
        print_error("warning: %s not read (--unchecked): nothing could be checked before writing\n",
                    checksums_shown.c_str());
        return exit_ok;
    }
    errno = 0;
    file_handle checksums(open_for_reading(state.checksum_name));
    if (!checksums) {
        const int error = last_error();
        const int status = report_error(state.checksum_name, error);
        if (error == ENOENT) {
            print_error("%s: nothing can be checked without it; --unchecked applies %s without the "
                        "checks\n",
                        checksums_shown.c_str(), shown(stderr, state.parts_name).c_str());
        }
        return status;
    }
    const file_info info = query_open_file(checksums.get());
    if (info.error != 0) {
        return report_error(state.checksum_name, info.error);
    }
    if (const int status = check_regular_input(state.checksum_name, info); status != exit_ok) {
        return status;
    }
    if (const int status = refuse_the_copy_itself(state, state.checksum_name, info, "checksum");
        status != exit_ok) {
        return status;
    }
    state.checksums_size = info.size;
    const header_result header = read_block_size(checksums.get());
    if (header.status == header_status::read_error) {
        return report_error(state.checksum_name, header.error);
    }
    if (header.status == header_status::too_short) {
        return report_header_fault(state.checksum_name, header.status);
    }
    state.checksums_block_size = header.block_size;
    state.checksums = std::move(checksums);
    return exit_ok;
}

// Opens and checks everything before the apply, in the order the user is promised.
int prepare(run_state& state) {
    if (const int status = refuse_companion_names(state); status != exit_ok) {
        return status;
    }
    if (const int status = open_copy(state); status != exit_ok) {
        return status;
    }
    if (const int status = open_parts(state); status != exit_ok) {
        return status;
    }
    if (const int status = open_checksums(state); status != exit_ok) {
        return status;
    }
    state.memory.reset(allocate_io_buffer(apply_memory_size));
    if (!state.memory) {
        return report_error(state.copy_name, ENOMEM);
    }
    return exit_ok;
}

// Prints the progress message and applies; only a terminal gets the percentage behind it.
apply_result apply_with_progress(run_state& state) {
    print("Applying %s (block size = %lu)...", shown(stdout, state.parts_name).c_str(),
          static_cast<unsigned long>(state.reader.block_size));
    progress_display display;
    apply_request request{
        .copy = state.copy.get(),
        .copy_size = state.copy_info.size,
        .parts = &state.reader,
        .checksums = state.checksums.get(),
        .checksums_size = state.checksums_size,
        .checksums_block_size = state.checksums_block_size,
        .size_given = state.size_given,
        .size = state.size,
        .memory = {state.memory.get(), apply_memory_size},
        .progress = {start_progress_line(display), &display},
    };
    const apply_result result = apply_parts(request);
    end_progress_line(display);
    return result;
}

// The reason that "NAME.prt: malformed at byte X: " is followed by.
std::string malformed_reason(const apply_result& result, std::uint32_t block_size) {
    const std::string offset = std::to_string(result.offset);
    switch (result.fault) {
    case parts_fault::cut_offset:
        return "cut inside a record's offset";
    case parts_fault::no_bytes:
        return "the record at offset " + offset + " holds no bytes";
    case parts_fault::off_grid:
        return "offset " + offset + " is no multiple of the block size " +
               std::to_string(block_size);
    case parts_fault::not_ascending:
        return "offset " + offset + " does not follow offset " +
               std::to_string(result.previous_offset);
    default:
        return "the record at offset " + offset + " ends past 4294967295 bytes";
    }
}

// The three files' names as a message on standard error shows them.
struct shown_names {
    std::string copy;
    std::string parts;
    std::string checksums;
};

shown_names shown_on_stderr(const run_state& state) {
    return {shown(stderr, state.copy_name), shown(stderr, state.parts_name),
            shown(stderr, state.checksum_name)};
}

// The refusal of a copy whose count of blocks the checksum file can't vouch for, `tail` behind it.
void print_changed_length(const run_state& state, const apply_result& result,
                          const shown_names& names, const std::string& tail) {
    const auto block_size = static_cast<unsigned long>(state.reader.block_size);
    print_error("%s: changed length since %s was made: its %llu %s make %llu %s of %lu %s, "
                "and %s holds %llu %s%s\n",
                names.copy.c_str(), names.checksums.c_str(),
                static_cast<unsigned long long>(state.copy_info.size),
                plural(state.copy_info.size, "byte", "bytes"),
                static_cast<unsigned long long>(result.copy_blocks),
                plural(result.copy_blocks, "block", "blocks"), block_size,
                plural(block_size, "byte", "bytes"), names.checksums.c_str(),
                static_cast<unsigned long long>(result.stored_checksums),
                plural(result.stored_checksums, "checksum", "checksums"), tail.c_str());
}

// Reports a refusal because the checksum file can't vouch for the parts file or the copy;
// returns false, printing nothing, for a refusal of another kind.
bool report_unvouched(const run_state& state, const apply_result& result,
                      const shown_names& names) {
    const auto offset = static_cast<unsigned long>(result.offset);
    const auto block_size = static_cast<unsigned long>(state.reader.block_size);
    switch (result.failure) {
    case apply_failure::other_block_size:
        print_error("%s: not made from %s: its block size is %lu, the checksum file's %lu\n",
                    names.parts.c_str(), names.checksums.c_str(), block_size,
                    static_cast<unsigned long>(state.checksums_block_size));
        return true;
    case apply_failure::copy_changed_length:
        print_changed_length(state, result, names, "");
        return true;
    case apply_failure::record_unvouched:
        print_changed_length(state, result, names,
                             ", none for the record of " + names.parts + " at offset " +
                                 std::to_string(offset));
        return true;
    case apply_failure::copy_changed:
        print_error("%s: changed since %s was made: %s\n", names.copy.c_str(),
                    names.checksums.c_str(), changed_block_words(result.offset).c_str());
        return true;
    case apply_failure::not_from_checksums:
        print_error("%s: not made from %s: the record at offset %lu has the block's stored "
                    "checksum\n",
                    names.parts.c_str(), names.checksums.c_str(), offset);
        return true;
    default:
        return false;
    }
}

// Reports a refusal of the copy's new length: SIZE that disagrees, or a cut that SIZE must
// confirm; returns false, printing nothing, for a refusal of another kind.
bool report_length_refusal(const run_state& state, const apply_result& result,
                           const shown_names& names) {
    const auto offset = static_cast<unsigned long>(result.offset);
    switch (result.failure) {
    case apply_failure::cut_unconfirmed:
        print_error("%s: its final partial record would cut %s from %llu bytes to %llu %s, and a "
                    "parts file cut short in transfer looks the same; SIZE, the original's length "
                    "that talmerex's warning about a longer copy names, confirms a real cut\n",
                    names.parts.c_str(), names.copy.c_str(),
                    static_cast<unsigned long long>(state.copy_info.size),
                    static_cast<unsigned long long>(result.length),
                    plural(result.length, "byte", "bytes"));
        return true;
    case apply_failure::size_disagrees:
        print_error("size %lu disagrees with %s, whose last record %s\n",
                    static_cast<unsigned long>(state.size), names.parts.c_str(),
                    copy_end_words(result.length).c_str());
        return true;
    case apply_failure::size_unvouched:
        print_error("size %lu disagrees with %s: %s's block at offset %lu, which no record of %s "
                    "replaces, would hold %llu %s whose checksum is not the stored one\n",
                    static_cast<unsigned long>(state.size), names.checksums.c_str(),
                    names.copy.c_str(), offset, names.parts.c_str(),
                    static_cast<unsigned long long>(result.length),
                    plural(result.length, "byte", "bytes"));
        return true;
    default:
        return false;
    }
}

// Reports a failure that the checks found in the inputs, and returns exit_unusable.
int report_refusal(const run_state& state, const apply_result& result) {
    const shown_names names = shown_on_stderr(state);
    if (report_unvouched(state, result, names) || report_length_refusal(state, result, names)) {
        return exit_unusable;
    }
    if (result.failure == apply_failure::parts_malformed) {
        print_error("%s: %s: %s\n", names.parts.c_str(),
                    malformed_at_words(result.position).c_str(),
                    malformed_reason(result, state.reader.block_size).c_str());
        return exit_unusable;
    }
    // A file that ended before its size taken at the start.
    return report_changed_during_run(
        result.failure == apply_failure::parts_changed ? state.parts_name : state.checksum_name);
}

// Reports a failed apply and returns its status.
int report_failure(const run_state& state, const apply_result& result) {
    switch (result.failure) {
    case apply_failure::read_parts:
        return report_error(state.parts_name, result.error);
    case apply_failure::read_checksums:
        return report_error(state.checksum_name, result.error);
    case apply_failure::read_copy:
    case apply_failure::write_copy:
    case apply_failure::resize_copy:
    case apply_failure::sync_copy:
        return report_error(state.copy_name, result.error);
    default:
        return report_refusal(state, result);
    }
}

// Closes the copy, then says "complete" and what the run did; a failure ends the progress line
// bare, so that "complete" stands only for a copy that is on the disk.
int finish_and_report(run_state& state, const apply_result& result) {
    if (result.failure != apply_failure::none) {
        print("\n");
        return report_failure(state, result);
    }
    if (const int error = close_checked(state.copy.release()); error != 0) {
        print("\n");
        return report_error(state.copy_name, error);
    }
    print("complete\n");
    print("%s: %lu %s (%llu %s) written; its length is now %llu %s\n",
          shown(stdout, state.copy_name).c_str(), static_cast<unsigned long>(result.blocks_written),
          plural(result.blocks_written, "block", "blocks"),
          static_cast<unsigned long long>(result.bytes_written),
          plural(result.bytes_written, "byte", "bytes"),
          static_cast<unsigned long long>(result.length), plural(result.length, "byte", "bytes"));
    return finish_standard_output();
}

} // namespace

// The run sequence. Every phase returns exit_ok to go on or the status that ends the run; all
// that can refuse the run is checked before the copy is written.
int run(int argc, char** argv) {
    ignore_broken_pipe();
    ignore_file_size_limit_signal();
    const command_line command = scan_command_line(syntax, argc, argv);
    if (command.action != command_action::run) {
        return answer_command_line(syntax, command);
    }
    run_state state;
    if (const int status = take_operands(state, command); status != exit_ok) {
        return status;
    }
    if (const int status = prepare(state); status != exit_ok) {
        return status;
    }
    const apply_result result = apply_with_progress(state);
    return finish_and_report(state, result);
}
