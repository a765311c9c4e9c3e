// How far a pass of the library got, and the percentage that follows the progress message on a
// terminal while a long pass runs. The pass tells its progress through one callback, at most once
// a step; the percentage appears only once the pass has run for a second, changes a few times a
// second at most, and is erased again before the message goes on, so that the final screen is
// the same as without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Told how far a pass got: `done` units of its work out of `total` (bytes read by a scan, a
// checksum pass or a hash; bytes of the parts file read by an apply over all its passes; bytes of
// its file that the other end of a link has done). Called between reads or records, so that the
// run sequence can show it. The counts are 64-bit, so that a display needs no scaling, whatever
// the pass's length.
using progress_callback = void (*)(void* context, std::uint64_t done, std::uint64_t total);

// Where a pass tells its progress; each pass's options hold one. Without a callback nothing is
// told.
struct progress_report {
    progress_callback callback = nullptr;
    void* context = nullptr;
};

// The one throttle of every pass: the callback is called at most once every `step` units of the
// pass's work (bytes read by a scan, a checksum pass or a hash, bytes of the parts file read by an
// apply).
struct progress_throttle {
    std::uint64_t step = 0;
    std::uint64_t told = 0; // the work done when the callback was last called
};

// Calls `report`'s callback with `done` and `total` once `done`, the work done so far, has grown
// by a step or more since the last call; does nothing without a callback.
void report_progress(const progress_report& report, progress_throttle& throttle, std::uint64_t done,
                     std::uint64_t total);

using progress_clock = std::chrono::steady_clock;

struct progress_display {
    progress_clock::time_point next_update;
    bool shown = false;   // a percentage stands on the screen
    unsigned percent = 0; // the one shown
};

// A display for a pass that starts at `now`; nothing is shown yet.
progress_display start_progress(progress_clock::time_point now);

// The text that brings the display up to date after `done` units of the pass's `total` at `now`:
// a percentage, never above 100, or, when one is shown already, backspaces over it and the new
// one. Empty when no update is due, the total is 0 or the percentage has not changed.
std::string progress_update(progress_display& display, std::uint64_t done, std::uint64_t total,
                            progress_clock::time_point now);

// The text that takes the shown percentage off the screen and leaves the cursor where it was
// before it; empty when none is shown.
std::string progress_erase(progress_display& display);

// The text that takes the shown percentage back and ends the line, for a run that is ending
// before its scan is done (an interrupt); empty when none is shown. Changes nothing.
std::string progress_interrupted(const progress_display& display);
