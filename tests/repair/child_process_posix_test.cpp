// Child processes on POSIX: system programs found in PATH, endings by a signal, what the child
// inherits (signals, descriptors), and the remote shell's quoting read back by a real shell.
#include "child_process.h"
#include "platform.h"
#include "remote_operand.h"

#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using words = std::vector<std::string>;

// What the child writes until the end of its output, after `input` was sent and its input closed,
// and how it ended. The input must fit in the pipe.
bytes run_child(const words& argv, const bytes& input, child_ending& ending) {
    ignore_broken_pipe(); // a child that failed shows as a failed write, not as this test's end
    child_process child = start_child_process(argv);
    EXPECT_EQ(child.error, 0) << argv[0] << ": " << std::strerror(child.error);
    if (child.error != 0) {
        return {};
    }
    EXPECT_EQ(std::fwrite(input.data(), 1, input.size(), child.to_child), input.size());
    EXPECT_EQ(close_to_child(child), 0);
    bytes output;
    int c = 0;
    while ((c = std::fgetc(child.from_child)) != EOF) {
        output += static_cast<char>(c);
    }
    ending = wait_child_process(child);
    return output;
}

TEST(child_process_posix, runs_cat_on_the_pipes) {
    child_ending ending;
    EXPECT_EQ(run_child({"/bin/cat"}, bytes("line\n\0\xff", 7), ending), bytes("line\n\0\xff", 7));
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 0);
}

TEST(child_process_posix, finds_a_program_in_path_and_reports_its_status) {
    child_ending ending;
    EXPECT_EQ(run_child({"sh", "-c", "echo out; exit 3"}, "", ending), "out\n");
    EXPECT_EQ(ending.error, 0);
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 3);
    EXPECT_EQ(ending.signal, 0);
}

TEST(child_process_posix, reports_the_signal_that_ended_the_child) {
    child_ending ending;
    run_child({"sh", "-c", "kill -TERM $$"}, "", ending);
    EXPECT_FALSE(ending.exited);
    EXPECT_EQ(ending.signal, SIGTERM);
}

class child_process_posix_files : public temp_folder_test {};

// The exec's own error comes back: a file that may not be run is EACCES, not a start.
TEST_F(child_process_posix_files, reports_a_program_that_may_not_run) {
    write_file("not-runnable", "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions("not-runnable", std::filesystem::perms(0644));
    child_process child = start_child_process({"./not-runnable"});
    EXPECT_EQ(child.error, EACCES);
    EXPECT_EQ(child.handle, -1);
    EXPECT_EQ(child.to_child, nullptr);
}

// This process ignores a broken pipe and the file size limit and may hold signals back; the child
// starts with the default actions and nothing held, as a program run from a shell does.
TEST(child_process_posix, starts_the_child_with_default_signals_and_none_held) {
    ignore_broken_pipe();
    ignore_file_size_limit_signal();
    sigset_t held;
    sigset_t old;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    sigprocmask(SIG_BLOCK, &held, &old);
    for (const char* name : {"PIPE", "XFSZ", "TERM"}) {
        child_ending ending;
        // No core file from SIGXFSZ, whose default action leaves one.
        run_child({"sh", "-c", std::string("ulimit -c 0; kill -") + name + " $$; exit 9"}, "",
                  ending);
        EXPECT_FALSE(ending.exited) << name;
        EXPECT_NE(ending.signal, 0) << name;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

// A signal that this process was started ignoring, as under nohup, stays ignored in the child.
TEST(child_process_posix, keeps_an_ignored_hangup_ignored) {
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, &old);
    child_ending ending;
    run_child({"sh", "-c", "kill -HUP $$; exit 9"}, "", ending);
    sigaction(SIGHUP, &old, nullptr);
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 9);
}

// A child started later inherits no end of an earlier child's pipes: closing the first child's
// input ends it although the second still runs (a fault here hangs until the time limit).
TEST(child_process_posix, gives_no_later_child_the_ends_of_an_earlier_one) {
    child_process first = start_child_process({"/bin/cat"});
    ASSERT_EQ(first.error, 0);
    child_process second = start_child_process({"/bin/cat"});
    ASSERT_EQ(second.error, 0);
    EXPECT_EQ(close_to_child(first), 0);
    EXPECT_EQ(std::fgetc(first.from_child), EOF);
    const child_ending ending = wait_child_process(first);
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 0);
    EXPECT_TRUE(wait_child_process(second).exited);
}

// With this process's standard input closed, the pipes get descriptor 0, and the child's input
// must still be the pipe.
TEST(child_process_posix, works_when_this_process_has_no_standard_input) {
    const int saved = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved, 0);
    close(STDIN_FILENO);
    child_ending ending;
    const bytes output = run_child({"/bin/cat"}, "through", ending);
    dup2(saved, STDIN_FILENO);
    close(saved);
    EXPECT_EQ(output, "through");
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 0);
}

// A child that ignores SIGTERM is ended all the same (a fault here hangs until the time limit).
TEST(child_process_posix, ends_a_child_that_ignores_sigterm) {
    child_process child = start_child_process({"sh", "-c", "trap '' TERM; exec sleep 600"});
    ASSERT_EQ(child.error, 0);
    const auto pid = static_cast<pid_t>(child.handle);
    const child_ending ending = end_child_process(child);
    EXPECT_EQ(child.handle, -1);
    EXPECT_TRUE(ending.ended_by_us);
    EXPECT_EQ(ending.signal, SIGKILL);
    errno = 0;
    EXPECT_NE(kill(pid, 0), 0); // reaped: no such process any more
    EXPECT_EQ(errno, ESRCH);
}

// A child that ends by itself within the grace, once its input ends, is only waited for, and
// says how it ended.
TEST(child_process_posix, a_child_that_ends_within_the_grace_is_not_ended) {
    child_process child = start_child_process({"sh", "-c", "cat >/dev/null; exit 4"});
    ASSERT_EQ(child.error, 0);
    const child_ending ending = end_child_process(child, 10000);
    EXPECT_FALSE(ending.ended_by_us);
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 4);
}

// Ending a child asks it first, by SIGTERM, so that it can clean up as on any termination.
TEST_F(child_process_posix_files, asks_a_child_to_end_before_it_kills_it) {
    child_process child = start_child_process(
        {"sh", "-c",
         "trap 'echo cleaned > cleaned; exit 0' TERM; while :; do sleep 1 & wait; done"});
    ASSERT_EQ(child.error, 0);
    end_child_process(child);
    EXPECT_EQ(read_file("cleaned"), "cleaned\n");
}

TEST(child_process_posix, names_its_own_executable_by_proc) {
    EXPECT_EQ(own_executable_path("argv0"),
              std::filesystem::read_symlink("/proc/self/exe").string());
}

// Each word, quoted for the remote shell, comes back from a real shell as exactly itself, and
// nothing in it runs: a command substitution would print, a ; would run a second command.
TEST(quote_for_remote_shell, survives_a_real_shell) {
    const std::string words_to_try[] = {
        "plain",
        "",
        "it's",
        "''",
        "a b\tc",
        "$(echo ran)",
        "`echo ran`",
        "x; echo ran",
        "line\nbreak",
        "\\back\\slash\\",
        "\"double\"",
        "-n",
        "*",
        "~",
        "$HOME",
        "caf\xc3\xa9 \xd0\xbe\xd1\x82\xd1\x87\xd1\x91\xd1\x82",
        "'; echo ran; '",
    };
    for (const std::string& word : words_to_try) {
        child_ending ending;
        const bytes output =
            run_child({"/bin/sh", "-c", "printf %s " + quote_for_remote_shell(word)}, "", ending);
        EXPECT_EQ(output, word);
        EXPECT_TRUE(ending.exited) << word;
        EXPECT_EQ(ending.status, 0) << word;
    }
}

} // namespace
