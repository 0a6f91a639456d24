// Plan validation, line normalisation and content comparison.
#include <gtest/gtest.h>

#include "fixture_files.hpp"
#include "journal_fixture.hpp"
#include "quillmere/ical/task.hpp"
#include "quillmere/migration/verify/compare_content.hpp"
#include "quillmere/migration/verify/normalize_lines.hpp"
#include "quillmere/migration/verify/validate_plan.hpp"
#include "quillmere/vcard/vcard.hpp"

namespace quillmere::migration::testing {
namespace {

using model::DataKind;
using verify::normalize_lines;

// The id also shapes the address: id 1 gives the user name user1, which
// PlanFollowsTheSelectionOrder expects to find in the plan.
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
    // A valid pair by default: different ids and a target that is both of the right kind and open
    // to mail import. Tests replace target to break one of these conditions at a time.
    model::Account source = account(1, contracts::model::AccountKind::Imap, false);
    model::Account target = account(2, contracts::model::AccountKind::Tarvexo, true);
    // Mail collections bring their own destination, while the calendar, contacts and task
    // collections have none and need one from the selection. The foreign entry belongs to account
    // 9 and not to the source. Only the calendar destination carries a revision, which the
    // revision cases rely on.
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

    // The marker for success can't be mistaken for a refusal, so a plan that passes by accident
    // fails the comparison with a readable value.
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
    // Where two checks could fire, the expected text fixes which one wins. In "unknown first" the
    // same missing key appears twice, and the missing collection is reported before the
    // repetition. A destination must match in account, id and revision together: leaving out the
    // revision fails against v1 just as v2 does, and the task list's id under account 3 is
    // refused. Keys are compared with case.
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
    // Gives the target the source's id while the selection is empty. Both are grounds for refusal,
    // so the expected message proves that the accounts are checked before the selections.
    target = account(1, contracts::model::AccountKind::Tarvexo, true);
    EXPECT_EQ(refusal({}), "Choose different source and destination accounts");
    target = account(2, contracts::model::AccountKind::Tarvexo, false);
    EXPECT_EQ(refusal({{"mail:INBOX", {}}}),
              "The destination must be a writable Tarvexo Vadudozid account");
    // Import ability alone is not enough: the account kind must fit as well, and either failing
    // gives the same message.
    target = account(2, contracts::model::AccountKind::Imap, true);
    EXPECT_EQ(refusal({{"mail:INBOX", {}}}),
              "The destination must be a writable Tarvexo Vadudozid account");
}

TEST_F(ValidatePlanTest, PlanFollowsTheSelectionOrder) {
    // The selections are deliberately in another order than the catalog, and the plan must keep
    // theirs. The mail selection names a destination of its own, which must give way to the
    // catalog's.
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
    // Fills the catalog and the selections in step, so each of the 10,000 keys can be found and
    // the limit is the only thing under test.
    for (int i = 0; i < 10'000; ++i) {
        catalog.collections.push_back(mail("f" + std::to_string(i), ref(2, "d")));
        selections.push_back({"mail:f" + std::to_string(i), std::nullopt});
    }
    auto result = verify::validate_plan(source, target, catalog, selections);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->collections.size(), 10'000u);
    // The extra key is unknown to the catalog. Getting the message about the number of
    // collections, and not the one about refreshing them, shows that the count is checked before
    // any key is looked up.
    selections.push_back({"mail:not-even-in-the-catalog", std::nullopt});
    EXPECT_EQ(refusal(selections), "Choose at least one collection");
}

TEST(NormalizeLines, SplitsUnfoldsDropsAndSorts) {
    struct Case {
        std::string_view text;
        std::vector<std::string> lines;
    };
    // Unfolding removes the line break and one space or tab, so "long", "  and" and a tabbed
    // "folded" join as "long andfolded". A continuation with no line before it is dropped. Ignored
    // properties go together with their parameters and folded lines, but only under their exact
    // upper-case name: "rev" and "REVISION" stay. Sorting is by byte, which puts "A:1" before
    // "AB". An inner blank line is kept, a final line break adds none, and a carriage return is
    // removed only in front of a line feed.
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
    // The error quotes the first five characters of the text, which lets a test tell whether the
    // source or the destination was refused.
    std::expected<void, ProviderError> parse_card(std::string_view text) const override {
        if (!text.starts_with("BEGIN:VCARD"))
            return std::unexpected(
                ProviderError::protocol("Not a vCard: " + std::string(text.substr(0, 5))));
        return {};
    }
    // Returns the same uid for whatever it accepts, so a difference between two tasks must be
    // found in their lines.
    std::expected<std::string, ProviderError> parse_task(std::string_view text) const override {
        if (!text.starts_with("BEGIN:VCALENDAR"))
            return std::unexpected(ProviderError::protocol("Not a task"));
        return std::string("uid");
    }
    // The check for a broken source comes before the comparison, so two equal broken texts give an
    // error and not a match.
    std::expected<bool, ProviderError> event_model_from_resource(
        std::string_view source, std::string_view destination) const override {
        if (source == "broken")
            return std::unexpected(ProviderError::protocol("Bad calendar"));
        return source == destination;
    }
    // Fails for every message. The Mail case in ByKind expects the text about differing content
    // and not this one.
    std::expected<std::size_t, ProviderError> count_attachments(
        std::span<const std::uint8_t>, const model::RemoteRef&,
        const model::MessageMeta&) const override {
        return std::unexpected(ProviderError::protocol("Not a valid MIME message"));
    }
};

// Reduces the result to one string, so a test can expect equality, a difference or a reader's
// error in the same way.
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
    // Differs from the first card in line endings, order, PRODID and REV, and folds the name:
    // "FN:A" followed by " nn" unfolds to "FN:Ann". None of this counts as a change of content.
    const std::string reordered =
        "BEGIN:VCARD\nFN:A\n nn\nVERSION:4.0\nTEL:1\nPRODID:x\nREV:2\nEND:VCARD\n";
    EXPECT_EQ(compare(DataKind::Contacts, card, reordered), "equal");
    EXPECT_EQ(compare(DataKind::Contacts, card,
                      "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ann\r\nTEL:2\r\nEND:VCARD\r\n"),
              kDiffers);
    EXPECT_EQ(compare(DataKind::Contacts, card, "garbage"),
              "Invalid data or provider response: Not a vCard: garba");
    // Both texts are invalid, and the quoted "first" shows that the source is read before the
    // destination.
    EXPECT_EQ(compare(DataKind::Contacts, "first", "second"),
              "Invalid data or provider response: Not a vCard: first");  // source first

    const std::string task =
        "BEGIN:VCALENDAR\nBEGIN:VTODO\nUID:t\nDESCRIPTION:d\nDTSTAMP:1\nEND:VTODO\nEND:VCALENDAR\n";
    // Changes or adds only the stamps a server may set itself; the uid and description are the
    // same as in the task above. The shorter task below lacks the description, which is a real
    // loss.
    const std::string task_copy =
        "BEGIN:VCALENDAR\nBEGIN:VTODO\nUID:t\nDESCRIPTION:d\nDTSTAMP:2\nCREATED:3\nSEQUENCE:"
        "4\nLAST-MODIFIED:5\nEND:VTODO\nEND:VCALENDAR\n";
    const std::string task_short =
        "BEGIN:VCALENDAR\nBEGIN:VTODO\nUID:t\nEND:VTODO\nEND:VCALENDAR\n";
    EXPECT_EQ(compare(DataKind::Tasks, task, task_copy), "equal");
    EXPECT_EQ(compare(DataKind::Tasks, task, task_short), kDiffers);

    EXPECT_EQ(compare(DataKind::Calendar, "same", "same"), "equal");
    // Calendar content is judged by event_model_from_resource: its false becomes the difference
    // message, while its error is passed on unchanged in the next check.
    EXPECT_EQ(compare(DataKind::Calendar, "one", "other"), kDiffers);
    EXPECT_EQ(compare(DataKind::Calendar, "broken", "broken"),
              "Invalid data or provider response: Bad calendar");

    // Even identical mail is reported as different, so this function can't be used to confirm a
    // mail copy.
    EXPECT_EQ(compare(DataKind::Mail, "identical", "identical"), kDiffers);
}

// The card and task readers of the formats library.
class CardAndTaskFormats final : public MarkerFormats {
  public:
    // Keeps only whether the card could be read; the parsed card is dropped and the reader's error
    // is passed on.
    std::expected<void, ProviderError> parse_card(std::string_view text) const override {
        auto card = vcard::parse_card(text);
        if (!card)
            return std::unexpected(std::move(card.error()));
        return {};
    }
    // Hands on the uid found in the task, unlike the fixed one of the base class. The calendar and
    // attachment readers are still inherited from there.
    std::expected<std::string, ProviderError> parse_task(std::string_view text) const override {
        auto task = ical::transfer::parse_task(text);
        if (!task)
            return std::unexpected(std::move(task.error()));
        return std::move(task->uid);
    }
};

// Does the same as compare() but with the library's card and task readers, so the texts have to be
// complete and valid, not just begin with the right marker.
std::string compare_read(DataKind kind, std::string_view source, std::string_view destination) {
    CardAndTaskFormats formats;
    auto s = bytes(source);
    auto d = bytes(destination);
    auto result = verify::compare_content(formats, kind, s, d);
    return result ? "equal" : result.error().fmt();
}

constexpr std::string_view kDiffers =
    "Destination content differs from the source; the original is retained";

// The directory comes from a macro that the build must define for this test.
std::string cyrus_fixture(std::string_view name) {
    return quillmere::test_support::read_file(std::string(QUILLMERE_CYRUS_FIXTURE_DIR) + "/" +
                                              std::string(name));
}

// Changes the first match only. A text that isn't found fails the test, because an edit that
// changed nothing would leave a case comparing something other than what its name says. The text
// is still returned, so the other cases go on.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// Cards and tasks as the Google and Exchange providers write them, read back from Cyrus: it
// answers vCard 3.0 with TYPE lists as repeated parameters and drops empty task properties.
TEST(CompareContent, CopiesAsCyrusAnswersThem) {
    struct Case {
        std::string_view name;
        DataKind kind;
        std::string_view expected;
    };
    // The percent sign stands for the side of the pair: "photo.%.vcf" is read once as
    // "photo.written.vcf", what the provider wrote, and once as "photo.cyrus.vcf", what came back.
    const Case cases[] = {
        {"google-full.%.vcf", DataKind::Contacts, "equal"},
        {"google-empty-lines.%.vcf", DataKind::Contacts, "equal"},
        {"google-long.%.vcf", DataKind::Contacts, "equal"},
        {"stored-extras.%.vcf", DataKind::Contacts, "equal"},
        {"exchange.%.vcf", DataKind::Contacts, "equal"},
        {"company-only.%.vcf", DataKind::Contacts, "equal"},
        // Cyrus keeps only the media type of a data: URI: a real loss.
        {"photo.%.vcf", DataKind::Contacts, kDiffers},
        {"google-task.%.ics", DataKind::Tasks, "equal"},
        {"google-task-empty.%.ics", DataKind::Tasks, "equal"},
        {"google-task-untitled.%.ics", DataKind::Tasks, "equal"},
        {"exchange-task.%.ics", DataKind::Tasks, "equal"},
        {"exchange-task-done.%.ics", DataKind::Tasks, "equal"},
    };
    for (const auto& c : cases) {
        const std::string name(c.name);
        const auto at = name.find('%');
        const auto written = cyrus_fixture(name.substr(0, at) + "written" + name.substr(at + 1));
        const auto stored = cyrus_fixture(name.substr(0, at) + "cyrus" + name.substr(at + 1));
        // Stops before comparing when either file is empty, since a result from an empty text
        // would say nothing about the pair.
        ASSERT_FALSE(written.empty() || stored.empty()) << name;
        EXPECT_EQ(compare_read(c.kind, written, stored), c.expected) << name;
        // Runs the pair the other way round as well: the verdict must not depend on which side is
        // the source, for the photo that was lost as much as for the copies that are equal.
        EXPECT_EQ(compare_read(c.kind, stored, written), c.expected) << name;
    }
}

// What a server may not change: a value, a type, a line more or less.
TEST(CompareContent, RealDifferencesStillFail) {
    struct Case {
        std::string_view name;
        std::string_view file;
        DataKind kind;
        std::string_view from;  // in the Cyrus copy
        std::string_view to;
    };
    // The stored copies used here pass unedited in the test above, so the one replacement is what
    // makes each pair differ. Entries that remove a whole line include its line ending, which
    // avoids leaving a blank line behind. The birthday is changed in the dashed spelling on
    // purpose: that form alone counts as equal, so the day must be what is noticed.
    const Case cases[] = {
        {"another number", "google-full.cyrus.vcf", DataKind::Contacts, "+1 555 0100",
         "+1 555 0101"},
        {"another type", "google-full.cyrus.vcf", DataKind::Contacts,
         "TEL;TYPE=work:", "TEL;TYPE=home:"},
        {"a type lost", "stored-extras.cyrus.vcf", DataKind::Contacts, "TYPE=fax;TYPE=work",
         "TYPE=fax"},
        {"preference lost", "stored-extras.cyrus.vcf", DataKind::Contacts,
         "EMAIL;TYPE=work;PREF=1:", "EMAIL;TYPE=work:"},
        {"an e-mail address missing", "google-full.cyrus.vcf", DataKind::Contacts,
         "EMAIL;TYPE=home:carol@example.test\r\n", ""},
        {"a value emptied", "google-full.cyrus.vcf", DataKind::Contacts, "TITLE:Buyer", "TITLE:"},
        {"a middle name lost", "google-full.cyrus.vcf", DataKind::Contacts, "N:Jones;Carol;Ann;;",
         "N:Jones;Carol;;;"},
        {"the department lost", "google-full.cyrus.vcf", DataKind::Contacts,
         "ORG:Jones & Partners;Sales", "ORG:Jones & Partners"},
        {"an escape lost", "google-full.cyrus.vcf", DataKind::Contacts, "Twice\\,", "Twice;"},
        {"a line of another case", "stored-extras.cyrus.vcf", DataKind::Contacts,
         "X-CUSTOM;X-PARAM=a:custom value", "X-CUSTOM;X-PARAM=a:Custom value"},
        {"another birthday", "stored-extras.cyrus.vcf", DataKind::Contacts, "BDAY:19800412",
         "BDAY:1980-04-13"},
        {"another due date", "google-task.cyrus.ics", DataKind::Tasks, "DUE;VALUE=DATE:20261231",
         "DUE;VALUE=DATE:20261230"},
        {"a description missing", "google-task.cyrus.ics", DataKind::Tasks,
         "DESCRIPTION:First line\\nSecond line\\, with a comma\r\n", ""},
        {"a description emptied", "google-task.cyrus.ics", DataKind::Tasks,
         "DESCRIPTION:First line\\nSecond line\\, with a comma", "DESCRIPTION:"},
        {"another status", "exchange-task.cyrus.ics", DataKind::Tasks, "STATUS:IN-PROCESS",
         "STATUS:NEEDS-ACTION"},
        {"a rule lost", "exchange-task-done.cyrus.ics", DataKind::Tasks,
         "RRULE:FREQ=MONTHLY;BYMONTHDAY=10\r\n", ""},
    };
    for (const auto& c : cases) {
        std::string file(c.file);
        // Derives the partner from the name of the stored file: "google-full.cyrus.vcf" leads to
        // "google-full.written.vcf".
        const auto written = cyrus_fixture(replaced(file, ".cyrus.", ".written."));
        // Edits the loaded text in memory; the fixture file stays as it is for the other cases.
        const auto stored = replaced(cyrus_fixture(file), c.from, c.to);
        EXPECT_EQ(compare_read(c.kind, written, stored), kDiffers) << c.name;
    }
}

// The same data in its vCard 3.0 and 4.0 spellings, and near misses that are other data.
TEST(CompareContent, CardVersionSpellings) {
    struct Case {
        std::string_view name;
        std::string_view four;   // lines of a 4.0 card
        std::string_view three;  // lines of a 3.0 card
        bool equal;
    };
    // Most spellings are paired with a near miss to show that the comparison isn't simply loose.
    // PREF=1 equals the type "pref", but PREF=2 doesn't. The position 52.37,4.89 equals
    // 52.37;4.89, but not 52.37;4.98. Types compare as a set without regard to case, whether
    // listed or repeated. A property without a value counts as absent, so the two sides of "empty
    // properties" match although they name different ones, and a missing KIND equals "individual".
    const Case cases[] = {
        {"type case and lists", "TEL;TYPE=cell,work:+1\r\n", "TEL;TYPE=WORK;TYPE=CELL:+1\r\n",
         true},
        {"bare types", "TEL;TYPE=voice,work:+1\r\n", "TEL;WORK;VOICE:+1\r\n", true},
        {"quoted list", "EMAIL;TYPE=\"home,work\":a@x.test\r\n",
         "EMAIL;TYPE=HOME,WORK:a@x.test\r\n", true},
        {"internet is the default", "EMAIL;TYPE=home:a@x.test\r\n",
         "EMAIL;TYPE=INTERNET,HOME:a@x.test\r\n", true},
        {"preference", "EMAIL;PREF=1;TYPE=work:a@x.test\r\n", "EMAIL;TYPE=work,pref:a@x.test\r\n",
         true},
        {"a second preference is not the first", "EMAIL;PREF=2:a@x.test\r\n",
         "EMAIL;TYPE=pref:a@x.test\r\n", false},
        {"a telephone URI", "TEL;VALUE=uri;TYPE=cell:tel:+31-6-1\r\n", "TEL;TYPE=CELL:+31-6-1\r\n",
         true},
        {"a grouped telephone", "item1.TEL;VALUE=uri:tel:+1\r\n", "ITEM1.TEL:+1\r\n", true},
        {"another telephone", "TEL;VALUE=uri:tel:+31-6-1\r\n", "TEL:+31-6-2\r\n", false},
        {"date forms", "BDAY:19800412\r\n", "BDAY;VALUE=date:1980-04-12\r\n", true},
        {"another date", "BDAY:19800412\r\n", "BDAY:1980-04-21\r\n", false},
        {"date-time forms", "BDAY:19800412T101500Z\r\n", "BDAY:1980-04-12T10:15:00Z\r\n", true},
        {"media", "PHOTO:data:image/jpeg;base64,AAEC\r\n", "PHOTO;ENCODING=b;TYPE=JPEG:AAEC\r\n",
         true},
        {"other media", "PHOTO:data:image/jpeg;base64,AAEC\r\n",
         "PHOTO;ENCODING=b;TYPE=JPEG:AAED\r\n", false},
        {"position", "GEO:geo:52.37,4.89\r\n", "GEO:52.37;4.89\r\n", true},
        {"another position", "GEO:geo:52.37,4.89\r\n", "GEO:52.37;4.98\r\n", false},
        {"the default kind", "KIND:individual\r\n", "", true},
        {"another kind", "KIND:org\r\n", "", false},
        {"empty properties", "N:;;;;\r\nORG:\r\nNOTE:\r\n", "TITLE:\r\nADR;TYPE=home:;;;;;;\r\n",
         true},
        {"an empty type", "TEL;TYPE=:+1\r\n", "TEL:+1\r\n", true},
        {"a name in lower case", "note:x\r\n", "NOTE:x\r\n", true},
    };
    for (const auto& c : cases) {
        // The two cards differ in VERSION and have UID and FN in opposite order, so each case
        // expected to be equal also shows that neither matters. The lines of a case go before the
        // end marker and must bring their own line endings.
        const auto four = "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:u\r\nFN:A\r\n" + std::string(c.four) +
                          "END:VCARD\r\n";
        const auto three = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nUID:u\r\n" +
                           std::string(c.three) + "END:VCARD\r\n";
        // The 4.0 card is the source and the 3.0 card the destination, the direction in which a
        // server answers with the older version.
        EXPECT_EQ(compare_read(DataKind::Contacts, four, three), c.equal ? "equal" : kDiffers)
            << c.name;
    }
}

}  // namespace
}  // namespace quillmere::migration::testing
