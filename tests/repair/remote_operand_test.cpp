// Remote operands, the remote shell's words and the argument vector that starts the remote side.
#include "remote_operand.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using words = std::vector<std::string>;

// One operand and what the parser must make of it. Where remote is false, host is empty and path
// is the whole operand unchanged, colons included.
struct operand_case {
    const char* operand;
    bool remote;
    const char* host;
    const char* path;
    // A refused operand still comes back split, so host and path are compared there too. "-h:" has
    // both an option-like host and an empty path, and the host's problem is the one expected.
    operand_problem problem;
};

constexpr operand_problem fine = operand_problem::none;

// Checks all four results of each row under one naming style. The EXPECT macros let the loop go on
// after a mismatch, and the operand printed with it tells which row failed.
void expect_operands(const std::vector<operand_case>& cases, name_style style) {
    for (const operand_case& c : cases) {
        const remote_operand got = parse_remote_operand(c.operand, style);
        EXPECT_EQ(got.remote, c.remote) << c.operand;
        EXPECT_EQ(got.host, c.host) << c.operand;
        EXPECT_EQ(got.path, c.path) << c.operand;
        EXPECT_EQ(got.problem, c.problem) << c.operand;
    }
}

// Cases that read alike in both styles.
const std::vector<operand_case> common_cases = {
    {"host:path", true, "host", "path", fine},
    {"user@host:dir/file", true, "user@host", "dir/file", fine},
    {"host:/abs/a:b", true, "host", "/abs/a:b", fine},
    {"host::x", true, "host", ":x", fine},
    {"h\xc3\xb6st:p", true, "h\xc3\xb6st", "p", fine},
    {"ab:c/d", true, "ab", "c/d", fine},
    {"ab:c", true, "ab", "c", fine},
    {"./a:b", false, "", "./a:b", fine},
    {"/x/a:b", false, "", "/x/a:b", fine},
    {"/a:b", false, "", "/a:b", fine},
    {"a/b:c", false, "", "a/b:c", fine},
    {"plain", false, "", "plain", fine},
    {"", false, "", "", fine},
    {":path", false, "", ":path", fine},
    {":", false, "", ":", fine},
    {"host:", true, "host", "", operand_problem::empty_path},
    {"user@:path", true, "user@", "path", operand_problem::empty_host},
    {"-oProxyCommand=x:path", true, "-oProxyCommand=x", "path", operand_problem::option_host},
    {"-h:", true, "-h", "", operand_problem::option_host},
    {"-:p", true, "-", "p", operand_problem::option_host},
    // An address in brackets may hold colons; the host goes on without its brackets.
    {"[::1]:/path", true, "::1", "/path", fine},
    {"user@[::1]:/path", true, "user@::1", "/path", fine},
    {"[fe80::1%eth0]:a:b", true, "fe80::1%eth0", "a:b", fine},
    {"[2001:db8::7]:dir/file", true, "2001:db8::7", "dir/file", fine},
    {"[host]:p", true, "host", "p", fine},
    {"[::1]:", true, "::1", "", operand_problem::empty_path},
    {"@[::1]:p", true, "@::1", "p", operand_problem::none},
    {"[-oProxyCommand=x]:p", true, "-oProxyCommand=x", "p", operand_problem::option_host},
    {"./[::1]:p", false, "", "./[::1]:p", fine},
    {"a/[::1]:p", false, "", "a/[::1]:p", fine},
    {"./u@[::1]:p", false, "", "./u@[::1]:p", fine},
    // Not of that form: the colon rule reads it.
    {"[]:p", true, "[]", "p", fine},
    {"[::1]/p", true, "[", ":1]/p", fine},
    {"[a/b]:p", false, "", "[a/b]:p", fine},
    {"host:[::1]:p", true, "host", "[::1]:p", fine},
    {"x[::1]:p", true, "x[", ":1]:p", fine},
};

// Both styles run over the same table, so a row belongs there only if no single ASCII letter and
// no backslash stands before the deciding colon: those are where the styles part. The first colon
// decides: "host::x" gives the path ":x", while in "a/b:c" the slash comes first and the name is
// local. "[::1]/p" has no colon right after its bracket, so the same rule cuts it at the first
// colon into "[" and ":1]/p".
TEST(parse_remote_operand, marks_a_host_only_by_a_colon_before_the_first_slash) {
    expect_operands(common_cases, name_style::posix);
    expect_operands(common_cases, name_style::windows);
}

// A backslash is an ordinary byte of a name here, so "a\b:c" has the host "a\b". "C:" is a host
// with an empty path and is refused, though the Windows style takes it as a local name.
TEST(parse_remote_operand, reads_a_single_letter_as_a_host_on_posix) {
    expect_operands({{"C:x", true, "C", "x", fine},
                     {"a:b/c", true, "a", "b/c", fine},
                     {"C:/x", true, "C", "/x", fine},
                     {"C:\\x", true, "C", "\\x", fine},
                     {"a\\b:c", true, "a\\b", "c", fine},
                     {"C:", true, "C", "", operand_problem::empty_path}},
                    name_style::posix);
}

// Only one ASCII letter makes a drive: "1:x", "cd:x" and a lone non-ASCII letter still name hosts.
// A backslash before the colon makes the name local just as a slash does, as in "a\b:c".
TEST(parse_remote_operand, reads_a_single_letter_as_a_drive_on_windows) {
    expect_operands({{"C:x", false, "", "C:x", fine},
                     {"a:b/c", false, "", "a:b/c", fine},
                     {"C:/x", false, "", "C:/x", fine},
                     {"c:\\x", false, "", "c:\\x", fine},
                     {"C:", false, "", "C:", fine},
                     {"a\\b:c", false, "", "a\\b:c", fine},
                     {".\\a:b", false, "", ".\\a:b", fine},
                     {"1:x", true, "1", "x", fine},
                     {"\xc3\xa9:x", true, "\xc3\xa9", "x", fine},
                     {"cd:x", true, "cd", "x", fine}},
                    name_style::windows);
}

struct split_case {
    const char* command;
    // No value means the command is refused, for a quote left open or for holding no word at all;
    // an empty list is not an expected result.
    std::optional<words> expected;
};

// Inside double quotes a backslash goes only before a backslash, a double quote, a dollar sign, a
// backquote or a line end, so "a\nb\'c" keeps both of its own. Outside quotes, a backslash before
// a line end vanishes with it, and one at the very end stays as a character. In 'it'\'s the
// escaped quote is plain text and the word is it's; in 'it'\''s the last quote opens a part that
// never closes, so the whole command is refused.
TEST(split_shell_words, splits_as_a_posix_shell_without_expanding) {
    const split_case cases[] = {
        {"ssh", words{"ssh"}},
        {"  ssh \t -v\n", words{"ssh", "-v"}},
        {"ssh -p 2222 -o 'Opt=a b'", words{"ssh", "-p", "2222", "-o", "Opt=a b"}},
        {"ssh -o \"Opt=a b\"", words{"ssh", "-o", "Opt=a b"}},
        {"'a'\"b\"c", words{"abc"}},
        {"'' x \"\"", words{"", "x", ""}},
        {"'a\\b' 'it'\\''s'", words{"a\\b", "it's"}},
        {"\"a\\\\b\\\"c\\$d\\`e\"", words{"a\\b\"c$d`e"}},
        {"\"a\\nb\\'c\"", words{"a\\nb\\'c"}},
        {"\"line\\\njoined\"", words{"linejoined"}},
        {"a\\ b \\'c\\\" \\\\", words{"a b", "'c\"", "\\"}},
        {"a\\\nb", words{"ab"}},
        {"x \\\n y", words{"x", "y"}},
        {"end\\", words{"end\\"}},
        {"\"a'b\" 'c\"d'", words{"a'b", "c\"d"}},
        {"$HOME ~/k *.c $(id) `id` a;b|c&d<e>f(g)",
         words{"$HOME", "~/k", "*.c", "$(id)", "`id`", "a;b|c&d<e>f(g)"}},
        {"\"multi\nline\"", words{"multi\nline"}},
        {"'open", std::nullopt},
        {"ssh \"open", std::nullopt},
        {"\"a\\\"", std::nullopt},
        {"ok 'it'\\'s", words{"ok", "it's"}},
        {"ok 'it'\\''s", std::nullopt},
        {"", std::nullopt},
        {" \t\n ", std::nullopt},
        {"\\\n", std::nullopt},
    };
    for (const split_case& c : cases) {
        EXPECT_EQ(split_shell_words(c.command), c.expected) << c.command;
    }
}

// A single-quoted part can't hold a single quote, so each one closes the part, follows as \' and
// opens the next: it's becomes 'it'\''s'. An empty word still needs its pair of quotes, or it
// would vanish from the command line.
TEST(quote_for_remote_shell, puts_the_word_in_single_quotes_and_each_quote_outside_them) {
    EXPECT_EQ(quote_for_remote_shell("talmerex-repair"), "'talmerex-repair'");
    EXPECT_EQ(quote_for_remote_shell(""), "''");
    EXPECT_EQ(quote_for_remote_shell("it's"), "'it'\\''s'");
    EXPECT_EQ(quote_for_remote_shell("''"), "''\\'''\\'''");
    EXPECT_EQ(quote_for_remote_shell("$(id) `id`;\n\\"), "'$(id) `id`;\n\\'");
}

// A quoted word splits back into itself: the splitter reads single quotes as a shell does.
TEST(quote_for_remote_shell, splits_back_into_the_word) {
    // The result is compared as a list of exactly one word, so a blank, tab or line end that
    // slipped out of the quotes would show as extra words.
    for (const std::string word : {"plain", "it's", "a b\tc\nd", "$(id) `id` ; | & \\ \" '"}) {
        EXPECT_EQ(split_shell_words(quote_for_remote_shell(word)), words{word}) << word;
    }
}

// The remote side's shell reads the last argument as a command line, so only the program's path is
// quoted there; with --server inside the quotes, the shell would look for a program of that whole
// name. The words before the host are separate local arguments and stay unquoted, which keeps
// "Opt=a b" in one piece.
TEST(remote_shell_argv, puts_the_words_then_the_host_then_one_quoted_command) {
    EXPECT_EQ(remote_shell_argv({"ssh"}, "host", "talmerex-repair"),
              (words{"ssh", "host", "'talmerex-repair' --server"}));
    EXPECT_EQ(
        remote_shell_argv({"ssh", "-p", "2222", "-o", "Opt=a b"}, "me@host", "/opt/it's; x"),
        (words{"ssh", "-p", "2222", "-o", "Opt=a b", "me@host", "'/opt/it'\\''s; x' --server"}));
}

// Local names are written as this system writes them: on POSIX a name is bytes and "C:x" names
// the host C; on Windows a name may start with a drive, and "C:x" is a local name.
TEST(local_name_style, is_this_system_s) {
#ifdef _WIN32
    EXPECT_EQ(local_name_style(), name_style::windows);
#else
    EXPECT_EQ(local_name_style(), name_style::posix);
#endif
}

} // namespace
