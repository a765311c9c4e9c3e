// The percentage behind the progress message: when it shows, how often it changes, and that it
// leaves no trace on the screen. Runs of the built tool on a terminal are in talmerex/.
#include "progress.h"

#include "harness.h"

#include <chrono>
#include <string>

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

} // namespace
