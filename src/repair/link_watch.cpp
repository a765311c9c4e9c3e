// The watch's thread: it looks a few times a second whether anything moved.
#include "link_watch.h"

#include "child_process.h"
#include "platform.h"

#include <chrono>

namespace {

using watch_clock = std::chrono::steady_clock;

// How often the thread looks: a tenth of a second, so that a time-out ends close to the
// time given.
constexpr auto look_every = std::chrono::milliseconds(100);

void watch_links(link_watch& watch) {
    std::unique_lock<std::mutex> lock(watch.mutex);
    std::uint64_t seen = watch.moves.load();
    auto last_moved = watch_clock::now();
    const auto allowed = std::chrono::seconds(watch.seconds);
    while (!watch.stopping) {
        watch.wake.wait_for(lock, look_every);
        const auto now = watch_clock::now();
        if (const std::uint64_t moves = watch.moves.load(); moves != seen) {
            seen = moves;
            last_moved = now;
        } else if (now - last_moved >= allowed) {
            watch.expired = true;
            for (const std::intptr_t child : watch.children) {
                kill_child_process(child);
            }
            break;
        }
    }
    // The children's end closes the pipes, and the step that waits on them fails at once; unless
    // a process that they started holds the pipes too. Then its wait is interrupted, again and
    // again, until it has noticed.
    const auto done = [&watch] { return watch.stopping || watch.noticed; };
    if (!watch.wake.wait_for(lock, std::chrono::seconds(1), done)) {
        while (!done()) {
            interrupt_marked_thread();
            watch.wake.wait_for(lock, look_every);
        }
    }
}

} // namespace

void start_link_watch(link_watch& watch, unsigned seconds) {
    mark_interruptible_thread();
    watch.seconds = seconds;
    watch.thread = std::thread(watch_links, std::ref(watch));
}

void watch_child(link_watch& watch, std::intptr_t handle) {
    const std::lock_guard<std::mutex> lock(watch.mutex);
    watch.children.push_back(handle);
}

void stop_link_watch(link_watch& watch) {
    if (!watch.thread.joinable()) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(watch.mutex);
        watch.stopping = true;
    }
    watch.wake.notify_all();
    watch.thread.join();
}
