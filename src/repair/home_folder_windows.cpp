// Home folders on Windows: HOME or USERPROFILE; there is no database of other users' folders.
#include "home_folder.h"
#include "platform_windows.h"

#include <cstdlib>

std::string own_home_folder() {
    for (const wchar_t* name : {L"HOME", L"USERPROFILE"}) {
        if (const wchar_t* home = _wgetenv(name); home && *home) {
            return utf8_from_wide(home);
        }
    }
    return {};
}

std::optional<std::string> home_folder_of(const std::string&) {
    return std::nullopt;
}
