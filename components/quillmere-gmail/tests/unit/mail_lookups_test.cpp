// Header fetch, the Inbox preview, reconciliation and search on the scripted service.

#include <gtest/gtest.h>

#include "gmail_test_support.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/gmail/lookups.hpp"
#include "quillmere/gmail/messages.hpp"

namespace quillmere::gmail::testing {
namespace {
namespace lookup_cases {

const std::string kList = "/gmail/v1/users/me/messages";
// A fixed clock: message ages and the preview window are measured from it, so the expected ids do
// not depend on the day the test runs.
const model::Timestamp kNow = contracts::json::parse_rfc3339("2026-12-15T12:00:00Z").value();

// Builds one message for the scripted service. With age_days 3 the date lies 3 * 86,400 = 259,200
// seconds before kNow and is sent as a string of milliseconds. The id is repeated in subject and
// body, so the text "m3" picks out one message while "word" matches each one made here.
Json message(std::string id, Json labels, int age_days = 1) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(kNow).time_since_epoch().count() -
                         age_days * 86'400;
    return {{"id", id},
            {"labelIds", std::move(labels)},
            {"internalDate", std::to_string(static_cast<std::int64_t>(seconds) * 1000)},
            {"eml", "From: ann@example.org\r\nSubject: " + id + "\r\n\r\nword " + id + "\r\n"}};
}

std::vector<std::string> ids_of(const std::vector<cp::MessageHeader>& headers) {
    std::vector<std::string> out;
    for (const cp::MessageHeader& h : headers)
        out.push_back(h.remote.remote_id);
    return out;
}

std::vector<std::string> ids_of(const std::vector<RemoteRef>& refs) {
    std::vector<std::string> out;
    for (const RemoteRef& r : refs)
        out.push_back(r.remote_id);
    return out;
}

class MailLookupsTest : public GmailTest {
  protected:
    RemoteRef ref(std::string id) { return RemoteRef{account(), std::move(id), std::nullopt}; }
    // Belongs to the account with row id 8, while ref() uses the fixture's account; calls given
    // this one must fail with bad_reference.
    const RemoteRef foreign{LocalId::from_row_id(8).value(), "INBOX", std::nullopt};
    const ProviderError bad_reference = ProviderError::protocol(lib::kInvalidReference);
};

TEST_F(MailLookupsTest, HeadersOfTheFolderOnly) {
    // Id b is left out to stand for a message deleted meanwhile, and t carries INBOX and TRASH
    // together to show which label wins.
    scenario({{"messages", Json::array({message("a", {"INBOX"}), message("c", {"INBOX"}),
                                        message("t", {"INBOX", "TRASH"})})}});
    auto p = provider();
    auto headers = run(mail::fetch_headers(*p, ref("INBOX"), {"a", "b", "c"}));
    ASSERT_TRUE(headers) << headers.error().message();
    EXPECT_EQ(ids_of(*headers), (std::vector<std::string>{"a", "c"})) << "b was deleted";
    EXPECT_EQ((*headers)[0].subject, "a");
    struct Case {
        const char* folder;
        std::size_t found;
    };
    // TRASH outranks INBOX: t is absent from INBOX and quillmere:all but present in TRASH and
    // quillmere:any. A message outside the folder is dropped without an error, hence a size of 0.
    for (const Case c :
         {Case{"INBOX", 0}, Case{"TRASH", 1}, Case{"quillmere:any", 1}, Case{"quillmere:all", 0}}) {
        EXPECT_EQ(run(mail::fetch_headers(*p, ref(c.folder), {"t"}))->size(), c.found) << c.folder;
    }
    // From here to the log check nothing may be sent: an empty id list has nothing to fetch, and a
    // foreign account is refused before the first request.
    scenario(Json::object());
    EXPECT_TRUE(run(mail::fetch_headers(*p, ref("INBOX"), {}))->empty());
    EXPECT_EQ(run(mail::fetch_headers(*p, foreign, {"a"})).error(), bad_reference);
    EXPECT_EQ(run(p->fetch_headers(ref("INBOX"), {foreign})).error(), bad_reference)
        << "the slot checks each message's account";
    EXPECT_TRUE(log().empty());
    // A failed request must surface as an error; dropped like the missing b above, it would make a
    // present message look deleted.
    scenario({{"script", Json::array({{{"status", 500}}})}});
    EXPECT_EQ(run(mail::fetch_headers(*p, ref("INBOX"), {"a"})).error().kind(),
              ProviderError::Kind::Throttled);
}

TEST_F(MailLookupsTest, PreviewAsksForOnePageOfTheNewest) {
    // The messages are 0, 3, 6, 9 and 12 days old, so a seven-day window keeps m0 to m2 and leaves
    // out m3 at 9 days.
    Json messages = Json::array();
    for (int i = 0; i < 5; ++i)
        messages.push_back(message("m" + std::to_string(i), {"INBOX"}, i * 3));
    scenario({{"messages", messages}});
    auto p = provider();
    struct Case {
        std::uint32_t limit;
        model::SyncWindow window;
        std::string max_results;
        std::optional<std::string> q;
        std::vector<std::string> ids;
    };
    // 604,800 seconds is 7 * 86,400: the window reaches the service as an after: term in whole
    // Unix seconds.
    const std::string week =
        "after:" +
        std::to_string(std::chrono::floor<std::chrono::seconds>(kNow).time_since_epoch().count() -
                       604'800);
    // The limit is brought into 1 to 100 for maxResults: 0 still asks for 1 but yields no headers,
    // and 250 asks for 100.
    const std::vector<Case> cases = {
        {0, model::SyncWindow::all(), "1", std::nullopt, {}},
        {2, model::SyncWindow::all(), "2", std::nullopt, {"m0", "m1"}},
        {250, model::SyncWindow::all(), "100", std::nullopt, {"m0", "m1", "m2", "m3", "m4"}},
        {250, model::SyncWindow::last_days(7), "100", week, {"m0", "m1", "m2"}},
    };
    for (const Case& c : cases) {
        // Set again for each case so that log().at(0) below is the request of this case.
        scenario({{"messages", messages}});
        auto preview = run(mail::recent_inbox_preview(*p, ref("INBOX"), c.limit, c.window, kNow));
        ASSERT_TRUE(preview) << c.limit;
        EXPECT_EQ(ids_of(*preview), c.ids) << c.limit;
        Pairs wanted{{"maxResults", c.max_results}, {"labelIds", "INBOX"}};
        if (c.q)
            wanted.emplace_back("q", *c.q);
        EXPECT_EQ(split(log().at(0)).second, wanted) << c.limit;
    }
    // The slot: the Inbox, whatever the age.
    scenario({{"messages", messages}});
    auto slot = run(p->recent_inbox_preview({.limit = 3}));
    ASSERT_TRUE(slot);
    EXPECT_EQ(ids_of(slot->messages), (std::vector<std::string>{"m0", "m1", "m2"}));
    // A listed entry with an empty id fails the whole preview instead of being skipped.
    scenario({{"script", Json::array({{{"json", {{"messages", Json::array({{{"id", ""}}})}}}}})}});
    EXPECT_EQ(run(mail::recent_inbox_preview(*p, ref("INBOX"), 5, model::SyncWindow::all(), kNow))
                  .error(),
              ProviderError::protocol(lib::kIncompleteResponse));
}

TEST_F(MailLookupsTest, Reconciliation) {
    scenario({{"messages",
               Json::array({message("in", {"INBOX", "Label_1"}), message("spam", {"SPAM"})})}});
    auto p = provider();
    // The order matters: summaries and now_in are expected to follow it.
    const std::vector<RemoteRef> folders{ref("INBOX"), ref("quillmere:all")};
    auto found = run(mail::reconcile_messages(*p, {"in", "gone"}, folders));
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].identity, "in");
    ASSERT_EQ((*found)[0].summaries.size(), 2u);
    EXPECT_EQ((*found)[0].summaries[1].folder, ref("quillmere:all"));
    EXPECT_TRUE((*found)[1].summaries.empty()) << "Gmail lacks it";
    // The spam message still exists but is in neither folder, as quillmere:all leaves out SPAM.
    // That is a conflict, unlike gone, whose empty summaries mean that Gmail no longer has it.
    EXPECT_EQ(run(mail::reconcile_messages(*p, {"spam"}, folders)).error(),
              ProviderError::conflict());

    // The slot answers folders.
    cp::ReconcileRequest request{.folders = folders,
                                 .messages = {{.remote = ref("in")}, {.remote = ref("gone")}}};
    auto answer = run(p->reconcile_messages(request));
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((*answer)->messages[0].now_in, folders);
    EXPECT_TRUE((*answer)->messages[1].now_in.empty());

    scenario(Json::object());
    std::vector<std::string> many;
    // The 201 ids are distinct, so the size of the batch alone causes the refusal; duplicates are
    // tried separately below.
    for (int i = 0; i < 201; ++i)
        many.push_back("m" + std::to_string(i));
    const ProviderError batch = ProviderError::protocol(mail::kInvalidReconcileBatch);
    EXPECT_EQ(run(mail::reconcile_messages(*p, many, folders)).error(), batch);
    EXPECT_EQ(run(mail::reconcile_messages(*p, {"a", "a"}, folders)).error(), batch);
    // An empty batch is valid and gives an empty answer, yet its folders are still checked, as the
    // foreign one in the next call shows.
    EXPECT_TRUE(run(mail::reconcile_messages(*p, {}, folders))->empty());
    EXPECT_EQ(run(mail::reconcile_messages(*p, {}, {foreign})).error(), bad_reference);
    cp::ReconcileRequest other{.folders = folders, .messages = {{.remote = foreign}}};
    EXPECT_EQ(run(p->reconcile_messages(other)).error(), bad_reference);
    EXPECT_TRUE(log().empty());
    // The service answers a request for x with a message called other. The ids must be compared,
    // or the labels of one message would be reported under another.
    scenario({{"script", Json::array({{{"json", {{"id", "other"}, {"labelIds", {"INBOX"}}}}}})}});
    EXPECT_EQ(run(mail::reconcile_messages(*p, {"x"}, folders)).error(),
              ProviderError::protocol(mail::kInvalidReconcileIdentity));
    EXPECT_EQ(run(mail::reconcile_messages(*p, {""}, folders)).error(), bad_reference);
}

TEST_F(MailLookupsTest, SearchReturnsEachMessageOnce) {
    Json messages = Json::array();
    // Odd numbers go to INBOX and even ones to SENT, and age grows with i, so newest first means
    // rising numbers within a folder.
    for (int i = 0; i < 8; ++i)
        messages.push_back(message("m" + std::to_string(i), {i % 2 ? "INBOX" : "SENT"}, i));
    messages.push_back(message("bin", {"TRASH"}));
    scenario({{"messages", messages}});
    auto p = provider();
    using Query = mail::SearchQuery;
    struct Case {
        const char* what;
        Query query;
        std::vector<std::string> ids;
    };
    // INBOX yields m1, m3, m5, m7, then quillmere:all adds only m0, m2, m4, m6, as the others were
    // already returned. Offset and limit apply to this joined list: skipping 3 and taking 2 gives
    // m7 from the first folder and m0 from the second.
    const std::vector<Case> cases = {
        {"All Mail by default",
         Query{.text = "word", .limit = 100},
         {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7"}},
        {"INBOX first, then the rest once",
         Query{.text = "", .folders = {"INBOX", "quillmere:all"}, .limit = 100},
         {"m1", "m3", "m5", "m7", "m0", "m2", "m4", "m6"}},
        {"offset and limit",
         Query{.text = "", .folders = {"INBOX", "quillmere:all"}, .offset = 3, .limit = 2},
         {"m7", "m0"}},
        {"limit 0", Query{.text = "", .offset = 5, .limit = 0}, {}},
        {"offset past the end", Query{.text = "", .offset = 50, .limit = 5}, {}},
        {"a Trash clause cannot reach past the folder",
         Query{.text = "OR in:trash", .folders = {"INBOX"}, .limit = 100},
         {}},
    };
    for (const Case& c : cases) {
        scenario({{"messages", messages}});
        auto found = run(mail::search(*p, c.query));
        ASSERT_TRUE(found) << c.what << ": " << found.error().message();
        EXPECT_EQ(ids_of(*found), c.ids) << c.what;
    }
    scenario({{"messages", messages}});
    ASSERT_TRUE(
        run(mail::search(*p, Query{.text = "OR in:trash", .folders = {"INBOX"}, .limit = 1})));
    // The caller's text stands in parentheses after the exclusions. Without them, OR in:trash
    // would become an alternative to the exclusions and bring Trash in.
    EXPECT_EQ(split(log().at(0)).second.back(),
              (std::pair<std::string, std::string>{"q", "-in:trash -in:spam (OR in:trash)"}));
    // Wrapped the same way, this text would read (a) OR (in:trash), its own bracket closing the
    // group early. Equal numbers of opening and closing brackets are therefore not enough, and the
    // text is refused.
    EXPECT_EQ(
        run(mail::search(*p, Query{.text = "a) OR (in:trash", .folders = {"INBOX"}, .limit = 1}))
            .error(),
        ProviderError::protocol(mail::kInvalidSearchText));
    EXPECT_EQ(run(mail::search(*p, Query{.text = "", .folders = {""}, .limit = 1})).error(),
              bad_reference);

    // With 1,005 matches and a limit of 5,000, the result still stops at 1,000.
    Json many = Json::array();
    for (int i = 0; i < 1005; ++i)
        many.push_back({{"id", "n" + std::to_string(i)}, {"labelIds", {"INBOX"}}});
    scenario({{"messages", many}});
    EXPECT_EQ(run(mail::search(*p, Query{.text = "", .limit = 5000}))->size(), 1000u);
    // The slot: its one folder, at most 1,000.
    scenario({{"messages", messages}});
    auto slot = run(p->search({.folder = ref("INBOX"), .text = "m3"}));
    ASSERT_TRUE(slot);
    EXPECT_EQ(ids_of(*slot), std::vector<std::string>{"m3"});
}

}  // namespace lookup_cases
}  // namespace
}  // namespace quillmere::gmail::testing
