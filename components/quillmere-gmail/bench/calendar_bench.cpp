// A generated Google calendar (2,000 weekly series in Europe/Amsterdam, three modified
// instances each, in the scripted Google service) listed and converted by the provider
// (GmailProvider::list_events: every page, series grouping, iCalendar text, the reader's check
// of each text, the checkpoint) beside a bare loop in the same program that sends the same GETs
// with the same HTTP client and parses each page's JSON, nothing more. Both take turns on the
// same service, in alternating order, after one listing of each that is not counted (it loads
// the zone rules and grows the heaps); see main for how the listings are kept apart. Prints
// series per second of both and their ratio, with the spread of the rounds' own ratios.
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
#include <thread>
#include <vector>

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
    const auto token = std::make_shared<gmail::bench::FixedToken>();
    const auto state = std::make_shared<gmail::bench::MemoryState>();
    const auto account = contracts::identity::LocalId::from_row_id(1).value();
    const contracts::identity::RemoteRef calendar{account, "bench@group.calendar.google.com", {}};
    // Each listing has a provider or client, and with it a connection, of its own: the service
    // answers each connection on a thread of its own, and a connection kept for the whole run
    // could hold one side on a slower thread throughout. Each listing also begins after a pause,
    // so that what the one before leaves running in the background (the provider frees its last
    // pages on a thread of its own) is not counted in it.
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    const auto provider_round = [&] {
        pause();
        auto provider =
            gmail::GmailProvider::create(rt.executor(), account, token, state, options).value();
        const auto start = std::chrono::steady_clock::now();
        auto listed = rt.block_on(
            provider->list_events(calendar, std::nullopt, contracts::provider::all_time()));
        const double seconds = seconds_since(start);
        if (!listed || listed->changed.size() != static_cast<std::size_t>(series))
            throw std::runtime_error("provider listing failed");
        return seconds;
    };
    const auto bare_round = [&] {
        pause();
        net::HttpClient client(rt.executor());
        const auto start = std::chrono::steady_clock::now();
        const std::size_t items = rt.block_on(bare_listing(client, o));
        const double seconds = seconds_since(start);
        if (items != static_cast<std::size_t>(series) * 4)
            throw std::runtime_error("bare listing incomplete");
        return seconds;
    };
    // The first listing of each loads the zone rules and grows the heaps: it is not counted.
    const double first_provider = provider_round();
    const double first_bare = bare_round();
    double provider_seconds = 0;
    double bare_seconds = 0;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        // Turns alternate, so neither side always follows the other.
        double p = 0;
        double b = 0;
        if (round % 2 == 0) {
            p = provider_round();
            b = bare_round();
        } else {
            b = bare_round();
            p = provider_round();
        }
        provider_seconds += p;
        bare_seconds += b;
        ratios.push_back(b / p);
    }
    std::ranges::sort(ratios);
    const double provider_rate = series * rounds / provider_seconds;
    const double bare_rate = series * rounds / bare_seconds;
    std::printf(
        "series %d x %d rounds: provider %.0f series/s (%.3f s), bare loop %.0f series/s "
        "(%.3f s), ratio %.2f (rounds %.2f-%.2f, median %.2f); first listing not counted: "
        "provider %.3f s, bare loop %.3f s\n",
        series, rounds, provider_rate, provider_seconds / rounds, bare_rate, bare_seconds / rounds,
        provider_rate / bare_rate, ratios.front(), ratios.back(), ratios[ratios.size() / 2],
        first_provider, first_bare);
    rt.shutdown();
    return 0;
}
