// A leading ~ in the name of a file on the server's machine, read as scp and rsync users expect a
// remote shell to read it: "~" and "~/NAME" are in the home folder of the user the server runs
// as, "~USER" and "~USER/NAME" in USER's. The client never expands it: the name travels as typed
// inside the OPEN frame, and the server, which alone knows its own users, expands it. Computes
// and prints nothing; the lookups are the system's (home_folder_posix.cpp,
// home_folder_windows.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

enum class home_status {
    as_given,     // no leading ~: the name is used as it is
    expanded,     // `path` is the name with its home folder in place of the ~ part
    unknown_user, // ~USER names a user the system doesn't know: `user`
    no_home,      // "~": the server's own user has no home folder known
};

struct home_expansion {
    home_status status = home_status::as_given;
    std::string path{};
    std::string user{}; // with unknown_user
};

// Where the lookups come from: the server's own home folder (empty where none is known), and the
// home folder of a user by name (nullopt for a user the system doesn't know).
struct home_lookup {
    std::string own{};
    std::optional<std::string> (*of_user)(const std::string& user) = nullptr;
};

// `path` with a leading "~" or "~USER", up to the first slash or the end, replaced by that home
// folder. A home folder that ends in a slash gives no second one ("/" and "~/x" give "/x").
home_expansion expand_home(std::string_view path, const home_lookup& lookup);

// The home folder of the user this process runs as: HOME where it is set and not empty, else the
// system's record of the user (the password database; on Windows USERPROFILE). Empty when
// neither is known.
std::string own_home_folder();

// The home folder of `user` from the password database; nullopt where the user is unknown, and
// on Windows, which keeps no such database, always.
std::optional<std::string> home_folder_of(const std::string& user);
