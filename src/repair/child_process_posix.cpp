// Child processes on POSIX systems: fork, then execvp in the child, which reports a failed exec's
// error number to the parent through a pipe that the exec closes. (posix_spawnp reports it
// directly on the C libraries that run it in a shared address space, but not where a child can't
// share the parent's memory, as under an emulator such as qemu-user; fork and the pipe work
// everywhere.)
#include "child_process.h"

#include "last_error.h"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct pipe_ends {
    int read = -1;
    int write = -1;
};

void close_fd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

void close_pipe(pipe_ends& ends) {
    close_fd(ends.read);
    close_fd(ends.write);
}

// Makes `fd` close-on-exec and at least 3, so that a dup2 onto standard input or output in the
// child is always a real copy, which clears close-on-exec. Returns the descriptor, or -1.
int above_standard_streams(int fd) {
    if (fd > 2) {
        return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 ? fd : -1;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    close(fd);
    errno = error;
    return moved;
}

// A pipe both of whose ends are close-on-exec and above the standard streams. Returns 0 or the
// system's error number, with nothing left open.
int make_pipe(pipe_ends& ends) {
    int fds[2];
    errno = 0;
    if (pipe(fds) != 0) {
        return last_error();
    }
    ends.read = above_standard_streams(fds[0]);
    const int error = errno;
    ends.write = above_standard_streams(fds[1]);
    if (ends.read < 0 || ends.write < 0) {
        const int first = ends.read < 0 ? error : errno;
        close_pipe(ends);
        return first != 0 ? first : EIO;
    }
    return 0;
}

// In the child between fork and exec, only async-signal-safe calls: every signal this process
// catches, and a broken pipe and the file size limit, go back to their default actions (an
// ignored one stays ignored, as a user who started us under nohup meant), then nothing is blocked.
void reset_signals_in_child() {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction current {};
        if (sigaction(s, nullptr, &current) == 0 &&
            (current.sa_handler != SIG_IGN || s == SIGPIPE || s == SIGXFSZ) &&
            current.sa_handler != SIG_DFL) {
            sigaction(s, &default_action, nullptr);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void exec_in_child(char** argv, int in, int out, int report) {
    if (dup2(in, STDIN_FILENO) >= 0 && dup2(out, STDOUT_FILENO) >= 0) {
        reset_signals_in_child();
        execvp(argv[0], argv);
    }
    const int error = errno != 0 ? errno : EIO;
    if (write(report, &error, sizeof error) < 0) {
        // The parent then sees a child that ended at once, with status 127.
    }
    _exit(127);
}

// What the error pipe brings once the exec closed it or the child ended: 0 when the exec
// succeeded, else its error number.
int read_exec_error(int report) {
    int error = 0;
    ssize_t got = 0;
    do {
        got = read(report, &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

// Waits until the child ends, through any signal. Returns waitpid's result, with errno set where
// it is negative.
pid_t reap(pid_t pid, int& wait_status) {
    pid_t got = -1;
    do {
        errno = 0;
        got = waitpid(pid, &wait_status, 0);
    } while (got < 0 && errno == EINTR);
    return got;
}

// Forks and runs argv in the child on `in` and `out`. Signals are held across the fork, so that
// no handler of this process runs in the child. Returns the pid, or -1 with `error` set.
pid_t fork_and_exec(std::vector<char*>& argv, int in, int out, int& error) {
    pipe_ends report;
    if ((error = make_pipe(report)) != 0) {
        return -1;
    }
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &old);
    const pid_t pid = fork();
    if (pid == 0) {
        exec_in_child(argv.data(), in, out, report.write);
    }
    error = pid < 0 ? last_error() : 0;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    close_fd(report.write);
    if (pid > 0 && (error = read_exec_error(report.read)) != 0) {
        int ignored = 0;
        reap(pid, ignored);
    }
    close_fd(report.read);
    return error == 0 ? pid : -1;
}

std::FILE* open_end(int& fd, const char* mode, int& error) {
    errno = 0;
    std::FILE* stream = fdopen(fd, mode);
    if (!stream) {
        error = last_error();
        close_fd(fd);
    }
    fd = -1; // the stream owns it now, or it is closed
    return stream;
}

// Says how a child that waitpid reported ended.
child_ending ending_of(int wait_status) {
    child_ending ending;
    if (WIFEXITED(wait_status)) {
        ending.exited = true;
        ending.status = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        ending.signal = WTERMSIG(wait_status);
    }
    return ending;
}

// True once the child has ended within `milliseconds`; then it is reaped and `ending` says how.
bool ended_within(pid_t pid, int milliseconds, child_ending& ending) {
    int wait_status = 0;
    for (int waited = 0; waited <= milliseconds; waited += 10) {
        errno = 0;
        const pid_t got = waitpid(pid, &wait_status, WNOHANG);
        if (got == pid) {
            ending = ending_of(wait_status);
            return true;
        }
        if (got < 0 && errno != EINTR) {
            ending.error = last_error();
            return true;
        }
        const timespec pause{0, 10'000'000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

} // namespace

child_process start_child_process(const std::vector<std::string>& argv) {
    child_process child;
    if (argv.empty() || argv[0].empty()) {
        child.error = argv.empty() ? EINVAL : ENOENT;
        return child;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pipe_ends input;  // the child reads its standard input from here
    pipe_ends output; // and writes its standard output here
    if ((child.error = make_pipe(input)) != 0 || (child.error = make_pipe(output)) != 0) {
        close_pipe(input);
        return child;
    }
    const pid_t pid = fork_and_exec(args, input.read, output.write, child.error);
    close_fd(input.read);
    close_fd(output.write);
    if (pid < 0) {
        close_pipe(input);
        close_pipe(output);
        return child;
    }
    child.handle = pid;
    child.to_child = open_end(input.write, "wb", child.error);
    child.from_child = open_end(output.read, "rb", child.error);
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
    if (child.handle < 0) {
        ending.error = ECHILD;
        return ending;
    }
    int wait_status = 0;
    const pid_t got = reap(static_cast<pid_t>(child.handle), wait_status);
    child.handle = -1;
    if (got < 0) {
        ending.error = last_error();
        return ending;
    }
    return ending_of(wait_status);
}

child_ending end_child_process(child_process& child, int grace_milliseconds) {
    child_ending ending;
    close_streams(child);
    if (child.handle < 0) {
        ending.error = ECHILD;
        return ending;
    }
    const auto pid = static_cast<pid_t>(child.handle);
    child.handle = -1;
    if (ended_within(pid, grace_milliseconds, ending)) {
        return ending;
    }
    kill(pid, SIGTERM);
    if (!ended_within(pid, 2000, ending)) {
        kill(pid, SIGKILL);
        int wait_status = 0;
        ending = reap(pid, wait_status) < 0 ? child_ending{.error = last_error()}
                                            : ending_of(wait_status);
    }
    ending.ended_by_us = true;
    return ending;
}

void kill_child_process(std::intptr_t handle) {
    if (handle > 0) {
        kill(static_cast<pid_t>(handle), SIGKILL);
    }
}

std::string own_executable_path(const char* argv0) {
    std::string path(256, '\0');
    for (;;) {
        const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
        if (length < 0) {
            return argv0 ? argv0 : "";
        }
        if (static_cast<std::size_t>(length) < path.size()) {
            path.resize(static_cast<std::size_t>(length));
            return path;
        }
        path.resize(path.size() * 2); // it may have been cut: try again with more room
    }
}

int use_binary_standard_streams() {
    return 0;
}
