// Inventory answers become item records; item collections become destination references.
#include "quillmere/migration/engine/item_mapping.hpp"

#include <gtest/gtest.h>

#include "journal_fixture.hpp"

namespace quillmere::migration::testing {
namespace {

using model::DataKind;
namespace provider = contracts::provider;

TEST(ItemMapping, MailPageKeepsOrderAndReferences) {
    // One reference has a revision and the other has none, so the checks show both that a revision
    // is carried over and that an absent one stays empty.
    provider::MigrationPage page{{ref(1, "a", "etag-a"), ref(1, "b")}, std::string("next")};
    auto records = engine::map_mail_page(DataKind::Mail, page, std::nullopt);
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 2u);
    const auto& a = (*records)[0];
    EXPECT_EQ(a.key, "mail:a");
    EXPECT_EQ(a.kind, DataKind::Mail);
    EXPECT_EQ(a.source, ref(1, "a", "etag-a"));
    // The page supplies nothing but references, so every field beyond key, kind and source must
    // keep its empty state.
    EXPECT_EQ(a.payload, std::nullopt);
    EXPECT_EQ(a.meta, std::nullopt);
    EXPECT_EQ(a.uid, std::nullopt);
    EXPECT_EQ(a.target, std::nullopt);
    EXPECT_FALSE(a.present);
    EXPECT_EQ(a.attachments, 0u);
    EXPECT_EQ((*records)[1].key, "mail:b");
    EXPECT_EQ((*records)[1].source.remote_rev, std::nullopt);
    // An empty page passes because its next cursor is absent and so cannot equal the passed "c".
    // Reading through the arrow relies on that success.
    EXPECT_TRUE(engine::map_mail_page(DataKind::Mail, {}, std::string("c"))->empty());
}

TEST(ItemMapping, MailPageMustAdvance) {
    // Builds n references in account 1 with the distinct ids "0" to n-1, so that the page size is
    // what varies.
    auto refs = [](std::size_t n) {
        std::vector<model::RemoteRef> list;
        for (std::size_t i = 0; i < n; ++i)
            list.push_back(ref(1, std::to_string(i)));
        return list;
    };
    struct Case {
        std::size_t size;
        std::optional<std::string> next, passed;
        bool accepted;
    };
    // Two rules decide here. Size: 200 entries pass, while 201 fail even with no cursor involved.
    // Progress: a next cursor equal to the passed one is refused, with 3 entries and with 0,
    // because following it would ask for the same page again. A different next cursor is fine, and
    // so is an absent one, which ends the listing.
    const Case cases[] = {
        {200, "n", std::nullopt, true}, {201, std::nullopt, std::nullopt, false},
        {3, "same", "same", false},     {3, "new", "old", true},
        {3, std::nullopt, "old", true}, {0, "same", "same", false},
    };
    for (const auto& c : cases) {
        auto result = engine::map_mail_page(DataKind::Mail, {refs(c.size), c.next}, c.passed);
        EXPECT_EQ(result.has_value(), c.accepted) << c.size;
        if (!result) {
            EXPECT_EQ(result.error().fmt(), "Source inventory did not advance");
        }
    }
}

TEST(ItemMapping, EventsContactsAndTasksCarryTheirText) {
    // One event sits in each of the first two lists, changed and more_changed. The mapper must
    // read both, or e2 would be lost without an error.
    provider::ItemChanges<provider::RemoteEvent> events{
        {{ref(1, "e1"), "u1", "T1"}}, {{ref(1, "e2"), "u2", "T2"}}, {}, "cp"};
    auto ev = engine::map_events(DataKind::Calendar, events);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].key, "calendar:e1");
    EXPECT_EQ(ev[0].payload, bytes("T1"));
    EXPECT_EQ(ev[0].uid, "u1");
    EXPECT_EQ(ev[1].key, "calendar:e2");  // more_changed after changed

    provider::ItemChanges<provider::RemoteContact> contacts{
        {{ref(1, "c1"), "cu", "BEGIN:VCARD"}}, {}, {}, ""};
    auto co = engine::map_contacts(DataKind::Contacts, contacts);
    ASSERT_EQ(co.size(), 1u);
    EXPECT_EQ(co[0].key, "contacts:c1");
    EXPECT_EQ(co[0].payload, bytes("BEGIN:VCARD"));

    // The tasks below are built without a UID, so map_tasks has to get it from the text through
    // parse_task. The other overrides exist because the interface needs them; no check here
    // depends on their results.
    struct Uids : verify::ContentFormats {
        std::expected<void, ProviderError> parse_card(std::string_view) const override {
            return {};
        }
        std::expected<std::string, ProviderError> parse_task(std::string_view text) const override {
            if (text.find("UID:") == std::string_view::npos)
                return std::unexpected(ProviderError::protocol("Task UID is required"));
            // Returns everything after the four characters of the marker, so "UID:first" gives
            // "first". This works because the test texts end with the UID.
            return std::string(text.substr(text.find("UID:") + 4));
        }
        std::expected<bool, ProviderError> event_model_from_resource(
            std::string_view, std::string_view) const override {
            return true;
        }
        std::expected<std::size_t, ProviderError> count_attachments(
            std::span<const std::uint8_t>, const model::RemoteRef&,
            const model::MessageMeta&) const override {
            return std::unexpected(ProviderError::protocol("Not a valid MIME message"));
        }
    } formats;
    provider::ItemChanges<provider::RemoteTask> tasks{
        {{ref(1, "t1"), "UID:first"}}, {{ref(1, "t2"), "UID:second"}}, {}, ""};
    auto ta = engine::map_tasks(DataKind::Tasks, tasks, formats);
    ASSERT_TRUE(ta.has_value());
    ASSERT_EQ(ta->size(), 2u);
    EXPECT_EQ((*ta)[0].uid, "first");
    EXPECT_EQ((*ta)[1].uid, "second");

    // Items that fail on their own: listed unreadable by the source, or refused by the reader.
    // Each is a record without UID that stages its reason, and the rest keep their text.
    provider::ItemChanges<provider::RemoteEvent> bad_events{
        {provider::unreadable_item<provider::RemoteEvent>(ref(1, "e3"), "no exception")},
        {},
        {},
        ""};
    provider::ItemChanges<provider::RemoteContact> bad_contacts{
        {provider::unreadable_item<provider::RemoteContact>(ref(1, "c2"), "a distribution list")},
        {},
        {},
        ""};
    // Both additions land behind t2 in more_changed, so the mapped order is t1, t2, t4, t3. The
    // indexes 2 and 3 used below depend on this.
    tasks.more_changed.push_back(
        provider::unreadable_item<provider::RemoteTask>(ref(1, "t4"), "Invalid Google task date"));
    // This item has text, but parse_task refuses it for lack of a UID. The mapper must turn that
    // refusal into a record instead of failing the whole call.
    tasks.more_changed.push_back({ref(1, "t3"), "BEGIN:VCALENDAR no uid here"});
    auto tasks_out = engine::map_tasks(DataKind::Tasks, tasks, formats);
    ASSERT_TRUE(tasks_out.has_value());
    ASSERT_EQ(tasks_out->size(), 4u);
    EXPECT_EQ((*tasks_out)[1].uid, "second");
    struct Failing {
        ItemRecord record;
        std::string key;
        std::string reason;
    };
    // A reason given by the source, as for t4, comes back word for word. The one for t3 is the
    // reader's formatted error, so the message "Task UID is required" has the error's general
    // prefix in front. If a mapper dropped an unreadable item, at(0) would throw instead of
    // reading past the end.
    const Failing failing[] = {
        {engine::map_events(DataKind::Calendar, bad_events).at(0), "calendar:e3", "no exception"},
        {engine::map_contacts(DataKind::Contacts, bad_contacts).at(0), "contacts:c2",
         "a distribution list"},
        {(*tasks_out)[2], "tasks:t4", "Invalid Google task date"},
        {(*tasks_out)[3], "tasks:t3", "Invalid data or provider response: Task UID is required"},
    };
    for (const auto& f : failing) {
        SCOPED_TRACE(f.key);
        EXPECT_EQ(f.record.key, f.key);
        EXPECT_EQ(f.record.uid, std::nullopt);
        // Must stop the test on failure, since the next statement dereferences the payload.
        ASSERT_TRUE(f.record.payload.has_value());
        const std::string staged(f.record.payload->begin(), f.record.payload->end());
        // The payload holds more than the bare reason: unreadable_reason has to recognise its head
        // and strip it to give back the original words.
        EXPECT_EQ(engine::unreadable_reason(staged), f.reason);
    }
    // Only that head marks a reason: a text like any other is none, however it begins.
    for (std::string_view text : {"BEGIN:VCARD", "", "Invalid Google task date", "UID:first"})
        EXPECT_EQ(engine::unreadable_reason(text), std::nullopt) << text;
}

TEST(ItemMapping, RecordsMustComeFromTheSourceAccount) {
    auto good = ItemRecord::create(DataKind::Mail, ref(1, "a"), {}, {});
    EXPECT_TRUE(engine::check_source_identity({good}, id(1)).has_value());
    // The first bad record belongs to account 2 while account 1 is expected; the second has the
    // right account but an empty remote id.
    for (auto bad : {ItemRecord::create(DataKind::Mail, ref(2, "a"), {}, {}),
                     ItemRecord::create(DataKind::Mail, ref(1, ""), {}, {})}) {
        // The good record comes first, so a check that looked no further than the first record
        // would be caught.
        auto result = engine::check_source_identity({good, bad}, id(1));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().fmt(), "Source returned an invalid migration identity");
    }
}

TEST(ItemMapping, CollectionTargets) {
    auto a = mail("A", ref(2, "X"));
    auto b = mail("B", ref(2, "Y", "r"));
    auto none = mail("N");
    auto targets = engine::collection_targets({a, b});
    ASSERT_TRUE(targets.has_value());
    // Targets follow the order of the collections, and a revision such as "r" stays with its
    // reference.
    EXPECT_EQ(*targets, (std::vector<model::RemoteRef>{ref(2, "X"), ref(2, "Y", "r")}));
    // The gap is in the middle, and it refuses the whole list. A shortened list would put B's
    // target in the second place, where it no longer lines up with its collection.
    auto missing = engine::collection_targets({a, none, b});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().fmt(), "Missing destination mapping");
    EXPECT_TRUE(engine::collection_targets({})->empty());
}

}  // namespace
}  // namespace quillmere::migration::testing
