// What both platform files share: the name of the temporary file that a signal must delete, and
// the size of the I/O buffer, aligned to a page (page.h). Included by platform_posix.cpp and
// platform_windows.cpp only.
#pragma once

#include "page.h"

#include <atomic>
#include <cstddef>
#include <string>

// The temporary file goes into the parts file's folder, so that the final rename never crosses
// file systems, under a short name of its own, so that a parts-file name that is as long as the
// system allows still leaves room for it.
inline constexpr const char* temp_stem = ".talmerex-";

// What a signal handler must act on: the temporary file that it deletes, in the characters that
// the system's delete takes, or the text it writes. The handler reads only the pointer, which is
// published once the name is complete and withdrawn before the name goes, so it never sees a
// half-made one. Where signals can be held back, both happen while they are.
template <class Char>
struct pending_name {
    std::atomic<const Char*> pointer{nullptr};
    std::basic_string<Char> storage;

    void publish(const std::basic_string<Char>* name) {
        if (name) {
            storage = *name;
            pointer.store(storage.c_str());
        } else {
            pointer.store(nullptr);
            storage.clear();
        }
    }
};

// Whole pages, so that nothing else shares the last one; 0 when `size` can't be rounded up.
inline std::size_t io_buffer_rounded(std::size_t size) {
    const std::size_t rounded = size == 0 ? page_size : round_to_page(size);
    return rounded < size ? 0 : rounded;
}
