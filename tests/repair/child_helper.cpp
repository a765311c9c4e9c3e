// A small program that the child-process tests start on every system, entered like the set's
// programs (UTF-8 arguments on Windows too), its standard streams in binary:
//   echo          copies standard input to standard output until its end, then exits 0
//   args A B ...  writes each argument behind "args" followed by a zero byte, then exits 0
//   exit N        exits with status N at once
//   hang          reads standard input to its end and then sleeps for ten minutes
// Anything else exits 64.
#include "child_process.h"
#include "entry.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

int echo() {
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) != 0) {
        if (std::fwrite(buffer, 1, got, stdout) != got) {
            return 1;
        }
    }
    return std::ferror(stdin) || std::fflush(stdout) != 0 ? 1 : 0;
}

int write_arguments(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (std::fwrite(arg.c_str(), 1, arg.size() + 1, stdout) != arg.size() + 1) {
            return 1;
        }
    }
    return std::fflush(stdout) != 0 ? 1 : 0;
}

int hang() {
    while (std::fgetc(stdin) != EOF) {
    }
    std::this_thread::sleep_for(std::chrono::minutes(10));
    return 0;
}

} // namespace

int run(int argc, char** argv) {
    if (use_binary_standard_streams() != 0 || argc < 2) {
        return 64;
    }
    const std::string mode = argv[1];
    if (mode == "echo") {
        return echo();
    }
    if (mode == "args") {
        return write_arguments(argc, argv);
    }
    if (mode == "exit" && argc == 3) {
        return std::atoi(argv[2]);
    }
    if (mode == "hang") {
        return hang();
    }
    return 64;
}
