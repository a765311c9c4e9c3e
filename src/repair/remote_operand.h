// What a program that reaches another machine through a remote shell needs from its command
// line: whether an operand names a file on another host, the remote shell's command split into
// words, and the argument vector that starts the remote side. Nothing here runs a shell or
// expands anything; every value is used as typed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How local names are written where the program runs: POSIX names are bytes in which only a
// slash separates folders; Windows names may start with a drive ("C:\x", "C:x") and a backslash
// separates folders as a slash does.
enum class name_style { posix, windows };

// How local names are written on this system, for parse_remote_operand.
name_style local_name_style();

// Why an operand that names a host can't be used; the caller words the refusal.
enum class operand_problem {
    none,
    empty_path,  // "host:" names no file on the host
    empty_host,  // "user@:path" names a user but no host
    option_host, // "-x:path": the remote shell would read the host as an option
};

struct remote_operand {
    bool remote = false; // the operand names a file on another host
    std::string host;    // "[USER@]HOST" as typed; empty for a local name
    std::string path;    // the path on that host, or the whole operand when it is local
    operand_problem problem = operand_problem::none; // none for every local name
};

// Reads an operand as `[USER@]HOST:PATH` or as a local name. A colon before the first folder
// separator marks a host: "host:path", "user@host:path", and "host:" (an empty path, refused as
// empty_path). "./a:b", "/x/a:b", "a/b:c" and a name without a colon are local. A colon at the
// very start (":a") names no host, so the whole operand is a local name, which is how a file whose
// name holds a colon is reached: "./a:b" or ":a" is never a host. In the windows style a single
// ASCII letter before the colon is a drive ("C:x", "C:\x", "C:/x" are local) and a backslash
// counts as a folder separator; in the posix style "C:x" is the host "C". A host that starts
// with '-' is refused (option_host): the remote shell, ssh or another program given by the
// user, would take it for an option, and "--" before it is not understood by every such program.
// A host in brackets, "[::1]:path" or "user@[fe80::1%eth0]:path" as scp writes an IPv6 address,
// may hold colons; the host is then the address without its brackets ("::1", "user@fe80::1%eth0"),
// which is how the remote shell takes it. Brackets with nothing inside, or without "]:" before
// the first folder separator, are read by the colon rule above.
remote_operand parse_remote_operand(std::string_view operand, name_style style);

// Splits a remote shell's command into words as a POSIX shell splits a simple command: blanks
// (space, tab, line feed) separate words; inside single quotes every byte is literal; inside
// double quotes blanks are kept and a backslash escapes only \ " $ ` and a line feed (a
// backslash before anything else stays); outside quotes a backslash keeps the next byte literal,
// and a backslash before a line feed joins the lines. Quotes next to other text join it into one
// word, and "" or '' alone is an empty word. Nothing is expanded: $, `, ~, globs and the
// operators ; | & < > ( ) are ordinary bytes, since no shell ever runs the command. Empty when a
// quote is left open or the command has no word.
std::optional<std::vector<std::string>> split_shell_words(std::string_view command);

// The word in single quotes, each ' in it written as '\'' , so that a POSIX shell reads it back
// as exactly these bytes and runs nothing of it, whatever it holds ($(...), `, ;, blanks, line
// feeds).
std::string quote_for_remote_shell(std::string_view word);

// The argument vector that starts the remote side: the remote shell's words, the host, and the
// remote command as one word, the program quoted for the remote shell followed by " --server".
// Nothing else travels on the remote command line. `host` must have been accepted by
// parse_remote_operand (no leading '-').
std::vector<std::string> remote_shell_argv(const std::vector<std::string>& rsh_words,
                                           const std::string& host,
                                           const std::string& remote_program);
