// Test helpers: a fresh temporary folder per test, whole-file reads and writes, the texts that
// the tool prints, and a runner for the built tool that captures its standard streams and exit
// status. The model of both file formats comes with them. The runner is one file per system,
// chosen by the build: harness_posix.cpp (with what only POSIX tests use in harness_posix.h) and
// harness_windows.cpp (harness_windows.h).
#pragma once

#include "byte_sum.h"
#include "model.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

// An original of 10 bytes, a checksum file in which only its second block differs, and the
// parts file that the tool makes from them.
inline const bytes ten_bytes = "0123456789";
inline const bytes second_block_differs =
    le32(4) + le32(model_checksum("0123")) + le32(1) + le32(model_checksum("89"));
inline const bytes second_block_parts = le32(4) + le32(4) + "4567";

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

// The programs of the set that the tests start.
enum class program { talmerex, checksum, apply, repair };

// Runs `which` like run_tool.
tool_result run_program(program which, const std::vector<std::string>& args);

// Runs the tool like run_tool, its address space limited to `limit` bytes where the system sets
// such a limit on a child (POSIX, but not under AddressSanitizer, which reserves far more); else
// without a limit.
tool_result run_tool_in_memory(const std::vector<std::string>& args, long long limit);

// True when the tool runs under an emulator that the harness starts it through (qemu-user), whose
// limits some tests must skip; wine needs no such help and is not counted.
bool tool_is_emulated();

// True when this build runs under AddressSanitizer.
bool address_sanitized();

// True where a folder opens for reading as a file does (POSIX), so that only its name or kind can
// refuse it; false where it doesn't open at all (Windows).
bool a_folder_opens();

// What the tool prints on standard error for a refused run, and its exit status.
struct expected_refusal {
    std::string err;
    int status = 0;
};

// The refusal of a folder named `name` given as the original: POSIX opens it and finds no regular
// file, Windows doesn't open it.
expected_refusal folder_as_original(const std::string& name);

// The error number of a create that finds a folder in its place: EISDIR on POSIX, EACCES on
// Windows.
int folder_in_the_way();

// True where a file keeps the permission bits that a program gives it (POSIX); Windows keeps only
// a read-only flag.
bool permission_bits_hold();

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

// ---- for the runners, harness_posix.cpp and harness_windows.cpp

// A built program's full path: TALMEREX_EXE, TALMEREX_CHECKSUM_EXE, TALMEREX_APPLY_EXE or
// TALMEREX_REPAIR_EXE from the environment, else the one the build made. tool_path() is talmerex's.
const std::string& program_path(program which);
const std::string& tool_path();

// Fills in `out` and `err` from the captured bytes, each CR LF taken for a line feed when
// `cr_lf`. A sanitizer's report on the tool's standard error fails the test, whatever else the
// test looks at.
void finish(tool_result& result, bool cr_lf);

// This process's id, which keeps two test runs at once, say of two configurations, apart.
unsigned long current_process_id();
