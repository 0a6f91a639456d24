/*
 * Tests single steps of the transfer engine: one try of an item, the settling of a job, the
 * reading of a stored plan and the choice of the sentence shown for a failure. The tests with a
 * fixture build a job, set its rows by raw SQL or bend what the destination answers, call one
 * engine function and read the states back from the store. The plan and sentence tests need no
 * accounts and work on plain values. Loops run their cases inside one fixture object, so a case
 * cancels its job and settles it before the next one sets up its accounts.
 */
#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace quillmere::transfer::testing {
namespace {

using contracts::provider::MessageHeader;
using PE = contracts::provider::ProviderError;
using store::transfers::JobItemStep;

// One try of a copy's only item, on a destination that may bend its answers.
class Verification : public EngineTest {
  protected:
    // Loads the journal entry anew on each call, so SQL edits made to the item between two tries
    // are what the next try sees. The sequence number is fixed at 0, which is why these jobs hold
    // a single item.
    TransferResult<void> try_item(std::int64_t job_id) {
        auto entry = await(lib::load_journal(context(), job_id, 0));
        EXPECT_TRUE(entry.has_value());
        // The list of sources is left empty although the job has an item. This call takes just the
        // target from the plan, and what it needs to know of the item has to come from the journal
        // entry or the store.
        store::records::TransferPlan target{
            .version = 1,
            .target = RemoteRef{lid(dst_), "Dest", std::nullopt},
            .sources = {},
        };
        return await(
            lib::transfer_message(context(), *entry, target, source, destination, job_id, false));
    }
};

// Each case bends at most one kind of answer, the listed headers or the fetched bytes, and names
// the error that must follow. Cases without an error show which differences are tolerated.
TEST_F(Verification, DestinationCopyChecks) {
    struct Case {
        const char* name;
        AccountKind kind;
        // A null function leaves that answer as it is; the loop tests both for null before it
        // installs them.
        std::function<void(std::vector<MessageHeader>&)> headers;
        std::function<void(contracts::support::Bytes&)> content;
        std::optional<PE> error;  // none: verified and done
    };
    // Adds two bytes to each listed size while the content stays right. IMAP is held to its listed
    // size and fails, while EWS, Graph and Gmail pass with the same listing.
    const auto size_plus_two = [](std::vector<MessageHeader>& h) {
        for (auto& one : h)
            one.size += 2;
    };
    // The fetched content is judged apart from the listing. Growing it to 104,857,601 bytes, one
    // more than 100 * 1024 * 1024, is a size error even on EWS, where a listed size two off
    // passes. Flipping the lowest bit of the fourth octet from the end keeps the length, so the
    // fingerprint has to catch it. A message listed twice ends like one not listed, so one match
    // exactly is required. Folder id and message id must agree, but the folder's remote_rev may
    // differ.
    const std::vector<Case> cases = {
        {"size off by two, IMAP", AccountKind::Imap, size_plus_two, nullptr,
         PE::protocol("Destination size mismatch")},
        {"size off by two, EWS", AccountKind::ExchangeEws, size_plus_two, nullptr, std::nullopt},
        {"size off by two, Graph", AccountKind::MicrosoftGraph, size_plus_two, nullptr,
         std::nullopt},
        {"size off by two, Gmail", AccountKind::Gmail, size_plus_two, nullptr, std::nullopt},
        {"104,857,601 bytes, EWS", AccountKind::ExchangeEws, nullptr,
         [](contracts::support::Bytes& raw) { raw.resize(104'857'601, 'x'); },
         PE::protocol("Destination size mismatch")},
        {"one octet changed", AccountKind::Tarvexo, nullptr,
         [](contracts::support::Bytes& raw) { raw[raw.size() - 4] ^= 1; },
         PE::protocol("Destination fingerprint mismatch")},
        {"one octet changed, EWS", AccountKind::ExchangeEws, nullptr,
         [](contracts::support::Bytes& raw) { raw[raw.size() - 4] ^= 1; },
         PE::protocol("Destination fingerprint mismatch")},
        {"listed twice", AccountKind::Tarvexo,
         [](std::vector<MessageHeader>& h) { h.push_back(h.front()); }, nullptr, PE::not_found()},
        {"not listed", AccountKind::Tarvexo, [](std::vector<MessageHeader>& h) { h.clear(); },
         nullptr, PE::not_found()},
        {"in another folder", AccountKind::Tarvexo,
         [](std::vector<MessageHeader>& h) { h.front().folder.remote_id = "Other"; }, nullptr,
         PE::protocol("Destination ownership or membership mismatch")},
        {"another message", AccountKind::Tarvexo,
         [](std::vector<MessageHeader>& h) { h.front().remote.remote_id += "x"; }, nullptr,
         PE::protocol("Destination ownership or membership mismatch")},
        {"only the revision differs", AccountKind::Tarvexo,
         [](std::vector<MessageHeader>& h) { h.front().folder.remote_rev = "7"; }, nullptr,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing in the loop takes a transform off again, so the cases stay apart only as long as
        // accounts() gives providers that carry none over.
        accounts(AccountKind::Imap, c.kind);
        // The job is created as "running" because the item step is called directly here and no run
        // opens the job first.
        const auto job_id = job("CopyMessages", {add_source(mail(c.name))}, "running");
        if (c.headers)
            destination->set_header_transform(c.headers);
        if (c.content)
            destination->set_fetch_transform(c.content);
        auto r = try_item(job_id);
        if (!c.error) {
            ASSERT_TRUE(r.has_value()) << failure_text(r.error());
            EXPECT_EQ(item(job_id, 0), "done");
        } else {
            ASSERT_FALSE(r.has_value());
            // provider() returns a pointer, and ASSERT ends the test on null before the next line
            // dereferences it.
            ASSERT_NE(r.error().provider(), nullptr) << failure_text(r.error());
            EXPECT_EQ(*r.error().provider(), *c.error);
            // A refused check does not take back the import, and this step does not mark the item
            // failed either. The item keeps the state it had reached, and what becomes of it is
            // left to the caller.
            EXPECT_EQ(item(job_id, 0), "imported");
            // Nothing recorded for the copy.
            EXPECT_EQ(count(fmt::format("SELECT count(*) FROM messages WHERE account_id={}", dst_)),
                      0);
        }
        // After a refused check the item is still open, so the job is cancelled and settled before
        // the loop goes on.
        sql(fmt::format("UPDATE jobs SET state='cancelled' WHERE id={}", job_id));
        ASSERT_TRUE(await(lib::finish_transfer(context(), job_id)).has_value());
    }
}

// Walks one item through rows that lack something the step needs. At "imported" without a
// target_remote_id the try stops at the receipt. With "m1" filled in it gets past that and stops
// at the staged content, which was never recorded. The zero call counts show that these errors
// arise before the destination is asked for headers or given a message.
TEST_F(Verification, EntriesWithoutReceiptOrFingerprint) {
    const auto job_id = job("CopyMessages", {add_source(mail("No receipt"))}, "running");
    sql(fmt::format("UPDATE job_items SET state='imported' WHERE job_id={}", job_id));
    auto r = try_item(job_id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(*r.error().provider(), PE::protocol("Missing destination receipt"));
    sql(fmt::format("UPDATE job_items SET target_remote_id='m1' WHERE job_id={}", job_id));
    r = try_item(job_id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(*r.error().provider(), PE::protocol("Missing staged MIME"));
    EXPECT_EQ(destination->call_count("fetch_headers"), 0u);
    // Only the state changes here; the receipt "m1" stays in the row. With nothing staged there is
    // nothing to import, so the error has to come before import_message.
    sql(fmt::format("UPDATE job_items SET state='staged' WHERE job_id={}", job_id));
    r = try_item(job_id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(*r.error().provider(), PE::protocol("Missing staged MIME"));
    EXPECT_EQ(destination->call_count("import_message"), 0u);
    sql(fmt::format("UPDATE jobs SET state='cancelled' WHERE id={}", job_id));
    ASSERT_TRUE(await(lib::finish_transfer(context(), job_id)).has_value());
}

// Shows where the plan reader is strict and where it is lenient. An unknown member is refused in
// the plan itself but ignored inside a source, and a variant may be given as a string or as an
// object with one null member, though its letter case must match.
TEST(TransferPlanRecord, Reading) {
    const std::string source =
        R"({"id":"4","remote":{"account_id":"2","remote_id":"m"},"folder_id":"3","size":10,)"
        R"("meta":{"received_at":"2023-11-05T23:30:00-02:00","flags":{"seen":true,)"
        R"("flagged":false,"answered":false,"forwarded":false,"draft":false,"deleted":false,)"
        R"("junk":false},"keywords":["a"]},"importance":"Normal","categories":["12","7"],)"
        R"("followup_done":false})";
    // Swaps the first occurrence of one piece of the valid source text for another. The piece must
    // occur: otherwise find gives npos and replace throws std::out_of_range.
    const auto with = [&](std::string_view from, std::string_view to) {
        std::string s = source;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // The extra text is pasted straight after the closing bracket of the sources, so it has to
    // bring its own comma. The doubled braces are fmt's way to write single ones.
    const auto plan = [](std::uint32_t version, const std::vector<std::string>& sources,
                         std::string_view extra = "") {
        std::string list;
        for (const auto& s : sources)
            list += (list.empty() ? "" : ",") + s;
        return fmt::format(
            R"({{"version":{},"target":{{"account_id":"1","remote_id":"Dest"}},"sources":[{}]{}}})",
            version, list, extra);
    };
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // a piece of the reader's text; nullptr reads
    };
    // Version 2 and lists of 0 or 257 sources read without error, so the reader itself sets no
    // rule on them. Version 256 is refused, the first number that no longer fits in 8 bits.
    const std::vector<Case> cases = {
        {"version 2", plan(2, {source}), nullptr},
        {"version 256", plan(256, {source}), "256"},
        {"no sources", plan(1, {}), nullptr},
        {"257 sources", plan(1, std::vector<std::string>(257, source)), nullptr},
        {"unknown plan member", plan(1, {source}, R"(,"note":1)"), "unknown field `note`"},
        {"unknown source member", plan(1, {with(R"("size":10)", R"("size":10,"note":1)")}),
         nullptr},
        {"importance as a tagged object",
         plan(1, {with(R"("importance":"Normal")", R"("importance":{"Normal":null})")}), nullptr},
        {"importance in lower case",
         plan(1, {with(R"("importance":"Normal")", R"("importance":"normal")")}),
         "unknown variant `normal`"},
        {"categories as numbers", plan(1, {with(R"(["12","7"])", "[12]")}), "invalid type"},
        {"no importance", plan(1, {with(R"("importance":"Normal",)", "")}),
         "missing field `importance`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = contracts::json::parse_value(c.text);
        // The text must parse as JSON first, so that a refusal further down can only come from the
        // plan reader.
        ASSERT_TRUE(value.has_value());
        auto read = store::records::TransferPlan::from_value(*value);
        // Lets a readable plan pass and turns a reader's error, whatever its text, into one fixed
        // provider error. The detail is therefore checked on the reader's result and not on this
        // one.
        auto checked = lib::invalid_plan_error(read);
        if (c.error == nullptr) {
            ASSERT_TRUE(read.has_value()) << read.error().message;
            ASSERT_TRUE(checked.has_value());
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_NE(read.error().message.find(c.error), std::string::npos)
                << read.error().message;
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(*checked.error().provider(), PE::protocol("Invalid transfer plan"));
        }
    }
    auto value = contracts::json::parse_value(plan(1, {source}));
    auto read = store::records::TransferPlan::from_value(*value);
    ASSERT_TRUE(read.has_value());
    const auto& s = read->sources.front();
    // The source text has no subject member. That reads as an empty string, whereas a missing
    // importance is an error.
    EXPECT_EQ(s.subject, "");
    // The ids are strings in the text and keep their order: 12 stays before 7.
    EXPECT_EQ(s.categories, (std::vector<LocalId>{lid(12), lid(7)}));
    using namespace std::chrono;
    // 23:30 at offset -02:00 is two hours behind UTC, so the instant is 01:30 on the next day, 6
    // November.
    EXPECT_EQ(s.meta.received_at, sys_days{year{2023} / 11 / 6} + hours(1) + minutes(30));
}

// Protocol errors are told apart by their exact text. A lower-case first letter or one trailing
// space is enough to fall back to the general sentence, so rewording such an error where it is
// raised also changes what the user reads. The origin counts too: a conflict gives the same
// sentence from provider and store, but NotFound has its own sentence only when it comes from a
// provider.
TEST(FailureTexts, OneSentencePerClass) {
    using E = TransferError;
    const auto unverified = "The transfer could not be verified. No unverified source was removed.";
    const auto changed =
        "The message or destination changed during transfer. The original was retained; "
        "refresh and retry.";
    const std::vector<std::pair<E, std::string_view>> cases = {
        {PE::auth(contracts::provider::AuthKind{}),
         "Account authentication or permission is required. Transfer progress is retained."},
        {PE::network("x"),
         "The account is temporarily unavailable. Verified copies and transfer progress are "
         "retained."},
        {PE::throttled(std::chrono::milliseconds(1)),
         "The account is temporarily unavailable. Verified copies and transfer progress are "
         "retained."},
        {PE::not_found(),
         "A source or destination item could not be found. No unverified source was removed."},
        {PE::conflict(), changed},
        {store::StoreError::conflict("Source identity changed before cleanup"), changed},
        {PE::too_large(1), "Message exceeds the destination size limit. Source mail was retained."},
        {PE::protocol("Destination size mismatch"),
         "The destination returned incomplete message data. The original was retained; retry "
         "the transfer."},
        {PE::protocol("Destination fingerprint mismatch"),
         "The destination copy differs from the original message. The original was retained."},
        {PE::protocol("destination size mismatch"), unverified},
        {PE::protocol("Destination size mismatch "), unverified},
        {PE::protocol("Destination ownership or membership mismatch"), unverified},
        {PE::tls("x"), unverified},
        {PE::unsupported("x"), unverified},
        {store::StoreError::busy(), unverified},
        {store::StoreError::not_found(), unverified},
        {E::worker_stopped(), unverified},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(failure_text(error), text);
}

class Settlement : public EngineTest {};

// The result tells whether a run has nothing more to do. It is true when the job has ended, is
// paused or is cancelled, and false while a running or queued job still has open items.
TEST_F(Settlement, FinishTransferTable) {
    struct Case {
        const char* name;
        const char* job;
        // The part after the colon is the state the item had reached when it failed.
        std::vector<const char*> items;  // state[:reason]
        bool result;
        const char* job_after;
        std::vector<const char*> items_after;
    };
    // A failed item does not hold a job open. On cancelling, an item at source_deleted becomes
    // "done", because its original is already gone, while pending ones become "skipped". An item
    // that failed stays "failed" even if it had got as far as source_deleted.
    const std::vector<Case> cases = {
        {"running, all done but one failed",
         "running",
         {"done", "failed:staged", "done"},
         true,
         "done",
         {"done", "failed", "done"}},
        {"running, one verified",
         "running",
         {"done", "verified"},
         false,
         "running",
         {"done", "verified"}},
        {"queued, all pending",
         "queued",
         {"pending", "pending"},
         false,
         "queued",
         {"pending", "pending"}},
        {"paused with open items", "paused", {"staged"}, true, "paused", {"staged"}},
        {"cancelled with a confirmed removal",
         "cancelled",
         {"source_deleted", "pending", "pending"},
         true,
         "cancelled",
         {"done", "skipped", "skipped"}},
        {"a failed item that had reached source_deleted",
         "running",
         {"failed:source_deleted", "done"},
         true,
         "done",
         {"failed", "done"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        accounts(AccountKind::Imap, AccountKind::Tarvexo);
        std::vector<TransferSource> sources;
        for (std::size_t i = 0; i < c.items.size(); ++i)
            sources.push_back(add_source(mail(fmt::format("{} {}", c.name, i))));
        const auto job_id = job("MoveMessages", sources, c.job);
        for (std::size_t i = 0; i < c.items.size(); ++i) {
            std::string_view spec = c.items[i];
            // Without a colon find gives npos, and substr(0, npos) takes the whole text: "done"
            // gives state "done" and no reason, "failed:staged" gives "failed" and "staged".
            const auto colon = spec.find(':');
            const auto state = spec.substr(0, colon);
            const auto reason = colon == std::string_view::npos ? "" : spec.substr(colon + 1);
            // The quotes are added in the arguments and not in the format, so an absent value is
            // written as SQL NULL and not as a quoted word.
            sql(
                fmt::format("UPDATE job_items SET state='{}',reason={},target_remote_id={} WHERE "
                            "job_id={} AND seq={}",
                            state, reason.empty() ? "NULL" : fmt::format("'{}'", reason),
                            state == "pending" ? "NULL" : "'copy'", job_id, i));
            const auto message = sources[i].id.value();
            // Items that are done or skipped no longer claim their source message, so the claim is
            // cleared by hand. Pending ones keep it and have no content yet. For the others the
            // fingerprint and the refcount are changed together, so that the count agrees with its
            // holders.
            if (state == "done" || state == "skipped") {
                sql(fmt::format("UPDATE messages SET in_flight_job_id=NULL WHERE id={}", message));
            } else if (state != "pending") {
                // Staged earlier: the item holds a reference of the message's content.
                sql(
                    fmt::format("UPDATE job_items SET fingerprint=(SELECT blob_hash FROM messages "
                                "WHERE id={0}) WHERE job_id={1} AND seq={2}; UPDATE blobs SET "
                                "refcount=refcount+1 WHERE hash=(SELECT blob_hash FROM messages "
                                "WHERE id={0})",
                                message, job_id, i));
            }
        }
        auto r = await(lib::finish_transfer(context(), job_id));
        ASSERT_TRUE(r.has_value()) << failure_text(r.error());
        EXPECT_EQ(*r, c.result);
        EXPECT_EQ(job_state(job_id), c.job_after);
        for (std::size_t i = 0; i < c.items_after.size(); ++i)
            EXPECT_EQ(item(job_id, i), c.items_after[i]) << "item " << i;
        // Settling again changes nothing.
        auto again = await(lib::finish_transfer(context(), job_id));
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(job_state(job_id), c.job_after);
        sql(fmt::format("UPDATE jobs SET state='cancelled' WHERE id={}", job_id));
        ASSERT_TRUE(await(lib::finish_transfer(context(), job_id)).has_value());
    }
    // An unknown job is a store error of kind NotFound and not a plain false, so it cannot be
    // taken for a job with open items.
    auto missing = await(lib::finish_transfer(context(), 999));
    ASSERT_FALSE(missing.has_value());
    ASSERT_NE(missing.error().store(), nullptr);
    EXPECT_EQ(missing.error().store()->kind(), store::StoreErrorKind::NotFound);
    auto no_item = await(lib::load_journal(context(), 999, 0));
    ASSERT_FALSE(no_item.has_value());
}

}  // namespace
}  // namespace quillmere::transfer::testing
