// Runs of the built tool under address-space limits from too little to start it to plenty: the
// scan's memory that can't be had fails the run before any parts file is made.
#include "fault_kit.h"

#include <cerrno>
#include <filesystem>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;

// True when a limit on the address space set in a child holds there. qemu-user accepts the call
// but sets no limit, since the limit would bind the emulator's own memory too.
bool address_space_limit_holds(long long limit) {
    const pid_t pid = fork();
    if (pid == 0) {
        const auto wanted = static_cast<rlim_t>(limit);
        const rlimit as{wanted, wanted};
        rlimit now{};
        _exit(setrlimit(RLIMIT_AS, &as) == 0 && getrlimit(RLIMIT_AS, &now) == 0 &&
                      now.rlim_cur == wanted
                  ? 0
                  : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The scan's memory is under 1 MiB whatever the block size, but a system that can't give even that
// fails the run before any parts file is made. Under every address-space limit from too little to
// start the tool to plenty, the run never starts, is refused for want of memory with everything
// left as it was, or completes; and somewhere in between it is the scan's memory that is refused.
TEST_F(fault_test, scan_memory_that_cannot_be_had_fails_the_run_untouched) {
    if (address_sanitized()) {
        GTEST_SKIP() << "AddressSanitizer needs more address space than the limits leave";
    }
    constexpr long long largest_limit = 48LL << 20;
    if (!address_space_limit_holds(largest_limit)) {
        GTEST_SKIP() << "no address-space limit (RLIMIT_AS) holds here: qemu-user ignores it";
    }
    // A block far larger than the memory any limit here leaves.
    constexpr std::uint32_t gib = 1u << 30;
    const bytes original = random_bytes(3u << 20, 31);
    const bytes checksums = le32(gib) + le32(1);
    const folder_state untouched{{"data.bin", digest(original)},
                                 {"data.pcs", digest(checksums)},
                                 {"data.prt", earlier_parts}};
    const std::string refusal = "data.pcs: block size 1073741824: " + system_text(ENOMEM) + "\n";
    bool scan_memory_refused = false;
    bool completed = false;
    for (long long limit = 1LL << 20; limit <= largest_limit; limit += 256 << 10) {
        const std::string what = "limit " + std::to_string(limit >> 10) + " KiB";
        clear();
        write_file("data.bin", original);
        write_file("data.pcs", checksums);
        write_file("data.prt", earlier_parts);
        child_setup setup;
        setup.memory_limit = limit;
        const ended_tool ended = wait_tool(start_tool({"data.bin"}, setup));
        completed = ended.result.status == 0;
        if (completed) {
            EXPECT_EQ(ended.result.out, banner + progress(static_cast<long>(gib)) + generated)
                << what;
            EXPECT_EQ(read_file("data.prt"), le32(gib) + le32(0) + original) << what;
            EXPECT_EQ(files(), (names{"data.bin", "data.pcs", "data.prt"})) << what;
            continue;
        }
        if (ended.result.out.empty()) {
            // The tool could not even be loaded.
            EXPECT_NE(ended.result.status, 0) << what;
        } else {
            EXPECT_EQ(ended.result.status, ENOMEM) << what << ": " << ended.result.err;
            EXPECT_EQ(ended.result.out, banner) << what;
            scan_memory_refused = scan_memory_refused || ended.result.err == refusal;
        }
        EXPECT_EQ(state_of(folder), untouched) << what;
    }
    EXPECT_TRUE(scan_memory_refused);
    EXPECT_TRUE(completed) << "not even the largest limit let the run complete";
}

} // namespace
