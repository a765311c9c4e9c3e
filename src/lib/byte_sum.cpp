// The public sums of byte_sum.h and the choice among the kernels: one table, in the order of
// sum_kernel, from which every public sum function takes the kernel it is asked for, and the block
// checksum the fastest one.
#include "byte_sum.h"

#include "byte_sum_kernels.h"

#include <iterator>

namespace {

struct kernel_entry {
    sum_kernel kernel;
    const char* name;
    const kernel_functions* functions;
};

// Every kernel, in the order of sum_kernel, from the slowest to the fastest.
constexpr kernel_entry kernels[] = {
    {sum_kernel::portable, "portable", &portable_functions},
    {sum_kernel::sse2, "sse2", &sse2_functions},
    {sum_kernel::avx2, "avx2", &avx2_functions},
};

constexpr bool in_enum_order() {
    for (std::size_t i = 0; i < std::size(kernels); ++i) {
        if (kernels[i].kernel != static_cast<sum_kernel>(i)) {
            return false;
        }
    }
    return true;
}
static_assert(in_enum_order(), "kernels[k] must be the entry of sum_kernel k");

const kernel_functions& functions(sum_kernel kernel) {
    return *kernels[static_cast<std::size_t>(kernel)].functions;
}

} // namespace

const char* sum_kernel_name(sum_kernel kernel) {
    return kernels[static_cast<std::size_t>(kernel)].name;
}

bool sum_kernel_available(sum_kernel kernel) {
    return functions(kernel).available && functions(kernel).available();
}

sum_kernel best_sum_kernel() {
    static const sum_kernel best = [] {
        auto fastest = sum_kernel::portable;
        for (std::size_t i = 0; i < std::size(kernels); ++i) {
            if (sum_kernel_available(static_cast<sum_kernel>(i))) {
                fastest = static_cast<sum_kernel>(i);
            }
        }
        return fastest;
    }();
    return best;
}

std::int32_t block_checksum(const unsigned char* bytes, std::size_t length) {
    return static_cast<std::int32_t>(signed_byte_sum(best_sum_kernel(), bytes, length));
}

std::uint32_t signed_byte_sum(sum_kernel kernel, const unsigned char* bytes, std::size_t length) {
    return functions(kernel).sum(bytes, length);
}

void signed_block_sums(sum_kernel kernel, const unsigned char* bytes, std::size_t block_size,
                       std::size_t count, std::uint32_t* sums) {
    functions(kernel).block_sums(bytes, block_size, count, sums);
}

bool find_differing_blocks(sum_kernel kernel, const unsigned char* bytes, std::size_t block_size,
                           std::size_t count, const unsigned char* stored, std::uint64_t* differ) {
    return functions(kernel).differing_blocks(bytes, block_size, count, stored, differ);
}
