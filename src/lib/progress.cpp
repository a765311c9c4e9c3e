// The progress of a pass: when it is told, when the percentage is due, what it shows, and the text
// that takes it back.
#include "progress.h"

#include <cstdio>

namespace {

constexpr auto first_update_after = std::chrono::seconds(1);
constexpr auto update_interval = std::chrono::milliseconds(250);

// Every percentage takes the same width, " %3u%", so that a new one covers the old one exactly.
constexpr std::size_t width = 5;

// The whole percent that `done` is of `total` (not 0), rounded down and at most 100. Exact for
// every total below 2^64 / 100 (over 160 PiB); above that both are halved until the product fits,
// which moves the result by less than one percent.
unsigned percent_of(std::uint64_t done, std::uint64_t total) {
    std::uint64_t part = done < total ? done : total;
    while (total > UINT64_MAX / 100) {
        part /= 2;
        total /= 2;
    }
    return static_cast<unsigned>(part * 100 / total);
}

} // namespace

void report_progress(const progress_report& report, progress_throttle& throttle, std::uint64_t done,
                     std::uint64_t total) {
    if (report.callback && done - throttle.told >= throttle.step) {
        throttle.told = done;
        report.callback(report.context, done, total);
    }
}

progress_display start_progress(progress_clock::time_point now) {
    progress_display display;
    display.next_update = now + first_update_after;
    return display;
}

std::string progress_update(progress_display& display, std::uint64_t done, std::uint64_t total,
                            progress_clock::time_point now) {
    if (now < display.next_update || total == 0) {
        return {};
    }
    display.next_update = now + update_interval;
    const unsigned percent = percent_of(done, total);
    if (display.shown && percent == display.percent) {
        return {};
    }
    char text[16];
    std::snprintf(text, sizeof text, " %3u%%", percent);
    std::string update = display.shown ? std::string(width, '\b') : std::string();
    update += text;
    display.shown = true;
    display.percent = percent;
    return update;
}

std::string progress_erase(progress_display& display) {
    if (!display.shown) {
        return {};
    }
    display.shown = false;
    return std::string(width, '\b') + std::string(width, ' ') + std::string(width, '\b');
}

std::string progress_interrupted(const progress_display& display) {
    progress_display copy = display;
    const std::string erase = progress_erase(copy);
    return erase.empty() ? erase : erase + "\n";
}
