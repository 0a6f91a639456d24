// The window listing of a calendar with its export to iCalendar beside a bare loop of the same
// calendarView GETs and JSON parsing, on one fixture calendar of generated events spread over
// five years (run by hand, Release build):
//   quillmere-graph-calendar-bench [events] [rounds]
// Defaults: 2,000 events, 3 rounds. Prints the seconds of both sides and their ratio
// (bare / provider; 1.0 means the listing costs nothing of its own).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "graph_fixture.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/graph/calendar.hpp"
#include "quillmere/graph/lib.hpp"

namespace {

using namespace quillmere;
using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::json::Value;

class Tokens final : public contracts::provider::TokenSource {
  public:
    contracts::provider::ProviderTask<std::string> access_token() override { co_return "bench"; }
    runtime::Task<void> discard_token(std::string) override { co_return; }
};

// Events spread evenly from 2021-01-01 over five years of 365 days; every fourth with an HTML
// body, every third with two attendees, every fifth with a reminder.
Value calendar_of(int events) {
    // The index alone decides every field, so two calls with the same count build equal calendars;
    // main relies on this when it generates the events a second time for the export timing.
    Value list = Value::array();
    const auto start = contracts::json::parse_rfc3339("2021-01-01T08:00:00Z").value();
    // The difference is held in whole hours (1,824 days = 43,776 h), so the division in the loop
    // truncates: 2,000 events lie 21 h apart. Taking off a day keeps the last start before
    // 2025-12-30T08:00Z, inside the queried window. With zero events the loop body, and so the
    // division, never runs.
    const auto span = std::chrono::days(1825) - std::chrono::hours(24);
    for (int i = 0; i < events; ++i) {
        const auto at = start + span / events * i;
        const auto end = at + std::chrono::minutes(45);
        auto text = [](contracts::json::UtcTime t) {
            std::string s =
                contracts::json::format_rfc3339(std::chrono::floor<std::chrono::seconds>(t));
            // Keeps the 19 characters of date and time, as in 2021-01-01T08:00:00, and drops the
            // zone suffix, because the zone travels in the separate timeZone member.
            return s.substr(0, 19) + ".0000000";
        };
        Value event = Value::object();
        event["id"] = "AAMkAGI2-bench-" + std::to_string(i) + "_=";
        event["changeKey"] = "EZbench" + std::to_string(i);
        event["iCalUId"] = "040000008200E00074C5B7101A82E008-bench-" + std::to_string(i);
        event["start"] = Value{{"dateTime", text(at)}, {"timeZone", "UTC"}};
        event["end"] = Value{{"dateTime", text(end)}, {"timeZone", "UTC"}};
        event["isAllDay"] = false;
        // iCalendar text values must escape both the comma and the semicolon.
        event["subject"] = "Overleg " + std::to_string(i) + ", kwartaal; planning";
        event["showAs"] = i % 7 == 0 ? "free" : "busy";
        event["type"] = "singleInstance";
        event["location"] = Value{{"displayName", "Kamer " + std::to_string(i % 12)}};
        if (i % 4 == 0)
            event["body"] = Value{{"contentType", "html"},
                                  {"content", "<html><body><p>Agenda <b>punt " + std::to_string(i) +
                                                  "</b></p><ul><li>een</li><li>twee</li></ul>"
                                                  "</body></html>"}};
        else
            event["body"] =
                Value{{"contentType", "text"}, {"content", "Agenda punt " + std::to_string(i)}};
        // The moduli overlap, so the shapes mix: event 12 has an HTML body and attendees but no
        // reminder, while event 60 has all three.
        if (i % 3 == 0)
            event["attendees"] = Value::array(
                {Value{{"emailAddress", Value{{"name", "Bo"}, {"address", "bo@example.test"}}},
                       {"type", "required"},
                       {"status", Value{{"response", "accepted"}}}},
                 Value{{"emailAddress", Value{{"name", "Cy"}, {"address", "cy@example.test"}}},
                       {"type", "optional"}}});
        if (i % 5 == 0) {
            event["isReminderOn"] = true;
            event["reminderMinutesBeforeStart"] = 15;
        }
        event["singleValueExtendedProperties"] = Value::array({Value{
            {"id", graph::calendar::kUidProperty}, {"value", "bench-" + std::to_string(i)}}});
        list.push_back(std::move(event));
    }
    // The id must stay equal to the one in the path built by bare_listing and in the RemoteRef in
    // main, since both sides address the calendar by it.
    return Value::array({Value{{"id", "C-bench"}, {"name", "Bench"}, {"events", std::move(list)}}});
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same GETs as the window listing (one calendarView per chunk, every next link) and the
// same JSON parsing, without any conversion.
std::size_t bare_listing(runtime::Runtime& rt, graph::GraphProvider& provider,
                         contracts::json::UtcTime from, contracts::json::UtcTime to) {
    // 1,825 days of 86,400 s. The window in main holds a leap day and so spans 1,826 days, which
    // makes two chunks: one full and one of a single day.
    constexpr std::chrono::seconds kChunk{157'680'000};
    auto view = graph::lib::endpoint_url(provider, {"me", "calendars", "C-bench", "calendarView"});
    std::size_t elements = 0;
    for (auto position = from; position < to;) {
        // Comparing the remaining time, not a sum, clips the last chunk exactly at the end of the
        // window.
        const auto chunk_end = to - position > kChunk ? position + kChunk : to;
        const std::string a = graph::calendar::rfc3339(position);
        const std::string b = graph::calendar::rfc3339(chunk_end);
        std::optional<net::Url> next =
            graph::lib::with_query(*view, {{"startDateTime", a},
                                           {"endDateTime", b},
                                           {"$top", "200"},
                                           {"$expand", graph::calendar::kUidExpand}});
        // Follows one chunk through its pages; next holds the URL still to be fetched and is empty
        // once a page brings no further link.
        while (next) {
            auto page = rt.block_on(graph::lib::get_json(provider, std::move(*next)));
            // Moving from an optional leaves it engaged, so without this reset the loop would not
            // end after the last page.
            next.reset();
            // Nothing in this program catches the exception, so a failed request ends the run
            // instead of yielding a time for a partial listing.
            if (!page)
                throw std::runtime_error(page.error().message());
            elements += page->at("value").size();
            // The link is used as received, with no query added, because a next link already
            // carries the parameters of the first request.
            if (auto link = page->find("@odata.nextLink"); link != page->end())
                next = net::Url::parse(link->get<std::string>()).value();
        }
        // The next chunk starts where this one ended, leaving no gap; the position reaches the end
        // of the window exactly and stops the loop.
        position = chunk_end;
    }
    return elements;
}

}  // namespace

int main(int argc, char** argv) {
    const int events = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    graph::testing::GraphFixture fixture;
    // OpenSSL takes its default CA file from this variable. It is set before the provider exists
    // and before any request, so that the fixture's certificate can be verified.
    net::testing::ScopedEnv trust("SSL_CERT_FILE", fixture.ca().ca_file.string());
    // Locals are destroyed in reverse order: the provider goes before the runtime whose executor
    // it was given, and the runtime before the fixture.
    runtime::Runtime rt;
    fixture.scenario(rt, Value{{"calendars", calendar_of(events)}}.dump());

    graph::GraphOptions options{.service_root = fixture.service_root()};
    auto made =
        graph::GraphProvider::new_full_access(rt.executor(), LocalId::from_row_id(7).value(),
                                              "bench-user", std::make_shared<Tokens>(), options);
    if (!made) {
        std::fprintf(stderr, "provider: %s\n", made.error().message().c_str());
        return 1;
    }
    // A reference into what made owns, so made has to stay alive for as long as provider is used.
    auto& provider = **made;
    const RemoteRef calendar{LocalId::from_row_id(7).value(), "C-bench", std::nullopt};
    const auto from = contracts::json::parse_rfc3339("2021-01-01T00:00:00Z").value();
    const auto to = contracts::json::parse_rfc3339("2026-01-01T00:00:00Z").value();

    // One untimed pass opens the connections both sides then reuse.
    bare_listing(rt, provider, from, to);

    double provider_seconds = 0;
    double bare_seconds = 0;
    std::size_t listed = 0;
    std::size_t parsed = 0;
    // Both sides run in every round, so a slow spell of the machine tends to touch both sums and
    // not just one.
    for (int round = 0; round < rounds; ++round) {
        auto started = std::chrono::steady_clock::now();
        auto page =
            rt.block_on(graph::calendar::list_window(provider, calendar, std::nullopt, from, to));
        // The clock is read before the result is checked. The page itself lives until the end of
        // the round, so freeing it falls in neither measurement, whereas bare_listing frees its
        // pages within its own time.
        provider_seconds += seconds_since(started);
        if (!page) {
            std::fprintf(stderr, "listing: %s\n", page.error().message().c_str());
            return 1;
        }
        // Overwritten, not summed: the printed counts are those of the last round, while the
        // seconds add up over all rounds.
        listed = page->changed.size();

        started = std::chrono::steady_clock::now();
        parsed = bare_listing(rt, provider, from, to);
        bare_seconds += seconds_since(started);
    }
    // The conversion alone, on the generated objects, to tell it from the requests.
    const Value generated = calendar_of(events)[0]["events"];
    // Started after the events are generated, so building them is not counted. The loop repeats
    // the export once per round, which makes its total comparable with provider_seconds: 2,000
    // events in 3 rounds are 6,000 conversions.
    auto started = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round)
        for (const Value& event : generated)
            if (!graph::calendar::event_to_ical(provider, event))
                return 1;
    const double export_seconds = seconds_since(started);

    std::printf("events listed and exported: %zu (bare loop parsed %zu) in %d rounds\n", listed,
                parsed, rounds);
    std::printf("window listing with export: %.3f s\n", provider_seconds);
    std::printf("bare GET and JSON loop:     %.3f s\n", bare_seconds);
    // For example, 1.2 s bare against 1.5 s for the provider prints 0.800; lower values mean more
    // time spent beyond the requests and parsing.
    std::printf("ratio (bare / provider):    %.3f\n", bare_seconds / provider_seconds);
    std::printf("export alone, no requests:  %.3f s\n", export_seconds);
    rt.shutdown();
    return 0;
}
