// The platform services on Windows. Names come in as UTF-8 (main_windows.cpp turns the UTF-16
// command line into it) and go to the system as UTF-16 in the \\?\ form of their full path, so
// that every character of every script, and a path of any length, reach the file system intact.
#include "platform_windows.h"

#include "last_error.h"
#include "platform.h"
#include "platform_shared.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

namespace {

const int cleanup_signals[] = {SIGINT, SIGTERM, SIGBREAK, SIGABRT};

// The temporary file's long path, ready for DeleteFileW, so that a handler converts nothing.
pending_name<wchar_t> pending_temp;

// What standard output gets first when the process is ending, with CR LF line ends.
pending_name<char> pending_interrupt_text;

void write_interrupt_text() {
    if (const char* text = pending_interrupt_text.pointer.exchange(nullptr)) {
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(std::strlen(text)),
                  &written, nullptr);
    }
}

void delete_pending() {
    // The file is open with FILE_SHARE_DELETE, so it goes when the process ends right after.
    if (const wchar_t* name = pending_temp.pointer.load()) {
        DeleteFileW(name);
    }
}

extern "C" void delete_temp_and_reraise(int signal_number) {
    write_interrupt_text();
    delete_pending();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

BOOL WINAPI console_handler(DWORD event) {
    return handle_console_event(event) ? TRUE : FALSE;
}

void install_cleanup() {
    static bool installed = false;
    if (!installed) {
        for (int s : cleanup_signals) {
            std::signal(s, delete_temp_and_reraise);
        }
        // The C runtime turns only Ctrl-C and Ctrl-Break into signals; a closed console window, a
        // logoff or a shutdown end the process without one. Installed after the runtime's own
        // handler, this one runs first and leaves the ending, and its status, to the runtime.
        SetConsoleCtrlHandler(console_handler, TRUE);
        installed = true;
    }
}

// Windows has no way to hold signals back; a console event arrives on a thread of its own.
void set_pending(const std::string* name) {
    if (name) {
        const std::wstring wide = long_path(*name);
        pending_temp.publish(&wide);
    } else {
        pending_temp.publish(nullptr);
    }
}

// Both slashes separate folders; a colon only as a drive's ("C:name"), not a stream's.
std::string folder_of(const std::string& name) {
    const std::size_t end = name.find_last_of("/\\");
    if (end != std::string::npos) {
        return name.substr(0, end + 1);
    }
    return name.size() >= 2 && name[1] == ':' ? name.substr(0, 2) : std::string();
}

void append_utf8(std::string& utf8, std::uint32_t code) {
    const auto byte = [&utf8](std::uint32_t value) { utf8 += static_cast<char>(value); };
    if (code < 0x80) {
        byte(code);
    } else if (code < 0x800) {
        byte(0xC0 | code >> 6);
        byte(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        byte(0xE0 | code >> 12);
        byte(0x80 | (code >> 6 & 0x3F));
        byte(0x80 | (code & 0x3F));
    } else {
        byte(0xF0 | code >> 18);
        byte(0x80 | (code >> 12 & 0x3F));
        byte(0x80 | (code >> 6 & 0x3F));
        byte(0x80 | (code & 0x3F));
    }
}

bool is_high_surrogate(std::uint32_t unit) {
    return unit >= 0xD800 && unit < 0xDC00;
}

bool is_low_surrogate(std::uint32_t unit) {
    return unit >= 0xDC00 && unit < 0xE000;
}

// Creates a new file under the first free name of `unique` followed by a number, writable and
// deletable while open: FILE_SHARE_DELETE lets the signal cleanup delete it, and DELETE access
// lets its handle mark it for deletion at the close. Returns the handle,
// or INVALID_HANDLE_VALUE with the system's error code in `code`.
HANDLE create_unique(const std::string& unique, std::string& name, DWORD& code) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    code = ERROR_FILE_EXISTS;
    for (unsigned attempt = 0;
         handle == INVALID_HANDLE_VALUE && code == ERROR_FILE_EXISTS && attempt < 1000; ++attempt) {
        name = unique + std::to_string(attempt);
        handle = CreateFileW(long_path(name).c_str(), GENERIC_WRITE | DELETE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        code = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    }
    return handle;
}

// Marks the open file for deletion when its last handle closes, or takes the mark back. The system
// closes every handle of a process that ends, however it ends. False when the system refused.
bool delete_at_close(HANDLE handle, bool deleted) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = deleted ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

// The console that `stream` writes to, or null for a file, a pipe or a device such as NUL, which
// _isatty would take for a terminal too.
HANDLE console_of(std::FILE* stream) {
    DWORD mode = 0;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0 ? handle : nullptr;
}

// Shows `text` on the console, in pieces that a console takes at once, never split between the
// halves of a surrogate pair. False when the console refused some of it.
bool write_console(HANDLE console, const std::wstring& text) {
    constexpr std::size_t most = 4096;
    std::size_t done = 0;
    while (done < text.size()) {
        std::size_t piece = std::min(text.size() - done, most);
        if (done + piece < text.size() &&
            is_high_surrogate(static_cast<std::uint16_t>(text[done + piece - 1]))) {
            --piece;
        }
        DWORD written = 0;
        if (!WriteConsoleW(console, text.data() + done, static_cast<DWORD>(piece), &written,
                           nullptr) ||
            written == 0) {
            return false;
        }
        done += written;
    }
    return true;
}

// A binary stream for reading and writing, opened with `mode`, that owns `handle`; null with errno
// set when there is none, and then the handle is closed.
std::FILE* update_stream_of(HANDLE handle, const char* mode) {
    errno = 0;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        const int error = last_error();
        CloseHandle(handle);
        errno = error;
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, mode);
    if (!file) {
        const int error = last_error();
        _close(fd);
        errno = error;
    }
    return file;
}

} // namespace

std::string utf8_from_wide(const std::wstring& wide) {
    std::string utf8;
    utf8.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        std::uint32_t code = static_cast<std::uint16_t>(wide[i]);
        if (is_high_surrogate(code) && i + 1 < wide.size()) {
            const std::uint32_t low = static_cast<std::uint16_t>(wide[i + 1]);
            if (is_low_surrogate(low)) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        append_utf8(utf8, code);
    }
    return utf8;
}

std::wstring wide_from_utf8(const std::string& utf8) {
    std::wstring wide;
    wide.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        // The sequence's length, the bits of its lead byte and the least code it may spell.
        std::size_t length = 0;
        std::uint32_t code = 0;
        std::uint32_t least = 0;
        if (lead < 0x80) {
            length = 1;
            code = lead;
        } else if (lead >= 0xC0 && lead < 0xE0) {
            length = 2;
            code = lead & 0x1Fu;
            least = 0x80;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            length = 3;
            code = lead & 0x0Fu;
            least = 0x800;
        } else if (lead >= 0xF0 && lead < 0xF5) {
            length = 4;
            code = lead & 0x07u;
            least = 0x10000;
        }
        bool valid = length != 0 && length <= utf8.size() - i;
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = code << 6 | (next & 0x3Fu);
        }
        if (!valid || code < least || code > 0x10FFFF) {
            wide += L'\xFFFD';
            ++i;
            continue;
        }
        i += length;
        if (code >= 0x10000) {
            code -= 0x10000;
            wide += static_cast<wchar_t>(0xD800 + (code >> 10));
            wide += static_cast<wchar_t>(0xDC00 + (code & 0x3FF));
        } else {
            wide += static_cast<wchar_t>(code);
        }
    }
    return wide;
}

std::wstring long_path(const std::string& name) {
    const std::wstring wide = wide_from_utf8(name);
    const auto device_or_long = [](const std::wstring& path) {
        return path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\");
    };
    if (wide.empty() || device_or_long(wide)) {
        return wide;
    }
    // The full path resolves "." and "..", the current folder of a drive ("C:name") and trailing
    // dots and blanks, as the system does for a plain name; the \\?\ form leaves all that undone.
    const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return wide;
    }
    std::wstring full(size, L'\0');
    const DWORD length = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) {
        return wide;
    }
    full.resize(length);
    if (device_or_long(full)) {
        return full;
    }
    if (full.starts_with(L"\\\\")) {
        return L"\\\\?\\UNC\\" + full.substr(2); // \\server\share\...
    }
    return L"\\\\?\\" + full;
}

int error_from_windows(unsigned long code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_NO_MORE_FILES:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
        return ENOENT;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_ACCESS_DENIED:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_LOCK_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_FAIL_I24:
    case ERROR_DRIVE_LOCKED:
    case ERROR_SEEK_ON_DEVICE:
    case ERROR_NOT_LOCKED:
    case ERROR_LOCK_FAILED:
        return EACCES;
    case ERROR_INVALID_HANDLE:
    case ERROR_INVALID_TARGET_HANDLE:
    case ERROR_DIRECT_ACCESS_HANDLE:
        return EBADF;
    case ERROR_ARENA_TRASHED:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_INVALID_BLOCK:
    case ERROR_NOT_ENOUGH_QUOTA:
        return ENOMEM;
    case ERROR_BAD_ENVIRONMENT:
        return E2BIG;
    case ERROR_BAD_FORMAT:
        return ENOEXEC;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_NO_PROC_SLOTS:
    case ERROR_MAX_THRDS_REACHED:
    case ERROR_NESTING_NOT_ALLOWED:
        return EAGAIN;
    case ERROR_BROKEN_PIPE:
        return EPIPE;
    case ERROR_DISK_FULL:
        return ENOSPC;
    case ERROR_WAIT_NO_CHILDREN:
    case ERROR_CHILD_NOT_COMPLETE:
        return ECHILD;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    default:
        if (code >= ERROR_WRITE_PROTECT && code <= ERROR_SHARING_BUFFER_EXCEEDED) {
            return EACCES; // a sharing violation among them
        }
        if (code >= ERROR_INVALID_STARTING_CODESEG && code <= ERROR_INFLOOP_IN_RELOC_CHAIN) {
            return ENOEXEC;
        }
        return EINVAL;
    }
}

bool handle_console_event(unsigned long event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        write_interrupt_text();
        delete_pending();
        break;
    default:
        break;
    }
    return false;
}

void ignore_broken_pipe() {
    // A write to a closed pipe fails with EPIPE on Windows anyway; there is no signal.
}

std::FILE* open_for_reading(const std::string& name) {
    // A pipe or a device opens at once on Windows; the caller refuses it as no regular file.
    errno = 0;
    return _wfopen(long_path(name).c_str(), L"rb");
}

file_info query_open_file(std::FILE* file) {
    file_info info;
    struct _stat64 st;
    if (_fstat64(_fileno(file), &st) != 0) {
        info.error = last_error();
        return info;
    }
    info.regular = (st.st_mode & _S_IFMT) == _S_IFREG;
    info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    // The C library's stat has no file number on Windows; the volume and the file index do.
    BY_HANDLE_FILE_INFORMATION identity{};
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &identity) != 0) {
        info.identified = true;
        info.device = identity.dwVolumeSerialNumber;
        info.file_id = std::uint64_t{identity.nFileIndexHigh} << 32 | identity.nFileIndexLow;
    }
    return info;
}

int seek_file(std::FILE* file, std::uint64_t offset) {
    errno = 0;
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0 ? 0 : last_error();
}

int write_at(std::FILE* file, std::uint64_t offset, const unsigned char* data, std::size_t length) {
    if (const int error = seek_file(file, offset); error != 0) {
        return error;
    }
    errno = 0;
    return std::fwrite(data, 1, length, file) == length ? 0 : last_error();
}

temp_file create_temp_beside(const std::string& final_name) {
    temp_file temp;
    install_cleanup();
    // The process id keeps two runs on one folder apart; the long path leaves room for the
    // name beside a parts file of any length.
    const std::string unique = folder_of(final_name) + temp_stem + std::to_string(_getpid()) + "-";
    DWORD code = ERROR_SUCCESS;
    HANDLE handle = create_unique(unique, temp.name, code);
    if (handle == INVALID_HANDLE_VALUE) {
        temp.error = error_from_windows(code);
        return temp;
    }
    set_pending(&temp.name);
    // Where the file system refuses the mark, the file is an ordinary named one, which a run
    // that fails or is stopped by a signal or a console event deletes itself.
    temp.deleted_at_close = delete_at_close(handle, true);
    errno = 0;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        temp.error = last_error();
        CloseHandle(handle);
    } else if (!(temp.file = _fdopen(fd, "wb"))) {
        temp.error = last_error();
        _close(fd);
    }
    if (!temp.file) {
        DeleteFileW(long_path(temp.name).c_str());
        set_pending(nullptr);
        temp.name.clear();
    }
    return temp;
}

int keep_temp_file(std::FILE* file, const std::string& /*final_name*/, std::string& /*name*/) {
    // The file has its name already; only the mark comes off, right before its close.
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (handle == INVALID_HANDLE_VALUE || !delete_at_close(handle, false)) {
        return error_from_windows(GetLastError());
    }
    return 0;
}

void release_temp_file() {
    set_pending(nullptr);
}

void set_interrupt_text(const std::string& text) {
    install_cleanup();
    std::string crlf;
    for (char c : text) {
        crlf += c == '\n' ? "\r\n" : std::string(1, c);
    }
    pending_interrupt_text.publish(text.empty() ? nullptr : &crlf);
}

int replace_file(const std::string& from, const std::string& to) {
    if (!MoveFileExW(long_path(from).c_str(), long_path(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return error_from_windows(GetLastError());
    }
    return 0;
}

int remove_file(const std::string& name) {
    // DeleteFileW deletes files only: a folder that bears the name fails.
    if (!DeleteFileW(long_path(name).c_str())) {
        return error_from_windows(GetLastError());
    }
    return 0;
}

int check_creatable(const std::string& name) {
    const std::wstring path = long_path(name);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND
                   ? 0
                   : error_from_windows(code);
    }
    // fopen "wb" of a folder fails with EACCES here, not EISDIR.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return EACCES;
    }
    // A symbolic link is replaced by the rename like any file; its target is never opened.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return 0;
    }
    // The read-only attribute refuses a write to everyone, administrators too.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return EACCES;
    }
    // What else may refuse it (the file's access list, a process that holds it open without
    // sharing its writes) the system answers when asked to open it for writing. OPEN_EXISTING
    // neither creates nor empties it.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return error_from_windows(GetLastError());
    }
    CloseHandle(file);
    return 0;
}

int write_pieces(std::FILE* file, const byte_piece* pieces, std::size_t count) {
    // Windows has no gathered write for a file opened as a stream; one fwrite per piece keeps
    // the stream's own buffering.
    for (std::size_t i = 0; i < count; ++i) {
        errno = 0;
        if (std::fwrite(pieces[i].data, 1, pieces[i].length, file) != pieces[i].length) {
            return last_error();
        }
    }
    return 0;
}

unsigned char* allocate_io_buffer(std::size_t size) {
    const std::size_t rounded = io_buffer_rounded(size);
    if (rounded == 0) {
        return nullptr;
    }
    return static_cast<unsigned char*>(_aligned_malloc(rounded, page_size));
}

void release_io_buffer(unsigned char* buffer) {
    _aligned_free(buffer);
}

bool is_terminal(std::FILE* stream) {
    // Only a console takes back what it was shown.
    return console_of(stream) != nullptr;
}

void write_text(std::FILE* stream, const std::string& text) {
    std::size_t shown = 0; // the bytes of `text` that the console has taken
    if (HANDLE console = console_of(stream)) {
        std::fflush(stream);
        // Line by line, so that what a failing console did not take goes to the stream below,
        // whose error state then tells of the failure.
        while (shown < text.size()) {
            const std::size_t end = text.find('\n', shown);
            const std::size_t stop = end == std::string::npos ? text.size() : end;
            std::wstring line = wide_from_utf8(text.substr(shown, stop - shown));
            if (end != std::string::npos) {
                line += L"\r\n";
            }
            if (!write_console(console, line)) {
                break;
            }
            shown = end == std::string::npos ? text.size() : end + 1;
        }
    }
    // A file or a pipe: the stream is in text mode and writes each line feed as CR LF.
    std::fputs(text.c_str() + shown, stream);
    if (stream == stderr) {
        // Standard error goes out at once, as C has it; a runtime may buffer it when it is not a
        // console (wine's does), which would put the lines out of order where both streams share
        // one file.
        std::fflush(stderr);
    }
}

std::FILE* open_for_update(const std::string& name) {
    // OPEN_EXISTING never creates; the sharing lets other readers and writers be, as fopen does.
    const HANDLE handle = CreateFileW(long_path(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = error_from_windows(GetLastError());
        return nullptr;
    }
    return update_stream_of(handle, "r+b");
}

int set_file_length(std::FILE* file, std::uint64_t length) {
    errno = 0;
    if (std::fflush(file) != 0) {
        return last_error();
    }
    const errno_t error = _chsize_s(_fileno(file), static_cast<__int64>(length));
    return error == 0 ? 0 : static_cast<int>(error);
}

int sync_file(std::FILE* file) {
    errno = 0;
    if (std::fflush(file) != 0) {
        return last_error();
    }
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (handle == INVALID_HANDLE_VALUE) {
        return EBADF;
    }
    return FlushFileBuffers(handle) ? 0 : error_from_windows(GetLastError());
}

int write_out_before_replacing(std::FILE* file, const std::string&) {
    // A rename here starts no writes of the file it moves: flushing the stream is all.
    errno = 0;
    return std::fflush(file) == 0 ? 0 : last_error();
}

void ignore_file_size_limit_signal() {
    // Windows has no file size limit of a process.
}

void hold_signals() {
    // A console event arrives on a thread of its own; nothing holds it back.
}

void release_signals() {}

void mark_interruptible_thread() {
    // A wait on a pipe ends once the process at its other end is ended; nothing more is done.
}

void interrupt_marked_thread() {}

std::string nameless_temp_folder() {
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    return length == 0 || length > MAX_PATH ? std::string() : utf8_from_wide(folder);
}

std::FILE* open_nameless_temp() {
    // Under the user's temporary folder, marked for deletion when its handle closes, which the
    // system does when the process ends however it ends; no other process may open it.
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH) {
        errno = error_from_windows(GetLastError());
        return nullptr;
    }
    const std::string stem = utf8_from_wide(folder) + temp_stem + std::to_string(_getpid()) + "-";
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD code = ERROR_FILE_EXISTS;
    static unsigned counter = 0;
    for (unsigned attempt = 0;
         handle == INVALID_HANDLE_VALUE && code == ERROR_FILE_EXISTS && attempt < 1000; ++attempt) {
        const std::string name = stem + std::to_string(counter++);
        handle =
            CreateFileW(long_path(name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                        CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        code = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    }
    if (handle == INVALID_HANDLE_VALUE) {
        errno = error_from_windows(code);
        return nullptr;
    }
    return update_stream_of(handle, "w+b");
}

file_lock_result lock_open_file(std::FILE* file, bool exclusive) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (handle == INVALID_HANDLE_VALUE) {
        return {.error = EBADF};
    }
    // Windows' locks keep every other handle from the bytes they cover, so the lock covers one
    // byte at the largest offset, far past any file of the set's formats: it excludes other such
    // locks and nothing else.
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFFu;
    at.OffsetHigh = 0x7FFFFFFFu;
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (LockFileEx(handle, flags, 0, 1, 0, &at)) {
        return {};
    }
    const DWORD code = GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
        return {.held_elsewhere = true};
    }
    if (code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION) {
        return {};
    }
    return {.error = error_from_windows(code)};
}
