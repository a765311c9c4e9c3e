// The tests' own OpenSSH server: a command runs over it, given as words and as the one string
// that -e takes, its sessions find the build's programs first in their PATH and get the
// sanitizers' options, a login it doesn't allow fails, a session leaves no process behind, and a
// server that can't be had says why.
#include "sshd_fixture.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <sys/wait.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace {

class sshd_fixture_test : public sshd_test {};

TEST_F(sshd_fixture_test, a_command_runs_over_ssh_as_words_and_as_a_shell_string) {
    std::vector<std::string> words = sshd().ssh;
    words.insert(words.end(), {sshd().host, "printf ok"});
    const tool_result as_words = run_command(words);
    EXPECT_EQ(as_words.status, 0) << as_words.err << sshd_log();
    EXPECT_EQ(as_words.out, "ok");
    EXPECT_EQ(as_words.err, "");

    // Any host name reaches the server, with a user or without.
    const tool_result as_string =
        run_command({"/bin/sh", "-c", sshd().rsh + " someone-else.invalid printf ok"});
    EXPECT_EQ(as_string.status, 0) << as_string.err << sshd_log();
    EXPECT_EQ(as_string.out, "ok");
    EXPECT_EQ(as_string.err, "");
}

TEST_F(sshd_fixture_test, a_session_finds_the_build_programs_first_in_its_path) {
    const std::vector<std::string> programs = build_programs();
    for (const std::string& program : programs) {
        const std::string name = std::filesystem::path(program).filename().string();
        std::vector<std::string> words = sshd().ssh;
        words.insert(words.end(), {sshd().host, "command -v " + name});
        const tool_result found = run_command(words);
        EXPECT_EQ(found.status, 0) << name << ": " << found.err << sshd_log();
        EXPECT_EQ(found.out, program + "\n") << name;
    }
    std::vector<std::string> words = sshd().ssh;
    words.insert(words.end(), {sshd().host, "printf %s \"$PATH\""});
    const tool_result path = run_command(words);
    EXPECT_EQ(path.status, 0) << path.err << sshd_log();
    const std::string first = std::filesystem::path(programs.front()).parent_path().string();
    EXPECT_EQ(path.out.substr(0, first.size() + 1), first + ":") << path.out;
    EXPECT_EQ(path.out, sshd().path);
}

TEST_F(sshd_fixture_test, the_sanitizer_options_reach_a_session) {
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        // The test's own value where none is set, taken away again afterwards.
        const char* set = std::getenv(name);
        const std::string value = set ? set : "talmerex_probe=1";
        if (!set) {
            setenv(name, value.c_str(), 1);
        }
        std::vector<std::string> words = sshd().ssh;
        words.insert(words.end(), {sshd().host, std::string("printf %s \"$") + name + "\""});
        const tool_result seen = run_command(words);
        if (!set) {
            unsetenv(name);
        }
        EXPECT_EQ(seen.status, 0) << name << ": " << seen.err << sshd_log();
        EXPECT_EQ(seen.out, value) << name;
    }
}

TEST_F(sshd_fixture_test, a_login_the_server_does_not_allow_fails) {
    std::vector<std::string> words = sshd().ssh;
    words.insert(words.end(), {"-o", "User=nosuchuser", sshd().host, "printf ok"});
    const tool_result refused = run_command(words);
    EXPECT_EQ(refused.status, 255);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << refused.err;
}

// The server's sshd runs for one session only: once ssh has ended, every process that the
// session started ends too. This process is made their subreaper for the test, so that those
// that outlive ssh become its children, and waits for them all (Linux only).
TEST_F(sshd_fixture_test, a_session_leaves_no_process_behind) {
#ifdef __linux__
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << std::strerror(errno);
    std::vector<std::string> words = sshd().ssh;
    words.insert(words.end(), {sshd().host, "printf ok"});
    const tool_result session = run_command(words);
    // ssh ends its ProxyCommand as it ends itself; give the server a moment to see it.
    bool all_ended = false;
    int waited = 0;
    for (int ms = 0; ms < 10000 && !all_ended; ++ms) {
        int status = 0;
        while ((waited = waitpid(-1, &status, WNOHANG)) > 0) {
        }
        all_ended = waited < 0 && errno == ECHILD;
        if (!all_ended) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_EQ(session.status, 0) << session.err << sshd_log();
    EXPECT_EQ(session.out, "ok");
    EXPECT_TRUE(all_ended) << "a process of the session still runs 10 s after ssh ended";
#else
    GTEST_SKIP() << "a subreaper is Linux's";
#endif
}

// Where no server can be had, start_sshd says why, naming what is missing, and stop_sshd still
// removes whatever it made; the tests of an sshd_test then skip or fail with that reason. The
// server's folder is made in TMPDIR, here the test's own folder, which must end empty.
class sshd_setup_test : public temp_folder_test {};

TEST_F(sshd_setup_test, a_server_that_cannot_be_had_says_why_and_leaves_nothing) {
    const struct {
        const char* sshd;
        const char* reason;
    } cases[] = {
        {"/nonexistent/sshd", "/nonexistent/sshd is not there to run"},
        {"sshd", "sshd must be named by its full path, not sshd"},
    };
    const char* variables[] = {"TALMEREX_SSHD", "TMPDIR"};
    std::string before[2];
    bool was_set[2];
    for (int i = 0; i < 2; ++i) {
        const char* value = std::getenv(variables[i]);
        was_set[i] = value != nullptr;
        before[i] = value ? value : "";
    }
    setenv("TMPDIR", folder.c_str(), 1);
    for (const auto& c : cases) {
        setenv("TALMEREX_SSHD", c.sshd, 1);
        sshd_server server = start_sshd(build_programs());
        EXPECT_NE(server.obstacle.find(c.reason), std::string::npos) << server.obstacle;
        stop_sshd(server);
        EXPECT_EQ(files(), names{}) << c.sshd;
    }
    for (int i = 0; i < 2; ++i) {
        if (was_set[i]) {
            setenv(variables[i], before[i].c_str(), 1);
        } else {
            unsetenv(variables[i]);
        }
    }
}

} // namespace
