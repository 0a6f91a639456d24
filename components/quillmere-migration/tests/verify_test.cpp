// Plan validation, line normalisation and content comparison.
#include <gtest/gtest.h>

#include "journal_fixture.hpp"
#include "quillmere/migration/verify/compare_content.hpp"
#include "quillmere/migration/verify/normalize_lines.hpp"
#include "quillmere/migration/verify/validate_plan.hpp"

namespace quillmere::migration::testing {
namespace {

using model::DataKind;
using verify::normalize_lines;

model::Account account(std::int64_t account_id, contracts::model::AccountKind kind,
                       bool mail_import) {
    model::Account a{.id = id(account_id),
                     .kind = kind,
                     .display_name = "User",
                     .email = "user" + std::to_string(account_id) + "@example.test"};
    a.capabilities.mail_import = mail_import;
    return a;
}

class ValidatePlanTest : public ::testing::Test {
  protected:
    model::Account source = account(1, contracts::model::AccountKind::Imap, false);
    model::Account target = account(2, contracts::model::AccountKind::Tarvexo, true);
    model::Catalog catalog{
        {mail("INBOX", ref(2, "dst-inbox")), mail("Sent", ref(2, "dst-sent")),
         collection(DataKind::Calendar, "cal-1", "Work", std::nullopt),
         collection(DataKind::Contacts, "ab-1", "People", std::nullopt),
         collection(DataKind::Tasks, "tl-1", "Todo", std::nullopt),
         collection(DataKind::Mail, "foreign", "Foreign", std::nullopt, 9)},
        {model::Destination{DataKind::Calendar, ref(2, "dst-cal", "v1"), "Calendar"},
         model::Destination{DataKind::Contacts, ref(2, "dst-ab"), "Contacts"},
         model::Destination{DataKind::Tasks, ref(2, "dst-tl"), "Tasks"}},
        {}};

    std::string refusal(std::vector<model::Selection> selections) {
        auto result = verify::validate_plan(source, target, catalog, std::move(selections));
        return result ? "<plan>" : result.error().fmt();
    }
};

TEST_F(ValidatePlanTest, RefusalsInTheirOrder) {
    using S = model::Selection;
    struct Case {
        std::string_view name;
        std::vector<S> selections;
        std::string_view expected;
    };
    const Case cases[] = {
        {"empty", {}, "Choose at least one collection"},
        {"twice",
         {S{"mail:INBOX", {}}, S{"mail:Sent", {}}, S{"mail:INBOX", {}}},
         "Collection selected twice"},
        {"unknown first",
         {S{"mail:Gone", {}}, S{"mail:Gone", {}}},
         "Refresh the available collections"},
        {"foreign", {S{"mail:foreign", {}}}, "Source collection belongs to another account"},
        {"contacts without target",
         {S{"contacts:ab-1", {}}},
         "Choose a destination for every collection"},
        {"calendar to a task list",
         {S{"calendar:cal-1", ref(2, "dst-tl")}},
         "Choose a writable destination from this account"},
        {"calendar other revision",
         {S{"calendar:cal-1", ref(2, "dst-cal", "v2")}},
         "Choose a writable destination from this account"},
        {"calendar without revision",
         {S{"calendar:cal-1", ref(2, "dst-cal")}},
         "Choose a writable destination from this account"},
        {"target of another account",
         {S{"tasks:tl-1", ref(3, "dst-tl")}},
         "Choose a writable destination from this account"},
        {"case differs", {S{"MAIL:INBOX", {}}}, "Refresh the available collections"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal(c.selections), c.expected) << c.name;
}

TEST_F(ValidatePlanTest, AccountChecksComeFirst) {
    target = account(1, contracts::model::AccountKind::Tarvexo, true);
    EXPECT_EQ(refusal({}), "Choose different source and destination accounts");
    target = account(2, contracts::model::AccountKind::Tarvexo, false);
    EXPECT_EQ(refusal({{"mail:INBOX", {}}}),
              "The destination must be a writable Tarvexo Vadudozid account");
    target = account(2, contracts::model::AccountKind::Imap, true);
    EXPECT_EQ(refusal({{"mail:INBOX", {}}}),
              "The destination must be a writable Tarvexo Vadudozid account");
}

TEST_F(ValidatePlanTest, PlanFollowsTheSelectionOrder) {
    auto result = verify::validate_plan(source, target, catalog,
                                        {{"tasks:tl-1", ref(2, "dst-tl")},
                                         {"mail:Sent", ref(2, "ignored")},
                                         {"calendar:cal-1", ref(2, "dst-cal", "v1")}});
    ASSERT_TRUE(result.has_value()) << result.error().fmt();
    EXPECT_EQ(result->source, id(1));
    EXPECT_EQ(result->target, id(2));
    EXPECT_EQ(result->source_email, "user1@example.test");
    EXPECT_EQ(result->target_email, "user2@example.test");
    ASSERT_EQ(result->collections.size(), 3u);
    EXPECT_EQ(result->collections[0].key, "tasks:tl-1");
    EXPECT_EQ(result->collections[0].target, ref(2, "dst-tl"));
    EXPECT_EQ(result->collections[1].target, ref(2, "dst-sent"));  // mail keeps the catalog's
    EXPECT_EQ(result->collections[2].target, ref(2, "dst-cal", "v1"));
}

TEST_F(ValidatePlanTest, TenThousandSelectionsAtMost) {
    catalog.collections.clear();
    std::vector<model::Selection> selections;
    for (int i = 0; i < 10'000; ++i) {
        catalog.collections.push_back(mail("f" + std::to_string(i), ref(2, "d")));
        selections.push_back({"mail:f" + std::to_string(i), std::nullopt});
    }
    auto result = verify::validate_plan(source, target, catalog, selections);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->collections.size(), 10'000u);
    selections.push_back({"mail:not-even-in-the-catalog", std::nullopt});
    EXPECT_EQ(refusal(selections), "Choose at least one collection");
}

TEST(NormalizeLines, SplitsUnfoldsDropsAndSorts) {
    struct Case {
        std::string_view text;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"B:2\r\nA:1\n", {"A:1", "B:2"}},
        {"A:1\r\n", {"A:1"}},
        {"A:1\n\nB:2", {"", "A:1", "B:2"}},
        {"NOTE:long\r\n  and\r\n\tfolded\r\n", {"NOTE:long andfolded"}},
        {" orphan\nA:1", {"A:1"}},
        {"REV:1\nPRODID:x\nDTSTAMP:2\nCREATED:3\nSEQUENCE:4\nLAST-MODIFIED:5\nX:1", {"X:1"}},
        {"REV;VALUE=date:1\n folded-rev\nrev:1\nDtstamp:2", {"Dtstamp:2", "rev:1"}},
        {"REVISION:1\nREV", {"REVISION:1"}},
        {"AB\nA\nA:1", {"A", "A:1", "AB"}},
        {"A:1\r", {"A:1\r"}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalize_lines(c.text), c.lines) << "text: " << c.text;
}

// Readers that accept texts beginning with their kind's marker.
class MarkerFormats : public verify::ContentFormats {
  public:
    std::expected<void, ProviderError> parse_card(std::string_view text) const override {
        if (!text.starts_with("BEGIN:VCARD"))
            return std::unexpected(
                ProviderError::protocol("Not a vCard: " + std::string(text.substr(0, 5))));
        return {};
    }
    std::expected<std::string, ProviderError> parse_task(std::string_view text) const override {
        if (!text.starts_with("BEGIN:VCALENDAR"))
            return std::unexpected(ProviderError::protocol("Not a task"));
        return std::string("uid");
    }
    std::expected<bool, ProviderError> event_model_from_resource(
        std::string_view source, std::string_view destination) const override {
        if (source == "broken")
            return std::unexpected(ProviderError::protocol("Bad calendar"));
        return source == destination;
    }
    std::expected<std::size_t, ProviderError> count_attachments(
        std::span<const std::uint8_t>, const model::RemoteRef&,
        const model::MessageMeta&) const override {
        return std::unexpected(ProviderError::protocol("Not a valid MIME message"));
    }
};

std::string compare(DataKind kind, std::string_view source, std::string_view destination) {
    MarkerFormats formats;
    auto s = bytes(source);
    auto d = bytes(destination);
    auto result = verify::compare_content(formats, kind, s, d);
    return result ? "equal" : result.error().fmt();
}

TEST(CompareContent, ByKind) {
    constexpr std::string_view kDiffers =
        "Destination content differs from the source; the original is retained";
    const std::string card =
        "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ann\r\nTEL:1\r\nREV:1\r\nEND:VCARD\r\n";
    const std::string reordered =
        "BEGIN:VCARD\nFN:A\n nn\nVERSION:4.0\nTEL:1\nPRODID:x\nREV:2\nEND:VCARD\n";
    EXPECT_EQ(compare(DataKind::Contacts, card, reordered), "equal");
    EXPECT_EQ(compare(DataKind::Contacts, card,
                      "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ann\r\nTEL:2\r\nEND:VCARD\r\n"),
              kDiffers);
    EXPECT_EQ(compare(DataKind::Contacts, card, "garbage"),
              "Invalid data or provider response: Not a vCard: garba");
    EXPECT_EQ(compare(DataKind::Contacts, "first", "second"),
              "Invalid data or provider response: Not a vCard: first");  // source first

    const std::string task =
        "BEGIN:VCALENDAR\nBEGIN:VTODO\nUID:t\nDESCRIPTION:d\nDTSTAMP:1\nEND:VTODO\nEND:VCALENDAR\n";
    const std::string task_copy =
        "BEGIN:VCALENDAR\nBEGIN:VTODO\nUID:t\nDESCRIPTION:d\nDTSTAMP:2\nCREATED:3\nSEQUENCE:"
        "4\nLAST-MODIFIED:5\nEND:VTODO\nEND:VCALENDAR\n";
    const std::string task_short =
        "BEGIN:VCALENDAR\nBEGIN:VTODO\nUID:t\nEND:VTODO\nEND:VCALENDAR\n";
    EXPECT_EQ(compare(DataKind::Tasks, task, task_copy), "equal");
    EXPECT_EQ(compare(DataKind::Tasks, task, task_short), kDiffers);

    EXPECT_EQ(compare(DataKind::Calendar, "same", "same"), "equal");
    EXPECT_EQ(compare(DataKind::Calendar, "one", "other"), kDiffers);
    EXPECT_EQ(compare(DataKind::Calendar, "broken", "broken"),
              "Invalid data or provider response: Bad calendar");

    EXPECT_EQ(compare(DataKind::Mail, "identical", "identical"), kDiffers);
}

}  // namespace
}  // namespace quillmere::migration::testing
