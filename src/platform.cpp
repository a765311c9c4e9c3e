#include "platform.h"

#include "last_error.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// The temporary file that a signal must delete. The handler reads only this pointer, which is
// published once the name is complete and withdrawn before the name goes, so it never sees a
// half-made name. Where signals can be held back, both happen while they are.
std::atomic<const char*> pending_temp{nullptr};
std::string pending_temp_storage;

void publish_pending(const std::string* name) {
    if (name) {
        pending_temp_storage = *name;
        pending_temp.store(pending_temp_storage.c_str());
    } else {
        pending_temp.store(nullptr);
        pending_temp_storage.clear();
    }
}

// The temporary file goes into the parts file's folder, so that the final rename never crosses
// file systems, under a short name of its own, so that a parts-file name that is as long as the
// system allows still leaves room for it.
constexpr const char* temp_stem = ".talmerex-";

#ifdef _WIN32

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

#else

// True for the signals whose default action ends the process and that can be caught: all but
// those that stop, continue or are ignored by default, and the two that the run ignores itself
// (a broken pipe, the file size limit), so that their failures are reported instead.
bool ends_process(int s) {
    switch (s) {
    case SIGKILL:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGCONT:
    case SIGCHLD:
    case SIGURG:
    case SIGWINCH:
    case SIGPIPE:
    case SIGXFSZ:
        return false;
    default:
        return true;
    }
}

extern "C" void delete_temp_and_reraise(int signal_number) {
    if (const char* name = pending_temp.load()) {
        unlink(name);
    }
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void install_cleanup() {
    static bool installed = false;
    if (!installed) {
        struct sigaction action {};
        action.sa_handler = delete_temp_and_reraise;
        sigemptyset(&action.sa_mask);
        for (int s = 1; s < NSIG; ++s) {
            // A signal ignored from the start, as under nohup or in a background job, stays
            // ignored: catching it would end a run that was meant to survive it. Signals that
            // the C library keeps for itself refuse the handler, which is fine.
            struct sigaction inherited {};
            if (ends_process(s) && sigaction(s, nullptr, &inherited) == 0 &&
                inherited.sa_handler != SIG_IGN) {
                sigaction(s, &action, nullptr);
            }
        }
        // A write past the file size limit then fails with EFBIG and is reported like a full
        // disk, instead of SIGXFSZ killing the process and leaving the temporary file behind.
        signal(SIGXFSZ, SIG_IGN);
        installed = true;
    }
}

sigset_t block_cleanup_signals() {
    sigset_t set;
    sigset_t old;
    sigemptyset(&set);
    for (int s = 1; s < NSIG; ++s) {
        if (ends_process(s)) {
            sigaddset(&set, s);
        }
    }
    sigprocmask(SIG_BLOCK, &set, &old);
    return old;
}

void set_pending(const std::string* name) {
    const sigset_t old = block_cleanup_signals();
    publish_pending(name);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

std::string folder_of(const std::string& name) {
    const std::size_t end = name.rfind('/');
    return end == std::string::npos ? std::string() : name.substr(0, end + 1);
}

#endif

} // namespace

void ignore_broken_pipe() {
#ifndef _WIN32
    signal(SIGPIPE, SIG_IGN);
#endif
}

std::FILE* open_for_reading(const std::string& name) {
#ifdef _WIN32
    return std::fopen(name.c_str(), "rb");
#else
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come; the caller
    // refuses anything but a regular file once it is open. Reads block again as usual.
    errno = 0;
    const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    std::FILE* file = nullptr;
    if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
        file = fdopen(fd, "rb");
    }
    if (!file) {
        const int error = last_error();
        close(fd);
        errno = error;
    }
    return file;
#endif
}

file_info query_open_file(std::FILE* file) {
    file_info info;
#ifdef _WIN32
    struct _stat64 st;
    if (_fstat64(_fileno(file), &st) != 0) {
        info.error = last_error();
        return info;
    }
    info.regular = (st.st_mode & _S_IFMT) == _S_IFREG;
#else
    struct stat st;
    if (fstat(fileno(file), &st) != 0) {
        info.error = last_error();
        return info;
    }
    info.regular = S_ISREG(st.st_mode);
#endif
    info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return info;
}

temp_file create_temp_beside(const std::string& final_name) {
    temp_file temp;
    install_cleanup();
    const std::string stem = folder_of(final_name) + temp_stem;
#ifdef _WIN32
    // FILE_SHARE_DELETE lets the signal cleanup delete the file while it is still open.
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD code = ERROR_FILE_EXISTS;
    // Where the descriptive name would pass the system's path limit, which counts the whole
    // path, ".t" and one to three digits keep the temporary name no longer than the parts
    // file's own ("x.prt" at least).
    const DWORD full_length = GetFullPathNameA(stem.c_str(), 0, nullptr, nullptr);
    const bool roomy = full_length != 0 && full_length + 20 < MAX_PATH;
    const std::string unique =
        roomy ? stem + std::to_string(_getpid()) + "-" : folder_of(final_name) + ".t";
    for (unsigned attempt = 0;
         handle == INVALID_HANDLE_VALUE && code == ERROR_FILE_EXISTS && attempt < 1000; ++attempt) {
        temp.name = unique + std::to_string(attempt);
        handle = CreateFileA(temp.name.c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        code = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    }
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
#else
    std::string pattern = stem + "XXXXXX";
    // Held back so that no signal can fall between the creation and the registration.
    const sigset_t old = block_cleanup_signals();
    errno = 0;
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
        temp.error = last_error();
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return temp;
    }
    temp.name = pattern;
    publish_pending(&temp.name);
    sigprocmask(SIG_SETMASK, &old, nullptr);

    // mkstemp makes a private file; a parts file is meant to be shared like any new file.
    const mode_t mask = umask(0);
    umask(mask);
    errno = 0;
    if (fchmod(fd, 0666 & ~mask) != 0 || !(temp.file = fdopen(fd, "wb"))) {
        temp.error = last_error();
        close(fd);
        unlink(temp.name.c_str());
        set_pending(nullptr);
    }
#endif
    return temp;
}

void release_temp_file() {
    set_pending(nullptr);
}

int replace_file(const std::string& from, const std::string& to) {
#ifdef _WIN32
    if (!MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return error_from_windows(GetLastError());
    }
    return 0;
#else
    errno = 0;
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : last_error();
#endif
}

int remove_file(const std::string& name) {
    errno = 0;
#ifdef _WIN32
    return std::remove(name.c_str()) == 0 ? 0 : last_error();
#else
    // Unlike remove, unlink never deletes a directory that happens to bear the name.
    return unlink(name.c_str()) == 0 ? 0 : last_error();
#endif
}

unsigned char* allocate_io_buffer(std::size_t size) {
    constexpr std::size_t page = 4096;
    constexpr std::size_t huge_page = 2 * 1024 * 1024;
    const std::size_t alignment = size >= huge_page ? huge_page : page;
    // Whole pages, so that nothing else shares the last one.
    const std::size_t rounded = size == 0 ? page : (size + page - 1) / page * page;
    if (rounded < size) {
        return nullptr;
    }
#ifdef _WIN32
    return static_cast<unsigned char*>(_aligned_malloc(rounded, alignment));
#else
    void* memory = nullptr;
    if (posix_memalign(&memory, alignment, rounded) != 0) {
        return nullptr;
    }
#ifdef MADV_HUGEPAGE
    if (alignment == huge_page) {
        // Only advice: without huge pages the buffer works the same, a little slower.
        madvise(memory, rounded / huge_page * huge_page, MADV_HUGEPAGE);
    }
#endif
    return static_cast<unsigned char*>(memory);
#endif
}

void release_io_buffer(unsigned char* buffer) {
#ifdef _WIN32
    _aligned_free(buffer);
#else
    std::free(buffer);
#endif
}

bool is_terminal(std::FILE* stream) {
#ifdef _WIN32
    // _isatty holds for NUL and serial ports too; only a console takes back what it was shown.
    DWORD mode = 0;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}
