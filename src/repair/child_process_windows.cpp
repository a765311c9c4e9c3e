// Child processes on Windows: CreateProcessW with a UTF-16 command line quoted by the rules that
// the C runtime's parser reads back, anonymous pipes whose ends in this process are never
// inherited, and a list that lets the child inherit only its three standard handles.
#include "child_process.h"

#include "last_error.h"
#include "platform_windows.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

// The longest command line that CreateProcessW takes, in UTF-16 units with its terminator.
constexpr std::size_t command_line_limit = 32767;

// The program's name as the first word of a command line: the system and the C runtime end it at
// the next double quote when it starts with one, else at the first blank, and take no backslash
// as an escape in it. A name with a double quote can't be written so (and no Windows file holds
// one). False then.
bool append_program_word(std::wstring& command, const std::wstring& program) {
    if (program.find(L'"') != std::wstring::npos) {
        return false;
    }
    const bool blanks = program.find_first_of(L" \t") != std::wstring::npos;
    command += blanks ? L"\"" + program + L"\"" : program;
    return true;
}

// One argument after the first, written so that the C runtime's parser hands it over unchanged:
// as it is when it holds no blank or double quote and is not empty, else in double quotes, where
// backslashes are literal except in front of a double quote, which they and it are escaped.
void append_argument(std::wstring& command, const std::wstring& arg) {
    command += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        command += arg;
        return;
    }
    command += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        command.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        command += c;
    }
    command.append(2 * backslashes, L'\\');
    command += L'"';
}

// The command line of `argv`, or 0 with the error number in `error`.
int build_command_line(const std::vector<std::string>& argv, std::wstring& command) {
    if (!append_program_word(command, wide_from_utf8(argv[0]))) {
        return EINVAL;
    }
    for (std::size_t i = 1; i < argv.size(); ++i) {
        append_argument(command, wide_from_utf8(argv[i]));
    }
    return command.size() < command_line_limit ? 0 : E2BIG;
}

void close_handle(HANDLE& handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
    }
    handle = nullptr;
}

struct pipe_ends {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
};

void close_pipe(pipe_ends& ends) {
    close_handle(ends.read);
    close_handle(ends.write);
}

// A pipe whose end `child_end` (its read end or its write end) alone is inheritable. Returns 0 or
// the error number, with nothing left open.
int make_pipe(pipe_ends& ends, HANDLE pipe_ends::*child_end) {
    if (!CreatePipe(&ends.read, &ends.write, nullptr, 0) ||
        !SetHandleInformation(ends.*child_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        const int error = error_from_windows(GetLastError());
        close_pipe(ends);
        return error;
    }
    return 0;
}

// An inheritable copy of this process's standard error, or null when it has none.
HANDLE inheritable_standard_error() {
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    HANDLE copy = nullptr;
    if (err == nullptr || err == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), err, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    return copy;
}

// The attribute list that limits what the child inherits to `handles`. Returns it, or null when
// the system has none, in which case the child inherits every inheritable handle; those of the
// pipes' other ends are not.
LPPROC_THREAD_ATTRIBUTE_LIST inherit_only(HANDLE* handles, std::size_t count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto* list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(std::malloc(size));
    if (list && InitializeProcThreadAttributeList(list, 1, 0, &size)) {
        if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                      count * sizeof(HANDLE), nullptr, nullptr)) {
            return list;
        }
        DeleteProcThreadAttributeList(list);
    }
    std::free(list);
    return nullptr;
}

// Starts `command` on the three handles. wine now and then fails a start with an internal error
// before the program runs; such a start is tried again, a missing program is not. Returns 0 or
// the error number.
int create_process(std::wstring& command, HANDLE in, HANDLE out, HANDLE err,
                   PROCESS_INFORMATION& process) {
    HANDLE handles[3] = {in, out, err};
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in;
    startup.StartupInfo.hStdOutput = out;
    startup.StartupInfo.hStdError = err;
    startup.lpAttributeList = inherit_only(handles, err ? 3 : 2);
    const DWORD flags = startup.lpAttributeList ? EXTENDED_STARTUPINFO_PRESENT : 0;
    DWORD code = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                           &startup.StartupInfo, &process)) {
            code = ERROR_SUCCESS;
            break;
        }
        if ((code = GetLastError()) != ERROR_INTERNAL_ERROR) {
            break;
        }
        Sleep(100);
    }
    if (startup.lpAttributeList) {
        DeleteProcThreadAttributeList(startup.lpAttributeList);
        std::free(startup.lpAttributeList);
    }
    return code == ERROR_SUCCESS ? 0 : error_from_windows(code);
}

// A stream of `mode` on the pipe's end `handle`, which it owns from then on. Null, with the
// error number in `error` and the handle closed, when it can't be had.
std::FILE* open_end(HANDLE& handle, int flags, const char* mode, int& error) {
    errno = 0;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (fd < 0) {
        error = last_error();
        close_handle(handle);
        return nullptr;
    }
    handle = nullptr; // the descriptor owns it now
    std::FILE* stream = _fdopen(fd, mode);
    if (!stream) {
        error = last_error();
        _close(fd);
    }
    return stream;
}

HANDLE process_of(const child_process& child) {
    return reinterpret_cast<HANDLE>(child.handle);
}

// Starts `command` with the child ends of both pipes as its standard input and output. Returns 0
// or the error number.
int start_on_pipes(std::wstring& command, pipe_ends& input, pipe_ends& output,
                   PROCESS_INFORMATION& process) {
    HANDLE err = inheritable_standard_error();
    const int error = create_process(command, input.read, output.write, err, process);
    close_handle(err);
    close_handle(input.read);
    close_handle(output.write);
    if (error == 0) {
        CloseHandle(process.hThread);
    }
    return error;
}

} // namespace

child_process start_child_process(const std::vector<std::string>& argv) {
    child_process child;
    std::wstring command;
    if (argv.empty() || argv[0].empty()) {
        child.error = argv.empty() ? EINVAL : ENOENT;
        return child;
    }
    if ((child.error = build_command_line(argv, command)) != 0) {
        return child;
    }
    pipe_ends input;
    pipe_ends output;
    if ((child.error = make_pipe(input, &pipe_ends::read)) != 0 ||
        (child.error = make_pipe(output, &pipe_ends::write)) != 0) {
        close_pipe(input);
        return child;
    }
    PROCESS_INFORMATION process{};
    if ((child.error = start_on_pipes(command, input, output, process)) != 0) {
        close_pipe(input);
        close_pipe(output);
        return child;
    }
    child.handle = reinterpret_cast<std::intptr_t>(process.hProcess);
    child.to_child = open_end(input.write, _O_WRONLY, "wb", child.error);
    child.from_child = open_end(output.read, _O_RDONLY, "rb", child.error);
    if (child.error != 0) {
        const int error = child.error;
        end_child_process(child);
        child.error = error;
    }
    return child;
}

child_ending wait_child_process(child_process& child) {
    child_ending ending;
    close_streams(child);
    if (child.handle == -1) {
        ending.error = ECHILD;
        return ending;
    }
    const HANDLE process = process_of(child);
    child.handle = -1;
    DWORD code = 0;
    if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process, &code)) {
        ending.error = error_from_windows(GetLastError());
    } else {
        ending.exited = true;
        ending.status = static_cast<int>(code);
    }
    CloseHandle(process);
    return ending;
}

child_ending end_child_process(child_process& child, int grace_milliseconds) {
    child_ending ending;
    close_streams(child);
    if (child.handle == -1) {
        ending.error = ECHILD;
        return ending;
    }
    const HANDLE process = process_of(child);
    child.handle = -1;
    const DWORD grace = grace_milliseconds > 0 ? static_cast<DWORD>(grace_milliseconds) : 0;
    if (WaitForSingleObject(process, grace) != WAIT_OBJECT_0) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, INFINITE);
        ending.ended_by_us = true;
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code)) {
        ending.error = error_from_windows(GetLastError());
    } else {
        ending.exited = true;
        ending.status = static_cast<int>(code);
    }
    CloseHandle(process);
    return ending;
}

void kill_child_process(std::intptr_t handle) {
    if (handle != -1) {
        TerminateProcess(reinterpret_cast<HANDLE>(handle), 1);
    }
}

std::string own_executable_path(const char* argv0) {
    std::wstring path(260, L'\0');
    for (;;) {
        const DWORD size = static_cast<DWORD>(path.size());
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), size);
        if (length == 0) {
            return argv0 ? argv0 : "";
        }
        if (length < size) {
            path.resize(length);
            return utf8_from_wide(path);
        }
        path.resize(path.size() * 2); // cut: try again with more room
    }
}

int use_binary_standard_streams() {
    errno = 0;
    if (_setmode(_fileno(stdin), _O_BINARY) < 0 || _setmode(_fileno(stdout), _O_BINARY) < 0) {
        return last_error();
    }
    return 0;
}
