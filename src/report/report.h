// How the programs of the set speak to their user: text on standard output and standard error,
// through the platform's write_text so that a name reads as typed wherever it is shown, and the
// report of a failed call by the file's name and the system's text. Only the programs print; the
// library they share never does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Prints on standard output, as printf would format it.
[[gnu::format(printf, 1, 2)]] void print(const char* format, ...);

// Prints on standard error. Standard output goes out first, so that where both streams share a
// pipe or a file the lines stand in the order in which they were printed.
[[gnu::format(printf, 1, 2)]] void print_error(const char* format, ...);

// Prints "name: text" (only the text when the name is empty) for the system's error number
// `error`, and returns `error`, which the caller saved before anything was printed.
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

// Prints whatever the progress display (progress.h) that `context` points to has to show after
// `bytes_read` bytes; the progress callback of a scan or a checksum run on a terminal.
void show_progress(void* context, std::uint32_t bytes_read);
