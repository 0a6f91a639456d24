// The engine's folder mapping of a Gmail mailbox with 30 and with 300 labels (every label a
// selected collection) into an in-memory destination: the time until every collection has its
// destination folder, this process's CPU time for it (the scripted service runs apart), and the
// Gmail requests it took. By hand, in a Release build; the costs
// should grow with the labels, not with their square.
// The pacer's clock never waits (the figure is the code's and the requests', not Google's quota)
// and the service's per-minute quota is out of reach.
//
//   quillmere-gmail-folder-mapping-bench [rounds]
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_provider.hpp"
#include "google_fixture.hpp"
#include "quillmere/gmail/gmail_provider.hpp"
#include "quillmere/migration/engine/folder_mapping.hpp"
#include "quillmere/migration/testing/fake_account.hpp"
#include "quillmere/migration/testing/fake_formats.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace {

using namespace quillmere;
using Json = contracts::json::Value;
using contracts::identity::RemoteRef;

// Time that jumps to every instant waited for.
class NoWaitClock final : public gmail::PacerClock {
  public:
    // Reads under the mutex that wait_until writes under, so a caller on another thread sees the
    // instant before a jump or after it, never a torn value.
    time_point now() const override {
        std::lock_guard guard(mutex_);
        return now_;
    }
    // The wait is served by moving now_ forward, with no real sleep. An instant that has already
    // passed leaves the clock alone, so time never runs backwards when waits arrive out of order.
    // Nothing suspends while the lock is held.
    runtime::Task<void> wait_until(time_point when) override {
        std::lock_guard guard(mutex_);
        if (when > now_)
            now_ = when;
        co_return;
    }

  private:
    mutable std::mutex mutex_;
    // Starts at the real steady time, after which only wait_until moves it: the time a pass really
    // takes does not show here.
    time_point now_ = std::chrono::steady_clock::now();
};

// `labels` user labels, every fourth nested under one of ten parents, each on one message.
Json mailbox(int labels) {
    Json list = Json::array();
    Json messages = Json::array();
    // With i a multiple of 4, i % 10 runs through 0, 4, 8, 2, 6 and repeats, so the nested labels
    // share the parents Area 0, 2, 4, 6 and 8; i = 12 gives "Area 2/Topic 12". Of 30 labels 8 are
    // nested, of 300 labels 75. The trailing i keeps every name unique.
    for (int i = 0; i < labels; ++i) {
        const std::string id = fmt::format("Label_{}", i + 1);
        const std::string name =
            i % 4 == 0 ? fmt::format("Area {}/Topic {}", i % 10, i) : fmt::format("Label {}", i);
        list.push_back(Json{{"id", id}, {"name", name}, {"type", "user"}});
        // Sixteen hex digits, counting up from a fixed base: i = 10 gives 18d000000000000a. The
        // thread takes the same id, so each message is a thread of its own.
        const std::string message = fmt::format("{:016x}", 0x18d0000000000000ULL + i);
        messages.push_back(Json{{"id", message},
                                {"threadId", message},
                                {"labelIds", Json::array({"INBOX", id})},
                                {"internalDate", "1765792800000"},
                                {"eml", fmt::format("Subject: {}\r\n\r\nBody\r\n", i)}});
    }
    return Json{{"labels", std::move(list)},
                {"messages", std::move(messages)},
                {"quota_per_minute", 1'000'000'000}};
}

// Builds the plan's collections from the JSON that seeds the service, so making them costs no
// Gmail request. The collection id carries a prefix and the remote reference the bare label id:
// "mail:Label_1" beside "Label_1". INBOX is not in the label list, so it gets no collection, and
// neither does a parent such as "Area 4".
std::vector<migration::model::Collection> label_collections(const Json& box,
                                                            contracts::identity::LocalId source) {
    std::vector<migration::model::Collection> out;
    for (const Json& label : box["labels"]) {
        const auto id = label["id"].get<std::string>();
        out.push_back({"mail:" + id, migration::model::DataKind::Mail,
                       RemoteRef{source, id, std::nullopt}, label["name"].get<std::string>(),
                       std::nullopt, std::nullopt});
    }
    return out;
}

// CPU seconds of every thread of this process so far.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Joins whole seconds and microseconds: 2 s and 500,000 us give 2.5.
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    // User and system time together, so time the kernel spends on the process's behalf, as in
    // socket and file calls, is part of the figure.
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The result of one map_all pass. main also uses it as an accumulator, where seconds and cpu grow
// into means while requests and folders hold the last round's values.
struct Figure {
    double seconds = 0;
    double cpu = 0;
    std::size_t requests = 0;
    std::size_t folders = 0;
};

// Runs one pass with its own mailbox, provider, provider state, destination and journal, so no
// folder mapped in an earlier pass is found again. Only the runtime and the scripted service are
// shared between passes.
Figure map_all(runtime::Runtime& rt, const gmail::testing::GoogleFixture& fixture, int labels) {
    const Json box = mailbox(labels);
    fixture.scenario(rt, box);
    const std::string& o = fixture.origin();
    gmail::GmailOptions options{.origins = {o, o, o, o}, .clock = std::make_shared<NoWaitClock>()};
    std::shared_ptr<gmail::GmailProvider> source =
        gmail::GmailProvider::create(rt.executor(),
                                     contracts::identity::LocalId::from_row_id(1).value(),
                                     std::make_shared<gmail::bench::FixedToken>(),
                                     std::make_shared<gmail::bench::MemoryState>(), options)
            .value();
    auto destination =
        std::make_shared<quillmere::testing::FakeAccount>(quillmere::testing::local_id(2));
    // The destination starts with this folder, so the folder figure counts it beside those the
    // mapping adds.
    destination->add_folder("d-inbox", "Inbox", std::nullopt, contracts::model::FolderRole::Inbox);

    const auto dir = std::filesystem::temp_directory_path() /
                     fmt::format("quillmere-gmail-mapping-{}-{}", ::getpid(), labels);
    // A pass that throws never reaches the removal at the end, so a directory of the same name may
    // be left over. It must go before the journal opens, or the run would start on old journal
    // data.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    Figure figure;
    {
        // The inner scope destroys the journal, and the context built on it, before the directory
        // beneath them is removed.
        auto journal = migration::journal::MigrationJournal::open(dir, rt.blocking()).value();
        migration::model::Plan plan{source->account_id(), destination->account(),
                                    "olga@example.net", "olga@example.test",
                                    label_collections(box, source->account_id())};
        // The run is created before the clocks start, so opening the journal and storing the plan
        // stay out of the figures.
        auto run = rt.block_on(journal.create_run(plan)).value();
        migration::engine::EngineContext context{
            journal, source, destination, std::make_shared<migration::testing::FakeFormats>(),
            migration::engine::system_clock()};

        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = cpu_seconds();
        // One collection at a time, each waited for before the next starts, so the figure is a sum
        // of single mappings.
        for (const auto& collection : plan.collections) {
            auto mapped =
                rt.block_on(migration::engine::map_destination_folder(context, run, collection));
            // Success without a target folder also counts as failure, so no time is printed for a
            // mapping that did less than its work. The error is read only when there is one.
            if (!mapped || !mapped->target)
                throw std::runtime_error("mapping failed: " + (mapped ? std::string("no target")
                                                                      : mapped.error().fmt()));
        }
        // Both clocks are read before the scope ends, which keeps closing the journal and deleting
        // its directory out of the figures.
        figure.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        figure.cpu = cpu_seconds() - cpu_start;
    }
    figure.requests = fixture.log(rt).size();
    figure.folders = destination->folders().size();
    std::filesystem::remove_all(dir);
    return figure;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    gmail::testing::GoogleFixture fixture;
    // Set before the runtime and any provider exist, and kept until main returns, so the TLS
    // connections of the whole run can find the scripted service's own certificate authority.
    net::testing::ScopedEnv trust("SSL_CERT_FILE", fixture.ca().ca_file.string());
    runtime::Runtime rt;
    Figure small;
    Figure large;
    for (int round = 0; round < rounds; ++round) {
        // Both sizes run in every round, so a slow spell of the machine is likely to touch both
        // and distort the growth figures less than two separate blocks would.
        for (auto [labels, total] : {std::pair{30, &small}, std::pair{300, &large}}) {
            auto figure = map_all(rt, fixture, labels);
            std::printf(
                "%3d labels: %.3f s (%.3f s CPU), %zu Gmail requests, %zu destination "
                "folders\n",
                labels, figure.seconds, figure.cpu, figure.requests, figure.folders);
            // Adding each round's share makes the sum a mean: 0.3, 0.6 and 0.9 s over 3 rounds add
            // 0.1 + 0.2 + 0.3 = 0.6 s. The two counts below are overwritten instead, so the last
            // round's are reported.
            total->seconds += figure.seconds / rounds;
            total->cpu += figure.cpu / rounds;
            total->requests = figure.requests;
            total->folders = figure.folders;
        }
    }
    // The large mailbox has ten times the labels, so a cost that grows with the labels comes out
    // near 10x and one that grows with their square near 100x. A fixed cost per pass pulls the
    // figure below 10x.
    std::printf(
        "mean of %d rounds: 30 labels %.3f s (%.3f s CPU) / %zu requests, 300 labels %.3f s "
        "(%.3f s CPU) / %zu requests; growth %.1fx time, %.1fx CPU, %.1fx requests\n",
        rounds, small.seconds, small.cpu, small.requests, large.seconds, large.cpu, large.requests,
        large.seconds / small.seconds, large.cpu / small.cpu,
        static_cast<double>(large.requests) / static_cast<double>(small.requests));
    rt.shutdown();
    return 0;
}
