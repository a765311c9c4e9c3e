// The command line that the programs of the set share: options --help, --version and --, then
// operands, and counts of bytes with an optional binary suffix. A program may take options of its
// own, in the conventions of coreutils: a short one "-x", several together ("-nx"), a value after
// it ("-x VALUE", "-xVALUE"), and a long one "--name", with a value "--name=VALUE" or
// "--name VALUE". Every argument is used as typed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An option of a program's own.
struct option_spec {
    char short_name;       // 'x' for "-x", or 0 for none
    const char* long_name; // "name" for "--name"
    bool takes_value;
};

// What a program is called and takes, for its usage, its --help and its --version.
struct program_syntax {
    const char* name;          // the program's name, which starts each of its usage messages
    const char* operands;      // as the usage line shows them, e.g. "COPY [BLOCK_SIZE]"
    const char* first_operand; // the one operand that must be given, named when it is missing
    std::size_t max_operands;  // operands beyond this many are too many
    const char* help;          // what --help prints after the usage line: lines, each ended
    // The program's own options; with none, "[OPTIONS]" is left out of the usage line.
    const option_spec* options = nullptr;
    std::size_t option_count = 0;
    // At least this many operands; when only the first is given, the second is named missing.
    std::size_t min_operands = 1;
    const char* second_operand = nullptr;
};

// An option as given: its long name and, where it takes one, its value.
struct given_option {
    const char* long_name;
    std::string value;
};

enum class command_action {
    run,         // the operands are there to be used
    help,        // --help came first
    version,     // --version came first
    usage_error, // `reason` says what is wrong
};

struct command_line {
    command_action action = command_action::run;
    std::vector<std::string> operands;
    std::vector<given_option> options{}; // in the order given
    std::string reason;
};

// Reads the arguments behind the program's name. Options may stand anywhere before "--", which
// makes every argument behind it an operand; "-" alone is an operand (a file name). The first of
// --help, --version or an unknown option (any other argument that starts with "-") decides the
// action; otherwise the number of operands must lie between syntax.min_operands and
// syntax.max_operands.
command_line scan_command_line(const program_syntax& syntax, int argc, char** argv);

// True when the program's own option `long_name` (without its "--") was given.
bool option_given(const command_line& command, std::string_view long_name);

// A count of bytes: decimal digits only (no sign, blank or other base), optionally followed by
// exactly one of K, M or G (1024, 1024^2, 1024^3). The value after the multiplication must lie in
// [min, max]; a count of any length is judged without overflow. Empty when it is no such count.
std::optional<std::uint32_t> parse_byte_count(std::string_view text, std::uint32_t min,
                                              std::uint32_t max);

// The three lines that a wrong command line prints on standard error:
// "NAME: REASON", the usage line and "Try 'NAME --help' for more information.".
std::string usage_error_text(const program_syntax& syntax, std::string_view reason);

// Prints usage_error_text on standard error and returns exit_usage.
int report_usage_error(const program_syntax& syntax, std::string_view reason);

// Answers a command line whose action is not `run`: prints the help or the version on standard
// output, or the usage error on standard error, and returns the exit status.
int answer_command_line(const program_syntax& syntax, const command_line& command);
