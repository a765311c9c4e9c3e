// The OpenSSH server of the tests over ssh: its keys and configurations written into a folder of
// its own, sshd started in the foreground with its log in that folder, and ended by its pid.
#include "sshd_fixture.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace {

// sshd's folder for the unprivileged part of each login (privilege separation), fixed when sshd
// is built; Debian's sshd needs it to exist, and the system's service manager makes it at boot.
const std::filesystem::path privsep_folder = "/run/sshd";

// The system's folders, after the build's, in the order Debian gives root's sessions.
const std::string system_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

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

// `value` in double quotes for an OpenSSH configuration file, or empty where it holds a
// character that such a file can't carry in quotes.
std::string config_word(const std::string& value) {
    if (value.find_first_of("\"\\\n\r") != std::string::npos) {
        return "";
    }
    return "\"" + value + "\"";
}

bool write_text(const std::filesystem::path& path, const std::string& text) {
    stream_handle stream = open_stream(path, "wb");
    if (!stream) {
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), stream.get()) == text.size();
    return std::fclose(stream.release()) == 0 && written;
}

// A port on 127.0.0.1 that nothing listens on now, as the system hands out for port 0; 0 when
// none could be had. Another process may take it before sshd binds it: start_sshd tries again.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

// Forks and executes `command` with its standard input from /dev/null and its standard output
// and error into `out_fd` and `err_fd`; the process id, or -1. With `end_with_parent`, the child
// gets SIGTERM when this process ends, so that a test killed by its time limit leaves no server
// behind (Linux; elsewhere the server outlives such a test).
int spawn(const std::vector<std::string>& command, int out_fd, int err_fd, bool end_with_parent) {
    std::vector<char*> argv;
    for (const std::string& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
#ifdef __linux__
        if (end_with_parent && (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)) {
            _exit(126);
        }
#else
        (void)end_with_parent;
        (void)parent;
#endif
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

// Waits until the sshd with `pid` logs that it listens on `port` (true), or ends, or 10 s pass.
// Its own line is the proof: a connection could reach another server on the same port.
bool wait_until_listening(const sshd_server& server, int& status, bool& ended) {
    const std::string listening =
        "Server listening on 127.0.0.1 port " + std::to_string(server.port) + ".";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (log_of(server).find(listening) != std::string::npos) {
            return true;
        }
        if (waitpid(server.pid, &status, WNOHANG) == server.pid) {
            ended = true;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The name of the user running the tests, whom the server lets in.
std::string user_name() {
    const passwd* user = getpwuid(geteuid());
    return user ? user->pw_name : "";
}

// What keeps a server from starting here, before anything is written: empty when nothing does.
// Makes sshd's privilege separation folder where it is missing and this process may.
std::string missing_piece(const std::string& sshd, const std::string& ssh,
                          const std::string& keygen) {
    if (access(sshd.c_str(), X_OK) != 0) {
        return sshd + " is not there to run (Debian: apt-get install openssh-server): " +
               std::strerror(errno);
    }
    if (ssh.empty() || keygen.empty()) {
        return "no ssh or ssh-keygen in the PATH (Debian: apt-get install openssh-client)";
    }
    if (user_name().empty()) {
        return "this process's user has no name to log in as";
    }
    struct stat st;
    if (stat(privsep_folder.c_str(), &st) != 0) {
        if (geteuid() != 0 || mkdir(privsep_folder.c_str(), 0755) != 0) {
            return "sshd's privilege separation folder " + privsep_folder.string() +
                   " is missing and can't be made: " + std::strerror(errno);
        }
    } else if (!S_ISDIR(st.st_mode)) {
        return privsep_folder.string() + " is not a folder";
    }
    return "";
}

// Makes a key pair `name` and `name`.pub in `folder`; empty, or what went wrong.
std::string make_key(const std::string& keygen, const std::filesystem::path& folder,
                     const std::string& name) {
    const tool_result made = run_command({keygen, "-q", "-t", "ed25519", "-N", "", "-C",
                                          "talmerex-test-" + name, "-f", (folder / name).string()});
    if (made.status != 0) {
        return "ssh-keygen failed to make the " + name + " (status " + std::to_string(made.status) +
               "): " + made.err;
    }
    return "";
}

// The first two words of a public key file's line ("ssh-ed25519 AAAA..."), or empty.
std::string key_of(const std::filesystem::path& pub) {
    const std::string line = read_text(pub);
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    return second == std::string::npos ? "" : line.substr(0, second);
}

// Adds the line "NAME VALUE" to a configuration's `text`.
void option(std::string& text, const std::string& name, const std::string& value) {
    text += name;
    text += ' ';
    text += value;
    text += '\n';
}

std::string sshd_config(const sshd_server& server, const std::string& path) {
    const std::filesystem::path& f = server.folder;
    std::string text;
    option(text, "ListenAddress", "127.0.0.1");
    option(text, "Port", std::to_string(server.port));
    option(text, "HostKey", config_word((f / "host_key").string()));
    option(text, "PidFile", config_word((f / "sshd.pid").string()));
    option(text, "AuthorizedKeysFile", config_word((f / "authorized_keys").string()));
    option(text, "AllowUsers", config_word(user_name()));
    option(text, "AuthenticationMethods", "publickey");
    option(text, "PubkeyAuthentication", "yes");
    option(text, "PasswordAuthentication", "no");
    option(text, "KbdInteractiveAuthentication", "no");
    option(text, "PermitRootLogin", "prohibit-password");
    option(text, "UsePAM", "no");
    // The key files lie in a temporary folder, which sshd's checks of the owners and modes along
    // their path would refuse.
    option(text, "StrictModes", "no");
    option(text, "UseDNS", "no");
    option(text, "PrintMotd", "no");
    option(text, "PrintLastLog", "no");
    option(text, "PermitUserRC", "no");
    option(text, "X11Forwarding", "no");
    option(text, "AllowTcpForwarding", "no");
    option(text, "AllowAgentForwarding", "no");
    option(text, "AllowStreamLocalForwarding", "no");
    option(text, "PermitTunnel", "no");
    option(text, "MaxStartups", "64");
    option(text, "LoginGraceTime", "30");
    option(text, "AcceptEnv", "ASAN_OPTIONS UBSAN_OPTIONS");
    // Set for each session after sshd's own PATH and HOME, so these win.
    std::string path_value = "PATH=";
    path_value += path;
    std::string home_value = "HOME=";
    home_value += (f / "home").string();
    option(text, "SetEnv", config_word(path_value) + ' ' + config_word(home_value));
    return text;
}

std::string ssh_config(const sshd_server& server) {
    const std::filesystem::path& f = server.folder;
    std::string text = "Host *\n";
    const auto client_option = [&text](const std::string& name, const std::string& value) {
        text += "  ";
        option(text, name, value);
    };
    client_option("HostName", "127.0.0.1");
    client_option("Port", std::to_string(server.port));
    client_option("User", config_word(user_name()));
    client_option("IdentityFile", config_word((f / "client_key").string()));
    client_option("IdentitiesOnly", "yes");
    client_option("IdentityAgent", "none");
    client_option("UserKnownHostsFile", config_word((f / "known_hosts").string()));
    client_option("GlobalKnownHostsFile", "/dev/null");
    client_option("StrictHostKeyChecking", "yes");
    client_option("UpdateHostKeys", "no");
    client_option("CheckHostIP", "no");
    client_option("BatchMode", "yes");
    client_option("PasswordAuthentication", "no");
    client_option("KbdInteractiveAuthentication", "no");
    client_option("ControlMaster", "no");
    client_option("ControlPath", "none");
    client_option("ForwardAgent", "no");
    client_option("ForwardX11", "no");
    client_option("ConnectTimeout", "10");
    client_option("LogLevel", "ERROR");
    client_option("SendEnv", "ASAN_OPTIONS UBSAN_OPTIONS");
    return text;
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

// The sessions' PATH: the folders of `programs`, then the system's.
std::string session_path(const std::vector<std::string>& programs) {
    std::string path;
    for (const std::string& folder : session_folders(programs)) {
        path += folder + ":";
    }
    return path + system_path;
}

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
    const int pid = spawn(command, out_fd, err_fd, false);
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
    const char* sshd_override = std::getenv("TALMEREX_SSHD");
    const std::string sshd = sshd_override && *sshd_override ? sshd_override : "/usr/sbin/sshd";
    const std::string ssh = find_program("ssh");
    const std::string keygen = find_program("ssh-keygen");
    server.obstacle = missing_piece(sshd, ssh, keygen);
    if (!server.obstacle.empty()) {
        return server;
    }
    // sshd starts itself again for each connection by the path it was started with.
    if (sshd.front() != '/') {
        server.obstacle = "sshd must be named by its full path, not " + sshd;
        return server;
    }
    std::error_code error;
    std::string folder_template =
        (std::filesystem::temp_directory_path(error) / "talmerex-sshd-XXXXXX").string();
    if (!mkdtemp(folder_template.data())) {
        server.obstacle =
            "can't make the server's folder " + folder_template + ": " + std::strerror(errno);
        return server;
    }
    server.folder = folder_template;
    server.path = session_path(programs);
    // A folder with a colon in its name would split in PATH.
    const auto colons = std::count(server.path.begin(), server.path.end(), ':');
    const auto system_colons = std::count(system_path.begin(), system_path.end(), ':');
    if (config_word(server.folder.string()).empty() || config_word(server.path).empty() ||
        static_cast<std::size_t>(colons - system_colons) != session_folders(programs).size()) {
        server.obstacle = "the server's folder or a program's folder holds a character that an "
                          "OpenSSH configuration can't carry: " +
                          server.folder.string() + ", " + server.path;
        return server;
    }
    std::filesystem::create_directory(server.folder / "home", error);
    for (const char* key : {"host_key", "client_key"}) {
        server.obstacle = make_key(keygen, server.folder, key);
        if (!server.obstacle.empty()) {
            return server;
        }
    }
    const std::string host_key = key_of(server.folder / "host_key.pub");
    const std::string client_key = key_of(server.folder / "client_key.pub");
    if (host_key.empty() || client_key.empty() ||
        !write_text(server.folder / "authorized_keys", client_key + "\n")) {
        server.obstacle =
            "can't read the keys or write authorized_keys in " + server.folder.string();
        return server;
    }
    server.ssh = {ssh, "-F", (server.folder / "ssh_config").string()};
    server.rsh.clear();
    for (const std::string& word : server.ssh) {
        server.rsh += (server.rsh.empty() ? "" : " ") + shell_word(word);
    }
    // A port that another process takes between free_port and sshd's bind fails the bind: a
    // few attempts on other ports.
    for (int attempt = 0; attempt < 5; ++attempt) {
        server.port = free_port();
        if (server.port == 0) {
            server.obstacle = std::string("no free port on 127.0.0.1: ") + std::strerror(errno);
            return server;
        }
        const std::string known = "[127.0.0.1]:" + std::to_string(server.port) + " " + host_key;
        if (!write_text(server.folder / "known_hosts", known + "\n") ||
            !write_text(server.folder / "sshd_config", sshd_config(server, server.path)) ||
            !write_text(server.folder / "ssh_config", ssh_config(server))) {
            server.obstacle = "can't write the configurations in " + server.folder.string();
            return server;
        }
        const std::filesystem::path log = server.folder / "sshd.log";
        const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log_fd < 0) {
            server.obstacle = "can't write " + log.string() + ": " + std::strerror(errno);
            return server;
        }
        server.pid = spawn({sshd, "-D", "-e", "-f", (server.folder / "sshd_config").string()},
                           log_fd, log_fd, true);
        close(log_fd);
        if (server.pid < 0) {
            server.obstacle = std::string("can't start sshd: ") + std::strerror(errno);
            return server;
        }
        int status = 0;
        bool ended = false;
        if (wait_until_listening(server, status, ended)) {
            server.obstacle.clear();
            return server;
        }
        const std::string text = log_of(server);
        if (!ended) {
            kill(server.pid, SIGKILL);
            waitpid(server.pid, &status, 0);
        }
        server.pid = -1;
        server.obstacle = std::string(ended ? "sshd ended" : "sshd did not listen within 10 s") +
                          "; its log:\n" + text;
        if (text.find("Address already in use") == std::string::npos) {
            return server;
        }
    }
    return server;
}

void stop_sshd(sshd_server& server) {
    if (server.pid > 0) {
        kill(server.pid, SIGTERM);
        int status = 0;
        int waited = 0;
        for (int ms = 0; ms < 5000 && (waited = waitpid(server.pid, &status, WNOHANG)) == 0; ++ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (waited == 0) {
            kill(server.pid, SIGKILL);
            waitpid(server.pid, &status, 0);
        }
        server.pid = -1;
    }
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
