// The percentage behind the progress message: when it shows, how often it changes, and that it
// leaves no trace on the screen; and a run of the built tool on a terminal.
#include "progress.h"

#include "harness.h"

#include <chrono>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace {

TEST(progress_display, shows_after_a_second_a_few_times_a_second_and_leaves_no_trace) {
    const progress_clock::time_point t0{};
    const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    progress_display display = start_progress(1000, t0);
    const struct {
        int ms;
        std::uint32_t done;
        std::string shows;
    } steps[] = {
        {0, 0, ""},
        {999, 300, ""}, // not before a second
        {1000, 420, "  42%"},
        {1100, 450, ""}, // too soon after the last one
        {1250, 500, "\b\b\b\b\b  50%"},
        {1500, 505, ""}, // still 50%
        {1750, 1000, "\b\b\b\b\b 100%"},
        {2000, 1200, ""}, // never more than all
    };
    std::string terminal = "Comparing checksums (buffer size = 4)...";
    const std::string before = terminal;
    for (const auto& s : steps) {
        const std::string shown = progress_update(display, s.done, at(s.ms));
        EXPECT_EQ(shown, s.shows) << "at " << s.ms << " ms";
        terminal += shown;
    }
    EXPECT_EQ(screen_line(terminal), before + " 100%");
    const std::string erase = progress_erase(display);
    EXPECT_EQ(erase, "\b\b\b\b\b     \b\b\b\b\b");
    terminal += erase + "complete";
    EXPECT_EQ(screen_line(terminal), before + "complete");
    EXPECT_EQ(progress_erase(display), "");
}

TEST(progress_display, a_short_or_empty_scan_shows_nothing) {
    const progress_clock::time_point t0{};
    progress_display quick = start_progress(1000, t0);
    EXPECT_EQ(progress_update(quick, 1000, t0 + std::chrono::milliseconds(900)), "");
    EXPECT_EQ(progress_erase(quick), "");
    progress_display empty = start_progress(0, t0);
    EXPECT_EQ(progress_update(empty, 0, t0 + std::chrono::seconds(5)), "");
}

#ifndef _WIN32

// Runs the tool with its standard output on a pseudo-terminal in raw mode, so that the bytes read
// back are exactly those it wrote. Empty when no pseudo-terminal can be had.
std::string run_on_terminal(const std::vector<std::string>& args, bool& available) {
    available = false;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (master >= 0) {
            close(master);
        }
        return {};
    }
    const std::string slave_name = ptsname(master);
    const int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    termios mode{};
    if (slave < 0 || tcgetattr(slave, &mode) != 0) {
        close(master);
        return {};
    }
    cfmakeraw(&mode);
    tcsetattr(slave, TCSANOW, &mode);
    available = true;

    child_setup setup;
    setup.stdout_fd = slave;
    wait_tool(start_tool(args, setup));
    close(slave);
    std::string out;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = read(master, chunk, sizeof chunk)) > 0) {
        out.append(chunk, static_cast<std::size_t>(n));
    }
    close(master);
    return out;
}

class terminal_test : public temp_folder_test {};

TEST_F(terminal_test, a_quick_run_on_a_terminal_prints_what_it_prints_to_a_file) {
    const bytes original = random_bytes(100000, 4);
    write_file("data.bin", original);
    write_file("data.pcs", make_checksum_file(damaged_copy(original, 64, 2), 64));
    const tool_result to_file = run_tool({"data.bin"});
    bool available = false;
    const std::string on_terminal = run_on_terminal({"data.bin"}, available);
    if (!available) {
        GTEST_SKIP() << "no pseudo-terminal here";
    }
    EXPECT_EQ(to_file.status, 0);
    EXPECT_EQ(on_terminal, to_file.out_bytes);
}

#endif

} // namespace
