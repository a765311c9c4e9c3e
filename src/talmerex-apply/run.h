// talmerex-apply's run from its command line to its exit status.
#pragma once

// Runs the program on the argument vector and returns the exit status (exit_status.h).
int run(int argc, char** argv);
