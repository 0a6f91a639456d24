/*
 * Drives remote::cache_message_body through the fixture's cache() and checks the outcome in SQL
 * and on disk: the message row, the blob's reference count, the staging table, the usage counter
 * and the body file. Each test starts from an envelope, a row without a body, and caches a text
 * whose fingerprint decides the blob's path. The case of a killed process takes two tests: one
 * starts this binary again to run the other as a child, and passes the store directory and the ids
 * in environment variables. Without those variables the child test skips itself.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "cache_fixture.hpp"
#include "child_test.hpp"

namespace quillmere::store::testing {
namespace {

using BodyCache = CacheFixture;

// Three calls on one row: the first stores and returns true, the same text returns false, and a
// different text is an error that leaves nothing behind.
TEST_F(BodyCache, StoresTheBodyOnceAndNeverAnother) {
    const auto text = mail("Invoice", "pineapple ledger");
    const auto id = envelope(text, "r1");
    // An envelope has only its header terms in the index, so the body word is found only once
    // caching has indexed the body.
    EXPECT_EQ(matches("pineapple", id), 0);
    EXPECT_FALSE(blob_file_exists(text));

    // Subscribed before the call, so that the event it publishes can be read afterwards.
    auto changes = store().changes().subscribe();
    auto stored = cache(id, text, ref(server_, "r1"));
    ASSERT_TRUE(stored) << stored.error().debug_text();
    EXPECT_TRUE(*stored);
    const auto row = fmt::format("FROM messages WHERE id={}", id);
    EXPECT_EQ(count("SELECT body_cached " + row), 1);
    EXPECT_EQ(value<std::string>("SELECT os_index_state " + row), "stale");
    // envelope() set both columns to NULL, and NULL=NULL is not true in SQL, so this counts 1 only
    // if caching filled in both with the same hash.
    EXPECT_EQ(count("SELECT count(*) " + row + " AND blob_hash=fingerprint"), 1);
    // The reference held while the body was staged must be gone or handed over: one message, one
    // reference.
    EXPECT_EQ(count("SELECT refcount FROM blobs"), 1);
    EXPECT_TRUE(blob_file_exists(text));
    EXPECT_EQ(matches("pineapple", id), 1);
    EXPECT_GT(count(fmt::format("SELECT used_at FROM content_access WHERE message_id={}", id)), 0);
    // No budget: nothing is counted.
    EXPECT_EQ(count("SELECT count(*) FROM mobile_cache_blobs"), 0);
    EXPECT_EQ(count("SELECT bytes FROM content_usage"), 0);
    auto change = changes.try_recv();
    ASSERT_TRUE(change && change->has_value());
    EXPECT_EQ(**change, (StoreChange{.folder_id = inbox_,
                                     .ids = {id},
                                     .account_id = server_,
                                     .action = ChangeAction::Upserted,
                                     .entity = ChangeEntity::Message}));

    // The same bytes again change nothing, the last-use stamp included.
    sql(fmt::format("UPDATE content_access SET used_at=5 WHERE message_id={}", id));
    // The stamp 5 is far from any current time, so a rewrite by this call would show.
    auto again = cache(id, text, ref(server_, "r1"));
    ASSERT_TRUE(again) << again.error().debug_text();
    EXPECT_FALSE(*again);
    EXPECT_EQ(count(fmt::format("SELECT used_at FROM content_access WHERE message_id={}", id)), 5);
    EXPECT_EQ(count("SELECT refcount FROM blobs"), 1);

    const auto other = mail("Invoice", "a different body");
    // Both bodies are 16 characters long under the same subject, and the reference is unchanged,
    // so only the content can tell the two texts apart.
    auto refused = cache(id, other, ref(server_, "r1"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_text(refused.error()), "Canonical MIME cannot be overwritten");
    EXPECT_FALSE(blob_file_exists(other));
    EXPECT_EQ(count("SELECT count(*) FROM blobs"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM cache_staging"), 0);
}

// Each case gets a fresh envelope, which `change` may alter before the body arrives, as if the row
// had moved on during the download. The text and the expected reference stay those of the original
// row.
TEST_F(BodyCache, RefusalsLeaveTheEnvelopeAndNoStagedReference) {
    struct Case {
        std::string name;
        std::function<void(std::int64_t)> change;
        // Passes id 9999, which no row has, in place of the envelope's; the checks afterwards
        // still look at the real envelope.
        bool missing_row;
        std::optional<content_cache::MobilePlan> plan;
        StoreErrorKind kind;
        std::string text;
    };
    // The reference passed to cache() names server_, so a plan for local_ contradicts it.
    content_cache::MobilePlan other_account{.account_id = id_of(local_)};
    // The account is right here, but the test never inserts a device policy, so the plan has no
    // budget behind it.
    content_cache::MobilePlan no_device{.account_id = id_of(server_)};
    // The returned closure runs later, in the loop, so it holds its own copy of `set`; a reference
    // to the parameter would dangle by then.
    const auto changed = [&](std::string set) {
        return [this, set](std::int64_t id) {
            sql(fmt::format("UPDATE messages SET {} WHERE id={}", set, id));
        };
    };
    // ref() leaves the revision empty, so 'r2' in the row no longer matches. In the size case the
    // row claims one byte more than the text has. Both count as a changed message, not as invalid
    // input.
    const Case cases[] = {
        {"revision",
         changed("remote_rev='r2'"),
         false,
         {},
         StoreErrorKind::Conflict,
         "Message changed before body caching completed"},
        {"size",
         changed("size=size+1"),
         false,
         {},
         StoreErrorKind::Conflict,
         "Message changed before body caching completed"},
        {"remote id",
         changed("remote_id='elsewhere'"),
         false,
         {},
         StoreErrorKind::Conflict,
         "Message changed before body caching completed"},
        {"missing", [](std::int64_t) {}, true, {}, StoreErrorKind::NotFound, ""},
        {"plan account", [](std::int64_t) {}, false, other_account, StoreErrorKind::Invalid,
         "Mobile plan account mismatch"},
        {"no device budget", [](std::int64_t) {}, false, no_device, StoreErrorKind::Conflict,
         "Device mail period changed during synchronization"},
    };
    int n = 0;
    for (const auto& k : cases) {
        const auto text = mail(fmt::format("Refused {}", n), fmt::format("body {}", n));
        // n is raised inside this call, which is why the reference below uses n - 1: the first
        // case makes envelope x0 and then expects x0.
        const auto id = envelope(text, fmt::format("x{}", n++));
        k.change(id);
        auto r = cache(k.missing_row ? 9999 : id, text, ref(server_, fmt::format("x{}", n - 1)),
                       std::nullopt, k.plan);
        ASSERT_FALSE(r) << k.name;
        EXPECT_EQ(r.error().kind(), k.kind) << k.name << ": " << r.error().debug_text();
        EXPECT_EQ(error_text(r.error()), k.text) << k.name;
        // The sum is 0 only if the flag is unset and no hash was written.
        EXPECT_EQ(count(fmt::format("SELECT body_cached+(blob_hash IS NOT NULL) FROM messages "
                                    "WHERE id={}",
                                    id)),
                  0)
            << k.name;
        // These counts cover whole tables, so a reference leaked by one case would fail the later
        // ones too.
        EXPECT_EQ(count("SELECT count(*) FROM cache_staging"), 0) << k.name;
        EXPECT_EQ(count("SELECT count(*) FROM blobs"), 0) << k.name;
        EXPECT_FALSE(blob_file_exists(text)) << k.name;
        EXPECT_EQ(count("SELECT count(*) FROM content_access"), 0) << k.name;
    }
}

TEST_F(BodyCache, ReportedSizeOfWebAccountsAndTheAttachmentList) {
    const auto ews = create(settings_of(AccountKind::ExchangeEws, "e@example.test"));
    const auto ews_inbox = folder(ews, "Inbox", "inbox");
    const auto text = mail("Sized by the server", "measured");
    const auto id = envelope(text, "AAMk", ews_inbox, ews);
    // For server_ a size that differs from the text is a conflict, as the refusals above show. For
    // this account kind the body is accepted and the row takes the real byte count.
    sql(fmt::format("UPDATE messages SET size=3 WHERE id={}", id));
    auto stored = cache(id, text, ref(ews, "AAMk"));
    ASSERT_TRUE(stored) << stored.error().debug_text();
    EXPECT_EQ(count(fmt::format("SELECT size FROM messages WHERE id={}", id)),
              static_cast<std::int64_t>(text.size()));

    // Given, an empty list replaces the row's; left out, the row keeps its own.
    for (bool given : {true, false}) {
        const auto t = mail(given ? "Listed" : "Unlisted");
        const auto m = envelope(t, given ? "l1" : "l2");
        // The list '[1]' is only a marker: it survives only if caching leaves the column alone.
        sql(fmt::format("UPDATE messages SET has_attachments=1,attachments_json='[1]' WHERE id={}",
                        m));
        auto r = cache(m, t, ref(server_, given ? "l1" : "l2"),
                       given ? std::optional<std::vector<records::AttachmentMeta>>(
                                   std::vector<records::AttachmentMeta>{})
                             : std::nullopt);
        ASSERT_TRUE(r) << r.error().debug_text();
        // Flag and list are joined into one string: "0[]" means both were replaced, "1[1]" that
        // both were kept.
        EXPECT_EQ(value<std::string>(fmt::format(
                      "SELECT has_attachments||attachments_json FROM messages WHERE id={}", m)),
                  given ? "0[]" : "1[1]");
    }
}

TEST_F(BodyCache, BudgetAdmitsUpToWhatIsLeft) {
    struct Case {
        std::string name;
        std::string policies;
    };
    // The limit in force is 1000 in both cases. In the second the desktop row alone would allow
    // 5000 and let the 101 bytes in, so the refusal shows that the device row decides.
    const Case cases[] = {
        {"desktop", "INSERT INTO desktop_content_policy VALUES(1,1000)"},
        {"device before desktop",
         "INSERT INTO mobile_device_policy VALUES(1,1000);"
         "INSERT INTO desktop_content_policy VALUES(1,5000)"},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        sql("DELETE FROM mobile_device_policy; DELETE FROM desktop_content_policy;" + k.policies);
        // Sets the counter by hand, so 100 bytes are left without 900 bytes of real mail.
        sql("UPDATE content_usage SET bytes=900");
        const auto fits = sized_mail(fmt::format("Fits {}", n), 100);
        const auto too_big = sized_mail(fmt::format("Too big {}", n), 101);
        ASSERT_EQ(fits.size(), 100u);
        const auto a = envelope(fits, fmt::format("a{}", n));
        const auto b = envelope(too_big, fmt::format("b{}", n));
        // The same text as `a` in another folder: two rows that will share one blob.
        const auto c =
            envelope(fits, fmt::format("c{}", n), folder(server_, fmt::format("F{}", n)));

        // The larger mail has to be tried first, while 100 bytes are still free: 900 + 101 exceeds
        // 1000 by one. Once `a` is in, even a small new body would be refused.
        auto refused = cache(b, too_big, ref(server_, fmt::format("b{}", n)));
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().is(StoreErrorKind::CacheLimit));
        EXPECT_EQ(refused.error().limit(), 1000u);
        EXPECT_FALSE(blob_file_exists(too_big));

        // 900 + 100 reaches the limit exactly, which is still allowed.
        auto admitted = cache(a, fits, ref(server_, fmt::format("a{}", n)));
        ASSERT_TRUE(admitted) << admitted.error().debug_text();
        EXPECT_EQ(count("SELECT bytes FROM content_usage"), 1000);
        // Counted once already: admitted although nothing is left.
        auto shared = cache(c, fits, ref(server_, fmt::format("c{}", n)));
        ASSERT_TRUE(shared) << shared.error().debug_text();
        EXPECT_EQ(count("SELECT bytes FROM content_usage"), 1000);
        EXPECT_EQ(count("SELECT count(*) FROM mobile_cache_blobs"), 1);
        EXPECT_EQ(count(fmt::format("SELECT count(*) FROM messages WHERE id IN({},{}) AND "
                                    "body_cached=1",
                                    a, c)),
                  2);
        // Removes the rows and forces the counts to 0 so that collection can take the blobs. The
        // next case again expects a single counted blob.
        sql(fmt::format("DELETE FROM messages WHERE id IN({},{},{})", a, b, c));
        sql("UPDATE blobs SET refcount=0");
        ASSERT_TRUE(blobs::collect_garbage(store()));
        ++n;
    }
}

// The caching process of the test below, started again from this binary: it caches the body
// of message QM_BODY_CACHE_ID in the store at QM_BODY_CACHE_DIR, whose body file is a FIFO that
// nobody reads, so that it waits there until it is killed.
TEST_F(BodyCache, ChildCachesIntoAFifo) {
    const char* dir = std::getenv("QM_BODY_CACHE_DIR");
    const char* id = std::getenv("QM_BODY_CACHE_ID");
    const char* account = std::getenv("QM_BODY_CACHE_ACCOUNT");
    if (!dir || !id || !account)
        GTEST_SKIP() << "run by KilledBetweenStagingAndApplyLosesNoReference";
    // Its own store goes now: the killed child never reaches TearDown.
    store_.reset();
    // This directory belongs to the child's own fixture, not to the parent's store named in
    // QM_BODY_CACHE_DIR. The store in it is closed first.
    std::filesystem::remove_all(dir_.path());
    auto own = Store::open(dir);
    ASSERT_TRUE(own) << own.error().debug_text();
    // Subject and body must equal those of the parent test: the fingerprint, and with it the path
    // of the FIFO, comes from this text.
    auto p = parse(mail("Interrupted", "halfway there"));
    auto r = remote::cache_message_body(*own, id_of(std::stoll(id)), ref(std::stoll(account), "k1"),
                                        p.import.mime, p.document, std::nullopt, std::nullopt);
    // Reached only if the call returns, which the parent does not accept: it requires that a
    // signal ended this process.
    EXPECT_TRUE(r) << r.error().debug_text();
}

// A caching process killed while its body file is being written (held open on a FIFO) leaves
// its staged reference behind; the next opening gives it back.
TEST_F(BodyCache, KilledBetweenStagingAndApplyLosesNoReference) {
    const auto text = mail("Interrupted", "halfway there");
    const auto id = envelope(text, "k1");
    // The path is computed from the text, because envelope() has cleared the fingerprint in the
    // row.
    const auto path = blobs::blob_path(store(), parse(text).import.fingerprint);
    // mkfifo does not create missing parent directories.
    std::filesystem::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);

    // A new process of this binary: a forked one alone could wait for ever on a lock that
    // another thread held at the fork.
    const pid_t child = quillmere::test_support::spawn_child_test(
        "BodyCache.ChildCachesIntoAFifo",
        {"QM_BODY_CACHE_DIR=" + dir_.path().string(), "QM_BODY_CACHE_ID=" + std::to_string(id),
         "QM_BODY_CACHE_ACCOUNT=" + std::to_string(server_)},
        true);
    // Must stop the test here: kill() with 0 or a negative number signals whole groups of
    // processes instead of one child.
    ASSERT_GT(child, 0);
    bool staged = false;
    // Waits up to 6000 times 10 ms, about a minute. The row becomes visible to this process only
    // when the child has committed it, so the kill falls after the staging.
    for (int i = 0; i < 6000 && !staged; ++i) {
        staged = count("SELECT count(*) FROM cache_staging") == 1;
        if (!staged)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    // The child is killed and reaped before `staged` is asserted, so that a timeout leaves no
    // process behind.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(staged);
    // Death by signal proves that the child was still inside the call, and had neither finished
    // nor skipped.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(count("SELECT refcount FROM blobs"), 1);  // the staging row's
    ::unlink(path.c_str());

    // Opening the store is what clears the staging row, so the old handle is closed first. The new
    // one goes into store_, which the fixture's helpers use.
    store_.reset();
    auto reopened = Store::open(dir_.path());
    ASSERT_TRUE(reopened) << reopened.error().debug_text();
    store_.emplace(std::move(*reopened));
    EXPECT_EQ(count("SELECT count(*) FROM cache_staging"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM blobs"), 0);
    EXPECT_EQ(count(fmt::format("SELECT body_cached FROM messages WHERE id={}", id)), 0);

    // The FIFO is gone from the path, so this write does not block. The interrupted attempt must
    // not stand in the way of a new one, nor add to its reference count.
    auto stored = cache(id, text, ref(server_, "k1"));
    ASSERT_TRUE(stored) << stored.error().debug_text();
    EXPECT_TRUE(*stored);
    EXPECT_EQ(count("SELECT refcount FROM blobs"), 1);
}

}  // namespace
}  // namespace quillmere::store::testing
