// Child processes on Windows. (Being written: every start fails with ENOSYS for now.)
#include "child_process.h"

#include <cerrno>

child_process start_child_process(const std::vector<std::string>& /*argv*/) {
    child_process child;
    child.error = ENOSYS;
    return child;
}

int close_to_child(child_process& /*child*/) {
    return 0;
}

child_ending wait_child_process(child_process& /*child*/) {
    child_ending ending;
    ending.error = ECHILD;
    return ending;
}

void end_child_process(child_process& /*child*/) {}

std::string own_executable_path(const char* argv0) {
    return argv0 ? argv0 : "";
}

name_style local_name_style() {
    return name_style::windows;
}

int use_binary_standard_streams() {
    return 0;
}
