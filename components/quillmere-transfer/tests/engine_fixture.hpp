// A real store with a source account (INBOX) and a destination account (Dest), each served by
// a scripted fake account, and a clock the test drives. After every test each blob's refcount
// equals its holders and no message keeps an in-flight mark that no live item explains.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"
#include "quillmere/testing/fake_account.hpp"
#include "quillmere/transfer/lib.hpp"

namespace quillmere::transfer::testing {

using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::model::AccountKind;
using quillmere::testing::FakeAccount;
using store::records::TransferSource;

// Sleeping moves the clock at once; a hook may act after each sleep (a control action).
class ManualClock final : public TransferClock {
  public:
    // Time starts at the clock's epoch and moves only through sleep and advance, so deadlines come
    // out the same on every run.
    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(now_ms_.load());
    }
    // A wait of 300 s is over at once but is still recorded, so a test can check the exact delays
    // that were asked for.
    runtime::Task<void> sleep(std::chrono::milliseconds duration) override {
        now_ms_ += duration.count();
        {
            // The lock covers the push alone. sleeps() below takes the same mutex, which is not
            // recursive, so calling it inside this block would deadlock.
            std::lock_guard lock(mutex_);
            sleeps_.push_back(duration);
        }
        // The hook gets the number of sleeps so far, starting at 1, and runs before the sleeping
        // code continues. A job paused at sleep 2 is therefore seen as paused by the next state
        // check.
        if (on_sleep)
            on_sleep(sleeps().size());
        co_return;
    }
    std::vector<std::chrono::milliseconds> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    // Time passing without a sleep (a long wait skipped over).
    void advance(std::chrono::milliseconds duration) { now_ms_ += duration.count(); }
    // Counts all time that passed, advance included, whereas slept adds up the sleeps alone. After
    // a sleep of 5 s and an advance of 60 s, this gives 65 s and slept gives 5 s.
    std::chrono::milliseconds elapsed() const { return std::chrono::milliseconds(now_ms_.load()); }
    std::chrono::milliseconds slept() const {
        std::chrono::milliseconds total{0};
        for (auto d : sleeps())
            total += d;
        return total;
    }
    // Not guarded by the mutex, so set it before the run starts.
    std::function<void(std::size_t)> on_sleep;

  private:
    // Atomic because coroutines on the runtime may move the time while the test thread reads it.
    std::atomic<std::int64_t> now_ms_{0};
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

// Calls `at` with the running count of store writes and provider side effects.
class CountingProbe final : public TransferProbe {
  public:
    explicit CountingProbe(std::function<void(std::uint64_t)> at = nullptr) : at_(std::move(at)) {}
    void wrote() override { bump(); }
    void side_effect() override { bump(); }
    std::uint64_t events() const { return events_; }

  private:
    // The new count is kept in a local, so each event passes its own number even if two arrive
    // together. run_step reports a write after it has succeeded, so a callback at event 3 finds
    // the third event's work already in place and can act right there.
    void bump() {
        const auto n = ++events_;
        if (at_)
            at_(n);
    }
    std::function<void(std::uint64_t)> at_;
    std::atomic<std::uint64_t> events_{0};
};

inline LocalId lid(std::int64_t v) {
    return quillmere::testing::local_id(v);
}

// Zero body_bytes gives the short greeting; any other value gives a line of that many x
// characters, and the headers add to the total size. The same arguments give the same bytes and so
// the same fingerprint, so messages meant to differ need different subjects or sizes.
inline std::string mail(std::string_view subject, std::size_t body_bytes = 0) {
    std::string body = body_bytes ? std::string(body_bytes, 'x') : std::string("Hello there.");
    return fmt::format(
        "From: Ann <ann@example.test>\r\nTo: Bob <bob@example.test>\r\nSubject: {}\r\n"
        "Message-ID: <{}@example.test>\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\n\r\n{}\r\n",
        subject, subject, body);
}

inline contracts::support::Bytes bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Runs the real engine against a real store in a temporary directory, with fakes in place of the
// servers. A test normally adds sources, builds a job from them, calls run, and then reads the
// outcome through item, job_state or plain queries.
class EngineTest : public ::testing::Test {
  public:
    void SetUp() override {
        // mkdtemp writes the unique name over the X characters in place, so it needs this writable
        // string, which then holds the real path.
        std::string tmpl = (std::filesystem::temp_directory_path() / "qm-xfer-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        auto opened = store::Store::open(dir_);
        ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
        store_.emplace(std::move(*opened));
        runtime_.emplace(runtime::Runtime::Options{.workers = 2, .blocking_threads = 2});
        clock = std::make_shared<ManualClock>();
        // Comes last because it writes rows into the store opened above. A test that needs other
        // kinds calls it again.
        accounts(AccountKind::Imap, AccountKind::Tarvexo);
    }

    // The holders are checked first, while the store is still open. The runtime is shut down
    // before the store goes, so no pool job can outlive what it works on, and the directory is
    // removed last. The error code keeps a failed removal from throwing.
    void TearDown() override {
        check_holders();
        runtime_->shutdown();
        runtime_.reset();
        store_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // New store accounts of these kinds with their fakes (tables call it per row).
    void accounts(AccountKind from, AccountKind into) {
        // A repeated call points the members at new accounts and fakes; the rows of the earlier
        // accounts stay in the store.
        src_ = create_account(from, "src");
        dst_ = create_account(into, "dst");
        inbox_ = folder(src_, "INBOX");
        dest_folder_ = folder(dst_, "Dest");
        source = std::make_shared<FakeAccount>(lid(src_), from);
        destination = std::make_shared<FakeAccount>(lid(dst_), into);
        // These remote ids must equal those that folder() wrote to the store, since they are what
        // ties a stored folder to the one on the fake server.
        source->add_folder("INBOX", "INBOX");
        destination->add_folder("Dest", "Dest");
        // Both sides get what the run asks for before it starts, so by default no job is refused
        // for its capabilities. A test of that refusal sets other capabilities afterwards.
        contracts::provider::CapabilitySet caps;
        caps.mail = true;
        caps.mail_import = true;
        source->set_capabilities(caps);
        destination->set_capabilities(caps);
    }

    // One account (and one fake) as both source and destination.
    void one_account(AccountKind kind) {
        // This still creates two accounts, and the second then stays unused. Dest has to be made
        // again because the first one belongs to that second account.
        accounts(kind, kind);
        dst_ = src_;
        destination = source;
        dest_folder_ = folder(src_, "Dest");
        source->add_folder("Dest", "Dest");
    }

    std::int64_t create_account(AccountKind kind, std::string_view name) {
        store::accounts::AccountSettings s;
        s.kind = kind;
        // The counter keeps the names apart when accounts are made again in one test: the first
        // pair gets src1 and dst2, the next src3 and dst4.
        s.email = fmt::format("{}{}@example.test", name, ++accounts_made_);
        s.display_name = std::string(name);
        s.colour = "#336699";
        s.sync_window = contracts::model::SyncWindow::last_days(30);
        s.endpoints = {{"imap_host", "imap.example.test"}};
        auto a = store::accounts::create_account(store(), s, std::nullopt);
        EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().debug_text());
        // The fatal assertions of the test library need a void function, so a failure is recorded
        // without stopping and 0 is returned as the id.
        return a ? a->id.value() : 0;
    }

    // One string serves as name, path and remote id, which lets the second statement find the new
    // row by its remote id.
    std::int64_t folder(std::int64_t account, std::string_view name) {
        sql(
            fmt::format("INSERT INTO folders(account_id,name,full_path,remote_id) VALUES({},'{}',"
                        "'{}','{}')",
                        account, name, name, name));
        return count(fmt::format("SELECT id FROM folders WHERE account_id={} AND remote_id='{}'",
                                 account, name));
    }

    // A message at the source server and as the store knows it (with its body).
    // `envelope`: the store holds only the row, as synchronization leaves it before any body.
    TransferSource add_source(std::string raw, bool cached = false, bool envelope = false) {
        contracts::model::MessageMeta meta;
        meta.flags.seen = true;
        // The server copy is made first because the store row needs the remote id it hands out.
        // The same metadata goes to both sides, so they agree on the flags.
        const auto remote_id = source->add_message({"INBOX"}, raw, meta);
        contracts::support::Bytes mime = bytes_of(raw);
        auto parsed = mime::parse_message(mime, RemoteRef{lid(src_), "INBOX", std::nullopt}, meta);
        EXPECT_TRUE(parsed.has_value());
        store::MessageImport import{meta, mime, contracts::support::sha256(mime)};
        auto document = store::SearchDocument::build(parsed->header, parsed->body_text);
        auto blob = store::blobs::write_blob(store(), mime);
        EXPECT_TRUE(blob.has_value());
        auto id = store::write_transaction(store(), [&](store::sqlite::Connection& c) {
            return store::messages::insert_message(c, inbox_, src_, import, *parsed, document,
                                                   remote_id);
        });
        EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().debug_text());
        // The message gives up its hold on the blob before its hash is cleared. The other way
        // round the subquery would find NULL, no blob would match, and the refcount would stay one
        // too high for check_holders.
        if (envelope)
            sql(
                fmt::format("UPDATE blobs SET refcount=refcount-1 WHERE hash=(SELECT blob_hash "
                            "FROM messages WHERE id={0}); UPDATE messages SET blob_hash=NULL,"
                            "fingerprint=NULL,body_cached=0 WHERE id={0}",
                            id->value()));
        // The size is that of the raw message, the figure the run compares with the destination's
        // limit.
        TransferSource t{
            .subject = "",
            .id = *id,
            .remote = RemoteRef{lid(src_), remote_id, std::nullopt},
            .folder_id = lid(inbox_),
            .size = raw.size(),
            .cached = std::nullopt,
            .meta = meta,
            .importance = store::records::Importance::Normal,
            .categories = {},
            .followup_due = std::nullopt,
            .followup_done = false,
        };
        // Puts the fingerprint into the plan entry alone; the stored message is the same with or
        // without it.
        if (cached)
            t.cached = import.fingerprint;
        return t;
    }

    // Written with plain SQL, so a job can start in whatever state the test names, for example one
    // that is already paused.
    std::int64_t job(std::string_view kind, const std::vector<TransferSource>& sources,
                     std::string_view state = "queued") {
        const auto id = ++jobs_made_;
        store::records::TransferPlan plan{
            .version = 1,
            .target = RemoteRef{lid(dst_), "Dest", std::nullopt},
            .sources = sources,
        };
        // Folder 0 means no folder: scope(3, 0) gives an empty folder_ids list, while scope(4, 9)
        // gives a list holding "9". The ids are written as JSON strings.
        const auto scope = [](std::int64_t a, std::int64_t f) {
            return fmt::format(
                R"({{"account_id":"{}","folder_ids":[{}],"calendar_ids":[],"addressbook_ids":[],)"
                R"("recursive":false}})",
                a, f ? fmt::format("\"{}\"", f) : "");
        };
        // The kind column holds a JSON string, so the value carries double quotes inside the SQL
        // quotes.
        sql(fmt::format(
            "INSERT INTO jobs(id,kind,source_json,target_json,options_json,state,total,created_at,"
            "updated_at) VALUES({},'\"{}\"','{}','{}','{}','{}',{},0,0)",
            id, kind, scope(src_, 0), scope(dst_, dest_folder_), contracts::json::to_json(plan),
            state, sources.size()));
        // Items are numbered from 0 in the order of the plan's sources. The run counts through the
        // plan and looks up each journal row by that number, so a gap would end it with a
        // not-found error.
        for (std::size_t seq = 0; seq < sources.size(); ++seq) {
            sql(
                fmt::format("INSERT INTO job_items(job_id,seq,kind,local_id) VALUES({},{},"
                            "'message',{})",
                            id, seq, sources[seq].id.value()));
            // Marks the message as taken by this job. check_holders accepts the mark only while
            // the job's item is still live.
            sql(fmt::format("UPDATE messages SET in_flight_job_id={} WHERE id={}", id,
                            sources[seq].id.value()));
        }
        return id;
    }

    // Built anew for each call from the current clock and probe, so a probe has to be set before
    // run is called.
    TransferContext context() {
        return TransferContext{store(), &runtime_->blocking(), clock, probe};
    }

    // Blocks the test thread until the run ends. Calling it again with the same job exercises
    // resuming from the journal.
    TransferResult<void> run(std::int64_t job_id) {
        return runtime_->block_on(lib::run_transfer_plan(context(), job_id, source, destination));
    }
    template <class T>
    T await(runtime::Task<T> task) {
        return runtime_->block_on(std::move(task));
    }

    const store::Store& store() { return *store_; }
    // The writer is held for this one call and released on return, so the engine can write
    // afterwards.
    void sql(std::string_view text) {
        auto w = store_->writer();
        ASSERT_TRUE(w.has_value());
        auto r = w->connection().exec(text);
        ASSERT_TRUE(r.has_value()) << text << ": " << r.error().text();
    }
    template <class T>
    T value(std::string_view text) {
        // A failed query marks the test as failed and yields an empty value, so a count of 0 can
        // also stem from a broken statement; the recorded failure shows which.
        auto r = store_->reader();
        EXPECT_TRUE(r.has_value());
        auto v = r->connection().query_one<T>(text);
        EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().text());
        return v ? std::move(*v) : T{};
    }
    std::int64_t count(std::string_view text) { return value<std::int64_t>(text); }
    // The cast lets one helper read numeric and text columns alike, so an attempt count of 2 reads
    // as "2". NULL comes back as an empty string.
    std::string item(std::int64_t job_id, std::uint32_t seq, std::string_view column = "state") {
        return value<std::string>(fmt::format(
            "SELECT coalesce(CAST({} AS TEXT),'') FROM job_items WHERE job_id={} AND seq={}",
            column, job_id, seq));
    }
    std::string job_state(std::int64_t job_id) {
        return value<std::string>(fmt::format("SELECT state FROM jobs WHERE id={}", job_id));
    }

    void check_holders() {
        auto r = store_->reader();
        ASSERT_TRUE(r.has_value());
        // Two messages that share a blob and one journal item with its fingerprint make three
        // holders, so the refcount must be 3. A higher one means a hold was not given back, a
        // lower one that the blob could go while still in use.
        auto rows = store::sql::query_all(
            r->connection(),
            "SELECT hex(hash),refcount,(SELECT count(*) FROM messages WHERE blob_hash=hash)+"
            "(SELECT count(*) FROM job_items WHERE fingerprint=hash) FROM blobs",
            store::sql::columns<std::string, std::int64_t, std::int64_t>);
        ASSERT_TRUE(rows.has_value());
        for (auto& [hash, refcount, named] : *rows)
            EXPECT_EQ(refcount, named) << "blob " << hash;
        // A done or skipped item no longer explains a mark. A failed one does so until its job is
        // done or cancelled: in a paused job the message may stay marked, but once that job is
        // finished the mark must be gone.
        EXPECT_EQ(count("SELECT count(*) FROM messages m WHERE in_flight_job_id IS NOT NULL AND "
                        "NOT EXISTS(SELECT 1 FROM job_items i JOIN jobs j ON j.id=i.job_id WHERE "
                        "i.job_id=m.in_flight_job_id AND i.local_id=m.id AND i.state NOT IN("
                        "'done','skipped') AND (i.state<>'failed' OR j.state NOT IN('done',"
                        "'cancelled')))"),
                  0);
    }

    std::shared_ptr<ManualClock> clock;
    // Null unless a test sets it, in which case run_step and side_effect report to it.
    std::shared_ptr<TransferProbe> probe;
    std::shared_ptr<FakeAccount> source;
    std::shared_ptr<FakeAccount> destination;
    std::int64_t src_ = 0;
    std::int64_t dst_ = 0;
    std::int64_t inbox_ = 0;
    std::int64_t dest_folder_ = 0;

  private:
    std::filesystem::path dir_;
    // Optional because the store can be opened only once SetUp has made the directory, and so that
    // TearDown can end the runtime and the store in its own order.
    std::optional<store::Store> store_;
    std::optional<runtime::Runtime> runtime_;
    int accounts_made_ = 0;
    std::int64_t jobs_made_ = 0;
};

}  // namespace quillmere::transfer::testing
