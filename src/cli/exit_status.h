// The exit statuses of the programs of the set, named once. A failing system call ends a run with
// the system's error number itself, the one whose text the error report printed.
#pragma once

constexpr int exit_ok = 0; // --help, --version, the usage shown, or the run completed
// A wrong command line: the usage went to standard error.
constexpr int exit_usage = 253;
// Inputs that can't be used: not a regular file, 4 GiB or more, a malformed companion file,
// or a file that changed during the run.
constexpr int exit_unusable = 254;
// The argument names a companion file: -1 as the one byte that a caller sees, spelled out
// because Windows would pass -1 on whole, as 4294967295.
constexpr int exit_companion_name = 255;
