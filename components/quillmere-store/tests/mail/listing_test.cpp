/*
 * Checks which messages a page shows, in which order and under which folder, and that single reads
 * agree with this. Where a message shows is not just its home folder: an Outbox membership
 * overrides it, and a pending move hides the message. The ids() helper reduces a page to its row
 * ids, so most tests compare plain lists, newest first. One test inspects SQLite's query plans
 * instead of results, because a listing that lost its indexes would still return the right rows.
 */
#include <gtest/gtest.h>

#include "mail_fixture.hpp"

namespace quillmere::store::testing {
namespace {

class Listing : public MailFixture {
  protected:
    // No folder means the listing over all folders, and 500 is the largest page accepted, so the
    // defaults fetch as much as one call can. It throws because ASSERT cannot be used in a
    // function that returns a value.
    std::vector<std::int64_t> ids(std::optional<std::int64_t> folder,
                                  std::optional<std::string_view> search = std::nullopt,
                                  std::uint32_t offset = 0, std::uint32_t size = 500) {
        auto page = messages::list_messages_page(store(), folder, search, offset, size);
        if (!page)
            throw std::runtime_error(page.error().debug_text());
        std::vector<std::int64_t> out;
        for (const auto& m : page->messages)
            out.push_back(m.id.value());
        return out;
    }
    MessageMeta at(std::int64_t seconds) {
        MessageMeta meta;
        meta.received_at = UtcTime{std::chrono::seconds{seconds}};
        return meta;
    }
};

TEST_F(Listing, PageSizesAndTiesOrderedById) {
    const auto inbox = folder(server_, "INBOX", "inbox");
    // Three messages share the time 1000, so only their ids can decide the order among them.
    std::vector<std::int64_t> made;
    for (int i = 0; i < 3; ++i)
        made.push_back(insert(inbox, server_, mail(fmt::format("tie {}", i)), fmt::format("t{}", i),
                              at(1000)));
    const auto newer = insert(inbox, server_, mail("newest"), std::string("n"), at(2000));
    struct Case {
        std::uint32_t size;
        bool accepted;
    };
    // Both edges of the allowed range with their neighbours: 1 and 500 pass, 0 and 501 are
    // refused.
    for (auto [size, accepted] :
         {Case{0, false}, Case{1, true}, Case{500, true}, Case{501, false}}) {
        auto page = messages::list_messages_page(store(), inbox, std::nullopt, 0, size);
        ASSERT_EQ(page.has_value(), accepted) << size;
        if (!accepted) {
            EXPECT_EQ(error_text(page.error()), "Page size must be between 1 and 500");
        } else {
            // Four messages exist, so size 1 gives 1 and size 500 gives 4. The total stays 4 in
            // both cases, as it counts matches and not the page.
            EXPECT_EQ(page->messages.size(), std::min<std::size_t>(size, 4));
            EXPECT_EQ(page->total, 4u);
        }
    }
    // Equal times are ordered by falling id. The first page ends inside the tie with made[2] and
    // the second goes on with made[1]; without a fixed order a message could appear on both pages
    // or on neither.
    EXPECT_EQ(ids(inbox, std::nullopt, 0, 2), (std::vector<std::int64_t>{newer, made[2]}));
    EXPECT_EQ(ids(inbox, std::nullopt, 2, 2), (std::vector<std::int64_t>{made[1], made[0]}));
    // An offset past the end is no error: the page is empty and still gives the full total.
    auto past = messages::list_messages_page(store(), inbox, std::nullopt, 10, 5);
    ASSERT_TRUE(past);
    EXPECT_TRUE(past->messages.empty());
    EXPECT_EQ(past->total, 4u);
    // An unknown folder reads as an empty one.
    auto unknown = messages::list_messages_page(store(), 999, std::nullopt, 0, 5);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->total, 0u);
}

TEST_F(Listing, OutboxMembershipAndTrashMoveDecideWhereAMessageShows) {
    const auto drafts = folder(server_, "Drafts", "drafts");
    const auto outbox = folder(server_, "Outbox", "outbox", true);
    const auto trash = folder(server_, "Trash", "trash");
    const auto queued = insert(drafts, server_, mail("queued draft"), std::string("q"));
    const auto moving = insert(drafts, server_, mail("moving away"), std::string("m"));
    // The membership moves `queued` out of the Drafts listing although Drafts stays its home
    // folder.
    sql(fmt::format("INSERT INTO message_folders(message_id,folder_id) VALUES({},{})", queued,
                    outbox));
    EXPECT_EQ(ids(outbox), (std::vector<std::int64_t>{queued}));
    EXPECT_EQ(ids(drafts), (std::vector<std::int64_t>{moving}));
    auto shown = messages::query_messages(store(), queued);
    ASSERT_TRUE(shown) << shown.error().debug_text();
    EXPECT_EQ(shown->folder_id.value(), outbox);

    // Builds a move in progress: a running job, a pending item that targets Trash, and the
    // message's link to the job. The message row keeps Drafts as its folder.
    sql(fmt::format(
        "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) VALUES(1,"
        "'\"MoveMessages\"','{{}}','{{}}','running',0,0);"
        "INSERT INTO job_items(job_id,seq,kind,local_id,target_folder_id,state) "
        "VALUES(1,0,'message',{0},{1},'pending');"
        "UPDATE messages SET in_flight_job_id=1 WHERE id={0}",
        moving, trash));
    EXPECT_TRUE(ids(drafts).empty());
    // While the move is pending the message is missing from the listing over all folders too, not
    // only from Drafts.
    EXPECT_EQ(ids(std::nullopt), (std::vector<std::int64_t>{queued}));
    // With the item done it no longer hides the message, which shows in Drafts again because
    // nothing here changed its home folder.
    sql("UPDATE job_items SET state='done'");
    EXPECT_EQ(ids(drafts), (std::vector<std::int64_t>{moving}));
}

TEST_F(Listing, SearchWordsAreLiteral) {
    const auto inbox = folder(server_, "INBOX", "inbox");
    const auto both = insert(inbox, server_, mail("alpha beta"), std::string("1"), at(3));
    const auto one = insert(inbox, server_, mail("alpha gamma"), std::string("2"), at(2));
    const auto quoted =
        insert(inbox, server_, mail("odd", "say he\"llo OR NEAR( now"), std::string("3"), at(1));
    struct Case {
        std::string search;
        std::vector<std::int64_t> expected;
    };
    // All words have to match, so "alpha beta" finds one message and "alpha" two. Quotes, NEAR(
    // and OR mean something in full-text query syntax and must be searched as ordinary text: "beta
    // OR" finds nothing, since no message holds both words. Expected ids follow the times 3, 2, 1.
    const Case cases[] = {
        {"alpha beta", {both}}, {"alpha", {both, one}},
        {"he\"llo", {quoted}},  {"NEAR(", {quoted}},
        {"beta OR", {}},        {" \t\xC2\xA0", {both, one, quoted}},  // blanks: no search
    };
    for (const auto& k : cases)
        EXPECT_EQ(ids(inbox, k.search), k.expected) << k.search;

    // 33 one-letter words make 66 characters, well under the length limit, so this text is refused
    // for its number of words. The other one is a single word that is one character too long; 256
    // is accepted below and simply finds nothing.
    std::string many;
    for (int i = 0; i < 33; ++i)
        many += "w ";
    for (const auto& text : {many, std::string(257, 'x')}) {
        auto refused = messages::list_messages_page(store(), inbox, text, 0, 10);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().is(StoreErrorKind::Invalid));
    }
    EXPECT_EQ(ids(inbox, std::string(256, 'x')), std::vector<std::int64_t>{});
}

TEST_F(Listing, HeaderOnlyServerRowIsListed) {
    const auto inbox = folder(server_, "INBOX", "inbox");
    // Only the header columns are filled: no blob, no thread and no subject. The page must still
    // list the row, with an empty blob hash and an empty subject.
    sql(
        fmt::format("INSERT INTO messages(id,account_id,folder_id,received_at,from_json,"
                    "remote_id) VALUES(77,{},{},5,'[]','h')",
                    server_, inbox));
    auto page = messages::list_messages_page(store(), inbox, std::nullopt, 0, 10);
    ASSERT_TRUE(page) << page.error().debug_text();
    ASSERT_EQ(page->messages.size(), 1u);
    EXPECT_FALSE(page->messages[0].blob_hash);
    EXPECT_EQ(page->messages[0].subject, "");
}

// The listing's conditions must stay the partial indexes' own text, or the planner falls back
// to sorting every message of the store for each page.
TEST_F(Listing, PageAndCountUseThePartialIndexes) {
    auto r = store().reader();
    ASSERT_TRUE(r);
    // Column 3 of EXPLAIN QUERY PLAN holds the readable description of a step. The values after
    // the row reader are bound in order: folder, search, page size, offset. A failed query gives
    // an empty text, which then fails the search for the index name.
    auto plan = [&](const std::string& text, std::optional<std::int64_t> folder) {
        auto rows = sql::query_all(
            r->connection(), "EXPLAIN QUERY PLAN " + text,
            [](const sqlite::Statement& row) { return row.column_text(3); }, folder,
            std::optional<std::string>{}, std::int64_t{50}, std::int64_t{0});
        std::string out;
        for (const auto& line : rows.value_or(std::vector<std::string>{}))
            out += line + "\n";
        return out;
    };
    const auto& [count_text, page_text] = messages::listing_statements();
    // The count statement takes no page size or offset, so it cannot share the helper above with
    // its four values.
    const auto count_plan = [&](std::optional<std::int64_t> folder) {
        auto rows = sql::query_all(
            r->connection(), "EXPLAIN QUERY PLAN " + count_text,
            [](const sqlite::Statement& row) { return row.column_text(3); }, folder,
            std::optional<std::string>{});
        std::string out;
        for (const auto& line : rows.value_or(std::vector<std::string>{}))
            out += line + "\n";
        return out;
    };
    // Both forms of the listing are planned, over all folders and for one. The query is not run,
    // so folder 3 need not exist.
    for (auto folder : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{3}}) {
        const auto page = plan(page_text, folder);
        // The common prefix of the index names is enough, as the two forms may use different
        // indexes. A temporary B-tree for ORDER BY would mean that SQLite sorts the rows itself.
        EXPECT_NE(page.find("messages_visible_"), std::string::npos) << page;
        EXPECT_EQ(page.find("USE TEMP B-TREE FOR ORDER BY"), std::string::npos) << page;
        const auto counted = count_plan(folder);
        EXPECT_NE(counted.find("messages_visible_"), std::string::npos) << counted;
    }
}

}  // namespace
}  // namespace quillmere::store::testing

namespace quillmere::store::testing {
namespace {

TEST_F(Listing, GetMessageReadsTheSummaryOfAnAccountNotBeingRemoved) {
    const auto inbox = folder(server_, "INBOX", "inbox");
    const auto outbox = folder(server_, "Outbox", "outbox", true);
    MessageMeta meta;
    // The 250 milliseconds matter: a time cut to whole seconds would fail the comparison below.
    meta.received_at = UtcTime{std::chrono::milliseconds{1'780'000'000'250}};
    const auto queued = insert(inbox, server_, mail("Queued"), std::string("q1"), meta);
    const auto plain = insert(inbox, server_, mail("Plain"), std::string("p1"), at(500));
    sql(fmt::format("INSERT INTO message_folders(message_id,folder_id) VALUES({},{})", queued,
                    outbox));
    // The first part of the result tells whether the message was there already; a new one is
    // needed here.
    const auto [present, local_ref] = import(folder(local_, "Notes"), mail("Local note"));
    ASSERT_FALSE(present);

    auto q = messages::get_message(store(), queued);
    ASSERT_TRUE(q) << q.error().debug_text();
    // A single read reports both places: the folder where the message shows, here the Outbox, and
    // the home folder it still belongs to.
    EXPECT_EQ(q->folder_id.value(), outbox);
    EXPECT_EQ(q->home_folder_id.value(), inbox);
    EXPECT_EQ(q->account_id.value(), server_);
    EXPECT_EQ(q->received_at, meta.received_at);  // the sidecar's milliseconds
    EXPECT_EQ(q->remote, (RemoteRef{LocalId::from_row_id(server_).value(), "q1", {}}));
    EXPECT_EQ(q->subject, "Queued");
    EXPECT_TRUE(q->body_cached);

    auto p = messages::get_message(store(), plain);
    ASSERT_TRUE(p) << p.error().debug_text();
    EXPECT_EQ(p->folder_id.value(), inbox);
    EXPECT_EQ(p->received_at, UtcTime{std::chrono::seconds{500}});

    // A Local message without a remote id reads as its row id.
    const auto local_id = std::stoll(local_ref.remote_id);
    auto l = messages::get_message(store(), local_id);
    ASSERT_TRUE(l) << l.error().debug_text();
    EXPECT_EQ(l->remote->remote_id, local_ref.remote_id);

    sql(
        fmt::format("INSERT INTO settings(key,value_json) VALUES('internal.account_removal.{}',"
                    "'true')",
                    server_));
    // Messages of an account being removed answer exactly like the id 9999, which does not exist.
    for (auto id : {queued, plain, std::int64_t{9999}}) {
        auto gone = messages::get_message(store(), id);
        ASSERT_FALSE(gone) << id;
        EXPECT_TRUE(gone.error().is(StoreErrorKind::NotFound)) << gone.error().debug_text();
    }
    // The removal mark concerns one account; the message in the local one can still be read.
    EXPECT_TRUE(messages::get_message(store(), local_id));
}

}  // namespace
}  // namespace quillmere::store::testing
