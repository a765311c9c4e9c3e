// The input file that each program of the set is named on the command line: opened, and refused
// where the 32-bit formats can't describe it, each refusal reported in the same words.
#pragma once

#include "handles.h"
#include "platform.h"

#include <cstdint>
#include <string>

// Opens `name` for reading, without waiting for a FIFO's writer, and takes its kind and size.
// Reports a failure by the file's name and returns its error number, or returns exit_ok.
int open_input(const std::string& name, file_handle& file, file_info& info);

// Refuses an input that is not a regular file, or is 4 GiB or more, with "NAME: not a regular
// file" or "NAME: 4 GiB or more, too large for a FORMAT" (`format` "parts file", say), and returns
// exit_unusable; else stores its size and returns exit_ok.
int check_input_size(const std::string& name, const file_info& info, const char* format,
                     std::uint32_t& size);
