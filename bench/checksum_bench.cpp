// Throughput of the block checksum in bytes per second, over blocks that sit in the cache: the
// public block_checksum at the sizes users pick, each sum kernel on its own, and the comparison of
// many small blocks at a time with their stored checksums that the scan uses.
#include "block_scan.h"
#include "byte_sum.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

std::vector<unsigned char> random_block(std::size_t length) {
    std::mt19937 generator(42);
    std::vector<unsigned char> data(length);
    for (unsigned char& byte : data) {
        byte = static_cast<unsigned char>(generator());
    }
    return data;
}

void block_checksum_bench(benchmark::State& state) {
    const auto length = static_cast<std::size_t>(state.range(0));
    const std::vector<unsigned char> data = random_block(length);
    for (auto _ : state) {
        benchmark::DoNotOptimize(block_checksum(data.data(), data.size()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(block_checksum_bench)->Name("block_checksum")->RangeMultiplier(16)->Range(4, 1 << 20);

void kernel_bench(benchmark::State& state, sum_kernel kernel) {
    if (!sum_kernel_available(kernel)) {
        state.SkipWithError("kernel not available here");
        return;
    }
    const auto length = static_cast<std::size_t>(state.range(0));
    const std::vector<unsigned char> data = random_block(length);
    for (auto _ : state) {
        benchmark::DoNotOptimize(signed_byte_sum(kernel, data.data(), data.size()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(kernel_bench, portable, sum_kernel::portable)->Arg(4096)->Arg(256 << 10);
BENCHMARK_CAPTURE(kernel_bench, sse2, sum_kernel::sse2)->Arg(4096)->Arg(256 << 10);
BENCHMARK_CAPTURE(kernel_bench, avx2, sum_kernel::avx2)->Arg(4096)->Arg(256 << 10);

// The small blocks of a 64 KiB span compared with their stored checksums, as the scan does: all
// of them match, so that only the sums and the comparison count.
void differing_blocks_bench(benchmark::State& state) {
    const auto block_size = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t span = 64 * 1024;
    const std::vector<unsigned char> data = random_block(span);
    const std::size_t count = span / block_size;
    std::vector<std::uint32_t> sums(count);
    const sum_kernel kernel = best_sum_kernel();
    signed_block_sums(kernel, data.data(), block_size, count, sums.data());
    std::vector<unsigned char> stored(4 * count);
    for (std::size_t i = 0; i < count; ++i) {
        put_le32(stored.data() + 4 * i, sums[i]);
    }
    std::vector<std::uint64_t> differ(differ_mask_words(count));
    for (auto _ : state) {
        benchmark::DoNotOptimize(find_differing_blocks(kernel, data.data(), block_size, count,
                                                       stored.data(), differ.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(count * block_size));
}
BENCHMARK(differing_blocks_bench)
    ->Name("find_differing_blocks")
    ->Arg(1)
    ->Arg(3)
    ->Arg(4)
    ->Arg(8)
    ->Arg(64)
    ->Arg(4096);

} // namespace

BENCHMARK_MAIN();
