// Runs of talmerex-checksum that fail while the checksum file is written or the copy is read.
// POSIX only: they set the child's file size limit, refuse it files without a name and hold its
// reads.
#include "fault_kit.h"
#include "harness_posix.h"

#include <cerrno>
#include <filesystem>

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

// A copy that ends before its size taken at the start, cut while the first read of it waits,
// fails the run as changed: the message names the copy, the progress line ends bare, and no
// checksum file is left under the real name (an earlier one stays whole) nor a temporary one.
TEST_F(checksum_fault_test, a_copy_that_shrinks_during_the_run_ended_early) {
    struct shrink {
        const char* what;
        void (*cut)();
        std::size_t left; // the copy's length once cut
        bool earlier;     // an earlier checksum file lies beside the copy
        bool named;       // the temporary checksum file has a name
    };
    const shrink cases[] = {
        {"cut to nothing", [] { std::filesystem::resize_file("data.bin", 0); }, 0, false, false},
        {"cut inside a block", [] { std::filesystem::resize_file("data.bin", 300001); }, 300001,
         false, false},
        {"cut at a block's end, beside an earlier checksum file",
         [] { std::filesystem::resize_file("data.bin", 65536); }, 65536, true, false},
        {"cut inside a block, into a named temporary file",
         [] { std::filesystem::resize_file("data.bin", 4097); }, 4097, true, true},
    };
    const bytes copy = random_bytes(1 << 20, 41);
    for (const shrink& c : cases) {
        if (c.named && !nameless_files_obstacle().empty()) {
            continue;
        }
        write_file("data.bin", copy);
        if (c.earlier) {
            write_file("data.pcs", "an earlier checksum file");
        }
        child_setup setup;
        setup.refuse_nameless_files = c.named;
        const std::string started = "Computing checksums (block size = 4096)...";
        const held_read_run run = run_with_change_during_read(program::checksum, {"data.bin"},
                                                              "data.bin", started, c.cut, setup);
        if (!run.obstacle.empty()) {
            GTEST_SKIP() << run.obstacle;
        }
        EXPECT_TRUE(run.held) << c.what;
        EXPECT_EQ(run.ended.signal, 0) << c.what;
        EXPECT_EQ(run.ended.result.status, 254) << c.what;
        EXPECT_EQ(run.out, started + "\n") << c.what;
        EXPECT_EQ(run.ended.result.err, "data.bin: ended early; it changed during the run\n")
            << c.what;
        EXPECT_EQ(read_file("data.bin"), copy.substr(0, c.left)) << c.what;
        if (c.earlier) {
            EXPECT_EQ(read_file("data.pcs"), "an earlier checksum file") << c.what;
            EXPECT_EQ(files(), (names{"data.bin", "data.pcs"})) << c.what;
        } else {
            EXPECT_EQ(files(), (names{"data.bin"})) << c.what;
        }
        std::filesystem::remove("data.pcs");
    }
}

} // namespace
