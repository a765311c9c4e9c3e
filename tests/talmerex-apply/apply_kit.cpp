// The shared helpers of talmerex-apply's end-to-end tests.
#include "apply_kit.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace {

std::string count_of(std::uint64_t n, const char* one, const char* more) {
    return std::to_string(n) + " " + (n == 1 ? one : more);
}

} // namespace

testing::AssertionResult same_bytes(const bytes& got, const bytes& expected) {
    if (got == expected) {
        return testing::AssertionSuccess();
    }
    std::size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) {
        ++at;
    }
    return testing::AssertionFailure() << got.size() << " bytes, not " << expected.size()
                                       << "; first difference at byte " << at;
}

std::string applying(std::uint32_t block_size) {
    return "Applying data.prt (block size = " + std::to_string(block_size) + ")...";
}

// The output of a completed run on data.bin.
std::string applied(const applied_run& run) {
    return applying(run.block_size) +
           "complete\ndata.bin: " + count_of(run.blocks, "block", "blocks") + " (" +
           count_of(run.bytes_written, "byte", "bytes") + ") written; its length is now " +
           count_of(run.length, "byte", "bytes") + "\n";
}

// Makes data.pcs from `copy` as the checksum tool would, and data.prt from `original` against it
// with the real talmerex, run in a folder of its own. Where no block differs talmerex leaves no
// parts file; one of only its header, what it would hold, takes its place.
bytes make_parts(const bytes& original, const bytes& copy, std::uint32_t block_size) {
    const bytes checksums = make_checksum_file(copy, block_size);
    write_file("data.bin", copy);
    write_file("data.pcs", checksums);
    fs::create_directory("original");
    write_file("original/data.bin", original);
    write_file("original/data.pcs", checksums);
    const tool_result made = run_tool({"original/data.bin"});
    EXPECT_EQ(made.status, 0) << made.err;
    const bytes parts =
        fs::exists("original/data.prt") ? read_file("original/data.prt") : le32(block_size);
    fs::remove_all("original");
    write_file("data.prt", parts);
    return parts;
}
