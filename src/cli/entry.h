// What each program of the set defines for the shared entry points (main.cpp, main_windows.cpp):
// its run from its command line to its exit status.
#pragma once

// Runs the program on the argument vector, each argument as typed (UTF-8 on Windows), and
// returns the exit status (exit_status.h).
int run(int argc, char** argv);
