// Test helpers: a fresh temporary folder per test, whole-file reads and writes, the texts that
// the tool prints, and a runner for the built tool that captures its standard streams and exit
// status. The model of both file formats comes with them.
#pragma once

#include "byte_sum.h"
#include "model.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#ifdef _WIN32
#include <functional>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

// ---- files and data

bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const bytes& data);

struct file_closer {
    void operator()(std::FILE* file) const {
        std::fclose(file);
    }
};
// A stream that closes itself; null when it did not open. (Not "file_handle": <fcntl.h> has a
// struct of that name.)
using stream_handle = std::unique_ptr<std::FILE, file_closer>;

stream_handle open_stream(const std::filesystem::path& path, const char* mode);

// The bytes of `data` as the tool's functions take them.
const unsigned char* as_bytes(const bytes& data);

// Deterministic pseudo-random bytes, about half of them at or above 0x80.
bytes random_bytes(std::size_t length, unsigned seed);

// The sum kernels that this build has and this processor can run.
std::vector<sum_kernel> available_kernels();

// A copy of `original` in which about every third block, chosen at random, has one byte changed.
bytes damaged_copy(const bytes& original, std::uint32_t block_size, unsigned seed);

// ---- what the tool prints, each line end a line feed

// The tool's output up to the line feed that ends its banner.
inline const std::string banner = "\nMiRoDa Tessarine v0.91b: parts generator\n";
inline const std::string usage = "Usage: TALMEREX <filename>\n";
inline const std::string no_mismatch = "There are no mismatches has been found\n\n";
inline const std::string generated = "data.prt has been generated\n\n";

// The line for a parts file of another name than data.prt.
std::string generated_for(const std::string& parts_name);

// The refusal of an argument with the extension `extension` ("pcs" or "prt").
std::string not_an_original(const std::string& extension);

// The progress message before the scan, and with the "complete" that ends it.
std::string progress_started(long long block_size);
std::string progress(long long block_size);

// The system's text for an error number, as the tool prints it.
std::string system_text(int error);

// What a terminal line shows after `text`: printable bytes overwrite, a backspace moves back.
std::string screen_line(const std::string& text);

// ---- the built tool

struct tool_result {
    int status = -1;
    // The standard streams as the tool wrote them, each line end a line feed ...
    std::string out;
    std::string err;
    // ... and the exact bytes that arrived, where Windows wrote each line end as CR LF.
    bytes out_bytes;
    bytes err_bytes;
};

// Runs the tool with `args` in the current folder; each argument reaches it exactly as given
// (on Windows, UTF-8 here and UTF-16 on the tool's command line).
tool_result run_tool(const std::vector<std::string>& args);

// The programs of the set that the tests start: talmerex itself, and talmerex-apply
// (TALMEREX_APPLY_EXE in the environment overrides the built one).
enum class program { talmerex, apply };

// Runs `which` like run_tool.
tool_result run_program(program which, const std::vector<std::string>& args);

#ifdef _WIN32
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
#endif

using names = std::vector<std::string>;

// Each test runs in its own empty folder, which becomes the current one.
class temp_folder_test : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Names of the files in the folder, sorted: shows leftovers such as temporary files.
    names files() const;

    std::filesystem::path folder;
    std::filesystem::path previous;
};

#ifndef _WIN32
// How the child that runs the tool is set up before the tool starts.
struct child_setup {
    long long file_size_limit = -1;   // RLIMIT_FSIZE in bytes; -1 keeps the current limit
    long long memory_limit = -1;      // RLIMIT_AS in bytes; -1 keeps the current limit
    std::vector<int> ignored_signals; // set to SIG_IGN, as nohup or a background job would
    std::vector<int> default_signals; // set to SIG_DFL
    bool unprivileged = false;        // when root, runs as nobody, so that permission bits hold
    int stdout_fd = -1;               // standard output goes here instead of being captured
    bool stderr_to_stdout = false;    // both streams share one file, as with 2>&1
    // When root, only the real user and group ids become nobody's and the effective ones stay
    // root's, as in a program that is set-user-ID root.
    bool unprivileged_real_ids = false;
    // With `unprivileged`, when root: a group that nobody belongs to besides its own; -1 for none.
    long long supplementary_group = -1;
};

// What keeps an unprivileged child from running the tool in `folder` (empty when nothing does):
// as root, the folder and the tool must be reachable for nobody.
std::string unprivileged_obstacle(const std::filesystem::path& folder);

// True when the tool runs under an emulator (qemu-user), whose limits some tests must skip.
bool tool_is_emulated();

// The program and arguments that run the built tool with `args`: the tool itself, or, in a cross
// build, the emulator that runs it.
std::vector<std::string> tool_command(const std::vector<std::string>& args);
std::vector<std::string> program_command(program which, const std::vector<std::string>& args);

// A tool started in the current folder and not yet waited for.
struct started_tool {
    int pid = -1;
    std::string out_name; // where its standard output and error are captured
    std::string err_name;
};

started_tool start_tool(const std::vector<std::string>& args, const child_setup& setup = {});
started_tool start_program(program which, const std::vector<std::string>& args,
                           const child_setup& setup = {});

// Sends `signal` to the started tool, and to nothing else when it never started.
void signal_tool(const started_tool& tool, int signal);

// What the tool has written to its standard output so far.
std::string output_so_far(const started_tool& tool);

struct ended_tool {
    tool_result result; // status as run_tool gives it: 128 + the signal for a killed tool
    int signal = 0;     // the signal that killed it, or 0 when it exited
};

// Waits for the tool to end and collects what it printed.
ended_tool wait_tool(const started_tool& tool);
#endif
