// What the tests of the link and the server share: a link on files that stand in for the pipes.
#pragma once

#include "harness.h"
#include "repair_link.h"

#include <cstddef>
#include <cstdio>

// A link that reads what `input` holds and writes into a file of its own.
struct file_link {
    stream_handle in{std::tmpfile()};
    stream_handle out{std::tmpfile()};
    repair_link link{.in = in.get(), .out = out.get()};

    explicit file_link(const bytes& input = {}) {
        std::fwrite(input.data(), 1, input.size(), in.get());
        std::rewind(in.get());
    }

    // Every byte written to the link so far.
    bytes written() const {
        std::fflush(out.get());
        std::rewind(out.get());
        bytes all;
        char piece[4096];
        for (std::size_t got; (got = std::fread(piece, 1, sizeof piece, out.get())) != 0;) {
            all.append(piece, got);
        }
        return all;
    }
};
