// The platform services on Windows.
#include "last_error.h"
#include "platform.h"
#include "platform_shared.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

namespace {

const int cleanup_signals[] = {SIGINT, SIGTERM, SIGBREAK, SIGABRT};

extern "C" void delete_temp_and_reraise(int signal_number) {
    // The file is open with FILE_SHARE_DELETE, so it goes when the process ends right after.
    if (const char* name = pending_temp.load()) {
        DeleteFileA(name);
    }
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void install_cleanup() {
    static bool installed = false;
    if (!installed) {
        for (int s : cleanup_signals) {
            std::signal(s, delete_temp_and_reraise);
        }
        installed = true;
    }
}

// Windows has no way to hold signals back; a console interrupt arrives on a thread of its own.
void set_pending(const std::string* name) {
    publish_pending(name);
}

// Both slashes separate folders; a colon only as a drive's ("C:name"), not a stream's.
std::string folder_of(const std::string& name) {
    const std::size_t end = name.find_last_of("/\\");
    if (end != std::string::npos) {
        return name.substr(0, end + 1);
    }
    return name.size() >= 2 && name[1] == ':' ? name.substr(0, 2) : std::string();
}

int error_from_windows(DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
        return ENOENT;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_NOT_READY:
        return EAGAIN;
    default:
        return EIO;
    }
}

// Creates a new file under the first free name of `unique` followed by a number, writable and
// deletable while open: FILE_SHARE_DELETE lets the signal cleanup delete it. Returns the handle,
// or INVALID_HANDLE_VALUE with the system's error code in `code`.
HANDLE create_unique(const std::string& unique, std::string& name, DWORD& code) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    code = ERROR_FILE_EXISTS;
    for (unsigned attempt = 0;
         handle == INVALID_HANDLE_VALUE && code == ERROR_FILE_EXISTS && attempt < 1000; ++attempt) {
        name = unique + std::to_string(attempt);
        handle = CreateFileA(name.c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        code = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    }
    return handle;
}

} // namespace

void ignore_broken_pipe() {
    // A write to a closed pipe fails with EPIPE on Windows anyway; there is no signal.
}

std::FILE* open_for_reading(const std::string& name) {
    return std::fopen(name.c_str(), "rb");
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
    return info;
}

temp_file create_temp_beside(const std::string& final_name) {
    temp_file temp;
    install_cleanup();
    const std::string stem = folder_of(final_name) + temp_stem;
    // Where the descriptive name would pass the system's path limit, which counts the whole
    // path, ".t" and one to three digits keep the temporary name no longer than the parts
    // file's own ("x.prt" at least).
    const DWORD full_length = GetFullPathNameA(stem.c_str(), 0, nullptr, nullptr);
    const bool roomy = full_length != 0 && full_length + 20 < MAX_PATH;
    const std::string unique =
        roomy ? stem + std::to_string(_getpid()) + "-" : folder_of(final_name) + ".t";
    DWORD code = ERROR_SUCCESS;
    HANDLE handle = create_unique(unique, temp.name, code);
    if (handle == INVALID_HANDLE_VALUE) {
        temp.error = error_from_windows(code);
        return temp;
    }
    set_pending(&temp.name);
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
        DeleteFileA(temp.name.c_str());
        set_pending(nullptr);
    }
    return temp;
}

void release_temp_file() {
    set_pending(nullptr);
}

int replace_file(const std::string& from, const std::string& to) {
    if (!MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return error_from_windows(GetLastError());
    }
    return 0;
}

int remove_file(const std::string& name) {
    // remove deletes files only on Windows: a folder that bears the name fails.
    errno = 0;
    return std::remove(name.c_str()) == 0 ? 0 : last_error();
}

int check_creatable(const std::string& name) {
    const DWORD attributes = GetFileAttributesA(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND
                   ? 0
                   : error_from_windows(code);
    }
    // fopen "wb" of a folder fails with EACCES here, not EISDIR; so does one of a read-only file.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return EACCES;
    }
    return 0;
}

unsigned char* allocate_io_buffer(std::size_t size) {
    const std::size_t rounded = io_buffer_rounded(size);
    if (rounded == 0) {
        return nullptr;
    }
    return static_cast<unsigned char*>(_aligned_malloc(rounded, io_buffer_alignment(size)));
}

void release_io_buffer(unsigned char* buffer) {
    _aligned_free(buffer);
}

bool is_terminal(std::FILE* stream) {
    // _isatty holds for NUL and serial ports too; only a console takes back what it was shown.
    DWORD mode = 0;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}
