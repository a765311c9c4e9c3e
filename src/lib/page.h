// The page that memory for reads and writes is laid out by: every I/O buffer is aligned to one
// and made of whole ones (allocate_io_buffer), and each span of a scan or a checksum run starts
// on one, where the system copies fastest.
#pragma once

#include <cstddef>

constexpr std::size_t page_size = 4096;

// `n` rounded up to a whole number of pages.
constexpr std::size_t round_to_page(std::size_t n) {
    return (n + page_size - 1) / page_size * page_size;
}
