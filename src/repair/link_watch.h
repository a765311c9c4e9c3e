// A watch over the links of a run, for a time-out like rsync's --timeout: a thread of its own
// notes when anything last moved on them and, once nothing has for the time given, ends the
// processes at their other ends (the servers, or the remote shells that reach them), so that every
// read and write that waits on their pipes ends, and marks the watch expired, so that the
// failure those see is told as the time-out it is. Reads and writes note their movement
// themselves (repair_link.cpp). Prints nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

struct link_watch {
    unsigned seconds = 0;
    std::atomic<std::uint64_t> moves{0}; // grows with every piece that crossed a link
    std::atomic<bool> expired{false};    // nothing moved for `seconds`: the children were ended
    std::atomic<bool> noticed{false};    // a step on a link failed since, and was told why
    std::mutex mutex;                    // guards what follows
    std::condition_variable wake;
    bool stopping = false;
    std::vector<std::intptr_t> children; // child_process handles, not yet waited for
    std::thread thread;
};

// Starts watching: from now on `seconds` without movement expire the watch. The calling thread
// is the one whose steps on the links the watch must end: where ending the children does not end
// its wait (a process that they started holds the pipes too), the watch interrupts that wait
// (platform.h's interrupt_marked_thread) until a step notices the expiry.
void start_link_watch(link_watch& watch, unsigned seconds);

// Adds a child whose pipes are a link of the run, to be ended when the watch expires. Its handle
// must stay valid (not waited for) until stop_link_watch.
void watch_child(link_watch& watch, std::intptr_t handle);

// Notes that bytes crossed a link: called by any thread, as often as pieces cross.
inline void note_movement(link_watch& watch) {
    watch.moves.fetch_add(1, std::memory_order_relaxed);
}

// Stops the watch and waits for its thread; the watch can't expire afterwards. Does nothing for a
// watch never started.
void stop_link_watch(link_watch& watch);
