// What a program prints goes through these, and through the platform's write_text, so that a
// name reads as typed wherever it is shown.
#pragma once

#include <string_view>

// Prints on standard output, formatted as printf would.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void print(const char* format, ...);

// Prints on standard error. Standard output goes out first, so that where both streams share a
// pipe or a file the lines stand in the order in which they were printed.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void print_error(const char* format, ...);

// Prints "name: text" (only the text when the name is empty) and returns `error`, which the
// caller saved before anything was printed.
int report_error(std::string_view name, int error);

// Flushes standard output, whose messages may not have arrived (a full disk under a redirected
// output, a closed pipe): returns 0, or reports "standard output: text" and returns the error.
int finish_standard_output();
