// A real OpenSSH server for the runs over ssh, set up by the tests themselves as OpenSSH's own
// regression tests set up theirs: sshd_setup.sh (beside this file; bench/repair.sh uses it too)
// makes a host key and a client key with ssh-keygen for each server, an sshd_config of its own
// (public-key login of the user running the tests only, no password, no forwarding) and a client
// configuration that trusts that host key alone and whose ProxyCommand starts `sshd -i` for each
// session: no server listens, no port is taken, and each session's sshd ends with it. Its
// sessions' PATH leads with the folders of the build's programs, so that a remote program named
// without a folder (talmerex-repair's default) is the one built here; their HOME is an empty
// folder of the server's, so that no startup file of the user's shell puts another folder before
// them. ASAN_OPTIONS and UBSAN_OPTIONS reach the sessions (SendEnv and AcceptEnv), so that a
// sanitized program on the remote side runs as the local one does.
//
// POSIX and a native build only (tests/CMakeLists.txt chooses the files): the server is the
// machine's own /usr/sbin/sshd (TALMEREX_SSHD in the environment names another), and a cross
// build's programs, which run under an emulator, could not be started by its sessions. Where no
// server can be had (sshd, ssh or ssh-keygen missing, /run/sshd missing and not creatable, a
// first session that fails), the tests of an sshd_test fixture are skipped with the reason, or
// fail with it when TALMEREX_REQUIRE_SSHD is set to anything but "" or "0", as .ci/run sets it.
//
// Use, in a test file of tests/talmerex-repair/:
//
//   #include "sshd_fixture.h"
//
//   class repair_ssh_test : public sshd_test {};
//
//   TEST_F(repair_ssh_test, a_pull_repairs_the_copy) {
//       write_file("original.bin", random_bytes(100000, 1));
//       write_file("copy.bin", "");
//       // Remote names are absolute: a session starts in the user's home folder.
//       const tool_result result = run_program(
//           program::repair, {"-e", sshd().rsh, remote(folder / "original.bin"), "copy.bin"});
//       EXPECT_EQ(result.status, 0) << result.err << sshd_log();
//       EXPECT_EQ(read_file("copy.bin"), read_file("original.bin"));
//   }
//
// sshd().rsh is "ssh -F CONFIG" as one string for -e (each word quoted where a shell would need
// it); sshd().ssh is the same as words, for run_command. Options given after -F override the
// configuration: "-o User=nosuchuser" for a login that fails, "-o ProxyCommand=none -p 1" for
// ssh's own connection over TCP to a port of 127.0.0.1 where nothing listens. Every host name
// reaches this server (the ProxyCommand serves every Host, and the client knows the host key by
// an alias), so a test may write any host, with or without a user: "127.0.0.1:/path",
// "root@somewhere:/path".
#pragma once

#include "harness_posix.h"

#include <filesystem>
#include <string>
#include <vector>

struct sshd_server {
    std::string obstacle;           // why no server runs: empty when one does
    std::filesystem::path folder;   // its keys, both configurations, its log and the sessions' HOME
    std::vector<std::string> ssh;   // the client command: ssh -F CLIENT_CONFIG
    std::string rsh;                // the same as one string, split as a shell splits it
    std::string host = "127.0.0.1"; // the host to name
    std::string path;               // the PATH of its sessions
};

// Sets up a server whose sessions' PATH begins with the folders of `programs` (full paths), in
// their order and each once, followed by the system's folders. Returns when a first session over
// it has run, or with `obstacle` saying why none can (sshd's log included when a session failed).
sshd_server start_sshd(const std::vector<std::string>& programs);

// Removes a server's folder, for a server that could not be had too, whose folder may hold its
// keys and log. No process is left to end: each session's sshd ended with its session.
void stop_sshd(sshd_server& server);

// What the server's sessions have logged so far: logins accepted and refused, and why.
std::string log_of(const sshd_server& server);

// Runs `command` (a program found through PATH when it names no folder, then its arguments) in
// the current folder with an empty standard input, its streams captured as run_tool captures the
// tool's; a run that outlasts `limit_seconds` is killed (status 128 + SIGKILL).
tool_result run_command(const std::vector<std::string>& command, int limit_seconds = 60);

// The built programs whose folders lead the sessions' PATH, talmerex-repair's first.
std::vector<std::string> build_programs();

// True when a missing server fails the tests instead of skipping them (TALMEREX_REQUIRE_SSHD).
bool sshd_required();

// A test fixture on one server per test suite, started before its first test and ended after
// its last: each test runs in a temporary folder of its own (temp_folder_test), and is skipped,
// or fails where a server is required, when no server runs.
class sshd_test : public temp_folder_test {
  public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

  protected:
    void SetUp() override;

    // The suite's server.
    static const sshd_server& sshd();
    // "\nsshd's log:\n" and the log, to stream after a failed expectation.
    static std::string sshd_log();
    // `path` made absolute, as talmerex-repair names a file on the server: HOST:PATH.
    static std::string remote(const std::filesystem::path& path);
};
