// The runner of the built tool on POSIX systems: a child process forked and set up as a test
// asks (limits, signals, another user, where its streams go), then the tool executed in it, under
// the emulator of a cross build where there is one.
#include "harness_posix.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// Set to 1 (as .ci/run sets it when it runs as root), a run as nobody that can't be had fails the
// test that asks for it, rather than letting it skip unproven.
constexpr const char* require_unprivileged_runs = "TALMEREX_REQUIRE_UNPRIVILEGED_RUNS";

// The system's temporary folder, or /tmp where that one is out of nobody's reach.
std::filesystem::path reachable_temporary_folder() {
    const std::filesystem::path system = std::filesystem::temp_directory_path();
    return searchable_by_others(system) ? system : std::filesystem::path("/tmp");
}

// As root, the programs that run as nobody: copies of the built ones in a folder of their own,
// which root owns and nobody may search (0711), each one nobody may read and execute (0755), since
// qemu-user reads the program that it runs. The build folder itself may lie where nobody can't
// reach, in a clone under a private folder say. Each program is linked to the project's code
// statically, so that it loads nothing else from the build folder. Made the first time they are
// asked for; removed when the process that made them ends (a forked child leaves by _exit).
struct programs_for_nobody {
    std::filesystem::path folder; // empty when none was made
    // By program, one for each of the enum, so that program_for_nobody may ask for any; empty when
    // none was made.
    std::string paths[static_cast<int>(program::repair) + 1];
    std::string failure; // why they couldn't be made, else empty
    pid_t maker = -1;

    ~programs_for_nobody() {
        if (!folder.empty() && getpid() == maker) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    }
};

// Fills in `copies`, or says in its `failure` why it couldn't.
void copy_programs_for_nobody(programs_for_nobody& copies) {
    namespace fs = std::filesystem;
    std::string pattern = (reachable_temporary_folder() / "talmerex-programs-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        copies.failure = "can't make a folder for nobody's programs from " + pattern + ": " +
                         std::strerror(errno);
        return;
    }
    copies.folder = pattern;
    copies.maker = getpid();
    std::error_code error;
    fs::permissions(copies.folder,
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, error);
    if (error) {
        copies.failure = "can't open " + pattern + " to nobody: " + error.message();
        return;
    }
    for (program which : {program::talmerex, program::checksum, program::apply, program::repair}) {
        const fs::path built = program_path(which);
        const fs::path copy = copies.folder / built.filename();
        fs::copy_file(built, copy, error);
        if (!error) {
            fs::permissions(copy,
                            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec,
                            error);
        }
        if (error) {
            copies.failure = "can't copy " + built.string() + " to " + copy.string() +
                             " for nobody: " + error.message();
            return;
        }
        copies.paths[static_cast<int>(which)] = copy.string();
    }
}

const programs_for_nobody& nobodys_programs() {
    static programs_for_nobody copies;
    if (copies.folder.empty() && copies.failure.empty()) {
        copy_programs_for_nobody(copies);
    }
    return copies;
}

// The program that runs `which` as nobody: its copy where one was made, else the built one.
const std::string& program_for_nobody(program which) {
    const std::string& copy = nobodys_programs().paths[static_cast<int>(which)];
    return copy.empty() ? program_path(which) : copy;
}

// The program and arguments that run the program at `path` with `args`, under the emulator of a
// cross build where there is one.
std::vector<std::string> command_of(const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> command;
    if (!tool_emulator.empty()) {
        command.push_back(tool_emulator);
    }
    command.push_back(path);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// What keeps a run as nobody from being had in `folder`, as unprivileged_obstacle says.
std::string unprivileged_obstacle_of(const std::filesystem::path& folder) {
    if (!unprivileged_user()) {
        return "no user nobody to drop root's privileges to";
    }
    if (!searchable_by_others(folder)) {
        return "the test folder is out of nobody's reach";
    }
    if (const std::string& failure = nobodys_programs().failure; !failure.empty()) {
        return failure;
    }
    for (const std::string& program :
         {program_for_nobody(program::talmerex), program_for_nobody(program::checksum),
          program_for_nobody(program::apply), program_for_nobody(program::repair), tool_emulator}) {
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

// In the child, before the tool starts: a seccomp filter by which fsync and fdatasync fail with
// EIO, where `fail_sync`, and write and pwrite64 of more than `largest_write` bytes, where that is
// not negative, with EMSGSIZE. Only async-signal-safe calls. False when it could not be installed.
bool filter_writes(bool fail_sync, long long largest_write) {
    constexpr std::uint32_t count_low = offsetof(seccomp_data, args) + 8 * 2; // little-endian
    const auto limit = static_cast<std::uint32_t>(largest_write < 0 ? 0 : largest_write);
    const std::uint32_t sync_nr = fail_sync ? SYS_fsync : UINT32_MAX;
    const std::uint32_t datasync_nr = fail_sync ? SYS_fdatasync : UINT32_MAX;
    const std::uint32_t write_nr = largest_write >= 0 ? SYS_write : UINT32_MAX;
    const std::uint32_t pwrite_nr = largest_write >= 0 ? SYS_pwrite64 : UINT32_MAX;
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, filter_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, sync_nr, 6, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, datasync_nr, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, write_nr, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, pwrite_nr, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, count_low),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, limit, 2, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMSGSIZE & SECCOMP_RET_DATA)),
    };
    const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}
#else
bool refuse_nameless_files() {
    return false;
}
bool filter_writes(bool, long long) {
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

// In the child, before the tool starts: a mount namespace of its own, its mounts private, with a
// tmpfs whose options are `tmpfs_options` over `tmpfs_at` and the folder `private_tmp` bound over
// /tmp, each where it is not null. Only async-signal-safe calls. False when it could not be had.
bool mount_folders(const char* tmpfs_at, const char* tmpfs_options, const char* private_tmp) {
#ifdef __linux__
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           (!tmpfs_at ||
            mount("none", tmpfs_at, "tmpfs", MS_NOSUID | MS_NODEV, tmpfs_options) == 0) &&
           (!private_tmp || mount(private_tmp, "/tmp", nullptr, MS_BIND, nullptr) == 0);
#else
    static_cast<void>(tmpfs_at);
    static_cast<void>(tmpfs_options);
    static_cast<void>(private_tmp);
    return false;
#endif
}

// Why a test's seccomp filter can't be used here: the filters are written for the system calls of
// Linux on x86, and an emulated tool makes the host's calls, not its own. Empty when it can.
std::string seccomp_filter_obstacle(const char* emulated, const char* elsewhere) {
#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__))
    if (tool_is_emulated()) {
        return emulated;
    }
    static_cast<void>(elsewhere);
    return "";
#else
    static_cast<void>(emulated);
    return elsewhere;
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

std::string mount_namespace_obstacle() {
#ifdef __linux__
    return geteuid() == 0 ? "" : "only root can mount folders in a mount namespace of its own";
#else
    return "a mount namespace is made on Linux only";
#endif
}

std::string nameless_files_obstacle() {
    return seccomp_filter_obstacle(
        "the seccomp filter that refuses files without a name is not for an emulated tool",
        "a seccomp filter refuses files without a name on Linux on x86 only");
}

std::string seccomp_obstacle() {
    return seccomp_filter_obstacle(
        "a seccomp filter for the host's system calls is not for an emulated tool",
        "the tests' seccomp filters are for Linux on x86 only");
}

std::string unprivileged_obstacle(const std::filesystem::path& folder) {
    if (geteuid() != 0) {
        return "";
    }
    const std::string obstacle = unprivileged_obstacle_of(folder);
    const char* required = std::getenv(require_unprivileged_runs);
    if (!obstacle.empty() && required && std::string(required) == "1") {
        ADD_FAILURE() << "a run as nobody is required (" << require_unprivileged_runs
                      << "=1), and can't be had: " << obstacle;
    }
    return obstacle;
}

std::filesystem::path test_folders_parent() {
    return geteuid() == 0 ? reachable_temporary_folder() : std::filesystem::temp_directory_path();
}

bool tool_is_emulated() {
    return !tool_emulator.empty();
}

std::vector<std::string> tool_command(const std::vector<std::string>& args) {
    return program_command(program::talmerex, args);
}

std::vector<std::string> program_command(program which, const std::vector<std::string>& args) {
    return command_of(program_path(which), args);
}

started_tool start_tool(const std::vector<std::string>& args, const child_setup& setup) {
    return start_program(program::talmerex, args, setup);
}

started_tool start_program(program which, const std::vector<std::string>& args,
                           const child_setup& setup) {
    const passwd* user = (setup.unprivileged || setup.unprivileged_real_ids) && geteuid() == 0
                             ? unprivileged_user()
                             : nullptr;
    // Made before the fork: the child may only execute.
    const std::vector<std::string> command = !setup.program_file.empty()
                                                 ? command_of(setup.program_file, args)
                                             : user ? command_of(program_for_nobody(which), args)
                                                    : program_command(which, args);
    std::vector<char*> argv;
    for (const std::string& arg : command) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const uid_t uid = user ? user->pw_uid : 0;
    const gid_t gid = user ? user->pw_gid : 0;
    const auto extra_group = static_cast<gid_t>(setup.supplementary_group);
    const std::size_t extra_groups = setup.supplementary_group >= 0 ? 1 : 0;
    const std::string tmpfs_options = "size=" + std::to_string(setup.tmpfs_size);
    const bool mounts = !setup.tmpfs_at.empty() || !setup.private_tmp.empty();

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
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int s : setup.blocked_signals) {
            sigaddset(&blocked, s);
        }
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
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
        if (mounts &&
            !mount_folders(setup.tmpfs_at.empty() ? nullptr : setup.tmpfs_at.c_str(),
                           tmpfs_options.c_str(),
                           setup.private_tmp.empty() ? nullptr : setup.private_tmp.c_str())) {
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
        if ((setup.fail_sync || setup.largest_write >= 0) &&
            !filter_writes(setup.fail_sync, setup.largest_write)) {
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
    finish(ended.result, line_ends::lf);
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
