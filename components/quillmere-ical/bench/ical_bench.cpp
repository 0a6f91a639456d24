// The readers' cost: parsing 1,000 generated event resources and writing their comparison form
// (texts and preserved lines), beside a bare unfold-and-split of the same bytes. Prints events
// per second for both and their ratio.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "quillmere/ical/comparison.hpp"
#include "quillmere/ical/content.hpp"

namespace {

using namespace quillmere::ical;

// Builds one set of in-memory calendar texts and times two ways of consuming it, so both rates
// come from the same input. Each benchmark publishes its rate as the counter events_per_second;
// RateReporter stores that counter by benchmark name while the usual console table is printed, and
// main turns the two stored rates into the closing summary. The counter key and the benchmark
// function names are repeated as strings, so they must change together.
constexpr int kEvents = 1000;

// The static is filled on the first call and shared by both benchmarks. They call this before
// their timed loops, which keeps generation out of the measurement. Each text must parse, because
// ReadersAndComparisonForm uses the result directly.
const std::vector<std::string>& resources() {
    static const std::vector<std::string> set = [] {
        std::vector<std::string> out;
        for (int i = 0; i < kEvents; ++i) {
            std::string t =
                "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//EN\r\nBEGIN:VEVENT\r\n";
            t += fmt::format("UID:bench-{}@example.test\r\nDTSTAMP:20250101T000000Z\r\n", i);
            // Days stop at 28 so that the date exists in every month; i = 13 gives
            // 20250214T110000.
            t += fmt::format("DTSTART;TZID=Europe/Berlin:2025{:02}{:02}T{:02}0000\r\n", 1 + i % 12,
                             1 + i % 28, 8 + i % 10);
            t += "DURATION:PT1H\r\n";
            t += fmt::format(
                "SUMMARY:Overleg nummer {} over de planning van het kwartaal en de "
                "begroting\r\n",
                i);
            // The doubled backslashes put two-character TEXT escapes into the value instead of
            // real line breaks, so DESCRIPTION stays one content line.
            t += "DESCRIPTION:Agenda:\\n1. Opening\\n2. Stand van zaken\\n3. Rondvraag\\, "
                 "sluiting\r\n";
            t += "LOCATION:Zaal 3\r\nORGANIZER;CN=Anna de Vries:mailto:anna@example.test\r\n";
            for (int a = 0; a < 3; ++a)
                t += fmt::format(
                    "ATTENDEE;CN=Deelnemer {};PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:d{}@"
                    "example.test\r\n",
                    a, a);
            // Holds for i = 0, 3, ... 999, which makes 334 of the 1,000 events recurring.
            if (i % 3 == 0)
                t += "RRULE:FREQ=WEEKLY;COUNT=10;BYDAY=MO\r\nEXDATE;TZID=Europe/"
                     "Berlin:20251201T090000\r\n";
            t += "X-COLOUR:teal\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\n"
                 "DESCRIPTION:Herinnering\r\nEND:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
            out.push_back(std::move(t));
        }
        return out;
    }();
    return set;
}

void ReadersAndComparisonForm(benchmark::State& state) {
    const auto& set = resources();
    for (auto _ : state) {
        for (const auto& text : set) {
            auto parsed = transfer::parse_event_calendar(text, utc_zone());
            auto texts = transfer::write_event_json(parsed->events);
            auto lines = transfer::check_series_transferable(*parsed);
            benchmark::DoNotOptimize(texts);
            benchmark::DoNotOptimize(lines);
        }
    }
    // One iteration walks the whole set, so the library multiplies kEvents by the iteration count
    // and divides by the elapsed time.
    state.counters["events_per_second"] = benchmark::Counter(
        static_cast<double>(kEvents), benchmark::Counter::kIsIterationInvariantRate);
}

void BareUnfoldAndSplit(benchmark::State& state) {
    const auto& set = resources();
    for (auto _ : state) {
        for (const auto& text : set) {
            const std::string unfolded = content::unfold(text);
            std::vector<std::string_view> lines;
            std::string_view rest = unfolded;
            while (!rest.empty()) {
                const auto nl = rest.find('\n');
                lines.push_back(rest.substr(0, nl));
                // Must leave before remove_prefix: npos + 1 wraps to 0, which would remove nothing
                // and repeat the same tail forever.
                if (nl == std::string_view::npos)
                    break;
                rest.remove_prefix(nl + 1);
            }
            benchmark::DoNotOptimize(lines);
        }
    }
    state.counters["events_per_second"] = benchmark::Counter(
        static_cast<double>(kEvents), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(ReadersAndComparisonForm)->Unit(benchmark::kMillisecond);
BENCHMARK(BareUnfoldAndSplit)->Unit(benchmark::kMillisecond);

class RateReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            auto it = run.counters.find("events_per_second");
            // The counter is already a finished rate here; a repeated run of the same name
            // overwrites the earlier one.
            if (it != run.counters.end())
                rates[run.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double readers = reporter.rates["ReadersAndComparisonForm"];
    const double bare = reporter.rates["BareUnfoldAndSplit"];
    // A benchmark left out by a command-line filter has no entry, so operator[] yields 0 and the
    // summary is skipped, which also avoids dividing by zero.
    if (readers > 0 && bare > 0) {
        fmt::print("readers and comparison form: {:.0f} events/s\n", readers);
        fmt::print("bare unfold and split:       {:.0f} events/s\n", bare);
        fmt::print("ratio (bare / readers):      {:.1f}\n", bare / readers);
    }
    benchmark::Shutdown();
    return 0;
}
