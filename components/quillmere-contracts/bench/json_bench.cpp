// Parsing into the value tree (run by hand): one object with many members, the shape of a large
// server answer keyed by id.

#include <benchmark/benchmark.h>

#include <string>

#include "quillmere/contracts/json/value.hpp"

namespace {

std::string wide_object(std::int64_t members) {
    std::string text = "{";
    for (std::int64_t i = 0; i < members; ++i) {
        if (i != 0)
            text += ',';
        text += "\"member-" + std::to_string(i) + "\":" + std::to_string(i);
    }
    return text + "}";
}

void ParseWideObject(benchmark::State& state) {
    const auto members = state.range(0);
    const std::string text = wide_object(members);
    for (auto _ : state) {
        auto value = quillmere::contracts::json::parse_value(text);
        if (!value || static_cast<std::int64_t>(value->size()) != members) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations() * members);
}

BENCHMARK(ParseWideObject)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
