// How the programs of the set speak to their user: text on standard output and standard error,
// through the platform's write_text so that a name reads as typed wherever it is shown, and the
// report of a failed call by the file's name and the system's text. Only the programs print; the
// library they share never does.
#pragma once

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
