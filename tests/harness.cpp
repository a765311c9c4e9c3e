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
#include <spawn.h>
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

// Fixed before any test changes the current folder, so that a relative name keeps its meaning.
const std::string tool = [] {
    const char* from_environment = std::getenv("TALMEREX_EXE");
    const std::filesystem::path path =
        from_environment && *from_environment ? from_environment : TALMEREX_EXE;
    return std::filesystem::absolute(path).make_preferred().string();
}();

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
    std::string command = quote_argument(tool);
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
    } else if (!CreateProcessA(tool.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                               nullptr, &startup, &process)) {
        ADD_FAILURE() << "can't start " << tool << ": " << GetLastError();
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

#else

tool_result run_tool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool.c_str()));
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
    if (out_fd < 0 || err_fd < 0) {
        ADD_FAILURE() << "can't make the files for the tool's streams: " << std::strerror(errno);
    } else if (const int error =
                   posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
               error != 0) {
        ADD_FAILURE() << "can't start " << tool << ": " << std::strerror(error);
    } else {
        int wait_status = 0;
        waitpid(pid, &wait_status, 0);
        result.status =
            WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out_fd);
    close(err_fd);
    result.out_bytes = read_file(out_name);
    result.err_bytes = read_file(err_name);
    unlink(out_name);
    unlink(err_name);
    finish(result);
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
