// What a refused body costs: 33,000,000 empty elements (132 MB, under the 128 MiB transport
// bound) and one element with 8,000,000 attributes, read with the bounds of the SOAP reader.
// "peak_rss_mib" is the process's peak resident size after the run, the body's own bytes
// ("body_mib") included, and "added_mib" what the reads added to the peak the body had reached;
// run one benchmark per process (--benchmark_filter) to read them for that benchmark alone.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "quillmere/xml/xml.hpp"

namespace {

using namespace quillmere;

constexpr xml::Limits kSoapLimits{.max_elements = 500'000, .max_depth = 64};

struct Ignore final : xml::EventHandler {
    bool start(const xml::StartElement&) override { return true; }
    bool text(std::string_view) override { return true; }
    bool end(const xml::EndElement&) override { return true; }
};

const std::string& many_elements() {
    static const std::string body = [] {
        std::string out = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">";
        constexpr std::size_t kElements = 33'000'000;
        out.reserve(out.size() + kElements * 4 + 16);
        for (std::size_t i = 0; i < kElements; ++i)
            out += "<a/>";
        out += "</s:Envelope>";
        return out;
    }();
    return body;
}

const std::string& many_attributes() {
    static const std::string body = [] {
        std::string out = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><a";
        constexpr std::size_t kAttributes = 8'000'000;
        out.reserve(out.size() + kAttributes * 13 + 32);
        for (std::size_t i = 0; i < kAttributes; ++i)
            out += " a" + std::to_string(i) + "=''";
        out += "/></s:Envelope>";
        return out;
    }();
    return body;
}

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void refuse(benchmark::State& state, const std::string& body) {
    const double before = peak_rss_mib();
    Ignore handler;
    for (auto _ : state) {
        auto walked = xml::walk(body, kSoapLimits, handler);
        if (walked || walked.error().kind != xml::ErrorKind::Limits)
            state.SkipWithError("not refused for its bounds");
        benchmark::DoNotOptimize(walked);
    }
    state.counters["body_mib"] = static_cast<double>(body.size()) / (1024.0 * 1024.0);
    state.counters["peak_rss_mib"] = peak_rss_mib();
    // What the reads added to the peak the body and its making had reached.
    state.counters["added_mib"] = peak_rss_mib() - before;
}

void BM_RefuseManyElements(benchmark::State& state) {
    refuse(state, many_elements());
}
BENCHMARK(BM_RefuseManyElements)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RefuseManyAttributes(benchmark::State& state) {
    refuse(state, many_attributes());
}
BENCHMARK(BM_RefuseManyAttributes)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
