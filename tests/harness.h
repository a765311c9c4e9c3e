// Test helpers: a fresh temporary folder per test, whole-file reads and writes, and a runner
// for the built tool that captures its standard streams and exit status.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using bytes = std::string;

bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const bytes& data);

// Deterministic pseudo-random bytes, about half of them at or above 0x80.
bytes random_bytes(std::size_t length, unsigned seed);

struct tool_result {
    int status = -1;
    // The standard streams as the tool wrote them, each line end a line feed ...
    std::string out;
    std::string err;
    // ... and the exact bytes that arrived, where Windows wrote each line end as CR LF.
    bytes out_bytes;
    bytes err_bytes;
};

// Runs the tool with `args` in the current folder; each argument reaches it exactly as given.
tool_result run_tool(const std::vector<std::string>& args);

// The tool's output up to the line feed that ends its banner.
extern const char* const banner;

// Each test runs in its own empty folder, which becomes the current one.
class temp_folder_test : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Names of the files in the folder, sorted: shows leftovers such as temporary files.
    std::vector<std::string> files() const;

    std::filesystem::path folder;
    std::filesystem::path previous;
};
