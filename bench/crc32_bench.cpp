// CRC-32 throughput in bytes per second for each method, on one block of the
// reader's size (65536 bytes) and on 16 MiB. Run: build/bench/crc32_bench
#include "crc32.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

using Method = std::uint32_t (*)(std::uint32_t, const void*, std::size_t) noexcept;

// Fills the block with a fixed arithmetic pattern, so every method and every run hashes the same
// bytes without reading a file or a random source.
std::vector<unsigned char> input(std::size_t size) {
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(i * 131 + 17);
    }
    return bytes;
}

void run(benchmark::State& state, Method method) {
    // The input is built before the timed loop, so only the CRC calls are measured.
    const std::vector<unsigned char> bytes = input(static_cast<std::size_t>(state.range(0)));
    std::uint32_t crc_register = jorvel::jfv::k_crc32_preset;
    for (auto _ : state) {
        // Each call starts from the previous result, so the calls form one dependency chain;
        // DoNotOptimize keeps that value live so the loop cannot be dropped.
        crc_register = method(crc_register, bytes.data(), bytes.size());
        benchmark::DoNotOptimize(crc_register);
    }
    // At 65536 bytes and 1000 iterations this records 65,536,000 bytes, from which the library
    // reports bytes per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void bytewise(benchmark::State& state) { run(state, jorvel::jfv::crc32_update_bytewise); }
void slicing_by_8(benchmark::State& state) { run(state, jorvel::jfv::crc32_update_slicing_by_8); }
void clmul(benchmark::State& state) {
    // Marks the benchmark skipped instead of timing a method this CPU cannot run; the other three
    // still run.
    if (!jorvel::jfv::crc32_clmul_available()) {
        state.SkipWithError("no carry-less multiplication on this CPU");
        return;
    }
    run(state, jorvel::jfv::crc32_update_clmul);
}
// What the reader and the writer call.
void dispatched(benchmark::State& state) { run(state, jorvel::jfv::crc32_update); }

// 16 << 20 is 16,777,216 bytes.
BENCHMARK(bytewise)->Arg(65536)->Arg(16 << 20);
BENCHMARK(slicing_by_8)->Arg(65536)->Arg(16 << 20);
BENCHMARK(clmul)->Arg(65536)->Arg(16 << 20);
BENCHMARK(dispatched)->Arg(65536)->Arg(16 << 20);

} // namespace

BENCHMARK_MAIN();
