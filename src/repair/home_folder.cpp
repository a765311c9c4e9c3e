// The expansion of a leading ~, alike on every system.
#include "home_folder.h"

home_expansion expand_home(std::string_view path, const home_lookup& lookup) {
    home_expansion result;
    if (path.empty() || path.front() != '~') {
        result.path = path;
        return result;
    }
    const std::size_t slash = path.find('/');
    const std::string_view rest = slash == std::string_view::npos ? "" : path.substr(slash);
    const std::string user(
        path.substr(1, slash == std::string_view::npos ? path.size() - 1 : slash - 1));
    std::string home;
    if (user.empty()) {
        if (lookup.own.empty()) {
            result.status = home_status::no_home;
            return result;
        }
        home = lookup.own;
    } else {
        const std::optional<std::string> found =
            lookup.of_user ? lookup.of_user(user) : std::nullopt;
        if (!found) {
            result.status = home_status::unknown_user;
            result.user = user;
            return result;
        }
        home = *found;
    }
    if (!rest.empty() && !home.empty() && home.back() == '/') {
        home.pop_back();
    }
    result.status = home_status::expanded;
    result.path = home + std::string(rest);
    return result;
}
