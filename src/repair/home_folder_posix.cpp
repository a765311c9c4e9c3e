// Home folders on POSIX systems: HOME, and the password database.
#include "home_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

// The home folder in the password database's entry that `lookup` finds, through a buffer that
// grows until the entry fits; nullopt where there is no such entry.
template <typename Lookup>
std::optional<std::string> home_from_passwd(Lookup lookup) {
    std::vector<char> buffer(1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = lookup(entry, buffer, found);
        if (error == ERANGE && buffer.size() < 1024 * 1024) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || !found || !found->pw_dir) {
            return std::nullopt;
        }
        return std::string(found->pw_dir);
    }
}

} // namespace

std::string own_home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) {
        return home;
    }
    const uid_t uid = getuid();
    return home_from_passwd([uid](passwd& entry, std::vector<char>& buffer, passwd*& found) {
               return getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
           })
        .value_or(std::string());
}

std::optional<std::string> home_folder_of(const std::string& user) {
    return home_from_passwd([&user](passwd& entry, std::vector<char>& buffer, passwd*& found) {
        return getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
    });
}
