// talmerex-repair's run sequence: the command line, the two sides started and greeted, their files
// opened, round 1, the whole-file hashes, the strong stage where they differ, and every message
// and exit status of the run. With --server alone it is the server of one side instead.
#include "entry.h"

#include "child_process.h"
#include "command_line.h"
#include "exit_status.h"
#include "handles.h"
#include "link_watch.h"
#include "platform.h"
#include "progress.h"
#include "remote_operand.h"
#include "repair_client.h"
#include "repair_report.h"
#include "repair_server.h"
#include "report.h"
#include "version.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

const option_spec options[] = {
    {'e', "rsh", true},          // the remote shell
    {0, "remote-program", true}, // what it runs there
    {'B', "block-size", true},   // round 1's block size
    {'n', "dry-run", false},     // write nothing
    {0, "timeout", true},        // rsync's name and meaning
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
            "      --timeout=SECONDS    end the run when nothing moves on the link for that\n"
            "                           long (default: no time-out)\n"
            "      --help               show this help and exit\n"
            "      --version            show the version and exit\n"
            "\n"
            "Exit status: 0 when COPY is identical to ORIGINAL (or a dry run ended); the\n"
            "system's error number when a file could not be opened, read or written; 251 when\n"
            "the other side could not be reached, runs another version, or the link was cut\n"
            "or moved nothing for the --timeout; 252 when COPY still differs after the\n"
            "strong stage; 253 for a wrong command line; 254 for a file that can't be used\n"
            "(not a regular file, 4 GiB or more, changed during the run, a copy that another\n"
            "run holds).\n",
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
    unsigned timeout = 0; // seconds; 0 for none
    std::string self;     // this program's own file, which serves a local side
    remote_operand original_operand{};
    remote_operand copy_operand{};
    side_names original_names{.role = "original"};
    side_names copy_names{.role = "copy"};
    child_process original_child{};
    child_process copy_child{};
    repair_session session{};
    link_watch watch{}; // with a timeout, over both links
};

const char* plural(std::uint64_t n, const char* one, const char* more) {
    return n == 1 ? one : more;
}

// A count of seconds as --timeout takes it: decimal digits alone, at most what an int holds.
std::optional<unsigned> parse_seconds(const std::string& text) {
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const unsigned long long value = std::stoull(text);
    if (value > 2147483647ULL) {
        return std::nullopt;
    }
    return static_cast<unsigned>(value);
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
        } else if (name == "timeout") {
            const std::optional<unsigned> seconds = parse_seconds(option.value);
            if (!seconds) {
                return report_usage_error(syntax, "timeout '" + option.value +
                                                      "' is not a count of seconds from 0 to "
                                                      "2147483647");
            }
            state.timeout = *seconds;
        }
    }
    return exit_ok;
}

// True when a local file of the name `text` exists: it opens for reading, or this user may not
// read it. Opening never waits, not even for a FIFO.
bool local_file_exists(const std::string& text) {
    errno = 0;
    const file_handle file(open_for_reading(text));
    return file || errno == EACCES;
}

// Reads one operand as a local name or [USER@]HOST:PATH.
int take_operand(const std::string& text, remote_operand& operand, side_names& names) {
    operand = parse_remote_operand(text, local_name_style());
    names.operand = text;
    names.host = operand.remote ? operand.host : std::string();
    names.local_file_too = operand.remote && local_file_exists(text);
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

// A child that closed the link has a few seconds to end by itself before it is ended.
constexpr int closed_link_grace_milliseconds = 5000;

// How a child that ended before it answered ended, in words. A remote shell's 127 is a shell's
// status for a command it could not find, so the words add where the program is looked for.
std::string ending_text(child_process& child, const side_names& names,
                        const std::string& remote_program) {
    const child_ending ending = end_child_process(child, closed_link_grace_milliseconds);
    const std::string what = names.host.empty() ? "the server" : "the remote shell";
    if (ending.error != 0) {
        return what + " could not be waited for: " + std::strerror(ending.error);
    }
    if (ending.signal != 0) {
        return what + " was ended by signal " + std::to_string(ending.signal);
    }
    std::string text = what + " ended with status " + std::to_string(ending.status);
    if (!names.host.empty() && ending.status == 127) {
        text += ": is " + shown(stderr, remote_program) +
                " on the remote PATH? --remote-program=PATH names another";
    }
    return text;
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
    if (state.timeout != 0) {
        watch_child(state.watch, child.handle);
        side.link.watch = &state.watch;
    }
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
            // The child is waited for now: the watch must not end it any more.
            stop_link_watch(state.watch);
            return report_unreachable(names, ending_text(child, names, state.remote_program));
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
    // Only a terminal shows a percentage, so only there do the sides tell how far they got; and
    // under a timeout, so that a long request moves the link while it runs.
    const bool progress = is_terminal(stdout) || state.timeout != 0;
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
        const remote_operand& operand = copy_side ? state.copy_operand : state.original_operand;
        repair_fault fault =
            open_side(side, operand.path, !copy_side || state.dry_run, progress, operand.remote);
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
// scan, then its hash), and the display shows their sum against the work of both.
struct round_progress;

// One side's part in it: the bytes that side has told.
struct side_progress {
    round_progress* round = nullptr;
    std::uint64_t done = 0;
};

struct round_progress {
    progress_display display{};
    std::uint64_t total = 0;
    side_progress copy{};
    side_progress original{};
};

// The callback of each side's link: what the side told, over the whole round, on the screen. The
// total that the link passes, the reads asked for so far, is the side's own; the round's counts
// both.
void show_side_progress(void* context, std::uint64_t done, std::uint64_t /*total*/) {
    auto& side = *static_cast<side_progress*>(context);
    side.done = done;
    round_progress& round = *side.round;
    show_progress(&round.display, round.copy.done + round.original.done, round.total);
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
    // after the apply (or, in a dry run, as the apply would leave it) the copy has the original's
    // length.
    round_progress progress{.total = session.copy.size + 3 * session.original.size};
    progress.copy.round = &progress;
    progress.original.round = &progress;
    if (start_progress_line(progress.display)) {
        session.copy.link.progress = {show_side_progress, &progress.copy};
        session.original.link.progress = {show_side_progress, &progress.original};
    }
    first_pass pass{.round = run_first_round(session, state.block_size)};
    if (!failed(pass.round.fault)) {
        pass.hashes = compare_whole_hashes(session);
    }
    for (repair_link* link : {&session.copy.link, &session.original.link}) {
        link->progress = {};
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
    // A dry run's copy is seen as round 1 would leave it from then on; its own length is this.
    const std::uint64_t copy_length = session.copy.size;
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
    const bool dry_run_differs = state.dry_run && (!hashes.equal || pass.round.blocks_found != 0 ||
                                                   copy_length != hashes.original_length);
    if (!hashes.equal) {
        const strong_result strong = run_strong_stage(session);
        if (failed(strong.fault)) {
            return report_repair_fault(strong.fault, state.original_names, state.copy_names);
        }
        report_strong(strong);
    }
    if (dry_run_differs) {
        print("%s differs from %s (%llu bytes, the original %llu); nothing was written\n",
              copy.c_str(), original.c_str(), static_cast<unsigned long long>(copy_length),
              static_cast<unsigned long long>(hashes.original_length));
        return finish_standard_output();
    }
    if (!hashes.equal) {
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

// How long a side that was told the client is done has to end by itself, and after a failure
// how long one whose link is closed has: neither may keep the run waiting.
constexpr int quit_grace_milliseconds = 10000;
constexpr int failure_grace_milliseconds = 2000;

// Lets both sides go. After a run that kept the link in step (`in_step`), each that is still
// linked is told the client is done; after a failure nothing more is sent, since the other side
// may be in the middle of a stream or no longer read. Either way the link is closed, and a side
// that does not end by itself soon after is ended.
void end_sides(run_state& state, bool in_step) {
    for (auto [child, side] : {std::pair{&state.original_child, &state.session.original},
                               std::pair{&state.copy_child, &state.session.copy}}) {
        if (in_step && child->to_child) {
            send_frame(side->link, frame_type::quit);
        }
        end_child_process(*child, in_step ? quit_grace_milliseconds : failure_grace_milliseconds);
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
    if (state.timeout != 0) {
        start_link_watch(state.watch, state.timeout);
    }
    int status = open_sides(state);
    if (status == exit_ok) {
        status = repair(state);
    }
    stop_link_watch(state.watch);
    end_sides(state, status == exit_ok || status == exit_still_differs);
    return status;
}
