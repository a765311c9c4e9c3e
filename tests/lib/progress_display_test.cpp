// The percentage behind the progress message: when it shows, how often it changes, what it counts,
// and that it leaves no trace on the screen; and the throttle through which every pass tells its
// progress. Runs of the built tool on a terminal are in talmerex/.
#include "progress.h"

#include "harness.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(progress_display, shows_after_a_second_a_few_times_a_second_and_leaves_no_trace) {
    const progress_clock::time_point t0{};
    const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    progress_display display = start_progress(t0);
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
        const std::string shown = progress_update(display, s.done, 1000, at(s.ms));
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
    progress_display quick = start_progress(t0);
    EXPECT_EQ(progress_update(quick, 1000, 1000, t0 + std::chrono::milliseconds(900)), "");
    EXPECT_EQ(progress_erase(quick), "");
    progress_display empty = start_progress(t0);
    EXPECT_EQ(progress_update(empty, 0, 0, t0 + std::chrono::seconds(5)), "");
}

// A pass counts in 64 bits (a repair's round counts both files, several times over): the
// percentage is that of the whole counts, rounded down, past 4 GiB and up to the largest total.
TEST(progress_display, counts_past_4_gib_to_the_largest_total) {
    const progress_clock::time_point t0{};
    constexpr std::uint64_t gib_4 = std::uint64_t{1} << 32;
    const struct {
        std::uint64_t done;
        std::uint64_t total;
        std::string shows;
    } cases[] = {
        {3 * gib_4, 4 * gib_4, "  75%"},
        {gib_4 - 1, gib_4, "  99%"},
        {gib_4 + 1, 2 * gib_4, "  50%"},
        {5 * gib_4, 4 * gib_4, " 100%"}, // never more than all
        {UINT64_MAX / 100 * 37, UINT64_MAX, "  36%"},
        {UINT64_MAX, UINT64_MAX, " 100%"},
    };
    for (const auto& c : cases) {
        progress_display display = start_progress(t0);
        EXPECT_EQ(progress_update(display, c.done, c.total, t0 + std::chrono::seconds(1)), c.shows)
            << c.done << " of " << c.total;
    }
}

using told = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

void record_told(void* context, std::uint64_t done, std::uint64_t total) {
    static_cast<told*>(context)->emplace_back(done, total);
}

// The one throttle of every pass: the callback hears of a pass's work once it has grown by a
// step since it last heard, with the counts as the pass gave them, 64 bits wide.
TEST(progress_throttle, tells_once_a_step_what_the_pass_gave) {
    constexpr std::uint64_t gib_4 = std::uint64_t{1} << 32;
    const struct {
        const char* what;
        std::uint64_t step;
        std::vector<std::uint64_t> done; // each reported with a total of 10 * gib_4
        told heard;
    } cases[] = {
        {"a step of 4 GiB",
         gib_4,
         {gib_4 / 2, gib_4, gib_4 + gib_4 / 2, 2 * gib_4 - 1, 2 * gib_4, 7 * gib_4},
         {{gib_4, 10 * gib_4}, {2 * gib_4, 10 * gib_4}, {7 * gib_4, 10 * gib_4}}},
        {"a step of 1", 1, {1, 1, 2, 5}, {{1, 10 * gib_4}, {2, 10 * gib_4}, {5, 10 * gib_4}}},
        {"no step", 0, {0, 0, 3}, {{0, 10 * gib_4}, {0, 10 * gib_4}, {3, 10 * gib_4}}},
    };
    for (const auto& c : cases) {
        told heard;
        progress_throttle throttle{.step = c.step};
        for (const std::uint64_t done : c.done) {
            report_progress({record_told, &heard}, throttle, done, 10 * gib_4);
        }
        EXPECT_EQ(heard, c.heard) << c.what;
    }
}

} // namespace
