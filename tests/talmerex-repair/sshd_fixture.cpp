// The OpenSSH server of the tests over ssh: sshd_setup.sh writes its keys and configurations
// into a folder of its own, and each session's ssh starts an sshd of its own through its
// ProxyCommand, so that no server listens and none outlives its session.
#include "sshd_fixture.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The full path of `name` through this process's PATH, or empty.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos) {
            end = folders.size();
        }
        const std::string folder = folders.substr(start, end - start);
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return "";
}

// `word` as a POSIX shell reads it back as one word: unchanged when it holds only characters
// that no shell treats specially, else in single quotes.
std::string shell_word(const std::string& word) {
    const bool plain =
        !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                "abcdefghijklmnopqrstuvwxyz"
                                                "0123456789/._-+=:,@") == std::string::npos;
    if (plain) {
        return word;
    }
    std::string quoted = "'";
    for (char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Forks and executes `command` with its standard input from /dev/null and its standard output
// and error into `out_fd` and `err_fd`; the process id, or -1.
int spawn(const std::vector<std::string>& command, int out_fd, int err_fd) {
    std::vector<char*> argv;
    for (const std::string& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        const int in_fd = open("/dev/null", O_RDONLY);
        if (in_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) {
            _exit(126);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The log's text, or empty.
std::string read_text(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        return "";
    }
    return read_file(path);
}

// The folders of `programs`, each once, in their order.
std::vector<std::string> session_folders(const std::vector<std::string>& programs) {
    std::vector<std::string> folders;
    for (const std::string& program : programs) {
        const std::string folder = std::filesystem::path(program).parent_path().string();
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
            folders.push_back(folder);
        }
    }
    return folders;
}

// The script that sets a server up, beside this file (tests/CMakeLists.txt names it).
const std::string setup_script = TALMEREX_SSHD_SETUP;

} // namespace

std::string log_of(const sshd_server& server) {
    return server.folder.empty() ? "" : read_text(server.folder / "sshd.log");
}

tool_result run_command(const std::vector<std::string>& command, int limit_seconds) {
    tool_result result;
    char out_name[] = "/tmp/talmerex-out-XXXXXX";
    char err_name[] = "/tmp/talmerex-err-XXXXXX";
    const int out_fd = mkstemp(out_name);
    const int err_fd = mkstemp(err_name);
    if (out_fd < 0 || err_fd < 0) {
        ADD_FAILURE() << "can't make the files for a command's streams: " << std::strerror(errno);
        return result;
    }
    const int pid = spawn(command, out_fd, err_fd);
    close(out_fd);
    close(err_fd);
    int wait_status = 0;
    int waited = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
    while (pid > 0 && (waited = waitpid(pid, &wait_status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (pid > 0 && waited == 0) {
        kill(pid, SIGKILL);
        waited = waitpid(pid, &wait_status, 0);
    }
    if (pid > 0 && waited == pid) {
        result.status =
            WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    }
    result.out_bytes = read_file(out_name);
    result.err_bytes = read_file(err_name);
    unlink(out_name);
    unlink(err_name);
    finish(result, line_ends::lf);
    return result;
}

sshd_server start_sshd(const std::vector<std::string>& programs) {
    sshd_server server;
    std::error_code error;
    std::string folder_template =
        (std::filesystem::temp_directory_path(error) / "talmerex-sshd-XXXXXX").string();
    if (!mkdtemp(folder_template.data())) {
        server.obstacle =
            "can't make the server's folder " + folder_template + ": " + std::strerror(errno);
        return server;
    }
    server.folder = folder_template;
    std::vector<std::string> setup = {"/bin/sh", setup_script, server.folder.string()};
    for (const std::string& folder : session_folders(programs)) {
        setup.push_back(folder);
    }
    // The script checks what a server needs, and ends with a session over it.
    const tool_result made = run_command(setup);
    if (made.status != 0) {
        server.obstacle =
            setup_script + " failed (status " + std::to_string(made.status) + "): " + made.err;
        return server;
    }
    server.path = made.out.substr(0, made.out.find('\n'));
    const std::string ssh = find_program("ssh");
    if (ssh.empty()) {
        server.obstacle = "no ssh in the PATH (Debian: apt-get install openssh-client)";
        return server;
    }
    server.ssh = {ssh, "-F", (server.folder / "ssh_config").string()};
    for (const std::string& word : server.ssh) {
        server.rsh += (server.rsh.empty() ? "" : " ") + shell_word(word);
    }
    return server;
}

void stop_sshd(sshd_server& server) {
    if (!server.folder.empty()) {
        std::error_code error;
        std::filesystem::remove_all(server.folder, error);
        server.folder.clear();
    }
}

std::vector<std::string> build_programs() {
    return {program_path(program::repair), program_path(program::talmerex),
            program_path(program::checksum), program_path(program::apply)};
}

bool sshd_required() {
    const char* value = std::getenv("TALMEREX_REQUIRE_SSHD");
    return value && *value && std::string(value) != "0";
}

namespace {

sshd_server suite_server;

} // namespace

void sshd_test::SetUpTestSuite() {
    suite_server = start_sshd(build_programs());
}

void sshd_test::TearDownTestSuite() {
    stop_sshd(suite_server);
}

void sshd_test::SetUp() {
    temp_folder_test::SetUp();
    if (!suite_server.obstacle.empty()) {
        if (sshd_required()) {
            FAIL() << "no OpenSSH server for the tests, and TALMEREX_REQUIRE_SSHD asks for one: "
                   << suite_server.obstacle;
        }
        GTEST_SKIP() << "no OpenSSH server for the tests: " << suite_server.obstacle;
    }
}

const sshd_server& sshd_test::sshd() {
    return suite_server;
}

std::string sshd_test::sshd_log() {
    return "\nsshd's log:\n" + log_of(suite_server);
}

std::string sshd_test::remote(const std::filesystem::path& path) {
    return suite_server.host + ":" + std::filesystem::absolute(path).string();
}
