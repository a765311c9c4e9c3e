// Names of the companion files beside an original, and the comparison of names that refuses an
// argument which already names one.
#include "companion_name.h"

namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// Folds only A-Z: locale-dependent tolower() could fold bytes above 0x7F too.
char fold_ascii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

std::string make_companion_name(std::string_view original_name, std::string_view extension) {
    std::string name;
    const std::size_t dot = original_name.rfind('.');
    bool replace = dot != std::string_view::npos;
    if (replace) {
        for (char c : original_name.substr(dot + 1)) {
            if (is_separator(c)) {
                replace = false;
                break;
            }
        }
    }
    if (replace) {
        name.assign(original_name.substr(0, dot + 1));
    } else {
        name.assign(original_name);
        name += '.';
    }
    name += extension;
    return name;
}

bool same_file_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold_ascii(a[i]) != fold_ascii(b[i])) {
            return false;
        }
    }
    return true;
}
