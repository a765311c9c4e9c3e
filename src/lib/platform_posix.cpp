// The platform services on POSIX systems.
#include "last_error.h"
#include "platform.h"
#include "platform_shared.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <algorithm>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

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

pending_name<char> pending_temp;
pending_name<char> pending_interrupt_text;

extern "C" void delete_temp_and_reraise(int signal_number) {
    if (const char* text = pending_interrupt_text.pointer.exchange(nullptr)) {
        std::size_t length = 0;
        while (text[length] != '\0') {
            ++length;
        }
        if (write(STDOUT_FILENO, text, length) < 0) {
            // Nothing more can be done for a standard output that is gone.
        }
    }
    if (const char* name = pending_temp.pointer.load()) {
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

void set_pending(const std::string* name, pending_name<char>& pending = pending_temp) {
    const sigset_t old = block_cleanup_signals();
    pending.publish(name);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Gives the file open as `fd` the owner and group of `earlier`, or only its group, as far as this
// process may. A user who may do neither keeps a file of their own, which harms nothing, so a
// refusal is no failure.
void keep_owner_where_allowed(int fd, const struct stat& earlier) {
    if (fchown(fd, earlier.st_uid, earlier.st_gid) != 0 &&
        fchown(fd, static_cast<uid_t>(-1), earlier.st_gid) != 0) {
        errno = 0;
    }
}

std::string folder_of(const std::string& name) {
    const std::size_t end = name.rfind('/');
    return end == std::string::npos ? std::string() : name.substr(0, end + 1);
}

// Opens `name` with `flags` and O_NONBLOCK, so that opening a FIFO never waits for its other end
// (the callers refuse anything but a regular file once it is open), then clears O_NONBLOCK, so
// that reads and writes block again as usual, and wraps it in a stream of `mode`.
std::FILE* open_without_waiting(const std::string& name, int flags, const char* mode) {
    errno = 0;
    const int fd = open(name.c_str(), flags | O_NONBLOCK);
    if (fd < 0) {
        return nullptr;
    }
    const int status = fcntl(fd, F_GETFL);
    std::FILE* file = nullptr;
    if (status >= 0 && fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0) {
        file = fdopen(fd, mode);
    }
    if (!file) {
        const int error = last_error();
        close(fd);
        errno = error;
    }
    return file;
}

// A file without a name, and the link that names it by its descriptor, where the system has them
// (Linux); elsewhere the temporary file is always a named one.
#if defined(O_TMPFILE) && defined(AT_EMPTY_PATH)
constexpr int nameless_flag = O_TMPFILE;
constexpr int empty_path_flag = AT_EMPTY_PATH;
#else
constexpr int nameless_flag = 0;
constexpr int empty_path_flag = 0;
#endif

// How an earlier file is opened only to be held: by its path alone where the system can (Linux),
// which needs no read permission and opens nothing, else for reading, without waiting.
#if defined(O_PATH)
constexpr int hold_flags = O_PATH;
#else
constexpr int hold_flags = O_RDONLY | O_NONBLOCK;
#endif

// Gives the new file open as `fd` the permissions that a plain create of `final_name` would give.
// A new parts file is meant to be shared like any new file; one that replaces an earlier file
// keeps that file's permission bits, and its owner and group where this process may give them, as
// a plain create that empties the file would keep them. A symbolic link is replaced, not written
// through, so its target lends nothing. Returns 0 or the system's error number.
int give_permissions(int fd, const std::string& final_name) {
    struct stat earlier {};
    mode_t mode = 0;
    if (lstat(final_name.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode)) {
        keep_owner_where_allowed(fd, earlier);
        mode = earlier.st_mode & 0777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    errno = 0;
    return fchmod(fd, mode) == 0 ? 0 : last_error();
}

// Creates a private file under a unique name in `folder`, registered for the signal cleanup
// before any signal can fall between the creation and the registration. Returns its descriptor,
// or -1 with the error in `temp`.
int create_named(const std::string& folder, temp_file& temp) {
    std::string pattern = folder + temp_stem + "XXXXXX";
    const sigset_t old = block_cleanup_signals();
    errno = 0;
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
        temp.error = last_error();
    } else {
        temp.name = pattern;
        pending_temp.publish(&temp.name);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return fd;
}

// Six letters or digits, different for each attempt and for each process at one time, as
// mkstemp's are: the link that names a file fails on an existing name, and the next one is tried.
std::string unique_suffix(unsigned attempt) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t state = static_cast<std::uint64_t>(now.tv_nsec) ^
                          static_cast<std::uint64_t>(now.tv_sec) << 30 ^
                          static_cast<std::uint64_t>(getpid()) << 40 ^ attempt;
    std::string suffix;
    for (int i = 0; i < 6; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        suffix += letters[(state >> 33) % (sizeof letters - 1)];
    }
    return suffix;
}

// Writes the pieces one fwrite each, for a stream that has no descriptor.
int write_pieces_to_stream(std::FILE* file, const byte_piece* pieces, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        errno = 0;
        if (std::fwrite(pieces[i].data, 1, pieces[i].length, file) != pieces[i].length) {
            return last_error();
        }
    }
    return 0;
}

// Writes up to IOV_MAX pieces from `pieces` with writev, again after a short write or an
// interrupted one, and takes the written ones off the front: `pieces`, `count` and the first
// piece's data move on. Returns 0 or the system's error number.
int write_some_pieces(int fd, const byte_piece*& pieces, std::size_t& count, std::size_t& skip) {
    constexpr std::size_t most = 64; // at most IOV_MAX (1024 on Linux, 16 by POSIX)
    iovec vectors[most];
    const std::size_t n = std::min(count, most);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t from = i == 0 ? skip : 0;
        vectors[i].iov_base = const_cast<unsigned char*>(pieces[i].data + from);
        vectors[i].iov_len = pieces[i].length - from;
    }
    errno = 0;
    const ssize_t wrote = writev(fd, vectors, static_cast<int>(n));
    if (wrote < 0) {
        return errno == EINTR ? 0 : last_error();
    }
    if (wrote == 0 && vectors[0].iov_len != 0) {
        return EIO; // no progress and no error: never loop for ever
    }
    auto left = static_cast<std::size_t>(wrote);
    while (count != 0 && left >= pieces->length - skip) {
        left -= pieces->length - skip;
        skip = 0;
        ++pieces;
        --count;
    }
    skip += left;
    return 0;
}

} // namespace

int write_pieces(std::FILE* file, const byte_piece* pieces, std::size_t count) {
    const int fd = fileno(file);
    if (fd < 0) {
        return write_pieces_to_stream(file, pieces, count);
    }
    errno = 0;
    if (std::fflush(file) != 0) {
        return last_error();
    }
    std::size_t skip = 0; // bytes of the first piece written already
    while (count != 0) {
        if (const int error = write_some_pieces(fd, pieces, count, skip); error != 0) {
            return error;
        }
    }
    return 0;
}

void ignore_broken_pipe() {
    signal(SIGPIPE, SIG_IGN);
}

std::FILE* open_for_reading(const std::string& name) {
    return open_without_waiting(name, O_RDONLY, "rb");
}

file_info query_open_file(std::FILE* file) {
    file_info info;
    struct stat st;
    if (fstat(fileno(file), &st) != 0) {
        info.error = last_error();
        return info;
    }
    info.regular = S_ISREG(st.st_mode);
    info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    info.identified = true;
    info.device = static_cast<std::uint64_t>(st.st_dev);
    info.file_id = static_cast<std::uint64_t>(st.st_ino);
    return info;
}

int seek_file(std::FILE* file, std::uint64_t offset) {
    // off_t has 64 bits in every build, 32-bit ones included (_FILE_OFFSET_BITS=64).
    errno = 0;
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0 ? 0 : last_error();
}

int write_at(std::FILE* file, std::uint64_t offset, const unsigned char* data, std::size_t length) {
    const int fd = fileno(file);
    while (length != 0) {
        const ssize_t wrote = pwrite(fd, data, length, static_cast<off_t>(offset));
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return wrote < 0 ? errno : EIO;
        }
        data += wrote;
        length -= static_cast<std::size_t>(wrote);
        offset += static_cast<std::uint64_t>(wrote);
    }
    return 0;
}

temp_file create_temp_beside(const std::string& final_name) {
    temp_file temp;
    install_cleanup();
    const std::string folder = folder_of(final_name);
    // Without a name first: nothing of it can outlive the process. A kernel or a file system
    // without O_TMPFILE refuses it (EOPNOTSUPP, EISDIR, EINVAL, ENOENT); any refusal leaves it to
    // the named file, whose own failure, if it fails too, is the one reported.
    int fd = nameless_flag == 0
                 ? -1
                 : open(folder.empty() ? "." : folder.c_str(), nameless_flag | O_WRONLY, 0600);
    if (fd >= 0) {
        temp.deleted_at_close = true;
    } else if ((fd = create_named(folder, temp)) < 0) {
        return temp;
    }
    // Both kinds start private (mkstemp's 0600); the permissions come once the file exists.
    if ((temp.error = give_permissions(fd, final_name)) == 0) {
        errno = 0;
        temp.file = fdopen(fd, "wb");
        temp.error = temp.file ? 0 : last_error();
    }
    if (!temp.file) {
        close(fd);
        if (!temp.deleted_at_close) {
            unlink(temp.name.c_str());
            set_pending(nullptr);
        }
        temp.name.clear();
    }
    return temp;
}

int keep_temp_file(std::FILE* file, const std::string& final_name, std::string& name) {
    // A name can't be given over an existing one, so the file gets a fresh unique name beside
    // the real one, which the rename then replaces at once.
    const std::string proc_path = "/proc/self/fd/" + std::to_string(fileno(file));
    const std::string stem = folder_of(final_name) + temp_stem;
    const sigset_t old = block_cleanup_signals();
    int error = EEXIST;
    for (unsigned attempt = 0; error == EEXIST && attempt < 100; ++attempt) {
        name = stem + unique_suffix(attempt);
        errno = 0;
        // The link through /proc works for every user; where /proc is missing, the file itself
        // (AT_EMPTY_PATH), which older kernels allow only with CAP_DAC_READ_SEARCH.
        if (linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
            (errno == ENOENT && empty_path_flag != 0 &&
             linkat(fileno(file), "", AT_FDCWD, name.c_str(), empty_path_flag) == 0)) {
            error = 0;
        } else {
            error = last_error();
        }
    }
    if (error == 0) {
        pending_temp.publish(&name);
    } else {
        name.clear();
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return error;
}

void release_temp_file() {
    set_pending(nullptr);
}

void set_interrupt_text(const std::string& text) {
    install_cleanup();
    set_pending(text.empty() ? nullptr : &text, pending_interrupt_text);
}

int replace_file(const std::string& from, const std::string& to) {
    // An earlier file at `to` is held open across the rename, so that the system frees its
    // blocks at the close below, once `from` is gone, and not within the rename while `from`
    // still names the new file: on ext4 that can take long for a large file (its cached pages
    // dropped, its extents freed), and a kill then would leave the temporary file behind. Only a
    // regular file is held; O_PATH opens nothing for reading, so that a file this user may not read
    // is held too.
    struct stat st {};
    const int earlier = lstat(to.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                            ? open(to.c_str(), hold_flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC)
                            : -1;
    errno = 0;
    const int error = std::rename(from.c_str(), to.c_str()) == 0 ? 0 : last_error();
    if (earlier >= 0) {
        close(earlier);
    }
    return error;
}

int remove_file(const std::string& name) {
    // Unlike remove, unlink never deletes a directory that happens to bear the name.
    errno = 0;
    return unlink(name.c_str()) == 0 ? 0 : last_error();
}

int check_creatable(const std::string& name) {
    // The kind is that of the name's own entry (lstat): the parts file replaces that entry by a
    // rename and never opens what a symbolic link points to. So a link, whether it points to a
    // folder, to a file this user may not write or to nothing, is replaced like any file and
    // its target stays untouched; its own permission bits mean nothing to the system. A plain
    // create would follow the link; here following it would refuse runs that harm nothing.
    struct stat st;
    errno = 0;
    if (lstat(name.c_str(), &st) != 0) {
        return errno == ENOENT ? 0 : last_error();
    }
    if (S_ISLNK(st.st_mode)) {
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        return EISDIR;
    }
    // With the effective ids, as the create itself would be judged: root may write a file whose
    // write bits are clear, and a read-only file system or an immutable file answers for itself.
    errno = 0;
    return faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : last_error();
}

unsigned char* allocate_io_buffer(std::size_t size) {
    const std::size_t rounded = io_buffer_rounded(size);
    void* memory = nullptr;
    if (rounded == 0 || posix_memalign(&memory, page_size, rounded) != 0) {
        return nullptr;
    }
    return static_cast<unsigned char*>(memory);
}

void release_io_buffer(unsigned char* buffer) {
    std::free(buffer);
}

bool is_terminal(std::FILE* stream) {
    return isatty(fileno(stream)) != 0;
}

void write_text(std::FILE* stream, const std::string& text) {
    std::fputs(text.c_str(), stream);
}

std::FILE* open_for_update(const std::string& name) {
    // O_NOCTTY keeps a terminal from becoming the process's own.
    return open_without_waiting(name, O_RDWR | O_NOCTTY, "r+b");
}

int set_file_length(std::FILE* file, std::uint64_t length) {
    errno = 0;
    if (std::fflush(file) != 0) {
        return last_error();
    }
    return ftruncate(fileno(file), static_cast<off_t>(length)) == 0 ? 0 : last_error();
}

int sync_file(std::FILE* file) {
    errno = 0;
    if (std::fflush(file) != 0) {
        return last_error();
    }
    return fsync(fileno(file)) == 0 ? 0 : last_error();
}

int write_out_before_replacing(std::FILE* file, const std::string& final_name) {
    errno = 0;
    if (std::fflush(file) != 0) {
        return last_error();
    }
    // Any entry that the rename replaces counts, a symbolic link too: ext4 starts the writes for
    // each.
    struct stat earlier {};
    if (lstat(final_name.c_str(), &earlier) != 0) {
        return 0;
    }
    errno = 0;
#if defined(SYNC_FILE_RANGE_WRITE)
    // The data alone, in place of fdatasync's commit of the journal and flush of the disk's
    // cache: the writes only have to be done, not durable, for the rename to find none to start.
    constexpr unsigned int written_and_waited =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    return sync_file_range(fileno(file), 0, 0, written_and_waited) == 0 ? 0 : last_error();
#else
    return fdatasync(fileno(file)) == 0 ? 0 : last_error();
#endif
}

void ignore_file_size_limit_signal() {
    signal(SIGXFSZ, SIG_IGN);
}

namespace {
sigset_t signals_before_hold;
unsigned hold_depth = 0; // holds not yet released; only the outermost pair changes the mask
} // namespace

void hold_signals() {
    if (hold_depth++ == 0) {
        signals_before_hold = block_cleanup_signals();
    }
}

void release_signals() {
    if (hold_depth != 0 && --hold_depth == 0) {
        sigprocmask(SIG_SETMASK, &signals_before_hold, nullptr);
    }
}

namespace {
extern "C" void end_wait(int) {
    // Nothing to do: the signal's arrival alone ends the call that waits.
}
pthread_t interruptible_thread{};
bool interruptible_marked = false; // set before the thread that interrupts is started
} // namespace

void mark_interruptible_thread() {
    struct sigaction action {};
    action.sa_handler = end_wait;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: the interrupted call fails with EINTR
    sigaction(SIGURG, &action, nullptr);
    interruptible_thread = pthread_self();
    interruptible_marked = true;
}

void interrupt_marked_thread() {
    if (interruptible_marked) {
        pthread_kill(interruptible_thread, SIGURG);
    }
}

std::string nameless_temp_folder() {
    const char* folder = std::getenv("TMPDIR");
    return folder && *folder != '\0' ? folder : "/tmp";
}

std::FILE* open_nameless_temp() {
    // Not tmpfile, which always uses /tmp: a user who points TMPDIR elsewhere, because /tmp is
    // small or shared, means the held streams too. A folder that TMPDIR names and that can't be
    // used fails the request rather than filling /tmp behind the user's back.
    const std::string folder = nameless_temp_folder();
    int fd = -1;
    if (nameless_flag != 0) {
        // O_EXCL: the file can never be given a name.
        fd = open(folder.c_str(), nameless_flag | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
        // A file system without files that have no name refuses them (EOPNOTSUPP, EISDIR,
        // EINVAL); any refusal leaves it to a named file, deleted at once, whose own failure,
        // if it fails too, is the one reported. Signals are held in between, so that none can
        // leave the name behind.
        const std::string stem =
            folder + (folder.back() == '/' ? "" : "/") + temp_stem + std::to_string(getpid()) + "-";
        const sigset_t old = block_cleanup_signals();
        errno = EEXIST;
        for (unsigned attempt = 0; fd < 0 && errno == EEXIST && attempt < 100; ++attempt) {
            const std::string name = stem + unique_suffix(attempt);
            errno = 0;
            fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0 && unlink(name.c_str()) != 0) {
                const int error = last_error();
                close(fd);
                fd = -1;
                errno = error;
            }
        }
        const int error = errno;
        sigprocmask(SIG_SETMASK, &old, nullptr);
        errno = error;
        if (fd < 0) {
            return nullptr;
        }
    }
    errno = 0;
    std::FILE* file = fdopen(fd, "w+b");
    if (!file) {
        const int error = last_error();
        close(fd);
        errno = error;
    }
    return file;
}

file_lock_result lock_open_file(std::FILE* file, bool exclusive) {
    // flock rather than fcntl's locks, which belong to the process and go with the close of any
    // of its descriptors of the file: a flock belongs to the one open and goes with its close.
    for (;;) {
        errno = 0;
        if (flock(fileno(file), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) {
            return {};
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EWOULDBLOCK) {
            return {.held_elsewhere = true};
        }
        // A file system that keeps no locks lets the run go on without one. On NFS, Linux emulates
        // a flock by a lock of byte ranges, whose exclusive kind wants the file open for writing
        // and fails with EBADF on an open for reading: the same, rather than refusing every run.
        if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS ||
            (exclusive && errno == EBADF)) {
            return {};
        }
        return {.error = last_error()};
    }
}
