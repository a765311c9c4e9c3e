// Runs of talmerex-checksum that fail while the checksum file is written. POSIX only: they set
// the child's file size limit and refuse it files without a name.
#include "harness_posix.h"

#include <cerrno>

namespace {

class checksum_fault_test : public temp_folder_test {};

// A checksum file that can't be written whole (the file size limit stands in for a full disk)
// fails the run and leaves the folder as it was: the earlier checksum file whole and no
// temporary file, whether the temporary file had a name or not.
TEST_F(checksum_fault_test, a_failed_write_leaves_the_earlier_checksum_file_and_nothing_else) {
    const bytes copy = random_bytes(200000, 5);
    for (const bool named : {false, true}) {
        if (named && !nameless_files_obstacle().empty()) {
            continue;
        }
        const char* what = named ? "a named temporary file" : "a temporary file without a name";
        write_file("data.bin", copy);
        write_file("data.pcs", "an earlier checksum file");
        child_setup setup;
        setup.file_size_limit = 16 * 1024;
        setup.refuse_nameless_files = named;
        const ended_tool ended =
            wait_tool(start_program(program::checksum, {"data.bin", "4"}, setup));
        EXPECT_EQ(ended.signal, 0) << what;
        EXPECT_EQ(ended.result.status, EFBIG) << what;
        EXPECT_EQ(ended.result.out, "Computing checksums (block size = 4)...\n") << what;
        EXPECT_EQ(ended.result.err, "data.pcs: " + system_text(EFBIG) + "\n") << what;
        EXPECT_EQ(read_file("data.pcs"), "an earlier checksum file") << what;
        EXPECT_EQ(files(), (names{"data.bin", "data.pcs"})) << what;
    }
}

} // namespace
