// Items through the copy phase: next pending, collections, staging, receipts, outcomes.
#include <sqlite3.h>

#include <fstream>
#include <functional>

#include "journal/frame.hpp"
#include "journal_fixture.hpp"
#include "quillmere/contracts/support/content_reader.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/migration/journal/journal_probe.hpp"

namespace quillmere::migration::testing {
namespace {

using model::DataKind;

class ItemsTest : public JournalTest {
  protected:
    void SetUp() override {
        JournalTest::SetUp();
        run_ = create(
            plan({mail("INBOX", ref(2, "dst-inbox")), mail("Archive", ref(2, "dst-archive"))}));
    }
    void page(std::string_view collection, std::vector<journal::InventoryItem> entries) {
        std::string key = "mail:" + std::string(collection);
        ok(journal().store_inventory_page(run_, key, std::string(collection), std::move(entries),
                                          std::nullopt));
    }
    ItemRecord next() {
        auto item = ok(journal().next_pending_item(run_));
        if (!item)
            throw std::runtime_error("no pending item");
        return std::move(*item);
    }
    // The first `count` pending items, in the order the run takes them.
    std::vector<ItemRecord> pending(std::size_t count) {
        std::vector<ItemRecord> items;
        items.reserve(count);
        while (items.size() < count) {
            if (items.empty()) {
                items.push_back(next());
                continue;
            }
            auto work = ok(journal().next_work_after(run_, items.back().key));
            if (!work || !std::holds_alternative<journal::WorkItem>(*work))
                throw std::runtime_error("no pending item after " + items.back().key);
            items.push_back(std::get<journal::WorkItem>(std::move(*work)).item);
        }
        return items;
    }
    // Pages the journal's own connection counted under `counter` (SQLITE_DBSTATUS_CACHE_*)
    // since last asked.
    int pages_counted(int counter) {
        auto& state = journal::detail::JournalAccess::state(journal());
        std::lock_guard guard(state.mutex);
        int current = 0;
        int highest = 0;
        sqlite3_db_status(state.conn.handle(), counter, &current, &highest, 1);
        return current;
    }
    std::string run_;
};

TEST_F(ItemsTest, PendingItemsComeInByteOrderOfTheirKeys) {
    page("INBOX", {entry(DataKind::Mail, "a"), entry(DataKind::Mail, "B")});
    auto first = next();
    EXPECT_EQ(first.key, "mail:B");
    EXPECT_EQ(first.kind, DataKind::Mail);
    EXPECT_EQ(first.source, ref(1, "B"));
    EXPECT_EQ(first.payload, std::nullopt);
    EXPECT_EQ(first.meta, std::nullopt);
    EXPECT_EQ(first.target, std::nullopt);
    EXPECT_FALSE(first.present);
    EXPECT_EQ(first.attachments, 0u);
    first.target = ref(2, "copy-B");
    ok(journal().record_import(run_, first));
    ok(journal().finish_item(run_, first.key, std::nullopt));
    EXPECT_EQ(next().key, "mail:a");
    ok(journal().finish_item(run_, "mail:a", std::string("failed")));
    EXPECT_EQ(ok(journal().next_pending_item(run_)), std::nullopt);
}

TEST_F(ItemsTest, UnreadableRowsStayPending) {
    page("INBOX", {entry(DataKind::Mail, "a")});
    struct Case {
        std::string_view change;
        std::string expected;
    };
    const Case cases[] = {
        {"kind='Mail'", "Invalid migration record"},
        {"kind='notes'", "Invalid migration record"},
        {"source='{\"account_id\":1}'", "Invalid migration record"},
        {"target='nope'", "Invalid migration record"},
        {"meta='{\"flags\":{}}'", "Invalid migration record"},
        // Staged content stored as text instead of bytes.
        {"staged", unavailable()},
        {"present='yes'", unavailable()},
    };
    auto good = quoted("SELECT kind||source FROM items");
    auto source = quoted("SELECT source FROM items");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        exec("UPDATE items SET kind='mail',source=" + source +
             ",target=NULL,meta=NULL,"
             "payload=NULL,present=0");
        exec("DELETE FROM staged");
        if (c.change == "staged")
            exec(
                "INSERT INTO staged(run,item,payload) SELECT run,key,'text, not a blob' FROM "
                "items");
        else
            exec("UPDATE items SET " + std::string(c.change));
        EXPECT_EQ(error_of(journal().next_pending_item(run_)), c.expected);
        EXPECT_EQ(quoted("SELECT state FROM items"), "'pending'");
    }
    exec("DELETE FROM staged");
    exec("UPDATE items SET kind='mail',source=" + source +
         ",target=NULL,meta=NULL,payload=NULL,"
         "present=2");
    EXPECT_EQ(quoted("SELECT kind||source FROM items"), good);
    EXPECT_TRUE(next().present);
}

// After a stop, until the folders are read again, a message staged and not sent waits
// (WorkFilter::since_stop): one listed only, in doubt (its copy is looked for first) or copied
// goes on.
TEST_F(ItemsTest, StagedMessagesNotSentWaitForTheFoldersAfterAStop) {
    page("INBOX", {entry(DataKind::Mail, "a"), entry(DataKind::Mail, "b"),
                   entry(DataKind::Mail, "c"), entry(DataKind::Mail, "d")});
    auto items = pending(4);
    for (auto& item : items) {
        if (item.key == "mail:a")
            continue;
        item.payload = Bytes(100, 'x');
        ok(journal().stage_item(run_, item));
    }
    ok(journal().mark_in_flight(run_, {{"mail:c", ref(2, "dst-inbox")}}));
    items[3].target = ref(2, "copy-d");
    ok(journal().record_receipt(run_, items[3]));
    // The keys each filter hands out, in order.
    const auto handed = [this](const journal::WorkFilter& filter) {
        std::vector<std::string> keys;
        auto work = ok(journal().next_work(run_, std::nullopt, filter));
        while (work) {
            keys.push_back(std::get<journal::WorkItem>(*work).item.key);
            work = ok(journal().next_work_after(run_, keys.back(), filter));
        }
        return keys;
    };
    EXPECT_EQ(handed(journal::WorkFilter{}),
              (std::vector<std::string>{"mail:a", "mail:b", "mail:c", "mail:d"}));
    EXPECT_EQ(handed(journal::WorkFilter{{}, {}, true}),
              (std::vector<std::string>{"mail:a", "mail:c", "mail:d"}));
    EXPECT_EQ(handed(journal::WorkFilter{{}, {"mail:a"}, true}),
              (std::vector<std::string>{"mail:c", "mail:d"}));
    // The look for its copy found none: staged and not sent now, it waits too, and keeps the
    // folder its import went to.
    ok(journal().not_landed(run_, {"mail:c"}));
    EXPECT_EQ(handed(journal::WorkFilter{{}, {}, true}),
              (std::vector<std::string>{"mail:a", "mail:d"}));
    EXPECT_EQ(quoted("SELECT in_flight||'|'||(sent_to IS NOT NULL) FROM items WHERE "
                     "key='mail:c'"),
              "'0|1'");
}

TEST_F(ItemsTest, StagingReceiptsAndOutcomes) {
    page("INBOX", {entry(DataKind::Mail, "a"), entry(DataKind::Mail, "b")});
    auto item = next();
    item.payload = Bytes(1000, 'x');
    item.meta = model::MessageMeta{contracts::model::Timestamp{std::chrono::seconds{1714557600}},
                                   model::Flags{.seen = true},
                                   {"$label1"}};
    item.attachments = 2;
    ok(journal().stage_item(run_, item));
    EXPECT_EQ(quoted("SELECT size||'|'||attachments||'|'||length(" + kStaged +
                     ")||'|'||(meta IS NOT NULL) FROM items WHERE key='mail:a'"),
              "'1000|2|1000|1'");
    auto staged = next();
    EXPECT_EQ(staged.payload, item.payload);
    EXPECT_EQ(staged.meta, item.meta);
    EXPECT_EQ(staged.attachments, 0u);  // never read back: the engine counts it while staging

    item.target = ref(2, "imported-1", "rev-1");
    item.present = true;
    ok(journal().record_receipt(run_, item));
    EXPECT_EQ(next().target, item.target);

    ok(journal().finish_item(run_, "mail:a", std::nullopt));
    EXPECT_EQ(quoted("SELECT state||'|'||(" + kStaged +
                     " IS NULL)||(meta IS NULL)||(error IS NULL)||'|'||"
                     "size||'|'||attachments||'|'||present||'|'||(target IS NOT NULL) FROM items "
                     "WHERE key='mail:a'"),
              "'verified|111|1000|2|1|1'");

    auto other = next();
    other.payload.reset();
    ok(journal().stage_item(run_, other));
    ok(journal().record_receipt(run_, other));  // no target: null, with its present flag
    EXPECT_EQ(quoted("SELECT (" + kStaged +
                     " IS NULL)||size||(target IS NULL)||present FROM items WHERE "
                     "key='mail:b'"),
              "'1010'");
    ok(journal().finish_item(run_, "mail:b", std::string("Missing import receipt")));
    EXPECT_EQ(quoted("SELECT state||'|'||error FROM items WHERE key='mail:b'"),
              "'failed|Missing import receipt'");
    // A verified item is settled: it does not fail afterwards.
    EXPECT_EQ(error_of(journal().finish_item(run_, "mail:a", std::string("Late failure"))),
              "Migration journal refuses fail for item mail:a, which is verified");
    EXPECT_EQ(quoted("SELECT state||'|'||(error IS NULL) FROM items WHERE key='mail:a'"),
              "'verified|1'");

    ok(journal().stage_item("99", other));  // unknown run or key: nothing, no failure
    ok(journal().finish_item(run_, "mail:zzz", std::nullopt));
}

// Messages imported together are staged, marked as sent, given their receipts and verified in
// one write each, and each answer is the one the item would get alone: an import marked in
// flight by an earlier attempt is reported, its mark kept until its receipt comes. Staging marks
// nothing: an item staged but never sent is not looked for.
TEST_F(ItemsTest, BatchIsStagedReceivedAndVerifiedInOneWriteEach) {
    auto writes = std::make_shared<WriteCounter>();
    journal::set_probe(journal(), writes);
    page("INBOX", {entry(DataKind::Mail, "a"), entry(DataKind::Mail, "b"),
                   entry(DataKind::Mail, "c"), entry(DataKind::Mail, "d")});
    auto state_of = [this](const std::string& key) {
        return quoted(
            "SELECT state||'|'||in_flight||'|'||(target IS NOT NULL)||'|'||(SELECT "
            "count(*) FROM staged s WHERE s.run=i.run AND s.item=i.key) FROM items i "
            "WHERE run=" +
            run_ + " AND key='" + key + "'");
    };
    auto items = pending(4);
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i].payload = Bytes(100 + i, static_cast<char>('w' + i));
        ok(journal().stage_item(run_, items[i]));
    }
    // a has its copy; c was sent by an attempt that died before its answer.
    items[0].target = ref(2, "copy-a");
    ok(journal().record_import(run_, items[0]));
    exec("UPDATE items SET in_flight=1 WHERE key='mail:c'");
    writes->count = 0;

    // a verified since; b, c and d go out together.
    auto staged = ok(journal().stage_batch(run_, {&items[1], &items[2], &items[3]}, "mail:a"));
    EXPECT_EQ(writes->count, 1);
    ASSERT_EQ(staged.size(), 3u);
    for (std::size_t i = 0; i < staged.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(staged[i].import_in_flight, i == 1);
        EXPECT_EQ(staged[i].run.state, journal::run_state::kRunning);
        EXPECT_FALSE(staged[i].adopted);
        // The content went to the write and came back.
        EXPECT_EQ(items[i + 1].payload, Bytes(101 + i, static_cast<char>('x' + i)));
    }
    EXPECT_EQ(state_of("mail:a"), "'verified|0|1|0'");
    EXPECT_EQ(state_of("mail:b"), "'pending|0|0|1'");
    EXPECT_EQ(state_of("mail:c"), "'pending|1|0|1'");
    EXPECT_EQ(state_of("mail:d"), "'pending|0|0|1'");

    // Their request is about to go out; a verified item is never sent.
    const auto box = [](const char* name) { return ref(2, std::string("box-") + name); };
    EXPECT_EQ(
        error_of(journal().mark_in_flight(run_, {{"mail:b", box("b")}, {"mail:a", box("a")}})),
        "Migration journal refuses send for item mail:a, which is verified");
    EXPECT_EQ(state_of("mail:a"), "'verified|0|1|0'");
    EXPECT_EQ(state_of("mail:b"), "'pending|0|0|1'");
    writes->count = 0;
    ok(journal().mark_in_flight(
        run_, {{"mail:b", box("b")}, {"mail:c", box("c")}, {"mail:d", box("d")}}));
    EXPECT_EQ(writes->count, 1);
    for (const char* key : {"mail:b", "mail:c", "mail:d"})
        EXPECT_EQ(state_of(key), "'pending|1|0|1'") << key;

    // The receipts of b and d came back; c's answer did not.
    items[1].target = ref(2, "copy-b");
    items[3].target = ref(2, "copy-d");
    items[3].present = true;
    writes->count = 0;
    auto after = ok(journal().record_imports(run_, {items[1], items[3]}));
    EXPECT_EQ(writes->count, 1);
    EXPECT_EQ(after.state, journal::run_state::kRunning);
    EXPECT_EQ(state_of("mail:b"), "'pending|0|1|1'");
    EXPECT_EQ(state_of("mail:c"), "'pending|1|0|1'");
    EXPECT_EQ(quoted("SELECT present FROM items WHERE key='mail:d'"), "1");
    // A receipt ends the import in flight for good: it is not sent again.
    EXPECT_EQ(error_of(journal().mark_in_flight(run_, {{"mail:b", box("elsewhere")}})),
              "Migration journal refuses send for item mail:b, which is copied");
    EXPECT_EQ(state_of("mail:b"), "'pending|0|1|1'");
    // The next attempt learns where each import went, the one still in doubt and those settled.
    auto again = ok(journal().stage_batch(run_, {&items[1], &items[2]}));
    ASSERT_EQ(again.size(), 2u);
    EXPECT_FALSE(again[0].import_in_flight);
    EXPECT_EQ(again[0].sent_to, box("b"));
    EXPECT_TRUE(again[1].import_in_flight);
    EXPECT_EQ(again[1].sent_to, box("c"));

    writes->count = 0;
    ok(journal().verify_items(run_, {"mail:b", "mail:d"}));
    EXPECT_EQ(writes->count, 1);
    EXPECT_EQ(state_of("mail:b"), "'verified|0|1|0'");
    EXPECT_EQ(state_of("mail:d"), "'verified|0|1|0'");
    EXPECT_EQ(state_of("mail:c"), "'pending|1|0|1'");
    journal::set_probe(journal(), nullptr);
}

// A batch's content kept in rows waits in the log until it is released: a checkpoint in between
// would copy it into the database file only for the release to cut it off again.
TEST_F(ItemsTest, BatchContentReachesTheFileOnlyIfStillHeld) {
    std::vector<journal::InventoryItem> entries;
    for (char c = 'a'; c <= 'f'; ++c)
        entries.push_back(entry(DataKind::Mail, std::string(1, c)));
    page("INBOX", std::move(entries));
    // Below the size that goes to a file of its own.
    constexpr std::size_t kSize = std::size_t{512} << 10;
    auto items = pending(6);
    std::vector<ItemRecord*> batch;
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i].payload = Bytes(kSize, static_cast<char>('a' + i));
        batch.push_back(&items[i]);
    }
    const auto file_size = [this] {
        return static_cast<std::int64_t>(std::filesystem::file_size(db_path()));
    };
    const std::int64_t before = file_size();
    pages_counted(SQLITE_DBSTATUS_CACHE_SPILL);
    ok(journal().stage_batch(run_, batch, std::nullopt));
    EXPECT_LT(file_size(), before + (std::int64_t{1} << 20));
    // The cache held the staging transaction whole: none of its pages went to the log twice.
    EXPECT_EQ(pages_counted(SQLITE_DBSTATUS_CACHE_SPILL), 0);
    std::vector<ItemRecord> received;
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
        received.push_back(
            ItemRecord::create(DataKind::Mail, items[i].source, std::nullopt, std::nullopt));
        received.back().target = ref(2, "copy-" + items[i].key);
    }
    ok(journal().record_imports(run_, received));
    ok(journal().verify_items(run_, {"mail:a", "mail:b", "mail:c", "mail:d", "mail:e"}));
    // What is still held is checkpointed with the release; what was released never arrives.
    EXPECT_LT(file_size(), before + 2 * static_cast<std::int64_t>(kSize));
    EXPECT_EQ(number("SELECT length(payload) FROM staged WHERE item='mail:f'"),
              static_cast<std::int64_t>(kSize));
    EXPECT_TRUE(staged_files().empty());
}

// A message larger than the log's automatic checkpoint is held in its own file alone while
// staged, whatever commits follow its staging, the release of another such message among them:
// neither the log nor the database file takes it. Each release removes its file, and the
// checkpoint runs as ever.
TEST_F(ItemsTest, LargeMessageIsHeldOnDiskOnce) {
    page("INBOX",
         {entry(DataKind::Mail, "a"), entry(DataKind::Mail, "b"), entry(DataKind::Mail, "c")});
    const std::int64_t checkpoint = journal::ops::kAutoCheckpointPages * 2048;
    const auto size = static_cast<std::size_t>(checkpoint + (std::int64_t{1} << 20));
    const auto file_size = [this] {
        return static_cast<std::int64_t>(std::filesystem::file_size(db_path()));
    };
    const std::int64_t before = file_size();
    auto items = pending(2);
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i].payload = Bytes(size, static_cast<char>('m' + i));
        items[i].meta =
            model::MessageMeta{contracts::model::Timestamp{std::chrono::seconds{1}}, {}, {}};
        ok(journal().stage_for_import(run_, items[i]));
        items[i].target = ref(2, "copy-" + items[i].key);
        ok(journal().record_import(run_, items[i]));
    }
    ok(journal().finish_item(run_, "mail:c", std::string("Too large")));
    const auto log_size = [this] {
        return static_cast<std::int64_t>(std::filesystem::file_size(db_path().string() + "-wal"));
    };
    EXPECT_LT(file_size(), before + (std::int64_t{1} << 20));
    EXPECT_LT(log_size(), std::int64_t{1} << 20);
    const auto b_file = staged_file("mail:b");
    EXPECT_EQ(staged_files().size(), 2u);

    // The first one's release leaves the other in its file alone.
    ok(journal().finish_item(run_, "mail:a", std::nullopt));
    EXPECT_LT(file_size(), before + (std::int64_t{1} << 20));
    EXPECT_EQ(staged_size("mail:b"), static_cast<std::int64_t>(size));
    EXPECT_EQ(staged_files(), std::set<std::string>{b_file.filename().string()});
    EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(b_file)),
              static_cast<std::int64_t>(size));

    ok(journal().finish_item(run_, "mail:b", std::nullopt));
    EXPECT_EQ(number("SELECT COUNT(*) FROM staged"), 0);
    EXPECT_TRUE(staged_files().empty());
    EXPECT_LT(file_size(), before + (std::int64_t{1} << 20));
    EXPECT_LT(log_size(), std::int64_t{1} << 20);
    auto& state = journal::detail::JournalAccess::state(journal());
    std::lock_guard guard(state.mutex);
    auto automatic = journal::ops::pragma_integer(state.conn, "PRAGMA wal_autocheckpoint");
    ASSERT_TRUE(automatic.has_value());
    EXPECT_EQ(*automatic, journal::ops::kAutoCheckpointPages);
}

// SQLite never holds a large message whole beside the caller's bytes: neither as the record an
// insert builds nor as pages in its cache, when staged and when read back for a later attempt.
TEST_F(ItemsTest, LargeMessageIsNotHeldAgainInsideSqlite) {
    page("INBOX", {entry(DataKind::Mail, "a")});
    constexpr std::size_t kSize = std::size_t{8} << 20;
    // Bytes that differ from page to page, so that a piece written at the wrong place shows.
    Bytes content(kSize);
    for (std::size_t i = 0; i < kSize; ++i)
        content[i] = static_cast<std::uint8_t>((i * 7 + i / 2039) & 0xff);
    // The most SQLite held at once beyond what it held before, since last asked.
    sqlite3_int64 held = 0;
    const auto grown = [&held] {
        sqlite3_int64 highest = 0;
        sqlite3_int64 now = 0;
        sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &now, &highest, 1);
        const sqlite3_int64 grew = highest - held;
        held = now;
        return grew;
    };
    const auto cache_size = [this] {
        auto& state = journal::detail::JournalAccess::state(journal());
        std::lock_guard guard(state.mutex);
        return journal::ops::pragma_integer(state.conn, "PRAGMA cache_size").value_or(0);
    };
    const std::int64_t cache_before = cache_size();
    ASSERT_NE(cache_before, 0);
    auto item = next();
    item.payload = content;
    item.meta = model::MessageMeta{contracts::model::Timestamp{std::chrono::seconds{1}}, {}, {}};
    grown();
    ASSERT_GT(held, 0);  // SQLite counts what it holds
    ok(journal().stage_for_import(run_, item));
    EXPECT_LT(grown(), static_cast<sqlite3_int64>(kSize / 4));
    EXPECT_EQ(cache_size(), cache_before);

    // As a later attempt reads it, with none of its pages in the cache yet.
    reopen();
    grown();
    auto again = next();
    EXPECT_LT(grown(), static_cast<sqlite3_int64>(kSize / 4));
    EXPECT_EQ(cache_size(), cache_before);
    ASSERT_TRUE(again.payload.has_value());
    EXPECT_TRUE(*again.payload == content);
    EXPECT_EQ(staged_size("mail:a"), static_cast<std::int64_t>(kSize));
    // An item the run does not have gets none, large as the content is.
    again.key = "mail:zzz";
    ok(journal().stage_item(run_, again));
    EXPECT_EQ(number("SELECT COUNT(*) FROM staged"), 1);
    EXPECT_EQ(staged_files().size(), 1u);
}

// A large staged message is read and written only by the operations that need its bytes: the
// run view and the item's other updates never pass through it, and verification gives its
// space back to the file system.
TEST_F(ItemsTest, StagedContentStaysOutOfOtherStatementsAndGoesOnceVerified) {
    // Pages read: found in the cache (which may hold the whole message) or not.
    auto touched = [this] {
        return pages_counted(SQLITE_DBSTATUS_CACHE_HIT) + pages_counted(SQLITE_DBSTATUS_CACHE_MISS);
    };
    page("INBOX", {entry(DataKind::Mail, "a"), entry(DataKind::Mail, "b")});
    auto item = next();
    constexpr std::size_t kSize = std::size_t{8} << 20;
    item.payload = Bytes(kSize, 'm');
    item.meta = model::MessageMeta{contracts::model::Timestamp{std::chrono::seconds{1}}, {}, {}};
    auto staged = ok(journal().stage_for_import(run_, item));
    EXPECT_FALSE(staged.import_in_flight);
    ASSERT_TRUE(item.payload.has_value());  // handed back to the caller
    EXPECT_EQ(item.payload->size(), kSize);
    EXPECT_EQ(staged_size("mail:a"), static_cast<std::int64_t>(kSize));

    touched();
    auto view = ok(journal().run_view(run_));
    EXPECT_EQ(view.counts.total, 2u);
    EXPECT_LT(touched(), 16);

    item.target = ref(2, "copy-a");
    pages_counted(SQLITE_DBSTATUS_CACHE_WRITE);
    ok(journal().record_import(run_, item));
    EXPECT_LT(pages_counted(SQLITE_DBSTATUS_CACHE_WRITE), 16);
    EXPECT_EQ(next().payload, item.payload);

    ok(journal().finish_item(run_, "mail:a", std::nullopt));
    EXPECT_EQ(number("SELECT COUNT(*) FROM staged"), 0);
    EXPECT_TRUE(staged_files().empty());
    EXPECT_LT(number("SELECT page_count*page_size FROM pragma_page_count, pragma_page_size"),
              std::int64_t{1} << 20);
    EXPECT_EQ(ok(journal().run_view(run_)).counts.bytes, kSize);
}

// A pending row hands out its staged content by size only, as often as it is handed out; the
// transfer reads the bytes once. Staging them again for the next attempt writes none of them,
// unless they are other bytes than those staged (a source read again gives its own
// fingerprint), which go to a new file.
TEST_F(ItemsTest, StagedContentIsReadOnceAndKeptWhenStagedAgain) {
    constexpr std::size_t kSize = std::size_t{8} << 20;
    // Bytes this process has read from files so far.
    const auto bytes_read = [] {
        std::ifstream io("/proc/self/io");
        std::string name;
        std::int64_t value = 0;
        while (io >> name >> value)
            if (name == "rchar:")
                return value;
        ADD_FAILURE() << "no rchar in /proc/self/io";
        return std::int64_t{0};
    };
    const auto varied = [](std::uint8_t seed) {
        Bytes content(kSize);
        for (std::size_t i = 0; i < kSize; ++i)
            content[i] = static_cast<std::uint8_t>((i * 7 + i / 2039 + seed) & 0xff);
        return content;
    };
    const auto fingerprint = [](const Bytes& content) {
        return SourceFingerprint{content.size(), contracts::support::sha256(content), std::nullopt};
    };
    // The pending item after `after` in the run's order, as next_work_after hands it out.
    const auto hand_out = [this](const std::string& after) {
        auto work = ok(journal().next_work_after(run_, after));
        if (!work || !std::holds_alternative<journal::WorkItem>(*work))
            throw std::runtime_error("no pending item after " + after);
        return std::get<journal::WorkItem>(std::move(*work)).item;
    };
    struct Case {
        const char* name;
        std::string key;
        std::string after;  // the key before it
        std::uint8_t seed;  // of the bytes staged again; 0: those handed out
        bool written;
    };
    page("INBOX", {entry(DataKind::Mail, "a"), entry(DataKind::Mail, "b")});
    for (const Case& c : {Case{"the same bytes", "mail:a", "mail:", 0, false},
                          Case{"other bytes", "mail:b", "mail:a", 1, true}}) {
        SCOPED_TRACE(c.name);
        const Bytes content = varied(0);
        auto item = hand_out(c.after);
        item.payload = content;
        item.meta =
            model::MessageMeta{contracts::model::Timestamp{std::chrono::seconds{1}}, {}, {}};
        item.fingerprint = fingerprint(content);
        ok(journal().stage_for_import(run_, item));
        reopen();

        std::int64_t before = bytes_read();
        std::optional<ItemRecord> handed;
        for (int i = 0; i < 3; ++i) {
            handed = hand_out(c.after);
            EXPECT_EQ(handed->key, c.key);
            EXPECT_EQ(handed->staged, StagedContent{kSize});
            EXPECT_FALSE(handed->payload.has_value());
        }
        EXPECT_LT(bytes_read() - before, std::int64_t{1} << 20);
        before = bytes_read();
        auto read = ok(journal().read_staged(run_, c.key));
        const std::int64_t read_bytes = bytes_read() - before;
        EXPECT_GE(read_bytes, static_cast<std::int64_t>(kSize));
        EXPECT_LT(read_bytes, static_cast<std::int64_t>(kSize + (std::size_t{1} << 20)));
        ASSERT_TRUE(read.has_value());
        EXPECT_TRUE(*read == content);

        handed->payload = c.seed == 0 ? std::move(*read) : varied(c.seed);
        handed->fingerprint = fingerprint(*handed->payload);
        // A second name of the file staged: written again, the content is in a file of its own.
        const auto held = dir_ / "held";
        std::filesystem::create_hard_link(staged_file(c.key), held);
        ok(journal().stage_for_import(run_, *handed));
        EXPECT_EQ(std::filesystem::hard_link_count(staged_file(c.key)) == 1, c.written);
        std::filesystem::remove(held);
        auto staged = ok(journal().read_staged(run_, c.key));
        ASSERT_TRUE(staged.has_value());
        EXPECT_TRUE(*staged == *handed->payload);
        EXPECT_EQ(number("SELECT COUNT(*) FROM staged WHERE item='" + c.key + "'"), 1);
    }
}

// Staged content read in pieces holds what was staged when it was opened, whatever the journal
// writes meanwhile: its release included. Staged again as it is read (no payload at hand), it is
// kept, with the attachment count its first staging wrote; dropped, it is gone.
TEST_F(ItemsTest, StagedContentReadInPiecesKeepsWhatWasStaged) {
    constexpr std::size_t kSize = (std::size_t{5} << 20) + 123;
    Bytes content(kSize);
    for (std::size_t i = 0; i < kSize; ++i)
        content[i] = static_cast<std::uint8_t>((i * 13 + i / 4093) & 0xff);
    page("INBOX", {entry(DataKind::Mail, "a")});
    auto item = next();
    item.payload = content;
    item.attachments = 3;
    item.meta = model::MessageMeta{contracts::model::Timestamp{std::chrono::seconds{1}}, {}, {}};
    item.fingerprint = SourceFingerprint{kSize, contracts::support::sha256(content), std::nullopt};
    ok(journal().stage_for_import(run_, item));
    reopen();

    auto work = ok(journal().next_work(run_));
    ASSERT_TRUE(work && std::holds_alternative<journal::WorkItem>(*work));
    auto handed = std::get<journal::WorkItem>(std::move(*work)).item;
    EXPECT_EQ(handed.staged, (StagedContent{kSize, 3}));
    auto opened = ok(journal().open_staged(run_, "mail:a"));
    ASSERT_TRUE(opened.has_value());
    auto& reader = **opened;
    EXPECT_EQ(reader.size(), kSize);

    // Staged again without its bytes (the transfer keeps the count it was handed): nothing of it
    // is written again.
    handed.attachments = handed.staged->attachments;
    pages_counted(SQLITE_DBSTATUS_CACHE_WRITE);
    ok(journal().stage_for_import(run_, handed));
    EXPECT_LT(pages_counted(SQLITE_DBSTATUS_CACHE_WRITE), 64);
    EXPECT_EQ(staged_size("mail:a"), static_cast<std::int64_t>(kSize));
    // The first half, then the release, then the rest: still the bytes staged.
    Bytes got(kSize);
    constexpr std::size_t kPiece = 64 * 1024;
    std::size_t at = 0;
    const auto read_to = [&](std::size_t end) {
        while (at < end) {
            auto n = reader.read(at, std::span(got).subspan(at, std::min(kPiece, end - at)));
            ASSERT_TRUE(n.has_value()) << reader.failure();
            ASSERT_GT(*n, 0u);
            at += *n;
        }
    };
    read_to(kSize / 2);
    ok(journal().drop_staged(run_, "mail:a"));
    EXPECT_EQ(number("SELECT COUNT(*) FROM staged"), 0);
    EXPECT_TRUE(staged_files().empty());
    read_to(kSize);
    EXPECT_EQ(reader.read(kSize, std::span(got).first(16)), std::optional<std::size_t>(0));
    EXPECT_TRUE(got == content);
    EXPECT_TRUE(reader.failure().empty());
    opened->reset();

    EXPECT_FALSE(ok(journal().open_staged(run_, "mail:a")).has_value());
    EXPECT_FALSE(ok(journal().open_staged(run_, "mail:none")).has_value());
}

// A staged file that is not there as its row says (gone, cut short, longer, other bytes of its
// size) is never handed out as content, and never fails: the item is read again, and its new
// content replaces the row and the file.
TEST_F(ItemsTest, StagedFileNotAsItsRowSaysIsNoStagedContent) {
    constexpr std::size_t kSize = (std::size_t{2} << 20) + 5;
    Bytes content(kSize);
    for (std::size_t i = 0; i < kSize; ++i)
        content[i] = static_cast<std::uint8_t>((i * 31 + i / 1021) & 0xff);
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> damage;
        bool sized;  // its size still as its row says
    };
    const Case cases[] = {
        {"gone", [](const auto& file) { std::filesystem::remove(file); }, false},
        {"cut short", [](const auto& file) { std::filesystem::resize_file(file, kSize / 2); },
         false},
        {"longer", [](const auto& file) { std::ofstream(file, std::ios::app) << "x"; }, false},
        {"other bytes",
         [](const auto& file) {
             std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(static_cast<std::streamoff>(kSize - 1));
             f.put('\x01');
         },
         true},
    };
    page("INBOX", {entry(DataKind::Mail, "a")});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto item = next();
        item.payload = content;
        item.meta =
            model::MessageMeta{contracts::model::Timestamp{std::chrono::seconds{1}}, {}, {}};
        item.fingerprint = SourceFingerprint{kSize, contracts::support::sha256(content), {}};
        ok(journal().stage_for_import(run_, item));
        ASSERT_EQ(staged_files().size(), 1u);
        ASSERT_EQ(std::filesystem::file_size(staged_file("mail:a")), kSize);
        c.damage(staged_file("mail:a"));
        reopen();

        auto work = ok(journal().next_work(run_));
        ASSERT_TRUE(work && std::holds_alternative<journal::WorkItem>(*work));
        const auto handed = std::get<journal::WorkItem>(std::move(*work)).item;
        EXPECT_EQ(handed.staged.has_value(), c.sized);
        EXPECT_FALSE(ok(journal().read_staged(run_, "mail:a")).has_value());
        // Other bytes of its size are found out as they are read: the end is withheld.
        auto opened = ok(journal().open_staged(run_, "mail:a"));
        EXPECT_EQ(opened.has_value(), c.sized);
        if (opened) {
            std::string failure;
            EXPECT_FALSE(contracts::support::read_checked(
                             **opened, contracts::support::sha256(content), &failure)
                             .has_value());
            EXPECT_FALSE(failure.empty());
            opened->reset();
        }
        const auto pending = next();
        EXPECT_FALSE(pending.payload.has_value());
        EXPECT_FALSE(pending.staged.has_value());

        // Read again: staged anew, whole.
        ok(journal().stage_for_import(run_, item));
        auto again = ok(journal().read_staged(run_, "mail:a"));
        ASSERT_TRUE(again.has_value());
        EXPECT_TRUE(*again == content);
        EXPECT_EQ(staged_files().size(), 1u);
        ok(journal().drop_staged(run_, "mail:a"));
        EXPECT_TRUE(staged_files().empty());
    }
}

// A large message a stopped attempt left staged is still in its own file alone when the journal
// is opened again: the first commit of the next attempt does not copy it into the database.
TEST_F(ItemsTest, LargeMessageLeftInTheLogByAStoppedAttemptStaysThere) {
    page("INBOX", {entry(DataKind::Mail, "a"), entry(DataKind::Mail, "b")});
    const std::int64_t checkpoint = journal::ops::kAutoCheckpointPages * 2048;
    const auto size = static_cast<std::size_t>(checkpoint + (std::int64_t{1} << 20));
    auto item = next();
    item.payload = Bytes(size, 'm');
    item.meta = model::MessageMeta{contracts::model::Timestamp{std::chrono::seconds{1}}, {}, {}};
    ok(journal().stage_for_import(run_, item));
    // The files as a process killed now leaves them: its connection never closes.
    const auto stopped = dir_ / "stopped";
    std::filesystem::create_directories(stopped);
    for (const auto& name : staged_files())
        std::filesystem::copy_file(dir_ / name, stopped / name);
    for (const char* suffix : {"", "-wal"})
        std::filesystem::copy_file(db_path().string() + suffix,
                                   stopped / ("migration.db" + std::string(suffix)));
    journal_.reset();
    const auto file = stopped / "migration.db";
    const auto before = static_cast<std::int64_t>(std::filesystem::file_size(file));
    auto opened = MigrationJournal::open(stopped, runtime_.blocking());
    ASSERT_TRUE(opened.has_value()) << opened.error().fmt();
    ASSERT_TRUE(await(opened->finish_item(run_, "mail:b", std::string("Too large"))).has_value());
    ASSERT_TRUE(await(opened->add_note(run_, "a note")).has_value());
    EXPECT_LT(static_cast<std::int64_t>(std::filesystem::file_size(file)),
              before + (std::int64_t{1} << 20));
    auto staged = await(opened->read_staged(run_, "mail:a"));
    ASSERT_TRUE(staged.has_value() && staged->has_value());
    EXPECT_TRUE(**staged == *item.payload);
}

TEST_F(ItemsTest, CollectionsOfAnItemInKeyOrder) {
    page("INBOX", {entry(DataKind::Mail, "shared")});
    page("Archive", {entry(DataKind::Mail, "shared")});
    auto collections = ok(journal().item_collection_data(run_, "mail:shared"));
    ASSERT_EQ(collections.size(), 2u);
    EXPECT_EQ(collections[0].key, "mail:Archive");
    EXPECT_EQ(collections[1].key, "mail:INBOX");
    EXPECT_TRUE(ok(journal().item_collection_data(run_, "mail:none")).empty());
    exec("UPDATE collections SET data='[' WHERE key='mail:INBOX'");
    EXPECT_EQ(error_of(journal().item_collection_data(run_, "mail:shared")),
              "Invalid migration record");
}

// A receipt whose copy the destination no longer has would fail the item at every attempt:
// the item is never imported again while it has one.
TEST_F(ItemsTest, GoneCopyReceiptIsClearedOnlyHereAndNotAdoptedAgain) {
    page("INBOX", {entry(DataKind::Mail, "a")});
    auto item = next();
    item.target = ref(2, "copy-1");
    ok(journal().record_receipt(run_, item));
    ok(journal().finish_item(run_, item.key, std::nullopt));
    exec("UPDATE runs SET state='completed'");

    auto second = create(plan({mail("INBOX", ref(2, "dst-inbox"))}));
    ok(journal().store_inventory_page(second, "mail:INBOX", "INBOX", {entry(DataKind::Mail, "a")},
                                      std::nullopt));
    journal::ReceiptQuery query{second, "mail:a", DataKind::Mail,     ref(1, "a"),
                                id(1),  id(2),    ref(2, "dst-inbox")};
    auto adopted = ok(journal().earlier_receipt(query));
    ASSERT_EQ(adopted, ref(2, "copy-1"));
    auto current = *ok(journal().next_pending_item(second));
    current.target = adopted;
    current.present = true;
    ok(journal().record_receipt(second, current));

    // Read-back says the copy is gone.
    ok(journal().clear_receipt(second, "mail:a", ref(2, "copy-1", "rev-9")));
    auto again = *ok(journal().next_pending_item(second));
    EXPECT_EQ(again.target, std::nullopt);
    EXPECT_FALSE(again.present);
    EXPECT_EQ(ok(journal().earlier_receipt(query)), std::nullopt);
    // The first run's record stays as it was, receipt included.
    EXPECT_EQ(quoted("SELECT state||present||(target IS NOT NULL) FROM items WHERE run=1"),
              "'verified01'");
    // A receipt recorded since names another copy: a late clear for the gone one leaves it.
    again.target = ref(2, "copy-3");
    ok(journal().record_receipt(second, again));
    ok(journal().clear_receipt(second, "mail:a", ref(2, "copy-1")));
    EXPECT_EQ(ok(journal().next_pending_item(second))->target, ref(2, "copy-3"));
}

TEST_F(ItemsTest, ClearReceiptLeavesOtherCopiesAlone) {
    page("INBOX", {entry(DataKind::Mail, "a")});
    auto item = next();
    item.target = ref(2, "copy-1");
    ok(journal().record_receipt(run_, item));
    exec("UPDATE runs SET state='cancelled'");
    auto second = create(plan({mail("INBOX", ref(2, "dst-inbox"))}));
    ok(journal().store_inventory_page(second, "mail:INBOX", "INBOX", {entry(DataKind::Mail, "a")},
                                      std::nullopt));
    auto current = *ok(journal().next_pending_item(second));
    current.target = ref(2, "copy-2");
    ok(journal().record_receipt(second, current));
    ok(journal().clear_receipt(second, "mail:a", ref(2, "copy-2")));
    EXPECT_EQ(quoted("SELECT COALESCE(target,'-') FROM items WHERE run=2"), "'-'");
    EXPECT_NE(quoted("SELECT COALESCE(target,'-') FROM items WHERE run=1"), "'-'");
}

// A write that carries several items' steps is refused whole for one step the table does not
// draw: the others' steps, and what goes with them (staged content), wait for a write of their
// own.
TEST_F(ItemsTest, StepRefusedForOneItemWritesNothingForTheOthers) {
    page("INBOX",
         {entry(DataKind::Mail, "a"), entry(DataKind::Mail, "b"), entry(DataKind::Mail, "c")});
    auto items = pending(3);
    items[1].target = ref(2, "copy-b");
    ok(journal().record_import(run_, items[1]));
    items[2].payload = bytes("message c");
    const auto rows = [this] {
        return quoted(
            "SELECT group_concat(key||'|'||state||'|'||in_flight||'|'||(target IS NOT NULL)||'|'||"
            "(SELECT count(*) FROM staged s WHERE s.run=i.run AND s.item=i.key), ' ') FROM (SELECT "
            "* FROM items WHERE run=" +
            run_ + " ORDER BY key) i");
    };
    const std::string before = rows();
    const std::string listed = "Migration journal refuses verify for item mail:a, which is listed";
    struct Case {
        const char* name;
        std::function<std::string()> write;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"verified without its copy",
         [&] { return error_of(journal().finish_item(run_, "mail:a", std::nullopt)); }, listed},
        {"verified together",
         [&] {
             return error_of(journal().verify_items(run_, {"mail:b", "mail:a"}));
         },
         listed},
        {"verified as the next one is staged",
         [&] { return error_of(journal().stage_batch(run_, {&items[2]}, "mail:a")); }, listed},
        {"sent together",
         [&] {
             return error_of(journal().mark_in_flight(
                 run_, {{"mail:c", ref(2, "dst-inbox")}, {"mail:b", ref(2, "dst-inbox")}}));
         },
         "Migration journal refuses send for item mail:b, which is copied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.write(), c.refusal);
        EXPECT_EQ(rows(), before);
    }
}

// Items driven through the journal's writes event by event: the state each stored row reads as
// afterwards, the state the staging hands the engine, and the table's answer for each pair. A
// step is an event and where the row stands after it; `refused`: the write left the row as it
// was, refused (a retry, which takes the run's failed rows, passes over the others).
struct ItemWayStep {
    journal::ItemEvent event;
    journal::ItemState after;
    bool refused = false;
};

struct ItemWay {
    std::string_view name;
    std::vector<ItemWayStep> steps;
};

namespace item_way {
using enum journal::ItemState;
using enum journal::ItemEvent;
const ItemWay kRows[] = {
    {"sent, answered and verified, then settled for good",
     {{Send, InFlight},
      {Record, Copied},
      {Verify, Verified},
      {Send, Verified, true},
      {Fail, Verified, true},
      {Retry, Verified, true}}},
    {"a copy found without a send", {{Record, Copied}, {Verify, Verified}}},
    {"sent again after an answer that never came",
     {{Send, InFlight}, {Send, InFlight}, {Record, Copied}}},
    {"a receipt is never sent again until its copy is gone",
     {{Send, InFlight},
      {Record, Copied},
      {Send, Copied, true},
      {LoseCopy, Listed},
      {Send, InFlight}}},
    {"in doubt with no copy found: staged and not sent, then sent again",
     {{NotLanded, Listed, true},
      {Send, InFlight},
      {NotLanded, Listed},
      {NotLanded, Listed, true},
      {Send, InFlight},
      {Record, Copied},
      {NotLanded, Copied, true}}},
    {"failed in doubt, retried still in doubt",
     {{Send, InFlight}, {Fail, Failed}, {Send, Failed, true}, {Retry, InFlight}}},
    {"failed at its read-back, retried with its receipt",
     {{Send, InFlight}, {Record, Copied}, {Fail, Failed}, {Retry, Copied}}},
    {"failed unread, retried from the start", {{Fail, Failed}, {Retry, Listed}}},
    {"verified only once its copy is recorded",
     {{Verify, Listed, true},
      {Send, InFlight},
      {Verify, InFlight, true},
      {Record, Copied},
      {Verify, Verified},
      {Record, Verified, true},
      {LoseCopy, Verified, true}}},
    {"failed, neither verified nor given a receipt until retried",
     {{Fail, Failed},
      {Verify, Failed, true},
      {Record, Failed, true},
      {LoseCopy, Failed, true},
      {Fail, Failed, true},
      {Retry, Listed}}},
};
}  // namespace item_way
const auto& kItemWays = item_way::kRows;

// One run, one listed message per case: retry_failed reaches every failed row of the run, and
// no case leaves one behind.
class ItemStatesTest : public JournalTest {
  protected:
    void SetUp() override {
        JournalTest::SetUp();
        run_ = create(plan({mail("INBOX", ref(2, "dst-inbox"))}));
        std::vector<journal::InventoryItem> entries;
        for (std::size_t i = 0; i < std::size(kItemWays); ++i)
            entries.push_back(entry(model::DataKind::Mail, "m" + std::to_string(i), "bytes"));
        ok(journal().store_inventory_page(run_, "mail:INBOX", "INBOX", std::move(entries),
                                          std::nullopt));
    }

    std::string where(const ItemRecord& item) const {
        return " FROM items WHERE run=" + run_ + " AND key='" + item.key + "'";
    }

    journal::ItemMarks marks(const ItemRecord& item) const {
        return {number("SELECT target IS NOT NULL" + where(item)) != 0,
                number("SELECT in_flight" + where(item)) != 0};
    }
    // The row as stored, read by the table's reading of its columns.
    std::optional<journal::ItemState> stored(const ItemRecord& item) const {
        auto conn = raw();
        auto name = conn.query_one<std::string>("SELECT state" + where(item));
        if (!name)
            return std::nullopt;
        const auto kept = marks(item);
        return journal::item_state_of(*name, kept.receipt, kept.in_flight);
    }

    // The state the staging of the row hands over, from a record that carries no receipt.
    journal::ItemState staged(ItemRecord item) {
        item.payload = bytes("bytes");
        auto answers = ok(journal().stage_batch(run_, {&item}));
        if (answers.size() != 1)
            throw std::runtime_error("one answer per staged item");
        return answers.front().state;
    }

    // The write of `event` for the row; its error's text, empty when it succeeded.
    std::string apply(const ItemRecord& item, journal::ItemEvent event) {
        const auto copy = ref(2, "copy-" + item.key);
        const auto failure = [this](auto task) {
            auto done = await(std::move(task));
            return done ? std::string() : done.error().fmt();
        };
        switch (event) {
            case journal::ItemEvent::Send:
                return failure(journal().mark_in_flight(run_, {{item.key, ref(2, "dst-inbox")}}));
            case journal::ItemEvent::Record: {
                ItemRecord received = item;
                received.target = copy;
                return failure(journal().record_imports(run_, {received}));
            }
            case journal::ItemEvent::Verify:
                return failure(journal().verify_items(run_, {item.key}));
            case journal::ItemEvent::LoseCopy:
                return failure(journal().clear_receipt(run_, item.key, copy));
            case journal::ItemEvent::NotLanded:
                return failure(journal().not_landed(run_, {item.key}));
            case journal::ItemEvent::Fail:
                return failure(
                    journal().fail_row(run_, number("SELECT rowid" + where(item)), "broken"));
            case journal::ItemEvent::Retry:
                return failure(journal().control(run_, "retry_failed"));
            case journal::ItemEvent::List:
                return {};
        }
        return {};
    }

    std::string run_;
};

TEST_F(ItemStatesTest, EachWriteMovesTheRowAsTheTableDraws) {
    auto first = ok(journal().next_pending_item(run_));
    ASSERT_TRUE(first.has_value());
    std::vector<ItemRecord> items{std::move(*first)};
    while (items.size() < std::size(kItemWays)) {
        auto work = ok(journal().next_work_after(run_, items.back().key));
        ASSERT_TRUE(work && std::holds_alternative<journal::WorkItem>(*work));
        items.push_back(std::get<journal::WorkItem>(std::move(*work)).item);
    }
    for (std::size_t i = 0; i < std::size(kItemWays); ++i) {
        const ItemWay& c = kItemWays[i];
        const ItemRecord& item = items[i];
        SCOPED_TRACE(std::string(c.name));
        ASSERT_EQ(stored(item), journal::ItemState::Listed);
        journal::ItemState before = journal::ItemState::Listed;
        for (const ItemWayStep& step : c.steps) {
            SCOPED_TRACE(std::string(journal::item_event_name(step.event)) + " from " +
                         std::string(journal::item_state_name(before)));
            const auto kept = marks(item);
            const bool refused_by_item = step.refused && step.event != journal::ItemEvent::Retry;
            EXPECT_EQ(apply(item, step.event),
                      refused_by_item ? "Migration journal refuses " +
                                            std::string(journal::item_event_name(step.event)) +
                                            " for item " + item.key + ", which is " +
                                            std::string(journal::item_state_name(before))
                                      : std::string());
            ASSERT_EQ(stored(item), step.after);
            EXPECT_EQ(journal::next_item_state(before, step.event, kept),
                      step.refused ? std::nullopt : std::optional<journal::ItemState>(step.after));
            // Staging reads the row, and writes nothing that moves it.
            if (journal::kUnsettledItemStates.contains(step.after)) {
                EXPECT_EQ(staged(item), step.after);
                EXPECT_EQ(stored(item), step.after);
            }
            before = step.after;
        }
    }
}

}  // namespace
}  // namespace quillmere::migration::testing
