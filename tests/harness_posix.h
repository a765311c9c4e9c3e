// What only the POSIX tests use: a tool started in a child that is set up as a test asks and
// waited for apart, so that a test can act while it runs.
#pragma once

#include "harness.h"

// How the child that runs the tool is set up before the tool starts.
struct child_setup {
    long long file_size_limit = -1;   // RLIMIT_FSIZE in bytes; -1 keeps the current limit
    long long memory_limit = -1;      // RLIMIT_AS in bytes; -1 keeps the current limit
    std::vector<int> ignored_signals; // set to SIG_IGN, as nohup or a background job would
    std::vector<int> default_signals; // set to SIG_DFL
    std::vector<int> blocked_signals; // blocked, as a parent that blocks them and execs would leave
    bool unprivileged = false;        // when root, runs as nobody, so that permission bits hold
    int stdout_fd = -1;               // standard output goes here instead of being captured
    int stderr_fd = -1;               // standard error goes here instead of being captured
    bool stderr_to_stdout = false;    // both streams share one file, as with 2>&1
    // When root, only the real user and group ids become nobody's and the effective ones stay
    // root's, as in a program that is set-user-ID root.
    bool unprivileged_real_ids = false;
    // With `unprivileged`, when root: a group that nobody belongs to besides its own; -1 for none.
    long long supplementary_group = -1;
    // The system refuses the tool a file without a name (open with O_TMPFILE fails with
    // EOPNOTSUPP), as an old kernel or a file system without it does, so that the tool writes a
    // named temporary file. See nameless_files_obstacle.
    bool refuse_nameless_files = false;
    // The system fails the tool's fsync and fdatasync with EIO, as a disk that lost the data
    // would. See seccomp_obstacle.
    bool fail_sync = false;
    // The system fails with EMSGSIZE every write and pwrite of the tool of more than this many
    // bytes, so that a test sees the largest write asked for; -1 for no limit. See
    // seccomp_obstacle.
    long long largest_write = -1;
    // The tool runs in a mount namespace of its own in which its /proc/self/fd, the part of /proc
    // that the tool uses, is an empty tmpfs, as on a system without /proc; the rest stays for a
    // sanitizer's needs (root only, see proc_hiding_obstacle).
    bool without_proc_fd = false;
    // The file run in place of the built program: a copy of it elsewhere, say; empty for the built
    // one.
    std::string program_file;
    // The tool runs in a mount namespace of its own (root only, see mount_namespace_obstacle) in
    // which a tmpfs of `tmpfs_size` bytes covers the folder `tmpfs_at`, so that the folder is
    // full once those bytes are written; empty for none. It goes with the namespace.
    std::string tmpfs_at{};
    long long tmpfs_size = 0;
    // In that namespace the folder `private_tmp` is bound over /tmp, so that what the tool leaves
    // in /tmp stays there to be seen and nothing else is in it; empty for none.
    std::string private_tmp{};
};

// Empty when fail_sync and largest_write can be had here (Linux on x86, tool not emulated), else
// why not.
std::string seccomp_obstacle();

// Empty when without_proc_fd can be had here (Linux, as root, tool not emulated), else why not.
std::string proc_hiding_obstacle();

// Empty when tmpfs_at and private_tmp can be had here (Linux, as root), else why not.
std::string mount_namespace_obstacle();

// Empty when refuse_nameless_files can be had here (Linux on x86, tool not emulated), else why not.
std::string nameless_files_obstacle();

// What keeps an unprivileged child from running the tool in `folder` (empty when nothing does):
// as root, the folder must be reachable for nobody, and copies of the programs are made where
// nobody can run them (wherever the build lies), which such a child runs. With
// TALMEREX_REQUIRE_UNPRIVILEGED_RUNS=1 in the environment, an obstacle also fails the test.
std::string unprivileged_obstacle(const std::filesystem::path& folder);

// The program and arguments that run the built tool with `args`: the tool itself, or, in a cross
// build, the emulator that runs it.
std::vector<std::string> tool_command(const std::vector<std::string>& args);
std::vector<std::string> program_command(program which, const std::vector<std::string>& args);

// A tool started in the current folder and not yet waited for.
struct started_tool {
    int pid = -1;
    std::string out_name; // where its standard output and error are captured
    std::string err_name;
};

started_tool start_tool(const std::vector<std::string>& args, const child_setup& setup = {});
started_tool start_program(program which, const std::vector<std::string>& args,
                           const child_setup& setup = {});

// Sends `signal` to the started tool, and to nothing else when it never started.
void signal_tool(const started_tool& tool, int signal);

// What the tool has written to its standard output so far.
std::string output_so_far(const started_tool& tool);

struct ended_tool {
    tool_result result;     // status as run_tool gives it: 128 + the signal for a killed tool
    int signal = 0;         // the signal that killed it, or 0 when it exited
    bool timed_out = false; // it outlasted the time allowed and was killed (SIGKILL)
};

// Waits for the tool to end and collects what it printed. With `limit_seconds`, a tool that
// hasn't ended by then is killed, so that a test of something that must not wait fails rather
// than waiting with it.
ended_tool wait_tool(const started_tool& tool, int limit_seconds = 0);
