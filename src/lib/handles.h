// Owners of what a run holds: an open stream, closed unchecked when it goes (a file whose close
// matters is closed by close_checked first), and memory from allocate_io_buffer.
#pragma once

#include "platform.h"

#include <cstdio>
#include <memory>

struct file_closer {
    void operator()(std::FILE* file) const {
        std::fclose(file);
    }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

struct io_buffer_releaser {
    void operator()(unsigned char* buffer) const {
        release_io_buffer(buffer);
    }
};
using io_buffer = std::unique_ptr<unsigned char, io_buffer_releaser>;
