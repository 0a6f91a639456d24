// The cost of the contacts and tasks listings: 5,000 persons and 2,000 tasks (two lists) of the
// scripted Google service, listed and converted by the provider, beside a bare loop of the
// same GETs (same pages, same tokens) and JSON parsing, in one run. Rounds alternate; the
// medians are printed with their ratio (bare time / provider time).
//
// Usage: quillmere-gmail-pim-bench [rounds]

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_provider.hpp"
#include "google_fixture.hpp"
#include "quillmere/gmail/contacts.hpp"
#include "quillmere/gmail/gmail_provider.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/gmail/tasks.hpp"

namespace {

using namespace quillmere;
using gmail::Json;
using Clock = std::chrono::steady_clock;

// At the 1,000 persons per page that main's URL asks for, the contacts take at least five
// requests.
constexpr int kPersons = 5000;
// At 100 tasks per page each list takes at least ten requests, so the tasks cost more round trips
// than the contacts though there are fewer of them.
constexpr int kTasksPerList = 1000;

// Depends on no clock and no random value, so each call builds the same data. main relies on this
// when it calls seed again to time the conversions alone.
Json seed() {
    Json people = Json::array();
    for (int i = 0; i < kPersons; ++i) {
        const std::string n = std::to_string(i);
        // The company name holds a comma and the biography a line break, characters that vCard
        // text has to escape, so the conversion is measured with that work in it.
        people.push_back(Json{
            {"resourceName", "people/c" + n},
            {"etag", "%EgUBAi43PRoEAQIFByIM" + n},
            {"names", Json::array({Json{{"displayName", "Person Number " + n},
                                        {"familyName", "Number " + n},
                                        {"givenName", "Person"}}})},
            {"emailAddresses",
             Json::array({Json{{"type", "home"}, {"value", "p" + n + "@example.test"}},
                          Json{{"type", "work"}, {"value", "p" + n + "@work.example"}}})},
            {"phoneNumbers", Json::array({Json{{"type", "mobile"}, {"value", "+31 6 " + n}}})},
            {"addresses", Json::array({Json{{"type", "home"},
                                            {"streetAddress", n + " Main Street"},
                                            {"city", "Utrecht"},
                                            {"postalCode", "3511 AA"},
                                            {"country", "Netherlands"}}})},
            {"organizations", Json::array({Json{{"name", "Example, Inc."}, {"title", "Buyer"}}})},
            {"biographies", Json::array({Json{{"value", "Met at the fair.\nTwice."}}})},
        });
    }
    Json lists = Json::array();
    for (const char* id : {"L1", "L2"}) {
        Json tasks = Json::array();
        for (int i = 0; i < kTasksPerList; ++i) {
            const std::string n = std::to_string(i);
            // The list id is part of the task id, as in "L1-t0" and "L2-t0", which keeps ids
            // distinct across the two lists.
            Json task{{"id", std::string(id) + "-t" + n},
                      {"title", "Task " + n + " of the list"},
                      {"notes", "First line\nSecond line, with a comma"},
                      {"due", "2026-12-31T00:00:00.000Z"}};
            // i = 0, 3, up to 999 makes 334 completed tasks in each list. They are part of the
            // expected count, so the bare URL has to ask for completed tasks as well.
            if (i % 3 == 0) {
                task["status"] = "completed";
                task["completed"] = "2026-12-03T10:00:00.000Z";
            }
            tasks.push_back(std::move(task));
        }
        lists.push_back(Json{{"id", id}, {"title", id}, {"tasks", std::move(tasks)}});
    }
    return Json{{"people", std::move(people)}, {"tasklists", std::move(lists)}};
}

// The same requests as the provider's listings, each page parsed; the item count.
runtime::Task<std::size_t> bare_listing(net::HttpClient& client, std::string first_url,
                                        std::string member) {
    std::size_t items = 0;
    std::string token;
    while (true) {
        net::HttpRequest request;
        // The first URL already has a query, so the page token can be appended with an ampersand.
        // The first request goes without one.
        request.url = first_url + (token.empty() ? "" : "&pageToken=" + token);
        request.headers.push_back({"Authorization", "Bearer bench-token"});
        // Goes straight to the scripted service, so no proxy adds its own time to the bare figure.
        request.proxy = net::ProxyMode::None;
        auto response = co_await client.send(std::move(request));
        if (!response || response->status != 200)
            throw std::runtime_error("bare request failed");
        auto page = contracts::json::parse_value(response->body);
        if (!page)
            throw std::runtime_error("bare page does not parse");
        // A page without the member counts as no items, and the paging still goes on if it names a
        // next page.
        if (page->contains(member))
            items += (*page)[member].size();
        if (!page->contains("nextPageToken"))
            break;
        token = (*page)["nextPageToken"].get<std::string>();
    }
    co_return items;
}

// Takes a copy because it sorts, which leaves the caller's values in round order. With an even
// number it returns the upper of the two middle values: 1, 2, 3, 4 give 3. The list must not be
// empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Other load on the machine can only lengthen a round, so the shortest one is the least disturbed.
// The list must not be empty.
double fastest(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    gmail::testing::GoogleFixture fixture;
    net::testing::ScopedEnv trust("SSL_CERT_FILE", fixture.ca().ca_file.string());
    runtime::Runtime rt;
    fixture.scenario(rt, seed());
    const std::string o = fixture.origin();
    gmail::GmailOptions options{.origins = {o, o, o, o}};
    auto provider = gmail::GmailProvider::create(
                        rt.executor(), contracts::identity::LocalId::from_row_id(1).value(),
                        std::make_shared<gmail::bench::FixedToken>(),
                        std::make_shared<gmail::bench::MemoryState>(), options)
                        .value();
    net::HttpClient client(rt.executor());
    // The provider's own listing request, fields and all.
    std::string fields;
    // Only commas are percent-encoded, so "a,b" becomes "a%2Cb"; every other character is passed
    // on as it is.
    for (const char c : gmail::contacts::kReadMask)
        fields += c == ',' ? std::string("%2C") : std::string(1, c);
    // Has to ask for the same fields, page size and source as the provider's own listing, or the
    // two sides transfer different data.
    const std::string people_url = o + "/v1/people/me/connections?personFields=" + fields +
                                   "&pageSize=1000&sources=READ_SOURCE_TYPE_CONTACT";
    // Holds the origin by reference, so it may only be called while that string is alive.
    const auto tasks_url = [&](const char* list) {
        return o + "/tasks/v1/lists/" + list +
               "/tasks?maxResults=100&showCompleted=true&showHidden=true&showDeleted=false";
    };

    std::vector<double> provider_s, bare_s, provider_contacts_s, bare_contacts_s;
    std::size_t listed = 0, counted = 0;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        // Reset in every round, so the total printed at the end is one round's count and not a sum
        // over all of them.
        listed = 0;
        auto contacts = rt.block_on(provider->list_contacts(
            contracts::identity::RemoteRef{provider->account_id(), "contacts", std::nullopt},
            std::nullopt));
        listed += contacts.value().changed.size();
        // The clock is read here without being restarted, so the contacts time is also contained
        // in the full time taken after both task lists.
        provider_contacts_s.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        for (const char* list : {"L1", "L2"}) {
            auto tasks = rt.block_on(provider->list_tasks(
                contracts::identity::RemoteRef{provider->account_id(), list, std::nullopt},
                std::nullopt));
            listed += tasks.value().changed.size();
        }
        provider_s.push_back(std::chrono::duration<double>(Clock::now() - start).count());

        start = Clock::now();
        // Assigns where the task lists below add, which restarts the bare count for each round.
        counted = rt.block_on(bare_listing(client, people_url, "connections"));
        bare_contacts_s.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        for (const char* list : {"L1", "L2"})
            counted += rt.block_on(bare_listing(client, tasks_url(list), "items"));
        bare_s.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    // With the default five rounds this is the third fastest, so one or two slow rounds do not
    // move it.
    const double p = median(provider_s), b = median(bare_s);
    fmt::print("items: provider {} bare {}\n", listed, counted);
    fmt::print("provider: {:.3f} s ({:.0f} items/s)\nbare:     {:.3f} s ({:.0f} items/s)\n", p,
               listed / p, b, counted / b);
    // Bare 0.4 s against provider 0.5 s gives 0.800: the closer to 1, the less the provider adds
    // to the plain requests and parsing.
    fmt::print("ratio (bare/provider): {:.3f}\n", b / p);
    const double pc = median(provider_contacts_s), bc = median(bare_contacts_s);
    fmt::print("contacts alone: provider {:.3f} s, bare {:.3f} s, ratio {:.3f}\n", pc, bc, bc / pc);
    // Each side's minimum is taken on its own, so the two times may come from different rounds.
    fmt::print("fastest rounds: provider {:.3f} s, bare {:.3f} s, ratio {:.3f}\n",
               fastest(provider_s), fastest(bare_s), fastest(bare_s) / fastest(provider_s));

    // The conversions alone, without any request.
    const Json persons = seed()["people"];
    auto start = Clock::now();
    for (const Json& person : persons)
        (void)gmail::contacts::person_card(person).value();
    const double convert_contacts = std::chrono::duration<double>(Clock::now() - start).count();
    // Only the first list, so this figure covers 1,000 tasks and not the 2,000 of the listing. The
    // "L1" passed below is that list's id.
    const Json tasks = seed()["tasklists"][0]["tasks"];
    start = Clock::now();
    // Converting a task is itself a runtime task, so each one goes through its own block_on. The
    // time therefore holds one entry into the runtime per task, which the persons' figure above
    // does not have.
    for (const Json& task : tasks)
        (void)rt.block_on(gmail::tasks::task_to_vtodo(*provider, "L1", task)).value();
    const double convert_tasks = std::chrono::duration<double>(Clock::now() - start).count();
    fmt::print("conversions alone: {} persons {:.3f} s, {} tasks {:.3f} s\n", persons.size(),
               convert_contacts, tasks.size(), convert_tasks);
    rt.shutdown();
    // Both sides should count 7,000 items, 5,000 persons and 2,000 tasks. Unequal counts from the
    // last round make the exit code 1, so a calling script can tell that the two listings were not
    // comparable.
    return listed == counted ? 0 : 1;
}
