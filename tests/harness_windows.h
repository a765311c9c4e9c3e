// What only the Windows tests use: the tool run with both streams on one file or on a console,
// and helpers for names in UTF-8 and for paths past the old limit of 260 characters.
#pragma once

#include "harness.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// Runs the tool like run_tool, but with both its standard streams on one file, as with 2>&1:
// `out` and `out_bytes` hold all that it printed, `err` stays empty.
tool_result run_tool_on_one_file(const std::vector<std::string>& args);

// Runs the tool like run_tool, but with both its standard streams on a console made for the run,
// as a user at a console sees them. `out` holds what the console shows, in UTF-8, each of its
// lines without the blanks behind it and ended by a line feed. When no console can be had,
// `obstacle` says why and nothing runs.
tool_result run_tool_on_console(const std::vector<std::string>& args, std::string& obstacle);

// Calls `use` with the screen of a console that the test process holds for the length of the
// call. False, with `obstacle` saying why, when no console can be had.
bool with_console(const std::function<void(HANDLE screen)>& use, std::string& obstacle);

// ---- names in UTF-8 and paths past the old limit

// A path from the test's UTF-8 text: a std::string alone would be read in the ANSI code page.
std::filesystem::path u8(const std::string& name);

std::string utf8_of(const std::filesystem::path& path);

// The names in the current folder, in UTF-8, sorted.
names utf8_files();

// Files and folders by the \\?\ form of their path, which no path limit binds, where the C++
// library would pass the path to the system as it is.
void make_long_folder(const std::wstring& path);
void write_long(const std::wstring& path, const bytes& data);
bytes read_long(const std::wstring& path);

// The names in a folder, in UTF-8, sorted.
names list_long(const std::wstring& folder);

void remove_long_tree(const std::wstring& path);

// A chain of folders below the current one whose full path is `length` characters long, named in
// Cyrillic so that the long path and the wide names meet, and deleted again with all it holds
// (the C++ library can't reach that deep), the current folder first set back to where it was.
struct deep_folder {
    std::string relative;   // in UTF-8, a backslash at its end
    std::wstring plain;     // the innermost folder's full path
    std::wstring long_path; // and its long form
    std::wstring base = std::filesystem::current_path().wstring();
    std::wstring top;

    explicit deep_folder(std::size_t length);
    ~deep_folder();
    deep_folder(const deep_folder&) = delete;
    deep_folder& operator=(const deep_folder&) = delete;
};
