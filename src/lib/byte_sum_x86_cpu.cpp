// The x86 kernels' entries: which of them this processor can run, asked once of the processor
// itself. Compiled for the build's baseline, as the check must run on any x86 processor.
#include "byte_sum_kernels.h"

namespace {

bool has_sse2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse2");
}

bool has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

} // namespace

const kernel_functions sse2_functions = {has_sse2, sse2_sum_any, sse2_block_sums,
                                         sse2_differing_blocks};
const kernel_functions avx2_functions = {has_avx2, avx2_sum_any, avx2_block_sums,
                                         avx2_differing_blocks};
