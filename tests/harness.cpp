#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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

stream_handle open_stream(const std::filesystem::path& path, const char* mode) {
    return stream_handle(std::fopen(path.string().c_str(), mode));
}

const unsigned char* as_bytes(const bytes& data) {
    return reinterpret_cast<const unsigned char*>(data.data());
}

bytes random_bytes(std::size_t length, unsigned seed) {
    std::mt19937 generator(seed);
    bytes data(length, '\0');
    for (char& c : data) {
        c = static_cast<char>(generator() & 0xFF);
    }
    return data;
}

std::vector<sum_kernel> available_kernels() {
    std::vector<sum_kernel> kernels;
    for (sum_kernel k : {sum_kernel::portable, sum_kernel::sse2, sum_kernel::avx2}) {
        if (sum_kernel_available(k)) {
            kernels.push_back(k);
        }
    }
    return kernels;
}

bytes damaged_copy(const bytes& original, std::uint32_t block_size, unsigned seed) {
    bytes copy = original;
    const bytes pick = random_bytes(original.size() / block_size + 1, seed);
    for (std::size_t k = 0; k * block_size < copy.size(); ++k) {
        if (static_cast<unsigned char>(pick[k]) % 3 == 0) {
            const std::size_t at =
                k * block_size + static_cast<unsigned char>(pick[k]) % block_size;
            if (at < copy.size()) {
                copy[at] = static_cast<char>(copy[at] ^ 0x41);
            }
        }
    }
    return copy;
}

std::string generated_for(const std::string& parts_name) {
    return parts_name + " has been generated\n\n";
}

std::string not_an_original(const std::string& extension) {
    return "You should give me a name of original file, not " + extension + " one\n";
}

std::string progress_started(long long block_size) {
    return "Comparing checksums (buffer size = " + std::to_string(block_size) + ")...";
}

std::string progress(long long block_size) {
    return progress_started(block_size) + "complete\n";
}

std::string system_text(int error) {
    return std::strerror(error);
}

namespace {

// Fixed before any test changes the current folder, so that a relative name keeps its meaning.
const std::string tool_exe = [] {
    const char* from_environment = std::getenv("TALMEREX_EXE");
    const std::filesystem::path path =
        from_environment && *from_environment ? from_environment : TALMEREX_EXE;
    return std::filesystem::absolute(path).make_preferred().string();
}();

#ifdef TALMEREX_EMULATOR
// A cross build's tool runs under the same emulator as the tests, qemu-user say.
const std::string tool_emulator = TALMEREX_EMULATOR;
#else
const std::string tool_emulator;
#endif

// The text that a text-mode stream carried: on Windows each CR LF stands for one line feed.
std::string as_text(const bytes& data) {
#ifdef _WIN32
    std::string text;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (!(data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n')) {
            text += data[i];
        }
    }
    return text;
#else
    return data;
#endif
}

// Fills in the text of the captured streams. A sanitizer's report on the tool's standard error
// fails the test, whatever else the test looks at.
void finish(tool_result& result) {
    result.out = as_text(result.out_bytes);
    result.err = as_text(result.err_bytes);
    // "ERROR: AddressSanitizer: ...", "SUMMARY: UndefinedBehaviorSanitizer: ..." and the like.
    if (result.err.find("Sanitizer: ") != std::string::npos) {
        ADD_FAILURE() << "a sanitizer stopped the tool:\n" << result.err;
    }
}

} // namespace

#ifdef _WIN32

namespace {

// Names for the captured streams, outside every test folder so that they never show among its
// files.
std::string capture_name(const char* stream) {
    const std::string name =
        "talmerex-" + std::string(stream) + "-" + std::to_string(GetCurrentProcessId());
    return (std::filesystem::temp_directory_path() / name).string();
}

// Quotes one argument so that the C runtime's command-line parser hands it to the tool
// unchanged: backslashes are literal except in front of a double quote.
std::string quote_argument(const std::string& arg) {
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, '\\');
    return quoted + "\"";
}

HANDLE inheritable(const std::string& name, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof inherit;
    inherit.bInheritHandle = TRUE;
    return CreateFileA(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace

tool_result run_tool(const std::vector<std::string>& args) {
    std::string command = quote_argument(tool_exe);
    for (const std::string& arg : args) {
        command += ' ';
        command += quote_argument(arg);
    }
    const std::string out_name = capture_name("out");
    const std::string err_name = capture_name("err");
    const HANDLE in = inheritable("NUL", GENERIC_READ, OPEN_EXISTING);
    const HANDLE out = inheritable(out_name, GENERIC_WRITE, CREATE_ALWAYS);
    const HANDLE err = inheritable(err_name, GENERIC_WRITE, CREATE_ALWAYS);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    tool_result result;
    if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "can't make the files for the tool's streams: " << GetLastError();
    } else if (!CreateProcessA(tool_exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                               nullptr, &startup, &process)) {
        ADD_FAILURE() << "can't start " << tool_exe << ": " << GetLastError();
    } else {
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        result.status = static_cast<int>(code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    for (HANDLE h : {in, out, err}) {
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
    }
    result.out_bytes = read_file(out_name);
    result.err_bytes = read_file(err_name);
    DeleteFileA(out_name.c_str());
    DeleteFileA(err_name.c_str());
    finish(result);
    return result;
}

#endif

namespace {

unsigned long current_process_id() {
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

} // namespace

void temp_folder_test::SetUp() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    std::replace(name.begin(), name.end(), '/', '-');
    // The process id keeps two test runs at once, say of two configurations, apart.
    folder = std::filesystem::temp_directory_path() /
             ("talmerex-test-" + std::to_string(current_process_id()) + "-" + name);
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

names temp_folder_test::files() const {
    names found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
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
    if (!searchable_by_others(folder)) {
        return "the test folder is out of nobody's reach";
    }
    for (const std::string& program : {tool_exe, tool_emulator}) {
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
    std::vector<std::string> command;
    if (!tool_emulator.empty()) {
        command.push_back(tool_emulator);
    }
    command.push_back(tool_exe);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

started_tool start_tool(const std::vector<std::string>& args, const child_setup& setup) {
    const std::vector<std::string> command = tool_command(args);
    std::vector<char*> argv;
    for (const std::string& arg : command) {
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
    if (out_fd < 0 || err_fd < 0) {
        ADD_FAILURE() << "can't make the files for the tool's streams: " << std::strerror(errno);
        return tool;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        dup2(setup.stdout_fd >= 0 ? setup.stdout_fd : out_fd, 1);
        dup2(setup.stderr_to_stdout ? 1 : err_fd, 2);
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
        if (user && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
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
    ended.result.out_bytes = read_file(tool.out_name);
    ended.result.err_bytes = read_file(tool.err_name);
    unlink(tool.out_name.c_str());
    unlink(tool.err_name.c_str());
    finish(ended.result);
    return ended;
}

tool_result run_tool(const std::vector<std::string>& args) {
    return wait_tool(start_tool(args)).result;
}

#endif
