// The percentage that follows the progress message on a terminal while a long scan runs. It
// appears only once the scan has run for a second, changes a few times a second at most, and is
// erased again before the message goes on, so that the final screen is the same as without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

using progress_clock = std::chrono::steady_clock;

struct progress_display {
    std::uint32_t total = 0; // bytes of the whole scan
    progress_clock::time_point next_update;
    bool shown = false;   // a percentage stands on the screen
    unsigned percent = 0; // the one shown
};

// A display for a scan of `total` bytes that starts at `now`; nothing is shown yet.
progress_display start_progress(std::uint32_t total, progress_clock::time_point now);

// The text that brings the display up to date after `done` bytes at `now`: a percentage, or,
// when one is shown already, backspaces over it and the new one. Empty when no update is due or
// the percentage has not changed.
std::string progress_update(progress_display& display, std::uint32_t done,
                            progress_clock::time_point now);

// The text that takes the shown percentage off the screen and leaves the cursor where it was
// before it; empty when none is shown.
std::string progress_erase(progress_display& display);

// The text that takes the shown percentage back and ends the line, for a run that is ending
// before its scan is done (an interrupt); empty when none is shown. Changes nothing.
std::string progress_interrupted(const progress_display& display);
