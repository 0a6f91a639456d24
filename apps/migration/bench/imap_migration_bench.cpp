// Generated IMAP mailboxes (10,000 messages of about 1 KiB, then 1,000 of about 100 KiB) moved
// from Dovecot into Cyrus through the migration engine with its journal, beside a bare loop in
// the same program that speaks IMAP and JMAP itself (none of the program's providers) with the
// same steps per message: UID FETCH, upload and Email/import, read-back and SHA-256 comparison.
// Prints messages per second of both, their ratio, and the peak resident size after each phase.
// For driver_bench.py, which measures the whole program beside the loop: --seed-only COUNT SIZE
// fills the source folder and empties the destination; --bare-only COUNT runs the loop alone on
// the folder as seeded.
//
// Run by hand against running peers: build with -DQUILLMERE_BENCHMARKS=ON, then
//   export QUILLMERE_PEERS_DIR=... QUILLMERE_JMAP_CHECK=tests/peers/jmap_check.py
//   quillmere-imap-migration-bench [small-count large-count]
//   quillmere-imap-migration-bench --seed-only count size
//   quillmere-imap-migration-bench --bare-only count
// Source: Dovecot user FRANK (folder "Bench" replaced); destination: Cyrus user GRACE (emptied).
#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bare_jmap.hpp"
#include "bench_support.hpp"
#include "quillmere/app/formats/content_formats.hpp"
#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/imap/imap_provider.hpp"
#include "quillmere/jmap/jmap_provider.hpp"
#include "quillmere/migration/engine/run.hpp"
#include "quillmere/migration/journal/migration_journal.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace {

using namespace quillmere;
using bench::must;
using bench::peer_env;
using bench::seconds_since;
using bench::wipe_destination;
using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::provider::ProviderHandle;

// Seeds a Dovecot folder with generated messages and times how fast the engine and a hand-written
// loop move them into Cyrus. main picks a mode: both profiles, seeding alone or the loop alone. In
// a profile the folder is filled once, the destination is emptied before each turn, and either
// turn throws if its count of messages is not the seeded one. The loop collects messages into
// batches for BareJmap and converts flags and dates itself. The peak printed is the process's
// high-water mark, which does not fall, so the value after the loop includes the engine's phase.
long peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// User and system CPU time of this process so far.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Joins whole seconds and microseconds into one number: 2 s and 500,000 µs give 2.5.
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    // The figure covers all threads of the process, so over an interval it can exceed the elapsed
    // time.
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Constructing this reads the settings of all three peers, so main creates it inside its try block
// and before any work starts.
struct Peers {
    std::map<std::string, std::string> dovecot = peer_env("dovecot");
    std::map<std::string, std::string> smtp = peer_env("smtp");
    std::map<std::string, std::string> cyrus = peer_env("cyrus");
};

// Builds a message whose number stands in the subject, the Message-ID and each body line, so no
// two messages of a folder have the same bytes or hash.
std::string message(int n, std::size_t size) {
    std::string m =
        "From: Frank <frank@example.test>\r\nTo: Grace <grace@example.test>\r\n"
        "Subject: bench " +
        std::to_string(n) + "\r\nMessage-ID: <bench-" + std::to_string(n) +
        "@example.test>\r\nDate: Tue, 01 Dec 2020 10:00:00 +0000\r\n\r\n";
    const std::string line =
        "Lorem ipsum dolor sit amet, consectetur adipiscing elit " + std::to_string(n) + "\r\n";
    // Whole lines are added until the size is reached, so a message can be longer by less than one
    // line. For n = 7 a line has 59 bytes and a size of 1,024 gives 1,024 to 1,082 bytes. A size
    // below that of the headers leaves the body empty.
    while (m.size() < size)
        m += line;
    return m;
}

// Replaces the source folder "Bench" with `count` messages of about `size` bytes.
void seed_source(runtime::Runtime& rt, const Peers& peers, int count, std::size_t size) {
    imap::ImapConnectionSettings s;
    s.username = peers.dovecot.at("FRANK_USER");
    s.password = peers.dovecot.at("FRANK_PASS");
    s.imap_host = peers.dovecot.at("TLS_NAME");
    s.imap_port = static_cast<std::uint16_t>(std::stoi(peers.dovecot.at("IMAPS_PORT")));
    s.imap_security = imap::MailSecurity::Tls;
    auto session = must(rt.block_on(imap::lib::connect_and_login(s)), "source sign-in");
    (void)rt.block_on(session.delete_mailbox("Bench"));
    // The result of the deletion before this is ignored because on a first run there is no such
    // folder. If an old folder could not be deleted, CREATE fails here and stops the run.
    must(rt.block_on(session.create("Bench")), "CREATE Bench");
    // Every third message, starting with the first, is marked as seen, which makes 3,334 of
    // 10,000. This gives the keyword comparison both cases to handle.
    for (int i = 0; i < count; ++i) {
        const std::vector<std::string> flags =
            i % 3 == 0 ? std::vector<std::string>{"\\Seen"} : std::vector<std::string>{};
        must(rt.block_on(
                 session.append("Bench", flags, "01-Dec-2020 10:00:00 +0000", message(i, size))),
             "APPEND");
    }
    session.close();
}

// What engine_rate needs from the setup: two connected providers and the source folder as the
// source itself listed it.
struct Accounts {
    ProviderHandle source;
    ProviderHandle destination;
    contracts::support::RemoteFolder folder;
};

// Connects both accounts and finds the seeded folder. It must run after seed_source, or the search
// at the end throws.
Accounts open_accounts(runtime::Runtime& rt, const Peers& peers) {
    contracts::support::AccountSettings imap_settings;
    imap_settings.kind = contracts::model::AccountKind::Imap;
    imap_settings.email = "frank@example.test";
    imap_settings.endpoints["imap_url"] =
        "imaps://" + peers.dovecot.at("TLS_NAME") + ":" + peers.dovecot.at("IMAPS_PORT");
    // The account settings take a sending server as well, although the benchmark sends no mail.
    imap_settings.endpoints["smtp_url"] =
        "smtps://" + peers.smtp.at("TLS_NAME") + ":" + peers.smtp.at("SUBMISSIONS_PORT");
    // Kept as the concrete type so that list_folders can be called on it directly. It turns into a
    // ProviderHandle in the return statement.
    auto source = std::make_shared<imap::ImapProvider>(LocalId::from_row_id(1).value());
    must(rt.block_on(
             source->connect(contracts::support::Credentials::password(
                                 peers.dovecot.at("FRANK_USER"), peers.dovecot.at("FRANK_PASS")),
                             imap_settings)),
         "source connect");
    auto jmap_settings = std::make_shared<contracts::support::AccountSettings>();
    jmap_settings->kind = contracts::model::AccountKind::Tarvexo;
    jmap_settings->email = "grace@example.test";
    jmap_settings->endpoints["jmap_session_url"] = peers.cyrus.at("JMAP_SESSION_URL");
    ProviderHandle destination =
        jmap::make_jmap_provider(LocalId::from_row_id(2).value(), jmap_settings);
    must(rt.block_on(
             destination->connect(contracts::support::Credentials::password(
                                      peers.cyrus.at("GRACE_USER"), peers.cyrus.at("GRACE_PASS")),
                                  *jmap_settings)),
         "destination connect");
    auto folders = must(rt.block_on(source->list_folders()), "source folders");
    // The folder is matched by its remote id, which for this source is the mailbox name used in
    // CREATE.
    for (auto& f : folders) {
        if (f.remote.remote_id == "Bench")
            return {source, destination, f};
    }
    throw std::runtime_error("no Bench folder");
}

// Runs the engine once over the seeded folder and returns messages per second. It creates "Bench"
// in the destination, so that account has to be emptied before the call.
double engine_rate(runtime::Runtime& rt, const Peers& peers, int count) {
    auto accounts = open_accounts(rt, peers);
    auto target =
        must(rt.block_on(accounts.destination->as_mail()->create_folder(std::nullopt, "Bench")),
             "destination folder");
    const auto dir = std::filesystem::temp_directory_path() /
                     ("quillmere-imap-bench-" + std::to_string(::getpid()));
    // Clears what a process with the same id may have left after a failure, so that the journal
    // starts without old runs.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto journal = migration::journal::MigrationJournal::open(dir, rt.blocking());
    if (!journal)
        throw std::runtime_error(journal.error().fmt());
    // Names what is to be moved: the source folder as listed, and the id of the folder created
    // above as its target.
    contracts::migration::Collection collection{
        "Mail:Bench",           contracts::migration::DataKind::Mail,
        accounts.folder.remote, "Bench",
        accounts.folder,        target.remote};
    contracts::migration::Plan plan{LocalId::from_row_id(1).value(),
                                    LocalId::from_row_id(2).value(),
                                    "frank@example.test",
                                    "grace@example.test",
                                    {collection}};
    auto run = rt.block_on(journal->create_run(plan));
    if (!run)
        throw std::runtime_error(run.error().fmt());
    migration::engine::EngineContext context{*journal, accounts.source, accounts.destination,
                                             app::formats::make_content_formats(),
                                             migration::engine::system_clock()};
    // Sign-in, folder creation and the plan in the journal lie before the clock, so the rate is
    // that of the engine's run alone.
    const auto start = std::chrono::steady_clock::now();
    auto outcome = rt.block_on(migration::engine::run(context, *run));
    const double elapsed = seconds_since(start);
    if (!outcome)
        throw std::runtime_error(outcome.error().fmt());
    auto view = rt.block_on(journal->run_view(*run));
    // A finished run is not yet a complete one. The rate counts if the journal has exactly count
    // messages as verified.
    if (!view || view->counts.verified != static_cast<std::uint64_t>(count))
        throw std::runtime_error("the engine did not verify every message");
    std::filesystem::remove_all(dir);
    return count / elapsed;
}

// "17-Jul-1996 02:44:25 -0700" as a UTC JMAP date-time.
std::string utc_date_time(const std::string& internal_date) {
    // Three letters per month, so the position of a name divided by 3 is its index: "Jul" is found
    // at 18, and 18 / 3 + 1 = 7.
    static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    int day = 0, year = 0, hour = 0, minute = 0, second = 0, zone = 0;
    // Room for the three letters that %3s reads at most, and the terminating NUL.
    char month[4] = {};
    // %d skips leading blanks, so a day padded as " 1-Dec-2020" is read too. It also reads the
    // zone as a plain decimal with its sign, -0700 as -700.
    if (std::sscanf(internal_date.c_str(), "%d-%3s-%d %d:%d:%d %d", &day, month, &year, &hour,
                    &minute, &second, &zone) != 7)
        throw std::runtime_error("unreadable INTERNALDATE " + internal_date);
    const auto m = months.find(month);
    if (m == std::string::npos)
        throw std::runtime_error("unreadable INTERNALDATE " + internal_date);
    using namespace std::chrono;
    // Splits the zone into hours and minutes. Division and remainder both keep the sign: -700
    // gives -420 minutes, 530 gives 330, and -330 gives -180 - 30 = -210.
    const int offset = (zone / 100) * 60 + (zone % 100);
    const sys_seconds local{sys_days{std::chrono::year{year} / static_cast<unsigned>(m / 3 + 1) /
                                     static_cast<unsigned>(day)} +
                            hours{hour} + minutes{minute} + seconds{second}};
    // Local time is ahead of UTC by the offset, so the offset is subtracted. 02:44:25 with -420
    // minutes becomes 09:44:25.
    const auto utc = local - minutes{offset};
    // The date is taken after the shift because the shift can cross midnight: 01-Jan-2021 00:30:00
    // +0100 is 2020-12-31T23:30:00Z. floor also gives the right day for times before 1970.
    const auto day_point = floor<days>(utc);
    const year_month_day ymd{day_point};
    const hh_mm_ss time{utc - day_point};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", int(ymd.year()),
                       unsigned(ymd.month()), unsigned(ymd.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count());
}

// IMAP flags as JMAP keywords, as the program maps them.
std::set<std::string> keywords_of(const std::vector<std::string>& flags) {
    // The keys are in lower case, because flags are lowered before the lookup.
    static const std::map<std::string, std::string> system = {
        {"\\seen", "$seen"},     {"\\flagged", "$flagged"},    {"\\answered", "$answered"},
        {"\\draft", "$draft"},   {"$forwarded", "$forwarded"}, {"$junk", "$junk"},
        {"$notjunk", "$notjunk"}};
    std::set<std::string> out;
    // Taken by value since the loop overwrites it. The flags \Seen, \Recent and Work give
    // {"$seen", "work"}.
    for (std::string flag : flags) {
        flag = contracts::support::ascii_lower(flag);
        // These two describe the state of the IMAP mailbox and not the message, so they are not
        // passed on as keywords.
        if (flag == "\\recent" || flag == "\\deleted")
            continue;
        auto known = system.find(flag);
        // A flag that is not in the table goes through in lower case. Two spellings of one flag
        // fall together in the set.
        out.insert(known != system.end() ? known->second : flag);
    }
    return out;
}

// The bare loop speaks both protocols itself: one signed-in IMAP session (SELECT once, a UID
// FETCH of flags, date and body per message, as the engine reads each item) and JMAP over one
// libcurl handle as a batching loop would (per message an upload and a download, per
// BareJmap::kBatch messages one request of the imports and the reads of their records).
double bare_rate(runtime::Runtime& rt, const Peers& peers, int count) {
    imap::ImapConnectionSettings s;
    s.username = peers.dovecot.at("FRANK_USER");
    s.password = peers.dovecot.at("FRANK_PASS");
    s.imap_host = peers.dovecot.at("TLS_NAME");
    s.imap_port = static_cast<std::uint16_t>(std::stoi(peers.dovecot.at("IMAPS_PORT")));
    s.imap_security = imap::MailSecurity::Tls;
    const auto start = std::chrono::steady_clock::now();
    // Both clocks start before the sign-in, so connecting, finding the folder and the UID search
    // count as the loop's time.
    const double cpu_start = cpu_seconds();
    auto session = must(rt.block_on(imap::lib::connect_and_login(s)), "source sign-in");
    bench::BareJmap destination({peers.cyrus.at("JMAP_SESSION_URL"), peers.cyrus.at("GRACE_USER"),
                                 peers.cyrus.at("GRACE_PASS"), peers.cyrus.at("CA_FILE")});
    const std::string folder = destination.folder("Bench");
    // UIDs belong to the selected mailbox, so the SELECT must precede both the search and the
    // fetches.
    must(rt.block_on(session.select("Bench")), "SELECT");
    const auto uids = must(rt.block_on(session.uid_search("ALL")), "UID SEARCH");
    double fetching = 0, copying = 0;
    int copied = 0;
    std::vector<bench::BareJmap::Message> batch;
    // Sends what has been gathered and empties the batch for reuse. A batch counts as copied after
    // BareJmap has verified it, since a mismatch throws out of the loop.
    const auto copy_batch = [&] {
        // The last call finds nothing when the count is a multiple of 50, as with 10,000 messages
        // in 200 full batches. BareJmap::copy_batch would throw on an empty batch.
        if (batch.empty())
            return;
        const auto step = std::chrono::steady_clock::now();
        destination.copy_batch(folder, batch);
        copying += seconds_since(step);
        copied += static_cast<int>(batch.size());
        batch.clear();
    };
    for (const std::uint32_t uid : uids) {
        auto step = std::chrono::steady_clock::now();
        // BODY.PEEK reads the body without setting \Seen, so the flags stay as seeded and the
        // folder can be used for another run.
        auto records = must(rt.block_on(session.uid_fetch(std::to_string(uid),
                                                          "(UID FLAGS INTERNALDATE BODY.PEEK[])")),
                            "UID FETCH");
        fetching += seconds_since(step);
        // Each of the three optional parts is dereferenced below, so a record that lacks one must
        // stop here.
        if (records.size() != 1 || !records.front().body || !records.front().flags ||
            !records.front().internal_date)
            throw std::runtime_error("UID FETCH answered another record");
        const auto& body = *records.front().body;
        // Copies the bytes into the batch, as the fetched record goes away with this pass of the
        // loop. With 100 KiB messages a full batch holds about 5 MB, which counts towards the peak
        // resident size.
        batch.push_back({std::string(reinterpret_cast<const char*>(body.data()), body.size()),
                         keywords_of(*records.front().flags),
                         utc_date_time(*records.front().internal_date)});
        if (batch.size() == bench::BareJmap::kBatch)
            copy_batch();
    }
    // Sends the remainder: 120 messages go out as 50, 50 and these 20.
    copy_batch();
    (void)rt.block_on(session.logout());
    const double elapsed = seconds_since(start);
    const double cpu = cpu_seconds() - cpu_start;
    // The division by count below is right as long as the folder held that many messages, which in
    // the --bare-only mode depends on the argument given.
    if (copied != count)
        throw std::runtime_error("the bare loop copied another count");
    // Skipped for a count of 0, which would be a division by zero. A full batch takes 50 uploads,
    // one import, one Email/get and 50 downloads, so 102 requests or 2.04 per message, and the
    // session and folder requests add a little.
    if (count > 0)
        std::printf(
            "  bare loop per message: IMAP fetch %.4f s, upload, import, read-back and compare "
            "%.4f s, CPU %.3f ms, HTTP requests %.3f\n",
            fetching / count, copying / count, cpu * 1000 / count,
            static_cast<double>(destination.requests()) / count);
    return count / elapsed;
}

// Runs one message size through both movers. The source is filled once for the two turns, but the
// destination is emptied before each because the engine leaves its copies there.
void profile(runtime::Runtime& rt, const Peers& peers, const char* name, int count,
             std::size_t size) {
    seed_source(rt, peers, count, size);
    wipe_destination(peers.cyrus);
    const double engine = engine_rate(rt, peers, count);
    // Read before the loop starts, because the mark can rise further during the loop and would no
    // longer belong to the engine.
    const long engine_peak = peak_kib();
    wipe_destination(peers.cyrus);
    const double bare = bare_rate(rt, peers, count);
    std::printf("%s: %d messages of ~%zu bytes\n", name, count, size);
    std::printf("  engine: %.1f messages/s (peak resident %ld KiB after it)\n", engine,
                engine_peak);
    std::printf("  bare loop: %.1f messages/s (peak resident %ld KiB after it)\n", bare,
                peak_kib());
    std::printf("  ratio engine / bare: %.3f\n", engine / bare);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // The mode needs its exact number of arguments. With another number the name falls through
        // to the counts below, where atoi turns it into 0.
        if (argc == 4 && std::string_view(argv[1]) == "--seed-only") {
            runtime::Runtime rt;
            const Peers peers;
            seed_source(rt, peers, std::atoi(argv[2]),
                        static_cast<std::size_t>(std::atol(argv[3])));
            // Emptied after seeding, so the driver finds a full source and an empty destination.
            wipe_destination(peers.cyrus);
            return 0;
        }
        if (argc == 3 && std::string_view(argv[1]) == "--bare-only") {
            // The source folder stays as seeded for the driver's run.
            runtime::Runtime rt;
            // No wipe comes before the loop in this mode, so the destination has to be empty
            // already. It is emptied after the result is printed.
            const Peers peers;
            const double bare = bare_rate(rt, peers, std::atoi(argv[2]));
            std::printf("bare loop: %.2f messages/s (peak resident %ld KiB)\n", bare, peak_kib());
            wipe_destination(peers.cyrus);
            return 0;
        }
        // The defaults hold when an argument is left out. A count of 0 skips its profile, so "0
        // 1000" measures the large messages alone.
        const int small = argc > 1 ? std::atoi(argv[1]) : 10'000;
        const int large = argc > 2 ? std::atoi(argv[2]) : 1'000;
        runtime::Runtime rt;
        const Peers peers;
        if (small > 0)
            profile(rt, peers, "small", small, 1024);
        if (large > 0)
            profile(rt, peers, "large", large, 100 * 1024);
        wipe_destination(peers.cyrus);
        return 0;
    } catch (const std::exception& e) {
        // Errors from the peers' settings, the seeding and either mover all end here with exit
        // code 1, which lets a calling script notice the failure.
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
}
