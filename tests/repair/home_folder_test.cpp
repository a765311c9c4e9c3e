// The expansion of a leading ~ in a remote name, over a lookup of the test's own.
#include "home_folder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

std::optional<std::string> known_users(const std::string& user) {
    if (user == "alice") {
        return "/home/alice";
    }
    if (user == "root") {
        return "/";
    }
    if (user == "odd.name-1") {
        return "/srv/odd/";
    }
    return std::nullopt;
}

TEST(expand_home, replaces_a_leading_tilde_with_the_home_folder_it_names) {
    const struct {
        const char* path;
        const char* own; // the server's own home folder, "" for none
        home_status status;
        const char* expanded; // the path, or the user not found
    } cases[] = {
        {"~/big.iso", "/home/me", home_status::expanded, "/home/me/big.iso"},
        {"~", "/home/me", home_status::expanded, "/home/me"},
        {"~/", "/home/me", home_status::expanded, "/home/me/"},
        {"~/a/b", "/home/me/", home_status::expanded, "/home/me/a/b"},
        {"~/x", "/", home_status::expanded, "/x"},
        {"~alice/big.iso", "/home/me", home_status::expanded, "/home/alice/big.iso"},
        {"~alice", "", home_status::expanded, "/home/alice"},
        {"~root/x", "/home/me", home_status::expanded, "/x"},
        {"~odd.name-1/x", "/home/me", home_status::expanded, "/srv/odd/x"},
        // Only a leading ~ counts, and only ~ itself: the rest of the name is never read.
        {"a/~/x", "/home/me", home_status::as_given, "a/~/x"},
        {"/~alice/x", "/home/me", home_status::as_given, "/~alice/x"},
        {"x~", "/home/me", home_status::as_given, "x~"},
        {"", "/home/me", home_status::as_given, ""},
        {"~/$HOME/~x", "/home/me", home_status::expanded, "/home/me/$HOME/~x"},
        // What can't be expanded is refused, never read as a name.
        {"~/x", "", home_status::no_home, ""},
        {"~", "", home_status::no_home, ""},
        {"~bob/x", "/home/me", home_status::unknown_user, "bob"},
        {"~bob", "/home/me", home_status::unknown_user, "bob"},
        {"~al/x", "/home/me", home_status::unknown_user, "al"},
    };
    for (const auto& c : cases) {
        const home_expansion got = expand_home(c.path, {.own = c.own, .of_user = known_users});
        EXPECT_EQ(got.status, c.status) << c.path;
        if (c.status == home_status::unknown_user) {
            EXPECT_EQ(got.user, c.expanded) << c.path;
        } else if (c.status != home_status::no_home) {
            EXPECT_EQ(got.path, c.expanded) << c.path;
        }
    }
}

} // namespace
