// How talmerex-repair words what went wrong on a side of a repair: which side, its file as the
// user typed it, and the system's text or the server's reason. Each report prints on standard
// error and returns the run's exit status.
#pragma once

#include "repair_client.h"

#include <string>

// What names a side in a message: its role ("original", "copy"), the operand as typed, and the
// host it runs on, empty for a local side.
struct side_names {
    const char* role;
    std::string operand{};
    std::string host{};
    // The operand names a host, and a local file of the operand's very name exists too, which the
    // user may have meant: a failure of this side says how to name that file.
    bool local_file_too = false;
};

// The exit statuses that only talmerex-repair uses, beside exit_status.h's.
// The other side could not be reached, answered in another version, or the link was cut or failed.
constexpr int exit_link = 251;
// The repair ran to its end and the copy still differs from the original.
constexpr int exit_still_differs = 252;

// Each report of a side's failure is followed, where `local_file_too` is set, by a line that says
// how to write the local file of that name: "./a:b" for the operand "a:b".

// Reports a side that ended before it answered the first frame: a remote shell that could not
// connect or log in, or found no program to run, and returns exit_link. `ending` says how the
// child ended, in words ("the remote shell ended with status 255").
int report_unreachable(const side_names& side, const std::string& ending);

// Reports a side whose first answer was no frame of this program's, as when the remote shell's
// startup files print text, and returns exit_link.
int report_not_a_server(const side_names& side);

// Reports a side that speaks another version and returns exit_link.
int report_other_version(const side_names& side, const std::string& theirs);

// Reports a failed step and returns its status: the system's error number of a failed call on a
// side's file or on a file in a temporary folder that holds a stream (the folder named),
// exit_unusable for a file that can't be used (not a regular file, 4 GiB or more, changed, grown or
// shrunk during the run, held by another run, a parts stream its checks refused), exit_link for a
// link that was cut or failed or a side that broke the protocol.
int report_repair_fault(const repair_fault& fault, const side_names& original,
                        const side_names& copy);
