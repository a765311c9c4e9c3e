// The entry point of every program of the set on Windows. The C runtime hands wmain the command
// line in UTF-16, every character intact, where main would get it in the ANSI code page with "?"
// for whatever that can't spell. The run takes its arguments in UTF-8, like every name inside the
// programs.
#include "entry.h"
#include "platform_windows.h"

#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.push_back(utf8_from_wide(argv[i]));
    }
    std::vector<char*> pointers;
    for (std::string& argument : arguments) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    return run(argc, pointers.data());
}
