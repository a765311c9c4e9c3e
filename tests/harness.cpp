#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#ifndef _WIN32 // harness.h brings windows.h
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
    out.close(); // the last bytes reach the file here, and a failure shows only here
    ASSERT_FALSE(out.fail()) << path;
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

std::string screen_line(const std::string& text) {
    std::string line;
    std::size_t cursor = 0;
    for (char c : text) {
        if (c == '\b') {
            cursor -= cursor > 0 ? 1 : 0;
        } else {
            if (cursor == line.size()) {
                line += c;
            } else {
                line[cursor] = c;
            }
            ++cursor;
        }
    }
    return line;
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
std::string exe_path(const char* variable, const char* built) {
    const char* from_environment = std::getenv(variable);
    const std::filesystem::path path =
        from_environment && *from_environment ? from_environment : built;
    return std::filesystem::absolute(path).make_preferred().string();
}

const std::string tool_exe = exe_path("TALMEREX_EXE", TALMEREX_EXE);
const std::string apply_exe = exe_path("TALMEREX_APPLY_EXE", TALMEREX_APPLY_EXE);

const std::string& program_exe(program which) {
    return which == program::apply ? apply_exe : tool_exe;
}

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
std::wstring capture_name(const wchar_t* stream) {
    const std::wstring name =
        L"talmerex-" + std::wstring(stream) + L"-" + std::to_wstring(GetCurrentProcessId());
    return (std::filesystem::temp_directory_path() / name).wstring();
}

// The test's UTF-8 text in the UTF-16 that Windows takes, by the system's own conversion.
std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int size = static_cast<int>(utf8.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
    return wide;
}

std::string narrow(const std::wstring& wide) {
    if (wide.empty()) {
        return {};
    }
    const int size = static_cast<int>(wide.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), length, nullptr, nullptr);
    return utf8;
}

// Quotes one argument so that the C runtime's command-line parser hands it to the tool
// unchanged: backslashes are literal except in front of a double quote.
std::wstring quote_argument(const std::wstring& arg) {
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, L'\\');
    return quoted + L"\"";
}

HANDLE inheritable(const std::wstring& name, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof inherit;
    inherit.bInheritHandle = TRUE;
    return CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void close_valid(HANDLE handle) {
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr) {
        CloseHandle(handle);
    }
}

// What a started process gets as its standard streams.
STARTUPINFOW startup_on(HANDLE in, HANDLE out, HANDLE err) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    return startup;
}

// Runs the tool with `args` on the given standard streams, the command line in UTF-16 so that
// every argument arrives whole, and returns its exit status (-1 when it could not start).
int run_on_handles(program which, const std::vector<std::string>& args, HANDLE in, HANDLE out,
                   HANDLE err) {
    const std::wstring exe = std::filesystem::path(program_exe(which)).wstring();
    std::wstring command = quote_argument(exe);
    for (const std::string& arg : args) {
        command += L' ';
        command += quote_argument(widen(arg));
    }
    STARTUPINFOW startup = startup_on(in, out, err);
    PROCESS_INFORMATION process{};
    // wine now and then fails to start a process it started a moment ago (ERROR_INTERNAL_ERROR,
    // 1359), before any of the tool runs; such a start is tried again, a missing tool is not.
    DWORD start_error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                           &startup, &process)) {
            start_error = ERROR_SUCCESS;
            break;
        }
        start_error = GetLastError();
        if (start_error != ERROR_INTERNAL_ERROR) {
            break;
        }
        Sleep(100);
    }
    if (start_error != ERROR_SUCCESS) {
        ADD_FAILURE() << "can't start " << program_exe(which) << ": " << start_error;
        return -1;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

// A console of the test process's own while it lasts: a hidden one that a waiting command
// interpreter holds open, where the system lets the process attach to it.
struct console_session {
    PROCESS_INFORMATION holder{};
    HANDLE holder_input = INVALID_HANDLE_VALUE; // the interpreter waits for commands from this
    HANDLE screen = INVALID_HANDLE_VALUE;       // the console's screen, inheritable
    std::string obstacle;                       // why there is none, when there is none
};

console_session open_console() {
    console_session session;
    DWORD mode = 0;
    if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) ||
        GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode)) {
        // Leaving that console would take the test's own output away.
        session.obstacle = "the tests write to a console of their own";
        return session;
    }
    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof inherit;
    inherit.bInheritHandle = TRUE;
    HANDLE read_end = INVALID_HANDLE_VALUE;
    if (!CreatePipe(&read_end, &session.holder_input, &inherit, 0)) {
        session.obstacle = "no pipe: " + std::to_string(GetLastError());
        return session;
    }
    SetHandleInformation(session.holder_input, HANDLE_FLAG_INHERIT, 0);
    const HANDLE nul = inheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING);
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring interpreter = std::wstring(system, length) + L"\\cmd.exe";
    std::wstring command = L"cmd.exe /q";
    STARTUPINFOW startup = startup_on(read_end, nul, nul);
    const bool started =
        CreateProcessW(interpreter.c_str(), command.data(), nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW, nullptr, nullptr, &startup, &session.holder) != 0;
    close_valid(read_end);
    close_valid(nul);
    if (!started) {
        session.obstacle = "can't start cmd.exe: " + std::to_string(GetLastError());
        return session;
    }
    FreeConsole();
    // The new console becomes ready a little after its process starts.
    bool attached = false;
    for (int tries = 0; tries < 500 && !(attached = AttachConsole(session.holder.dwProcessId));
         ++tries) {
        Sleep(10);
    }
    if (!attached) {
        session.obstacle = "can't attach to a console: " + std::to_string(GetLastError());
        return session;
    }
    session.screen =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
    if (session.screen == INVALID_HANDLE_VALUE) {
        session.obstacle = "can't open the console's screen: " + std::to_string(GetLastError());
    }
    return session;
}

void close_console(console_session& session) {
    close_valid(session.screen);
    FreeConsole();
    if (session.holder.hProcess) {
        TerminateProcess(session.holder.hProcess, 0);
        WaitForSingleObject(session.holder.hProcess, INFINITE);
        CloseHandle(session.holder.hThread);
        CloseHandle(session.holder.hProcess);
    }
    close_valid(session.holder_input);
}

// The console's lines down to the cursor's, each without the blanks behind it and ended by a
// line feed, in UTF-8.
std::string screen_text(HANDLE screen) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(screen, &info)) {
        ADD_FAILURE() << "can't read the console: " << GetLastError();
        return {};
    }
    std::string text;
    const auto width = static_cast<DWORD>(info.dwSize.X);
    std::wstring line(width, L' ');
    for (SHORT row = 0; row <= info.dwCursorPosition.Y; ++row) {
        DWORD got = 0;
        ReadConsoleOutputCharacterW(screen, line.data(), width, COORD{0, row}, &got);
        const std::size_t end = std::wstring(line.data(), got).find_last_not_of(L' ');
        text += narrow(line.substr(0, end == std::wstring::npos ? 0 : end + 1));
        text += '\n';
    }
    return text;
}

} // namespace

namespace {

// Runs the tool with its streams captured in files, standard error in that of standard output
// when `one_file`.
tool_result run_captured(program which, const std::vector<std::string>& args, bool one_file) {
    const std::wstring out_name = capture_name(L"out");
    const std::wstring err_name = capture_name(L"err");
    const HANDLE in = inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
    const HANDLE out = inheritable(out_name, GENERIC_WRITE, CREATE_ALWAYS);
    const HANDLE err = one_file ? out : inheritable(err_name, GENERIC_WRITE, CREATE_ALWAYS);
    tool_result result;
    if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "can't make the files for the tool's streams: " << GetLastError();
    } else {
        result.status = run_on_handles(which, args, in, out, err);
    }
    close_valid(in);
    close_valid(out);
    if (!one_file) {
        close_valid(err);
    }
    result.out_bytes = read_file(out_name);
    result.err_bytes = one_file ? bytes() : read_file(err_name);
    DeleteFileW(out_name.c_str());
    DeleteFileW(err_name.c_str());
    finish(result);
    return result;
}

} // namespace

tool_result run_program(program which, const std::vector<std::string>& args) {
    return run_captured(which, args, false);
}

tool_result run_tool(const std::vector<std::string>& args) {
    return run_captured(program::talmerex, args, false);
}

tool_result run_tool_on_one_file(const std::vector<std::string>& args) {
    return run_captured(program::talmerex, args, true);
}

tool_result run_tool_on_console(const std::vector<std::string>& args, std::string& obstacle) {
    tool_result result;
    console_session session = open_console();
    obstacle = session.obstacle;
    if (obstacle.empty()) {
        const HANDLE in = inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
        result.status = run_on_handles(program::talmerex, args, in, session.screen, session.screen);
        close_valid(in);
        result.out = screen_text(session.screen);
    }
    close_console(session);
    return result;
}

bool with_console(const std::function<void(HANDLE screen)>& use, std::string& obstacle) {
    console_session session = open_console();
    obstacle = session.obstacle;
    if (obstacle.empty()) {
        use(session.screen);
    }
    close_console(session);
    return obstacle.empty();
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
    return program_command(program::talmerex, args);
}

std::vector<std::string> program_command(program which, const std::vector<std::string>& args) {
    std::vector<std::string> command;
    if (!tool_emulator.empty()) {
        command.push_back(tool_emulator);
    }
    command.push_back(program_exe(which));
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
    if (tool_is_emulated() && ended.signal != 0) {
        drop_emulator_report(ended.result.err_bytes);
    }
    finish(ended.result);
    return ended;
}

tool_result run_tool(const std::vector<std::string>& args) {
    return wait_tool(start_tool(args)).result;
}

tool_result run_program(program which, const std::vector<std::string>& args) {
    return wait_tool(start_program(which, args)).result;
}

#endif
