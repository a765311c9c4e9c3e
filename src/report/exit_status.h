// The exit statuses of the programs of the set. A failing system call ends a run with the system's
// error number itself, the one whose text the error report printed.
#pragma once

constexpr int exit_ok = 0; // --help, --version, talmerex's usage, or the run completed
// A wrong command line of talmerex-checksum or talmerex-apply: the usage went to standard error.
constexpr int exit_usage = 253;
// The argument names a checksum or parts file: -1 as the one byte that a caller sees, spelled out
// because Windows would pass -1 on whole, as 4294967295.
constexpr int exit_companion_name = 255;
constexpr int exit_unusable = 254; // inputs that can't be used: no usable block size, a file
                                   // that is not a regular file, is 4 GiB or more, is
                                   // malformed, or changed during the run
