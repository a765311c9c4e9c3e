// The runner of the built tool on Windows: processes started with a UTF-16 command line, their
// standard streams on files or on a console made for the run; and the Windows tests' helpers for
// UTF-8 names and paths past the old limit of 260 characters.
#include "harness_windows.h"

#include "platform_windows.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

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
    const std::wstring exe = std::filesystem::path(program_path(which)).wstring();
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
        ADD_FAILURE() << "can't start " << program_path(which) << ": " << start_error;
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
    finish(result, true);
    return result;
}

} // namespace

tool_result run_tool(const std::vector<std::string>& args) {
    return run_captured(program::talmerex, args, false);
}

tool_result run_program(program which, const std::vector<std::string>& args) {
    return run_captured(which, args, false);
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

unsigned long current_process_id() {
    return GetCurrentProcessId();
}

tool_result run_tool_in_memory(const std::vector<std::string>& args, long long) {
    return run_tool(args);
}

int folder_in_the_way() {
    return EACCES;
}

bool permission_bits_hold() {
    return false;
}

bool a_folder_opens() {
    return false;
}

expected_refusal folder_as_original(const std::string& name) {
    // A folder doesn't open for reading here.
    return {name + ": " + system_text(EACCES) + "\n", EACCES};
}

// ---- names in UTF-8 and paths past the old limit

namespace fs = std::filesystem;

// A path from the test's UTF-8 text: a std::string alone would be read in the ANSI code page.
fs::path u8(const std::string& name) {
    return fs::path(std::u8string(name.begin(), name.end()));
}

std::string utf8_of(const fs::path& path) {
    const std::u8string name = path.u8string();
    return std::string(name.begin(), name.end());
}

// The names in the current folder, in UTF-8, sorted.
names utf8_files() {
    names found;
    for (const auto& entry : fs::directory_iterator(".")) {
        found.push_back(utf8_of(entry.path().filename()));
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Files and folders by the \\?\ form of their path, which no path limit binds, where the C++
// library would pass the path to the system as it is.
void make_long_folder(const std::wstring& path) {
    ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << GetLastError();
}

void write_long(const std::wstring& path, const bytes& data) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    const BOOL ok =
        WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
    CloseHandle(file);
    ASSERT_TRUE(ok && written == data.size());
}

bytes read_long(const std::wstring& path) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    bytes data;
    char buffer[4096];
    DWORD got = 0;
    while (file != INVALID_HANDLE_VALUE && ReadFile(file, buffer, sizeof buffer, &got, nullptr) &&
           got > 0) {
        data.append(buffer, got);
    }
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    return data;
}

// The names in a folder, in UTF-8, sorted.
names list_long(const std::wstring& folder) {
    names found;
    WIN32_FIND_DATAW entry;
    const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    for (bool more = search != INVALID_HANDLE_VALUE; more; more = FindNextFileW(search, &entry)) {
        const std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..") {
            found.push_back(utf8_from_wide(name));
        }
    }
    if (search != INVALID_HANDLE_VALUE) {
        FindClose(search);
    }
    std::sort(found.begin(), found.end());
    return found;
}

void remove_long_tree(const std::wstring& path) {
    WIN32_FIND_DATAW entry;
    const HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &entry);
    for (bool more = search != INVALID_HANDLE_VALUE; more; more = FindNextFileW(search, &entry)) {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        const std::wstring inner = path + L"\\" + name;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            remove_long_tree(inner);
        } else {
            SetFileAttributesW(inner.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(inner.c_str());
        }
    }
    if (search != INVALID_HANDLE_VALUE) {
        FindClose(search);
    }
    RemoveDirectoryW(path.c_str());
}

deep_folder::deep_folder(std::size_t length) {
    plain = base;
    while (plain.size() + 1 < length) {
        std::wstring part = L"каталог-" + std::wstring(50, L'd');
        part.resize(std::min(part.size(), length - plain.size() - 1));
        relative += utf8_from_wide(part) + "\\";
        plain += L"\\" + part;
        make_long_folder(L"\\\\?\\" + plain);
        if (top.empty()) {
            top = L"\\\\?\\" + plain;
        }
    }
    long_path = L"\\\\?\\" + plain;
}

deep_folder::~deep_folder() {
    SetCurrentDirectoryW(base.c_str());
    remove_long_tree(top);
}

bool tool_is_emulated() {
    return false;
}
