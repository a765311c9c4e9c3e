/*
 * Sets up the faults that the tool is run against and records what a run leaves behind: refused
 * inputs, a full file system, a FIFO that stops delivering, and a file whose reads are held while
 * the output is watched. The runs share one order: the listener, FIFO or terminal is opened first,
 * the tool is started, this process gives up its copy of the end that the tool uses, and the
 * output is read before the tool is waited for. The Linux runs use fanotify permission events,
 * which keep the reader inside its read until an answer is written. A setup that can't be had is
 * reported as text or a test failure.
 */
#include "fault_kit.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iterator>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#ifdef __linux__
#include <sys/fanotify.h>
#include <sys/mount.h>
#endif

namespace fs = std::filesystem;

// Stores each block's checksum plus one, so that no block matches. 1000 bytes in blocks of 100
// give the block size and ten checksums; a shorter last block gets one of its own, and an empty
// original leaves the block size alone. The block size must not be 0, or the loop would never
// advance.
bytes all_differing_checksums(const bytes& original, std::uint32_t block_size) {
    bytes out = le32(block_size);
    for (std::size_t at = 0; at < original.size(); at += block_size) {
        out += le32(model_checksum(original.substr(at, block_size)) + 1);
    }
    return out;
}

// Data of up to 64 bytes stands for itself, so that a failed comparison shows the content; from 65
// bytes on, the length and a 64-bit hash keep the message short.
std::string digest(const bytes& data) {
    if (data.size() <= 64) {
        return data;
    }
    std::uint64_t hash = 14695981039346656037u;
    for (char c : data) {
        // Where char is signed, a byte from 0x80 up would be widened with its sign and change the
        // upper bits of the hash too, hence the cast.
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
    }
    return std::to_string(data.size()) + " bytes, FNV-1a " + std::to_string(hash);
}

// Describes each entry by its kind and content, never by its permissions. A subfolder counts only
// by its number of direct entries, so a change inside one of its files doesn't show.
folder_state state_of(const fs::path& folder) {
    folder_state state;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // Looks at the entry itself and not at a link's target: a link to /dev/zero is noted as a
        // link, where reading through it would never end. A FIFO is likewise named without being
        // opened, which could wait for a writer.
        const fs::file_status status = entry.symlink_status();
        if (fs::is_symlink(status)) {
            state[name] = "symbolic link to " + fs::read_symlink(entry.path()).string();
        } else if (fs::is_directory(status)) {
            state[name] = "directory holding " +
                          std::to_string(std::distance(fs::directory_iterator(entry.path()),
                                                       fs::directory_iterator()));
        } else if (fs::is_fifo(status)) {
            state[name] = "FIFO";
        } else {
            state[name] = digest(read_file(entry.path()));
        }
    }
    return state;
}

// Opening a FIFO for writing waits until it has a reader. The holder is that reader, opened
// without waiting, so the second open returns at once even before the tool runs.
fifo_ends open_fifo_writer(const std::string& name) {
    fifo_ends fifo;
    fifo.holder = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo.holder >= 0) {
        fifo.writer = open(name.c_str(), O_WRONLY | O_CLOEXEC);
    }
    return fifo;
}

// Marks the end as closed, so that a second call can't close a descriptor number that has since
// been given to something else.
void close_holder(fifo_ends& fifo) {
    if (fifo.holder >= 0) {
        close(fifo.holder);
        fifo.holder = -1;
    }
}

// One write may take only part of the data, so this goes on from where the last one stopped. On
// false, some of the data may already have been written.
bool write_all(int fd, const bytes& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Gives both ends or neither: after a failure whatever was opened is closed again, so callers need
// to test only the master. The slave can be opened only once the master has been granted and
// unlocked.
pseudo_terminal open_pseudo_terminal() {
    pseudo_terminal terminal;
    terminal.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal.master >= 0 && grantpt(terminal.master) == 0 && unlockpt(terminal.master) == 0) {
        terminal.slave = open(ptsname(terminal.master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    termios mode{};
    if (terminal.slave < 0 || tcgetattr(terminal.slave, &mode) != 0) {
        if (terminal.master >= 0) {
            close(terminal.master);
        }
        if (terminal.slave >= 0) {
            close(terminal.slave);
        }
        return {};
    }
    // Raw mode turns off output processing, which would otherwise put a carriage return before
    // each newline; the master then reads just the bytes that the tool wrote.
    cfmakeraw(&mode);
    tcsetattr(terminal.slave, TCSANOW, &mode);
    return terminal;
}

// Tries it in the folder itself, since support depends on the file system as well as on the
// system. Returns the reason, or an empty string where such files can be made. The probe has no
// name, so closing it removes it.
std::string nameless_files_missing(const fs::path& folder) {
#ifdef O_TMPFILE
    const int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (fd < 0) {
        return "no file without a name here: " + system_text(errno);
    }
    close(fd);
    return "";
#else
    return "no files without a name on this system";
#endif
}

// The mount goes first, so that the base class finds the plain folder again.
void fault_test::TearDown() {
    unmount();
    temp_folder_test::TearDown();
}

// Returns an empty string on success, otherwise the reason. A mount from an earlier call is taken
// away first, so that two never lie on top of each other. A size of "64k" gives the options
// "size=64k,mode=0755".
std::string fault_test::mount_small_file_system(const std::string& size) {
    unmount();
#ifdef __linux__
    if (geteuid() != 0) {
        return "mounting a small file system needs root";
    }
    const std::string options = "size=" + size + ",mode=0755";
    if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        return "can't mount a tmpfs here: " + system_text(errno);
    }
    mounted = true;
    // The working directory still means the folder beneath the mount; only entering the path again
    // makes relative names reach the new file system.
    fs::current_path(folder);
    return "";
#else
    return "small file systems are mounted the Linux way only";
#endif
}

void fault_test::unmount() {
#ifdef __linux__
    if (mounted) {
        // The process steps out of the mount before it is detached and then enters the path again,
        // which by then leads to the plain folder. MNT_DETACH works even while something still has
        // a file open there.
        fs::current_path(previous);
        umount2(folder.c_str(), MNT_DETACH);
        mounted = false;
        fs::current_path(folder);
    }
#endif
}

// Empties the folder but keeps it, since it is the working directory. An earlier case may have
// taken away the right to write to it, without which nothing in it could be removed.
void fault_test::clear() {
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
    for (const auto& entry : fs::directory_iterator(folder)) {
        fs::remove_all(entry.path());
    }
}

// The rfind from position 0 matches only at the start of a name. Returns an empty string when
// there is no such file, and the last one listed when there are several.
std::string fault_test::temporary_file_name() const {
    std::string found;
    for (const std::string& name : files()) {
        if (name.rfind(".talmerex-", 0) == 0) {
            found = name;
        }
    }
    return found;
}

// Each case starts from the same three files, lets prepare spoil one thing, runs the tool and
// compares the folder with the state noted before the run. The output must be the banner alone, so
// a case has to be refused before any progress is shown.
void fault_test::check_refusals(std::span<const refusal> cases, run_as who) {
    const bool unprivileged = who == run_as::unprivileged;
    for (const refusal& c : cases) {
        clear();
        write_file("data.bin", "0123456789");
        write_file("data.pcs", le32(4));
        write_file("data.prt", earlier_parts);
        // Taken before the permissions change, since the state shows none, and one taken
        // afterwards might not read every file.
        folder_state before = state_of(folder);
        c.prepare();
        // Cases of the test user may swap a file for a directory, a FIFO or a link, so the state
        // to be kept is the one after prepare.
        if (!unprivileged) {
            before = state_of(folder);
        }
        child_setup setup;
        setup.unprivileged = unprivileged;
        // Each is refused at once; none may wait, for a FIFO's writer say.
        const ended_tool ended = wait_tool(start_tool({"data.bin"}, setup), 30);
        EXPECT_FALSE(ended.timed_out) << c.what << ": still waiting after 30 s";
        EXPECT_EQ(ended.result.status, c.status) << c.what;
        EXPECT_EQ(ended.result.out, banner) << c.what;
        EXPECT_EQ(ended.result.err, c.err) << c.what;
        // state_of reads the files again, which a case that took all permissions away would
        // prevent for an unprivileged test user, so they are given back first.
        const auto readable = fs::perms::owner_read | fs::perms::owner_write |
                              fs::perms::group_read | fs::perms::others_read;
        fs::permissions(folder, readable | fs::perms::owner_exec | fs::perms::group_exec |
                                    fs::perms::others_exec);
        for (const char* name : {"data.bin", "data.pcs"}) {
            // This test follows links, so a link to a device is passed over and the device's own
            // permissions stay as they are; directories and FIFOs are passed over too.
            if (fs::is_regular_file(name)) {
                fs::permissions(name, readable);
            }
        }
        EXPECT_EQ(state_of(folder), before) << c.what;
    }
}

// Leaves the tool waiting in the middle of its checksums: data.pcs is a FIFO that gets only its
// first part, and while held.fifo stays open the tool sees no end of file. The caller must have no
// data.pcs in the folder yet, and has held.fifo to write to or close.
held_scan start_held_scan(const bytes& checksums, const child_setup& setup) {
    held_scan held;
    if (mkfifo("data.pcs", 0644) != 0) {
        ADD_FAILURE() << "mkfifo: " << system_text(errno);
        return held;
    }
    fifo_ends fifo = open_fifo_writer("data.pcs");
    EXPECT_GE(fifo.writer, 0) << "the FIFO's writing end: " << system_text(errno);
    held.fifo = fifo.writer;
    held.tool = start_tool({"data.bin"}, setup);
    // 4 + 4 * 4 = 20 bytes: the block size and four checksums. That fits in the FIFO's buffer, so
    // the write doesn't wait for the tool to read.
    EXPECT_TRUE(write_all(held.fifo, checksums.substr(0, 4 + 4 * 4)));
    // The progress message stands once the block size has been read, from the FIFO the tool holds.
    EXPECT_TRUE(eventually([&] {
        return output_so_far(held.tool) == banner + progress_started(held_block_size);
    })) << output_so_far(held.tool);
    // Closed only now that the tool has the FIFO open; before that, the FIFO could have been left
    // without a reader. From here on a write fails once the tool has ended, instead of filling the
    // buffer.
    close_holder(fifo);
    return held;
}

terminal_run run_with_terminal(program which, const std::vector<std::string>& args,
                               on_terminal where) {
    terminal_run run;
    const pseudo_terminal terminal = open_pseudo_terminal();
    if (terminal.master < 0) {
        ADD_FAILURE() << "no pseudo-terminal: " << system_text(errno);
        return run;
    }
    child_setup setup;
    (where == on_terminal::standard_output ? setup.stdout_fd : setup.stderr_fd) = terminal.slave;
    const started_tool tool = start_program(which, args, setup);
    // While this process kept its own copy of the slave open, the master would never report that
    // the tool's end had closed.
    close(terminal.slave);
    // Read before the wait: a tool that fills the terminal's buffer would otherwise block in its
    // write and never end.
    read_until(terminal.master, run.screen, [] { return false; });
    close(terminal.master);
    run.ended = wait_tool(tool);
    return run;
}

#ifdef __linux__
namespace {

// Reads what has arrived on `fd` without waiting.
void drain(int fd, std::string& out) {
    // The zero timeout makes poll a mere question, asked again before each read, so that the read
    // finds data and doesn't block.
    pollfd ready{fd, POLLIN, 0};
    while (poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0) {
        char chunk[4096];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            return;
        }
        out.append(chunk, static_cast<std::size_t>(n));
    }
}

// Answers the permission events waiting on `listener`, each once `before` has run (the reader
// waits in its read meanwhile); returns false when none could be read.
bool answer_reads(int listener, const std::function<void()>& before) {
    // One read can bring several events, laid end to end, each as long as its event_len says. They
    // are copied out because the buffer isn't aligned for the struct. Each carries an open
    // descriptor, which names the event in the answer and must be closed afterwards.
    char buffer[4096];
    const ssize_t n = read(listener, buffer, sizeof buffer);
    fanotify_event_metadata event{};
    for (std::size_t at = 0; n > 0 && at + sizeof event <= static_cast<std::size_t>(n);
         at += event.event_len) {
        std::memcpy(&event, buffer + at, sizeof event);
        before();
        const fanotify_response allow{event.fd, FAN_ALLOW};
        EXPECT_EQ(write(listener, &allow, sizeof allow), static_cast<ssize_t>(sizeof allow));
        close(event.fd);
    }
    return n > 0;
}

// Answers them after `delay` for the first of them.
bool answer_reads(int listener, std::chrono::milliseconds delay) {
    // The delay is set to 0 after its first use, so three events read together with a delay of
    // 1200 ms hold the tool for 1.2 s in all, not 3.6 s.
    return answer_reads(listener, [&delay] {
        std::this_thread::sleep_for(delay);
        delay = std::chrono::milliseconds(0);
    });
}

// Answers the reads of the run until one comes once standard output holds `message`; that one is
// held for 1.2 s. True when it was.
bool hold_read_after(int listener, int terminal, const started_tool& tool,
                     const std::string& message, std::string& out) {
    // The output is looked at while the reader is stopped and before it is answered, so reads from
    // before the message pass without delay. If the message never comes, the loop ends with false
    // after 10 s without a read.
    while (true) {
        pollfd ready{listener, POLLIN, 0};
        if (poll(&ready, 1, 10000) <= 0) {
            return false;
        }
        if (terminal >= 0) {
            drain(terminal, out);
        }
        const std::string so_far = terminal >= 0 ? out : output_so_far(tool);
        const bool stands = so_far.starts_with(message);
        if (!answer_reads(listener, std::chrono::milliseconds(stands ? 1200 : 0))) {
            return false;
        }
        if (stands) {
            return true;
        }
    }
}

// A listener that is asked before every read of `file`; -1, with `obstacle` saying why, where none
// can be had.
int listen_for_reads(const std::string& file, std::string& obstacle) {
    // Permission events need a listener of a content class; a plain notification listener can't
    // ask for them.
    const int listener = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (listener < 0 ||
        fanotify_mark(listener, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, file.c_str()) != 0) {
        // The reason is taken before close, which could change errno.
        obstacle = "no fanotify listener: " + system_text(errno);
        if (listener >= 0) {
            close(listener);
        }
        return -1;
    }
    return listener;
}

} // namespace

// The listener is in place before the tool starts, so that not even its first read is missed. The
// output comes from the terminal as it arrives, or from the ended run when it went to a file.
held_read_run run_with_read_held(program which, const std::vector<std::string>& args,
                                 const std::string& held_file, const std::string& message,
                                 output_to where) {
    held_read_run run;
    const int listener = listen_for_reads(held_file, run.obstacle);
    if (listener < 0) {
        return run;
    }
    pseudo_terminal terminal;
    child_setup setup;
    if (where == output_to::terminal) {
        terminal = open_pseudo_terminal();
        setup.stdout_fd = terminal.slave;
    }
    const started_tool tool = start_program(which, args, setup);
    if (terminal.slave >= 0) {
        close(terminal.slave);
    }
    run.held = hold_read_after(listener, terminal.master, tool, message, run.out);
    close(listener); // every read from now on is allowed
    if (terminal.master >= 0) {
        read_until(terminal.master, run.out, [] { return false; });
        close(terminal.master);
    }
    run.ended = wait_tool(tool);
    if (where == output_to::file) {
        run.out = run.ended.result.out_bytes;
    }
    return run;
}
namespace {

// Answers them; once the tool's standard output holds `message`, `change` runs before the first
// of them is answered. `changed` tells whether it ran.
bool answer_reads_changing(int listener, const started_tool& tool, const std::string& message,
                           void (*change)(), bool& changed) {
    // The flag lives with the caller and so lasts from one batch of events to the next: the change
    // runs once at most, while the reader is stopped, and later events are simply allowed.
    return answer_reads(listener, [&] {
        if (!changed && output_so_far(tool).starts_with(message)) {
            change();
            changed = true;
        }
    });
}

} // namespace

// run.held doubles as the flag that the change has run. It stays false when 10 s pass without a
// read or the events can't be read, and the tool is then left to finish undisturbed.
held_read_run run_with_change_during_read(program which, const std::vector<std::string>& args,
                                          const std::string& held_file, const std::string& message,
                                          void (*change)(), const child_setup& setup) {
    held_read_run run;
    const int listener = listen_for_reads(held_file, run.obstacle);
    if (listener < 0) {
        return run;
    }
    const started_tool tool = start_program(which, args, setup);
    while (!run.held) {
        pollfd ready{listener, POLLIN, 0};
        if (poll(&ready, 1, 10000) <= 0 ||
            !answer_reads_changing(listener, tool, message, change, run.held)) {
            break;
        }
    }
    close(listener); // every read from now on is allowed
    run.ended = wait_tool(tool);
    run.out = run.ended.result.out_bytes;
    return run;
}

namespace {

// What a paced run keeps between the reads that it answers.
struct pacing {
    int terminal = -1;
    std::string message;
    // The inode number of the file whose reads get an extra delay; an event brings a descriptor
    // and no name to compare.
    ino_t slowed = 0;
    bool started = false;                          // the first read after the message was held
    std::chrono::steady_clock::time_point changed; // when the screen last changed
    paced_run* run = nullptr;
};

// Reads what the terminal shows so far, and notes when it changed.
void follow_screen(pacing& pace) {
    // drain only appends, so a different length is enough to show that something new arrived.
    const std::size_t before = pace.run->out.size();
    drain(pace.terminal, pace.run->out);
    if (pace.run->out.size() != before) {
        pace.changed = std::chrono::steady_clock::now();
    }
}

// Holds the read of the file open as `fd` as the pacing asks, the screen followed meanwhile.
void pace_read(pacing& pace, int fd) {
    // Works in three stages. Until the message stands, reads pass at once; the first read after it
    // is held for 1.2 s; each later one waits for a quiet screen. Only reads of the last stage are
    // counted or slowed.
    follow_screen(pace);
    if (!pace.started) {
        if (pace.run->out.starts_with(pace.message)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
            pace.started = true;
        }
        return;
    }
    // Waits until the screen has been still for 300 ms, starting again at each change. With a
    // change at 0 ms and a read at 100 ms, it looks again at 300 ms; if new output is found then,
    // the read waits until 600 ms.
    for (;;) {
        const auto quiet_until = pace.changed + std::chrono::milliseconds(300);
        if (std::chrono::steady_clock::now() >= quiet_until) {
            break;
        }
        std::this_thread::sleep_until(quiet_until);
        follow_screen(pace);
    }
    // Counts the reads that the tool still makes while the screen already shows it as complete.
    if (pace.run->out.ends_with("100%")) {
        ++pace.run->reads_at_full;
    }
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_ino == pace.slowed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Answers the permission events waiting on `listener`, each as the pacing asks; false when none
// could be read.
bool answer_paced_reads(int listener, pacing& pace) {
    // Goes through the events as answer_reads does, but hands on each descriptor, which pace_read
    // needs to tell the files apart. Events of one batch are paced one after another, so their
    // waits add up.
    char buffer[4096];
    const ssize_t n = read(listener, buffer, sizeof buffer);
    fanotify_event_metadata event{};
    for (std::size_t at = 0; n > 0 && at + sizeof event <= static_cast<std::size_t>(n);
         at += event.event_len) {
        std::memcpy(&event, buffer + at, sizeof event);
        pace_read(pace, event.fd);
        const fanotify_response allow{event.fd, FAN_ALLOW};
        EXPECT_EQ(write(listener, &allow, sizeof allow), static_cast<ssize_t>(sizeof allow));
        close(event.fd);
    }
    return n > 0;
}

} // namespace

// Each setup step runs only while there is no obstacle, so the first reason is the one reported,
// and the tool isn't started unless all of them succeeded.
paced_run run_with_reads_paced(program which, const std::vector<std::string>& args,
                               const std::string& paced, const std::string& slowed,
                               const std::string& message) {
    paced_run run;
    struct stat slowed_file {};
    const int listener = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    for (const std::string& file : {paced, slowed}) {
        if (listener < 0 ||
            fanotify_mark(listener, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, file.c_str()) != 0) {
            run.obstacle = "no fanotify listener: " + system_text(errno);
            break;
        }
    }
    if (run.obstacle.empty() && stat(slowed.c_str(), &slowed_file) != 0) {
        run.obstacle = "can't find " + slowed + ": " + system_text(errno);
    }
    const pseudo_terminal terminal =
        run.obstacle.empty() ? open_pseudo_terminal() : pseudo_terminal{};
    if (run.obstacle.empty() && terminal.master < 0) {
        run.obstacle = "no pseudo-terminal: " + system_text(errno);
    }
    if (!run.obstacle.empty()) {
        if (listener >= 0) {
            close(listener);
        }
        return run;
    }
    child_setup setup;
    setup.stdout_fd = terminal.slave;
    const started_tool tool = start_program(which, args, setup);
    close(terminal.slave);
    pacing pace{.terminal = terminal.master,
                .message = message,
                .slowed = slowed_file.st_ino,
                .changed = std::chrono::steady_clock::now(),
                .run = &run};
    // Until the tool ends, and with it its end of the terminal.
    for (;;) {
        // Both are watched, so that output which arrives between two reads is noted near its time;
        // the 300 ms of quiet are counted from there.
        pollfd ready[] = {{listener, POLLIN, 0}, {terminal.master, POLLIN, 0}};
        // The hangup comes when the last copy of the slave closes, which is why this process
        // closed its own above. Ten seconds without any event end the loop too.
        if (poll(ready, 2, 10000) <= 0 || (ready[1].revents & (POLLHUP | POLLERR)) != 0) {
            break;
        }
        if ((ready[0].revents & POLLIN) != 0 && !answer_paced_reads(listener, pace)) {
            break;
        }
        if ((ready[1].revents & POLLIN) != 0) {
            follow_screen(pace);
        }
    }
    close(listener); // every read from now on is allowed
    // The loop can stop at a hangup with output still unread, so the rest is fetched here.
    read_until(terminal.master, run.out, [] { return false; });
    close(terminal.master);
    run.ended = wait_tool(tool);
    return run;
}
#else
held_read_run run_with_read_held(program, const std::vector<std::string>&, const std::string&,
                                 const std::string&, output_to) {
    held_read_run run;
    run.obstacle = "reads can be held on Linux only";
    return run;
}
held_read_run run_with_change_during_read(program, const std::vector<std::string>&,
                                          const std::string&, const std::string&, void (*)(),
                                          const child_setup&) {
    held_read_run run;
    run.obstacle = "reads can be held on Linux only";
    return run;
}
paced_run run_with_reads_paced(program, const std::vector<std::string>&, const std::string&,
                               const std::string&, const std::string&) {
    paced_run run;
    run.obstacle = "reads can be paced on Linux only";
    return run;
}
#endif

// A file must hold exactly the expected text. A terminal must have shown a percentage at some
// point, yet its line must come out as the expected text. A run whose read was never held fails
// too, since it gave the percentage no such pause to appear in.
void expect_percentage_on_terminal_only(const held_read_run& run, output_to where,
                                        const std::string& expected) {
    const char* what = where == output_to::file ? "a file" : "a terminal";
    SCOPED_TRACE(what); // a failure below names the caller's test, not which run it was
    EXPECT_TRUE(run.held) << what;
    EXPECT_EQ(run.ended.result.status, 0) << what << ": " << run.ended.result.err;
    if (where == output_to::file) {
        EXPECT_EQ(run.out, expected);
    } else {
        EXPECT_NE(run.out.find('%'), std::string::npos) << run.out;
        EXPECT_EQ(screen_line(run.out), expected) << run.out;
    }
}
