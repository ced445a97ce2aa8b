// Serving one request for the largest embedded page file: resolve, decode, sniff.
#include "assets.hpp"
#include "brotli_decode.hpp"
#include "serving.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

// Decodes every entry once and keeps the one with the largest decoded size. Entries that do not
// decode are skipped, and if none decodes, the first entry is returned.
const lumeno::AssetEntry& largestEntry() {
    const lumeno::AssetTable& table = lumeno::embeddedAssets();
    const lumeno::AssetEntry* largest = &table.entries.front();
    std::size_t largestSize = 0;
    for (const lumeno::AssetEntry& entry : table.entries) {
        const auto decoded = lumeno::brotliDecode(entry.compressed);
        if (decoded && decoded->size() > largestSize) {
            largestSize = decoded->size();
            largest = &entry;
        }
    }
    return *largest;
}

// Each iteration serves the same origin-plus-key address in full. bytes keeps the last body size,
// so throughput is iterations × decoded size. The label shows compressed -> decoded sizes for the
// chosen key.
void BM_ServeLargestPageFile(benchmark::State& state) {
    const lumeno::AssetEntry& entry = largestEntry();
    const std::string address = std::string(lumeno::kPageOrigin) + std::string(entry.key);
    std::size_t bytes = 0;
    for (auto _ : state) {
        lumeno::ServedResponse response = lumeno::serveRequest(lumeno::embeddedAssets(), address);
        bytes = response.body.size();
        benchmark::DoNotOptimize(response.body.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    state.SetLabel(std::string(entry.key) + ", " + std::to_string(entry.compressed.size()) + " -> " +
                   std::to_string(bytes) + " bytes");
}
BENCHMARK(BM_ServeLargestPageFile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
