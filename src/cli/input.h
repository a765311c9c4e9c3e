// The input files that the programs of the set open: opened, and refused where the 32-bit formats
// can't describe them or they name the run's own companion files, each refusal reported in the
// same words.
#pragma once

#include "handles.h"
#include "platform.h"

#include <cstdint>
#include <string>

// Opens `name` for reading, without waiting for a FIFO's writer, and takes its kind and size.
// Reports a failure by the file's name and returns its error number, or returns exit_ok.
int open_input(const std::string& name, file_handle& file, file_info& info);

// Opens `name` for reading and writing like open_input. Where it can't be opened so but opens for
// reading as something other than a regular file (a folder, a device this user may only read),
// returns exit_ok with that stream and its kind, for check_regular_input to refuse by what it is
// rather than by the system's text.
int open_input_for_update(const std::string& name, file_handle& file, file_info& info);

// Refuses an input that is not a regular file with "NAME: not a regular file" and returns
// exit_unusable; else returns exit_ok.
int check_regular_input(const std::string& name, const file_info& info);

// Refuses an input that is not a regular file, or is 4 GiB or more, with "NAME: not a regular
// file" or "NAME: 4 GiB or more, too large for a FORMAT" (`format` "parts file", say), and returns
// exit_unusable; else stores its size and returns exit_ok.
int check_input_size(const std::string& name, const file_info& info, const char* format,
                     std::uint32_t& size);

// Refuses `name` where it is the name of its own companion file `companion` (the run would read
// or write the file it was given as something else) with "NAME: names a KIND file, not a copy"
// (`kind` "checksum" or "parts") and returns exit_companion_name; else returns exit_ok.
int refuse_companion_name(const std::string& name, const std::string& companion, const char* kind);
