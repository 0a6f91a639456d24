// Calendar copy and move jobs into a calendar of pia's on Cyrus (CalDAV provider), from Local
// Folders and from alice's Radicale calendar "Werk", run once uninterrupted, counting the job's
// journal writes and provider writes; then, each from a fresh profile and calendar, once per
// such boundary in a child that is killed with SIGKILL right there and resumed on the same
// profile. The destination is read by tests/peers/dav_check.py, which shares no
// code with the program.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "ca_bundle.hpp"
#include "child_test.hpp"
#include "fixture_support.hpp"
#include "quillmere/contracts/provider/calendar_provider.hpp"
#include "quillmere/core/calendar_transfers/transfer.hpp"
#include "quillmere/dav/caldav_provider.hpp"
#include "quillmere/local/local_provider.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/events.hpp"
#include "quillmere/store/sql.hpp"

namespace quillmere::core::calendar_transfers {
namespace {

using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::model::AccountKind;
using contracts::provider::ProviderHandle;
using Env = std::map<std::string, std::string>;

// Proves that a calendar transfer survives being killed at any journal or provider write without
// losing or doubling an appointment. For each run arrange() builds a new profile with a store,
// accounts, a destination calendar and a staged job, and saves the row ids in child.json. The
// child test finds that profile through QM_CAL_PROFILE, connects the providers and runs the job
// with a probe that marks the boundaries. Afterwards check() compares the store and both servers
// with the texts arrange() kept in sources_. The parent and the child share nothing but the
// profile directory and the peers, so what the child needs must be on disk before it starts.
Env peer_env(const std::string& peer) {
    // A peer whose environment cannot be read gives an empty map, which SetUp tests for before
    // anything looks up a key with at().
    auto env = net::testing::read_peer_env(peer);
    return env ? *env : Env{};
}

// Returns the command's standard output only. The status is what pclose gives, a wait status and
// not an exit code: on Linux an exit code of 1 arrives as 256, so callers compare it with 0 and
// nothing else.
std::string run_command(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    const int rc = ::pclose(pipe);
    if (status != nullptr)
        *status = rc;
    return out;
}

// The DTSTART, RRULE and RECURRENCE-ID lines of a resource, as dav_check.py lists them.
std::vector<std::string> lines_named(const std::string& text, std::string_view name) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // getline splits at the line feed, so the carriage return of an iCalendar line is still at
        // its end.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The name ends at the first parameter or at the value.
        // "DTSTART;TZID=Europe/Amsterdam:20240506T100000" therefore counts as DTSTART, and the
        // whole line is kept, time zone included.
        const auto end = line.find_first_of(";:");
        if (end != std::string::npos && line.substr(0, end) == name)
            out.push_back(line);
    }
    return out;
}

// RRULE lines with their parts in byte order: a server may write the parts in its own order.
std::vector<std::string> normal_rules(std::vector<std::string> lines) {
    for (auto& line : lines) {
        // "RRULE:FREQ=WEEKLY;COUNT=6" becomes "RRULE:COUNT=6;FREQ=WEEKLY". Both sides of a
        // comparison have to go through this function, since its result is in neither side's own
        // order.
        const auto colon = line.find(':');
        std::vector<std::string> parts;
        std::istringstream in(line.substr(colon + 1));
        for (std::string part; std::getline(in, part, ';');)
            parts.push_back(part);
        std::sort(parts.begin(), parts.end());
        std::string out = line.substr(0, colon + 1);
        for (std::size_t i = 0; i < parts.size(); ++i)
            out += (i ? ";" : "") + parts[i];
        line = out;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The environments of both servers and the account settings made from them. The fixture and the
// child each build their own, so both arrive at the same accounts without passing settings through
// the profile.
struct Peers {
    Env radicale = peer_env("radicale");
    Env cyrus = peer_env("cyrus");

    // "pia/" is appended directly, so CALDAV_HOME_URL has to end in a slash; BASE_URL of Radicale
    // is used the other way round, with the slash added at each use.
    std::string cyrus_home() const { return cyrus.at("CALDAV_HOME_URL") + "pia/"; }

    // The settings carry the address but no password; that goes separately to connected().
    static contracts::support::AccountSettings settings(std::string email, std::string url) {
        contracts::support::AccountSettings s;
        s.kind = AccountKind::CalDav;
        s.email = std::move(email);
        s.display_name = "Agenda";
        s.colour = "#336699";
        s.endpoints[std::string(contracts::support::endpoint::kCaldavUrl)] = std::move(url);
        return s;
    }
    contracts::support::AccountSettings cyrus_settings() const {
        return settings("pia@example.test", cyrus_home());
    }
    contracts::support::AccountSettings radicale_settings() const {
        return settings("alice@example.test", radicale.at("BASE_URL") + "/alice/");
    }
};

// Both CA files go into one call, made by SetUp and by the child before their first provider
// connects. The curl commands do not depend on it, as they name their CA file themselves.
void trust(const Peers& peers) {
    quillmere::testing::trust_ca_bundle("qcal-ca-",
                                        {peers.radicale.at("CA_FILE"), peers.cyrus.at("CA_FILE")});
}

// What the child finds again in the profile.
struct Profile {
    std::filesystem::path dir;
    std::int64_t local = 0;
    std::int64_t source = 0;
    std::int64_t destination = 0;
    // Always 1, the id arrange() gives the job row in each new store, so save() leaves it out and
    // load() fills it in.
    std::int64_t job = 1;

    void save() const {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // when save() returns. The directory is not written, because load() is told it.
        std::ofstream(dir / "child.json") << nlohmann::json{
            {"local", local},
            {"source", source},
            {"destination", destination}}.dump();
    }
    static Profile load(const std::filesystem::path& dir) {
        std::ifstream in(dir / "child.json");
        const auto j = nlohmann::json::parse(in);
        return Profile{dir, j["local"], j["source"], j["destination"], 1};
    }
};

// Connects one account and blocks until that is done. A failure is recorded with EXPECT, since
// ASSERT cannot be used in a function that returns a value, and the provider is returned all the
// same.
std::shared_ptr<dav::CalDavProvider> connected(runtime::Runtime& rt, std::int64_t account,
                                               contracts::support::AccountSettings settings,
                                               const std::string& user, const std::string& pass) {
    auto provider = std::make_shared<dav::CalDavProvider>(LocalId::from_row_id(account).value());
    auto credentials = contracts::support::Credentials::password(user, pass);
    auto done = rt.block_on(provider->connect(std::move(credentials), std::move(settings)));
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().message());
    return provider;
}

// A journal commit, and a provider write whose answer came back before the commit that records
// it.
class KillPoints final : public TransferProbe {
  public:
    void wrote() override { test_support::kill_point("journal write"); }
    void side_effect() override { test_support::kill_point("provider write"); }
};

// The child: one run of the stored job on the profile named by the environment.
TEST(CalendarCrashChild, Run) {
    // Without the variable this is an ordinary run of the test binary, in which there is no
    // profile to work on.
    const char* dir = std::getenv("QM_CAL_PROFILE");
    if (dir == nullptr)
        GTEST_SKIP() << "run by the crash tests only";
    const Peers peers;
    trust(peers);
    const auto profile = Profile::load(dir);
    auto opened = store::Store::open(profile.dir / "store");
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
    runtime::Runtime rt;
    std::map<std::int64_t, ProviderHandle> providers;
    providers[profile.destination] =
        connected(rt, profile.destination, peers.cyrus_settings(), peers.cyrus.at("PIA_USER"),
                  peers.cyrus.at("PIA_PASS"));
    // Equal source and local ids mean the appointments come from Local Folders, and then no
    // Radicale connection is made.
    if (profile.source != profile.local)
        providers[profile.source] = connected(rt, profile.source, peers.radicale_settings(),
                                              "alice", peers.radicale.at("ALICE_PASS"));
    const store::Store store = *opened;
    TransferContext ctx{
        .store = store,
        .pool = &rt.blocking(),
        .permit = std::make_shared<runtime::Semaphore>(1),
        .session = [&](LocalId id) -> std::expected<std::optional<ProviderHandle>, CoreError> {
            // The local account gets a new LocalProvider on the same store at each call, while the
            // remote accounts share the connections made above. An account that is neither source
            // nor destination makes at() throw.
            if (id.value() == profile.local)
                return std::optional<ProviderHandle>(
                    std::make_shared<local::LocalProvider>(store, id, rt.blocking()));
            return std::optional<ProviderHandle>(providers.at(id.value()));
        },
        .clock = oauth::steady_clock(),
        .probe = std::make_shared<KillPoints>(),
    };
    // The first child and one that resumes after a kill both come through here with the same job
    // id; the difference lies only in what the store already holds.
    auto r = rt.block_on(run_calendar_transfer(ctx, profile.job));
    ASSERT_TRUE(r.has_value()) << r.error().message;
}

class CalendarCrashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Absent peers are a failure and not a skip, so these tests cannot pass unnoticed without
        // having run.
        if (peers_.radicale.empty() || peers_.cyrus.empty())
            GTEST_FAIL() << "the radicale and cyrus peers must be running";
        trust(peers_);
        // mkdtemp writes the chosen name over the X's in place, so tmpl holds the real path
        // afterwards.
        std::string tmpl = (std::filesystem::temp_directory_path() / "qcal-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        tools_ = std::filesystem::path(std::getenv("QUILLMERE_SOURCE_DIR")) / "tests" / "peers";
        // What a run killed before its TearDown left: a calendar of pia's holding Werk's UIDs
        // makes Cyrus refuse their copies, and a stale scratch calendar shares the move's name.
        remove_leftovers(peers_.cyrus, "pia", peers_.cyrus_home(),
                         std::regex("transfer-[0-9]+-(CopyEvents|MoveEvents)-[0-9]+"));
        // Scratch names carry no job kind: "transfer-4711-3" here, "transfer-4711-MoveEvents-3" on
        // Cyrus. Neither pattern matches "Werk", which must stay for later runs. Names built in
        // arrange() have to keep to these patterns, or leftovers are no longer found.
        remove_leftovers(peers_.radicale, "alice", peers_.radicale.at("BASE_URL") + "/alice/",
                         std::regex("transfer-[0-9]+-[0-9]+"));
    }
    // The lists hold only the last arrangement's calendars, because arrange() deletes the earlier
    // ones itself.
    void TearDown() override {
        for (const auto& url : calendars_)
            curl(peers_.cyrus, "pia", "-X DELETE " + url);
        for (const auto& url : scratches_)
            curl(peers_.radicale, "alice", "-X DELETE " + url);
        // With an error code remove_all reports failure without throwing, so cleaning up cannot
        // end the test run.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // Runs curl through the shell as one of the peers' users, whose password follows from the
    // name, so args must bring its own quoting. An HTTP error still leaves curl's status at 0
    // unless args has --fail: the calls that create something pass it, while a DELETE answered
    // with 404 is accepted.
    std::string curl(const Env& env, const std::string& user, const std::string& args) {
        int status = 0;
        auto out = run_command(
            "curl -sS --cacert " + env.at("CA_FILE") + " -u " + user + ":" + user + "-pass " + args,
            &status);
        EXPECT_EQ(status, 0) << args;
        return out;
    }

    // The last path segments of the collections under `home` that match `ours`.
    std::set<std::string> collections(const Env& env, const std::string& user,
                                      const std::string& home, const std::regex& ours) {
        // Depth 1 lists the home itself and its direct children; the home's own segment, such as
        // "alice", then falls out because it does not match the pattern.
        const auto listing = curl(env, user, "-X PROPFIND -H 'Depth: 1' " + home);
        // Servers choose their own namespace prefix for DAV elements, so the expression takes an
        // href with one or with none.
        static const std::regex href("<(?:[A-Za-z0-9]+:)?href>([^<]*)</(?:[A-Za-z0-9]+:)?href>",
                                     std::regex::icase);
        std::set<std::string> found;
        for (std::sregex_iterator it(listing.begin(), listing.end(), href), end; it != end; ++it) {
            // "/alice/transfer-71-2/" first loses its trailing slash and then gives
            // "transfer-71-2"; with the slash left on, the last segment would be empty.
            std::string path = (*it)[1];
            while (!path.empty() && path.back() == '/')
                path.pop_back();
            const auto segment = path.substr(path.find_last_of('/') + 1);
            if (std::regex_match(segment, ours))
                found.insert(segment);
        }
        return found;
    }

    // Deletes the collections under `home` this test names; the peers' lock on these users
    // means no other test owns them meanwhile. Cyrus may answer a collection's DELETE with 404
    // after removing it, so what is left is read again.
    void remove_leftovers(const Env& env, const std::string& user, const std::string& home,
                          const std::regex& ours) {
        for (const auto& segment : collections(env, user, home, ours))
            curl(env, user, "-X DELETE -o /dev/null " + home + segment + "/");
        // Comparing with an empty set makes a failure print the names that are still there.
        EXPECT_EQ(collections(env, user, home, ours), std::set<std::string>{}) << home;
    }

    // The URL of a Radicale calendar the provider names by `remote_id` (an href or a URL).
    std::string url_on_radicale(const std::string& remote_id) const {
        if (remote_id.starts_with("https://"))
            return remote_id;
        const std::string& base = peers_.radicale.at("BASE_URL");
        // The search starts after the "//" of the scheme, so the slash it finds ends the host and
        // port, and the href replaces any path. If the base has no path, find returns npos and
        // substr keeps all of it.
        return base.substr(0, base.find('/', base.find("//") + 2)) + remote_id;
    }

    // A calendar's resources, read on their own.
    std::vector<nlohmann::json> resources(const Env& env, const std::string& url,
                                          const std::string& user) {
        // The script prints one JSON object per line, one for each resource. Python's -I keeps the
        // user's environment and site packages out of the check, and -B stops it from writing
        // bytecode into the source tree.
        int status = 0;
        auto out = run_command("python3 -I -B " + (tools_ / "dav_check.py").string() +
                                   " resources --url " + url + " --user " + user + " --password " +
                                   user + "-pass --cafile " + env.at("CA_FILE"),
                               &status);
        EXPECT_EQ(status, 0) << out;
        std::vector<nlohmann::json> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                lines.push_back(nlohmann::json::parse(line));
        return lines;
    }

    // A failed ASSERT here returns from sql() alone: the test is marked as failed, but the caller
    // goes on with its next statement.
    void sql(const store::Store& s, const std::string& text) {
        auto w = s.writer();
        ASSERT_TRUE(w.has_value());
        auto r = w->connection().exec(text);
        ASSERT_TRUE(r.has_value()) << text << ": " << r.error().text();
    }
    // Reads a single value. When the query fails the test is marked as failed and the caller gets
    // T{}, such as 0 or an empty string.
    template <class T>
    T value(const store::Store& s, const std::string& text) {
        auto r = s.reader();
        auto v = r->connection().query_one<T>(text);
        EXPECT_TRUE(v.has_value()) << text;
        return v ? std::move(*v) : T{};
    }

    // Adds one source appointment as a row plus its text in a blob. The blob comes first because
    // the row stores its hash. The start and end columns get the fixed values 0 and 60 whatever
    // the text says, so the times to compare are those in the text, which is kept in sources_ for
    // check().
    std::int64_t add_event(const store::Store& s, std::int64_t calendar, const std::string& uid,
                           const std::string& text, const std::string& remote_id,
                           const std::optional<std::string>& rev) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        auto blob = store::blobs::write_blob(s, {bytes, text.size()});
        EXPECT_TRUE(blob.has_value());
        const std::int64_t id = ++last_event_;
        auto w = s.writer();
        auto r = store::sql::execute(
            w->connection(),
            "INSERT INTO events(id,calendar_id,uid,remote_id,remote_rev,ical_blob_hash,start_utc,"
            "end_utc) VALUES(?1,?2,?3,?4,?5,?6,0,60)",
            id, calendar, uid, remote_id, rev, store::sqlite::Bytes(blob->begin(), blob->end()));
        EXPECT_TRUE(r.has_value());
        sources_[uid] = text;
        return id;
    }

    // The profile: Local Folders, the Radicale account when it is the source, pia's account
    // with a new calendar, the source appointments as synchronization knows them, and the job.
    void arrange(std::string_view kind, bool from_radicale) {
        // The previous run's calendars go first: they hold the same UIDs.
        for (const auto& url : calendars_)
            curl(peers_.cyrus, "pia", "-X DELETE " + url);
        for (const auto& url : scratches_)
            curl(peers_.radicale, "alice", "-X DELETE " + url);
        calendars_.clear();
        scratches_.clear();
        profile_ = Profile{};
        // arranged_ is not reset within a test, so the profiles are p1, p2 and so on, and the
        // calendar names built from it differ from run to run as well.
        profile_.dir = root_ / ("p" + std::to_string(++arranged_));
        std::filesystem::create_directories(profile_.dir);
        sources_.clear();
        source_ids_.clear();
        source_url_.clear();
        auto opened = store::Store::open(profile_.dir / "store");
        ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
        const store::Store& s = *opened;
        auto local = store::accounts::ensure_local_account(s, {});
        ASSERT_TRUE(local.has_value());
        profile_.local = *local;
        auto dst = store::accounts::create_account(s, peers_.cyrus_settings(), std::nullopt);
        ASSERT_TRUE(dst.has_value());
        profile_.destination = dst->id.value();
        runtime::Runtime rt;

        calendar_url_ = peers_.cyrus_home() + "transfer-" + std::to_string(::getpid()) + "-" +
                        std::string(kind) + "-" + std::to_string(arranged_) + "/";
        // Noted before it is created, so that TearDown also deletes it when a later step of
        // arrange() fails.
        calendars_.push_back(calendar_url_);
        curl(peers_.cyrus, "pia",
             "--fail -X MKCALENDAR -H 'Content-Type: application/xml' --data-binary "
             "'<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:set>"
             "<D:prop><D:displayname>Transfer</D:displayname>"
             "<C:supported-calendar-component-set><C:comp name=\"VEVENT\"/>"
             "</C:supported-calendar-component-set></D:prop></D:set></C:mkcalendar>' " +
                 calendar_url_);
        auto cyrus = connected(rt, profile_.destination, peers_.cyrus_settings(), "pia",
                               peers_.cyrus.at("PIA_PASS"));
        // The calendar is looked up through the provider to store its id in the form the provider
        // itself uses. That may be a full URL or only a path, hence the two comparisons below.
        auto calendars = rt.block_on(cyrus->list_calendars());
        ASSERT_TRUE(calendars.has_value()) << calendars.error().message();
        std::optional<std::string> target;
        for (const auto& c : *calendars)
            if (calendar_url_.ends_with(c.remote.remote_id) || c.remote.remote_id == calendar_url_)
                target = c.remote.remote_id;
        ASSERT_TRUE(target.has_value()) << "the new calendar is not listed";
        sql(s, fmt::format("INSERT INTO calendars(account_id,name,colour,remote_id,can_write) "
                           "VALUES({},'Transfer','#123456','{}',1)",
                           profile_.destination, *target));
        // The row just inserted has the highest id, as nothing else adds a calendar in between;
        // the source calendar's id is read the same way further down.
        const auto target_calendar = value<std::int64_t>(s, "SELECT max(id) FROM calendars");

        std::vector<std::int64_t> ids;
        // Each profile has an empty store, so numbering starts over and its first event is 1001.
        last_event_ = 1000;
        if (from_radicale) {
            auto src = store::accounts::create_account(s, peers_.radicale_settings(), std::nullopt);
            ASSERT_TRUE(src.has_value());
            profile_.source = src->id.value();
            auto radicale = connected(rt, profile_.source, peers_.radicale_settings(), "alice",
                                      peers_.radicale.at("ALICE_PASS"));
            auto listed = rt.block_on(radicale->list_calendars());
            ASSERT_TRUE(listed.has_value()) << listed.error().message();
            std::optional<RemoteRef> werk;
            for (const auto& c : *listed)
                if (c.name == "Werk")
                    werk = c.remote;
            ASSERT_TRUE(werk.has_value());
            using namespace std::chrono;
            // The range is wide so that no appointment is left out for its date.
            const contracts::provider::TimeRange all{sys_days{year{1990} / 1 / 1},
                                                     sys_days{year{2040} / 1 / 1}};
            if (kind == "MoveEvents") {
                // A move empties its source: Werk's appointments are moved out of a copy of it.
                scratch_url_ = peers_.radicale.at("BASE_URL") + "/alice/transfer-" +
                               std::to_string(::getpid()) + "-" + std::to_string(arranged_) + "/";
                scratches_.push_back(scratch_url_);
                curl(peers_.radicale, "alice",
                     "--fail -X MKCALENDAR -H 'Content-Type: application/xml' --data-binary "
                     "'<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
                     "<D:set><D:prop><D:displayname>Verhuizen</D:displayname></D:prop></D:set>"
                     "</C:mkcalendar>' " +
                         scratch_url_);
                auto werk_events = rt.block_on(radicale->list_events(*werk, std::nullopt, all));
                ASSERT_TRUE(werk_events.has_value());
                int n = 0;
                for (const auto& e : werk_events->changed) {
                    auto text = rt.block_on(radicale->export_event(e.remote));
                    if (!text)
                        continue;
                    const auto file = profile_.dir / "put.ics";
                    // The stream is a temporary that closes at the end of this statement, so curl
                    // reads a complete file. The same file is overwritten for each appointment,
                    // which works because curl has finished before the next round.
                    std::ofstream(file, std::ios::binary) << *text;
                    curl(peers_.radicale, "alice",
                         "--fail -X PUT -H 'Content-Type: text/calendar' --data-binary @" +
                             file.string() + " " + scratch_url_ + "e" + std::to_string(++n) +
                             ".ics -o /dev/null");
                }
                auto again = rt.block_on(radicale->list_calendars());
                ASSERT_TRUE(again.has_value());
                // Cleared before the search, so that a scratch calendar missing from the list
                // stops the test. Otherwise werk would still name the real calendar, and the move
                // would empty that one. From here on werk is the scratch calendar, and the code
                // below serves copies and moves alike.
                werk.reset();
                for (const auto& c : *again)
                    if (url_on_radicale(c.remote.remote_id) == scratch_url_)
                        werk = c.remote;
                ASSERT_TRUE(werk.has_value());
            }
            source_url_ = kind == "MoveEvents" ? scratch_url_ : url_on_radicale(werk->remote_id);
            sql(s, fmt::format("INSERT INTO calendars(account_id,name,colour,remote_id,can_write) "
                               "VALUES({},'Werk','#123456','{}',1)",
                               profile_.source, werk->remote_id));
            const auto source_calendar = value<std::int64_t>(s, "SELECT max(id) FROM calendars");
            auto events = rt.block_on(radicale->list_events(*werk, std::nullopt, all));
            ASSERT_TRUE(events.has_value()) << events.error().message();
            // The listing gives its events in two lists, and the job is to take those of both.
            auto found = events->changed;
            found.insert(found.end(), events->more_changed.begin(), events->more_changed.end());
            for (const auto& e : found) {
                auto text = rt.block_on(radicale->export_event(e.remote));
                if (!text)
                    continue;  // a resource the transfer does not take
                // A series with changed occurrences has several UID lines with the same value, so
                // the first will do; substr(4) drops "UID:".
                const auto uid = lines_named(*text, "UID");
                ASSERT_FALSE(uid.empty());
                ids.push_back(add_event(s, source_calendar, uid[0].substr(4), *text,
                                        e.remote.remote_id, e.remote.remote_rev));
            }
            // With two or more items there are also boundaries between one appointment and the
            // next.
            ASSERT_GE(ids.size(), 2U);
        } else {
            // This equality is what tells the child to do without a Radicale connection.
            profile_.source = profile_.local;
            const auto local_calendar = value<std::int64_t>(
                s, fmt::format("SELECT id FROM calendars WHERE account_id={} ORDER BY id LIMIT 1",
                               profile_.local));
            // A weekly series of six from 6 May 2024 whose second occurrence, on 13 May, is moved
            // from 10:00 to 14:00. Both VEVENTs share one UID and must stay one resource, so
            // check() expects two DTSTART lines, one RRULE and one RECURRENCE-ID for it.
            const std::string series =
                "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillmere tests//EN\r\n"
                "BEGIN:VEVENT\r\nUID:weekly-{0}@example.test\r\nDTSTAMP:20240101T090000Z\r\n"
                "DTSTART;TZID=Europe/Amsterdam:20240506T100000\r\n"
                "DTEND;TZID=Europe/Amsterdam:20240506T110000\r\nRRULE:FREQ=WEEKLY;COUNT=6\r\n"
                "SUMMARY:Weekoverleg\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\n"
                "UID:weekly-{0}@example.test\r\nDTSTAMP:20240101T090000Z\r\n"
                "RECURRENCE-ID;TZID=Europe/Amsterdam:20240513T100000\r\n"
                "DTSTART;TZID=Europe/Amsterdam:20240513T140000\r\n"
                "DTEND;TZID=Europe/Amsterdam:20240513T150000\r\nSUMMARY:Weekoverleg (later)\r\n"
                "END:VEVENT\r\nEND:VCALENDAR\r\n";
            // The plain case beside the series: a time in UTC, no rule and no changed occurrence,
            // so check() expects those lists to be empty.
            const std::string single =
                "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillmere tests//EN\r\n"
                "BEGIN:VEVENT\r\nUID:single-{0}@example.test\r\nDTSTAMP:20240101T090000Z\r\n"
                "DTSTART:20240610T090000Z\r\nDTEND:20240610T100000Z\r\nSUMMARY:Tandarts\r\n"
                "END:VEVENT\r\nEND:VCALENDAR\r\n";
            const auto tag = std::to_string(::getpid());
            // The texts are chosen at run time, so fmt needs runtime() to accept them as formats.
            // Each {0} becomes the process id, which keeps the UIDs of different test processes
            // apart.
            for (const auto& t : {series, single}) {
                const auto text = fmt::format(fmt::runtime(t), tag);
                // add_event() raises last_event_ itself, so last_event_ + 1 is the id the row is
                // about to get: 1001 for the series and 1002 for the single appointment.
                const auto uid = lines_named(text, "UID")[0].substr(4);
                // A Local Folders event is addressed by its own row id.
                ids.push_back(add_event(s, local_calendar, uid, text,
                                        std::to_string(last_event_ + 1), std::nullopt));
            }
        }
        auto calendars_of = store::calendars::list_calendars(s, profile_.destination);
        ASSERT_TRUE(calendars_of.has_value());
        std::optional<store::records::Calendar> target_record;
        for (auto& c : *calendars_of)
            if (c.id.value() == target_calendar)
                target_record = c;
        ASSERT_TRUE(target_record.has_value());
        store::records::EventTransferPlan plan{
            .version = 1, .target = *target_record, .sources = {}};
        // The sources are added in the order of ids, the same order that numbers the job_items
        // rows below, so seq i and plan.sources[i] are the same appointment.
        for (auto id : ids)
            plan.sources.push_back(store::records::EventTransferItem{
                .source = store::events::get_event(s, id).value(), .target = {}, .error = {}});
        std::string options;
        plan.to_json(options);
        // Doubled braces are fmt's escape for a literal one. The scope names only the account and
        // leaves its lists empty; which appointments to take is in the plan.
        const auto scope = [](std::int64_t account) {
            return fmt::format(R"({{"account_id":"{}","folder_ids":[],"calendar_ids":[],)"
                               R"("addressbook_ids":[],"recursive":false}})",
                               account);
        };
        {
            // The braces around this block give the writer back before sql() takes one of its own.
            // The kind is stored as a JSON string, so its quotes are part of the value.
            auto w = s.writer();
            auto r = store::sql::execute(
                w->connection(),
                "INSERT INTO jobs(id,kind,source_json,target_json,options_json,total,created_at,"
                "updated_at) VALUES(1,?1,?2,?3,?4,?5,0,0)",
                fmt::format("\"{}\"", kind), scope(profile_.source), scope(profile_.destination),
                options, static_cast<std::int64_t>(ids.size()));
            ASSERT_TRUE(r.has_value());
        }
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // The fingerprint is the hash of the event's text at this moment, taken from the row
            // itself, and each item starts out as 'staged'.
            sql(s, fmt::format("INSERT INTO job_items(job_id,seq,kind,local_id,fingerprint,state) "
                               "SELECT 1,{},'event',id,ical_blob_hash,'staged' FROM events "
                               "WHERE id={}",
                               i, ids[i]));
            // The item now refers to the blob as well as the event, so the count goes up by one
            // for each item.
            sql(s, fmt::format("UPDATE blobs SET refcount=refcount+1 WHERE hash=(SELECT "
                               "ical_blob_hash FROM events WHERE id={})",
                               ids[i]));
        }
        source_ids_ = ids;
        // Saved last, when all ids are known; the child cannot start without this file.
        profile_.save();
    }

    // The job uninterrupted, then killed at each of its boundaries in turn, each time from a
    // fresh profile and destination calendar.
    void run_with_kills(std::string_view kind, bool from_radicale) {
        // The kind serves as the job's kind, as part of the calendar's name and as the switch
        // between copy and move, so its spelling must agree with SetUp's pattern and with the
        // comparisons in arrange().
        const bool move = kind == "MoveEvents";
        test_support::kill_at_every_boundary({
            .name = std::string(kind) + (from_radicale ? " from Radicale" : " from Local Folders"),
            .child = "CalendarCrashChild.Run",
            .arrange =
                [&] {
                    // arrange() sets profile_ anew, so the variable for the child has to be built
                    // after it and not once beforehand.
                    arrange(kind, from_radicale);
                    return std::vector<std::string>{"QM_CAL_PROFILE=" + profile_.dir.string()};
                },
            .check = [&] { check(move); },
        });
    }

    // The job done; each source appointment found once at the destination with its times and
    // recurrence; a move leaves no source row.
    void check(bool move) {
        auto opened = store::Store::open(profile_.dir / "store");
        ASSERT_TRUE(opened.has_value());
        // State and count are read as one string, "done|2" for the two Local Folders appointments,
        // so a job that ended without counting each item fails too.
        EXPECT_EQ(value<std::string>(*opened, "SELECT state||'|'||done FROM jobs WHERE id=1"),
                  "done|" + std::to_string(source_ids_.size()));
        std::map<std::string, int> seen;
        for (const auto& resource : resources(peers_.cyrus, calendar_url_, "pia")) {
            const auto uid = resource["uid"].get<std::string>();
            ++seen[uid];
            ASSERT_TRUE(sources_.contains(uid)) << uid;
            const auto& text = sources_[uid];
            // The lines are compared as text, so the time zone must survive along with the clock
            // time; the same instant written in UTC would not pass.
            EXPECT_EQ(resource["dtstart"].get<std::vector<std::string>>(),
                      lines_named(text, "DTSTART"))
                << uid;
            EXPECT_EQ(normal_rules(resource["rrule"].get<std::vector<std::string>>()),
                      normal_rules(lines_named(text, "RRULE")))
                << uid;
            EXPECT_EQ(resource["recurrence_id"].get<std::vector<std::string>>(),
                      lines_named(text, "RECURRENCE-ID"))
                << uid;
        }
        // Equal sizes mean that none is missing, as an unknown UID has already stopped the loop.
        // The counts then catch a copy written a second time after a resume, which would show up
        // as 2.
        EXPECT_EQ(seen.size(), sources_.size());
        for (const auto& [uid, n] : seen)
            EXPECT_EQ(n, 1) << uid;
        // Radicale after the resume: a move deleted what it moved, a copy left all of it.
        if (!source_url_.empty()) {
            std::map<std::string, int> left;
            for (const auto& resource : resources(peers_.radicale, source_url_, "alice"))
                ++left[resource["uid"].get<std::string>()];
            for (const auto& [uid, text] : sources_)
                EXPECT_EQ(left[uid], move ? 0 : 1) << "on Radicale: " << uid;
        }
        // The local record of each copy, and for a move no source row left.
        std::string ids;
        // Builds a list such as "1001,1002" for the IN clause below, which counts 0 rows after a
        // move and 2 after a copy.
        for (auto id : source_ids_)
            ids += (ids.empty() ? "" : ",") + std::to_string(id);
        EXPECT_EQ(
            value<std::int64_t>(*opened, "SELECT count(*) FROM events WHERE id IN (" + ids + ")"),
            move ? 0 : static_cast<std::int64_t>(source_ids_.size()));
    }

    Peers peers_;
    std::filesystem::path root_;
    // Counts the arrangements of one test and goes into the profile's and the calendars' names.
    int arranged_ = 0;
    std::vector<std::string> calendars_;
    std::vector<std::string> scratches_;
    Profile profile_;
    std::filesystem::path tools_;
    std::string calendar_url_;
    // A Radicale calendar of the test's own, the source of a move.
    std::string scratch_url_;
    // The Radicale calendar the job takes its appointments from; empty from Local Folders.
    std::string source_url_;
    // The text of each source appointment by UID, which check() takes as the expected result.
    std::map<std::string, std::string> sources_;
    // The event row ids behind the job's items, in the order of their seq.
    std::vector<std::int64_t> source_ids_;
    std::int64_t last_event_ = 1000;
};

TEST_F(CalendarCrashTest, CopyFromLocalFoldersKilledAtEveryBoundary) {
    run_with_kills("CopyEvents", false);
}

TEST_F(CalendarCrashTest, MoveFromLocalFoldersKilledAtEveryBoundary) {
    run_with_kills("MoveEvents", false);
}

// A copy reads the shared "Werk" directly, and check() confirms that each appointment is still
// there.
TEST_F(CalendarCrashTest, CopyFromRadicaleKilledAtEveryBoundary) {
    run_with_kills("CopyEvents", true);
}

// A move deletes at its source, so each run fills a scratch calendar from "Werk" first and takes
// the appointments from that.
TEST_F(CalendarCrashTest, MoveFromRadicaleKilledAtEveryBoundary) {
    run_with_kills("MoveEvents", true);
}

}  // namespace
}  // namespace quillmere::core::calendar_transfers
