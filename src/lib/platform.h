// The few services that differ between POSIX systems and Windows: opening files by name, what an
// open file is and how large, how to go back in it, a gathered write, a temporary file that becomes
// its final name only by an atomic replace, page-aligned memory for large reads, and what reaches a
// terminal and how. Each system keeps these promises in a file of its own (platform_posix.cpp,
// platform_windows.cpp), chosen by the build.
//
// A name is a string of bytes as the user typed it: the bytes themselves on POSIX, UTF-8 on
// Windows, where every service hands the system the name in UTF-16 and paths of any length work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

struct file_info {
    int error = 0; // the system's error number when the query failed, else 0
    bool regular = false;
    std::uint64_t size = 0;
    // Which file it is: two open files are one where both are known and all of these agree.
    bool identified = false;
    std::uint64_t device = 0;
    std::uint64_t file_id = 0;
};

// Makes a write to a pipe whose reader has gone fail with EPIPE, to be reported like any other
// failed write, instead of ending the process before it could say what it did.
void ignore_broken_pipe();

// Opens a file for binary reading like fopen "rb", but without waiting when it is a FIFO that has
// no writer. Returns null with errno set when it fails.
std::FILE* open_for_reading(const std::string& name);

// Kind and size of an open file, in 64 bits so that a file of 4 GiB or more is seen as such.
file_info query_open_file(std::FILE* file);

// Moves `file` to `offset` bytes from its start, beyond 2 GiB too, for a positioned read or
// write; a stream open for reading and writing must pass through it between the two. Returns 0
// or the system's error number.
int seek_file(std::FILE* file, std::uint64_t offset);

// Writes `length` bytes at `offset` bytes from the start of `file`, an unbuffered stream open for
// writing, as one positioned write where the system has one: no seek before it, and the stream's
// own position is left wherever the system leaves it, so a stream read or written after it must
// pass through seek_file first. Returns 0 or the system's error number.
int write_at(std::FILE* file, std::uint64_t offset, const unsigned char* data, std::size_t length);

struct temp_file {
    std::FILE* file = nullptr; // open for binary writing; null when the creation failed
    std::string name;          // empty while the file has no name at all
    // The system deletes the file when it is closed, or when the process ends however it ends,
    // until keep_temp_file stops that.
    bool deleted_at_close = false;
    int error = 0;
};

// Creates a new, empty file in the folder of `final_name`, with the permissions that a plain
// create of `final_name` would give: those of a new file, or, where it will replace an earlier
// file (not a link), that file's permission bits and, where the process may, its owner and group.
// Where the system can, nothing of it outlives the process unless keep_temp_file is called, not
// even after SIGKILL or a power loss: on Linux it has no name (O_TMPFILE), on Windows the system
// deletes it once its handle closes. Elsewhere, or where the file system refuses that, it is a
// named file under a short unique name of its own. Until `release_temp_file` is called, any
// signal that would end the process and can be caught (an interrupt, hang-up, quit, alarm, CPU
// limit, termination, abort, a crash) deletes a named one first; one that the process was
// started ignoring stays ignored. From then on a write past the file size limit fails with EFBIG
// rather than ending the process.
temp_file create_temp_beside(const std::string& final_name);

// Makes a temporary file that the system deletes at its close (`deleted_at_close`) stay once it
// is closed, so that it can be renamed to `final_name`: one without a name gets a fresh unique
// name in the folder of `final_name`, stored in `name` and under the signal cleanup. `file` is
// flushed and still open. Returns 0 or the system's error number; nothing changes on failure.
int keep_temp_file(std::FILE* file, const std::string& final_name, std::string& name);

// Stops the signal cleanup of the temporary file; call once it has been renamed or deleted.
void release_temp_file();

// Text that a signal or console event which ends the process writes to standard output before
// anything else, so that what a terminal shows is taken back and its line ended; an empty text
// withdraws it. Each line feed goes out as the system's line end. Written once at most.
void set_interrupt_text(const std::string& text);

// Renames `from` to `to`, replacing an existing `to` in one step. Returns 0 or an error number.
// On POSIX an earlier file at `to` is held open across the rename and closed after it, so that
// its blocks are freed once `from` is gone rather than while it still exists.
int replace_file(const std::string& from, const std::string& to);

// Deletes a file by name, never a directory. Returns 0 or the system's error number.
int remove_file(const std::string& name);

// 0 when a plain create of `name` for writing would succeed or nothing stands there; else the error
// number the create would give: EISDIR for a folder, EACCES for a file this user may not write.
// Creates and changes nothing.
int check_creatable(const std::string& name);

// One piece of a gathered write: `length` bytes at `data`.
struct byte_piece {
    const unsigned char* data = nullptr;
    std::size_t length = 0;
};

// Writes `count` pieces to `file` one after the other, as if by one fwrite each, but where the
// system gathers (writev on POSIX) with few calls and no copy: the stream's buffer is flushed and
// the pieces go straight to its descriptor, so that the file's bytes are in order either way. A
// stream without a descriptor, and Windows, get one checked fwrite per piece. Returns 0 or the
// system's error number; after a failure, any prefix of the pieces may have been written.
int write_pieces(std::FILE* file, const byte_piece* pieces, std::size_t count);

// Memory for large reads and writes, aligned to a page, which the system copies into and out of
// several times faster than memory at an odd offset, in whole pages. Null when it can't be had.
unsigned char* allocate_io_buffer(std::size_t size);

// Frees what allocate_io_buffer returned; null is ignored.
void release_io_buffer(unsigned char* buffer);

// True when `stream` is a terminal, where a progress display can be shown and taken back.
bool is_terminal(std::FILE* stream);

// Writes `text` to standard output or standard error so that a name in it reads as typed: on
// POSIX the bytes as they are. On Windows a console gets the text as wide characters, whatever its
// code page, and a file or a pipe its UTF-8 bytes; each line feed goes out as CR LF either way.
// A failure shows in the stream's error state, as that of any write to it would.
void write_text(std::FILE* stream, const std::string& text);

// ---- interrupting a wait of another thread

// Makes the calling thread the one that interrupt_marked_thread interrupts: on POSIX a read or
// write of it that waits on a pipe then ends with EINTR (a signal of its own, SIGURG, whose
// handler does nothing, restarts no call). Windows does nothing here.
void mark_interruptible_thread();

// From another thread: ends a wait on a pipe of the thread that mark_interruptible_thread marked,
// if it waits in one now; a call made later waits as usual. Does nothing before the mark, and on
// Windows.
void interrupt_marked_thread();

// ---- what talmerex-repair's sides hold for the length of a request

// Opens a new, empty file for binary reading and writing in the temporary folder
// (nameless_temp_folder) that no other process can open and that the system deletes when it is
// closed or the process ends, however it ends: where a stream that crosses a link is held until it
// is whole, so that a cut link leaves nothing behind. On POSIX it has no name once it is open: one
// without a name from the start where the folder's file system has them (O_TMPFILE), else a
// unique name made with O_EXCL and deleted at once; on Windows a unique one, opened for no sharing
// and deleted at its close. Returns null with errno set when it fails.
std::FILE* open_nameless_temp();

// The folder where open_nameless_temp makes its files, as the user gave it: on POSIX TMPDIR where
// it is set and not empty, else /tmp; on Windows the user's temporary folder (TMP, TEMP, ...).
// Empty on Windows when the system names none.
std::string nameless_temp_folder();

// ---- one run per file at a time

struct file_lock_result {
    bool held_elsewhere = false; // another open of the file holds a lock that excludes this one
    int error = 0;               // the system's error number when the lock failed otherwise
};

// Takes an advisory lock on `file` that lasts until it is closed or the process ends, however it
// ends, and never waits: an exclusive one, which no other lock may share, or a shared one, which
// only other shared ones may. It keeps no one from reading or writing the file's bytes (on Windows
// it covers one byte far past any file's data); it only excludes other such locks, on this
// machine, from any process or open. Where the file system keeps no locks (or, as NFS, no
// exclusive one on an open for reading), nothing is taken and that is no failure.
file_lock_result lock_open_file(std::FILE* file, bool exclusive);

// ---- changing a file in place

// Opens an existing file for binary reading and writing like fopen "r+b": never creates it, and
// does not wait when it is a FIFO without a reader or writer. Returns null with errno set when it
// fails.
std::FILE* open_for_update(const std::string& name);

// Cuts `file` to, or extends it with zero bytes to, `length` bytes, after writing out what its
// stream holds. Returns 0 or the system's error number.
int set_file_length(std::FILE* file, std::uint64_t length);

// Writes out what the stream holds and has the system put the file's data on the disk, so that it
// survives a crash or a power loss. Returns 0 or the system's error number.
int sync_file(std::FILE* file);

// Where an entry stands at `final_name` (a file, a symbolic link) that a rename is to replace,
// flushes `file`, a stream open for writing, and has the system write its data out to the disk
// and waits until it is there, without forcing its metadata or the file system's journal
// (sync_file_range on Linux, fdatasync on other POSIX systems); elsewhere it only flushes. A
// rename that replaces an entry would otherwise start all of these writes itself (ext4's
// auto_da_alloc) and so last long; one that replaces nothing starts none, and on Windows no
// rename does. Returns 0 or the system's error number.
int write_out_before_replacing(std::FILE* file, const std::string& final_name);

// Ignores the signal of the file size limit (SIGXFSZ): from the first call on, a write past the
// limit fails with EFBIG, to be reported like a full disk, instead of ending the process.
void ignore_file_size_limit_signal();

// Holds back, until release_signals, the signals that would end the process and can be caught,
// so that writes made meanwhile are not cut off in the middle; a held signal takes effect at the
// release. Holds nest: only the release of the outermost one lets the signals through. On
// Windows, which can't hold them (a console event arrives on a thread of its own), both do
// nothing.
void hold_signals();
void release_signals();
