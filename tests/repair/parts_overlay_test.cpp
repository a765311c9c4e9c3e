// The copy seen through a parts stream, against the model's apply: every byte where the records,
// the copy and the zero bytes past its end put it, read whole, in pieces, and after going back.
#include "parts_overlay.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct overlay_case {
    const char* what;
    bytes copy;
    bytes parts; // a parts stream, well-formed
    std::uint32_t size;
};

bytes record(std::uint32_t offset, const bytes& data) {
    return le32(offset) + data;
}

// What the real apply leaves: the records written, then the length given.
bytes applied(const overlay_case& c) {
    bytes view = apply_parts(c.copy, c.parts);
    view.resize(c.size, '\0');
    return view;
}

std::vector<overlay_case> cases() {
    const bytes copy = random_bytes(100, 91);
    const bytes a = random_bytes(10, 92);
    const bytes b = random_bytes(10, 93);
    return {
        {"no record, the same length", copy, le32(10), 100},
        {"no record, cut", copy, le32(10), 95},
        {"no record, extended with zero bytes", copy, le32(10), 130},
        {"records inside", copy, le32(10) + record(0, a) + record(50, b), 100},
        {"adjacent records", copy, le32(10) + record(20, a) + record(30, b), 100},
        {"a final partial record past the end", copy, le32(10) + record(100, "xyz"), 103},
        {"a record past a gap of zero bytes", copy, le32(10) + record(120, a), 130},
        {"a record cut by the length", copy, le32(10) + record(90, a), 95},
        {"an empty copy", "", le32(10) + record(0, a) + record(10, b) + record(20, "q"), 21},
        {"an empty view", copy, le32(10) + record(0, a), 0},
    };
}

struct opened_case {
    stream_handle copy{};
    stream_handle parts{};
    parts_overlay overlay{};
};

opened_case open_case(const overlay_case& c) {
    opened_case opened{.copy = stream_handle(std::tmpfile()),
                       .parts = stream_handle(std::tmpfile())};
    std::fwrite(c.copy.data(), 1, c.copy.size(), opened.copy.get());
    std::fwrite(c.parts.data(), 1, c.parts.size(), opened.parts.get());
    std::fflush(opened.copy.get());
    std::rewind(opened.parts.get());
    opened.overlay = {.copy = opened.copy.get(),
                      .copy_size = c.copy.size(),
                      .parts = start_parts_reader(opened.parts.get(), c.parts.size()),
                      .size = c.size};
    return opened;
}

// Reads `length` bytes (or to the end) from `offset`, in reads of `step` bytes.
bytes read_at(parts_overlay& overlay, std::uint64_t offset, std::size_t length, std::size_t step) {
    seek_overlay(overlay, offset);
    bytes got;
    std::vector<unsigned char> buffer(step);
    while (got.size() < length) {
        const read_outcome read =
            read_overlay(overlay, buffer.data(), std::min(step, length - got.size()));
        EXPECT_EQ(read.error, 0);
        got.append(reinterpret_cast<const char*>(buffer.data()), read.got);
        if (read.got == 0) {
            break;
        }
    }
    return got;
}

TEST(read_overlay, reads_the_copy_as_the_apply_would_leave_it) {
    for (const overlay_case& c : cases()) {
        const bytes expected = applied(c);
        for (const std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
            opened_case opened = open_case(c);
            EXPECT_TRUE(read_at(opened.overlay, 0, 1000, step) == expected)
                << c.what << ", reads of " << step;
        }
    }
}

// Pieces read in any order, back and forth, hold the bytes at their offsets: a read that goes
// back starts the records over.
TEST(read_overlay, reads_pieces_at_any_offset_in_any_order) {
    for (const overlay_case& c : cases()) {
        const bytes expected = applied(c);
        opened_case opened = open_case(c);
        for (const std::size_t offset : {95u, 0u, 55u, 25u, 100u, 5u, 122u, 48u, 0u}) {
            const bytes want = offset < expected.size() ? expected.substr(offset, 9) : bytes();
            EXPECT_TRUE(read_at(opened.overlay, offset, 9, 4) == want)
                << c.what << ", at " << offset;
        }
    }
}

} // namespace
