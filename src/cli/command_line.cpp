// The shared command line: the option scan, the count parser and the usage texts.
#include "command_line.h"

#include "exit_status.h"
#include "report.h"
#include "version.h"

namespace {

// Multiplier of a count's suffix, empty for anything but "", "K", "M" or "G".
std::optional<std::uint64_t> suffix_multiplier(std::string_view suffix) {
    if (suffix.empty()) {
        // A count without a suffix is multiplied by 1, so "512" stays 512. The match is exact and
        // case-sensitive: "k" and "KB" end at nullopt.
        return 1;
    }
    if (suffix == "K") {
        return std::uint64_t{1} << 10;
    }
    if (suffix == "M") {
        return std::uint64_t{1} << 20;
    }
    if (suffix == "G") {
        return std::uint64_t{1} << 30;
    }
    return std::nullopt;
}

// With no options of its own and the operands "COPY [BLOCK_SIZE]", a program gets "Usage: NAME
// [--] COPY [BLOCK_SIZE]" and a line end.
std::string usage_line(const program_syntax& syntax) {
    return std::string("Usage: ") + syntax.name + (syntax.option_count != 0 ? " [OPTIONS]" : "") +
           " [--] " + syntax.operands + "\n";
}

// Only the full name matches; an abbreviated one is unknown. The result points into the program's
// own option table, null when nothing matches.
const option_spec* find_long(const program_syntax& syntax, std::string_view name) {
    for (std::size_t i = 0; i < syntax.option_count; ++i) {
        if (name == syntax.options[i].long_name) {
            return &syntax.options[i];
        }
    }
    return nullptr;
}

// An option without a short form has 0 here, which no character of an argument can equal, since a
// zero byte ends the argument.
const option_spec* find_short(const program_syntax& syntax, char name) {
    for (std::size_t i = 0; i < syntax.option_count; ++i) {
        if (syntax.options[i].short_name == name) {
            return &syntax.options[i];
        }
    }
    return nullptr;
}

// Makes the command a usage error for `reason`. Returns false, which the option readers pass on.
bool refuse(command_line& command, std::string reason) {
    // Options and operands gathered so far stay in the command, so the action has to be looked at
    // before they are used.
    command.action = command_action::usage_error;
    command.reason = std::move(reason);
    return false;
}

// Takes "--name" or "--name=VALUE" (the value perhaps the next argument, at `i`); false with the
// reason when it is no option of the program's or its value is wrong.
bool take_long(const program_syntax& syntax, command_line& command, std::string_view argument,
               int argc, char** argv, int& i) {
    // The first "=" splits, so a value may hold more of them: for "--name=a=b" it stands at 6, the
    // name is the 4 characters from 2, and the value is "a=b".
    const std::size_t equals = argument.find('=');
    const std::string_view name =
        argument.substr(2, equals == std::string_view::npos ? std::string_view::npos : equals - 2);
    const option_spec* option = find_long(syntax, name);
    if (!option) {
        return refuse(command, "unknown option '" + std::string(argument) + "'");
    }
    const std::string shown = "--" + std::string(name);
    if (!option->takes_value) {
        // Even an empty value, as in "--name=", is refused for an option that takes none.
        if (equals != std::string_view::npos) {
            return refuse(command, "option '" + shown + "' doesn't allow an argument");
        }
        command.options.push_back({option->long_name, {}});
        return true;
    }
    if (equals != std::string_view::npos) {
        command.options.push_back({option->long_name, std::string(argument.substr(equals + 1))});
        return true;
    }
    if (i + 1 >= argc) {
        return refuse(command, "option '" + shown + "' requires an argument");
    }
    // `i` is the scan's own index, so advancing it keeps the value from being read again as an
    // argument. The value is taken whatever it looks like, even "--" or "--help".
    command.options.push_back({option->long_name, argv[++i]});
    return true;
}

// "-x" for the short option x.
std::string short_name(char name) {
    std::string text = "-";
    text += name;
    return text;
}

// Takes a cluster of short options, "-nx" or "-xVALUE" (the value perhaps the next argument).
bool take_short(const program_syntax& syntax, command_line& command, std::string_view argument,
                int argc, char** argv, int& i) {
    // Starts behind the "-". Options without a value are taken one after another, until the first
    // that takes one claims the rest: with such an x, "-nx5" gives n and then x with "5".
    for (std::size_t at = 1; at < argument.size(); ++at) {
        const option_spec* option = find_short(syntax, argument[at]);
        if (!option) {
            return refuse(command, "unknown option '" + short_name(argument[at]) + "'");
        }
        if (!option->takes_value) {
            command.options.push_back({option->long_name, {}});
            continue;
        }
        if (at + 1 < argument.size()) {
            command.options.push_back({option->long_name, std::string(argument.substr(at + 1))});
        } else if (i + 1 < argc) {
            command.options.push_back({option->long_name, argv[++i]});
        } else {
            return refuse(command,
                          "option '" + short_name(argument[at]) + "' requires an argument");
        }
        // The value used up the rest of the cluster, so no character of it may be looked up as an
        // option.
        return true;
    }
    return true;
}

} // namespace

command_line scan_command_line(const program_syntax& syntax, int argc, char** argv) {
    command_line command;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // The length test sends "" and "-" to the operands and makes argument[1] safe to read
        // below. Once "--" was seen, a second "--" is an operand too.
        if (options_ended || argument.size() < 2 || argument[0] != '-') {
            command.operands.emplace_back(argument);
        } else if (argument == "--") {
            options_ended = true;
        } else if (argument == "--help") {
            command.action = command_action::help;
            // Returning here skips the operand count, so --help works with no operands given.
            return command;
        } else if (argument == "--version") {
            command.action = command_action::version;
            return command;
        } else if (syntax.option_count != 0) {
            const bool taken = argument[1] == '-'
                                   ? take_long(syntax, command, argument, argc, argv, i)
                                   : take_short(syntax, command, argument, argc, argv, i);
            if (!taken) {
                return command;
            }
        } else {
            refuse(command, "unknown option '" + std::string(argument) + "'");
            return command;
        }
    }
    // Reached only when no argument ended the scan early. The empty case comes first, so
    // second_operand is read only with at least one operand present; a program that sets
    // min_operands above 1 must set it too, as a null pointer can't be made into text.
    if (command.operands.empty()) {
        refuse(command, std::string("missing ") + syntax.first_operand);
    } else if (command.operands.size() < syntax.min_operands) {
        refuse(command, std::string("missing ") + syntax.second_operand);
    } else if (command.operands.size() > syntax.max_operands) {
        refuse(command, "too many arguments");
    }
    return command;
}

bool option_given(const command_line& command, std::string_view long_name) {
    for (const given_option& given : command.options) {
        if (long_name == given.long_name) {
            return true;
        }
    }
    return false;
}

// Reads digits, then takes all that is left as the suffix: "4K" gives 4, then "K", then 4096.
std::optional<std::uint32_t> parse_byte_count(std::string_view text, std::uint32_t min,
                                              std::uint32_t max) {
    std::size_t digits = 0;
    std::uint64_t value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        // value <= max < 2^32 before each step, so the step can't overflow 64 bits.
        value = value * 10 + static_cast<std::uint64_t>(text[digits] - '0');
        // No multiplier is below 1, so a value already above max can't come back into range. Min
        // has to wait for the suffix: "1K" is fine for a min of 512, though its 1 is not.
        if (value > max) {
            return std::nullopt;
        }
        ++digits;
    }
    const std::optional<std::uint64_t> multiplier = suffix_multiplier(text.substr(digits));
    // The digit test is needed beside the suffix test: "" has a valid empty suffix, and "K" a
    // valid multiplier.
    if (digits == 0 || !multiplier) {
        return std::nullopt;
    }
    value *= *multiplier; // below 2^32 * 2^30
    if (value < min || value > max) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::string usage_error_text(const program_syntax& syntax, std::string_view reason) {
    return std::string(syntax.name) + ": " + std::string(reason) + "\n" + usage_line(syntax) +
           "Try '" + syntax.name + " --help' for more information.\n";
}

int report_usage_error(const program_syntax& syntax, std::string_view reason) {
    // The text goes in as an argument of "%s", not as the format, because the reason can quote
    // what the user typed, "%" included.
    print_error("%s", usage_error_text(syntax, reason).c_str());
    return exit_usage;
}

int answer_command_line(const program_syntax& syntax, const command_line& command) {
    switch (command.action) {
    case command_action::usage_error:
        return report_usage_error(syntax, command.reason);
    case command_action::help:
        print("%s\n%s", usage_line(syntax).c_str(), syntax.help);
        break;
    case command_action::version:
        print("%s %s\n", syntax.name, version);
        break;
    case command_action::run:
        // Nothing is printed for `run`, so there is nothing to flush.
        return exit_ok;
    }
    // Help and version both end here, so output that could not be delivered turns into an error
    // status instead of success.
    return finish_standard_output();
}
