// The Gmail mail source on the scripted service: labels, the label table and label changes,
// message look-ups and the reader, folders, the migration inventory and reads, and Trash.

#include <gtest/gtest.h>

#include "gmail_test_support.hpp"
#include "quillmere/gmail/labels.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/gmail/messages.hpp"
#include "quillmere/net/page_follower.hpp"

namespace quillmere::gmail::testing {
namespace {

// The tests seed the service with labels and messages, call the provider or the mail functions,
// and compare the result and the logged requests. Scripted answers stand in for the service's own
// where a malformed or failing reply is wanted. These two errors recur throughout: the first for
// an answer that lacks a needed value such as an id, the second for a reference of another
// account, which is refused before a request is sent.
const ProviderError kSourceIncomplete = ProviderError::protocol(lib::kIncompleteResponse);
const ProviderError kSourceBadReference = ProviderError::protocol(lib::kInvalidReference);

// The Message-ID is given with its angle brackets, and the subject is the id. Two messages with
// one Message-ID but different bodies therefore differ in their bytes, which the look-up of
// earlier copies depends on.
std::string eml(std::string_view id, std::string_view message_id, std::string_view body = "hi") {
    return "From: a@example.org\r\nSubject: " + std::string(id) +
           "\r\nMessage-ID: " + std::string(message_id) + "\r\n\r\n" + std::string(body) + "\r\n";
}

// The date is text in milliseconds since 1970, as Gmail gives it, so "1000" is one second.
// Listings come newest first, and tests that depend on order pass falling dates.
Json message(std::string id, Json labels, std::string internal_date = "1000") {
    return {{"id", id},
            {"labelIds", std::move(labels)},
            {"internalDate", internal_date},
            {"eml", eml(id, "<" + id + "@example.org>")}};
}

// Labels of the seed: two user labels (one the answered marker), one category.
Json seed(Json messages) {
    // The service adds eight system labels of its own to these three. Label_2 bears the name that
    // set_flags uses for its answered marker, so a message with that label reads as answered. The
    // category is marked as a system label by its type; the two user labels carry no type.
    return {{"labels",
             Json::array(
                 {{{"id", "Label_1"}, {"name", "Werk/Projecten"}},
                  {{"id", "Label_2"}, {"name", "Quillmere/Answered"}},
                  {{"id", "CATEGORY_SOCIAL"}, {"name", "CATEGORY_SOCIAL"}, {"type", "system"}}})},
            {"messages", std::move(messages)}};
}

class MailSourceTest : public GmailTest {
  protected:
    RemoteRef ref(std::string id) { return RemoteRef{account(), std::move(id), std::nullopt}; }
    // A folder that exists, under another account's row id: a refusal can only come from the
    // account.
    const RemoteRef foreign{LocalId::from_row_id(8).value(), "INBOX", std::nullopt};

    // The requests other than the label reads.
    std::vector<Json> requests(std::string_view method) {
        // Selects by method alone and keeps the order of the log. Tests that care about one path
        // split the entries again.
        std::vector<Json> out;
        for (const Json& r : log()) {
            if (r["method"] == method)
                out.push_back(r);
        }
        return out;
    }
};

// ---- labels and the label table ----

TEST_F(MailSourceTest, LabelTableFollowsEachLoad) {
    // load_labels replaces the provider's label table with what the service lists. The steps below
    // give it a good answer, a broken one and an empty one, and look at the table after each.
    scenario(seed(Json::array()));
    auto p = provider();
    auto labels = run(mail::load_labels(*p));
    ASSERT_TRUE(labels) << labels.error().message();
    EXPECT_EQ(labels->size(), 11u) << "eight system labels and the seed's three";
    {
        // The braces end this read of the table before the next load comes to replace it.
        auto table = run(p->label_table().read());
        ASSERT_TRUE(table);
        EXPECT_EQ(table->labels().at("Label_1"), "Werk/Projecten");
    }
    // A label without id fails the load and keeps the table.
    scenario(
        {{"script",
          Json::array(
              {{{"json", {{"labels", Json::array({{{"id", "Label_9"}}, {{"name", "x"}}})}}}}})}});
    // The first entry of the scripted list is valid and the second has no id. The load fails as a
    // whole: Label_9 is not taken over and Label_1 is still there.
    EXPECT_EQ(run(mail::load_labels(*p)).error(), kSourceIncomplete);
    EXPECT_EQ(run(p->label_table().read())->labels().count("Label_1"), 1u);
    // An answer without `labels` empties it.
    scenario({{"script", Json::array({{{"json", Json::object()}}})}});
    // A missing list is read as an account without labels, not as an incomplete answer, so this
    // load succeeds and leaves nothing of the old table.
    EXPECT_EQ(run(mail::load_labels(*p))->size(), 0u);
    EXPECT_TRUE(run(p->label_table().read())->labels().empty());
}

TEST_F(MailSourceTest, PoisonedLabelTableFailsItsReadersOnly) {
    scenario(seed(Json::array({message("m1", {"INBOX", "Label_2"})})));
    auto p = provider();
    {
        // The writer is dropped at the closing brace without a commit, which leaves the table
        // unusable. A new load does not repair it: load_labels is the first to fail below,
        // followed by the calls that need label names or ids. The raw read and the inventory never
        // consult the table and go on working.
        auto writer = run(p->label_table().write());
        ASSERT_TRUE(writer);
    }  // ended without committing
    const ProviderError unavailable = ProviderError::protocol(kLabelsUnavailable);
    EXPECT_EQ(run(mail::load_labels(*p)).error(), unavailable);
    EXPECT_EQ(run(p->fetch_flags(ref("m1"))).error(), unavailable);
    EXPECT_EQ(run(p->list_folders()).error(), unavailable);
    EXPECT_EQ(run(mail::ensure_labels(*p, {"x"}, false)).error(), unavailable);
    EXPECT_TRUE(run(p->fetch_raw(ref("m1")))) << "reads without labels still work";
    EXPECT_TRUE(run(p->migration_inventory(ref("INBOX"), std::nullopt)));
}

TEST_F(MailSourceTest, FetchLabelRefusesWhatIsNotAUserLabel) {
    // fetch_label guards label changes: it hands back the resource of a user label and refuses the
    // rest. A system label is recognised by the answer, an unknown one by the service's not-found
    // reply.
    scenario(seed(Json::array()));
    auto p = provider();
    EXPECT_EQ(run(mail::fetch_label(*p, ref("Label_1")))->at("name"), "Werk/Projecten");
    const ProviderError system = ProviderError::unsupported(mail::kChangingSystemFolder);
    EXPECT_EQ(run(mail::fetch_label(*p, ref("INBOX"))).error(), system);
    EXPECT_EQ(run(mail::fetch_label(*p, ref("CATEGORY_SOCIAL"))).error(), system);
    EXPECT_EQ(run(mail::fetch_label(*p, ref("Label_404"))).error(), ProviderError::not_found());
    // All Mail is no label and the foreign reference is not this account's, so both must be
    // refused without asking the service. The log length before and after shows it.
    const auto before = log().size();
    EXPECT_EQ(run(mail::fetch_label(*p, ref("quillmere:all"))).error(),
              ProviderError::unsupported(mail::kChangingAllMail));
    EXPECT_EQ(run(mail::fetch_label(*p, foreign)).error(), kSourceBadReference);
    EXPECT_EQ(log().size(), before);
    // Two odd answers, served in turn: a type that is not text, and a reply that is no object.
    // Both count as a system label, so a label whose kind cannot be read is never handed out for
    // changing.
    scenario({{"script", Json::array({{{"json", {{"id", "Label_1"}, {"type", 1}}}},
                                      {{"json", Json::array()}}})}});
    EXPECT_EQ(run(mail::fetch_label(*p, ref("Label_1"))).error(), system);
    EXPECT_EQ(run(mail::fetch_label(*p, ref("Label_1"))).error(), system);
}

TEST_F(MailSourceTest, EnsureLabels) {
    scenario(seed(Json::array()));
    auto p = provider();
    // Found by name (any letter case, as Gmail compares) or by id; system labels never match.
    auto found = run(mail::ensure_labels(
        *p, {"werk/projecten", "Label_2", "INBOX", "nothing", "Werk/Projecten"}, false));
    ASSERT_TRUE(found);
    // The result follows the order of the names. "werk/projecten" gives Label_1, "Label_2" matches
    // by id, INBOX and "nothing" are left out because creation is off, and the repeated name gives
    // Label_1 again. Five names thus give three ids, and a caller cannot pair names and ids by
    // position.
    EXPECT_EQ(*found, (std::vector<std::string>{"Label_1", "Label_2", "Label_1"}));
    EXPECT_EQ(log().size(), 1u) << "one label list, nothing created";

    scenario(seed(Json::array()));
    auto made = run(mail::ensure_labels(*p, {"Neu", "neu"}, true));
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_EQ(made->size(), 2u);
    // The second spelling has to find the label created for the first within the same call. The
    // label table is no help there, since it does not hold the new label yet.
    EXPECT_EQ((*made)[0], (*made)[1]) << "created once, found again";
    const auto posts = requests("POST");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(contracts::json::parse_value(posts[0]["body"].get<std::string>()).value(),
              (Json{{"name", "Neu"},
                    {"labelListVisibility", "labelShow"},
                    {"messageListVisibility", "show"}}));
    EXPECT_EQ(run(p->label_table().read())->labels().count((*made)[0]), 0u)
        << "created labels wait for the next load";
    // A system label's name is asked for like any other; Gmail's refusal comes back unchanged.
    EXPECT_EQ(run(mail::ensure_labels(*p, {"INBOX"}, true)).error(), ProviderError::conflict());
    EXPECT_EQ(contracts::json::parse_value(requests("POST").back()["body"].get<std::string>())
                  ->at("name"),
              "INBOX");

    // The limit counts the names as given, duplicates included: a hundred times the same one
    // passes, and one more is refused.
    std::vector<std::string> hundred(100, "Label_1");
    EXPECT_EQ(run(mail::ensure_labels(*p, hundred, false))->size(), 100u);
    hundred.push_back("Label_1");
    // Starts a new log, so the check at the end covers both the refused count and the name with a
    // TAB. Neither may create a label.
    scenario(seed(Json::array()));
    EXPECT_EQ(run(mail::ensure_labels(*p, hundred, false)).error(),
              ProviderError::protocol(mail::kTooManyLabels));
    EXPECT_EQ(run(mail::ensure_labels(*p, {"bad\tname"}, true)).error(),
              ProviderError::protocol(mail::kInvalidLabelName));
    EXPECT_EQ(requests("POST").size(), 0u);
}

// A change goes out as batches of at most 1000 ids, with the same label lists repeated in each.
// 2500 messages give 1000, 1000 and 500.
TEST_F(MailSourceTest, ModifyLabelsInBatchesOfAThousand) {
    scenario(Json::object());
    auto p = provider();
    std::vector<RemoteRef> many;
    for (int i = 0; i < 2500; ++i)
        many.push_back(ref("m" + std::to_string(i)));
    ASSERT_TRUE(run(mail::modify_labels(*p, many, {"STARRED"}, {})));
    const auto posts = requests("POST");
    ASSERT_EQ(posts.size(), 3u);
    std::vector<std::size_t> sizes;
    for (const Json& post : posts) {
        EXPECT_EQ(split(post).first, "/gmail/v1/users/me/messages/batchModify");
        const Json body = contracts::json::parse_value(post["body"].get<std::string>()).value();
        sizes.push_back(body["ids"].size());
        EXPECT_EQ(body["addLabelIds"], Json::array({"STARRED"}));
        EXPECT_EQ(body["removeLabelIds"], Json::array());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
    scenario(Json::object());
    // Leaves exactly 1000 messages. They must fit one request, with no empty batch after it.
    many.erase(many.begin() + 1000, many.end());
    ASSERT_TRUE(run(mail::modify_labels(*p, many, {}, {"STARRED"})));
    EXPECT_EQ(log().size(), 1u);
    // Nothing to change (Gmail refuses such a request), no messages, or a bad reference
    // anywhere: nothing is sent.
    scenario(Json::object());
    EXPECT_TRUE(run(mail::modify_labels(*p, many, {}, {})));
    EXPECT_TRUE(run(mail::modify_labels(*p, {}, {"STARRED"}, {})));
    // The bad reference stands at position 1001, where the second batch would begin. The empty log
    // proves that the whole list is checked before the first batch is sent.
    many.push_back(foreign);
    EXPECT_EQ(run(mail::modify_labels(*p, many, {"STARRED"}, {})).error(), kSourceBadReference);
    EXPECT_TRUE(log().empty());
}

// ---- look-ups and the reader ----

TEST_F(MailSourceTest, MessageListQueries) {
    struct Case {
        std::string folder;
        std::optional<std::string> extra;
        Pairs wanted;
    };
    const Pairs base = {{"maxResults", "500"}, {"includeSpamTrash", "true"}};
    // Puts the case's pairs behind the common ones. The comparison below is of the whole list, so
    // the order of the query parameters matters.
    auto with = [&](Pairs more) {
        Pairs out = base;
        out.insert(out.end(), more.begin(), more.end());
        return out;
    };
    // Ordinary folders and All Mail exclude Trash and Spam in the query; Trash, Spam and
    // "quillmere:any" must not, or they would hide what they are asked for. The search text goes
    // into parentheses so that the OR in "a OR b" cannot reach past the exclusion. Blank text adds
    // nothing, and a parenthesis inside quotes does not count as an open one.
    const std::vector<Case> cases = {
        {"INBOX", std::nullopt, with({{"labelIds", "INBOX"}, {"q", "-in:trash -in:spam"}})},
        {"TRASH", std::nullopt, with({{"labelIds", "TRASH"}})},
        {"SPAM", "   ", with({{"labelIds", "SPAM"}})},
        {"quillmere:any", "from:ann", with({{"q", "(from:ann)"}})},
        {"quillmere:all", "from:ann", with({{"q", "-in:trash -in:spam (from:ann)"}})},
        {"Label_1", "a OR b",
         with({{"labelIds", "Label_1"}, {"q", "-in:trash -in:spam (a OR b)"}})},
        {"INBOX", "\"(\" {x}",
         with({{"labelIds", "INBOX"}, {"q", "-in:trash -in:spam (\"(\" {x})"}})},
    };
    auto p = provider();
    for (const Case& c : cases) {
        scenario(Json::object());
        ASSERT_TRUE(run(mail::list_message_ids(*p, ref(c.folder), c.extra))) << c.folder;
        const auto [path, pairs] = split(log().at(0));
        EXPECT_EQ(path, "/gmail/v1/users/me/messages");
        EXPECT_EQ(pairs, c.wanted) << c.folder;
    }
    // A text that could close the folder clause, or open one it never closes, is refused.
    scenario(Json::object());
    // Counting brackets would not be enough: "a) OR (in:trash" has one of each, yet wrapped it
    // reads "(a) OR (in:trash)" and adds Trash to the result. "{a)" closes with the wrong kind,
    // and the others leave something open or close what they never opened.
    for (const char* bad : {"a) OR (in:trash", "(a", "\"a", "a}", "{a)", "a) (b"})
        EXPECT_EQ(run(mail::list_message_ids(*p, ref("INBOX"), bad)).error(),
                  ProviderError::protocol(mail::kInvalidSearchText))
            << bad;
    EXPECT_EQ(run(mail::list_message_ids(*p, foreign, std::nullopt)).error(), kSourceBadReference);
    EXPECT_TRUE(log().empty());
}

TEST_F(MailSourceTest, MessageListsAreWholeAndChecked) {
    // Seven messages at three to a page need three requests: m0 to m2, m3 to m5, and m6. s1 is in
    // INBOX as well but carries SPAM, so the query leaves it out.
    Json messages = Json::array();
    for (int i = 0; i < 7; ++i)
        messages.push_back(message("m" + std::to_string(i), {"INBOX"}, std::to_string(9000 - i)));
    messages.push_back(message("s1", {"INBOX", "SPAM"}));
    Json scene = seed(messages);
    scene["page_size"] = 3;
    scenario(scene);
    auto p = provider();
    auto ids = run(mail::list_message_ids(*p, ref("INBOX"), std::nullopt));
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(*ids, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5", "m6"}));
    EXPECT_EQ(log().size(), 3u);
    scenario(
        {{"script",
          Json::array(
              {{{"json", {{"messages", Json::array({{{"id", "a"}}, {{"threadId", "t"}}})}}}}})}});
    // One entry without an id fails the list. Skipping it would pass off an incomplete list as the
    // whole folder.
    EXPECT_EQ(run(mail::list_message_ids(*p, ref("INBOX"), std::nullopt)).error(),
              kSourceIncomplete);
}

TEST_F(MailSourceTest, EarlierCopiesAreFoundByTheirBytes) {
    // find_existing_copy takes the Message-ID from the wanted bytes, lists the folder's messages
    // that bear it, and reads them one by one until the bytes match. The Message-ID merely narrows
    // the search; a1 and a2 share theirs and differ in the body.
    const std::string shared = "<same@example.org>";
    Json one = message("a1", {"INBOX"}, "3000");
    one["eml"] = eml("a1", shared, "first");
    Json two = message("a2", {"INBOX"}, "2000");
    two["eml"] = eml("a2", shared, "second");
    Json odd = message("a3", {"INBOX"}, "1000");
    odd["eml"] = eml("a3", "<we$ird=id/x@example.org>");
    scenario(seed(Json::array({one, two, odd, message("a4", {"SENT"})})));
    auto p = provider();
    auto bytes = [](const std::string& text) { return support::Bytes(text.begin(), text.end()); };
    const std::string wanted = two["eml"];
    auto found = run(mail::find_existing_copy(*p, ref("INBOX"), bytes(wanted),
                                              contracts::support::sha256(wanted)));
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, std::optional(ref("a2")));
    const auto [path, pairs] = split(log().at(0));
    // The angle brackets are taken off for the search term, which stands in parentheses behind the
    // folder's own clause.
    EXPECT_EQ(pairs.back(), (std::pair<std::string, std::string>{
                                "q", "-in:trash -in:spam (rfc822msgid:same@example.org)"}));
    EXPECT_EQ(log().size(), 3u) << "the list, then both messages of that Message-ID";

    // A Message-ID with characters a search would misread: every message is compared.
    scenario(seed(Json::array({one, two, odd, message("a4", {"SENT"})})));
    // The characters in this Message-ID rule out a search by it, so the query is the bare folder
    // clause. a3 is the oldest of the three in INBOX, so a1 and a2 are read before it: one list
    // and three reads. a4 is in SENT and never comes up.
    const std::string strange = odd["eml"];
    found = run(mail::find_existing_copy(*p, ref("INBOX"), bytes(strange),
                                         contracts::support::sha256(strange)));
    EXPECT_EQ(*found, std::optional(ref("a3")));
    EXPECT_EQ(split(log().at(0)).second.back().second, "-in:trash -in:spam");
    EXPECT_EQ(log().size(), 4u);

    // Nothing with those bytes; an empty folder after one list.
    const std::string other = eml("zz", shared, "third");
    EXPECT_EQ(run(mail::find_existing_copy(*p, ref("INBOX"), bytes(other),
                                           contracts::support::sha256(other)))
                  .value(),
              std::nullopt);
    scenario(seed(Json::array()));
    EXPECT_EQ(run(mail::find_existing_copy(*p, ref("Label_1"), bytes(other),
                                           contracts::support::sha256(other)))
                  .value(),
              std::nullopt);
    EXPECT_EQ(log().size(), 1u);
    // A candidate gone between the list and its read.
    scenario(
        {{"script", Json::array({{{"json", {{"messages", Json::array({{{"id", "gone"}}})}}}}})}});
    // The scripted list names a message the service does not hold. The not-found error is passed
    // on, because "no copy" would claim more than was checked.
    EXPECT_EQ(run(mail::find_existing_copy(*p, ref("INBOX"), bytes(other),
                                           contracts::support::sha256(other)))
                  .error(),
              ProviderError::not_found());
    EXPECT_EQ(run(mail::find_existing_copy(*p, ref("INBOX"), bytes("not mime"),
                                           contracts::support::sha256("not mime")))
                  .error()
                  .kind(),
              ProviderError::Kind::Protocol);
}

TEST_F(MailSourceTest, MessageResourcesBecomeSummaries) {
    scenario(seed(Json::array()));
    auto p = provider();
    // parse_message_resource takes keyword names and the answered marker from the label table, so
    // the table is loaded first.
    ASSERT_TRUE(run(mail::load_labels(*p)));
    // Of the five labels, Label_2 and Label_1 become keywords. Label_9 is not in the table, and
    // INBOX and the category are system labels, so these three give none. Label_2 also sets the
    // answered flag, and the absence of UNREAD makes the message seen.
    Json resource{
        {"id", "m1"},
        {"threadId", "t1"},
        {"internalDate", "1764583200737"},
        {"labelIds", {"INBOX", "Label_2", "Label_9", "Label_1", "CATEGORY_SOCIAL"}},
        {"sizeEstimate", 0},
        {"payload",
         {{"headers", Json::array({{{"name", "From"}, {"value", "Ann <ann@example.org>"}},
                                   {{"name", "Subject"}, {"value", "Hello\r\n there"}},
                                   {{"name", "Message-ID"}, {"value", "<x@example.org>"}}})},
          {"parts", Json::array({{{"filename", "a.pdf"}}})}}}};
    auto summary = run(mail::parse_message_resource(*p, resource, ref("INBOX")));
    ASSERT_TRUE(summary) << summary.error().message();
    const cp::MessageHeader& h = summary->header;
    EXPECT_EQ(h.remote, ref("m1"));
    EXPECT_EQ(h.folder, ref("INBOX"));
    EXPECT_EQ(h.thread_id, "t1");
    // CR and LF each turn into a space and the space of the folded line stays, which makes three.
    EXPECT_EQ(h.subject, "Hello   there");
    EXPECT_EQ(h.message_id, std::optional<std::string>("x@example.org"));
    EXPECT_EQ(h.keywords, (std::set<std::string>{"Quillmere/Answered", "Werk/Projecten"}));
    EXPECT_TRUE(h.flags.answered && h.flags.seen && !h.flags.forwarded);
    // The file name on a part is enough; the resource holds no attachment data.
    EXPECT_TRUE(h.has_attachments);
    // A size of zero is a valid estimate. The refusals further down are for a missing, negative,
    // fractional or text value.
    EXPECT_EQ(h.size, 0u);
    EXPECT_EQ(std::chrono::floor<std::chrono::milliseconds>(h.received_at).time_since_epoch(),
              std::chrono::milliseconds(1764583200737));

    // Without any header the block is the empty line alone, which the message parser refuses.
    Json bare{{"id", "m2"}, {"internalDate", "0"}, {"sizeEstimate", 12}};
    EXPECT_EQ(run(mail::parse_message_resource(*p, bare, ref("INBOX"))).error(),
              ProviderError::protocol("Not a valid MIME message"));
    // One header is enough to make the block a message. The missing snippet reads as empty, and
    // having no parts means no attachments.
    bare["payload"] = {{"headers", Json::array({{{"name", "Subject"}, {"value", "s"}}})}};
    summary = run(mail::parse_message_resource(*p, bare, ref("INBOX")));
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary->header.snippet, "");
    EXPECT_FALSE(summary->header.has_attachments);
    // Names that are no field names neither fold into the subject nor break the message.
    bare["payload"] = {{"headers", Json::array({{{"name", "\tX"}, {"value", "x"}},
                                                {{"name", "Subject"}, {"value", "Invoice"}},
                                                {{"name", " Bcc"}, {"value", "evil@x.example"}},
                                                {{"name", "A:B"}, {"value", "y"}}})}};
    summary = run(mail::parse_message_resource(*p, bare, ref("INBOX")));
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary->header.subject, "Invoice");
    // A terminal escape in a value never reaches the subject shown.
    bare["payload"] = {
        {"headers", Json::array({{{"name", "Subject"}, {"value", "In\x1b[2Jvoice"}}})}};
    summary = run(mail::parse_message_resource(*p, bare, ref("INBOX")));
    ASSERT_TRUE(summary) << summary.error().message();
    // The escape character is dropped and the "[2J" after it stays as ordinary text, so a terminal
    // will not act on it.
    EXPECT_EQ(summary->header.subject, "In[2Jvoice");

    struct Refusal {
        std::string change;
        Json value;
        ProviderError error;
    };
    // Each entry replaces one member of a resource that has just been parsed without error, so the
    // refusal is due to that member. The date must be text, so the number 1000 fails, while the
    // size must be a whole number, so the text "12" fails. The value with a NUL is built with its
    // length of 3, as the string would otherwise end at "a".
    const std::vector<Refusal> refusals = {
        {"id", "", kSourceIncomplete},
        {"internalDate", 1000, ProviderError::protocol(mail::kInvalidReceivedDate)},
        {"sizeEstimate", -1, ProviderError::protocol(mail::kMissingSizeEstimate)},
        {"sizeEstimate", 1.5, ProviderError::protocol(mail::kMissingSizeEstimate)},
        {"sizeEstimate", "12", ProviderError::protocol(mail::kMissingSizeEstimate)},
        {"payload",
         {{"headers", Json::array({{{"name", "A"}, {"value", std::string("a\0b", 3)}}})}},
         ProviderError::protocol(mail::kInvalidHeader)},
    };
    for (const Refusal& r : refusals) {
        // A copy for each case, so that the changes do not add up.
        Json changed = bare;
        changed[r.change] = r.value;
        EXPECT_EQ(run(mail::parse_message_resource(*p, changed, ref("INBOX"))).error(), r.error)
            << r.change << " " << r.value.dump();
    }
    bare.erase("sizeEstimate");
    EXPECT_EQ(run(mail::parse_message_resource(*p, bare, ref("INBOX"))).error(),
              ProviderError::protocol(mail::kMissingSizeEstimate));
}

// ---- folders ----

TEST_F(MailSourceTest, FolderListing) {
    scenario(seed(
        Json::array({message("m1", {"INBOX", "UNREAD", "Label_1"}), message("m2", {"Label_1"})})));
    auto p = provider();
    auto folders = run(p->list_folders());
    ASSERT_TRUE(folders) << folders.error().message();
    std::vector<std::string> names;
    for (const auto& f : *folders)
        names.push_back(f.name);
    // System labels come first under display names, with SPAM shown as Junk, then the user labels
    // under their full names, and All Mail last. The category is left out.
    EXPECT_EQ(names, (std::vector<std::string>{"Inbox", "Sent", "Trash", "Junk", "Drafts",
                                               "Starred", "Important", "Werk/Projecten",
                                               "Quillmere/Answered", "All Mail"}));
    // The first number is the total, the second the unread messages. INBOX holds m1 alone, which
    // is unread; Label_1 holds m1 and m2, which gives 2 and 1.
    EXPECT_EQ(folders->front().counts, (model::FolderCounts{1, 1})) << "counts of labels.get";
    EXPECT_EQ((*folders)[7].counts, (model::FolderCounts{2, 1}));
    EXPECT_EQ(folders->back().remote, ref("quillmere:all"));
    EXPECT_EQ(folders->back().role, model::FolderRole::All);
    // All Mail is added by the provider and has no label to ask for counts, so they keep their
    // defaults.
    EXPECT_EQ(folders->back().counts, model::FolderCounts{});

    scenario({{"script", Json::array({{{"json", {{"labels", Json::array()}}}}})}});
    folders = run(p->list_folders());
    ASSERT_EQ(folders->size(), 1u) << "All Mail alone";
    EXPECT_EQ(folders->front().name, "All Mail");
    scenario(
        {{"script",
          Json::array(
              {{{"json", {{"labels", Json::array({{{"id", "Label_1"}, {"type", "user"}}})}}}}})}});
    // A label without a name fails the listing, although load_labels looks for the id alone.
    EXPECT_EQ(run(p->list_folders()).error(), kSourceIncomplete);
}

// The run's check that the account still answers, after a server failure, lists the labels:
// their counts come from the listing moments ago, until a write of the provider or time changes
// them.
TEST_F(MailSourceTest, AListingMomentsAgoGivesTheNextItsCounts) {
    // A full listing costs one request for the list and one for each label's counts. The stages
    // below check when those counts may be reused: after a failed read yes, after a change made
    // through the provider or after their lifetime no.
    scenario(seed(
        Json::array({message("m1", {"INBOX", "UNREAD", "Label_1"}), message("m2", {"Label_1"})})));
    auto p = provider();
    auto counts_of = [](const std::vector<support::RemoteFolder>& folders) {
        std::vector<model::FolderCounts> out;
        for (const auto& f : folders)
            out.push_back(f.counts);
        return out;
    };
    // The slash at the end of the prefix matters: it matches reads of single labels and not the
    // label list itself.
    auto label_reads = [&] {
        std::size_t n = 0;
        for (const Json& r : requests("GET"))
            n += split(r).first.starts_with("/gmail/v1/users/me/labels/");
        return n;
    };
    auto first = run(p->list_folders());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(label_reads(), 9u) << "seven of Gmail's own labels and two user labels";

    script(Json::array({{{"path", "/gmail/v1/users/me/messages/m1"}, {"status", 503}}}));
    EXPECT_EQ(run(p->fetch_flags(ref("m1"))).error().kind(), ProviderError::Kind::Throttled);
    // Taken after the failed read, so the time checked below is that of the listing alone. A
    // server failure must not make the next listing wait.
    const auto failed_at = clock_->now();
    auto again = run(p->list_folders());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(counts_of(*again), counts_of(*first));
    // script() started this log before the failing read, so the two entries are that read and one
    // label list. The nine count reads are missing because the counts were kept.
    ASSERT_EQ(log().size(), 2u) << "the failed read, then the label list alone";
    EXPECT_EQ(split(log().at(1)).first, "/gmail/v1/users/me/labels");
    EXPECT_LT(clock_->now() - failed_at, std::chrono::seconds(1)) << "the listing waited";

    // A write of the provider changes counts: they are read again.
    ASSERT_TRUE(run(p->set_flags({ref("m1")}, model::FlagsPatch{.seen = true})));
    script(Json::array());
    auto changed = run(p->list_folders());
    ASSERT_TRUE(changed) << changed.error().message();
    // The change touched m1 alone, but the counts of all nine labels are read again. The Inbox
    // still holds one message, now with none unread.
    EXPECT_EQ(label_reads(), 9u);
    EXPECT_EQ(changed->front().counts, (model::FolderCounts{1, 0})) << "Inbox, m1 read";

    script(Json::array());
    // One second past the lifetime, with no write since the last listing, so time alone makes the
    // counts stale.
    clock_->advance(kLabelCountLifetime + std::chrono::seconds(1));
    ASSERT_TRUE(run(p->list_folders()));
    EXPECT_EQ(label_reads(), 9u) << "counts older than their lifetime";
}

TEST_F(MailSourceTest, FolderChanges) {
    scenario(seed(Json::array()));
    auto p = provider();
    // Existing full name: no creation.
    auto existing = run(p->create_folder(std::nullopt, "WERK/projecten"));
    // The full name is compared without regard to letter case, and an existing label is returned
    // as it is. Creating a folder twice therefore succeeds and sends no second creation.
    ASSERT_TRUE(existing) << existing.error().message();
    EXPECT_EQ(existing->remote, ref("Label_1"));
    EXPECT_TRUE(requests("POST").empty());
    // A child of a user label carries its full name.
    auto child = run(p->create_folder(ref("Label_1"), "Child"));
    ASSERT_TRUE(child) << child.error().message();
    // A nested folder is one label whose name holds the whole path. The parent's name is fetched
    // and "/Child" is put behind it, which is why a parent that is a system label or All Mail is
    // refused.
    EXPECT_EQ(child->name, "Werk/Projecten/Child");
    ASSERT_EQ(requests("POST").size(), 1u);
    EXPECT_EQ(requests("POST")[0]["body"], R"({"name":"Werk/Projecten/Child"})");
    EXPECT_EQ(run(p->create_folder(ref("INBOX"), "Child")).error(),
              ProviderError::unsupported(mail::kChangingSystemFolder));
    EXPECT_EQ(run(p->create_folder(ref("quillmere:all"), "Child")).error(),
              ProviderError::unsupported(mail::kChangingAllMail));
    // "Werk/Projecten/" puts 15 characters in front of the 212, so the name checked has 227.
    EXPECT_EQ(run(p->create_folder(ref("Label_1"), std::string(212, 'x'))).error(),
              ProviderError::protocol(mail::kInvalidLabelName))
        << "the full name is checked too";

    ASSERT_TRUE(run(p->rename_folder(child->remote, "Other")));
    const auto patches = requests("PATCH");
    ASSERT_EQ(patches.size(), 1u);
    // The new name replaces the full path and the parent is not put in front again, so
    // "Werk/Projecten/Child" becomes "Other" at the top level.
    EXPECT_EQ(patches[0]["body"], R"({"name":"Other"})");
    EXPECT_EQ(run(mail::fetch_label(*p, child->remote))->at("name"), "Other");
    EXPECT_EQ(run(p->rename_folder(ref("SENT"), "Other")).error(),
              ProviderError::unsupported(mail::kChangingSystemFolder));

    ASSERT_TRUE(run(p->delete_folder(child->remote)));
    EXPECT_EQ(requests("DELETE").size(), 1u);
    // The label is no longer found, which counts as success, and the DELETE count stays at one.
    // Repeating a deletion does no harm.
    ASSERT_TRUE(run(p->delete_folder(child->remote))) << "gone already";
    EXPECT_EQ(requests("DELETE").size(), 1u);
    EXPECT_EQ(run(p->delete_folder(ref("TRASH"))).error(),
              ProviderError::unsupported(mail::kChangingSystemFolder));
}

TEST_F(MailSourceTest, KeywordsCopiesAndMoves) {
    scenario(seed(Json::array({message("m1", {"INBOX", "Label_1"}), message("m2", {"INBOX"})})));
    auto p = provider();
    // The first list is added, the second removed. "Neu" does not exist and is created first;
    // "Nie" does not exist either, but a name to be removed is dropped rather than created. Both
    // messages then change in one request.
    ASSERT_TRUE(run(p->set_keywords({ref("m1"), ref("m2")}, {{"Neu"}, {"Werk/Projecten", "Nie"}})));
    const auto posts = requests("POST");
    ASSERT_EQ(posts.size(), 2u) << "one label created, one change";
    const Json change = contracts::json::parse_value(posts[1]["body"].get<std::string>()).value();
    EXPECT_EQ(change["ids"], Json::array({"m1", "m2"}));
    EXPECT_EQ(change["removeLabelIds"], Json::array({"Label_1"}));
    const std::string made = change["addLabelIds"][0];
    auto flags = run(p->fetch_flags(ref("m1")));
    ASSERT_TRUE(flags) << flags.error().message();
    // The label made a moment ago has to be resolved to its name here, and Werk/Projecten must be
    // gone from m1.
    EXPECT_EQ(flags->keywords, std::vector<std::string>{"Neu"}) << made;

    scenario(seed(Json::array({message("m1", {"INBOX"}), message("m2", {"INBOX"})})));
    auto copies = run(p->copy_messages({ref("m2"), ref("m1")}, ref("STARRED")));
    ASSERT_TRUE(copies);
    // A copy adds a label to the same message, so the references returned are those given, in
    // their order, and no new ids arise.
    EXPECT_EQ(*copies, (std::vector<RemoteRef>{ref("m2"), ref("m1")}));
    EXPECT_EQ(contracts::json::parse_value(requests("POST").at(0)["body"].get<std::string>())
                  ->at("addLabelIds"),
              Json::array({"STARRED"}));
    scenario(Json::object());
    // All Mail has no label that a copy could add. The move below names no source, and so no label
    // to take away. Both are refused before a request is sent.
    EXPECT_EQ(run(p->copy_messages({ref("m1")}, ref("quillmere:all"))).error(),
              ProviderError::unsupported(mail::kCopyingToAllMail));
    EXPECT_EQ(run(p->move_messages({ref("m1")}, ref("INBOX"))).error(),
              ProviderError::unsupported(mail::kMoveNeedsSource));
    EXPECT_TRUE(log().empty());
}

// ---- the migration source ----

TEST_F(MailSourceTest, InventoryPagesAndCursors) {
    // i0 to i4 are dated 9000 down to 8996 milliseconds, i0 newest. x1 is in Trash as well as
    // INBOX and x2 in Spam; a1 has no label, so it can be found in All Mail alone.
    Json messages = Json::array();
    for (int i = 0; i < 5; ++i)
        messages.push_back(message("i" + std::to_string(i), {"INBOX"}, std::to_string(9000 - i)));
    messages.push_back(message("x1", {"TRASH", "INBOX"}));
    messages.push_back(message("x2", {"SPAM"}));
    messages.push_back(message("a1", Json::array()));
    Json scene = seed(messages);
    scene["page_size"] = 3;
    scenario(scene);
    auto p = provider();
    // Feeds the returned cursor back until there is none. The bound of ten pages ends the test if
    // the listing goes round, and errors use EXPECT because the lambda returns a value.
    auto all_of = [&](std::string folder) {
        std::vector<std::string> ids;
        std::optional<std::string> cursor;
        for (int pages = 0; pages < 10; ++pages) {
            auto page = run(p->migration_inventory(ref(folder), cursor));
            EXPECT_TRUE(page) << folder << ": " << page.error().message();
            if (!page)
                break;
            for (const auto& item : page->items) {
                EXPECT_EQ(item, ref(item.remote_id));
                ids.push_back(item.remote_id);
            }
            cursor = page->next;
            if (!cursor)
                break;
        }
        return ids;
    };
    // All five fall within two seconds: the second window starts below the first page's last
    // second and, finding a full page within it, follows its token.
    EXPECT_EQ(all_of("INBOX"), (std::vector<std::string>{"i0", "i1", "i2", "i3", "i4"}));
    // This local hides the fixture's requests() for the rest of the test.
    const auto requests = log();
    ASSERT_EQ(requests.size(), 7u) << requests.dump();
    EXPECT_EQ(split(requests.at(0)).first, "/gmail/v1/users/me/profile");
    EXPECT_EQ(split(requests.at(1)).second, (Pairs{{"maxResults", "200"},
                                                   {"includeSpamTrash", "true"},
                                                   {"labelIds", "INBOX"},
                                                   {"q", "-in:trash -in:spam"}}));
    EXPECT_EQ(split(requests.at(2)),
              (std::pair{std::string("/gmail/v1/users/me/messages/i2"),
                         Pairs{{"format", "minimal"}, {"fields", "id,internalDate"}}}));
    // The first page ends with i2 at 8998 ms, in second 8. The next window is "before:9", not
    // "before:8", because i3 and i4 lie in the same second and would be lost. i1 and i2 are listed
    // again and must not be returned twice.
    EXPECT_EQ(split(requests.at(3)).second.back(),
              (std::pair<std::string, std::string>{"q", "-in:trash -in:spam before:9"}));
    // The second window was a full page within one second, so a new date could not move it on. The
    // page token gets to i4 instead.
    EXPECT_EQ(split(requests.at(5)).second.back(),
              (std::pair<std::string, std::string>{"pageToken", "3"}));
    // The last request asks for what changed while the listing ran, from the history id that the
    // profile gave at the start.
    EXPECT_EQ(split(requests.at(6)).first, "/gmail/v1/users/me/history");
    scenario(scene);
    // The five INBOX messages and a1.
    EXPECT_EQ(all_of("quillmere:all").size(), 6u) << "no Spam or Trash in All Mail";
    EXPECT_EQ(
        split(log().at(1)).second,
        (Pairs{{"maxResults", "200"}, {"includeSpamTrash", "true"}, {"q", "-in:trash -in:spam"}}));
    EXPECT_EQ(all_of("TRASH"), std::vector<std::string>{"x1"});
    EXPECT_EQ(all_of("SPAM"), std::vector<std::string>{"x2"});

    // Cursors of another folder, or not quite a cursor, send nothing.
    scenario(Json::object());
    // The cursor carries the folder, the history id of the start and where to go on. Text after
    // the object, another folder, a missing or empty history id, an unknown member, a wrong type,
    // or "arrivals" together with "before" make it invalid. It then counts as a conflict and
    // nothing is sent.
    const std::string cursor = R"({"folder":"INBOX","history":"4242","before":9})";
    for (const std::string& bad :
         {cursor + "x", std::string(R"(["SENT","3"])"), std::string("abc"),
          std::string(R"({"folder":"INBOX"})"), std::string(R"({"folder":"INBOX","history":""})"),
          std::string(R"({"folder":"INBOX","history":"1","page":"3"})"),
          std::string(R"({"folder":"INBOX","history":"1","before":"9"})"),
          std::string(R"({"folder":"INBOX","history":"1","listed":[1]})"),
          std::string(R"({"arrivals":true,"before":9,"folder":"INBOX","history":"1"})")})
        EXPECT_EQ(run(p->migration_inventory(ref("INBOX"), bad)).error(), ProviderError::conflict())
            << bad;
    EXPECT_EQ(run(p->migration_inventory(ref("SENT"), cursor)).error(), ProviderError::conflict());
    EXPECT_EQ(run(p->migration_inventory(foreign, std::nullopt)).error(), kSourceBadReference);
    EXPECT_TRUE(log().empty());
    EXPECT_TRUE(run(p->migration_inventory(ref("INBOX"), " " + cursor + "\n")));
    // The first request is already the listing. The history id comes from the cursor, so the
    // profile is not read again, and blanks around the cursor do not matter.
    EXPECT_EQ(split(log().at(0)).second.back(),
              (std::pair<std::string, std::string>{"q", "-in:trash -in:spam before:9"}));

    // A page-token cursor stored by an earlier version lists the folder again from the start.
    const auto at_start = log().size();
    auto fresh = run(p->migration_inventory(ref("INBOX"), std::nullopt));
    ASSERT_TRUE(fresh) << fresh.error().message();
    const auto at_earlier = log().size();
    auto earlier = run(p->migration_inventory(ref("INBOX"), std::string(R"(["INBOX","3"])")));
    ASSERT_TRUE(earlier) << earlier.error().message();
    const auto listed_requests = log();
    // Same number of requests first, then each compared with its counterpart. The old token "3"
    // must show up nowhere. The similar cursor above, naming SENT, was refused because its folder
    // is not the one asked for.
    ASSERT_EQ(listed_requests.size() - at_earlier, at_earlier - at_start);
    for (std::size_t i = 0; at_start + i < at_earlier; ++i)
        EXPECT_EQ(split(listed_requests.at(at_earlier + i)),
                  split(listed_requests.at(at_start + i)));
    EXPECT_EQ(earlier->next, fresh->next);
}

TEST_F(MailSourceTest, InventoryAnswers) {
    auto p = provider();
    auto entries = [](int n) {
        Json list = Json::array();
        for (int i = 0; i < n; ++i)
            list.push_back({{"id", "m" + std::to_string(i)}});
        return list;
    };
    // The wanted outcome is either the number of items with the next cursor, or the error.
    struct Case {
        std::string name;
        Json answer;
        ProviderResult<std::pair<std::size_t, std::string>> wanted;
    };
    using Outcome = std::pair<std::size_t, std::string>;
    // A finished listing still returns a cursor. It marks that the folder is listed to the end and
    // that the next call looks for messages that arrived since the history id.
    const std::string done = R"({"folder":"Label_1","history":"4242","arrivals":true})";
    // An absent or unreadable list is an empty page, and an empty token is no token. The page asks
    // for 200, so 200 pass and 201 are refused. The quote in the token shows that the cursor is
    // written as JSON with proper escaping.
    const std::vector<Case> cases = {
        {"empty object", Json::object(), Outcome{0, done}},
        {"not an object", Json::array({1}), Outcome{0, done}},
        {"empty token", {{"messages", entries(2)}, {"nextPageToken", ""}}, Outcome{2, done}},
        // Nothing to date the next window by: the token is followed.
        {"token alone",
         {{"nextPageToken", "t\"1"}},
         Outcome{0, R"({"folder":"Label_1","history":"4242","token":"t\"1"})"}},
        {"200", {{"messages", entries(200)}}, Outcome{200, done}},
        {"201",
         {{"messages", entries(201)}},
         std::unexpected(ProviderError::protocol("Migration page exceeds requested size"))},
        {"no id",
         {{"messages", Json::array({{{"id", "a"}}, {{"id", ""}}})}},
         std::unexpected(kSourceIncomplete)},
    };
    for (const Case& c : cases) {
        // The scripted answer is tied to the list path, so the profile read before it keeps the
        // service's own reply and the history id in the cursors stays the same.
        scenario({{"script",
                   Json::array({{{"path", "/gmail/v1/users/me/messages"}, {"json", c.answer}}})}});
        auto page = run(p->migration_inventory(ref("Label_1"), std::nullopt));
        if (!c.wanted) {
            EXPECT_EQ(page.error(), c.wanted.error()) << c.name;
            continue;
        }
        ASSERT_TRUE(page) << c.name;
        EXPECT_EQ((Outcome{page->items.size(), page->next.value_or("")}), *c.wanted) << c.name;
    }
    // A token handed back again would list the same page for ever.
    const std::string stuck = R"({"folder":"Label_1","history":"4242","token":"t1"})";
    scenario({{"script", Json::array({{{"path", "/gmail/v1/users/me/messages"},
                                       {"json", {{"nextPageToken", "t1"}}}}})}});
    EXPECT_EQ(run(p->migration_inventory(ref("Label_1"), stuck)).error(),
              ProviderError::protocol("Gmail listing did not advance"));
    // A fresh token on a page of the messages the token's page listed goes round as well.
    const std::string followed =
        R"({"folder":"Label_1","history":"4242","listed":["m0","m1"],"token":"t1"})";
    scenario({{"script",
               Json::array({{{"path", "/gmail/v1/users/me/messages"},
                             {"json", {{"messages", entries(2)}, {"nextPageToken", "t2"}}}}})}});
    EXPECT_EQ(run(p->migration_inventory(ref("Label_1"), followed)).error(),
              net::listing_did_not_end());
}

TEST_F(MailSourceTest, SourceReads) {
    // m1 has no UNREAD and so is seen; STARRED makes it flagged and Label_2 answered. m2 is unread
    // and in Spam, and its date of -1 lies before 1970, which is still a valid date.
    Json answered = message("m1", {"INBOX", "STARRED", "Label_2", "Label_1"}, "1764583200737");
    Json unread = message("m2", {"UNREAD", "SPAM"}, "-1");
    scenario(seed(Json::array({answered, unread})));
    auto p = provider();
    auto read = run(p->fetch_flags(ref("m1")));
    ASSERT_TRUE(read) << read.error().message();
    const std::string raw = answered["eml"];
    EXPECT_EQ(std::string(read->raw.begin(), read->raw.end()), raw);
    EXPECT_EQ(read->flags, (model::Flags{.seen = true, .flagged = true, .answered = true}));
    EXPECT_EQ(read->keywords, (std::vector<std::string>{"Quillmere/Answered", "Werk/Projecten"}))
        << "the label table is loaded by the first read that needs it";
    EXPECT_EQ(std::chrono::floor<std::chrono::milliseconds>(read->received_at).time_since_epoch(),
              std::chrono::milliseconds(1764583200737));
    // The metadata is read first, then the label names, then the bytes. Only the first of these
    // requests is taken apart here.
    const auto [path, pairs] = split(log().at(0));
    EXPECT_EQ(split(log().at(1)).first, "/gmail/v1/users/me/labels");
    EXPECT_EQ(log().size(), 3u) << "metadata, labels, raw";
    EXPECT_EQ(path, "/gmail/v1/users/me/messages/m1");
    EXPECT_EQ(pairs.size(), 13u);
    EXPECT_EQ(pairs.front(), (std::pair<std::string, std::string>{"format", "metadata"}));
    read = run(p->fetch_flags(ref("m2")));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->flags, (model::Flags{.junk = true}));
    // A failed metadata read never reads the raw message (m1's first read is long past).
    clock_->advance(MetadataMemo::kLifetime + std::chrono::seconds(1));
    scenario({{"script", Json::array({{{"status", 500}}})}});
    EXPECT_EQ(run(p->fetch_flags(ref("m1"))).error().kind(), ProviderError::Kind::Throttled);
    // The one request is the failed metadata read; the raw message is not asked for after it.
    EXPECT_EQ(log().size(), 1u);
}

// A read for a destination of a smaller limit: a message whose size estimate is above it is
// refused with both sizes before its bytes are asked for, however often it is asked; one at the
// limit is read as fetch_flags reads it, on the same metadata read.
TEST_F(MailSourceTest, ReadWithinALimitRefusesALargerMessageBeforeItsBytes) {
    Json large = message("m1", {"INBOX"});
    // The estimate is set apart from the text, which stays a few lines long. The refusal can
    // therefore only come from the estimate and not from counting bytes.
    large["size_estimate"] = 45'088'768;
    Json fits = message("m2", {"INBOX"});
    fits["size_estimate"] = 20'971'520;
    scenario(seed(Json::array({large, fits})));
    auto p = provider();
    const std::uint64_t limit = 20'971'520;
    // The second attempt must give the same answer from the metadata kept from the first, as the
    // list of formats at the end shows.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto refused = run(p->fetch_flags_within(ref("m1"), limit));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), ProviderError::too_large(limit, 45'088'768));
    }
    // The estimate equals the limit, and equal is allowed.
    auto read = run(p->fetch_flags_within(ref("m2"), limit));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(std::string(read->raw.begin(), read->raw.end()), fits["eml"].get<std::string>());
    std::map<std::string, std::vector<std::string>> formats;
    for (const Json& r : requests("GET")) {
        const auto [path, pairs] = split(r);
        // Collects the format of each message read by id. It relies on format being the first
        // query pair.
        if (path.starts_with("/gmail/v1/users/me/messages/") && !pairs.empty())
            formats[path.substr(path.rfind('/') + 1)].push_back(pairs.front().second);
    }
    // One metadata read for two refusals and no raw read. m2 has one of each.
    EXPECT_EQ(formats["m1"], std::vector<std::string>{"metadata"});
    EXPECT_EQ(formats["m2"], (std::vector<std::string>{"metadata", "raw"}));
    EXPECT_EQ(run(p->fetch_flags_within(foreign, limit)).error(), kSourceBadReference);
}

// A failed message is named by its subject, first sender and arrival: read with its three
// headers alone, or from the read its copy made moments ago without asking again. The server's
// control and format characters never reach the name; a message Gmail does not have is not named.
TEST_F(MailSourceTest, DescriptionNamesAMessageByItsHeadersOrTheReadBefore) {
    // The encoded sender holds a zero-width space after "Bo" and an escape character before "[2J",
    // and the subject holds a bell character. Once decoded and stripped they read "Bo Berg[2J" and
    // "Invoice due". Stripping before decoding would miss these characters, as the header itself
    // is plain ASCII.
    Json named = message("m1", {"INBOX"}, "1764583200737");
    named["eml"] =
        "From: =?utf-8?q?Bo=E2=80=8B_Berg=1B=5B2J?= <bo@example.org>\r\nSubject: "
        "=?utf-8?q?Invoice=07_due?=\r\nMessage-ID: <m1@example.org>\r\n\r\nhi\r\n";
    scenario(seed(Json::array({named})));
    auto p = provider();
    const cp::ListedMessage expected{.received = contracts::json::format_rfc3339(model::Timestamp(
                                         std::chrono::milliseconds(1764583200737))),
                                     .subject = "Invoice due",
                                     .sender = "Bo Berg[2J <bo@example.org>"};
    auto described = run(p->describe_messages({ref("m1"), ref("gone")}));
    ASSERT_TRUE(described) << described.error().message();
    // One entry for each reference, in the order asked. The missing message leaves an empty entry
    // instead of failing the call, so positions still match.
    ASSERT_EQ(described->size(), 2u);
    ASSERT_TRUE(described->front());
    EXPECT_EQ(described->front()->subject, expected.subject);
    EXPECT_EQ(described->front()->sender, expected.sender);
    EXPECT_EQ(described->front()->received, expected.received);
    EXPECT_FALSE(described->back());
    const auto gets = requests("GET");
    ASSERT_EQ(gets.size(), 2u);
    const auto [path, pairs] = split(gets.front());
    EXPECT_EQ(path, "/gmail/v1/users/me/messages/m1");
    EXPECT_EQ(pairs,
              (std::vector<std::pair<std::string, std::string>>{{"format", "metadata"},
                                                                {"metadataHeaders", "Subject"},
                                                                {"metadataHeaders", "From"},
                                                                {"metadataHeaders", "Date"}}));

    // After the copy's read, the same words without a request.
    ASSERT_TRUE(run(p->fetch_flags(ref("m1"))));
    script(Json::array());
    described = run(p->describe_messages({ref("m1")}));
    ASSERT_TRUE(described) << described.error().message();
    // The words taken from the fuller metadata read must equal those of the short one, with the
    // same characters stripped.
    EXPECT_EQ(*described, (std::vector<std::optional<cp::ListedMessage>>{expected}));
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(run(p->describe_messages({foreign})).error(), kSourceBadReference);
}

TEST_F(MailSourceTest, ACopysLookupsShareOneMetadataRead) {
    // In three labels and All Mail: the copy asks each of the four folders whether it holds the
    // message, then reads its flags and bytes.
    scenario(seed(Json::array({message("m1", {"INBOX", "STARRED", "Label_1"}, "1764583200737")})));
    auto p = provider();
    // Counts the reads of m1 in one format. The format has to be the first query pair.
    auto reads = [&](std::string_view format) {
        std::size_t n = 0;
        for (const Json& r : requests("GET")) {
            const auto [path, pairs] = split(r);
            n += path == "/gmail/v1/users/me/messages/m1" && !pairs.empty() &&
                 pairs.front() == std::pair<std::string, std::string>{"format", format};
        }
        return n;
    };
    // fetch_headers returns headers for those messages that are in the given folder, so one header
    // means that the folder holds m1 and an empty result that it does not.
    auto held_by = [&](std::string folder) {
        auto headers = run(p->fetch_headers(ref(std::move(folder)), {ref("m1")}));
        EXPECT_TRUE(headers) << headers.error().message();
        return headers && headers->size() == 1;
    };
    for (const char* folder : {"INBOX", "STARRED", "Label_1", "quillmere:all"})
        EXPECT_TRUE(held_by(folder)) << folder;
    // The labels already read answer this as well: the metadata count below is still one after
    // five folders and the copy itself.
    EXPECT_FALSE(held_by("SENT"));
    auto read = run(p->fetch_flags(ref("m1")));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->flags, (model::Flags{.seen = true, .flagged = true}));
    EXPECT_EQ(reads("metadata"), 1u);
    EXPECT_EQ(reads("raw"), 1u);

    // A change made through the provider, and time, end what the read said.
    ASSERT_TRUE(run(p->set_flags({ref("m1")}, model::FlagsPatch{.seen = true})));
    EXPECT_TRUE(held_by("INBOX"));
    EXPECT_EQ(reads("metadata"), 2u);
    clock_->advance(MetadataMemo::kLifetime + std::chrono::seconds(1));
    EXPECT_TRUE(held_by("INBOX"));
    EXPECT_EQ(reads("metadata"), 3u);
}

// A migration reads its read-ahead's messages first, then at each one's turn asks every folder
// that listed it (its labels and All Mail) whether it still holds it: one metadata read for
// each message, however many are read ahead.
TEST_F(MailSourceTest, EveryMessageReadAheadReadsItsMetadataOnce) {
    // One message being handled plus those read ahead of it.
    const std::size_t count = cp::kMigrationReadAhead + 1;
    Json messages = Json::array();
    for (std::size_t i = 0; i < count; ++i)
        messages.push_back(message("m" + std::to_string(i), {"INBOX", "Label_1"},
                                   std::to_string(1'764'583'200'000 + i * 1000)));
    scenario(seed(messages));
    auto p = provider();
    // All messages are fetched before the first folder is asked. If the memory held fewer than
    // count entries, the earliest would have dropped out by then and be read a second time in the
    // loop below.
    for (std::size_t i = 0; i < count; ++i)
        ASSERT_TRUE(run(p->fetch_flags(ref("m" + std::to_string(i))))) << i;
    for (std::size_t i = 0; i < count; ++i) {
        for (const char* folder : {"INBOX", "Label_1", "quillmere:all"}) {
            auto held = run(p->fetch_headers(ref(folder), {ref("m" + std::to_string(i))}));
            ASSERT_TRUE(held) << held.error().message();
            EXPECT_EQ(held->size(), 1u) << i << " " << folder;
        }
    }
    std::map<std::string, int> metadata_reads;
    for (const Json& r : requests("GET")) {
        const auto [path, pairs] = split(r);
        if (path.starts_with("/gmail/v1/users/me/messages/") && !pairs.empty() &&
            pairs.front().second == "metadata")
            ++metadata_reads[path.substr(path.rfind('/') + 1)];
    }
    // The number of ids is checked as well, since the loop after it would pass on an empty map.
    EXPECT_EQ(metadata_reads.size(), count);
    for (const auto& [id, reads] : metadata_reads)
        EXPECT_EQ(reads, 1) << id;
}

// ---- Trash ----

TEST_F(MailSourceTest, TrashEmptying) {
    // The 250 messages go in passes of up to 100: 100, 100 and 50, and then a list that comes back
    // empty and ends the work. "keep" lies outside Trash and has to survive.
    Json messages = Json::array();
    for (int i = 0; i < 250; ++i)
        messages.push_back(message("t" + std::to_string(i), {"TRASH"}, std::to_string(i)));
    messages.push_back(message("keep", {"INBOX"}));
    scenario(seed(messages));
    auto p = provider();
    // Only Trash, and only with a grant that reaches the whole mailbox.
    EXPECT_EQ(run(p->empty_trash_recursively(ref("INBOX"))).error(),
              ProviderError::auth(cp::AuthKind::PermissionDenied));
    // A folder other than Trash is refused before the grant is looked at.
    EXPECT_EQ(tokens_->grant_checks(), 0);
    tokens_->refuse_grant(ProviderError::auth(cp::AuthKind::PermissionDenied));
    EXPECT_EQ(run(p->empty_trash_recursively(ref("TRASH"))).error(),
              ProviderError::auth(cp::AuthKind::PermissionDenied));
    EXPECT_TRUE(log().empty());

    // tokens_ goes on refusing from here, so a second provider gets a token source of its own. It
    // is put together by hand with the same store, origins and clock.
    auto full = std::make_shared<CountingTokens>();
    GmailOptions options{.origins = origins(), .clock = clock_};
    auto q = GmailProvider::create(rt_.executor(), account(), full, state_, options).value();
    ASSERT_TRUE(run(q->empty_trash_recursively(ref("TRASH"))));
    std::size_t lists = 0;
    std::size_t deletes = 0;
    for (const Json& r : log()) {
        const auto [path, pairs] = split(r);
        if (r["method"] == "DELETE")
            ++deletes;
        if (path == "/gmail/v1/users/me/messages") {
            ++lists;
            // The whole query is compared, so a page token would fail the test. Each pass lists
            // from the start, because the deletions before it have moved the rest forward.
            EXPECT_EQ(pairs, (Pairs{{"labelIds", "TRASH"},
                                    {"includeSpamTrash", "true"},
                                    {"maxResults", "100"},
                                    {"fields", "messages(id),nextPageToken"}}));
        }
    }
    EXPECT_EQ(lists, 4u) << "three deleting passes and the empty one";
    EXPECT_EQ(deletes, 250u);
    // "quillmere:any" includes Trash and Spam, so this shows that the messages are really gone and
    // not merely hidden.
    auto left = run(mail::list_message_ids(*q, ref("quillmere:any"), std::nullopt));
    EXPECT_EQ(*left, std::vector<std::string>{"keep"});

    struct Case {
        std::string name;
        Json script;
        ProviderError error;
    };
    // An empty page that still has a token is not taken for an empty Trash. In the last case the
    // service answers 204 but the message stays, so the next pass lists t1 again; that is a
    // conflict, where deleting it over and over would never end.
    const std::vector<Case> cases = {
        {"not an object", Json::array({{{"json", Json::array()}}}), kSourceIncomplete},
        {"entry not an object",
         Json::array({{{"json", {{"messages", Json::array({Json::array()})}}}}}),
         kSourceIncomplete},
        {"empty page with a token", Json::array({{{"json", {{"nextPageToken", "n"}}}}}),
         ProviderError::protocol("Incomplete Google Trash inventory")},
        {"deleted and back", Json::array({{{"method", "DELETE"}, {"status", 204}}}),
         ProviderError::conflict()},
    };
    for (const Case& c : cases) {
        Json scene = seed(Json::array({message("t1", {"TRASH"})}));
        scene["script"] = c.script;
        scenario(scene);
        EXPECT_EQ(run(q->empty_trash_recursively(ref("TRASH"))).error(), c.error) << c.name;
    }
    Json big = Json::array();
    // One more than the 100 asked for. The page is refused as a whole.
    for (int i = 0; i < 101; ++i)
        big.push_back({{"id", "b" + std::to_string(i)}});
    scenario({{"script", Json::array({{{"json", {{"messages", big}}}}})}});
    EXPECT_EQ(run(q->empty_trash_recursively(ref("TRASH"))).error(),
              ProviderError::protocol("Oversized Google Trash page"));
}

// Checks the test service itself, on which the scope tests rely. With the read-only scope a read
// passes, while a label change and a label creation come back with the error that scope_refused()
// describes.
TEST_F(MailSourceTest, FixtureRefusesWhatTheScopesDoNotAllow) {
    Json scene = seed(Json::array({message("m1", {"INBOX"})}));
    scene["scopes"] = Json::array({"https://www.googleapis.com/auth/gmail.readonly"});
    scenario(scene);
    auto p = provider();
    EXPECT_TRUE(run(p->fetch_flags(ref("m1"))));
    EXPECT_EQ(run(mail::modify_labels(*p, {ref("m1")}, {"STARRED"}, {})).error(), scope_refused());
    EXPECT_EQ(run(p->create_folder(std::nullopt, "Neu")).error(), scope_refused());
}

}  // namespace
}  // namespace quillmere::gmail::testing
