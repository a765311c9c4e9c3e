// The shared command line: the count parser, the option scan and the usage texts.
#include "command_line.h"

#include "exit_status.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

// The largest value the parser's result type holds, 2^32 - 1. As the upper bound it leaves the
// width of the result as the only ceiling: "4194303K" is 4294966272 and fits, while "4194304K" is
// exactly 2^32 and is refused.
constexpr std::uint32_t max_u32 = 4294967295u;

// One text with the range it is parsed against. An `expected` of nullopt stands for a refusal, so
// one comparison covers both outcomes.
struct count_case {
    const char* text;
    std::uint32_t min;
    std::uint32_t max;
    std::optional<std::uint32_t> expected;
};

// Both ends of the range are inclusive: 10 and 20 pass in 10..20, 9 and 21 don't. Leading zeros
// neither switch to octal nor count towards an overflow, so "007" is 7 and a thirty-digit text
// ending in 12 is 12.
TEST(parse_byte_count, takes_decimal_digits_with_one_binary_suffix_within_the_range) {
    const count_case cases[] = {
        {"4096", 1, max_u32, 4096},
        {"1", 1, max_u32, 1},
        {"0", 0, max_u32, 0},
        {"0K", 0, max_u32, 0},
        {"007", 1, max_u32, 7},
        {"1K", 1, max_u32, 1024},
        {"3M", 1, max_u32, 3u << 20},
        {"3G", 1, max_u32, 3u << 30},
        {"4294967295", 1, max_u32, max_u32},
        {"4194303K", 1, max_u32, 4194303u * 1024},
        {"000000000000000000000000000012", 1, max_u32, 12},
        // At the edges of a narrower range.
        {"9", 10, 20, std::nullopt},
        {"10", 10, 20, 10},
        {"20", 10, 20, 20},
        {"21", 10, 20, std::nullopt},
    };
    for (const count_case& c : cases) {
        EXPECT_EQ(parse_byte_count(c.text, c.min, c.max), c.expected) << c.text;
    }
}

// The minimum is 1 here, so "0" is refused by the range and not by its form. 2^64 + 1 is the
// telling overflow: wrapped to 64 bits it would be 1, which lies inside the range.
TEST(parse_byte_count, refuses_anything_else_and_every_overflow) {
    const char* refused[] = {
        "", "0", "K", "-1", "+1", " 1", "1 ", "0x10", "1.5", "1e3", "1k", "1m", "1g", "1KB", "1KK",
        "1T", "1B", "4G", "4294967296", "4194304K", "4096M",
        // Overflow on the way: 2^64 + 1 and beyond would wrap an unchecked 64-bit value.
        "18446744073709551617", "99999999999999999999999999999999", "18446744073709551616G"};
    for (const char* text : refused) {
        // The quotes keep the empty text and those with a blank at either end recognisable in a
        // failure message.
        EXPECT_EQ(parse_byte_count(text, 1, max_u32), std::nullopt) << "'" << text << "'";
    }
    // A NUL inside the text ends no count early.
    EXPECT_EQ(parse_byte_count(std::string_view("12\0", 3), 1, max_u32), std::nullopt);
}

// Names no options of its own, yet the scan must still know --help and --version with it.
const program_syntax syntax{"prog", "COPY [SIZE]", "COPY", 2, "help text\n"};

// Lays the arguments out as main gets them, the program's name first. `args` is taken by value
// because argv needs writable strings; they end with the call, so what callers read from the
// result can't point into them.
command_line scan(std::vector<std::string> args, const program_syntax& with = syntax) {
    std::vector<char*> argv{const_cast<char*>("prog")};
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    // argv ends with a null pointer that argc leaves out: {"copy"} makes three entries and an argc
    // of 2.
    argv.push_back(nullptr);
    return scan_command_line(with, static_cast<int>(argv.size() - 1), argv.data());
}

// `operands` holds what was gathered up to the point where the scan stopped, so it is checked for
// failed scans too.
struct scan_case {
    std::vector<std::string> args;
    command_action action;
    std::vector<std::string> operands;
    std::string reason;
};

// The first argument that settles the action ends the scan: "--help --bogus" is help, "--bogus
// --help" an error, and the operands after --version are never counted as too many. Only the first
// "--" is dropped; a later one is an operand.
TEST(scan_command_line, tells_options_from_operands_in_order) {
    using enum command_action;
    // The last case is a two-byte UTF-8 character after the dash: the message must quote it whole,
    // not cut after its first byte.
    const scan_case cases[] = {
        {{"copy"}, run, {"copy"}, ""},
        {{"copy", "4K"}, run, {"copy", "4K"}, ""},
        {{"-"}, run, {"-"}, ""},
        {{"--", "-odd"}, run, {"-odd"}, ""},
        {{"--", "--help", "--"}, run, {"--help", "--"}, ""},
        {{"copy", "--", "-1"}, run, {"copy", "-1"}, ""},
        {{}, usage_error, {}, "missing COPY"},
        {{"--"}, usage_error, {}, "missing COPY"},
        {{"a", "b", "c"}, usage_error, {"a", "b", "c"}, "too many arguments"},
        {{"--help"}, help, {}, ""},
        {{"copy", "--version", "x", "y"}, version, {"copy"}, ""},
        {{"--help", "--bogus"}, help, {}, ""},
        {{"--bogus", "--help"}, usage_error, {}, "unknown option '--bogus'"},
        {{"copy", "-x"}, usage_error, {"copy"}, "unknown option '-x'"},
        {{"-1"}, usage_error, {}, "unknown option '-1'"},
        {{"--he"}, usage_error, {}, "unknown option '--he'"},
        {{"--help=1"}, usage_error, {}, "unknown option '--help=1'"},
        {{"-\xd0\x96"}, usage_error, {}, "unknown option '-\xd0\x96'"},
    };
    for (const scan_case& c : cases) {
        const command_line command = scan(c.args);
        // front() on an empty vector is undefined, hence the substitute name.
        const std::string shown = c.args.empty() ? "(none)" : c.args.front();
        EXPECT_EQ(command.action, c.action) << shown;
        EXPECT_EQ(command.operands, c.operands) << shown;
        EXPECT_EQ(command.reason, c.reason) << shown;
    }
}

// A program's own options, in coreutils' forms; two operands required.
const option_spec own_options[] = {{'e', "rsh", true}, {0, "program", true}, {'n', "dry", false}};
// `option_count` must match the length of `own_options`, since the pointer carries none.
const program_syntax with_options{
    .name = "prog",
    .operands = "A B",
    .first_operand = "A",
    .max_operands = 2,
    .help = "help text\n",
    .options = own_options,
    .option_count = 3,
    .min_operands = 2,
    .second_operand = "B",
};

// A value may be joined or be the next argument, and is taken as it stands: "-e --help" gives rsh
// the value "--help", and "--rsh=x=y" splits at the first equals sign only. In "-ne x" the letters
// are read in turn, and e takes x.
TEST(scan_command_line, takes_a_programs_own_options_with_their_values) {
    using enum command_action;
    using given = std::vector<std::pair<std::string, std::string>>;
    // Expected options are pairs of long name and value, whichever form was typed; one without a
    // value has "". Options read before an error stay: "-nx" records dry, then fails at x.
    const struct {
        std::vector<std::string> args;
        command_action action;
        std::vector<std::string> operands;
        given options;
        std::string reason;
    } cases[] = {
        {{"a", "b"}, run, {"a", "b"}, {}, ""},
        {{"-e", "ssh -p 2", "a", "b"}, run, {"a", "b"}, {{"rsh", "ssh -p 2"}}, ""},
        {{"-essh", "a", "-n", "b"}, run, {"a", "b"}, {{"rsh", "ssh"}, {"dry", ""}}, ""},
        {{"-ne", "x", "a", "b"}, run, {"a", "b"}, {{"dry", ""}, {"rsh", "x"}}, ""},
        {{"--rsh=x=y", "--program", "p", "a", "b"},
         run,
         {"a", "b"},
         {{"rsh", "x=y"}, {"program", "p"}},
         ""},
        {{"--rsh=", "a", "b"}, run, {"a", "b"}, {{"rsh", ""}}, ""},
        {{"-e", "--help", "a", "b"}, run, {"a", "b"}, {{"rsh", "--help"}}, ""},
        {{"--", "-n", "-"}, run, {"-n", "-"}, {}, ""},
        {{"a"}, usage_error, {"a"}, {}, "missing B"},
        {{}, usage_error, {}, {}, "missing A"},
        {{"a", "b", "-e"}, usage_error, {"a", "b"}, {}, "option '-e' requires an argument"},
        {{"--program"}, usage_error, {}, {}, "option '--program' requires an argument"},
        {{"--dry=1"}, usage_error, {}, {}, "option '--dry' doesn't allow an argument"},
        {{"-nx"}, usage_error, {}, {{"dry", ""}}, "unknown option '-x'"},
        {{"--dr"}, usage_error, {}, {}, "unknown option '--dr'"},
        {{"--version", "-x"}, version, {}, {}, ""},
    };
    for (const auto& c : cases) {
        const command_line command = scan(c.args, with_options);
        const std::string shown = c.args.empty() ? "(none)" : c.args.front();
        EXPECT_EQ(command.action, c.action) << shown;
        EXPECT_EQ(command.operands, c.operands) << shown;
        EXPECT_EQ(command.reason, c.reason) << shown;
        given options;
        for (const given_option& option : command.options) {
            // Pairs can be compared as a whole vector, which also checks that options keep the
            // order they were given in.
            options.emplace_back(option.long_name, option.value);
        }
        EXPECT_EQ(options, c.options) << shown;
    }
    EXPECT_EQ(
        usage_error_text(with_options, "why"),
        "prog: why\nUsage: prog [OPTIONS] [--] A B\nTry 'prog --help' for more information.\n");
    // The lookup goes by long name, so "-n" counts as "dry"; after "--" the same text is an
    // operand and doesn't.
    EXPECT_TRUE(option_given(scan({"a", "-n", "b"}, with_options), "dry"));
    EXPECT_FALSE(option_given(scan({"a", "--", "-n"}, with_options), "dry"));
    EXPECT_FALSE(option_given(scan({"-e", "x", "a", "b"}, with_options), "dry"));
}

// Without own options the usage line has no [OPTIONS], unlike the one checked for `with_options`.
TEST(usage_error_text, names_the_program_the_reason_and_the_help) {
    EXPECT_EQ(usage_error_text(syntax, "too many arguments"),
              "prog: too many arguments\n"
              "Usage: prog [--] COPY [SIZE]\n"
              "Try 'prog --help' for more information.\n");
    // Pins the number itself, so that changing the constant fails here.
    EXPECT_EQ(exit_usage, 253);
}

} // namespace
