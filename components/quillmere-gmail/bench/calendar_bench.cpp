// A generated Google calendar (2,000 weekly series in Europe/Amsterdam, three modified
// instances each, in the scripted Google service) listed and converted by the provider
// (GmailProvider::list_events: every page, series grouping, iCalendar text, the reader's check
// of each text, the checkpoint) beside a bare loop in the same program that sends the same GETs
// with the same HTTP client and parses each page's JSON, nothing more. Both take turns on the
// same service. Prints series per second of both and their ratio.
//
// Run by hand: build with -DQUILLMERE_BENCHMARKS=ON (Release), then
//   quillmere-gmail-calendar-bench [series] [rounds]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

#include "bench_provider.hpp"
#include "google_fixture.hpp"
#include "quillmere/gmail/calendar.hpp"
#include "quillmere/gmail/gmail_provider.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace {

using namespace quillmere;
using Json = contracts::json::Value;
using gmail::ProviderResult;
using gmail::ProviderTask;

Json seeded_calendar(int series) {
    const auto at = [](int day, int hour) {
        return Json{{"dateTime", fmt::format("2024-01-{:02}T{:02}:00:00+01:00", day, hour)},
                    {"timeZone", "Europe/Amsterdam"}};
    };
    Json events = Json::array();
    for (int s = 0; s < series; ++s) {
        const std::string id = fmt::format("s{:05}", s);
        const std::string uid = id + "@bench.test";
        events.push_back(Json{{"id", id},
                              {"iCalUID", uid},
                              {"summary", fmt::format("Series {}", s)},
                              {"description", "Weekly meeting\nwith notes"},
                              {"start", at(1, 9)},
                              {"end", at(1, 10)},
                              {"recurrence", Json::array({"RRULE:FREQ=WEEKLY;COUNT=20"})},
                              {"attendees", Json::array({Json{{"email", "a@example.org"},
                                                              {"responseStatus", "accepted"}}})},
                              {"reminders", Json{{"useDefault", true}}}});
        for (int i = 1; i <= 3; ++i)
            events.push_back(Json{{"id", fmt::format("{}_{}", id, i)},
                                  {"iCalUID", uid},
                                  {"recurringEventId", id},
                                  {"summary", fmt::format("Series {} (moved)", s)},
                                  {"originalStartTime", at(1 + 7 * i, 9)},
                                  {"start", at(1 + 7 * i, 11)},
                                  {"end", at(1 + 7 * i, 12)}});
    }
    Json calendar{{"id", "bench@group.calendar.google.com"},
                  {"summary", "Bench"},
                  {"accessRole", "owner"},
                  {"timeZone", "Europe/Amsterdam"},
                  {"events", std::move(events)}};
    return Json{{"calendars", Json::array({std::move(calendar)})}};
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same GETs the provider's listing sends, each page parsed, nothing converted.
runtime::Task<std::size_t> bare_listing(net::HttpClient& client, std::string origin) {
    std::size_t items = 0;
    std::string token;
    for (;;) {
        net::HttpRequest request;
        request.method = "GET";
        request.url = origin +
                      "/calendar/v3/calendars/bench%40group.calendar.google.com/events?"
                      "maxResults=2500&singleEvents=false&showDeleted=true" +
                      (token.empty() ? "" : "&pageToken=" + token);
        request.headers.push_back({"Authorization", "Bearer bench-token"});
        auto response = co_await client.send(std::move(request));
        if (!response || response->status != 200)
            throw std::runtime_error("bare listing failed");
        auto page = contracts::json::parse_value(response->body);
        if (!page)
            throw std::runtime_error("bare listing: bad JSON");
        items += (*page)["items"].size();
        if (!page->contains("nextPageToken"))
            co_return items;
        token = (*page)["nextPageToken"].get<std::string>();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int series = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    gmail::testing::GoogleFixture fixture;
    net::testing::ScopedEnv trust("SSL_CERT_FILE", fixture.ca().ca_file.string());
    runtime::Runtime rt;
    fixture.scenario(rt, seeded_calendar(series));
    const std::string& o = fixture.origin();
    gmail::GmailOptions options{.origins = {o, o, o, o}};
    auto provider = gmail::GmailProvider::create(
                        rt.executor(), contracts::identity::LocalId::from_row_id(1).value(),
                        std::make_shared<gmail::bench::FixedToken>(),
                        std::make_shared<gmail::bench::MemoryState>(), options)
                        .value();
    net::HttpClient client(rt.executor());
    const contracts::identity::RemoteRef calendar{
        provider->account_id(), "bench@group.calendar.google.com", {}};
    double provider_seconds = 0;
    double bare_seconds = 0;
    for (int round = 0; round < rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        auto listed = rt.block_on(
            provider->list_events(calendar, std::nullopt, contracts::provider::all_time()));
        provider_seconds += seconds_since(start);
        if (!listed || listed->changed.size() != static_cast<std::size_t>(series))
            throw std::runtime_error("provider listing failed");
        start = std::chrono::steady_clock::now();
        const std::size_t items = rt.block_on(bare_listing(client, o));
        bare_seconds += seconds_since(start);
        if (items != static_cast<std::size_t>(series) * 4)
            throw std::runtime_error("bare listing incomplete");
    }
    const double provider_rate = series * rounds / provider_seconds;
    const double bare_rate = series * rounds / bare_seconds;
    std::printf(
        "series %d x %d rounds: provider %.0f series/s (%.2f s), bare loop %.0f series/s "
        "(%.2f s), ratio %.2f\n",
        series, rounds, provider_rate, provider_seconds / rounds, bare_rate, bare_seconds / rounds,
        provider_rate / bare_rate);
    rt.shutdown();
    return 0;
}
