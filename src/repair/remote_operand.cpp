// Remote operands, the remote shell's words and the command line that starts the remote side.
#include "remote_operand.h"

namespace {

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

// The first problem of a host operand, the one that matters most first: a host that a remote
// shell would read as an option is never passed on, whatever else is wrong.
operand_problem problem_of(const remote_operand& operand) {
    if (operand.host.front() == '-') {
        return operand_problem::option_host;
    }
    if (operand.host.back() == '@') {
        return operand_problem::empty_host;
    }
    return operand.path.empty() ? operand_problem::empty_path : operand_problem::none;
}

// Reads the double-quoted text that starts at command[at] (the opening quote) into `word`, and
// moves `at` past the closing quote. False when no quote closes it.
bool read_double_quoted(std::string_view command, std::size_t& at, std::string& word) {
    constexpr std::string_view escaped = "\\\"$`\n";
    std::size_t i = at + 1;
    while (i < command.size() && command[i] != '"') {
        if (command[i] == '\\' && i + 1 < command.size() &&
            escaped.find(command[i + 1]) != std::string_view::npos) {
            if (command[i + 1] != '\n') { // a backslash and a line feed join the lines
                word += command[i + 1];
            }
            i += 2;
        } else {
            word += command[i++];
        }
    }
    if (i == command.size()) {
        return false;
    }
    at = i + 1;
    return true;
}

// Reads the single-quoted text that starts at command[at] into `word`, as read_double_quoted.
bool read_single_quoted(std::string_view command, std::size_t& at, std::string& word) {
    const std::size_t end = command.find('\'', at + 1);
    if (end == std::string_view::npos) {
        return false;
    }
    word += command.substr(at + 1, end - at - 1);
    at = end + 1;
    return true;
}

// Reads the one piece of a word that starts at command[at], a quoted text or a byte (escaped or
// not), into `word`, and moves `at` past it. False when a quote is left open.
bool read_word_piece(std::string_view command, std::size_t& at, std::string& word) {
    const char c = command[at];
    if (c == '\'') {
        return read_single_quoted(command, at, word);
    }
    if (c == '"') {
        return read_double_quoted(command, at, word);
    }
    // A backslash at the very end has nothing to escape and stays, as in the shell.
    if (c == '\\' && at + 1 < command.size()) {
        word += command[at + 1];
        at += 2;
        return true;
    }
    word += c;
    ++at;
    return true;
}

// Reads `[HOST]:PATH` or `USER@[HOST]:PATH`, the brackets that let an IPv6 address hold colons,
// into `result`. False, with `result` untouched, when the operand is not of that form: no bracket
// at its start or right after the user's '@', nothing inside the brackets, or no "]:" before the
// first folder separator.
bool read_bracketed_host(std::string_view operand, std::string_view separators,
                         remote_operand& result) {
    const std::size_t open = operand.find('[');
    if (open == std::string_view::npos || (open != 0 && operand[open - 1] != '@')) {
        return false;
    }
    const std::string_view user = operand.substr(0, open);
    if (user.find(':') != std::string_view::npos ||
        user.find_first_of(separators) != std::string_view::npos) {
        return false;
    }
    const std::size_t close = operand.find("]:", open);
    if (close == std::string_view::npos || close == open + 1 ||
        operand.substr(open, close - open).find_first_of(separators) != std::string_view::npos) {
        return false;
    }
    result.remote = true;
    result.host = std::string(user) + std::string(operand.substr(open + 1, close - open - 1));
    result.path = operand.substr(close + 2);
    result.problem = problem_of(result);
    return true;
}

} // namespace

remote_operand parse_remote_operand(std::string_view operand, name_style style) {
    remote_operand result;
    result.path = operand;
    const std::string_view separators = style == name_style::windows ? "/\\" : "/";
    if (read_bracketed_host(operand, separators, result)) {
        return result;
    }
    const std::size_t colon = operand.find(':');
    const std::size_t separator = operand.find_first_of(separators);
    if (colon == std::string_view::npos || colon == 0 || separator < colon) {
        return result;
    }
    if (style == name_style::windows && colon == 1 && is_ascii_letter(operand[0])) {
        return result; // a drive
    }
    result.remote = true;
    result.host = operand.substr(0, colon);
    result.path = operand.substr(colon + 1);
    result.problem = problem_of(result);
    return result;
}

std::optional<std::vector<std::string>> split_shell_words(std::string_view command) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    std::size_t at = 0;
    while (at < command.size()) {
        if (is_blank(command[at])) {
            if (in_word) {
                words.push_back(std::move(word));
                word.clear();
                in_word = false;
            }
            ++at;
        } else if (command.substr(at, 2) == "\\\n") {
            at += 2; // joins the lines and starts no word
        } else if (read_word_piece(command, at, word)) {
            in_word = true;
        } else {
            return std::nullopt;
        }
    }
    if (in_word) {
        words.push_back(std::move(word));
    }
    if (words.empty()) {
        return std::nullopt;
    }
    return words;
}

std::string quote_for_remote_shell(std::string_view word) {
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::vector<std::string> remote_shell_argv(const std::vector<std::string>& rsh_words,
                                           const std::string& host,
                                           const std::string& remote_program) {
    std::vector<std::string> argv = rsh_words;
    argv.push_back(host);
    argv.push_back(quote_for_remote_shell(remote_program) + " --server");
    return argv;
}

name_style local_name_style() {
#ifdef _WIN32
    return name_style::windows;
#else
    return name_style::posix;
#endif
}
