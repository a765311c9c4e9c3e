#include "harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#ifdef _WIN32
#include <process.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

const char* const banner = "\nMiRoDa Tessarine v0.91b: parts generator\n";

bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

void write_file(const std::filesystem::path& path, const bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good()) << path;
}

bytes random_bytes(std::size_t length, unsigned seed) {
    std::mt19937 generator(seed);
    bytes data(length, '\0');
    for (char& c : data) {
        c = static_cast<char>(generator() & 0xFF);
    }
    return data;
}

namespace {

std::string tool_path() {
    const char* from_environment = std::getenv("TALMEREX_EXE");
    return from_environment && *from_environment ? from_environment : TALMEREX_EXE;
}

} // namespace

#ifdef _WIN32

tool_result run_tool(const std::vector<std::string>& args) {
    // cmd.exe takes double quotes around every word; the tests use no quotes inside names.
    std::string command = "\"\"" + tool_path() + "\"";
    for (const std::string& arg : args) {
        command += " \"" + arg + "\"";
    }
    command += " >talmerex.out 2>talmerex.err\"";
    tool_result result;
    result.status = std::system(command.c_str());
    result.out = read_file("talmerex.out");
    result.err = read_file("talmerex.err");
    std::filesystem::remove("talmerex.out");
    std::filesystem::remove("talmerex.err");
    return result;
}

#else

tool_result run_tool(const std::vector<std::string>& args) {
    const std::string path = tool_path();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    // Captured in files outside the test folder, so that they never show among its files.
    char out_name[] = "/tmp/talmerex-out-XXXXXX";
    char err_name[] = "/tmp/talmerex-err-XXXXXX";
    const int out_fd = mkstemp(out_name);
    const int err_fd = mkstemp(err_name);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    tool_result result;
    pid_t pid = 0;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int wait_status = 0;
        waitpid(pid, &wait_status, 0);
        result.status =
            WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out_fd);
    close(err_fd);
    result.out = read_file(out_name);
    result.err = read_file(err_name);
    unlink(out_name);
    unlink(err_name);
    return result;
}

#endif

void temp_folder_test::SetUp() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    std::replace(name.begin(), name.end(), '/', '-');
    folder = std::filesystem::temp_directory_path() / ("talmerex-test-" + name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
}

void temp_folder_test::TearDown() {
    std::filesystem::current_path(previous);
    std::error_code ignored;
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(folder, ignored);
}

std::vector<std::string> temp_folder_test::files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

#ifndef _WIN32

namespace {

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

} // namespace

std::string unprivileged_obstacle(const std::filesystem::path& folder) {
    if (geteuid() != 0) {
        return "";
    }
    if (!unprivileged_user()) {
        return "no user nobody to drop root's privileges to";
    }
    const std::filesystem::path tool = tool_path();
    const auto tool_perms = std::filesystem::status(tool).permissions();
    if (!searchable_by_others(folder) || !searchable_by_others(tool.parent_path()) ||
        (tool_perms & std::filesystem::perms::others_exec) == std::filesystem::perms::none) {
        return "the test folder or the tool is out of nobody's reach";
    }
    return "";
}

started_tool start_tool(const std::vector<std::string>& args, const child_setup& setup) {
    const std::string path = tool_path();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const passwd* user = setup.unprivileged && geteuid() == 0 ? unprivileged_user() : nullptr;
    const uid_t uid = user ? user->pw_uid : 0;
    const gid_t gid = user ? user->pw_gid : 0;

    started_tool tool;
    char out_name[] = "/tmp/talmerex-out-XXXXXX";
    char err_name[] = "/tmp/talmerex-err-XXXXXX";
    const int out_fd = mkstemp(out_name);
    const int err_fd = mkstemp(err_name);
    tool.out_name = out_name;
    tool.err_name = err_name;
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        for (int s : setup.ignored_signals) {
            signal(s, SIG_IGN);
        }
        for (int s : setup.default_signals) {
            signal(s, SIG_DFL);
        }
        if (setup.file_size_limit >= 0) {
            const auto limit = static_cast<rlim_t>(setup.file_size_limit);
            const rlimit fsize{limit, limit};
            if (setrlimit(RLIMIT_FSIZE, &fsize) != 0) {
                _exit(126);
            }
        }
        if (user && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
            _exit(126);
        }
        execv(path.c_str(), argv.data());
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

ended_tool wait_tool(const started_tool& tool) {
    ended_tool ended;
    int wait_status = 0;
    if (tool.pid > 0 && waitpid(tool.pid, &wait_status, 0) == tool.pid) {
        if (WIFEXITED(wait_status)) {
            ended.result.status = WEXITSTATUS(wait_status);
        } else {
            ended.signal = WTERMSIG(wait_status);
            ended.result.status = 128 + ended.signal;
        }
    }
    ended.result.out = read_file(tool.out_name);
    ended.result.err = read_file(tool.err_name);
    unlink(tool.out_name.c_str());
    unlink(tool.err_name.c_str());
    return ended;
}

#endif
