// The runner of the built tool on POSIX systems: a child process forked and set up as a test
// asks (limits, signals, another user, where its streams go), then the tool executed in it, under
// the emulator of a cross build where there is one.
#include "harness_posix.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <iterator>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <cstddef>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

namespace {

#ifdef TALMEREX_EMULATOR
// A cross build's tool runs under the same emulator as the tests, qemu-user say.
const std::string tool_emulator = TALMEREX_EMULATOR;
#else
const std::string tool_emulator;
#endif

// Root's stand-in for an ordinary user; null when the system has none.
const passwd* unprivileged_user() {
    return getpwnam("nobody");
}

// True when every folder from the root down to `path` can be searched by others.
bool searchable_by_others(const std::filesystem::path& path) {
    std::filesystem::path at;
    for (const auto& part : std::filesystem::absolute(path)) {
        at /= part;
        struct stat st;
        if (stat(at.c_str(), &st) != 0 || (S_ISDIR(st.st_mode) && (st.st_mode & S_IXOTH) == 0)) {
            return false;
        }
    }
    return true;
}

#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__))
#ifdef __x86_64__
constexpr std::uint32_t filter_arch = AUDIT_ARCH_X86_64;
#else
constexpr std::uint32_t filter_arch = AUDIT_ARCH_I386;
#endif

// In the child, before the tool starts: a seccomp filter by which open and openat with O_TMPFILE
// fail with EOPNOTSUPP, the answer of a file system that has no files without a name. Only
// async-signal-safe calls. False when the filter could not be installed.
bool refuse_nameless_files() {
    constexpr std::uint32_t flags_low = offsetof(seccomp_data, args); // + 8 * argument index
    const std::uint32_t tmpfile_bits = O_TMPFILE & ~O_DIRECTORY;
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, filter_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_open, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flags_low + 8 * 1),
        BPF_JUMP(BPF_JMP | BPF_JA, 2, 0, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flags_low + 8 * 2),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, tmpfile_bits),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, tmpfile_bits, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
    };
    const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}
#else
bool refuse_nameless_files() {
    return false;
}
#endif

// In the child, before the tool starts: a mount namespace of its own, its mounts private so that
// nothing leaks out, with an empty tmpfs over the child's /proc/self/fd, which the tool executed
// in its place keeps, its process id being the same. Only async-signal-safe calls. False when it
// could not be had.
bool hide_proc() {
#ifdef __linux__
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("none", "/proc/self/fd", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") ==
               0;
#else
    return false;
#endif
}

} // namespace

std::string proc_hiding_obstacle() {
#ifdef __linux__
    if (geteuid() != 0) {
        return "only root can mount over /proc/self/fd in a mount namespace of its own";
    }
    if (tool_is_emulated()) {
        return "an emulated tool is not the process whose /proc/self/fd is hidden";
    }
    return "";
#else
    return "a mount namespace without /proc is made on Linux only";
#endif
}

std::string nameless_files_obstacle() {
#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__))
    if (tool_is_emulated()) {
        return "the seccomp filter that refuses files without a name is not for an emulated tool";
    }
    return "";
#else
    return "a seccomp filter refuses files without a name on Linux on x86 only";
#endif
}

std::string unprivileged_obstacle(const std::filesystem::path& folder) {
    if (geteuid() != 0) {
        return "";
    }
    if (!unprivileged_user()) {
        return "no user nobody to drop root's privileges to";
    }
    if (!searchable_by_others(folder)) {
        return "the test folder is out of nobody's reach";
    }
    for (const std::string& program :
         {program_path(program::talmerex), program_path(program::checksum),
          program_path(program::apply), tool_emulator}) {
        if (program.empty()) {
            continue;
        }
        const std::filesystem::path file = program;
        const auto perms = std::filesystem::status(file).permissions();
        if (!searchable_by_others(file.parent_path()) ||
            (perms & std::filesystem::perms::others_exec) == std::filesystem::perms::none) {
            return program + " is out of nobody's reach";
        }
    }
    return "";
}

bool tool_is_emulated() {
    return !tool_emulator.empty();
}

std::vector<std::string> tool_command(const std::vector<std::string>& args) {
    return program_command(program::talmerex, args);
}

std::vector<std::string> program_command(program which, const std::vector<std::string>& args) {
    std::vector<std::string> command;
    if (!tool_emulator.empty()) {
        command.push_back(tool_emulator);
    }
    command.push_back(program_path(which));
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

started_tool start_tool(const std::vector<std::string>& args, const child_setup& setup) {
    return start_program(program::talmerex, args, setup);
}

started_tool start_program(program which, const std::vector<std::string>& args,
                           const child_setup& setup) {
    const std::vector<std::string> command = program_command(which, args);
    std::vector<char*> argv;
    for (const std::string& arg : command) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const passwd* user = (setup.unprivileged || setup.unprivileged_real_ids) && geteuid() == 0
                             ? unprivileged_user()
                             : nullptr;
    const uid_t uid = user ? user->pw_uid : 0;
    const gid_t gid = user ? user->pw_gid : 0;
    const auto extra_group = static_cast<gid_t>(setup.supplementary_group);
    const std::size_t extra_groups = setup.supplementary_group >= 0 ? 1 : 0;

    started_tool tool;
    char out_name[] = "/tmp/talmerex-out-XXXXXX";
    char err_name[] = "/tmp/talmerex-err-XXXXXX";
    const int out_fd = mkstemp(out_name);
    const int err_fd = mkstemp(err_name);
    tool.out_name = out_name;
    tool.err_name = err_name;
    if (out_fd < 0 || err_fd < 0) {
        ADD_FAILURE() << "can't make the files for the tool's streams: " << std::strerror(errno);
        return tool;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        dup2(setup.stdout_fd >= 0 ? setup.stdout_fd : out_fd, 1);
        dup2(setup.stderr_to_stdout ? 1 : setup.stderr_fd >= 0 ? setup.stderr_fd : err_fd, 2);
        for (int s : setup.ignored_signals) {
            signal(s, SIG_IGN);
        }
        for (int s : setup.default_signals) {
            signal(s, SIG_DFL);
        }
        if (setup.memory_limit >= 0) {
            const auto limit = static_cast<rlim_t>(setup.memory_limit);
            const rlimit as{limit, limit};
            if (setrlimit(RLIMIT_AS, &as) != 0) {
                _exit(126);
            }
        }
        if (setup.file_size_limit >= 0) {
            const auto limit = static_cast<rlim_t>(setup.file_size_limit);
            const rlimit fsize{limit, limit};
            if (setrlimit(RLIMIT_FSIZE, &fsize) != 0) {
                _exit(126);
            }
        }
        if (setup.without_proc_fd && !hide_proc()) {
            _exit(126);
        }
        // No core file in the test folder from a signal whose default action leaves one.
        const rlimit no_core{0, 0};
        if (setrlimit(RLIMIT_CORE, &no_core) != 0) {
            _exit(126);
        }
        if (user && setup.unprivileged_real_ids && !setup.unprivileged) {
            if (setresgid(gid, 0, 0) != 0 || setresuid(uid, 0, 0) != 0) {
                _exit(126);
            }
        } else if (user && (setgroups(extra_groups, &extra_group) != 0 || setgid(gid) != 0 ||
                            setuid(uid) != 0)) {
            _exit(126);
        }
        if (setup.refuse_nameless_files && !refuse_nameless_files()) {
            _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out_fd);
    close(err_fd);
    tool.pid = pid;
    return tool;
}

void signal_tool(const started_tool& tool, int signal) {
    // kill with a pid of 0 or -1 would reach every process of the group, or every process.
    if (tool.pid > 0) {
        kill(tool.pid, signal);
    }
}

std::string output_so_far(const started_tool& tool) {
    return read_file(tool.out_name);
}

namespace {

// qemu-user reports a program that a signal ended with a core dump on its standard error, as
// "qemu: uncaught target signal 3 (Quit) - core dumped": that line is the emulator's, not the
// tool's, and is taken out.
void drop_emulator_report(bytes& err) {
    const std::string report = "qemu: uncaught target signal ";
    const std::size_t at = err.find(report);
    if (at != std::string::npos && (at == 0 || err[at - 1] == '\n')) {
        const std::size_t end = err.find('\n', at);
        err.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    }
}

} // namespace

ended_tool wait_tool(const started_tool& tool, int limit_seconds) {
    ended_tool ended;
    int wait_status = 0;
    int waited = 0; // the tool's pid once it has ended
    for (int ms = 0; tool.pid > 0 && limit_seconds > 0 && ms < 1000 * limit_seconds && waited == 0;
         ++ms) {
        waited = waitpid(tool.pid, &wait_status, WNOHANG);
        if (waited == 0) {
            usleep(1000);
        }
    }
    if (tool.pid > 0 && limit_seconds > 0 && waited == 0) {
        ended.timed_out = true;
        kill(tool.pid, SIGKILL);
    }
    if (waited == tool.pid ||
        (tool.pid > 0 && waited == 0 && waitpid(tool.pid, &wait_status, 0) == tool.pid)) {
        if (WIFEXITED(wait_status)) {
            ended.result.status = WEXITSTATUS(wait_status);
        } else {
            ended.signal = WTERMSIG(wait_status);
            ended.result.status = 128 + ended.signal;
        }
    }
    ended.result.out_bytes = read_file(tool.out_name);
    ended.result.err_bytes = read_file(tool.err_name);
    unlink(tool.out_name.c_str());
    unlink(tool.err_name.c_str());
    if (tool_is_emulated() && ended.signal != 0) {
        drop_emulator_report(ended.result.err_bytes);
    }
    finish(ended.result, false);
    return ended;
}

tool_result run_tool(const std::vector<std::string>& args) {
    return wait_tool(start_tool(args)).result;
}

tool_result run_program(program which, const std::vector<std::string>& args) {
    return wait_tool(start_program(which, args)).result;
}

unsigned long current_process_id() {
    return static_cast<unsigned long>(getpid());
}

tool_result run_tool_in_memory(const std::vector<std::string>& args, long long limit) {
    child_setup setup;
    setup.memory_limit = address_sanitized() ? -1 : limit;
    return wait_tool(start_tool(args, setup)).result;
}

int folder_in_the_way() {
    return EISDIR;
}

bool permission_bits_hold() {
    return true;
}

bool a_folder_opens() {
    return true;
}

expected_refusal folder_as_original(const std::string& name) {
    return {name + ": not a regular file\n", 254};
}
