// Starting another program with pipes to its standard input and from its standard output, by its
// argument vector and without a shell, and learning how it ended. Its standard error is this
// process's, so that what it says reaches the user. Each system keeps these promises in a file of
// its own (child_process_posix.cpp, child_process_windows.cpp), chosen by the build; what is alike
// everywhere is in child_process.cpp.
//
// Arguments are bytes as typed on POSIX, UTF-8 on Windows, where they reach the program as UTF-16.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct child_process {
    int error = 0;                   // the system's error number when it did not start, else 0
    std::FILE* to_child = nullptr;   // binary, for writing: the child's standard input
    std::FILE* from_child = nullptr; // binary, for reading: the child's standard output
    // The process id on POSIX, the process's handle on Windows; -1 when there is no child.
    std::intptr_t handle = -1;
};

// Starts argv[0] with the arguments argv[1...], each reaching it exactly as given. A name without
// a folder separator is looked up in PATH (on Windows by the system's own search, which adds
// ".exe"). The two streams are the only ends of the pipes in this process, and no child started
// later inherits them, so that closing to_child is an end of input the child sees. On POSIX the
// child also gets every other descriptor of this process that is not close-on-exec, as with any
// exec; on Windows it inherits its three standard handles alone, where the system can limit it.
// The child starts with no signal blocked, with a broken pipe, the file size limit and every
// signal this process catches at their default actions; another signal that this process was
// started ignoring (under nohup, say) stays ignored. When it can't be started (a missing program,
// one that may not be run, no pipes), `error` holds the system's error number (ENOENT for a
// missing program), nothing runs and nothing is left open. Each pipe holds only so much (64 KiB
// on Linux): a caller that writes much to a child that writes too must read in between, as a
// protocol that takes turns does, or both wait for ever.
child_process start_child_process(const std::vector<std::string>& argv);

// Flushes and closes to_child, checked, so that the child sees the end of its input and the caller
// learns whether the last bytes reached the pipe (EPIPE when the child is gone; EIO when an
// earlier write to the stream failed, whose number the stream did not keep). Sets it to null.
// Returns 0, also when it was closed already, or the system's error number.
int close_to_child(child_process& child);

// Closes both streams that are still open, to_child first as close_to_child does, its result not
// wanted: for a child that is being ended or waited for.
void close_streams(child_process& child);

struct child_ending {
    int error = 0;            // the system's error number when the wait failed, else 0
    bool exited = false;      // it ended by exiting, with `status`
    int status = 0;           // its exit status (on Windows its whole exit code)
    int signal = 0;           // the signal that ended it (POSIX), else 0
    bool ended_by_us = false; // end_child_process had to end it: it did not end by itself
};

// Closes the streams still open, unchecked (to_child first, so that the child sees the end of its
// input), waits until the child ends, and says how. The child is gone afterwards: `handle` is -1.
child_ending wait_child_process(child_process& child);

// Gives up on the child: closes both streams, gives it `grace_milliseconds` to end by itself,
// then ends it (on POSIX first by SIGTERM, which lets it clean up, and by SIGKILL when two more
// seconds are not enough; on Windows by TerminateProcess), and waits for it, so that the wait is
// bounded whatever the child does. Says how it ended, `ended_by_signal` set where it had to be
// ended; `error` is ECHILD when there is no child, and then nothing is done.
child_ending end_child_process(child_process& child, int grace_milliseconds = 500);

// Ends the child at once (SIGKILL on POSIX, TerminateProcess on Windows) without closing its
// streams or waiting for it, so that the pipe ends it holds close and a read or write on them that
// waits in another thread ends. Safe to call from any thread while the child has not been waited
// for; the child is still to be waited for (wait_child_process, end_child_process).
void kill_child_process(std::intptr_t handle);

// The full path of this program's own file, so that it can start itself: on POSIX the target of
// /proc/self/exe where the system has it, else `argv0` as given (which PATH finds again when it
// holds no slash); on Windows the system's name for the module. Empty only when `argv0` is null
// and the system gives no name.
std::string own_executable_path(const char* argv0);

// Makes standard input and output carry bytes unchanged, as a program that speaks a binary
// protocol over them needs: Windows' C runtime opens them in text mode, which turns CR LF into LF
// and stops at Ctrl-Z. Nothing to do on POSIX. Returns 0 or the system's error number.
int use_binary_standard_streams();
