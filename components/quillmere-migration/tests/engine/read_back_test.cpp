// Reading a copied item back: byte and metadata checks for mail, folder membership repair,
// content comparison, the one calendar rewrite, and a copy that is gone.
#include "engine/transfer_fixture.hpp"
#include "quillmere/migration/verify/compare_content.hpp"

namespace quillmere::migration::testing {
namespace {

using contracts::provider::ProviderError;
using verify::kContentDiffers;

// Compared as a whole with the text attempt() returns, as is the constant below, so a change of
// wording in the engine has to be repeated here.
constexpr std::string_view kMimeDiffers =
    "Destination MIME differs from the source; original retained";
constexpr std::string_view kMetaDiffers =
    "Destination message metadata differs from the source; original retained";

// Puts a copy at the fake destination and a receipt for it in the journal, so that an attempt
// begins with the read-back and sends no import. The tests that need a real import leave out
// receive().
class ReadBackTest : public TransferTest {
  protected:
    // Records `receipt` on the next pending item, as an earlier attempt would have.
    void receive(model::RemoteRef receipt, bool present = false) {
        // The tests list one item and settle it before listing the next, so the next pending item
        // is the one just listed. `present` tells a copy the destination already held (true) from
        // one an earlier attempt imported (false); the engine repairs flags and keywords only on
        // the former.
        auto item = pending();
        item.target = std::move(receipt);
        item.present = present;
        ok(journal().record_receipt(run_, item));
    }
    // A verified item after success; otherwise a pending one, which is then taken out of the
    // pending ones as the run loop does with a failed item.
    void expect_settled(const std::string& key, const std::string& outcome) {
        if (outcome == "<succeeded>") {
            EXPECT_EQ(state(key), "'verified'");
            return;
        }
        EXPECT_EQ(state(key), "'pending'");
        // Without this the failed item would stay pending and the next case's receive() and
        // attempt() could pick it up instead of their own item.
        ok(journal().finish_item(run_, key, "set aside"));
    }
};

TEST_F(ReadBackTest, MailMustComeBackWithTheSameBytesAndMetadata) {
    using namespace std::chrono;
    // `change` alters what the destination holds; the source message stays as the fixture makes
    // it.
    struct Case {
        std::string name;
        std::function<void(std::string& raw, contracts::model::MessageMeta& meta)> change;
        std::string outcome;
    };
    // Flipping the lowest bit of the middle byte keeps the size the same, so only a comparison of
    // content can notice it. Received times may differ by 700 ms but not by a full second.
    // Keywords are compared without regard to ASCII case and in one direction: the copy may hold
    // more than the source, never less.
    const std::vector<Case> cases = {
        {"identical", [](auto&, auto&) {}, "<succeeded>"},
        {"one byte differs", [](std::string& raw, auto&) { raw[raw.size() / 2] ^= 1; },
         std::string(kMimeDiffers)},
        {"received time differs in its fraction",
         [](auto&, auto& meta) { meta.received_at += milliseconds(700); }, "<succeeded>"},
        {"received time differs by a second",
         [](auto&, auto& meta) { meta.received_at += seconds(1); }, std::string(kMetaDiffers)},
        {"keyword differs in ASCII case", [](auto&, auto& meta) { meta.keywords = {"$WORK"}; },
         "<succeeded>"},
        {"destination holds one keyword more",
         [](auto&, auto& meta) {
             // The extra keyword stands before the shared one, so a comparison by position or by
             // number of keywords would fail this case.
             meta.keywords = {"Later", "$work"};
         },
         "<succeeded>"},
        {"source keyword missing", [](auto&, auto& meta) { meta.keywords = {"$Home"}; },
         std::string(kMetaDiffers)},
        {"flag differs", [](auto&, auto& meta) { meta.flags.flagged = true; },
         std::string(kMetaDiffers)},
    };
    // One run serves all the cases, which is why each of them has to end with its item settled.
    start({inbox()});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string raw(kMime);
        auto meta = message_meta();
        c.change(raw, meta);
        auto copy = dest_->add_message({"dst-inbox"}, raw, meta);
        auto key = list_message({inbox()});
        receive(ref(2, copy));
        // Adding the copy and listing the message are setup; from here the call log holds only
        // what the attempt does.
        dest_->clear_calls();

        EXPECT_EQ(attempt(), c.outcome);
        // The exact list also rules out an import, a correction and a second read, for the failing
        // cases as well as the passing ones.
        EXPECT_EQ(dest_->calls(), std::vector<std::string>{"fetch_flags_and_headers"});
        // Neither side is corrected, and the receipt stays whatever the outcome.
        EXPECT_EQ(target(key), receipt_json(copy));
        // Copies of earlier cases stay in the folder, so the one added by this case is the last.
        EXPECT_EQ(dest_->messages_in("dst-inbox").back().meta, meta);
        expect_settled(key, c.outcome);
    }
}

// A copy the destination already held (the same bytes of another source message, read at
// another moment) may carry other flags and keywords: it is brought to this item's and checked
// again. Its received time cannot be changed and still fails the item.
TEST_F(ReadBackTest, CopyAlreadyPresentIsBroughtToTheSourcesFlagsAndKeywords) {
    using namespace std::chrono;
    // `change` alters the copy's metadata before the attempt, and `arrange` sets up a fault at the
    // destination. The expected calls differ by case because a repair adds a write and a second
    // read.
    struct Case {
        std::string name;
        std::function<void(contracts::model::MessageMeta& meta)> change;
        std::function<void(FakeAccount&)> arrange;
        std::string outcome;
        std::vector<std::string> calls;
    };
    const std::vector<std::string> read = {"fetch_flags_and_headers"};
    const std::vector<std::string> keywords = {"fetch_flags_and_headers", "set_keywords",
                                               "fetch_flags_and_headers"};
    const auto nothing = [](FakeAccount&) {};
    // A repair counts only once a second read confirms it, hence read, write, read. A wrong
    // received time stops after the first read with nothing written, and a refused write stops
    // before the second read and hands on the destination's own error.
    const std::vector<Case> cases = {
        {"keyword missing", [](auto& meta) { meta.keywords = {"$Home"}; }, nothing, "<succeeded>",
         keywords},
        {"flag differs",
         [](auto& meta) { meta.flags.flagged = true; },
         nothing,
         "<succeeded>",
         {"fetch_flags_and_headers", "set_flags", "fetch_flags_and_headers"}},
        {"received time differs by a second", [](auto& meta) { meta.received_at += seconds(1); },
         nothing, std::string(kMetaDiffers), read},
        {"destination refuses the keyword",
         [](auto& meta) { meta.keywords = {"$Home"}; },
         [](FakeAccount& d) { d.fail_next("set_keywords", ProviderError::protocol("No")); },
         ProviderError::protocol("No").message(),
         {"fetch_flags_and_headers", "set_keywords"}},
    };
    start({inbox()});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto copy_meta = message_meta();
        c.change(copy_meta);
        auto copy = dest_->add_message({"dst-inbox"}, std::string(kMime), copy_meta);
        auto key = list_message({inbox()});
        // The `true` is what permits the repair: in the test above, the same flag difference on a
        // receipt without it fails the item and leaves the copy as it was.
        receive(ref(2, copy), true);
        c.arrange(*dest_);
        dest_->clear_calls();

        EXPECT_EQ(attempt(), c.outcome);
        EXPECT_EQ(dest_->calls(), c.calls);
        EXPECT_EQ(target(key), receipt_json(copy));
        if (c.outcome == "<succeeded>") {
            // Flags have to end up equal, but keywords only have to include the source's. A copy
            // that came with "$Home" may keep it beside the ones that were added.
            const auto held = dest_->messages_in("dst-inbox").back().meta;
            EXPECT_EQ(held.flags, message_meta().flags);
            for (const auto& keyword : message_meta().keywords) {
                EXPECT_NE(std::ranges::find(held.keywords, keyword), held.keywords.end());
            }
        }
        expect_settled(key, c.outcome);
    }
}

TEST_F(ReadBackTest, MessageOfTwoSourceFoldersIsImportedOnceAndAddedToTheSecondFolder) {
    struct Case {
        std::string name;
        std::function<void(Interposer&, FakeAccount&)> arrange;
        std::string outcome;
    };
    // All three faults strike after the import, while the second folder is being added or checked.
    // An accepted copy request is not taken as proof: with copy_files_nothing the call succeeds,
    // and only reading the folder shows that the message is not there.
    const std::vector<Case> cases = {
        {"second folder gets the message", [](Interposer&, FakeAccount&) {}, "<succeeded>"},
        {"copy accepted but nothing filed",
         [](Interposer& i, FakeAccount&) { i.copy_files_nothing = true; },
         "Destination folder membership could not be verified"},
        {"copy refused",
         [](Interposer&, FakeAccount& d) {
             d.fail_next("copy_messages", ProviderError::conflict());
         },
         ProviderError::conflict().message()},
        {"folder unreadable",
         [](Interposer&, FakeAccount& d) {
             d.fail_next("fetch_headers", ProviderError::network("Connection reset"));
         },
         ProviderError::network("Connection reset").message()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a run of its own. The one before is closed by hand, because a failing case
        // leaves its item pending and that run would not complete by itself.
        exec("UPDATE runs SET state='completed'");
        start({work(), inbox()});
        // Listed from the second collection first: the collection with the smaller key still wins.
        auto key = list_message({work(), inbox()}, std::string(kMime) + c.name);
        // Clears what the case before set, such as copy_files_nothing, which would otherwise carry
        // over into this one.
        interposer_->reset();
        c.arrange(*interposer_, *dest_);
        dest_->clear_calls();
        // Copies pile up over the cases, so the check below is for one more than before rather
        // than for a fixed number.
        auto before = dest_->messages().size();

        auto result = transfer_next();
        EXPECT_EQ(result ? "<succeeded>" : result.error().fmt(), c.outcome);
        // Holds for the failing cases too: the membership step comes after the import, and its
        // failure neither repeats the import nor removes the copy.
        EXPECT_EQ(dest_->call_count("import_message"), 1u);
        auto messages = dest_->messages();
        ASSERT_EQ(messages.size(), before + 1);
        EXPECT_EQ(messages.back().folders.front(), "dst-inbox");
        if (result) {
            EXPECT_EQ(dest_->call_count("copy_messages"), 1u);
            EXPECT_EQ(dest_->call_count("fetch_headers"), 1u);
            EXPECT_EQ(messages.back().folders, (std::vector<std::string>{"dst-inbox", "dst-work"}));
            EXPECT_EQ(state(key), "'verified'");
        } else {
            // Only errors that carry a provider step are checked for its name; the outcome text
            // above has already been compared for every case.
            const auto* step = result.error().get_if<JournalError::ProviderStep>();
            if (step) {
                EXPECT_EQ(step->operation, "membership");
            }
            EXPECT_EQ(state(key), "'pending'");
            // The item stays pending but keeps its receipt, so a later attempt can go on from the
            // existing copy instead of importing the message again.
            EXPECT_NE(target(key), "NULL");
        }
    }
}

// A provider whose import check read the copy back hands that reading over: the engine
// compares it as its own read-back and reads nothing more unless something is to be repaired.
TEST_F(ReadBackTest, CopyReadByTheImportIsComparedWithoutReadingItAgain) {
    // `change` edits the reading that the import hands over, not the message stored at the
    // destination. A case that fails therefore shows that the engine judged the reading it was
    // given.
    struct Case {
        std::string name;
        std::function<void(cp::DigestWithFolders&)> change;
        std::string outcome;
        // The destination's calls after the import and the interposer's one read.
        std::vector<std::string> calls;
    };
    const std::vector<std::string> membership = {"copy_messages", "fetch_headers"};
    // Digest and size are checked separately: each case alters one and leaves the other, and
    // either is enough to fail the item before any membership call. In the last case the reading
    // already names dst-work, so the engine neither copies the message there nor reads that
    // folder, and the list of further calls is empty.
    const std::vector<Case> cases = {
        {"as read", [](cp::DigestWithFolders&) {}, "<succeeded>", membership},
        {"bytes differ",
         [](cp::DigestWithFolders& c) { c.digest[0] ^= 1; },
         std::string(kMimeDiffers),
         {}},
        {"size differs",
         [](cp::DigestWithFolders& c) { c.size += 1; },
         std::string(kMimeDiffers),
         {}},
        {"flag differs",
         [](cp::DigestWithFolders& c) { c.message.flags.flagged = true; },
         std::string(kMetaDiffers),
         {}},
        {"second folder already holds it",
         [](cp::DigestWithFolders& c) { c.folders.push_back(ref(2, "dst-work")); },
         "<succeeded>",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE runs SET state='completed'");
        start({work(), inbox()});
        // The case's name is appended to the bytes, so each case lists a message whose content
        // differs from the copies left by the cases before it.
        auto key = list_message({work(), inbox()}, std::string(kMime) + c.name);
        interposer_->reset();
        interposer_->copy_at_import = c.change;
        dest_->clear_calls();

        auto result = transfer_next();
        EXPECT_EQ(result ? "<succeeded>" : result.error().fmt(), c.outcome);
        auto calls = dest_->calls();
        // Guards the two indexed reads and the begin() + 2 below, which need at least two calls in
        // the log.
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[0], "import_message");
        EXPECT_EQ(calls[1], "fetch_flags_and_headers");
        EXPECT_EQ(std::vector<std::string>(calls.begin() + 2, calls.end()), c.calls);
        // The import is told every destination folder the message belongs in, so that its reading
        // can report which of them hold the copy. The inbox comes first although Work was listed
        // first.
        EXPECT_EQ(interposer_->read_back_candidates,
                  (std::vector<model::RemoteRef>{ref(2, "dst-inbox"), ref(2, "dst-work")}));
        EXPECT_NE(target(key), "NULL");
        expect_settled(key, c.outcome);
    }
}

// Unlike mail, these kinds are not compared byte by byte, and unlike calendar events a difference
// is only reported: the item fails and the destination is left alone.
TEST_F(ReadBackTest, ContactsAndTasksCompareByNormalisedContentAndAreNeverRewritten) {
    struct Case {
        std::string name;
        DataKind kind;
        std::string source;
        std::string exported;
        std::string outcome;
    };
    const std::string card = card_text("ada");
    // The second card has TEL before FN and gains PRODID and REV, yet counts as equal, while one
    // changed digit group in TEL does not. Text that cannot be parsed at all gives the parser's
    // error rather than the "content differs" outcome, so the two causes stay apart in the report.
    const std::vector<Case> cases = {
        {"same card", DataKind::Contacts, card, card, "<succeeded>"},
        {"lines reordered, REV and PRODID added", DataKind::Contacts, card,
         "BEGIN:VCARD\r\nVERSION:4.0\r\nPRODID:-//Server//EN\r\nTEL:+31 20 555 0101\r\nFN:Ada\r\n"
         "UID:ada\r\nREV:20260101T000000Z\r\nEND:VCARD\r\n",
         "<succeeded>"},
        {"TEL differs", DataKind::Contacts, card, card_text("ada", "+31 20 555 0199"),
         std::string(kContentDiffers)},
        {"export is no vCard", DataKind::Contacts, card, "garbage",
         ProviderError::protocol("Invalid vCard").message()},
        {"same task", DataKind::Tasks, task_text("t"), task_text("t"), "<succeeded>"},
        {"task differs", DataKind::Tasks, task_text("t"), task_text("t2"),
         std::string(kContentDiffers)},
    };
    start({of_kind(DataKind::Contacts), of_kind(DataKind::Tasks)});
    // Gives each resource its own source id (r0, r1 and so on), as the four contact cases share
    // the UID "ada".
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto collection = of_kind(c.kind);
        auto copy = c.kind == DataKind::Contacts ? dest_->add_contact("dst-book", "ada", c.exported)
                                                 : dest_->add_task("dst-tasks", c.exported);
        std::optional<std::string> uid;
        if (c.kind == DataKind::Contacts)
            uid = "ada";
        auto key = list_resource(collection, "r" + std::to_string(n++), c.source, uid);
        // The third argument is the copy's revision. A rewrite changes it, as the calendar repair
        // below shows by going from "1" to "2" under the same id.
        receive(ref(2, copy, "1"));
        dest_->clear_calls();

        EXPECT_EQ(attempt(), c.outcome);
        EXPECT_EQ(dest_->calls().size(), 1u);  // the export, and nothing written
        expect_settled(key, c.outcome);
    }
}

TEST_F(ReadBackTest, EventImportedByThisAttemptIsNotRewritten) {
    start({of_kind(DataKind::Calendar)});
    auto key = list_resource(of_kind(DataKind::Calendar), "e", event_text("ev"), "ev");
    // The destination stores one line more than it was sent, so the read-back right after the
    // import finds a difference.
    dest_->set_import_transform([](std::string text) { return text + "X-SERVER-NOTE:moved\r\n"; });

    EXPECT_EQ(attempt(), kContentDiffers);
    // The attempt that imported the event only reports the difference. The rewrite is left to a
    // later attempt, which finds the receipt kept here; CalendarRepairTest starts from that state.
    EXPECT_EQ(dest_->call_count("update_event_checked"), 0u);
    EXPECT_EQ(state(key), "'pending'");
    EXPECT_NE(target(key), "NULL");
}

// An event this application imported whose destination copy no longer reads back as staged;
// the next attempt holds the receipt from the start.
class CalendarRepairTest : public ReadBackTest {
  protected:
    // Reaches the starting state through a real import, not through receive(): the first attempt
    // stores an altered copy and fails, leaving the item pending with a receipt at revision "1"
    // that is not marked as already present. The transform is then taken away and the call log
    // emptied, so the tests see only the repair.
    void SetUp() override {
        ReadBackTest::SetUp();
        start({of_kind(DataKind::Calendar)});
        key_ = list_resource(of_kind(DataKind::Calendar), "e", event_text("ev"), "ev");
        dest_->set_import_transform(
            [](std::string text) { return text + "X-SERVER-NOTE:moved\r\n"; });
        ASSERT_EQ(attempt(), kContentDiffers);
        dest_->set_import_transform(nullptr);
        copy_ = dest_->items_in("dst-cal").at(0).id;
        ASSERT_EQ(target(key_), receipt_json(copy_, "1"));
        dest_->clear_calls();
    }
    // The item's key in the journal; copy_ is the event's id at the destination, which a repair
    // has to keep.
    std::string key_;
    std::string copy_;
};

TEST_F(CalendarRepairTest, EventIsRewrittenOnConditionAndVerified) {
    ASSERT_EQ(attempt(), "<succeeded>");
    EXPECT_EQ(dest_->calls(),
              (std::vector<std::string>{"export_event", "update_event_checked", "export_event"}));
    EXPECT_EQ(dest_->items_in("dst-cal").at(0).text, event_text("ev"));
    // Same id, new revision: the event was changed in place and the receipt follows it. With
    // copies() still at 1, nothing was imported a second time.
    EXPECT_EQ(target(key_), receipt_json(copy_, "2"));
    EXPECT_EQ(state(key_), "'verified'");
    EXPECT_EQ(dest_->copies(), 1u);
}

TEST_F(CalendarRepairTest, RepairThatCannotBeDoneOrProvenLeavesTheFirstReceipt) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string failure;
        std::size_t updates;  // checked updates that reached the destination or the interposer
    };
    // An engaged update_answer makes the interposer answer the update itself; an empty reference
    // inside it means that no conditional update was possible. The first error then stands, be it
    // differing content or the unreadable export. A protocol error on export still leads to a
    // repair attempt, while a network error says nothing about the copy and leads to none.
    const std::vector<Case> cases = {
        {"no conditional update",
         [this] { interposer_->update_answer.emplace(std::optional<model::RemoteRef>()); },
         std::string(kContentDiffers), 1},
        {"update answers another event",
         [this] {
             interposer_->update_answer.emplace(
                 std::optional<model::RemoteRef>(ref(2, "another", "2")));
         },
         "Calendar repair changed the destination identity", 1},
        {"event changed meanwhile",
         [this] { dest_->fail_next("update_event_checked", ProviderError::conflict()); },
         ProviderError::conflict().message(), 1},
        {"receipt names a copy that was already there",
         [this] { exec("UPDATE items SET present=1"); }, std::string(kContentDiffers), 0},
        {"export unreadable is repaired too",
         [this] {
             dest_->fail_next("export_event", ProviderError::protocol("Bad calendar data"));
             interposer_->update_answer.emplace(std::optional<model::RemoteRef>());
         },
         ProviderError::protocol("Bad calendar data").message(), 1},
        {"export offline is not repaired",
         [this] { dest_->fail_next("export_event", ProviderError::network("Connection reset")); },
         ProviderError::network("Connection reset").message(), 0},
    };
    // All cases use the one item from SetUp. This works because every failure leaves it pending
    // with the first receipt, which is also what the end of the loop checks.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        interposer_->reset();
        // Undoes the case that marks the receipt as already present, which would otherwise keep
        // the cases after it from trying any update.
        exec("UPDATE items SET present=0");
        c.arrange();
        dest_->clear_calls();

        EXPECT_EQ(attempt(), c.failure);
        // An update answered by the interposer does not reach the destination's call log, so the
        // two counts are added. A checked update refused by the destination gives 1 + 0, an
        // intercepted one 0 + 1.
        EXPECT_EQ(dest_->call_count("update_event_checked") +
                      static_cast<std::size_t>(interposer_->intercepted_updates),
                  c.updates);
        EXPECT_EQ(target(key_), receipt_json(copy_, "1"));
        EXPECT_EQ(state(key_), "'pending'");
    }
}

TEST_F(ReadBackTest, CopyGoneFromTheDestinationLosesItsReceiptAndIsImportedOnRetry) {
    struct Case {
        DataKind kind;
        std::string text;
        std::optional<std::string> uid;
    };
    const std::vector<Case> cases = {
        {DataKind::Mail, std::string(kMime), std::nullopt},
        {DataKind::Calendar, event_text("ev-gone"), "ev-gone"},
        {DataKind::Contacts, card_text("card-gone"), "card-gone"},
        {DataKind::Tasks, task_text("todo-gone"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(model::data_kind_text(c.kind)));
        exec("UPDATE runs SET state='completed'");
        start({of_kind(c.kind)});
        auto key = c.kind == DataKind::Mail ? list_message({inbox()})
                                            : list_resource(of_kind(c.kind), "x", c.text, c.uid);
        // No copy with the id "gone" was ever added, so the read-back finds nothing under the
        // receipt.
        receive(ref(2, "gone", "1"));
        dest_->clear_calls();

        auto result = transfer_next();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().fmt(), "Item not found");
        const auto* step = result.error().get_if<JournalError::ProviderStep>();
        ASSERT_NE(step, nullptr);
        EXPECT_EQ(step->operation, "verify");
        EXPECT_EQ(dest_->call_count("update_event_checked"), 0u);
        // With the receipt and its mark cleared, the item is back to the state before any import;
        // a receipt left here would send the retry after the same lost copy.
        EXPECT_EQ(target(key), "NULL");
        EXPECT_EQ(column(key, "present"), "0");

        // The run loop fails the item; the user retries the failed items.
        ok(journal().finish_item(run_, key, result.error().fmt()));
        ok(journal().control(run_, "retry_failed"));
        ASSERT_EQ(attempt(), "<succeeded>");
        EXPECT_EQ(state(key), "'verified'");
        EXPECT_NE(target(key), receipt_json("gone", "1"));
    }
}

// A copy can only be known gone while the collection it was put in is still listed; a folder,
// calendar, address book or task list that is gone (or not visible just now) is no proof.
TEST_F(ReadBackTest, MissingDestinationCollectionKeepsTheReceipt) {
    struct Case {
        DataKind kind;
        std::string collection;
        std::string text;
    };
    // Mail needs no text here, as its message is listed with the fixture's default content.
    const std::vector<Case> cases = {
        {DataKind::Mail, "dst-inbox", ""},
        {DataKind::Calendar, "dst-cal", event_text("kept")},
        {DataKind::Contacts, "dst-book", card_text("kept")},
        {DataKind::Tasks, "dst-tasks", task_text("kept")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(model::data_kind_text(c.kind)));
        exec("UPDATE runs SET state='completed'");
        start({of_kind(c.kind)});
        auto key = c.kind == DataKind::Mail ? list_message({inbox()})
                                            : list_resource(of_kind(c.kind), "x", c.text, "kept");
        receive(ref(2, "copy", "1"));
        dest_->remove_collection(c.collection);

        auto result = transfer_next();
        ASSERT_FALSE(result.has_value());
        // The error is the same as for a copy that is really gone; only the receipt, kept here and
        // dropped there, tells the two apart.
        EXPECT_EQ(result.error().fmt(), "Item not found");
        EXPECT_EQ(target(key), receipt_json("copy", "1"));
        dest_->add_collection_back(c.kind, c.collection);
    }
}

TEST_F(ReadBackTest, ReadBackThatCannotReachTheDestinationKeepsTheReceipt) {
    start({of_kind(DataKind::Contacts)});
    auto key = list_resource(of_kind(DataKind::Contacts), "c", card_text("c"), "c");
    dest_->fail_next("export_contact", ProviderError::network("Connection reset"));

    auto result = transfer_next();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().provider_error()->kind(), ProviderError::Kind::Network);
    auto receipt = target(key);
    EXPECT_NE(receipt, "NULL");

    ASSERT_EQ(attempt(), "<succeeded>");
    EXPECT_EQ(target(key), receipt);
    // The call log is not emptied between the attempts, so this counts both: the second one only
    // read the copy again.
    EXPECT_EQ(dest_->call_count("import_contact"), 1u);
}

}  // namespace
}  // namespace quillmere::migration::testing
