// The x86 kernels' entries where the build's target is no x86 processor: neither kernel exists,
// and the portable one does every sum.
#include "byte_sum_kernels.h"

const kernel_functions sse2_functions{};
const kernel_functions avx2_functions{};
