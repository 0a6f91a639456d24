// Folder synchronization: the checkpoint record and its rules, then whole cycles on the scripted
// service (baselines in pages, history cycles, expired history and the bounded form).

#include <gtest/gtest.h>

#include "gmail_test_support.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/gmail/sync.hpp"

namespace quillmere::gmail::testing {
namespace {
namespace sync_cases {

using namespace std::chrono_literals;
using mail::Checkpoint;
using mail::IdSet;

// An offset in the text is folded into the instant, so 12:00:00+01:00 and 11:00:00Z give the same
// timestamp. WritesOneTextPerRecord relies on this for its cutoff.
model::Timestamp at(std::string_view text) {
    return contracts::json::parse_rfc3339(text).value();
}

// Fixed clock for the whole suite. Message dates, windows and cutoffs are all offsets from it, and
// sync() hands it to the code as the current time, so the window arithmetic below doesn't depend
// on the day the tests run.
const model::Timestamp kNow = at("2026-12-15T12:00:00Z");

Json jp(std::string_view text) {
    return contracts::json::parse_value(text).value();
}

// The floor drops any fraction of a second, rounding towards the past. Search terms are compared
// with whole seconds, so the expected text has to be built from the same unit.
std::int64_t unix_at(model::Timestamp t) {
    return static_cast<std::int64_t>(
        std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

// Milliseconds since 1970 of `days` before kNow.
std::string days_ago(int days) {
    // The result is text, since the message record carries its date as a string. For days = 1 the
    // seconds are 1797336000 - 86400 = 1797249600, which gives "1797249600000".
    return std::to_string((unix_at(kNow) - days * 86'400) * 1000);
}

// The id also becomes the subject and the local part of the Message-ID, which is why a test can
// recognise a message by its subject alone. The id is copied rather than moved into the record
// because the eml text still reads it afterwards. The default date puts a message one day before
// kNow, inside each window used here.
Json message(std::string id, Json labels, std::string internal_date = days_ago(1)) {
    return {{"id", id},
            {"labelIds", std::move(labels)},
            {"internalDate", std::move(internal_date)},
            {"eml", "From: Ann <ann@example.org>\r\nTo: reader@example.net\r\nSubject: " + id +
                        "\r\nMessage-ID: <" + id + "@example.org>\r\n\r\nbody\r\n"}};
}

// Label_1 carries the name "Projekt", so a test can tell whether a label id was translated into a
// keyword. A small page_size is the way to leave a cycle half done: two messages with a page size
// of 1 don't fit in one call.
Json seeded(Json messages, int page_size = 100) {
    return {{"labels", Json::array({{{"id", "Label_1"}, {"name", "Projekt"}}})},
            {"messages", std::move(messages)},
            {"page_size", page_size}};
}

// The order of the page is kept, because the tests assert it: a history cycle reports ids
// ascending, while a baseline puts the newer message first.
std::vector<std::string> ids_of(const cp::MailDelta& page) {
    std::vector<std::string> out;
    for (const cp::MessageHeader& h : page.envelopes)
        out.push_back(h.remote.remote_id);
    return out;
}

// ---- the checkpoint record ----

TEST(GmailMailCheckpoint, ReadsItsTwoFormsAndRefusesTheRest) {
    auto minimal = mail::read_checkpoint(
        Json{{"folder", "INBOX"}, {"ids", Json::array({"b", "a", "b"})}, {"history", "7"}});
    ASSERT_TRUE(minimal);
    // The input lists "b" twice and out of order. Ids are held as a set, so the repeat disappears
    // and the order carries no meaning.
    Checkpoint wanted{.folder = "INBOX", .ids = {"a", "b"}, .history = "7"};
    EXPECT_EQ(*minimal, wanted) << "defaults: no window, page, after or cutoff; not scanning";

    // The array form is positional: folder, ids, history and window come first, and these four are
    // enough. The longer text below fills nine places, going on with page, scanning, old_ids,
    // after and cutoff. A change in this order would make stored arrays read into the wrong
    // fields.
    auto array = mail::read_checkpoint(Json::array({"INBOX", Json::array(), "7", 30}));
    ASSERT_TRUE(array);
    EXPECT_EQ(array->window, std::uint16_t{30});
    EXPECT_EQ(mail::read_checkpoint(jp(R"(["INBOX",[],"7",null,"p",true,["x"],-5,null])"))->old_ids,
              IdSet{"x"});

    // Each refusal gives this same error whichever member was at fault, so the loop can compare
    // against one value.
    const ProviderError invalid = ProviderError::protocol(mail::kInvalidMailCheckpoint);
    const Json base{{"folder", "INBOX"}, {"ids", Json::array()}, {"history", "7"}};
    struct Case {
        const char* what;
        Json value;
        bool accepted;
    };
    // Works on a copy of base, so a case differs from an accepted record in one member only and a
    // refusal can be traced to that member.
    auto with = [&](const char* member, Json value) {
        Json out = base;
        out[member] = std::move(value);
        return out;
    };
    // The window must fit 16 unsigned bits, hence 65535 passes while 65536 and -1 don't. The two
    // forms differ in strictness: an object may carry an unknown member, but an array with a tenth
    // element is refused, as is one with three, which lacks the window.
    const std::vector<Case> cases = {
        {"window 65535", with("window", 65535), true},
        {"window 65536", with("window", 65536), false},
        {"window -1", with("window", -1), false},
        {"after -5", with("after", -5), true},
        {"after 1.5", with("after", 1.5), false},
        {"page null", with("page", nullptr), true},
        {"page number", with("page", 3), false},
        {"scanning text", with("scanning", "yes"), false},
        {"ids of numbers", with("ids", Json::array({1})), false},
        {"cutoff not a date", with("cutoff", "soon"), false},
        {"unknown member", with("extra", 1), true},
        {"no history", Json{{"folder", "INBOX"}, {"ids", Json::array()}}, false},
        {"three elements", Json::array({"INBOX", Json::array(), "7"}), false},
        {"ten elements", jp(R"(["I",[],"7",null,null,false,[],null,null,1])"), false},
        {"text", Json("INBOX"), false},
    };
    for (const Case& c : cases) {
        auto read = mail::read_checkpoint(c.value);
        EXPECT_EQ(read.has_value(), c.accepted) << c.what;
        if (!read) {
            EXPECT_EQ(read.error(), invalid) << c.what;
        }
    }
}

// Equal records must produce equal text, whatever order their ids were inserted in. Here a
// receives z then a, and b receives a then z, yet both are written as ["a","z"]. Unset members are
// written as null rather than left out.
TEST(GmailMailCheckpoint, WritesOneTextPerRecord) {
    Checkpoint a{.folder = "INBOX", .history = "9", .window = 7};
    a.ids.insert("z");
    a.ids.insert("a");
    a.cutoff = at("2024-03-01T12:00:00+01:00");
    Checkpoint b = a;
    // The assignment throws away the set copied from a, so that b is really built up in the
    // opposite order.
    b.ids = {"a"};
    b.ids.insert("z");
    const std::string text = contracts::json::to_text(mail::write_checkpoint(a).value(),
                                                      contracts::json::MemberOrder::Sorted);
    EXPECT_EQ(text,
              R"({"after":null,"cutoff":"2024-03-01T11:00:00Z","folder":"INBOX","history":"9",)"
              R"("ids":["a","z"],"old_ids":[],"page":null,"scanning":false,"window":7})");
    EXPECT_EQ(contracts::json::to_text(mail::write_checkpoint(b).value(),
                                       contracts::json::MemberOrder::Sorted),
              text);
    EXPECT_EQ(mail::read_checkpoint(mail::write_checkpoint(a).value()).value(), a);
    // The fraction appears only when there is one: the whole second above was written as
    // 11:00:00Z, and half a second more gives 11:00:00.500Z. Dropping it would move a stored
    // cutoff.
    a.cutoff = *a.cutoff + 500ms;
    EXPECT_EQ(mail::write_checkpoint(a)->at("cutoff"), "2024-03-01T11:00:00.500Z");
}

TEST(GmailMailCheckpoint, ReuseAndBoundedRules) {
    const model::Timestamp cutoff = at("2026-01-01T00:00:00Z");
    // The base record for both rule sets. The cases below vary one argument at a time against it,
    // so each expected answer isolates one condition.
    const Checkpoint seven{.folder = "INBOX", .history = "1", .window = 7, .cutoff = cutoff};
    const auto days = model::SyncWindow::last_days;
    // Reuse needs the same folder and exactly the same window. A wider window can't continue from
    // a narrower record, because the older mail it asks for was not listed under that record. An
    // absent window in the record stands for all mail.
    EXPECT_TRUE(mail::checkpoint_reusable(seven, "INBOX", days(7)));
    EXPECT_FALSE(mail::checkpoint_reusable(seven, "INBOX", days(30)));
    EXPECT_FALSE(mail::checkpoint_reusable(seven, "INBOX", model::SyncWindow::all()));
    EXPECT_FALSE(mail::checkpoint_reusable(seven, "SENT", days(7)));
    EXPECT_TRUE(mail::checkpoint_reusable({.folder = "INBOX"}, "INBOX", model::SyncWindow::all()));

    // An equal or later cutoff fits the record, since what it asks for lies within what the record
    // covers. One nanosecond earlier is a conflict: mail from that gap would be missing without
    // notice. A record with no cutoff conflicts too, as there is nothing to compare with.
    EXPECT_FALSE(mail::bounded_conflict(seven, "INBOX", days(7), cutoff));
    EXPECT_FALSE(mail::bounded_conflict(seven, "INBOX", days(7), cutoff + 1ns));
    EXPECT_TRUE(mail::bounded_conflict(seven, "INBOX", days(7), cutoff - 1ns));
    EXPECT_TRUE(mail::bounded_conflict(seven, "INBOX", days(30), cutoff));
    EXPECT_TRUE(mail::bounded_conflict(seven, "SENT", days(7), cutoff));
    Checkpoint uncut = seven;
    uncut.cutoff.reset();
    EXPECT_TRUE(mail::bounded_conflict(uncut, "INBOX", days(7), cutoff));

    // No stored baseline counts as an empty set, which is the normal state before the first sync.
    // A stored value of the wrong shape is an error instead, so damaged data isn't mistaken for a
    // folder with no known mail.
    EXPECT_EQ(mail::read_baseline(std::nullopt).value(), IdSet{});
    EXPECT_EQ(mail::read_baseline(Json::array({"b", "a", "a"})).value(), (IdSet{"a", "b"}));
    EXPECT_EQ(mail::read_baseline(Json::array({1})).error(),
              ProviderError::protocol(mail::kInvalidBaseline));
    EXPECT_EQ(mail::write_baseline({"b", "a"}), Json::array({"a", "b"}));
}

// ---- cycles on the service ----

class MailSyncTest : public GmailTest {
  protected:
    RemoteRef ref(std::string id) { return RemoteRef{account(), std::move(id), std::nullopt}; }

    // The optional arguments are ordered by how often the tests set them, so window stands before
    // cutoff here, while mail::synchronize takes the cutoff first. Passing now explicitly lets a
    // test move time forward without touching the messages.
    ProviderResult<cp::MailDelta> sync(GmailProvider& p, std::string folder,
                                       std::optional<std::string> token,
                                       model::SyncWindow window = model::SyncWindow::all(),
                                       std::optional<model::Timestamp> cutoff = std::nullopt,
                                       model::Timestamp now = kNow) {
        return run(
            mail::synchronize(p, ref(std::move(folder)), std::move(token), cutoff, window, now));
    }

    // The stored checkpoint the token names.
    Checkpoint checkpoint(GmailProvider& p, const std::string& scope, const std::string& token) {
        // The token holds no state itself; it names a record kept under the scope, such as
        // "mail:INBOX". The first value() takes the outcome of the load and the second the record
        // found, so this suits only tokens that must exist.
        auto value = run(lib::load_checkpoint(p, scope, token));
        return mail::read_checkpoint(value.value().value()).value();
    }

    // Queries are cut off and the order of the requests is kept, so a test can assert both which
    // calls were made and their sequence.
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const Json& r : log())
            out.push_back(split(r).first);
        return out;
    }
};

const std::string kProfile = "/gmail/v1/users/me/profile";
const std::string kList = "/gmail/v1/users/me/messages";
const std::string kHistory = "/gmail/v1/users/me/history";

TEST_F(MailSyncTest, EmptyLabelThenUnchangedMailbox) {
    scenario(seeded(Json::array()));
    auto p = provider();
    auto first = sync(*p, "Label_1", std::nullopt);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->envelopes.empty());
    EXPECT_TRUE(first->removals.empty());
    // The profile is read before the listing. A change that arrives while the listing runs then
    // lies after the recorded history position, where the next cycle can still pick it up.
    EXPECT_EQ(paths(), (std::vector<std::string>{kProfile, kList}));
    const auto [path, query] = split(log().at(1));
    // The pairs are compared in order. With the window set to all mail, q has no "after:" term;
    // the window and cutoff tests show the term being added at its end.
    EXPECT_EQ(query, (Pairs{{"maxResults", "50"},
                            {"includeSpamTrash", "true"},
                            {"labelIds", "Label_1"},
                            {"q", "-in:trash -in:spam"}}));
    const Checkpoint steady = checkpoint(*p, "mail:Label_1", first->checkpoint);
    EXPECT_FALSE(steady.scanning);
    EXPECT_TRUE(steady.ids.empty());
    // Even an empty folder gets a baseline record, written as an empty array.
    EXPECT_EQ(state_->values().at("mail-baseline:Label_1"), Json::array());

    // Seeding again starts a new request log, but state_ and the provider live on, so the first
    // token still resolves. That is why the second cycle's log can be compared on its own.
    scenario(seeded(Json::array()));
    auto second = sync(*p, "Label_1", first->checkpoint);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->checkpoint, first->checkpoint);
    EXPECT_EQ(*second, cp::MailDelta{.checkpoint = first->checkpoint});
    // An unchanged mailbox costs one request: neither the history nor the messages are listed.
    EXPECT_EQ(paths(), (std::vector<std::string>{kProfile}));
}

TEST_F(MailSyncTest, BaselineInPagesReportsRemovalsWhenItCloses) {
    Json messages = Json::array();
    // Each message is one day older than the one before it, so m000 is the newest. The zero
    // padding keeps text order and number order the same.
    for (int i = 0; i < 120; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "m%03d", i);
        messages.push_back(message(id, {"INBOX"}, days_ago(1 + i)));
    }
    scenario(seeded(std::move(messages), 50));
    // Known from an earlier cycle, gone since.
    state_->put("mail-baseline:INBOX", Json::array({"gone", "m000"}));
    auto p = provider();
    std::optional<std::string> token;
    std::vector<std::size_t> sizes;
    std::vector<std::vector<std::string>> removals;
    // Each call takes the token of the previous one, so the cycle lives in the checkpoint and not
    // in the provider. With 120 messages in pages of 50, three calls are needed: 50, 50 and 20.
    for (int call = 0; call < 3; ++call) {
        auto page = sync(*p, "INBOX", token);
        ASSERT_TRUE(page) << page.error().message();
        sizes.push_back(page->envelopes.size());
        removals.push_back(page->removals);
        token = page->checkpoint;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
    // A missing message can be told only after the last page, since it might still turn up on a
    // later one. "m000" was known and is listed, so it stays; "gone" appears on no page and is
    // reported with the third.
    EXPECT_EQ(removals, (std::vector<std::vector<std::string>>{{}, {}, {"gone"}}));
    const Checkpoint steady = checkpoint(*p, "mail:INBOX", *token);
    EXPECT_EQ(steady.ids.size(), 120u);
    EXPECT_TRUE(steady.old_ids.empty());
    EXPECT_FALSE(steady.page);
    // The count is the 2 ids known at the start plus the 120 listed, minus m000, which is in both:
    // 121.
    EXPECT_EQ(state_->values().at("mail-baseline:INBOX").size(), 121u)
        << "the closing record holds the ids of the cycle's start and end";
}

TEST_F(MailSyncTest, HistoryCycleReportsChangesDeletionsAndNewMail) {
    scenario(seeded(Json::array({message("a", {"INBOX"}), message("b", {"INBOX", "UNREAD"}),
                                 message("c", {"INBOX"}), message("d", {"SENT"})})));
    auto p = provider();
    auto baseline = sync(*p, "INBOX", std::nullopt, model::SyncWindow::last_days(30));
    ASSERT_TRUE(baseline) << baseline.error().message();
    EXPECT_EQ(ids_of(*baseline), (std::vector<std::string>{"a", "b", "c"}));

    // One edit for each outcome: labels added, a label removed, a deletion, a new message, and a
    // change to a message that isn't in INBOX and so must not show up.
    change(Json::array({{{"relabel", "a"}, {"add", {"Label_1", "STARRED"}}},
                        {{"relabel", "b"}, {"remove", {"UNREAD"}}},
                        {{"delete", "c"}},
                        {{"add", message("e", {"INBOX"})}},
                        {{"relabel", "d"}, {"add", {"STARRED"}}}}));
    // An empty script adds no prepared answers but starts the log afresh, so the baseline's own
    // listing doesn't count in the checks on paths below.
    script(Json::array());
    auto delta = sync(*p, "INBOX", baseline->checkpoint, model::SyncWindow::last_days(30));
    ASSERT_TRUE(delta) << delta.error().message();
    EXPECT_EQ(ids_of(*delta), (std::vector<std::string>{"a", "b", "e"}))
        << "ascending; d is outside the folder";
    EXPECT_EQ(delta->removals, std::vector<std::string>{"c"});
    // Changed messages come back as whole envelopes, not as updates.
    EXPECT_TRUE(delta->updates.empty());
    const cp::MessageHeader& a = delta->envelopes[0];
    EXPECT_TRUE(a.flags.flagged);
    EXPECT_EQ(a.keywords, std::set<std::string>{"Projekt"}) << "read by the message reader";
    EXPECT_EQ(a.folder, ref("INBOX"));
    EXPECT_EQ(a.subject, "a");
    // Gmail marks unread mail with a label, so removing UNREAD from b shows up as the seen flag.
    EXPECT_TRUE(delta->envelopes[1].flags.seen);
    const auto logged = paths();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), kHistory), 1);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), kList), 0) << "no baseline listing";

    // The bounded form keeps records of its own and drops what came before the cutoff.
    const model::Timestamp cutoff = kNow - 36h;
    scenario(seeded(Json::array(
        {message("new", {"INBOX"}, days_ago(1)), message("old", {"INBOX"}, days_ago(2))})));
    auto bounded = run(p->bounded_sync(ref("INBOX"), std::nullopt, {.days = 30, .cutoff = cutoff}));
    ASSERT_TRUE(bounded) << bounded.error().message();
    EXPECT_EQ(ids_of(*bounded), std::vector<std::string>{"new"});
    // The search starts one second before the cutoff: 1797206400 becomes "after:1797206399". The
    // plain window in WindowKeepsOnlyOldMailItAlreadyKnew is sent without this second.
    EXPECT_EQ(split(log().at(1)).second.back(),
              (std::pair<std::string, std::string>{
                  "q", "-in:trash -in:spam after:" + std::to_string(unix_at(cutoff) - 1)}));
    EXPECT_TRUE(state_->values().contains("mail-bounded-baseline:INBOX"));
}

TEST_F(MailSyncTest, WindowKeepsOnlyOldMailItAlreadyKnew) {
    scenario(seeded(Json::array(
        {message("known", {"INBOX"}, days_ago(1)), message("stranger", {"SENT"}, days_ago(40))})));
    auto p = provider();
    const auto window = model::SyncWindow::last_days(7);
    auto baseline = sync(*p, "INBOX", std::nullopt, window);
    ASSERT_TRUE(baseline);
    EXPECT_EQ(split(log().at(1)).second.back().second,
              "-in:trash -in:spam after:" + std::to_string(unix_at(kNow) - 7 * 86'400));
    // Both change: "known" is now older than the window (time went on), "stranger" moved into
    // the Inbox but was never known.
    change(Json::array({{{"relabel", "known"}, {"add", {"STARRED"}}},
                        {{"relabel", "stranger"}, {"add", {"INBOX"}}}}));
    // Ten days on, "known" is 11 days old and outside the 7-day window, and "stranger" is 50 days
    // old. Age alone would drop both; what separates them is that the checkpoint already holds
    // "known".
    auto later = sync(*p, "INBOX", baseline->checkpoint, window, std::nullopt, kNow + 10 * 24h);
    ASSERT_TRUE(later) << later.error().message();
    EXPECT_EQ(ids_of(*later), std::vector<std::string>{"known"});
    // Growing older than the window is not a removal. The message is still in the folder, and its
    // id stays in the checkpoint.
    EXPECT_TRUE(later->removals.empty());
    EXPECT_EQ(checkpoint(*p, "mail:INBOX", later->checkpoint).ids, IdSet{"known"});
}

TEST_F(MailSyncTest, UnusableHistoryStartsANewBaseline) {
    struct Case {
        const char* what;
        Json script;  // answers of the history listing; none: Gmail's own history has expired
    };
    // An empty script selects the expire_history branch below. In the second case the answer to
    // page "a" names "a" as the next page again; following it would loop, so the history is given
    // up and the folder is listed instead.
    const std::vector<Case> cases = {
        {"expired (404)", Json::array()},
        {"a page token seen twice",
         Json::array(
             {{{"path", kHistory}, {"json", {{"history", Json::array()}, {"nextPageToken", "a"}}}},
              {{"path", kHistory},
               {"json", {{"history", Json::array()}, {"nextPageToken", "a"}}}}})},
    };
    for (const Case& c : cases) {
        scenario(seeded(Json::array({message("a", {"INBOX"}), message("b", {"INBOX"})})));
        auto p = provider();
        auto first = sync(*p, "INBOX", std::nullopt);
        ASSERT_TRUE(first) << c.what;
        change(Json::array({{{"delete", "b"}}, {{"add", message("c", {"INBOX"}, days_ago(0))}}}));
        if (c.script.empty())
            change(Json::array({{{"expire_history", true}}}));
        else
            script(c.script);
        auto again = sync(*p, "INBOX", first->checkpoint);
        ASSERT_TRUE(again) << c.what << ": " << again.error().message();
        // The untouched "a" is reported as well, and after the newer "c", which shows a full
        // listing rather than a history result.
        EXPECT_EQ(ids_of(*again), (std::vector<std::string>{"c", "a"})) << c.what;
        // With no usable history, the deletion of b is found by comparing the ids known before
        // with the new listing.
        EXPECT_EQ(again->removals, std::vector<std::string>{"b"}) << c.what;
        const auto logged = paths();
        EXPECT_NE(std::find(logged.begin(), logged.end(), kList), logged.end()) << c.what;
        EXPECT_TRUE(checkpoint(*p, "mail:INBOX", again->checkpoint).old_ids.empty()) << c.what;
    }
}

TEST_F(MailSyncTest, RefusalsSaveNothing) {
    // The first record has no messages and would be passed over. The second has a message with no
    // id, which can't be skipped without losing a change, so the whole answer is refused.
    const Json incomplete_history{
        {"path", kHistory},
        {"json",
         {{"history",
           Json::array({{{"id", "1"}},
                        {{"id", "2"}, {"messages", Json::array({{{"threadId", "t"}}})}}})}}}};
    Json oversized = Json::array();
    for (int i = 0; i < 201; ++i)
        oversized.push_back({{"id", "x" + std::to_string(i)}});
    scenario(seeded(Json::array({message("a", {"INBOX"})})));
    auto p = provider();
    auto first = sync(*p, "INBOX", std::nullopt);
    ASSERT_TRUE(first);
    // Without this change the mailbox would look unchanged after the profile request, and the
    // scripted history answers would not be asked for.
    change(Json::array({{{"relabel", "a"}, {"add", {"STARRED"}}}}));
    const std::string key = lib::checkpoint_key("mail:INBOX");
    // A copy taken before the failures. The record must equal it afterwards, so that a retry
    // starts from the same history position and misses nothing.
    const Json saved = state_->values().at(key);

    script(Json::array({incomplete_history}));
    EXPECT_EQ(sync(*p, "INBOX", first->checkpoint).error(),
              ProviderError::protocol(lib::kIncompleteResponse));
    EXPECT_EQ(state_->values().at(key), saved) << "no checkpoint saved";
    // A record without "messages" is passed over.
    script(
        Json::array({{{"path", kHistory}, {"json", {{"history", Json::array({{{"id", "9"}}})}}}}}));
    auto quiet = sync(*p, "INBOX", first->checkpoint);
    ASSERT_TRUE(quiet);
    EXPECT_TRUE(quiet->envelopes.empty());

    script(Json::array({{{"path", kList}, {"json", {{"messages", oversized}}}}}));
    EXPECT_EQ(sync(*p, "SENT", std::nullopt).error(),
              ProviderError::protocol(mail::kOversizedSyncPage));
    // Two messages at one per page leave the cycle open after the first call, which yields a token
    // for a baseline that is still scanning.
    auto scanning = [&] {
        scenario(seeded(Json::array({message("a", {"INBOX"}), message("b", {"INBOX"})}), 1));
        return sync(*p, "INBOX", std::nullopt).value().checkpoint;
    }();
    script(Json::array(
        {{{"path", kList}, {"json", {{"messages", Json::array()}, {"nextPageToken", "1"}}}}}));
    // A baseline that is offered a page leading nowhere fails, unlike a history listing, which
    // falls back to a new baseline. There is nothing further to fall back to.
    EXPECT_EQ(sync(*p, "INBOX", scanning).error(), ProviderError::protocol(mail::kPagingStuck));
    script(Json::array({{{"path", kProfile}, {"json", {{"historyId", 5}}}}}));
    EXPECT_EQ(sync(*p, "INBOX", scanning).error(),
              ProviderError::protocol(lib::kIncompleteResponse));
    // A token that can't be read and one that reads well but has no record under the folder's
    // scope are told apart: invalid here, missing in the next check.
    EXPECT_EQ(sync(*p, "INBOX", std::string("g1:zz")).error(),
              ProviderError::protocol(lib::kInvalidCheckpoint));
    EXPECT_EQ(sync(*p, "SENT", first->checkpoint).error(),
              ProviderError::protocol(lib::kCheckpointMissing))
        << "a token of another folder";
    EXPECT_EQ(sync(*p, "", std::nullopt).error(), ProviderError::protocol(lib::kInvalidReference));
    state_->put("mail-baseline:TRASH", Json::object());
    EXPECT_EQ(sync(*p, "TRASH", std::nullopt).error(),
              ProviderError::protocol(mail::kInvalidBaseline));
}

TEST_F(MailSyncTest, WindowChangesAndBoundedConflicts) {
    scenario(seeded(Json::array({message("a", {"INBOX"})})));
    auto p = provider();
    auto thirty = sync(*p, "INBOX", std::nullopt, model::SyncWindow::last_days(30));
    ASSERT_TRUE(thirty);
    // The account's window changed: a new baseline, no failure.
    auto seven = sync(*p, "INBOX", thirty->checkpoint, model::SyncWindow::last_days(7));
    ASSERT_TRUE(seven) << seven.error().message();
    EXPECT_EQ(ids_of(*seven), std::vector<std::string>{"a"});
    const auto logged = paths();
    // The log still covers both calls, so there is one listing for the 30-day baseline and one for
    // the 7-day baseline.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), kList), 2);

    const model::Timestamp cutoff = kNow - 48h;
    const cp::SyncBound bound{.days = 30, .cutoff = cutoff};
    auto first = run(p->bounded_sync(ref("INBOX"), std::nullopt, bound));
    ASSERT_TRUE(first);
    auto same = run(p->bounded_sync(ref("INBOX"), first->checkpoint, bound));
    ASSERT_TRUE(same) << "the same cutoff continues the cycle";
    // Nothing changed in between, so the same token comes back and can be used again.
    EXPECT_EQ(same->checkpoint, first->checkpoint);
    auto earlier =
        run(p->bounded_sync(ref("INBOX"), first->checkpoint, {.days = 30, .cutoff = cutoff - 1ns}));
    // Plain sync answers a changed window with a new baseline, but the bounded form reports a
    // conflict and leaves the decision to the caller.
    EXPECT_EQ(earlier.error(), ProviderError::conflict());
    auto other_days =
        run(p->bounded_sync(ref("INBOX"), first->checkpoint, {.days = 7, .cutoff = cutoff}));
    EXPECT_EQ(other_days.error(), ProviderError::conflict());
    // A period of zero days is refused even with no token, so the check doesn't depend on a stored
    // record.
    EXPECT_EQ(
        run(p->bounded_sync(ref("INBOX"), std::nullopt, {.days = 0, .cutoff = cutoff})).error(),
        ProviderError::protocol(model::kMailPeriodMustBePositive));
}

}  // namespace sync_cases
}  // namespace
}  // namespace quillmere::gmail::testing
