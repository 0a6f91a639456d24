// Labels as folders and flags, and the message resource reader, on pure inputs.

#include <gtest/gtest.h>

#include "gmail_test_support.hpp"
#include "quillmere/gmail/labels.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/gmail/messages.hpp"

namespace quillmere::gmail::testing {
namespace {

const ProviderError kRulesIncomplete = ProviderError::protocol(lib::kIncompleteResponse);
const ProviderError kRulesBadName = ProviderError::protocol(mail::kInvalidLabelName);

// The fixture supplies the provider that label_to_folder takes and the account that the resulting
// folder must carry.
class MailRulesTest : public GmailTest {};

TEST_F(MailRulesTest, LabelsBecomeFolders) {
    auto p = provider();
    using Role = model::FolderRole;
    struct Case {
        Json label;
        std::string name;
        std::optional<Role> role;
        model::FolderCounts counts;
    };
    // The name of a system label comes from its exact id, not from the name in the resource: INBOX
    // called Posteingang gives Inbox, while lower-case inbox is an ordinary label. A total of
    // 5,000,000,000 is cut to 4,294,967,295, the largest 32-bit count. A negative or string total
    // and a fractional unread number leave the default.
    const std::vector<Case> cases = {
        {{{"id", "INBOX"}, {"name", "Posteingang"}}, "Inbox", Role::Inbox, {}},
        {{{"id", "inbox"}, {"name", "Posteingang"}}, "Posteingang", std::nullopt, {}},
        {{{"id", "DRAFT"}}, "Drafts", Role::Drafts, {}},
        {{{"id", "SENT"}}, "Sent", Role::Sent, {}},
        {{{"id", "SPAM"}}, "Junk", Role::Junk, {}},
        {{{"id", "TRASH"}}, "Trash", Role::Trash, {}},
        {{{"id", "STARRED"}}, "Starred", Role::Flagged, {}},
        {{{"id", "IMPORTANT"}}, "Important", Role::Important, {}},
        {{{"id", "quillmere:all"}, {"name", "x"}}, "All Mail", Role::All, {}},
        {{{"id", "Label_4"}, {"name", "Work/Projects"}}, "Work/Projects", std::nullopt, {}},
        {{{"id", "Label_5"}, {"name", "n"}, {"messagesTotal", 5000000000}, {"messagesUnread", 3}},
         "n",
         std::nullopt,
         {4294967295u, 3}},
        {{{"id", "Label_6"}, {"name", "n"}, {"messagesTotal", -1}, {"messagesUnread", 2.5}},
         "n",
         std::nullopt,
         {}},
        {{{"id", "Label_7"}, {"name", "n"}, {"messagesTotal", "12"}}, "n", std::nullopt, {}},
    };
    for (const Case& c : cases) {
        auto folder = mail::label_to_folder(c.label, *p);
        ASSERT_TRUE(folder) << c.label.dump();
        EXPECT_EQ(folder->remote, (RemoteRef{account(), c.label["id"], std::nullopt}));
        EXPECT_EQ(folder->name, c.name) << c.label.dump();
        // Labels stay flat: the slash in Work/Projects is part of the name and gives no parent.
        EXPECT_EQ(folder->full_path, c.name);
        EXPECT_EQ(folder->parent, std::nullopt);
        EXPECT_EQ(folder->role, c.role) << c.label.dump();
        EXPECT_EQ(folder->counts, c.counts) << c.label.dump();
        EXPECT_TRUE(folder->is_subscribed);
    }
    // An ordinary label needs a name, whereas DRAFT above does without one because its id supplies
    // it.
    for (const Json& bad : {Json{{"id", "Label_1"}}, Json{{"id", "Label_1"}, {"name", ""}},
                            Json{{"id", ""}, {"name", "n"}}, Json{{"name", "n"}}, Json("INBOX")})
        EXPECT_EQ(mail::label_to_folder(bad, *p).error(), kRulesIncomplete) << bad.dump();
}

TEST_F(MailRulesTest, ListingStepsPassOverUnreadAndCategories) {
    auto p = provider();
    // The prefix includes the underscore: CATEGORY_ is passed over while CATEGORY is an ordinary
    // label. The last entry is also one to pass over, so the final step must reach the end of the
    // list without a folder.
    const std::vector<Json> labels = {
        {{"id", "UNREAD"}, {"name", "UNREAD"}}, {{"id", "CATEGORY_SOCIAL"}, {"name", "x"}},
        {{"id", "CATEGORY_"}, {"name", "x"}},   {{"id", "CATEGORY"}, {"name", "Category"}},
        {{"id", "Label_1"}, {"name", "Privé"}}, {{"id", "CATEGORY_UPDATES"}, {"name", "x"}},
    };
    std::size_t next = 0;
    std::vector<std::string> names;
    for (;;) {
        // Each call moves next past the skipped labels and the one it returns; otherwise this loop
        // would not end. An error, a folder and an empty optional are separate outcomes, and the
        // empty one marks the end of the list.
        auto folder = mail::label_entry_to_folder(labels, &next, *p);
        ASSERT_TRUE(folder);
        if (!*folder)
            break;
        names.push_back((*folder)->name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Category", "Privé"}));
    // The nameless UNREAD entry is passed over before a name is required of it; the second entry,
    // which is not an object, is what fails.
    const std::vector<Json> broken = {{{"id", "UNREAD"}}, Json("not a label")};
    next = 0;
    EXPECT_EQ(mail::label_entry_to_folder(broken, &next, *p).error(), kRulesIncomplete);

    // This reader is more lenient than label_to_folder: a name that is not a string reads as
    // empty, but the id is still required.
    EXPECT_EQ(mail::label_id_and_name({{"id", "Label_1"}, {"name", 5}}).value(),
              (std::pair<std::string, std::string>{"Label_1", ""}));
    EXPECT_EQ(mail::label_id_and_name({{"name", "n"}}).error(), kRulesIncomplete);
}

TEST_F(MailRulesTest, LabelNames) {
    // The limit is 225 bytes, not characters: 111 + 2 + 112 = 225 passes, while 112 + 2 + 112 =
    // 226 fails although it has only 225 characters. Spaces around text are accepted, but a name
    // of blanks alone is not. Control characters are refused, U+0085 among them.
    const std::vector<std::pair<std::string, bool>> cases = {
        {std::string(225, 'a'), true},
        {std::string(226, 'a'), false},
        {std::string(111, 'a') + "\xC3\xA9" + std::string(112, 'a'), true},  // é is 2 bytes
        {std::string(112, 'a') + "\xC3\xA9" + std::string(112, 'a'), false},
        {"", false},
        {"   ", false},
        {"\xE3\x80\x80", false},  // U+3000 alone
        {"a\tb", false},
        {"a\nb", false},
        {"a\xC2\x85", false},  // U+0085
        {"a\x7F", false},
        {"Werk/Projecten", true},
        {" padded ", true},
    };
    for (const auto& [name, valid] : cases) {
        auto checked = mail::validate_label_name(name);
        EXPECT_EQ(checked.has_value(), valid) << name;
        if (!valid) {
            EXPECT_EQ(checked.error(), kRulesBadName);
        }
    }
}

TEST_F(MailRulesTest, MembershipAndFlags) {
    struct Case {
        Json message;
        std::vector<std::string> in;
        model::Flags flags;
    };
    // Matches are gathered in this order, so the expected lists in the cases have to follow it.
    const std::vector<std::string> folders = {"INBOX",   "TRASH",         "SPAM",
                                              "Label_1", "quillmere:all", "quillmere:any"};
    // TRASH takes a message out of INBOX, and both TRASH and SPAM keep it out of quillmere:all. A
    // missing labelIds, one that is a plain string and a message that is not an object count as no
    // labels, and the 7 inside a list is ignored. Seen is the absence of UNREAD, so a message
    // without labels is seen.
    const std::vector<Case> cases = {
        {{{"labelIds", {"INBOX", "TRASH"}}},
         {"TRASH", "quillmere:any"},
         {.seen = true, .deleted = true}},
        {Json::object(), {"quillmere:all", "quillmere:any"}, {.seen = true}},
        {{{"labelIds", "INBOX"}}, {"quillmere:all", "quillmere:any"}, {.seen = true}},
        {{{"labelIds", {"UNREAD", "STARRED", "SPAM"}}},
         {"SPAM", "quillmere:any"},
         {.flagged = true, .junk = true}},
        {{{"labelIds", {"INBOX", 7, "Label_1", "DRAFT"}}},
         {"INBOX", "Label_1", "quillmere:all", "quillmere:any"},
         {.seen = true, .draft = true}},
        {Json("not a message"), {"quillmere:all", "quillmere:any"}, {.seen = true}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> in;
        for (const std::string& folder : folders) {
            if (mail::message_in_folder(c.message, folder))
                in.push_back(folder);
        }
        EXPECT_EQ(in, c.in) << c.message.dump();
        EXPECT_EQ(mail::flags_from_labels(c.message), c.flags) << c.message.dump();
    }
}

TEST_F(MailRulesTest, InternalDates) {
    using namespace std::chrono;
    // Converts milliseconds to the unit of Timestamp, so at(5) is 5 ms after the epoch.
    const auto at = [](std::int64_t ms) {
        return model::Timestamp(duration_cast<contracts::json::UtcNanoseconds>(milliseconds(ms)));
    };
    // Only a string is read, so the bare number 1000 is refused. One sign is allowed and digits
    // must fill the rest: a leading blank, a second sign or a trailing letter fails. The value -1
    // is valid and lies one millisecond before the epoch. The largest 64-bit number parses as an
    // integer but still fails as a date, so a check for overflow alone is not enough.
    const std::vector<std::pair<Json, std::optional<model::Timestamp>>> cases = {
        {"1000", at(1000)},
        {"+5", at(5)},
        {"-1", at(-1)},
        {"1764583200737", at(1764583200737)},
        {"9223372036854775807", std::nullopt},  // beyond the calendar's years
        {"9223372036854775808", std::nullopt},  // beyond 64 bits
        {"", std::nullopt},
        {"+", std::nullopt},
        {"12a", std::nullopt},
        {"+-1", std::nullopt},
        {" 1", std::nullopt},
        {1000, std::nullopt},
        {Json(), std::nullopt},
    };
    for (const auto& [value, wanted] : cases) {
        auto read = mail::parse_internal_date(value);
        if (wanted) {
            ASSERT_TRUE(read) << value.dump();
            EXPECT_EQ(*read, *wanted) << value.dump();
        } else {
            EXPECT_EQ(read.error(), ProviderError::protocol(mail::kInvalidReceivedDate))
                << value.dump();
        }
    }
}

TEST_F(MailRulesTest, HeaderBlocks) {
    const auto with = [](Json headers) { return Json{{"payload", {{"headers", headers}}}}; };
    // An empty line ends the block, so no headers gives a bare CRLF. CR and LF each become a
    // space, which with the space already there puts three between a and b; left in, they could
    // start a new header line. A NUL in a value fails the whole block, while one in a name drops
    // just that header. An empty name, or an entry that is not an object, is an incomplete
    // response. A value that is missing or not a string reads as empty.
    const std::vector<std::pair<Json, ProviderResult<std::string>>> cases = {
        {Json::object(), "\r\n"},
        {with("no list"), "\r\n"},
        {with(Json::array({{{"name", "Subject"}, {"value", "a\r\n b"}}})),
         "Subject: a   b\r\n\r\n"},
        // Controls other than tab never reach what the user is shown; other text stays.
        {with(Json::array({{{"name", "Subject"},
                            {"value",
                             "Pay\x1b[2J\x07 now\tor\x7F later \xC2\x9B"
                             "31m\xC3\xA9"}}})),
         "Subject: Pay[2J now\tor later 31m\xC3\xA9\r\n\r\n"},
        {with(Json::array({{{"name", "To"}}, {{"name", "X-A"}, {"value", 3}}})),
         "To: \r\nX-A: \r\n\r\n"},
        {with(Json::array({{{"name", "Subject"}, {"value", std::string("a\0b", 3)}}})),
         std::unexpected(ProviderError::protocol(mail::kInvalidHeader))},
        // A name that is no field name leaves that header out, the others read.
        {with(Json::array({{{"name", "Subject"}, {"value", "Invoice"}},
                           {{"name", " Bcc"}, {"value", "evil@x.example"}},
                           {{"name", "\tTo"}, {"value", "b"}},
                           {{"name", "X A"}, {"value", "c"}},
                           {{"name", std::string("X\0A", 3)}, {"value", "d"}},
                           {{"name", "Sub:ject"}, {"value", "e"}},
                           {{"name", "Sub\nject"}, {"value", "f"}},
                           {{"name", "X-\x7F"}, {"value", "g"}},
                           {{"name", "X-\xC3\xA9"}, {"value", "h"}},
                           {{"name", "!~"}, {"value", "i"}}})),
         "Subject: Invoice\r\n!~: i\r\n\r\n"},
        {with(Json::array({{{"name", ""}, {"value", "a"}}})), std::unexpected(kRulesIncomplete)},
        {with(Json::array({"Subject: a"})), std::unexpected(kRulesIncomplete)},
    };
    // Compares the whole result, so a case that wants an error also fails when text comes back.
    for (const auto& [message, wanted] : cases)
        EXPECT_EQ(mail::header_block(message), wanted) << message.dump();
}

TEST_F(MailRulesTest, AttachmentParts) {
    // The named file sits three levels down, under parts that have no filename and after a sibling
    // whose filename is empty, so the search has to descend and must not stop at the first part.
    const Json deep{
        {"parts",
         Json::array(
             {{{"filename", ""}},
              {{"parts", Json::array({{{"parts", Json::array({{{"filename", "a.pdf"}}})}}})}}})}};
    EXPECT_TRUE(mail::has_attachment_part(deep));
    EXPECT_FALSE(mail::has_attachment_part({{"filename", ""}}));
    // A parts value that is not a list is ignored, leaving the empty filename to decide; in the
    // last check a filename is enough whatever parts holds.
    EXPECT_FALSE(mail::has_attachment_part({{"filename", ""}, {"parts", "x"}}));
    EXPECT_FALSE(mail::has_attachment_part(Json("a.pdf")));
    EXPECT_TRUE(mail::has_attachment_part({{"filename", "a"}, {"parts", 1}}));
}

}  // namespace
}  // namespace quillmere::gmail::testing
