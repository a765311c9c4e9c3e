// The apply's progress, as the library tells it: one count over all the passes of the apply, in
// bytes of the parts file read, of those bytes times the passes. Runs of the built apply are in
// talmerex-apply/.
#include "apply_parts.h"

#include "file_formats.h"
#include "harness.h"
#include "model.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace {

using told = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

void record_told(void* context, std::uint64_t done, std::uint64_t total) {
    static_cast<told*>(context)->emplace_back(done, total);
}

// A copy whose every block differs from the original's at its first byte: its parts file holds
// every block, a little over 3 MiB, so that about a MiB of it read tells the progress.
TEST(apply_parts, tells_one_count_over_all_its_passes) {
    constexpr std::uint32_t block_size = 4096;
    constexpr std::uint64_t mib = 1024 * 1024;
    const bytes original = random_bytes(3 * mib, 21);
    bytes copy = original;
    bytes parts = le32(block_size);
    for (std::uint32_t offset = 0; offset < copy.size(); offset += block_size) {
        copy[offset] = static_cast<char>(copy[offset] ^ 1);
        parts += le32(offset) + original.substr(offset, block_size);
    }
    const bytes checksum_file = make_checksum_file(copy, block_size);
    // The checks against the checksum file are a pass of their own.
    for (const bool checked : {false, true}) {
        SCOPED_TRACE(checked ? "checked" : "unchecked");
        const std::uint64_t passes = checked ? 3 : 2;
        const auto stream_of = [](const bytes& data) {
            stream_handle file(std::tmpfile());
            std::fwrite(data.data(), 1, data.size(), file.get());
            std::rewind(file.get());
            return file;
        };
        const stream_handle copy_file = stream_of(copy);
        const stream_handle parts_file = stream_of(parts);
        const stream_handle checksums = stream_of(checksum_file);
        ASSERT_EQ(read_block_size(checksums.get()).status, header_status::ok);
        parts_reader reader = start_parts_reader(parts_file.get(), parts.size());
        ASSERT_EQ(reader.fault, parts_fault::none);
        std::vector<unsigned char> memory(apply_memory_size);
        told heard;
        const apply_request request{
            .copy = copy_file.get(),
            .copy_size = copy.size(),
            .parts = &reader,
            .checksums = checked ? checksums.get() : nullptr,
            .checksums_size = checksum_file.size(),
            .checksums_block_size = block_size,
            .memory = {memory.data(), memory.size()},
            .progress = {record_told, &heard},
        };
        EXPECT_EQ(apply_parts(request).failure, apply_failure::none);
        const std::uint64_t total = passes * parts.size();
        ASSERT_GE(heard.size(), 2 * passes);
        std::uint64_t last = 0;
        for (const auto& [done, of] : heard) {
            EXPECT_EQ(of, total);
            EXPECT_GE(done, last + mib) << done;
            EXPECT_LE(done, total);
            last = done;
        }
        // The last told lies within a step and a record of the end of the last pass.
        EXPECT_GT(last + mib + block_size + 4, total);
    }
}

} // namespace
