// talmerex-repair's run sequence: the command line, the two sides started and greeted, their files
// opened, round 1, the whole-file hashes, the strong stage where they differ, and every message
// and exit status of the run. With --server alone it is the server of one side instead.
#include "entry.h"

#include "child_process.h"
#include "command_line.h"
#include "exit_status.h"
#include "platform.h"
#include "progress.h"
#include "remote_operand.h"
#include "repair_client.h"
#include "repair_report.h"
#include "repair_server.h"
#include "report.h"
#include "version.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

const option_spec options[] = {
    {'e', "rsh", true},
    {0, "remote-program", true},
    {'B', "block-size", true},
    {'n', "dry-run", false},
};

const program_syntax syntax{
    .name = "talmerex-repair",
    .operands = "ORIGINAL COPY",
    .first_operand = "ORIGINAL",
    .max_operands = 2,
    .help = "Makes COPY byte-identical to ORIGINAL in place, moving as few bytes as it can. At\n"
            "most one of them may be on another machine, written [USER@]HOST:PATH, reached\n"
            "through the remote shell, which runs this program there. COPY must exist.\n"
            "\n"
            "  -e, --rsh=COMMAND        the remote shell (default: ssh)\n"
            "      --remote-program=PATH  the program run on the other machine\n"
            "                           (default: talmerex-repair)\n"
            "  -B, --block-size=SIZE    round 1's block size, in bytes (K, M or G allowed;\n"
            "                           default: 4096)\n"
            "  -n, --dry-run            find and report what differs; write nothing\n"
            "      --help               show this help and exit\n"
            "      --version            show the version and exit\n"
            "\n"
            "Exit status: 0 when COPY is identical to ORIGINAL (or a dry run ended); the\n"
            "system's error number when a file could not be opened, read or written; 251 when\n"
            "the other side could not be reached, runs another version, or the link was cut;\n"
            "252 when COPY still differs after the strong stage; 253 for a wrong command line;\n"
            "254 for a file that can't be used (not a regular file, 4 GiB or more, changed\n"
            "during the run, a copy that another run holds).\n",
    .options = options,
    .option_count = sizeof options / sizeof options[0],
    .min_operands = 2,
    .second_operand = "COPY",
};

constexpr std::uint32_t default_block_size = 4096;

// What the run holds from one phase to the next.
struct run_state {
    std::vector<std::string> rsh{"ssh"};
    std::string remote_program = "talmerex-repair";
    std::uint32_t block_size = default_block_size;
    bool dry_run = false;
    std::string self; // this program's own file, which serves a local side
    remote_operand original_operand{};
    remote_operand copy_operand{};
    side_names original_names{.role = "original"};
    side_names copy_names{.role = "copy"};
    child_process original_child{};
    child_process copy_child{};
    repair_session session{};
};

const char* plural(std::uint64_t n, const char* one, const char* more) {
    return n == 1 ? one : more;
}

// Takes the options' values.
int take_options(run_state& state, const command_line& command) {
    for (const given_option& option : command.options) {
        const std::string name = option.long_name;
        if (name == "rsh") {
            const std::optional<std::vector<std::string>> words = split_shell_words(option.value);
            if (!words) {
                return report_usage_error(syntax, "remote shell '" + option.value +
                                                      "' has no word or leaves a quote open");
            }
            state.rsh = *words;
        } else if (name == "remote-program") {
            if (option.value.empty()) {
                return report_usage_error(syntax, "the remote program's name is empty");
            }
            state.remote_program = option.value;
        } else if (name == "block-size") {
            const std::optional<std::uint32_t> size = parse_byte_count(option.value, 1, UINT32_MAX);
            if (!size) {
                return report_usage_error(syntax, "block size '" + option.value +
                                                      "' is not a count of bytes from 1 to "
                                                      "4294967295 (with K, M or G allowed)");
            }
            state.block_size = *size;
        } else if (name == "dry-run") {
            state.dry_run = true;
        }
    }
    return exit_ok;
}

// Reads one operand as a local name or [USER@]HOST:PATH.
int take_operand(const std::string& text, remote_operand& operand, side_names& names) {
    operand = parse_remote_operand(text, local_name_style());
    names.operand = text;
    names.host = operand.remote ? operand.host : std::string();
    switch (operand.problem) {
    case operand_problem::none:
        return exit_ok;
    case operand_problem::empty_path:
        return report_usage_error(syntax, "'" + text + "' names a host but no file on it");
    case operand_problem::empty_host:
        return report_usage_error(syntax, "'" + text + "' names a user but no host");
    case operand_problem::option_host:
        break;
    }
    return report_usage_error(syntax, "'" + text + "' names a host that starts with '-'");
}

int take_operands(run_state& state, const command_line& command) {
    if (const int status =
            take_operand(command.operands[0], state.original_operand, state.original_names);
        status != exit_ok) {
        return status;
    }
    if (const int status = take_operand(command.operands[1], state.copy_operand, state.copy_names);
        status != exit_ok) {
        return status;
    }
    if (state.original_operand.remote && state.copy_operand.remote) {
        return report_usage_error(syntax, "ORIGINAL and COPY are both remote; one must be local");
    }
    return exit_ok;
}

// How a child that ended before it answered ended, in words.
std::string ending_text(child_process& child, const side_names& names) {
    const child_ending ending = wait_child_process(child);
    const std::string what = names.host.empty() ? "the server" : "the remote shell";
    if (ending.error != 0) {
        return what + " could not be waited for: " + std::strerror(ending.error);
    }
    if (ending.signal != 0) {
        return what + " was ended by signal " + std::to_string(ending.signal);
    }
    return what + " ended with status " + std::to_string(ending.status);
}

// Starts one side's server: through the remote shell on its host, or this program itself.
int start_side(run_state& state, const remote_operand& operand, const side_names& names,
               child_process& child, repair_side& side) {
    const std::vector<std::string> argv =
        operand.remote ? remote_shell_argv(state.rsh, operand.host, state.remote_program)
                       : std::vector<std::string>{state.self, "--server"};
    child = start_child_process(argv);
    if (child.error != 0) {
        return report_unreachable(names,
                                  shown(stderr, argv[0]) + ": " + std::strerror(child.error));
    }
    side.link.in = child.from_child;
    side.link.out = child.to_child;
    return exit_ok;
}

// Greets a side: both must speak this version. A side that ends first was never reached.
int greet(run_state& state, repair_side& side, child_process& child, const side_names& names) {
    std::string theirs;
    bool same = false;
    const repair_fault fault = say_hello(side, version, theirs, same);
    if (failed(fault)) {
        if (fault.link.status == link_status::cut ||
            (fault.link.status == link_status::write_failed && fault.error == EPIPE)) {
            return report_unreachable(names, ending_text(child, names));
        }
        if (fault.link.status == link_status::malformed) {
            return report_not_a_server(names);
        }
        return report_repair_fault(fault, state.original_names, state.copy_names);
    }
    return same ? exit_ok : report_other_version(names, theirs);
}

// Starts and greets both sides and has each open its file.
int open_sides(run_state& state) {
    repair_session& session = state.session;
    if (const int status = start_side(state, state.original_operand, state.original_names,
                                      state.original_child, session.original);
        status != exit_ok) {
        return status;
    }
    if (const int status =
            start_side(state, state.copy_operand, state.copy_names, state.copy_child, session.copy);
        status != exit_ok) {
        return status;
    }
    session.counted = state.copy_operand.remote ? &session.copy.link : &session.original.link;
    // Only a terminal shows a percentage, so only there do the sides tell how far they got.
    const bool progress = is_terminal(stdout);
    // Where the original is remote, the local copy's checksum pass runs while the remote shell
    // connects.
    const bool copy_first = state.original_operand.remote;
    for (const bool copy_side : {copy_first, !copy_first}) {
        repair_side& side = copy_side ? session.copy : session.original;
        if (const int status =
                greet(state, side, copy_side ? state.copy_child : state.original_child,
                      copy_side ? state.copy_names : state.original_names);
            status != exit_ok) {
            return status;
        }
        const std::string& path = copy_side ? state.copy_operand.path : state.original_operand.path;
        repair_fault fault = open_side(side, path, !copy_side || state.dry_run, progress);
        if (!failed(fault) && copy_side && copy_first) {
            fault = ask_checksums(session, state.block_size);
        }
        if (failed(fault)) {
            return report_repair_fault(fault, state.original_names, state.copy_names);
        }
    }
    return exit_ok;
}

// The percentage behind round 1's line on a terminal, through round 1 and the hashes of both
// ends: each side tells the bytes of its file done in its session so far (its checksum pass or
// scan, then its hash); the display counts a quarter of them, since it counts in 32 bits.
struct round_progress {
    progress_display display{};
    std::uint64_t total = 0;
    std::uint64_t copy_done = 0;
    std::uint64_t original_done = 0;
};

void show_round_progress(round_progress& progress) {
    const std::uint64_t done =
        std::min(progress.copy_done + progress.original_done, progress.total);
    show_progress(&progress.display, static_cast<std::uint32_t>(done / 4));
}

void copy_side_progress(void* context, std::uint64_t done) {
    auto& progress = *static_cast<round_progress*>(context);
    progress.copy_done = done;
    show_round_progress(progress);
}

void original_side_progress(void* context, std::uint64_t done) {
    auto& progress = *static_cast<round_progress*>(context);
    progress.original_done = done;
    show_round_progress(progress);
}

// What round 1 and the hashes after it found.
struct first_pass {
    round_result round{};
    hashes_result hashes{};
};

// Prints the head of round 1's line, runs the round and, where it succeeded, the hashes of both
// ends, a percentage behind the line on a terminal, erased again before the line goes on.
first_pass round_with_progress(run_state& state) {
    repair_session& session = state.session;
    print("Round 1, block size %lu: ", static_cast<unsigned long>(state.block_size));
    // The copy is read for its checksums and its hash, the original for its scan and its hash;
    // after the apply the copy has the original's length.
    const std::uint64_t copy_after = state.dry_run ? session.copy.size : session.original.size;
    round_progress progress{.total = session.copy.size + copy_after + 2 * session.original.size};
    if (start_progress_line(progress.display, static_cast<std::uint32_t>(progress.total / 4))) {
        session.copy.link.progress = copy_side_progress;
        session.copy.link.progress_context = &progress;
        session.original.link.progress = original_side_progress;
        session.original.link.progress_context = &progress;
    }
    first_pass pass{.round = run_first_round(session, state.block_size, state.dry_run)};
    if (!failed(pass.round.fault)) {
        pass.hashes = compare_whole_hashes(session);
    }
    for (repair_link* link : {&session.copy.link, &session.original.link}) {
        link->progress = nullptr;
        link->progress_context = nullptr;
    }
    end_progress_line(progress.display);
    return pass;
}

void report_round(const round_result& round) {
    print("%lu %s; %llu bytes sent, %llu bytes received\n",
          static_cast<unsigned long>(round.blocks_found),
          plural(round.blocks_found, "block differs", "blocks differ"),
          static_cast<unsigned long long>(round.bytes_sent),
          static_cast<unsigned long long>(round.bytes_received));
}

void report_strong(const strong_result& strong) {
    print("Strong stage: %lu of %lu %s of %lu bytes and %lu %s of %lu bytes in them differ; "
          "%llu bytes sent, %llu bytes received\n",
          static_cast<unsigned long>(strong.ranges_differing),
          static_cast<unsigned long>(strong.ranges), plural(strong.ranges, "range", "ranges"),
          static_cast<unsigned long>(strong_range_size),
          static_cast<unsigned long>(strong.blocks_differing),
          plural(strong.blocks_differing, "block", "blocks"),
          static_cast<unsigned long>(strong_block_size),
          static_cast<unsigned long long>(strong.bytes_sent),
          static_cast<unsigned long long>(strong.bytes_received));
}

// Round 1, the hashes, and the strong stage where they differ; then what came of it.
int repair(run_state& state) {
    repair_session& session = state.session;
    const std::string copy = shown(stdout, state.copy_names.operand);
    const std::string original = shown(stdout, state.original_names.operand);
    print("Repairing %s from %s%s\n", copy.c_str(), original.c_str(),
          state.dry_run ? " (dry run: nothing is written)" : "");
    const first_pass pass = round_with_progress(state);
    if (failed(pass.round.fault)) {
        print("\n");
        return report_repair_fault(pass.round.fault, state.original_names, state.copy_names);
    }
    report_round(pass.round);
    hashes_result hashes = pass.hashes;
    if (failed(hashes.fault)) {
        return report_repair_fault(hashes.fault, state.original_names, state.copy_names);
    }
    if (!hashes.equal) {
        const strong_result strong = run_strong_stage(session, state.dry_run);
        if (failed(strong.fault)) {
            return report_repair_fault(strong.fault, state.original_names, state.copy_names);
        }
        report_strong(strong);
        if (state.dry_run) {
            print("%s differs from %s (%llu bytes, the original %llu); nothing was written\n",
                  copy.c_str(), original.c_str(),
                  static_cast<unsigned long long>(hashes.copy_length),
                  static_cast<unsigned long long>(hashes.original_length));
            return finish_standard_output();
        }
        hashes = compare_whole_hashes(session);
        if (failed(hashes.fault)) {
            return report_repair_fault(hashes.fault, state.original_names, state.copy_names);
        }
    }
    if (!hashes.equal) {
        finish_standard_output();
        print_error("%s still differs from %s: XXH3-128 %s, the original's %s\n",
                    shown(stderr, state.copy_names.operand).c_str(),
                    shown(stderr, state.original_names.operand).c_str(),
                    hash_hex(hashes.copy).c_str(), hash_hex(hashes.original).c_str());
        return exit_still_differs;
    }
    print("%s is identical to %s: %llu %s, XXH3-128 %s\n", copy.c_str(), original.c_str(),
          static_cast<unsigned long long>(hashes.copy_length),
          plural(hashes.copy_length, "byte", "bytes"), hash_hex(hashes.copy).c_str());
    return finish_standard_output();
}

// Lets both sides go: each that is still linked is told the client is done, then waited for.
void end_sides(run_state& state) {
    for (auto [child, side] : {std::pair{&state.original_child, &state.session.original},
                               std::pair{&state.copy_child, &state.session.copy}}) {
        if (child->to_child) {
            send_frame(side->link, frame_type::quit);
        }
        if (child->handle != -1) {
            wait_child_process(*child);
        }
        side->link = {};
    }
}

// The server of one side, on standard input and output.
int serve() {
    use_binary_standard_streams();
    ignore_broken_pipe();
    ignore_file_size_limit_signal();
    return serve_repair(stdin, stdout, version) == serve_end::done ? exit_ok : exit_link;
}

} // namespace

// The run sequence. Every phase returns exit_ok to go on or the status that ends the run.
int run(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--server") {
        return serve();
    }
    ignore_broken_pipe();
    const command_line command = scan_command_line(syntax, argc, argv);
    if (command.action != command_action::run) {
        return answer_command_line(syntax, command);
    }
    run_state state{.self = own_executable_path(argv[0])};
    if (const int status = take_options(state, command); status != exit_ok) {
        return status;
    }
    if (const int status = take_operands(state, command); status != exit_ok) {
        return status;
    }
    int status = open_sides(state);
    if (status == exit_ok) {
        status = repair(state);
    }
    end_sides(state);
    return status;
}
