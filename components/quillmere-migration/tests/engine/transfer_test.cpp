// Moving one item: destinations, source read, checks and staging, earlier receipts, import and
// the receipt, with the run's state checked between the steps.
#include <gmock/gmock.h>

#include <numeric>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's count of what is allocated and not freed (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "engine/transfer_fixture.hpp"
#include "quillmere/contracts/provider/listed_message.hpp"
#include "quillmere/migration/engine/item_mapping.hpp"
#include "quillmere/migration/engine/run.hpp"
#include "quillmere/migration/journal/journal_probe.hpp"

namespace quillmere::migration::testing {
namespace {

using contracts::provider::ProviderError;
using engine::RunActivity;

// The bytes this process's heap holds now.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// The failure's provider kind, when it carries one.
std::optional<ProviderError::Kind> kind_of(const JournalError& error) {
    if (const auto* provider = error.provider_error())
        return provider->kind();
    return std::nullopt;
}

TEST_F(TransferTest, MailIsReadOnceStagedImportedAndVerified) {
    start({inbox()});
    auto key = list_message({inbox()});

    ASSERT_EQ(attempt(), "<succeeded>");

    EXPECT_EQ(source_->call_count("fetch_flags"), 1u);
    auto copies = dest_->messages_in("dst-inbox");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].raw, kMime);
    EXPECT_EQ(copies[0].meta, message_meta());
    EXPECT_EQ(state(key), "'verified'");
    EXPECT_EQ(target(key), receipt_json(copies[0].id));
    EXPECT_EQ(column(key, "present"), "0");
    EXPECT_EQ(column(key, "size"), std::to_string(kMime.size()));
    EXPECT_EQ(column(key, "attachments"), "2");
    EXPECT_EQ(column(key, kStaged), "NULL");
}

// Labels and categories that are no keyword go to the destination in their mapped form, which
// the read-back then expects; the staged record holds that form for later attempts.
TEST_F(TransferTest, SourceKeywordsAreImportedAndComparedInTheirMappedForm) {
    start({inbox()});
    auto key =
        list_message({inbox()}, std::string(kMime),
                     message_meta({"Red category", "$Junk", "Travel", std::string(300, 'x')}));

    ASSERT_EQ(attempt(), "<succeeded>");

    auto copies = dest_->messages_in("dst-inbox");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].meta.keywords,
              (std::vector<std::string>{"Red&20category", "&24Junk", "Travel"}));
    EXPECT_FALSE(copies[0].meta.flags.junk);
    EXPECT_EQ(state(key), "'verified'");
    auto report = ok(journal().report(run_));
    ASSERT_EQ(report.notes.size(), 1u);
    EXPECT_THAT(report.notes[0], ::testing::HasSubstr("\"" + std::string(300, 'x') + "\""));
    EXPECT_TRUE(report.failures.empty());
}

TEST_F(TransferTest, EveryKindIsImportedIntoItsCollectionAndVerified) {
    struct Case {
        DataKind kind;
        std::string text;
        std::optional<std::string> uid;
        std::string collection;
    };
    const std::vector<Case> cases = {
        {DataKind::Calendar, event_text("ev-1"), "ev-1", "dst-cal"},
        {DataKind::Contacts, card_text("card-1"), "card-1", "dst-book"},
        {DataKind::Tasks, task_text("todo-1"), std::nullopt, "dst-tasks"},
    };
    start({of_kind(DataKind::Calendar), of_kind(DataKind::Contacts), of_kind(DataKind::Tasks)});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(model::data_kind_text(c.kind)));
        auto key = list_resource(of_kind(c.kind), "src-1", c.text, c.uid);
        ASSERT_EQ(attempt(), "<succeeded>");
        auto items = dest_->items_in(c.collection);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].text, c.text);
        EXPECT_EQ(state(key), "'verified'");
        EXPECT_EQ(target(key), receipt_json(items[0].id, "1"));
    }
    EXPECT_EQ(dest_->copies(), 3u);
    EXPECT_EQ(source_->calls(), std::vector<std::string>{});
}

TEST_F(TransferTest, DestinationProblemsStopBeforeAnyProviderCallOrJournalWrite) {
    struct Case {
        std::string name;
        std::vector<model::Collection> collections;
        std::function<void()> arrange;
        std::string failure;
    };
    auto nothing = [] {};
    const std::vector<Case> cases = {
        {"collection without destination", {mail("INBOX")}, nothing, "Missing destination mapping"},
        {"second collection without destination",
         {inbox(), mail("Work")},
         nothing,
         "Missing destination mapping"},
        {"no collection",
         {inbox()},
         [this] { exec("DELETE FROM memberships"); },
         "Missing destination"},
        {"destinations in two accounts",
         {inbox(), mail("Work", ref(3, "elsewhere"))},
         nothing,
         "Destination account mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE runs SET state='completed'");
        start(c.collections);
        auto key = list_message(c.collections);
        c.arrange();
        source_->clear_calls();
        dest_->clear_calls();

        auto result = transfer_next();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().fmt(), c.failure);
        // A plain item failure: the run loop fails the item instead of waiting for it.
        EXPECT_NE(result.error().get_if<JournalError::Message>(), nullptr);
        EXPECT_EQ(source_->calls(), std::vector<std::string>{});
        EXPECT_EQ(dest_->calls(), std::vector<std::string>{});
        EXPECT_EQ(column(key, "size"), "0");
        EXPECT_EQ(column(key, "meta"), "NULL");
        EXPECT_EQ(state(key), "'pending'");
    }
}

TEST_F(TransferTest, StagedSizeLimitsAcceptExactlyTheLimit) {
    // The item is staged with the limit's length, then stops at a destination without the view
    // of its kind; one byte more is refused before anything is written.
    struct Case {
        DataKind kind;
        std::size_t limit;
        std::string unavailable;
    };
    const std::vector<Case> cases = {
        {DataKind::Tasks, 4'194'304, "Tasks destination unavailable"},
        {DataKind::Mail, 104'857'600, "Mail destination unavailable"},
    };
    dest_->set_views({.mail = false, .calendar = true, .contacts = true, .tasks = false});
    start({inbox(), of_kind(DataKind::Tasks)});
    for (const auto& c : cases) {
        for (std::size_t size : {c.limit, c.limit + 1}) {
            SCOPED_TRACE(fmt::format("{} bytes of {}", size, model::data_kind_text(c.kind)));
            std::string head = c.kind == DataKind::Mail ? "Subject: big\r\n\r\n" : task_text("big");
            std::string text = head + std::string(size - head.size(), 'x');
            std::string key = c.kind == DataKind::Mail
                                  ? list_message({inbox()}, "unused")
                                  : list_resource(of_kind(c.kind), "big", text, "big");
            auto item = pending();
            if (c.kind == DataKind::Mail) {
                // Staged by an earlier attempt, so the source is not read.
                item.payload = bytes(text);
                item.meta = message_meta();
            }
            auto result = transfer(std::move(item));
            ASSERT_FALSE(result.has_value());
            if (size == c.limit) {
                EXPECT_EQ(result.error().fmt(), c.unavailable);
                EXPECT_EQ(column(key, "size"), std::to_string(size));
            } else {
                EXPECT_EQ(result.error().fmt(),
                          fmt::format("Message exceeds the limit of {} bytes", c.limit));
                ASSERT_NE(result.error().get_if<JournalError::Provider>(), nullptr);
                EXPECT_EQ(kind_of(result.error()), ProviderError::Kind::TooLarge);
                EXPECT_EQ(column(key, "size"), "0");
            }
            exec("DELETE FROM items WHERE key='" + key + "'");
        }
    }
    EXPECT_EQ(source_->call_count("fetch_flags"), 0u);
}

// A message the source lists as larger than the destination takes fails before it is read,
// named by its size and the destination's limit; one listed at the limit is read and copied.
TEST_F(TransferTest, MessageListedBeyondTheDestinationsLimitFailsUnread) {
    const std::uint64_t limit = kMime.size();
    contracts::provider::CapabilitySet caps;
    caps.max_message_size = limit;
    dest_->set_capabilities(caps);
    start({inbox()});
    for (const std::uint64_t listed : {limit, limit + 1}) {
        SCOPED_TRACE(listed);
        auto id =
            source_->add_message({inbox().remote.remote_id}, std::string(kMime), message_meta());
        contracts::provider::ListedMessage identity;
        identity.message_id = "<" + id + "@example.test>";
        identity.size = listed;
        list(inbox(), entry(DataKind::Mail, id, std::nullopt,
                            contracts::provider::listed_identity(identity)));
        const auto reads = source_->call_count("fetch_flags");
        auto result = transfer_next();
        if (listed == limit) {
            EXPECT_TRUE(result) << result.error().fmt();
            EXPECT_EQ(source_->call_count("fetch_flags"), reads + 1);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().fmt(),
                  fmt::format("Message of {} bytes exceeds the destination's limit of {} bytes",
                              listed, limit));
        EXPECT_EQ(kind_of(result.error()), ProviderError::Kind::TooLarge);
        EXPECT_EQ(source_->call_count("fetch_flags"), reads);
    }
}

// The same in a run that reads ahead: a message listed beyond the limit is not read ahead of its
// turn either, and the messages around it are copied. A source whose listed size is its own
// measure of a message has it read unless the listing puts it beyond twice the limit: the bytes
// read fit here.
TEST_F(TransferTest, MessageListedBeyondTheDestinationsLimitIsNotReadAhead) {
    const std::uint64_t limit = kMime.size() + 10;
    contracts::provider::CapabilitySet caps;
    caps.max_message_size = limit;
    dest_->set_capabilities(caps);
    struct Case {
        std::uint64_t listed;
        bool read_if_exact;
        bool read_if_measured;
    };
    const std::vector<Case> cases{{kMime.size() + 1, true, true}, {limit, true, true},
                                  {limit + 1, false, true},       {2 * limit, false, true},
                                  {2 * limit + 1, false, false},  {kMime.size() + 1, true, true}};
    for (const bool exact : {true, false}) {
        SCOPED_TRACE(exact);
        source_->set_listed_sizes_exact(exact);
        exec("UPDATE runs SET state='completed'");
        start({inbox()});
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            auto id = source_->add_message(
                {inbox().remote.remote_id},
                std::string(kMime) + std::to_string(exact) + std::to_string(i), message_meta());
            contracts::provider::ListedMessage identity;
            identity.message_id = "<" + id + "@example.test>";
            identity.size = cases[i].listed;
            list(inbox(), entry(DataKind::Mail, id, std::nullopt,
                                contracts::provider::listed_identity(identity)));
            ids.push_back(id);
        }
        listing_done();
        auto outcome = await(engine::run(*context_, run_));
        ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();

        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(i);
            const auto key = "mail:" + ids[i];
            if (exact ? cases[i].read_if_exact : cases[i].read_if_measured) {
                EXPECT_EQ(state(key), "'verified'");
                continue;
            }
            EXPECT_EQ(state(key), "'failed'");
            EXPECT_THAT(column(key, "error"),
                        ::testing::StartsWith(fmt::format(
                            "'Message of {} bytes exceeds the destination''s limit of {} bytes",
                            cases[i].listed, limit)));
            EXPECT_EQ(source_->reads_of(ids[i]), 0u);
        }
    }
    source_->set_listed_sizes_exact(true);
}

// A source that learns a message's size before its bytes reads within the destination's limit,
// ahead of the message's turn and in it: the larger message fails unread as the destination's,
// the messages around it are copied.
TEST_F(TransferTest, SourceThatTellsSizesFirstReadsWithinTheDestinationsLimit) {
    const std::uint64_t limit = kMime.size() + 10;
    contracts::provider::CapabilitySet caps;
    caps.max_message_size = limit;
    dest_->set_capabilities(caps);
    source_->set_sizes_before_bytes(true);
    start({inbox()});
    std::vector<std::string> keys;
    for (int i = 0; i < 5; ++i)
        keys.push_back(list_message(
            {inbox()}, std::string(kMime) + (i == 2 ? std::string(11, 'x') : std::to_string(i))));
    listing_done();
    auto outcome = await(engine::run(*context_, run_));
    source_->set_sizes_before_bytes(false);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();

    for (std::size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(state(keys[i]), i == 2 ? "'failed'" : "'verified'") << i;
    EXPECT_THAT(column(keys[2], "error"),
                ::testing::StartsWith(
                    fmt::format("'Message of {} bytes exceeds the destination''s limit of {} bytes",
                                limit + 1, limit)));
    EXPECT_EQ(source_->reads_of(keys[2].substr(std::string_view("mail:").size())), 0u);
}

TEST_F(TransferTest, ChecksOfTheStagedResource) {
    struct Case {
        std::string name;
        DataKind kind;
        std::optional<std::string> payload;
        std::optional<std::string> uid;
        FakeViews views;
        std::string failure;
        bool staged;  // whether the item was staged before the failure
    };
    const FakeViews all{};
    const auto unreadable = [](std::string_view reason) {
        auto staged = engine::unreadable_payload(reason);
        return std::string(staged.begin(), staged.end());
    };
    const std::vector<Case> cases = {
        {"contact without payload", DataKind::Contacts, std::nullopt, "c", all,
         "Missing staged resource", false},
        {"contact not UTF-8", DataKind::Contacts, "BEGIN:VCARD\r\nFN:\xff\r\nUID:c\r\n", "c", all,
         "Resource is not UTF-8", true},
        {"event without UID", DataKind::Calendar, event_text("e"), std::nullopt, all,
         "Missing calendar UID", true},
        {"event without UID at a destination without calendars",
         DataKind::Calendar,
         event_text("e"),
         std::nullopt,
         {.calendar = false},
         "Calendar destination unavailable",
         true},
        {"contact without UID", DataKind::Contacts, card_text("c"), std::nullopt, all,
         "Missing contact UID", true},
        // An empty UID is no UID, never a reason.
        {"event with an empty UID", DataKind::Calendar, event_text("e"), "", all,
         "Missing calendar UID", true},
        // Listed but not read by the source: its reason, not a parser's, and nothing sent.
        {"event the source could not read", DataKind::Calendar,
         unreadable("Exchange appointment could not be read: no exception"), std::nullopt, all,
         "Exchange appointment could not be read: no exception", true},
        {"contact the source could not read", DataKind::Contacts,
         unreadable("Exchange distribution list is not a contact: Team"), std::nullopt, all,
         "Exchange distribution list is not a contact: Team", true},
        {"destination without address books",
         DataKind::Contacts,
         card_text("c"),
         "c",
         {.contacts = false},
         "Contacts destination unavailable",
         true},
    };
    start({of_kind(DataKind::Calendar), of_kind(DataKind::Contacts)});
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dest_->set_views(c.views);
        dest_->clear_calls();
        journal::InventoryItem item = entry(c.kind, "r" + std::to_string(n++));
        if (c.payload)
            item.payload = bytes(*c.payload);
        item.uid = c.uid;
        auto key = c.kind == DataKind::Calendar ? "calendar:cal::" : "contacts:book::";
        std::string full_key = key + item.key;
        list(of_kind(c.kind), std::move(item));

        auto result = transfer_next();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().fmt(), c.failure);
        EXPECT_EQ(kind_of(result.error()), std::nullopt);
        EXPECT_EQ(dest_->calls(), std::vector<std::string>{});
        EXPECT_EQ(column(full_key, "size") != "0", c.staged);
        EXPECT_EQ(target(full_key), "NULL");
        exec("DELETE FROM items WHERE key='" + full_key + "'");
    }
    EXPECT_EQ(source_->calls(), std::vector<std::string>{});
}

TEST_F(TransferTest, MailThatCannotBeStaged) {
    struct Case {
        std::string name;
        std::function<void(FakeAccount&)> arrange;
        std::string raw;
        std::string failure;
        std::optional<ProviderError::Kind> kind;
        bool step;  // a provider step (side "source", operation "read")
    };
    const std::vector<Case> cases = {
        {"no header/body separator", [](FakeAccount&) {}, "Subject: x",
         ProviderError::protocol("Not a valid MIME message").message(),
         ProviderError::Kind::Protocol, false},
        {"source without mail", [](FakeAccount& s) { s.set_views({.mail = false}); },
         std::string(kMime), "Mail source unavailable", std::nullopt, false},
        {"message gone from the source",
         [](FakeAccount& s) { s.fail_next("fetch_flags", ProviderError::not_found()); },
         std::string(kMime), "Item not found", ProviderError::Kind::NotFound, true},
        {"source offline",
         [](FakeAccount& s) { s.fail_next("fetch_flags", ProviderError::network("Offline")); },
         std::string(kMime), ProviderError::network("Offline").message(),
         ProviderError::Kind::Network, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE runs SET state='completed'");
        start({inbox()});
        source_->set_views({});
        c.arrange(*source_);
        auto key = list_message({inbox()}, c.raw);

        auto result = transfer_next();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().fmt(), c.failure);
        EXPECT_EQ(kind_of(result.error()), c.kind);
        const auto* step = result.error().get_if<JournalError::ProviderStep>();
        ASSERT_EQ(step != nullptr, c.step);
        if (step) {
            EXPECT_EQ(step->side, journal::Side::Source);
            EXPECT_EQ(step->operation, "read");
        }
        EXPECT_EQ(column(key, kStaged), "NULL");
        EXPECT_EQ(dest_->calls(), std::vector<std::string>{});
    }
}

TEST_F(TransferTest, FailedImportIsRepeatedWithoutReadingTheSourceAgain) {
    start({inbox()});
    auto key = list_message({inbox()});
    dest_->fail_next("import_message", ProviderError::network("Connection reset"));

    auto first = transfer_next();
    ASSERT_FALSE(first.has_value());
    const auto* step = first.error().get_if<JournalError::ProviderStep>();
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->side, journal::Side::Destination);
    EXPECT_EQ(step->operation, "import");
    EXPECT_EQ(kind_of(first.error()), ProviderError::Kind::Network);
    // Staged, but no receipt: the next attempt imports again from the staged copy.
    EXPECT_EQ(column(key, "length(" + kStaged + ")"), std::to_string(kMime.size()));
    EXPECT_EQ(target(key), "NULL");

    ASSERT_EQ(attempt(), "<succeeded>");
    EXPECT_EQ(source_->call_count("fetch_flags"), 1u);
    EXPECT_EQ(dest_->call_count("import_message"), 2u);
    EXPECT_EQ(dest_->copies(), 1u);
    EXPECT_EQ(state(key), "'verified'");
}

// An import whose answer is lost leaves the item marked as in flight; the next attempt finds
// the copy, by the destination's own recognition or, where the destination recognises nothing,
// by looking for it before importing. Either way it is this program's copy, not one that was
// already there.
TEST_F(TransferTest, LostImportAnswerIsFoundAgainAndCountsAsOurs) {
    struct Case {
        DataKind kind;
        std::string operation;
    };
    const std::vector<Case> cases = {{DataKind::Mail, "import_message"},
                                     {DataKind::Calendar, "import_event"},
                                     {DataKind::Contacts, "import_contact"},
                                     {DataKind::Tasks, "import_task"}};
    for (bool recognises : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.operation + (recognises ? " recognised" : " looked up"));
            exec("UPDATE runs SET state='completed'");
            start({of_kind(c.kind)});
            dest_->set_recognises_copies(recognises);
            std::string key;
            if (c.kind == DataKind::Mail) {
                key = list_message({inbox()});
            } else {
                std::string text = c.kind == DataKind::Calendar   ? event_text("lost-" + run_)
                                   : c.kind == DataKind::Contacts ? card_text("lost-" + run_)
                                                                  : task_text("lost-" + run_);
                std::optional<std::string> uid;
                if (c.kind != DataKind::Tasks)
                    uid = "lost-" + run_;
                key = list_resource(of_kind(c.kind), "x-" + run_, text, uid);
            }
            auto copies = dest_->copies();
            auto imports = dest_->call_count(c.operation);
            dest_->lose_answer(c.operation);

            auto first = transfer_next();
            ASSERT_FALSE(first.has_value());
            EXPECT_EQ(kind_of(first.error()), ProviderError::Kind::Network);
            EXPECT_EQ(target(key), "NULL");

            ASSERT_EQ(attempt(), "<succeeded>");
            EXPECT_EQ(dest_->copies(), copies + 1);
            // Found before anything is imported again, whether or not the import would have
            // recognised it.
            EXPECT_EQ(dest_->call_count(c.operation), imports + 1u);
            EXPECT_EQ(column(key, "present"), "0");
            EXPECT_EQ(state(key), "'verified'");
        }
    }
}

// The same bytes in two source folders are two items, read at different moments. When the
// second one's import was interrupted, the copy it then finds (in its folder, or by the
// destination's recognition) may be the first one's: that copy was already there, with the
// first reading's keywords, so it is brought to the second's and filed in its folder.
TEST_F(TransferTest, InterruptedImportFindingAnotherItemsCopyCountsItAsPresent) {
    for (const bool recognised : {false, true}) {
        SCOPED_TRACE(recognised ? "recognised by the import" : "found in the folder");
        exec("UPDATE runs SET state='completed'");
        interposer_->reset();
        start({inbox(), work()});
        auto first = list_message({inbox()});
        const auto second_folder = recognised ? work() : inbox();
        auto second = list_message({second_folder}, std::string(kMime), message_meta({"$Other"}));
        ASSERT_EQ(attempt(), "<succeeded>");
        ASSERT_EQ(state(first), "'verified'");
        const auto copy = dest_->messages_in("dst-inbox").back();
        const auto copies = dest_->copies();

        dest_->fail_next("import_message", ProviderError::network("Connection reset"));
        ASSERT_FALSE(transfer_next().has_value());
        if (recognised)
            interposer_->mail_import_existing = dest_->ref(copy.id);

        ASSERT_EQ(attempt(), "<succeeded>");
        EXPECT_EQ(column(second, "present"), "1");
        EXPECT_EQ(state(second), "'verified'");
        EXPECT_EQ(dest_->copies(), copies);
        const auto filed = dest_->messages_in(recognised ? "dst-work" : "dst-inbox");
        const auto held = std::ranges::find(filed, copy.id, &quillmere::testing::StoredMessage::id);
        ASSERT_NE(held, filed.end());
        for (const std::string keyword : {"$Work", "$Other"})
            EXPECT_NE(std::ranges::find(held->meta.keywords, keyword), held->meta.keywords.end())
                << keyword;
    }
}

// An interrupted import may have died before it went out: the copy the next attempt finds (in
// its folder, or by the destination's recognition) is then one the destination held before the
// run, of another reading. Its flags and keywords not being this reading's, it counts as
// present and is brought to them, rather than failing the item as a copy made wrong.
TEST_F(TransferTest, InterruptedImportFindingACopyOfAnotherReadingCountsItAsPresent) {
    for (const bool recognised : {false, true}) {
        SCOPED_TRACE(recognised ? "recognised by the import" : "found in the folder");
        exec("UPDATE runs SET state='completed'");
        interposer_->reset();
        start({inbox(), work()});
        const std::string raw =
            std::string(kMime) + (recognised ? "Recognised.\r\n" : "Found.\r\n");
        const auto held_before = dest_->add_message({recognised ? "dst-work" : "dst-inbox"}, raw,
                                                    message_meta({"$Other"}));
        auto key = list_message({inbox()}, raw);
        const auto copies = dest_->copies();

        dest_->fail_next("import_message", ProviderError::network("Connection reset"));
        ASSERT_FALSE(transfer_next().has_value());
        if (recognised)
            interposer_->mail_import_existing = dest_->ref(held_before);

        ASSERT_EQ(attempt(), "<succeeded>");
        EXPECT_EQ(column(key, "present"), "1");
        EXPECT_EQ(target(key), receipt_json(held_before));
        EXPECT_EQ(dest_->copies(), copies);
        const auto filed = dest_->messages_in("dst-inbox");
        const auto held =
            std::ranges::find(filed, held_before, &quillmere::testing::StoredMessage::id);
        ASSERT_NE(held, filed.end());
        EXPECT_NE(std::ranges::find(held->meta.keywords, "$Work"), held->meta.keywords.end());
    }
}

TEST_F(TransferTest, ImportAnsweringAnotherAccountRecordsNothing) {
    start({inbox()});
    auto key = list_message({inbox()});
    interposer_->mail_import_receipt = ref(3, "foreign");

    EXPECT_EQ(attempt(), "Import returned another account");
    EXPECT_EQ(target(key), "NULL");
    EXPECT_EQ(state(key), "'pending'");
}

TEST_F(TransferTest, EarlierRunsReceiptIsAdoptedInsteadOfImporting) {
    // An earlier run between the same accounts delivered a message and two contacts, one of them
    // into another address book.
    auto book = of_kind(DataKind::Contacts);
    auto second_book = of_kind(DataKind::Contacts, ref(2, "dst-other-book"));
    second_book.key = "contacts:book2";
    second_book.remote.remote_id = "book2";
    dest_->add_address_book("dst-other-book", "Other");
    start({inbox(), book, second_book});
    auto mail_key = list_message({inbox()});
    auto ada = list_resource(book, "ada", card_text("ada"), "ada");
    auto bob = list_resource(second_book, "bob", card_text("bob"), "bob");
    transfer_all();
    auto mail_receipt = target(mail_key);
    auto ada_receipt = target(ada);
    set_run_state("completed");

    // The new run lists the same items; the second address book now goes to the first.
    second_book.target = ref(2, "dst-book");
    start({inbox(), book, second_book});
    list(inbox(), entry(DataKind::Mail, mail_key.substr(std::string_view("mail:").size())));
    list_resource(book, "ada", card_text("ada"), "ada");
    list_resource(second_book, "bob", card_text("bob"), "bob");
    dest_->clear_calls();
    auto copies = dest_->copies();
    transfer_all();

    EXPECT_EQ(dest_->call_count("import_message"), 0u);
    EXPECT_EQ(target(mail_key), mail_receipt);
    EXPECT_EQ(target(ada), ada_receipt);
    EXPECT_EQ(column(mail_key, "present"), "1");
    EXPECT_EQ(column(ada, "present"), "1");
    // A copy in another destination collection is not this item's copy: imported anew.
    EXPECT_EQ(dest_->call_count("import_contact"), 1u);
    EXPECT_EQ(dest_->copies(), copies + 1);
    EXPECT_EQ(column(bob, "present"), "0");
    for (const auto& key : {mail_key, ada, bob})
        EXPECT_EQ(state(key), "'verified'") << key;
}

TEST_F(TransferTest, PauseDuringImportKeepsTheReceiptAndSkipsTheImportLater) {
    start({inbox()});
    auto key = list_message({inbox()});
    interposer_->on_import = [this] { set_run_state("paused"); };

    ASSERT_EQ(attempt(), "<succeeded>");
    EXPECT_EQ(state(key), "'pending'");
    EXPECT_NE(target(key), "NULL");
    EXPECT_EQ(dest_->call_count("fetch_flags_and_headers"), 0u);

    interposer_->on_import = nullptr;
    ok(journal().control(run_, "resume"));
    ASSERT_EQ(attempt(), "<succeeded>");
    EXPECT_EQ(dest_->call_count("import_message"), 1u);
    EXPECT_EQ(dest_->copies(), 1u);
    EXPECT_EQ(state(key), "'verified'");
}

// A message taken up from each state its row may stand in: the state the row is in as each
// import goes out, and once each attempt is over. An import goes out only from a row marked in
// flight just before; a row in flight whose copy arrived, or one with a receipt, is not
// imported again; a receipt whose copy is gone sends the row back to listed, and the attempt
// after that imports it again.
TEST_F(TransferTest, EachAttemptMovesTheRowFromTheStateItWasStagedIn) {
    using S = journal::ItemState;
    struct Attempt {
        std::vector<std::optional<S>> at_imports;
        S after;
    };
    struct Case {
        std::string_view name;
        std::function<void()> arrange;
        S from;
        std::vector<Attempt> attempts;
    };
    std::string key;
    const auto row = [&]() -> std::optional<S> {
        const auto name = state(key);
        if (name.size() < 2)
            return std::nullopt;
        return journal::item_state_of(name.substr(1, name.size() - 2),
                                      column(key, "target IS NOT NULL") == "1",
                                      column(key, "in_flight") == "1");
    };
    const auto remove_copies = [&] {
        for (const auto& copy : dest_->messages_in("dst-inbox"))
            dest_->remove_message(copy.id);
    };
    const auto copy_kept_before_its_read_back = [&] {
        interposer_->on_import = [this] { set_run_state("paused"); };
        ASSERT_EQ(attempt(), "<succeeded>");
        interposer_->on_import = nullptr;
        ok(journal().control(run_, "resume"));
    };
    const Case cases[] = {
        {"listed", [] {}, S::Listed, {{{S::InFlight}, S::Verified}}},
        {"in flight, its copy arrived",
         [&] {
             dest_->lose_answer("import_message");
             EXPECT_FALSE(transfer_next().has_value());
         },
         S::InFlight,
         {{{}, S::Verified}}},
        {"copied", copy_kept_before_its_read_back, S::Copied, {{{}, S::Verified}}},
        {"copied, its copy gone since",
         [&] {
             copy_kept_before_its_read_back();
             remove_copies();
         },
         S::Copied,
         {{{}, S::Listed}, {{S::InFlight}, S::Verified}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        exec("UPDATE runs SET state='completed'");
        interposer_->reset();
        // The same bytes each time: the copy of the case before would be recognised.
        remove_copies();
        start({inbox()});
        key = list_message({inbox()});
        c.arrange();
        ASSERT_EQ(row(), c.from);
        for (std::size_t i = 0; i < c.attempts.size(); ++i) {
            SCOPED_TRACE("attempt " + std::to_string(i + 1));
            std::vector<std::optional<S>> at_imports;
            interposer_->on_import = [&] { at_imports.push_back(row()); };
            (void)transfer_next();
            interposer_->on_import = nullptr;
            EXPECT_EQ(at_imports, c.attempts[i].at_imports);
            EXPECT_EQ(row(), c.attempts[i].after);
        }
    }
}

TEST_F(TransferTest, RunThatStoppedRunningEndsTheAttemptBeforeTheImport) {
    start({inbox()});
    auto key = list_message({inbox()});
    set_run_state("cancelled");

    ASSERT_EQ(attempt(), "<succeeded>");
    EXPECT_EQ(column(key, "size"), std::to_string(kMime.size()));  // staged before the check
    EXPECT_EQ(dest_->calls(), std::vector<std::string>{});
    EXPECT_EQ(state(key), "'pending'");
}

// The run loop reads the next messages from the source while it imports and verifies those
// before them, and hands the messages read ahead to the destination together, all of them at a
// time once they proved small.
// Each message is still read once, and every item's journal steps come in their order: each
// import of a batch is marked in flight as the batch is sent, the item before the batch is
// written verified, nothing after it is staged yet; a reading ahead that fails is done again in
// its turn.
TEST_F(TransferTest, RunImportsTheMessagesReadAheadTogether) {
    constexpr std::size_t kMessages = 8;
    struct Case {
        std::string name;
        bool fail_a_reading_ahead;
        std::size_t reads;
        // Not checked when empty.
        std::vector<std::size_t> batches;
        // A message above the small ones' size, which goes alone.
        std::optional<std::size_t> large{};
    };
    const std::vector<Case> cases = {
        // One message read ahead at first; once it proved small, all the rest.
        {"every reading ahead succeeds", false, kMessages, {1, 1, 6}},
        // The read-ahead knows small messages by now: all ahead from the start; the second
        // message's reading fails and it is read in its turn, at the head of its batch.
        {"a reading ahead fails", true, kMessages + 1, {1, 7}},
        {"a large message", false, kMessages, {}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE runs SET state='completed'");
        start({inbox()});
        std::vector<std::string> keys;
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < kMessages; ++i) {
            texts.push_back(std::string(kMime) + c.name + std::to_string(i));
            if (c.large == i)
                texts.back() += std::string(engine::SourceReadAhead::kSmall, 'x');
            keys.push_back(list_message({inbox()}, texts.back()));
        }
        // The order of the run, with each message's text.
        std::vector<std::size_t> order(kMessages);
        std::iota(order.begin(), order.end(), 0);
        std::ranges::sort(order, [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
        std::ranges::sort(keys);
        listing_done();
        source_->clear_calls();
        const std::size_t copies = dest_->copies();

        // What the journal shows as each batch is sent.
        struct Seen {
            std::size_t size;
            std::string in_flight;
            std::string previous;
            std::string staged_later;
        };
        std::vector<Seen> seen;
        std::size_t sent = 0;
        // Journal writes so far at each batch handed over.
        auto writes = std::make_shared<WriteCounter>();
        journal::set_probe(journal(), writes);
        std::vector<int> writes_at;
        std::optional<std::size_t> handed;
        interposer_->on_batch = [&](std::size_t size) {
            if (writes_at.empty() && c.fail_a_reading_ahead)
                source_->fail_next("fetch_flags", ProviderError::network("Connection reset"));
            writes_at.push_back(writes->count);
            handed = size;
        };
        // As the batch's first import reaches the destination, its request being sent.
        interposer_->on_import = [&] {
            if (handed) {
                const std::size_t size = *std::exchange(handed, std::nullopt);
                const std::size_t first = sent;
                const std::string last = keys[std::min(kMessages, first + size) - 1];
                seen.push_back(Seen{size,
                                    quoted("SELECT group_concat(key) FROM (SELECT key FROM items "
                                           "WHERE run=" +
                                           run_ + " AND in_flight=1 ORDER BY key)"),
                                    first > 0 ? state(keys[first - 1]) : "'verified'",
                                    quoted("SELECT count(*) FROM staged WHERE run=" + run_ +
                                           " AND item>'" + last + "'")});
            }
            ++sent;
        };

        auto outcome = await(engine::run(*context_, run_));
        journal::set_probe(journal(), nullptr);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();
        interposer_->reset();
        // From one batch to the next: its mark as sent, its receipts, its verifications and the
        // next one's staging, however many messages it holds.
        for (std::size_t k = 1; k < writes_at.size(); ++k)
            EXPECT_LE(writes_at[k] - writes_at[k - 1], 4) << "before batch " << k;

        std::vector<std::size_t> sizes;
        std::size_t first = 0;
        for (const auto& batch : seen) {
            SCOPED_TRACE(first);
            sizes.push_back(batch.size);
            std::string members;
            for (std::size_t k = first; k < first + batch.size && k < kMessages; ++k)
                members += (members.empty() ? "" : ",") + keys[k];
            EXPECT_EQ(batch.in_flight, "'" + members + "'");
            EXPECT_EQ(batch.previous, "'verified'");
            EXPECT_EQ(batch.staged_later, "0");
            for (std::size_t k = first; k < first + batch.size && k < kMessages; ++k)
                if (c.large == order[k]) {
                    EXPECT_EQ(batch.size, 1u);
                }
            first += batch.size;
        }
        if (!c.batches.empty()) {
            EXPECT_EQ(sizes, c.batches);
        }
        EXPECT_LT(sizes.size(), kMessages) << "some went together";
        EXPECT_EQ(source_->call_count("fetch_flags"), c.reads);
        for (const auto& key : keys)
            EXPECT_EQ(state(key), "'verified'");
        EXPECT_EQ(quoted("SELECT count(*) FROM staged WHERE run=" + run_), "0");
        EXPECT_EQ(dest_->copies() - copies, kMessages);
    }
}

// A large message is held once as it goes to the destination: what the run keeps to send it
// again after a wait shares its bytes instead of copying them.
TEST_F(TransferTest, ALargeMessageIsHeldOnceAsItGoesUp) {
    constexpr std::size_t kSize = std::size_t{12} << 20;
    start({inbox()});
    std::string text(kMime);
    text += std::string(kSize - text.size() - 2, 'x') + "\r\n";
    const auto key = list_message({inbox()}, std::move(text));
    const std::size_t base = heap_in_use();
    std::optional<std::size_t> held;
    interposer_->on_batch = [&](std::size_t) {
        const std::size_t now = heap_in_use();
        held = now > base ? now - base : 0;
    };

    auto outcome = await(engine::run(*context_, run_));
    interposer_->reset();

    ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();
    EXPECT_EQ(state(key), "'verified'");
    ASSERT_TRUE(held.has_value());
    EXPECT_LT(*held, kSize * 3 / 2) << "held " << *held << " bytes for a message of " << kSize;
}

// An import of a batch that fails fails its item alone, with the text it has when the item is
// imported by itself; the others of the batch are verified.
TEST_F(TransferTest, FailedImportOfABatchFailsItsItemAlone) {
    constexpr std::size_t kMessages = 6;
    const ProviderError refusal =
        ProviderError::protocol("Server refused the message (invalidEmail: Bare newlines)");
    std::vector<std::string> texts;
    for (bool together : {false, true}) {
        SCOPED_TRACE(together);
        context_->read_ahead = together ? std::make_shared<engine::SourceReadAhead>() : nullptr;
        exec("UPDATE runs SET state='completed'");
        start({inbox()});
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < kMessages; ++i)
            keys.push_back(list_message(
                {inbox()},
                std::string(kMime) + "refused" + std::to_string(together) + std::to_string(i)));
        std::ranges::sort(keys);
        listing_done();
        // The fourth message imported is refused, nothing stored: in the batch of the last
        // four, its second.
        std::size_t imported = 0;
        std::size_t largest = 0;
        interposer_->on_import = [&] {
            if (++imported == 4)
                dest_->fail_next("import_message", refusal);
        };
        interposer_->batch_answers = [&](auto& answers) {
            largest = std::max(largest, answers.size());
        };
        auto outcome = await(engine::run(*context_, run_));
        ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();
        interposer_->reset();

        EXPECT_EQ(largest, together ? 4u : 1u);
        for (std::size_t i = 0; i < kMessages; ++i)
            EXPECT_EQ(state(keys[i]), i == 3 ? "'failed'" : "'verified'") << i;
        texts.push_back(column(keys[3], "error"));
    }
    context_->read_ahead = std::make_shared<engine::SourceReadAhead>();
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_NE(texts[0].find("Server refused the message"), std::string::npos) << texts[0];
}

// An import of a batch that went out and came back with an answer that does not read may be
// stored all the same: it is looked for before it fails, and found, it is verified without a
// second copy. A refused one (above) is looked for the same way, in vain, and fails.
TEST_F(TransferTest, ImportOfABatchFailingAfterItWentOutIsLookedForBeforeItFails) {
    constexpr std::size_t kMessages = 6;
    dest_->set_recognises_copies(false);
    start({inbox()});
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < kMessages; ++i)
        keys.push_back(list_message({inbox()}, std::string(kMime) + "unread" + std::to_string(i)));
    listing_done();
    const std::size_t copies = dest_->copies();
    bool garbled = false;
    interposer_->batch_answers = [&](auto& answers) {
        if (answers.size() < 3 || garbled)
            return;
        garbled = true;
        answers[1] = std::unexpected(ProviderError::protocol("Answer does not read"));
    };
    auto outcome = await(engine::run(*context_, run_));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();
    ASSERT_TRUE(garbled);

    for (const auto& key : keys)
        EXPECT_EQ(state(key), "'verified'") << key;
    EXPECT_EQ(dest_->copies() - copies, kMessages);
    ASSERT_EQ(interposer_->searches.size(), 1u);
    EXPECT_EQ(interposer_->searches.front().size(), 1u);
    interposer_->reset();
}

// A batch whose answer is lost after the destination stored it leaves every import of it in
// flight: the run waits, and the next attempt finds each copy by its fingerprint instead of
// importing it again.
TEST_F(TransferTest, LostAnswerOfABatchIsSettledWithoutASecondImport) {
    constexpr std::size_t kMessages = 6;
    start({inbox()});
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < kMessages; ++i)
        keys.push_back(list_message({inbox()}, std::string(kMime) + "lost" + std::to_string(i)));
    std::ranges::sort(keys);
    listing_done();
    const std::size_t copies = dest_->copies();
    const std::size_t imports = dest_->call_count("import_message");
    bool lost = false;
    std::string in_flight;
    interposer_->batch_answers = [&](auto& answers) {
        if (lost || answers.size() < 3)
            return;
        lost = true;
        in_flight = quoted("SELECT count(*) FROM items WHERE run=" + run_ + " AND in_flight=1");
        for (auto& answer : answers)
            answer = std::unexpected(ProviderError::network("Connection reset"));
    };
    auto outcome = await(engine::run(*context_, run_));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();
    interposer_->reset();

    ASSERT_TRUE(lost);
    // Marked before the batch went out: the four of it.
    EXPECT_EQ(in_flight, "4");
    for (const auto& key : keys)
        EXPECT_EQ(state(key), "'verified'");
    EXPECT_EQ(dest_->copies() - copies, kMessages);
    EXPECT_EQ(dest_->call_count("import_message") - imports, kMessages);
}

// Stops the journal from a chosen moment on, as if the program had been killed there: every
// later operation answers WorkerStopped.
struct JournalStop final : journal::JournalProbe {
    bool stopped = false;
    bool admit() override { return !stopped; }
    void wrote() override {}
};

// A folder of same-size messages, as notifications are, whose batch of 50 is interrupted: its
// answer lost after the destination stored it (the run waits and goes on), the program killed
// with that import sent and unanswered, or killed during its uploads, before it was sent. Every
// message arrives once and none fails. The batch's messages are looked for in one search that
// reads each copy of the folder once, and no copy is read more than twice in the whole run; an
// import that never went out is not looked for at all.
TEST_F(TransferTest, InterruptedBatchOfSameSizeMessagesIsLookedForInOneSearch) {
    constexpr std::size_t kMessages = 120;
    enum class Stop : std::uint8_t { AnswerLost, KilledUnanswered, KilledUploading };
    struct Case {
        std::string name;
        Stop stop;
        // The probes of the one search; none when no search is made.
        std::size_t probes;
        // The search hands over the copies it read.
        bool copies = false;
    };
    const std::vector<Case> cases = {
        {"answer lost", Stop::AnswerLost, 50},
        {"killed with the import sent", Stop::KilledUnanswered, 50},
        {"killed with the import sent, copies read by the search", Stop::KilledUnanswered, 50,
         true},
        {"killed during the uploads", Stop::KilledUploading, 0},
    };
    dest_->set_recognises_copies(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE runs SET state='completed'");
        interposer_->reset();
        context_->read_ahead = std::make_shared<engine::SourceReadAhead>();
        start({inbox()});
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < kMessages; ++i)
            keys.push_back(
                list_message({inbox()}, std::string(kMime) + fmt::format("{} {:03}", run_, i)));
        listing_done();
        const std::size_t copies = dest_->copies();
        auto stop = std::make_shared<JournalStop>();
        journal::set_probe(journal(), stop);
        bool interrupted = false;
        interposer_->on_batch = [&](std::size_t size) {
            if (size == engine::SourceReadAhead::kItems && !interrupted &&
                c.stop == Stop::KilledUploading) {
                interrupted = true;
                stop->stopped = true;
            }
        };
        interposer_->batch_answers = [&](auto& answers) {
            if (answers.size() != engine::SourceReadAhead::kItems || interrupted)
                return;
            interrupted = true;
            for (auto& answer : answers)
                answer = std::unexpected(ProviderError::network("Connection reset"));
            stop->stopped = c.stop == Stop::KilledUnanswered;
        };
        std::optional<RunActivity::Snapshot> checking;
        interposer_->on_search = [&] { checking = context_->activity->now(); };
        interposer_->search_reads_copies = c.copies;

        auto outcome = await(engine::run(*context_, run_));
        ASSERT_TRUE(interrupted);
        if (c.stop != Stop::AnswerLost) {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_NE(outcome.error().get_if<JournalError::WorkerStopped>(), nullptr);
            EXPECT_EQ(quoted("SELECT count(*) FROM items WHERE run=" + run_ + " AND in_flight=1"),
                      c.stop == Stop::KilledUnanswered ? "50" : "0");
            // A fresh process: what it read ahead is gone with the killed one.
            journal::set_probe(journal(), nullptr);
            context_->read_ahead = std::make_shared<engine::SourceReadAhead>();
            outcome = await(engine::run(*context_, run_));
        }
        journal::set_probe(journal(), nullptr);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();

        EXPECT_EQ(ok(journal().run_state(run_)).state, journal::run_state::kCompleted);
        EXPECT_EQ(quoted("SELECT count(*) FROM items WHERE run=" + run_ + " AND state='failed'"),
                  "0");
        for (const auto& key : keys)
            EXPECT_EQ(state(key), "'verified'") << key;
        EXPECT_EQ(dest_->copies() - copies, kMessages);
        ASSERT_EQ(interposer_->searches.size(), c.probes == 0 ? 0u : 1u);
        if (c.probes == 0)
            continue;
        EXPECT_EQ(interposer_->searches.front().size(), c.probes);
        ASSERT_TRUE(checking);
        EXPECT_EQ(*checking, (RunActivity::Snapshot{RunActivity::Kind::Checking, 0, c.probes}));
        EXPECT_FALSE(interposer_->search_downloads.empty());
        for (const auto& [id, reads] : interposer_->search_downloads)
            EXPECT_EQ(reads, 1) << id;
        for (const auto& [id, reads] : interposer_->downloads)
            EXPECT_LE(reads, 2) << id;
        // Every message of the batch was found; a copy the search read is not read again.
        EXPECT_EQ(interposer_->found.size(), c.probes);
        if (c.copies) {
            for (const auto& id : interposer_->found)
                EXPECT_EQ(interposer_->downloads[id], 1) << id;
        }
    }
}

// While a batch is verified, the run's activity counts its messages as they are read back, and
// says nothing once the batch is done. The journal gets a batch's verified items together; the
// counts the window shows, the larger of the journal's and the activity's, move by items.
TEST_F(TransferTest, ActivityAndCountsFollowTheMessagesOfABatchAsTheyAreVerified) {
    constexpr std::size_t kMessages = 8;
    struct Case {
        const char* name;
        // The batches' sizes (see above: the read-ahead knows small messages after the first
        // run).
        std::vector<std::uint64_t> batches;
        std::vector<std::uint64_t> verified_at_read_backs;
    };
    // The item before a batch is written with its staging.
    const std::vector<Case> cases = {
        {"a first run", {1, 1, 6}, {0, 1, 2, 2, 2, 2, 2, 2}},
        {"small messages known", {1, 7}, {0, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE runs SET state='completed'");
        // The source holds this case's messages alone: the run reads its folder again at the end.
        for (const auto& message : source_->messages())
            source_->remove_message(message.id);
        start({inbox()});
        for (std::size_t i = 0; i < kMessages; ++i)
            list_message({inbox()}, std::string(kMime) + c.name + std::to_string(i));
        listing_done();
        // One activity per attempt, as the service gives it.
        context_->activity = std::make_shared<RunActivity>();
        std::vector<RunActivity::Snapshot> seen;
        std::vector<std::uint64_t> verified;
        std::vector<std::uint64_t> shown;
        interposer_->on_download = [&] {
            if (auto now = context_->activity->now())
                seen.push_back(*now);
            verified.push_back(
                std::stoull(quoted("SELECT COALESCE(SUM(verified),0) FROM item_totals "
                                   "WHERE run=" +
                                   run_)));
            const auto counted = context_->activity->counted();
            shown.push_back(std::max(verified.back(), counted ? counted->verified : 0));
        };
        auto outcome = await(engine::run(*context_, run_));
        ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();
        interposer_->reset();

        // Each read-back sees the ones of its batch before it.
        std::vector<RunActivity::Snapshot> expected;
        for (std::uint64_t size : c.batches)
            for (std::uint64_t done = 0; done < size; ++done)
                expected.push_back({RunActivity::Kind::Verifying, done, size});
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(verified, c.verified_at_read_backs);
        EXPECT_EQ(shown, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
        EXPECT_EQ(context_->activity->now(), std::nullopt);
        EXPECT_EQ(quoted("SELECT verified FROM item_totals WHERE run=" + run_),
                  std::to_string(kMessages));
    }
}

// A second run over the same accounts reads back the copies the first one stored: the activity
// counts those found present of those looked at as it goes, and a message new since is
// verified in its own batch's words.
TEST_F(TransferTest, SecondRunCountsTheEarlierCopiesFoundPresent) {
    constexpr std::size_t kEarlier = 3;
    start({inbox()});
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < kEarlier; ++i) {
        auto key = list_message({inbox()}, std::string(kMime) + "earlier" + std::to_string(i));
        ids.push_back(key.substr(std::string_view("mail:").size()));
    }
    listing_done();
    auto first = await(engine::run(*context_, run_));
    ASSERT_TRUE(first.has_value()) << first.error().fmt();
    set_run_state("completed");

    start({inbox()});
    for (const auto& id : ids)
        list(inbox(), entry(DataKind::Mail, id));
    list_message({inbox()}, std::string(kMime) + "new since");
    listing_done();
    std::vector<std::optional<RunActivity::Snapshot>> seen;
    interposer_->on_download = [&] { seen.push_back(context_->activity->now()); };
    auto second = await(engine::run(*context_, run_));
    ASSERT_TRUE(second.has_value()) << second.error().fmt();
    interposer_->reset();

    using Kind = RunActivity::Kind;
    using Shown = std::optional<RunActivity::Snapshot>;
    EXPECT_THAT(
        seen, ::testing::ElementsAre(Shown{}, Shown{{Kind::Present, 1, 1}},
                                     Shown{{Kind::Present, 2, 2}}, Shown{{Kind::Verifying, 0, 1}}));
    EXPECT_EQ(quoted("SELECT already_present FROM item_totals WHERE run=" + run_),
              std::to_string(kEarlier));
}

// The bytes count from the attempt's start, not from the process's; the rate is taken over
// the last window of samples, so that it falls when the line stalls and rises when it moves
// again, and a sample that steps back in time is left out.
TEST(RunActivityTraffic, SinceTheStartAndItsRateOverTheLastSeconds) {
    using namespace std::chrono_literals;
    using Traffic = RunActivity::Traffic;
    struct Step {
        std::chrono::milliseconds at;
        std::uint64_t moved;
        Traffic expected;
    };
    const RunActivity::Clock::time_point zero{};
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"steady line",
         {{1s, 1'001'000, {1'000'000, 1'000'000}},
          {2s, 2'001'000, {2'000'000, 1'000'000}},
          {6s, 6'001'000, {6'000'000, 1'000'000}}}},
        {"a stall brings the rate down, then to nothing",
         {{1s, 1'001'000, {1'000'000, 1'000'000}},
          {4s, 1'001'000, {1'000'000, 250'000}},
          {6s, 1'001'000, {1'000'000, 0}},
          {7s, 1'501'000, {1'500'000, 83'333}}}},
        {"the first poll at once", {{0ms, 1'000, {0, 0}}, {500ms, 251'000, {250'000, 500'000}}}},
        {"a sample from before the last is left out",
         {{2s, 2'001'000, {2'000'000, 1'000'000}}, {1s, 3'001'000, {2'000'000, 1'000'000}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunActivity activity;
        activity.start_traffic(zero, 1'000);
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.at.count());
            EXPECT_EQ(activity.traffic(zero + step.at, step.moved), step.expected);
        }
    }
}

}  // namespace
}  // namespace quillmere::migration::testing
