// How the programs of the set speak to their user: text on standard output and standard error,
// through the platform's write_text so that a name reads as typed wherever it is shown, and the
// report of a failed call by the file's name and the system's text. Only the programs print; the
// library they share never does.
//
// A name in a message goes through `shown`, so that a name holding control bytes can't drive the
// user's terminal: on a terminal they are written visibly, into a file or a pipe the name stays
// the exact bytes. The message's own text is never escaped.
#pragma once

#include "file_formats.h"
#include "output_file.h"
#include "progress.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// `name` with every control byte written visibly: each C0 control byte (0x00-0x1F) and DEL (0x7F)
// as \xHH, two upper-case hex digits, and each C1 control character in UTF-8 (C2 80 to C2 9F) as
// \u0080 to \u009F, since terminals act on those too. Every other byte stays as it is: a
// backslash too (Windows paths use it), and bytes from 0x80 up that are not such a pair, so that
// a name in any encoding reads as typed.
std::string shown_name(std::string_view name);

// `name` as a message on `stream` (standard output or standard error) shows it: shown_name's form
// where the stream is a terminal, else the exact bytes. Each stream is judged by itself.
std::string shown(std::FILE* stream, std::string_view name);

// Prints on standard output, as printf would format it.
[[gnu::format(printf, 1, 2)]] void print(const char* format, ...);

// Prints on standard error. Standard output goes out first, so that where both streams share a
// pipe or a file the lines stand in the order in which they were printed.
[[gnu::format(printf, 1, 2)]] void print_error(const char* format, ...);

// Prints "name: text" (only the text when the name is empty, the name as `shown` gives it) for the
// system's error number `error`, and returns `error`, which the caller saved before anything was
// printed.
int report_error(std::string_view name, int error);

// Flushes standard output, whose messages may not all have arrived (a full disk under a
// redirected output, a closed pipe): returns 0, or reports "standard output: text" and returns
// the system's error number.
int finish_standard_output();

// Warns of a temporary file that could not be deleted (`error` not 0), naming it so that the user
// can remove it.
void warn_undeleted_temp(const std::string& temp_name, int error);

// Ends a run whose output file was discarded after a failure that has been reported with
// `status`: warns of a temporary file that stayed (`temp_error`), and returns the status.
int end_discarded(int status, const std::string& temp_name, int temp_error);

// Reports the failed create or commit of an output file (a parts or checksum file) by its name,
// warns of its temporary file where that stayed, and returns the failure's error number.
int report_output_failure(const output_file& output, const output_outcome& outcome);

// Reports that the input `name` changed during the run (it ended before the size taken at the
// start, or a second read of its bytes found others), and returns exit_unusable.
int report_changed_during_run(std::string_view name);

// Reports a file whose header holds no usable block size, and returns exit_unusable: `status`
// too_short gives "NAME: too short to hold a block size", zero_block "NAME: block size is 0".
int report_header_fault(std::string_view name, header_status status);

// Prints whatever the progress display (progress.h) that `context` points to has to show after
// `done` units of a pass's `total`; the progress callback of a run on a terminal.
void show_progress(void* context, std::uint64_t done, std::uint64_t total);

// Starts the percentage behind the progress message just printed: puts the message out, starts
// `display` and returns show_progress where standard output is a terminal, else null, so that
// output to a pipe or a file is the same whatever the run's length.
progress_callback start_progress_line(progress_display& display);

// Takes a shown percentage back off the screen, leaving the message as it stood; an interrupt from
// then on has no percentage to take back.
void end_progress_line(progress_display& display);
