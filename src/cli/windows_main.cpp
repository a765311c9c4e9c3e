// The Windows entry point's turn of the UTF-16 command line into UTF-8.
#include "windows_main.h"

#include "platform_windows.h"

#include <string>
#include <vector>

int run_with_wide_arguments(int argc, wchar_t** argv, int (*run)(int, char**)) {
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
