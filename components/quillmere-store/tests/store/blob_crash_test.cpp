// A process killed after a body's blob is written and before the row that owns it is
// committed: the next collection takes what nothing owns and keeps what a row still holds.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "child_test.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/store.hpp"
#include "remote/collection_support.hpp"
#include "support/temp_dir.hpp"

namespace qs = quillmere::store;

namespace {

constexpr std::string_view kBody = "body of a message whose row was never committed";

std::vector<std::uint8_t> body() {
    return {kBody.begin(), kBody.end()};
}

// Returns -1 when the query yields no value, which keeps a missing row apart from a row that
// exists with a count of 0.
std::int64_t refcount(const qs::Store& store, const qs::blobs::BlobRef& ref) {
    auto r = store.reader();
    auto v = r->connection().query_one<std::int64_t>("SELECT refcount FROM blobs WHERE hash=?1",
                                                     qs::sqlite::ByteView(ref.data(), 32));
    return v ? *v : -1;
}

// The child: stages the body and dies where QM_BLOB_KILL says, before any owner commits.
TEST(BlobCrashChild, StageAndDie) {
    // The parent test sets both variables. In a plain run of the suite they are absent, so the
    // test skips instead of killing the runner.
    const char* dir = std::getenv("QM_BLOB_CRASH_DIR");
    const char* at = std::getenv("QM_BLOB_KILL");
    if (dir == nullptr || at == nullptr)
        GTEST_SKIP() << "run by BlobCrash";
    auto store = qs::Store::open(dir);
    ASSERT_TRUE(store) << store.error().debug_text();
    if (std::string_view(at) == "bodies_staged") {
        // The bodies of a calendar or collaboration apply, staged before its transaction.
        qs::remote::StagedBodies bodies(*store);
        const std::string_view texts[] = {kBody};
        // SIGKILL cannot be caught, so once the bodies are staged no destructor of the store or of
        // the staged bodies gets to run and tidy up.
        ASSERT_TRUE(bodies.stage_all(texts));
        ::kill(::getpid(), SIGKILL);
    }
    auto staged = qs::blobs::stage_blob(*store, body());
    ASSERT_TRUE(staged) << staged.error().debug_text();
    if (std::string_view(at) == "in_owner_transaction") {
        auto w = store->writer();
        ASSERT_TRUE(w);
        // The retain below sits in a transaction that is never committed. SQLite discards such
        // changes, so the added reference must not show in the count the parent reads.
        ASSERT_TRUE(w->connection().exec("BEGIN IMMEDIATE"));
        ASSERT_TRUE(staged->retain(w->connection()));
        ::kill(::getpid(), SIGKILL);
    }
    ::kill(::getpid(), SIGKILL);
}

TEST(BlobCrash, KilledBeforeTheOwnerCommitsLeavesNothingHeld) {
    struct Case {
        const char* kill_at;
        bool held_before;  // a committed owner already holds the same bytes
    };
    // "after_stage" equals neither string the child compares, so that run falls through to the
    // last kill with the body staged and no transaction open. Every kill point runs once with new
    // bytes and once with bytes already held.
    const Case cases[] = {
        {"after_stage", false},         {"in_owner_transaction", false}, {"after_stage", true},
        {"in_owner_transaction", true}, {"bodies_staged", false},        {"bodies_staged", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kill_at) + (c.held_before ? ", held" : ", new"));
        qs::testing::TempDir tmp;
        const auto ref = qs::blobs::digest_of(body());
        if (c.held_before) {
            // This store lives only inside the if block, so it is closed again before the child
            // opens the same directory.
            auto store = qs::Store::open(tmp.path());
            ASSERT_TRUE(store);
            ASSERT_TRUE(qs::blobs::write_blob(*store, body()));
        }
        const bool killed = quillmere::test_support::run_child_test(
            "BlobCrashChild.StageAndDie",
            {"QM_BLOB_CRASH_DIR=" + tmp.path().string(), std::string("QM_BLOB_KILL=") + c.kill_at},
            true);
        ASSERT_TRUE(killed);

        auto store = qs::Store::open(tmp.path());
        ASSERT_TRUE(store) << store.error().debug_text();
        const auto path = qs::blobs::blob_path(*store, ref);
        EXPECT_TRUE(std::filesystem::exists(path));
        // New bytes leave a file and a row at 0; the collection then returns 1 and removes both,
        // so the last count reads -1. Held bytes stay at 1 throughout, the collection returns 0
        // and the file remains.
        EXPECT_EQ(refcount(*store, ref), c.held_before ? 1 : 0);
        auto collected = qs::blobs::collect_garbage(*store);
        ASSERT_TRUE(collected) << collected.error().debug_text();
        EXPECT_EQ(*collected, c.held_before ? 0u : 1u);
        EXPECT_EQ(std::filesystem::exists(path), c.held_before);
        EXPECT_EQ(refcount(*store, ref), c.held_before ? 1 : -1);
    }
}

}  // namespace
