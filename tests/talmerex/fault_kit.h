// The kit of the fault tests, which run the built tool where something goes wrong: a folder's
// state to compare before and after, a scan held at a known point by a checksum file that is a
// FIFO, signal dispositions restored, and a fixture that can mount a small file system, empty the
// folder between the cases of a table and find the tool's temporary parts file. POSIX only.
#pragma once

#include "harness_posix.h"

#include <csignal>
#include <cstdint>
#include <map>
#include <poll.h>
#include <span>
#include <string>
#include <unistd.h>

inline const std::string earlier_parts = "an earlier parts file";

// Whether a run may make files without a name, or the system refuses them to it as a file system
// without them does (child_setup::refuse_nameless_files), so that its temporary file is named.
enum class nameless_files { allowed, refused };

// Who runs the tool: the user running the tests, or, when that is root, nobody, so that
// permission bits hold (child_setup::unprivileged).
enum class run_as { test_user, unprivileged };

// A checksum file by which every block of `original` differs.
bytes all_differing_checksums(const bytes& original, std::uint32_t block_size);

// What a folder holds: each entry's kind and, for a file, its bytes (a short digest for a large
// one, so that a failure message stays readable).
using folder_state = std::map<std::string, std::string>;

std::string digest(const bytes& data);
folder_state state_of(const std::filesystem::path& folder);

// Restores signal dispositions that a test changes in its own process.
struct saved_signal {
    int number;
    void (*previous)(int);
    saved_signal(int signal_number, void (*handler)(int))
        : number(signal_number), previous(std::signal(signal_number, handler)) {}
    ~saved_signal() {
        std::signal(number, previous);
    }
};

inline const int cleanup_signals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGALRM,
                                      SIGXCPU, SIGABRT, SIGUSR1, SIGPWR,  SIGRTMIN};

// Waits, boundedly, until `done` holds; false when it never did.

// Waits, boundedly, until `done` holds; false when it never did.
template <typename Condition>
bool eventually(Condition done) {
    for (int attempt = 0; attempt < 10000; ++attempt) {
        if (done()) {
            return true;
        }
        usleep(1000);
    }
    return false;
}

// Both ends of the FIFO `name` in the test, opened before the tool starts: the tool opens its
// checksum file without waiting for a writer, and a FIFO that has none reads as empty. `holder`,
// the test's own reading end, only lets the writer open at once; close it (close_holder) as soon
// as the tool has the FIFO open, so that a write to a FIFO that the tool has left fails (EPIPE)
// instead of waiting for ever. -1 for an end that did not open.
struct fifo_ends {
    int writer = -1;
    int holder = -1;
};

fifo_ends open_fifo_writer(const std::string& name);
void close_holder(fifo_ends& fifo);

bool write_all(int fd, const bytes& data);

// Both ends of a pseudo-terminal, the tool's end in raw mode, so that the bytes read back from
// the master are exactly those that the tool wrote. Both close on exec; -1 when none can be had.
struct pseudo_terminal {
    int master = -1;
    int slave = -1;
};

pseudo_terminal open_pseudo_terminal();

// Reads what arrives on `fd` into `out` until `done` holds or the stream ends; false when it
// never held. A terminal's master reports the end with EIO once the tool's side is closed.
template <typename Condition>
bool read_until(int fd, std::string& out, Condition done) {
    while (!done()) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 10000) <= 0) {
            return false;
        }
        char chunk[4096];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            return done();
        }
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

// A run refused before the scan: what makes it fail, its message and its status.
struct refusal {
    const char* what;
    void (*prepare)();
    std::string err;
    int status;
};

// Empty when the file system of `folder` makes files without a name (O_TMPFILE), which the tool
// writes its parts file to until the commit; else why not.
std::string nameless_files_missing(const std::filesystem::path& folder);

class fault_test : public temp_folder_test {
  protected:
    void TearDown() override;

    // Mounts a new tmpfs of `size` ("64k") over the test folder and enters it; returns why that
    // is not possible, or an empty string.
    std::string mount_small_file_system(const std::string& size);
    void unmount();

    // Empties the test folder between the cases of a table.
    void clear();

    // The name of a temporary parts file in the test folder; empty when there is none.
    std::string temporary_file_name() const;

    // Runs each refused case on a fresh original, checksum file and earlier parts file, and
    // checks that the folder is as it was.
    void check_refusals(std::span<const refusal> cases, run_as who);

    bool mounted = false;
};

// The scan is held at a known point: the checksum file is a FIFO that has delivered the block
// size and a few checksums, so the tool waits in the scan for the next one.
struct held_scan {
    started_tool tool;
    int fifo = -1;
};

const std::uint32_t held_block_size = 4096;

// Starts the tool on data.bin with a FIFO as data.pcs, delivers the block size and four checksums
// of `checksums`, and returns once the progress message stands.
held_scan start_held_scan(const bytes& checksums, const child_setup& setup);

// Where a program's standard output goes in a run whose reads are held.
enum class output_to { file, terminal };

// A run whose standard output went to a file or a pseudo-terminal, while a read was held.
struct held_read_run {
    ended_tool ended;
    std::string out;      // the exact bytes written to standard output
    std::string obstacle; // why the run could not be held here (no fanotify); empty when it was
    bool held = false;    // a read was held once the message stood
};

// Runs `which` with `args`, holding for more than a second the first read of `held_file` that
// comes once standard output holds `message` (a fanotify listener answers every other read at
// once), so that a percentage is due as soon as the run goes on. Linux only, as root: elsewhere
// `obstacle` says why not.
held_read_run run_with_read_held(program which, const std::vector<std::string>& args,
                                 const std::string& held_file, const std::string& message,
                                 output_to where);

// Runs `which` with `args` and `setup`; the first read of `held_file` that comes once standard
// output holds `message` waits while `change` runs (a fanotify listener answers every other read
// at once), and goes on after it, so that the read finds the files as `change` left them. Linux
// only, as root: elsewhere `obstacle` says why not. `held` tells whether `change` ran.
held_read_run run_with_change_during_read(program which, const std::vector<std::string>& args,
                                          const std::string& held_file, const std::string& message,
                                          void (*change)(), const child_setup& setup = {});

// A run on a terminal whose reads of `paced` and `slowed` are paced so that each progress report
// that follows shows: the first read once the terminal shows `message` waits 1.2 s, so that a
// percentage is due, and after each change on the screen every read waits until 300 ms have
// passed, so that the next percentage is due again. Each read of `slowed` also waits 10 ms, so
// that a pass over it runs behind one over `paced` that starts with it, and their reports come
// apart. A fanotify listener answers each read. Linux only, as root: elsewhere `obstacle` says
// why not.
struct paced_run {
    ended_tool ended;
    std::string out;       // the exact bytes written to the terminal
    int reads_at_full = 0; // reads asked for while the screen ended in a percentage of 100
    std::string obstacle;  // why reads could not be paced here; empty when they were
};

paced_run run_with_reads_paced(program which, const std::vector<std::string>& args,
                               const std::string& paced, const std::string& slowed,
                               const std::string& message);

// Checks a held run of a long task that succeeded: the read was held and the status is 0, and
// standard output holds `expected`: in a file exactly, on a terminal as the screen line after a
// percentage that was shown and taken back.
void expect_percentage_on_terminal_only(const held_read_run& run, output_to where,
                                        const std::string& expected);

// Where the terminal is, in a run of a program.
enum class on_terminal { standard_output, standard_error };

struct terminal_run {
    ended_tool ended; // the stream that went to the terminal is empty here
    std::string screen;
};

// Runs `which` with one of its streams on a pseudo-terminal and the other captured in a file.
terminal_run run_with_terminal(program which, const std::vector<std::string>& args,
                               on_terminal where);
