// What every program's Windows entry point shares: the command line that wmain gets in UTF-16,
// every character intact, where main would get it in the ANSI code page with "?" for whatever
// that can't spell, handed to the program's run in UTF-8, like every name inside the set.
#pragma once

// Runs `run` on the arguments of wmain in UTF-8 and returns its exit status. Built for Windows
// only.
int run_with_wide_arguments(int argc, wchar_t** argv, int (*run)(int, char**));
