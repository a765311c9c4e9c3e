// Names of the two companion files that sit beside an original file.
#pragma once

#include <string>
#include <string_view>

// Returns the original's name with its last extension replaced by `extension` (given without the
// dot). A name without a dot, or whose last dot lies in a directory part ("/" or "\" after it),
// gets ".extension" appended instead. The name is used exactly as typed: no path resolution and
// no change of case. Any length is handled.
std::string make_companion_name(std::string_view original_name, std::string_view extension);

// True when the two names are equal after folding the ASCII capitals A-Z to a-z; every other
// byte, 0x80-0xFF included, must match exactly. Used to refuse an argument that already names a
// companion file, whatever the case of its extension.
bool same_file_name(std::string_view a, std::string_view b);
