/*
 * Tests the snapshot history that turns a full listing into a delta against an earlier one. A
 * snapshot is stored as a settings row of compact JSON from key to fingerprint, and its token is
 * the SHA-256 of that text. A history row beside it names the two newest tokens; a cursor outside
 * them is refused with conflict. Most tests call the library on the store directly, without the
 * provider, and then read the settings rows to see what was kept. The last test covers the item
 * fingerprints and needs no store.
 */
#include "quillmere/local/history.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "local_fixture.hpp"
#include "quillmere/contracts/support/sha256.hpp"

namespace quillmere::local::testing {
namespace {

using Prints = std::vector<std::pair<std::string, std::string>>;
using Keys = std::vector<std::string>;

// Computes the expected token independently of the library, from JSON written out by hand. This
// pins the exact text: a space or another key order would give another hash.
std::string token_of(std::string_view json) {
    return contracts::support::hex_encode_digest(contracts::support::sha256(json));
}

class HistoryTest : public LocalFixture {
  protected:
    // The fixed base key puts all snapshots of a test into one history, and rows() and history()
    // look for that same prefix.
    std::expected<lib::SnapshotDelta, ProviderError> call(const std::optional<std::string>& cursor,
                                                          const Prints& listing) {
        return lib::snapshot_delta(store(), "local-mail-7", cursor, listing);
    }
    // Every settings row of the base key, by key.
    std::vector<std::tuple<std::string, std::string>> rows() {
        auto reader = store().reader();
        EXPECT_TRUE(reader);
        auto listed = store::sql::query_all(
            reader->connection(),
            "SELECT key,value_json FROM settings WHERE key LIKE 'local-mail-7:%' ORDER BY key",
            store::sql::columns<std::string, std::string>);
        EXPECT_TRUE(listed);
        return listed ? *listed : std::vector<std::tuple<std::string, std::string>>{};
    }
    // Returns the raw JSON array, oldest token first, so that tests can compare the order as well
    // as the members.
    std::string history() {
        return query<std::string>("SELECT value_json FROM settings WHERE key=?1",
                                  std::string_view("local-mail-7:history"));
    }
};

TEST_F(HistoryTest, StateTable) {
    const Prints first = {{"1", "aa"}, {"2", "bb"}};
    const std::string t1 = token_of(R"({"1":"aa","2":"bb"})");
    auto d1 = call(std::nullopt, first);
    ASSERT_TRUE(d1);
    // The members are created, updated, deleted and cursor, in that order. Without a cursor there
    // is nothing to compare with, so both keys count as created.
    EXPECT_EQ(*d1, (lib::SnapshotDelta{{"1", "2"}, {}, {}, t1}));
    EXPECT_EQ(rows(), (std::vector<std::tuple<std::string, std::string>>{
                          {"local-mail-7:" + t1, R"({"1":"aa","2":"bb"})"},
                          {"local-mail-7:history", "[\"" + t1 + "\"]"}}));

    // Nothing changed: the same token, the history does not grow.
    auto d2 = call(t1, first);
    ASSERT_TRUE(d2);
    EXPECT_EQ(*d2, (lib::SnapshotDelta{{}, {}, {}, t1}));
    EXPECT_EQ(history(), "[\"" + t1 + "\"]");

    // Content changed under key 2, key 1 gone, key 3 new.
    const std::string t2 = token_of(R"({"2":"b2","3":"cc"})");
    auto d3 = call(t1, {{"2", "b2"}, {"3", "cc"}});
    ASSERT_TRUE(d3);
    // The delta holds keys, not fingerprints. From {1:aa, 2:bb} to {2:b2, 3:cc}, key 3 is created,
    // key 2 has another fingerprint and key 1 is missing.
    EXPECT_EQ(*d3, (lib::SnapshotDelta{{"3"}, {"2"}, {"1"}, t2}));
    EXPECT_EQ(history(), "[\"" + t1 + "\",\"" + t2 + "\"]");

    // A third snapshot pushes the first out: its row goes and its token is refused.
    auto d4 = call(t2, {{"3", "cc"}});
    ASSERT_TRUE(d4);
    const std::string t3 = d4->cursor;
    EXPECT_EQ(*d4, (lib::SnapshotDelta{{}, {}, {"2"}, t3}));
    EXPECT_EQ(history(), "[\"" + t2 + "\",\"" + t3 + "\"]");
    // Two snapshots and the history row: the snapshot that left the history has lost its row as
    // well.
    EXPECT_EQ(rows().size(), 3U);
    // Taken before the refused call, so the comparison afterwards covers values as well as the
    // number of rows.
    const auto before = rows();
    EXPECT_EQ(call(t1, first).error(), ProviderError::conflict());
    EXPECT_EQ(rows(), before) << "a refused cursor writes nothing";

    // Going back to an older listing moves its token to the end and deletes nothing.
    auto d5 = call(t3, {{"2", "b2"}, {"3", "cc"}});
    ASSERT_TRUE(d5);
    // Equal content gives an equal token, so this listing lands on t2 again. The history turns
    // from [t2, t3] to [t3, t2]; adding t2 a second time would have pushed t3 out or left a
    // duplicate.
    EXPECT_EQ(d5->cursor, t2);
    EXPECT_EQ(history(), "[\"" + t3 + "\",\"" + t2 + "\"]");
    EXPECT_EQ(rows().size(), 3U);
}

TEST_F(HistoryTest, EmptySnapshotDuplicatesAndByteOrder) {
    auto empty = call(std::nullopt, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->cursor, token_of("{}"));
    // The literal fixes the token of the empty object itself. The line above would still pass if
    // the hash helper and the library changed together.
    EXPECT_EQ(empty->cursor, "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
    EXPECT_TRUE(empty->created.empty() && empty->updated.empty() && empty->deleted.empty());

    // The later of two entries with one key wins; keys sort by bytes ("B" < "a", "10" < "9").
    auto listed =
        call(empty->cursor, {{"a", "1"}, {"9", "2"}, {"B", "3"}, {"10", "4"}, {"a", "5"}});
    ASSERT_TRUE(listed);
    // Created keys come back sorted by bytes and without the duplicate: five entries give four
    // keys, digits before capitals before small letters.
    EXPECT_EQ(listed->created, (Keys{"10", "9", "B", "a"}));
    EXPECT_EQ(query<std::string>("SELECT value_json FROM settings WHERE key=?1",
                                 "local-mail-7:" + listed->cursor),
              R"({"10":"4","9":"2","B":"3","a":"5"})");
    auto again = call(listed->cursor, {{"a", "1"}, {"9", "2"}, {"B", "3"}, {"10", "4"}});
    ASSERT_TRUE(again);
    // Key "a" was stored with "5", the later of its two entries, so listing it with "1" is a
    // change. Had the first entry won, nothing would be reported here.
    EXPECT_EQ(again->updated, Keys{"a"});
}

TEST_F(HistoryTest, CursorTextNamesOnlyOurTokens) {
    auto first = call(std::nullopt, {{"1", "aa"}});
    ASSERT_TRUE(first);
    // "history" would read the history row as a snapshot; upper case and short texts name none.
    std::string upper = first->cursor;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The last two texts are one character too short and one too long, 63 and 65 instead of 64.
    // All of them are answered with conflict, the same error as a token that has dropped out of
    // the history.
    for (const std::string& cursor : {std::string("history"), std::string(""), upper,
                                      first->cursor.substr(1), first->cursor + "0"})
        EXPECT_EQ(call(cursor, {{"1", "aa"}}).error(), ProviderError::conflict()) << cursor;
    // A row that does not decode is a storage failure, not a crash.
    exec("UPDATE settings SET value_json='[1]' WHERE key='local-mail-7:" + first->cursor + "'");
    EXPECT_EQ(call(first->cursor, {}).error(),
              ProviderError::protocol("Local storage operation failed"));
}

TEST_F(HistoryTest, ConcurrentListingsLeaveAConsistentHistory) {
    auto base = call(std::nullopt, {});
    ASSERT_TRUE(base);
    // Each call has its own thread and a listing of its own, {"0":"x"} to {"7":"x"}, so eight
    // different tokens compete for two places. They pass no cursor, because one could be pushed
    // out by another thread and be refused.
    std::vector<std::future<std::expected<lib::SnapshotDelta, ProviderError>>> calls;
    for (int i = 0; i < 8; ++i)
        calls.push_back(std::async(std::launch::async, [this, i] {
            return lib::snapshot_delta(store(), "local-mail-7", std::nullopt,
                                       Prints{{std::to_string(i), "x"}});
        }));
    std::set<std::string> tokens;
    for (auto& f : calls) {
        auto d = f.get();
        ASSERT_TRUE(d);
        tokens.insert(d->cursor);
    }
    // Every token the history names has its row, and only those rows (plus the history) exist.
    const auto all = rows();
    // Nine snapshots were written, counting the base. Two of them and the history row may remain,
    // whichever threads finished last.
    ASSERT_EQ(all.size(), 3U);
    const std::string h = history();
    for (const auto& [key, value] : all)
        if (key != "local-mail-7:history") {
            // With the prefix cut off, the key is the bare token, which must occur in the history
            // text. A row missing there would be an orphan that no cursor could reach.
            EXPECT_NE(h.find(key.substr(std::string("local-mail-7:").size())), std::string::npos)
                << key;
        }
}

// Despite their names, the two functions answer the hash of the JSON and not the JSON itself. The
// expected texts fix the member order, the account id written as a string, a missing revision
// written as null, and the escapes for the quote and the line break.
TEST(ItemForms, EventAndContactItemsAreFingerprintedAsCompactJson) {
    const auto account = contracts::identity::LocalId::parse("7").value();
    const contracts::provider::RemoteEvent event{
        .remote = {account, "12", std::nullopt}, .uid = "u\"1", .ical = "BEGIN:VCALENDAR\r\n"};
    EXPECT_EQ(lib::event_item_to_json(event),
              token_of(R"({"remote":{"account_id":"7","remote_id":"12","remote_rev":null},)"
                       R"("uid":"u\"1","ical":"BEGIN:VCALENDAR\r\n"})"));
    const contracts::provider::RemoteContact contact{
        .remote = {account, "3", "r"}, .uid = "c", .vcard = "V"};
    EXPECT_EQ(lib::contact_item_to_json(contact),
              token_of(R"({"remote":{"account_id":"7","remote_id":"3","remote_rev":"r"},)"
                       R"("uid":"c","vcard":"V"})"));

    const std::vector<lib::Entry<contracts::provider::RemoteContact>> entries = {
        {"3", contact}, {"4", contact}, {"3", contact}};
    // Selection is by key and does not merge duplicates: both entries under "3" are returned and
    // "4" is left out.
    EXPECT_EQ(lib::select_items<contracts::provider::RemoteContact>(entries, Keys{"3"}).size(), 2U);
}

}  // namespace
}  // namespace quillmere::local::testing
