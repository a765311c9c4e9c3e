// How far a pass of the library got, and the percentage that follows the progress message on a
// terminal while a long pass runs. The pass tells its progress through one callback, at most once
// a step; the percentage appears only once the pass has run for a second, changes a few times a
// second at most, and is erased again before the message goes on, so that the final screen is
// the same as without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Told how far a pass got (bytes of a scan or a checksum run read, steps of an apply done); called
// between reads or records, so that the run sequence can show it.
using progress_callback = void (*)(void* context, std::uint32_t done);

// Where a pass tells its progress; each pass's options hold one. Without a callback nothing is
// told.
struct progress_report {
    progress_callback callback = nullptr;
    void* context = nullptr;
};

// The one throttle of every pass: the callback is called at most once every `step` units of the
// pass's work (bytes read by a scan or a checksum run, bytes of the parts file read by an apply).
struct progress_throttle {
    std::uint64_t step = 0;
    std::uint64_t told = 0; // the work done when the callback was last called
};

// Calls `report`'s callback with `shown` once `done`, the work done so far, has grown by a step
// or more since the last call; does nothing without a callback.
void report_progress(const progress_report& report, progress_throttle& throttle, std::uint64_t done,
                     std::uint32_t shown);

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
