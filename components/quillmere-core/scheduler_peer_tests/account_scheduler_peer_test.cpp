// A real IMAP account through the scheduler: Dovecot behind a relay the test can take down, the
// core's own account opening and provider factory, and an actor stand-in that makes one provider
// call per cycle.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "peer_env.hpp"
#include "quillmere/core/account_removal/account_worker.hpp"
#include "quillmere/core/scheduler/sign_in_status.hpp"
#include "quillmere/core/scheduler/sync_scheduler.hpp"
#include "quillmere/runtime/notify.hpp"
#include "quillmere/store/content_cache.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/sync/actor/actor.hpp"
#include "support/core_fixture.hpp"
#include "support/manual_clock.hpp"

namespace quillmere::core::testing {
namespace {

using namespace std::chrono_literals;
using contracts::model::AccountStatus;
using scheduler::AccountSyncStatus;

// Polls in real time, independent of the ManualClock. The condition is tested before the deadline
// on each pass, so one that already holds returns at once, and one that comes true during the last
// sleep still counts. `done` runs on the calling thread, so it may use the fixture's unlocked
// members.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Forwards loopback connections to `target`; stop() closes the listener and every forwarded
// connection, as a server that went away; start() listens on the same port again.
class Relay {
  public:
    explicit Relay(std::uint16_t target) : target_(target) { start(); }
    ~Relay() { stop(); }

    std::uint16_t port() const { return port_; }

    // May be called again only after stop(): it overwrites `listener_` and assigns `accepter_`,
    // and assigning to a std::thread that is still joinable terminates the process.
    void start() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Lets a restart bind the same port while connections of the earlier run are still in
        // TIME_WAIT.
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // `port_` is 0 on the first start, so the system picks a free port. getsockname below
        // reads it back, and a later start() binds that same number, which keeps the account's
        // stored URL valid.
        sockaddr_in addr = loopback(port_);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 16) != 0)
            throw std::runtime_error("relay cannot listen");
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Set before the thread starts, because accept_loop() returns as soon as it reads false.
        running_ = true;
        accepter_ = std::thread([this] { accept_loop(); });
    }

    void stop() {
        // The exchange makes a second stop() a no-op, so the destructor may follow an explicit
        // stop().
        if (!running_.exchange(false))
            return;
        // The accepter goes first: once it is joined, no connection or pump can be added behind
        // the lists handled below. It notices the cleared flag when its current poll ends, after
        // 20 ms at the latest if nobody connects.
        accepter_.join();
        ::close(listener_);
        std::vector<std::thread> pumps;
        {
            // Shutdown wakes pumps blocked in read or send but keeps the descriptor numbers
            // reserved. Closing here instead could let a number be reused while a pump still works
            // with it.
            std::lock_guard guard(mutex_);
            for (int fd : open_)
                ::shutdown(fd, SHUT_RDWR);
            pumps.swap(pumps_);
        }
        for (auto& t : pumps)
            t.join();
        // The pumps have ended, so no thread uses these descriptors any more and they can be
        // closed.
        std::lock_guard guard(mutex_);
        for (int fd : open_)
            ::close(fd);
        open_.clear();
    }

  private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return addr;
    }

    void accept_loop() {
        while (running_) {
            pollfd ready{listener_, POLLIN, 0};
            // The 20 ms limit is what lets the loop look at `running_` again when no client comes;
            // a plain blocking accept would keep stop() waiting in its join.
            if (::poll(&ready, 1, 20) <= 0)
                continue;
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0)
                continue;
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to = loopback(target_);
            // When the target refuses, the client is closed too, so it sees a lost connection
            // instead of waiting on one that nobody serves.
            if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                ::close(server);
                ::close(client);
                continue;
            }
            std::lock_guard guard(mutex_);
            // Both ends stay listed until stop(), even after their pumps have finished, so the
            // numbers stop() shuts down still belong to this relay.
            open_.push_back(client);
            open_.push_back(server);
            // One thread per direction, so a side that is silent does not hold up bytes going the
            // other way.
            pumps_.emplace_back([client, server] { pump(client, server); });
            pumps_.emplace_back([client, server] { pump(server, client); });
        }
    }

    static void pump(int from, int to) {
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(from, buffer, sizeof buffer);
            if (n <= 0)
                break;
            // send may take only part of the buffer, so it repeats from `sent`: of 16384 bytes
            // with 10000 taken, the next call offers the remaining 6384. MSG_NOSIGNAL turns a
            // vanished peer into an error return instead of a SIGPIPE that would end the test
            // process.
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t w =
                    ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                if (w <= 0)
                    return;
                sent += w;
            }
        }
        ::shutdown(to, SHUT_WR);
    }

    std::uint16_t target_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> running_{false};
    std::thread accepter_;
    std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> pumps_;
};

// Stands in for the synchronization actor: one folder listing when it starts and one per cycle
// asked of it, "idle" after each that succeeds; it ends at the first that fails.
struct ListingActors {
    runtime::Runtime* runtime = nullptr;
    // Atomic because the scheduler's tasks and the listing coroutine change the counters while the
    // test thread reads them.
    std::atomic<int> started{0};
    std::atomic<int> listings{0};

    // A static coroutine that takes its shared pointers by value: they live in the coroutine
    // frame, after the lambda in spawner() has returned. `self` is a plain pointer, so the
    // ListingActors object must outlive each spawned task.
    static runtime::Task<void> body(ListingActors* self,
                                    std::shared_ptr<runtime::WatchSender<AccountSyncStatus>> status,
                                    contracts::provider::ProviderHandle provider,
                                    LocalId account_id, std::shared_ptr<runtime::Notify> run_now) {
        for (;;) {
            auto* mail = provider->as_mail();
            if (mail == nullptr)
                co_return;
            auto listing = mail->list_folders();
            auto folders = co_await std::move(listing);
            ++self->listings;
            if (!folders)
                co_return;
            status->send(sync::actor::plain_status(account_id, "idle"));
            // Sleeps until the handle's `run_now` is notified. A connection lost in the meantime
            // is therefore noticed here only by the next listing, which fails and ends the actor.
            co_await run_now->notified();
        }
    }

    sync::actor::SpawnActor spawner() {
        // The lambda keeps `this` and reads `runtime` only when called, so the object must stay
        // where it is and `runtime` must be set before the first account connects.
        return [this](store::Store, contracts::provider::ProviderHandle provider,
                      LocalId account_id) {
            ++started;
            auto [tx, rx] = runtime::watch(sync::actor::plain_status(account_id, "syncing"));
            auto sender = std::make_shared<runtime::WatchSender<AccountSyncStatus>>(std::move(tx));
            // Shared by both sides: the returned handle notifies it, body() waits on it.
            auto run_now = std::make_shared<runtime::Notify>();
            runtime::TaskHandle task = runtime->spawn_owned(
                body(this, std::move(sender), std::move(provider), account_id, run_now));
            return sync::actor::SyncActorHandle(run_now, std::make_shared<std::atomic<bool>>(false),
                                                std::move(rx), std::move(task));
        };
    }
};

// Runs the scheduler against Dovecot with a manual clock for its waits and real time for the
// network. Tests add an account, request a sync and then judge the statuses collected from the
// scheduler's event channel.
class AccountSchedulerPeerTest : public StartedCoreFixture {
  protected:
    void SetUp() override {
        dovecot_ = imap::testing::peer_env("dovecot");
        ASSERT_FALSE(dovecot_.empty());
        ::setenv("SSL_CERT_FILE", dovecot_["CA_FILE"].c_str(), 1);
        StartedCoreFixture::SetUp();
        relay_.emplace(static_cast<std::uint16_t>(std::stoi(dovecot_["IMAPS_PORT"])));
        actors_.runtime = &runtime_;
        // With the manual clock a back-off ends only when a test advances it, however long the
        // test takes.
        scheduler_ = scheduler::new_sync_scheduler(
            accounts::default_provider_factory(),
            {.runtime = &runtime_, .spawn_actor = actors_.spawner(), .clock = clock_});
        // Subscribed before any request, so a test sees the statuses from the first "connecting"
        // on.
        events_.emplace(scheduler_->events().subscribe());
    }
    void TearDown() override {
        // The account's task is stopped while the relay, the runtime and `actors_` still exist,
        // since it may be using them. The result is dropped because a test may have added no
        // account or already removed it.
        if (scheduler_)
            (void)runtime_.block_on(scheduler::stop_account(scheduler_, account_));
        events_.reset();
        scheduler_.reset();
        relay_.reset();
        StartedCoreFixture::TearDown();
    }

    // sven's account through the relay, with `password` stored as its sign-in.
    void add_account(const std::string& password) {
        AccountSettings settings;
        settings.kind = AccountKind::Imap;
        settings.email = "sven@example.test";
        settings.display_name = "Sven";
        // The relay passes the TLS bytes through unread, so the certificate the client sees is
        // Dovecot's. The URL therefore carries Dovecot's TLS name but the relay's port.
        settings.endpoints["imap_url"] =
            "imaps://" + dovecot_["TLS_NAME"] + ":" + std::to_string(relay_->port());
        // Never contacted: connecting checks only that the account names one.
        settings.endpoints["smtp_url"] = "smtps://" + dovecot_["TLS_NAME"] + ":1";
        auto account = store::accounts::create_account(core_->store, settings, std::nullopt);
        ASSERT_TRUE(account) << account.error().debug_text();
        account_ = account->id;
        // The entry name is derived from the account id, so the account is created without a
        // credential first, then the entry is written, and last the account is pointed at it.
        const std::string name = accounts::format_digest_name(core_->store, account_);
        contracts::credentials::PasswordRecord record;
        record.username = dovecot_["SVEN_USER"];
        record.password = password;
        ASSERT_TRUE(keychain_->set(name, record.to_json()));
        ASSERT_TRUE(store::accounts::replace_credential_ref(core_->store, account_.value(), name));
    }

    void request(bool force = false) {
        ASSERT_TRUE(scheduler::request_account_sync(
            *scheduler_, core_->store, scheduler::connection_context(*core_), account_, force));
    }

    // Moves what is waiting in the channel to `published_` without blocking. Items that carry no
    // status are skipped, and the statuses stay collected, so repeated checks see the whole
    // history since clear().
    std::vector<AccountSyncStatus>& received() {
        while (auto next = events_->try_recv()) {
            if (*next)
                published_.push_back(**next);
        }
        return published_;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& s : received())
            out.push_back(s.status);
        return out;
    }
    // Waits until `status` was published since the last clear().
    bool heard(const std::string& status) {
        // Matches any status collected since clear(), not just the latest. Without a clear()
        // before a new request, an "idle" from an earlier cycle would satisfy the wait at once.
        return eventually([&] {
            auto all = texts();
            return std::ranges::find(all, status) != all.end();
        });
    }
    void clear() {
        // Drains the channel first; otherwise statuses already sent but not yet read would show up
        // after the clear.
        received();
        published_.clear();
    }
    std::optional<contracts::model::Account> stored() {
        auto accounts = store::accounts::list_accounts(core_->store);
        EXPECT_TRUE(accounts);
        for (const auto& a : *accounts)
            if (a.id == account_)
                return a;
        ADD_FAILURE() << "account not listed";
        return std::nullopt;
    }

    std::map<std::string, std::string> dovecot_;
    std::optional<Relay> relay_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    // Declared before `scheduler_`, and so destroyed after it, because the scheduler's spawn
    // function points into this object.
    ListingActors actors_;
    std::shared_ptr<scheduler::SyncScheduler> scheduler_;
    std::optional<runtime::BroadcastReceiver<AccountSyncStatus>> events_;
    std::vector<AccountSyncStatus> published_;
    // A placeholder id until add_account() sets the real one, so TearDown has a valid id to stop
    // even when set-up ended early.
    LocalId account_ = LocalId::from_row_id(1).value();
};

TEST_F(AccountSchedulerPeerTest, ConnectsRecordsAndRecoversFromAServerThatWentAway) {
    add_account(dovecot_["SVEN_PASS"]);
    request();
    ASSERT_TRUE(heard("idle")) << ::testing::PrintToString(texts());
    auto first = texts();
    EXPECT_EQ(first.front(), "connecting");
    for (const auto& text : first)
        EXPECT_TRUE(text == "connecting" || text == "syncing" || text == "idle") << text;
    EXPECT_EQ(actors_.started.load(), 1);

    const auto account = stored().value();
    EXPECT_EQ(account.status, AccountStatus::connected());
    EXPECT_TRUE(account.capabilities.mail);
    ASSERT_EQ(account.identities.size(), 1U);
    EXPECT_EQ(account.identities[0].email, "sven@example.test");
    EXPECT_EQ(account.identities[0].name, "Sven");
    auto lent = scheduler::live_account_session(*scheduler_, account_);
    ASSERT_TRUE(lent);
    EXPECT_TRUE(lent->has_value()) << "the connected provider is lent while idle";

    // The server goes away: the next cycle fails, the actor ends, and reconnecting backs off.
    relay_->stop();
    clear();
    request();
    ASSERT_TRUE(heard("backoff")) << ::testing::PrintToString(texts());
    EXPECT_EQ(stored().value().status, AccountStatus::offline());
    // The call itself succeeds; the empty value inside says that there is no live session to lend.
    auto none = scheduler::live_account_session(*scheduler_, account_);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    // Back again: the end of the back-off reconnects, no request needed.
    relay_->start();
    clear();
    // Advance only once something waits on the clock. Time moved before the back-off has begun its
    // wait would not count towards it, and the test could then hang until its limit.
    ASSERT_TRUE(eventually([&] { return clock_->waiting() >= 1; }));
    clock_->advance(10min);
    ASSERT_TRUE(heard("idle")) << ::testing::PrintToString(texts());
    // Exactly one more start: the reconnect made a second actor rather than reviving the first.
    EXPECT_EQ(actors_.started.load(), 2);
    EXPECT_EQ(stored().value().status, AccountStatus::connected());
}

TEST_F(AccountSchedulerPeerTest, WrongPasswordWaitsForANewSignIn) {
    add_account("not-" + dovecot_["SVEN_PASS"]);
    request();
    ASSERT_TRUE(heard("auth_required")) << ::testing::PrintToString(texts());
    EXPECT_EQ(stored().value().status, AccountStatus::auth_required());
    EXPECT_EQ(actors_.started.load(), 0);
    // Time alone brings no new try.
    clear();
    clock_->advance(24h);
    // Absence cannot be waited for, so tasks woken by the advance get a moment of real time to
    // publish something before the check.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(texts().empty()) << ::testing::PrintToString(texts());
}

// The real synchronization actor, started by the scheduler's account task.
class SyncActorPeerTest : public AccountSchedulerPeerTest {
  protected:
    void SetUp() override {
        AccountSchedulerPeerTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so it has to be
        // checked here before its members are used.
        if (HasFatalFailure())
            return;
        // Replaces the base's scheduler before any account exists, so no running task is lost. The
        // receiver must be replaced with it, as the old one listens to the former scheduler.
        scheduler_ = scheduler::new_sync_scheduler(
            accounts::default_provider_factory(),
            {.runtime = &runtime_,
             .spawn_actor = sync::actor::spawner({.runtime = &runtime_}),
             .clock = clock_});
        events_.emplace(scheduler_->events().subscribe());
        // Output includes the script's error text, so an empty string means it ran without
        // complaint. The reset comes first so that the message counts do not depend on earlier
        // tests.
        ASSERT_EQ(mailbox("reset"), "");
        ASSERT_EQ(mailbox("seed"), "");
    }

    // sven's mailbox changed by a client of its own (tests/peers/imap_mailbox.py).
    std::string mailbox(const std::string& command) {
        // Connects to Dovecot's own port instead of the relay's.
        return script(fmt::format(
            "python3 {}/imap_mailbox.py --host 127.0.0.1 --port {} --cafile {} --user {} "
            "--password {} {}",
            QUILLMERE_PEER_SCRIPTS, dovecot_["IMAPS_PORT"], dovecot_["CA_FILE"],
            dovecot_["SVEN_USER"], dovecot_["SVEN_PASS"], command));
    }
    std::string script(const std::string& line) {
        std::string out;
        FILE* pipe = ::popen((line + " 2>&1").c_str(), "r");
        if (!pipe)
            return "cannot run " + line;
        char buffer[4096];
        while (auto n = std::fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, n);
        // pclose waits for the command and returns its exit status; anything but 0 fails the test,
        // with the output as explanation.
        EXPECT_EQ(::pclose(pipe), 0) << line << ": " << out;
        return out;
    }
    std::int64_t count(const std::string& query) {
        auto reader = core_->store.reader();
        auto v = reader->connection().query_one<std::int64_t>(query);
        EXPECT_TRUE(v) << query;
        // A failed query gives -1, which no count(*) can equal, so a comparison cannot pass by
        // accident.
        return v ? *v : -1;
    }
    std::vector<std::string> strings(const std::string& query) {
        auto reader = core_->store.reader();
        auto rows =
            store::sql::query_all(reader->connection(), query, store::sql::columns<std::string>);
        EXPECT_TRUE(rows) << query;
        return rows ? *rows : std::vector<std::string>{};
    }
    void sql(const std::string& text) {
        auto w = core_->store.writer();
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->connection().exec(text)) << text;
    }
};

TEST_F(SyncActorPeerTest, FirstCycleThenAnotherClientsMessageAfterAWake) {
    add_account(dovecot_["SVEN_PASS"]);
    // Offline download on, under a cache budget.
    ASSERT_TRUE(store::content_cache::init_desktop_policy(core_->store));
    // Written before the request so that the first cycle already finds it. fmt turns each doubled
    // brace into a single one, which leaves a JSON object as the value.
    sql(
        fmt::format("INSERT INTO settings(key,value_json) VALUES('internal.mail_download.v1.{}',"
                    "'{{\"download_on_open\":false,\"window\":\"All\"}}')",
                    account_.to_string()));
    request();
    ASSERT_TRUE(heard("idle")) << ::testing::PrintToString(texts());
    auto first = texts();
    EXPECT_EQ(first.front(), "connecting");
    EXPECT_NE(std::ranges::find(first, "syncing"), first.end());
    for (const auto& text : first)
        EXPECT_TRUE(text == "connecting" || text == "syncing" || text == "idle") << text;
    const std::string mine = fmt::format("account_id={}", account_.value());
    EXPECT_EQ(count("SELECT count(*) FROM messages WHERE " + mine), 6);

    // Every body of INBOX is the server's, byte for byte.
    const std::string listing = script(fmt::format(
        "python3 {}/imap_check.py --host 127.0.0.1 --port {} --cafile {} --user {} --password {} "
        "--folder INBOX",
        QUILLMERE_PEER_SCRIPTS, dovecot_["IMAPS_PORT"], dovecot_["CA_FILE"], dovecot_["SVEN_USER"],
        dovecot_["SVEN_PASS"]));
    std::vector<std::string> server;
    // The marker is 11 characters long, so the digest starts at `at + 11` and runs for the 64 hex
    // digits of a SHA-256.
    for (std::size_t at = listing.find("\"sha256\": \""); at != std::string::npos;
         at = listing.find("\"sha256\": \"", at + 1))
        server.push_back(listing.substr(at + 11, 64));
    // Sorted like the query's ORDER BY, both as lower-case hex text, so the lists can be compared
    // element by element.
    std::ranges::sort(server);
    EXPECT_EQ(server.size(), 3u);
    EXPECT_EQ(
        strings("SELECT lower(hex(m.blob_hash)) FROM messages m JOIN folders f ON "
                "f.id=m.folder_id WHERE m.body_cached=1 AND f.remote_id LIKE '%INBOX%' AND m." +
                mine + " ORDER BY 1"),
        server);

    // Another client appends message 7: a wake brings it in.
    ASSERT_EQ(mailbox("change"), "");
    clear();
    request();
    // Waits for the row itself, since an "idle" alone would say only that a cycle ended, not that
    // it brought the message.
    ASSERT_TRUE(eventually([&] {
        return count("SELECT count(*) FROM messages WHERE message_id LIKE '%msg7@example.test%'") ==
               1;
    })) << ::testing::PrintToString(texts());
    ASSERT_TRUE(heard("idle")) << ::testing::PrintToString(texts());

    // The account's removal by the account worker ends the actor; nothing is published after
    // it and the account's mail is gone.
    auto worker = account_removal::worker_context(*core_);
    // The worker has to act on the scheduler that runs this account's actor, which is the test's
    // own.
    worker.scheduler = scheduler_;
    auto removed = runtime_.block_on(account_removal::process_removal(worker, account_));
    ASSERT_TRUE(removed) << removed.error().message;
    // Drops what was published up to the end of the removal, so only later statuses would fail the
    // check.
    clear();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(texts().empty()) << ::testing::PrintToString(texts());
    EXPECT_EQ(count("SELECT count(*) FROM messages WHERE " + mine), 0);
}

TEST_F(SyncActorPeerTest, AWrongPasswordStartsNoActor) {
    add_account("not-" + dovecot_["SVEN_PASS"]);
    request();
    ASSERT_TRUE(heard("auth_required")) << ::testing::PrintToString(texts());
    EXPECT_EQ(
        count(fmt::format("SELECT count(*) FROM messages WHERE account_id={}", account_.value())),
        0);
}

}  // namespace
}  // namespace quillmere::core::testing
