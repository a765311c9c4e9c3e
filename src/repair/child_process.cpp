// What starting a child process keeps alike on every system: its streams are the C library's.
#include "child_process.h"

#include "last_error.h"

#include <cerrno>
#include <cstdio>

int close_to_child(child_process& child) {
    if (!child.to_child) {
        return 0;
    }
    const bool failed_before = std::ferror(child.to_child) != 0;
    errno = 0;
    const int closed = std::fclose(child.to_child);
    child.to_child = nullptr;
    if (closed != 0) {
        return last_error();
    }
    return failed_before ? EIO : 0;
}

void close_streams(child_process& child) {
    close_to_child(child);
    if (child.from_child) {
        std::fclose(child.from_child);
        child.from_child = nullptr;
    }
}
