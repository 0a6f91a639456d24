/*
 * Walks queued local changes through the replay cycle: a row is put into local_ops, begin_replay
 * claims it into an ActiveReplay and hands back what to send, and a finish function settles the
 * row and empties that ActiveReplay. The order matters, because a claim is refused while the same
 * ActiveReplay still holds an operation, and a settle is refused once the row has moved on to a
 * later attempt. Outcomes are read back from the database, where row_state gives state, attempts
 * and error text joined by bars, as in "done|1|", and from the store changes that were published.
 * Rounds that share one database therefore have to close their rows before the next claim.
 */
#include <gtest/gtest.h>

#include "replay_fixture.hpp"

namespace quillmere::store::testing {
namespace {

using outbox::ReplayOperation;

class Replay : public ReplayFixture {
  protected:
    // Three outcomes come back: an error, an empty optional when no row can be claimed, or the
    // claimed operation. Callers check the outer result before the optional, and keep the
    // ActiveReplay, since the settle functions need that same object.
    StoreResult<std::optional<ReplayOperation>> begin(outbox::ActiveReplay& a) {
        return outbox::begin_replay(a);
    }
};

// A row that can never pass its checks is failed with the check's text and the next row is
// claimed; it never blocks the account.
TEST_F(Replay, RefusedRowsSettleFailedAndTheNextChangeReplays) {
    // The draft has a server mapping, so the flag cases that name it are turned down for the
    // reason under test and not for a missing remote id.
    const std::int64_t uploaded = draft("uploaded", std::string("d9"));
    struct Case {
        const char* name;
        LocalChangeKind kind;
        std::string payload;
        std::string text;
    };
    // This differs from the emptying that FolderActions settles successfully in delete_root alone,
    // so that field is what gets the row refused.
    records::TrashOperation empty_with_root{.version = 1,
                                            .root = LocalId::from_row_id(trash_).value(),
                                            .folder = ref("Trash"),
                                            .delete_root = true,
                                            .move_to_trash = false,
                                            .rename_to = std::nullopt};
    // Two groups of refusals. Payloads that parse but break a rule get a text of their own: 257
    // messages are one over the limit, and version 2 counts messages and drafts together, so 256 +
    // 1 is refused where 255 + 1 passes in the next test. Payloads that cannot be decoded, such as
    // the byte 0xFF or a null not_before, share "The queued change cannot be read".
    const std::vector<Case> cases = {
        {"flags v1 with 257 messages", LocalChangeKind::SetFlags, flags_payload(1, 257),
         "Invalid outbound flag operation"},
        {"flags v1 naming a draft", LocalChangeKind::SetFlags, flags_payload(1, 1, {uploaded}),
         "Invalid outbound flag operation"},
        {"flags v2 deleting", LocalChangeKind::SetFlags,
         flags_payload(2, 1, {uploaded}, {.deleted = true}), "Invalid outbound flag operation"},
        {"flags v2 over 256 in all", LocalChangeKind::SetFlags, flags_payload(2, 256, {uploaded}),
         "Invalid outbound flag operation"},
        {"empty deletion list", LocalChangeKind::Delete, "[]", "Invalid deletion replay"},
        {"a move", LocalChangeKind::Move, "{}", "Outbound operation is not supported yet"},
        {"trash emptying deleting its root", LocalChangeKind::EmptyTrash,
         contracts::json::to_json(empty_with_root), "Invalid trash emptying operation"},
        {"flags whose payload is not UTF-8", LocalChangeKind::SetFlags,
         "{\"version\":1,\"messages\":[\"\xff\"]}", "The queued change cannot be read"},
        {"a send without a time", LocalChangeKind::Send,
         R"({"version":1,"draft_id":"1","revision":1,"blob_ref":[],"envelope":{},"not_before":null,"save_to_sent":true})",
         "The queued change cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bad row goes in ahead of the good one, so getting the good one from a single claim
        // shows that the claim settled the bad row and went on by itself.
        const std::int64_t bad = queue(c.kind, c.payload);
        const std::int64_t good = queue(LocalChangeKind::SetFlags, flags_payload(1, 1));
        auto a = active();
        auto op = begin(a);
        ASSERT_TRUE(op) << op.error().debug_text();
        // The optional is tested before it is dereferenced; if no row was claimed, the check fails
        // here instead of reading an empty optional.
        ASSERT_TRUE(*op && std::holds_alternative<outbox::ReplayFlags>(**op));
        EXPECT_EQ(a.operation_id, good);
        // Attempts stay at 0 because the row was refused before it counted as claimed. Only the
        // start of the text is compared, which leaves room for detail after the message.
        EXPECT_TRUE(row_state(bad).starts_with("failed|0|" + c.text)) << row_state(bad);
        auto seen = published();
        ASSERT_GE(seen.size(), 3u);
        // The change for the refused row comes last and carries no folder, as an operation does
        // not belong to one.
        EXPECT_EQ(seen.back(), (StoreChange{std::nullopt,
                                            {bad},
                                            server_,
                                            ChangeAction::Changed,
                                            ChangeEntity::LocalOperation}));
        // Without this settle the good row would stay in flight, and the next round's claim could
        // take it up again, as AttemptsRiseAndAStaleSettleIsRefused shows for such rows.
        ASSERT_TRUE(outbox::finish_flag_replay(a, std::nullopt));
    }
}

TEST_F(Replay, FlagPayloadsAtTheirLimitsAndEwsRevisions) {
    const std::int64_t uploaded = draft("uploaded", std::string("d9"));
    struct Case {
        const char* name;
        std::string payload;
        // Expected number of references in the claimed operation, messages and drafts added up:
        // 255 messages and one draft give 256.
        std::size_t references;
    };
    const std::vector<Case> cases = {
        {"v1 with 256", flags_payload(1, 256), 256},
        {"v2 with 255 and a draft", flags_payload(2, 255, {uploaded}), 256},
        {"v2 leaving draft unset", flags_payload(2, 0, {uploaded}, {.flagged = true}), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        queue(LocalChangeKind::SetFlags, c.payload);
        auto a = active();
        auto op = begin(a);
        ASSERT_TRUE(op && *op) << (op ? "none" : op.error().debug_text());
        const auto& flags = std::get<outbox::ReplayFlags>(**op);
        // Version 2 names drafts by local id, yet they arrive in the same list as the messages, so
        // one count covers both.
        EXPECT_EQ(flags.messages.size(), c.references);
        ASSERT_TRUE(outbox::finish_flag_replay(a, std::nullopt));
    }
    // From here on the account is of kind ews, for which claimed flag references carry no
    // revision, neither that of the message nor that of the draft. The switch comes after the loop
    // so that the limits above run under the kind the fixture set up.
    sql(fmt::format("UPDATE accounts SET kind='ews' WHERE id={}", server_));
    queue(LocalChangeKind::SetFlags, flags_payload(2, 1, {uploaded}));
    auto a = active();
    auto op = begin(a);
    ASSERT_TRUE(op && *op);
    for (const auto& m : std::get<outbox::ReplayFlags>(**op).messages)
        EXPECT_FALSE(m.remote_rev.has_value()) << m.remote_id;
    ASSERT_TRUE(outbox::finish_flag_replay(a, std::nullopt));

    // Exchange items often have no revision at all; a deletion of such items is claimed as
    // queued, not refused.
    const std::vector<RemoteRef> doomed{ref("e1"), ref("e2")};
    // Just e1 gets a local message here; e2 is named by the payload alone. The claim still has to
    // return both references, in the order they were queued.
    const std::int64_t message = insert(box_, server_, mail("doomed", "e1"), std::string("e1"));
    const std::int64_t deletion = queue_record(LocalChangeKind::Delete, doomed);
    // pending_purge holds the id of the operation that will remove the message. The operation must
    // therefore be queued first, and the settle finds its messages through this mark.
    sql(fmt::format("UPDATE messages SET pending_purge={} WHERE id={}", deletion, message));
    auto d = active();
    auto claimed = begin(d);
    ASSERT_TRUE(claimed && *claimed) << (claimed ? row_state(deletion) : "");
    EXPECT_EQ(d.operation_id, deletion);
    EXPECT_EQ(std::get<outbox::ReplayDeletion>(**claimed).messages, doomed);
    ASSERT_TRUE(outbox::finish_deletion_replay(d, false));
    EXPECT_EQ(row_state(deletion), "done|1|");
    removed(message, "doomed");
}

TEST_F(Replay, AttemptsRiseAndAStaleSettleIsRefused) {
    const std::int64_t id = queue(LocalChangeKind::SetFlags, flags_payload(1, 1));
    // Puts the row in the state a claim leaves behind when it was never settled: in flight, with
    // three attempts used.
    sql(fmt::format("UPDATE local_ops SET state='inflight',attempts=3 WHERE id={}", id));
    // Built by hand to look like the holder of attempt 3. It matches the row until the claim below
    // raises the row to 4.
    auto stale = active();
    stale.empty = false;
    stale.operation_id = id;
    stale.attempts = 3;
    auto a = active();
    ASSERT_TRUE(begin(a));
    // Claiming a row that is already in flight counts as a new attempt, so 3 becomes 4 both in the
    // ActiveReplay and in the database.
    EXPECT_EQ(a.attempts, 4u);
    EXPECT_EQ(row_state(id), "inflight|4|");
    // Operation id and attempt number have to agree with the row. The id fits, but 3 is not 4, so
    // the late result of the older attempt cannot close the newer one.
    auto refused = outbox::finish_flag_replay(stale, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_text(refused.error()), "Replay attempt changed");
    // A refused settle leaves the ActiveReplay as it was; only a successful one empties it.
    EXPECT_FALSE(stale.empty);
    // The claim looks at the ActiveReplay it is given: this one still holds attempt 4 and must be
    // settled before it can be used again.
    auto again = begin(a);
    ASSERT_FALSE(again);
    EXPECT_EQ(error_text(again.error()), "A replay operation is still active");
    ASSERT_TRUE(outbox::finish_flag_replay(a, std::nullopt));
    EXPECT_EQ(row_state(id), "done|4|");

    const std::int64_t worn = queue(LocalChangeKind::SetFlags, flags_payload(1, 1));
    // 4294967295 is the largest unsigned 32-bit number, so one more attempt would wrap a counter
    // of that width to 0 and could make an old attempt look current.
    sql(fmt::format("UPDATE local_ops SET attempts=4294967295 WHERE id={}", worn));
    auto b = active();
    auto none = begin(b);
    ASSERT_TRUE(none);
    // The worn row is failed with its count unchanged, and as nothing else is queued the claim
    // succeeds with an empty optional. Having no work is not an error.
    EXPECT_FALSE(*none);
    EXPECT_EQ(row_state(worn), "failed|4294967295|Replay attempts exhausted");
}

TEST_F(Replay, FlagAndDeletionSettlesClearTokensByOutcomeAndKind) {
    struct Case {
        const char* kind;
        bool deletion;
        bool rejected;
        // Whether at least one folder of the account has lost its sync_token after the settle.
        bool cleared;
    };
    // A rejection clears a token in each kind and operation listed, as the local view then needs a
    // fresh look at the server. Among the accepted ones only the imap deletion clears; accepted
    // imap flags and an accepted ews deletion leave the tokens alone.
    const std::vector<Case> cases = {
        {"imap", false, false, false}, {"imap", false, true, true}, {"ews", false, true, true},
        {"imap", true, false, true},   {"ews", true, false, false}, {"ews", true, true, true},
        {"imap", true, true, true},
    };
    // Numbers the remote ids x1, x2 and so on. A rejected deletion keeps its message, so a fixed
    // id would soon belong to two messages of the account.
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} deletion={} rejected={}", c.kind, c.deletion, c.rejected));
        sql(fmt::format("UPDATE accounts SET kind='{}' WHERE id={}", c.kind, server_));
        // Set anew in each round, because an earlier round may have cleared tokens; a null found
        // below must come from this round's settle.
        sql(fmt::format("UPDATE folders SET sync_token='t' WHERE account_id={}", server_));
        std::int64_t message = 0;
        std::int64_t id = 0;
        if (c.deletion) {
            const std::string remote = fmt::format("x{}", ++serial);
            message = insert(box_, server_, mail("doomed", remote), remote);
            std::vector<RemoteRef> list{ref(remote)};
            id = queue(LocalChangeKind::Delete, contracts::json::to_json(list));
            sql(fmt::format("UPDATE messages SET pending_purge={} WHERE id={}", id, message));
        } else {
            id = queue(LocalChangeKind::SetFlags, flags_payload(1, 1));
        }
        auto a = active();
        ASSERT_TRUE(begin(a));
        (void)published();
        // For flags an empty optional means success and a failure value means rejection, while
        // deletions take a plain bool. The explicit std::optional gives both branches of the inner
        // conditional a common type, which a bare enumerator and nullopt would not have.
        StoreResult<void> settled =
            c.deletion ? outbox::finish_deletion_replay(a, c.rejected)
                       : outbox::finish_flag_replay(
                             a, c.rejected ? std::optional(outbox::FlagReplayFailure::Missing)
                                           : std::nullopt);
        ASSERT_TRUE(settled) << settled.error().debug_text();
        EXPECT_TRUE(a.empty);
        EXPECT_EQ(count(fmt::format(
                      "SELECT count(*) FROM folders WHERE account_id={} AND sync_token IS NULL",
                      server_)) > 0,
                  c.cleared);
        if (c.deletion) {
            EXPECT_EQ(row_state(id), c.rejected ? "failed|1|Server rejected permanent deletion. "
                                                  "Local messages retained."
                                                : "done|1|");
            // A retained message must also have lost its mark, or it would still count as waiting
            // for removal: 1 after a rejection. After an accepted deletion the row is gone, which
            // gives 0.
            EXPECT_EQ(count(fmt::format("SELECT count(*) FROM messages WHERE id={} AND "
                                        "pending_purge IS NULL",
                                        message)),
                      c.rejected ? 1 : 0);
            if (!c.rejected)
                removed(message, "doomed");
            // Changes from the setup and the claim were dropped just before the settle, so these
            // two belong to the settle alone.
            EXPECT_EQ(published().size(), 2u);
        } else {
            // Settling flags publishes nothing, whether the server took them or not.
            EXPECT_TRUE(published().empty());
        }
    }
}

TEST_F(Replay, RejectedDraftDiscardShowsTheDraftAgain) {
    const std::int64_t d = draft("discarded", std::string("d5"));
    sql(fmt::format("UPDATE messages SET discarded=1 WHERE id={}", d));
    // Version 2 of a deletion names a draft by its local id instead of listing remote references;
    // the claim looks up d5 itself. The doubled braces are fmt's escape for literal ones, so the
    // payload reads {"version":2,"draft_id":"..."}.
    queue(LocalChangeKind::Delete, fmt::format(R"({{"version":2,"draft_id":"{}"}})", d));
    auto a = active();
    auto op = begin(a);
    ASSERT_TRUE(op && *op) << (op ? "" : op.error().debug_text());
    EXPECT_EQ(std::get<outbox::ReplayDraftDiscard>(**op).messages,
              (std::vector<RemoteRef>{ref("d5")}));
    // A draft discard is settled by the same function as a deletion of messages. True means the
    // server rejected it, which resets discarded to 0.
    ASSERT_TRUE(outbox::finish_deletion_replay(a, true));
    EXPECT_EQ(count(fmt::format("SELECT discarded FROM messages WHERE id={}", d)), 0);
    auto seen = published();
    ASSERT_EQ(seen.size(), 3u);
    // The change names the drafts folder as well as the message, so a listener showing that folder
    // learns that the draft is back in it.
    EXPECT_EQ(seen[2],
              (StoreChange{drafts_, {d}, server_, ChangeAction::Changed, ChangeEntity::Message}));
}

TEST_F(Replay, FolderActions) {
    // An ordinary folder with two marked subfolders and one unmarked.
    auto marked = [&](std::string name, std::int64_t parent, std::int64_t op) {
        const std::int64_t id = folder(server_, name);
        // An op of 0 writes NULL and leaves the folder unmarked. The path is set below Box while
        // the remote id stays the bare name, so the two can be told apart once the rename has
        // rewritten them.
        sql(
            fmt::format("UPDATE folders SET parent_id={},full_path='Box/{}',pending_purge={},"
                        "sync_token='t' WHERE id={}",
                        parent, name, op ? std::to_string(op) : "NULL", id));
        return id;
    };
    // Renames and trash emptying share this record. A rename carries the new name in rename_to,
    // and delete_root is true here, where the root itself takes part in the action.
    records::TrashOperation rename{.version = 3,
                                   .root = LocalId::from_row_id(box_).value(),
                                   .folder = ref("Box"),
                                   .delete_root = true,
                                   .move_to_trash = false,
                                   .rename_to = "Crate"};
    const std::int64_t op = queue_record(LocalChangeKind::RenameFolder, rename);
    // The root needs the mark as well: the action covers the folders marked with its operation id,
    // not whatever lies below the root.
    sql(fmt::format("UPDATE folders SET pending_purge={} WHERE id={}", op, box_));
    const std::int64_t a1 = marked("A", box_, op);
    const std::int64_t b1 = marked("B", box_, op);
    const std::int64_t c1 = marked("C", box_, 0);
    {
        auto a = active();
        ASSERT_TRUE(begin(a));
        auto action = trash::active_folder_action(a);
        ASSERT_TRUE(action);
        // Box, A and B. C is a child of Box too, but it has no mark and stays out.
        EXPECT_EQ(action->folders.size(), 3u);
        // Each pair maps an old server reference to its new one. The fourth names C, which is not
        // part of the action, so the receipt does not match the three marked folders and is
        // refused even though it lists more than enough.
        std::vector<std::pair<RemoteRef, RemoteRef>> three{{ref("Box"), ref("Crate")},
                                                           {ref("A"), ref("Crate/A")},
                                                           {ref("B"), ref("Crate/B")},
                                                           {ref("C"), ref("Crate/C")}};
        auto short_receipt =
            trash::finish_folder_action(a, false, trash::RelocationReceipt{three, {}});
        ASSERT_FALSE(short_receipt);
        EXPECT_EQ(error_text(short_receipt.error()), "Incomplete folder relocation receipt");
        // An accepted rename cannot be settled without a receipt, since the new remote ids come
        // from it. Both refusals leave the operation active, so the corrected receipt can still
        // settle it.
        auto missing = trash::finish_folder_action(a, false, std::nullopt);
        ASSERT_FALSE(missing);
        EXPECT_EQ(error_text(missing.error()), "Missing IMAP folder relocation receipt");
        three.pop_back();
        ASSERT_TRUE(trash::finish_folder_action(a, false, trash::RelocationReceipt{three, {}}));
        // The successful settle emptied the ActiveReplay, so a second one finds nothing to act on.
        auto stale = trash::finish_folder_action(a, false, std::nullopt);
        EXPECT_EQ(error_text(stale.error()), "No trash emptying active");
    }
    // One entry per folder in id order, as path=remote id=token with "-" for a null token. The
    // renamed folders take path and id from the receipt and lose their token; C comes out as
    // Box/C=C=t, untouched.
    EXPECT_EQ(value<std::string>(fmt::format(
                  "SELECT group_concat(full_path||'='||remote_id||'='||coalesce(sync_token,'-'),"
                  "',') FROM (SELECT * FROM folders WHERE id IN({},{},{},{}) ORDER BY id)",
                  box_, a1, b1, c1)),
              "Crate=Crate=-,Crate/A=Crate/A=-,Crate/B=Crate/B=-,Box/C=C=t");
    EXPECT_EQ(count("SELECT count(*) FROM folders WHERE pending_purge IS NOT NULL"), 0);

    // Trash emptying: a rejected one restores the marks, an accepted one deletes them.
    const std::int64_t old = insert(trash_, server_, mail("trashed"), std::string("t1"));
    // The rejected round has to run first: both rounds use the same message, and the accepted one
    // deletes it.
    for (const bool rejected : {true, false}) {
        SCOPED_TRACE(rejected);
        records::TrashOperation empty{.version = 1,
                                      .root = LocalId::from_row_id(trash_).value(),
                                      .folder = ref("Trash"),
                                      .delete_root = false,
                                      .move_to_trash = false,
                                      .rename_to = std::nullopt};
        const std::int64_t id = queue_record(LocalChangeKind::EmptyTrash, empty);
        sql(fmt::format("UPDATE messages SET pending_purge={} WHERE id={}", id, old));
        auto a = active();
        ASSERT_TRUE(begin(a));
        // Emptying moves no folder to a new reference, so it settles without a receipt either way.
        ASSERT_TRUE(trash::finish_folder_action(a, rejected, std::nullopt));
        EXPECT_EQ(count(fmt::format("SELECT count(*) FROM messages WHERE id={}", old)),
                  rejected ? 1 : 0);
        EXPECT_EQ(row_state(id), rejected ? "failed|1|Server rejected the folder action. The "
                                            "local view was restored."
                                          : "done|1|");
    }
    removed(old, "trashed");
}

TEST_F(Replay, DraftUploads) {
    struct Case {
        const char* name;
        std::string arrange;  // run after the claim, {0} the draft
        RemoteRef uploaded;
        // Empty when the settle is expected to succeed.
        std::string error;
    };
    // A newer local revision does not stop the settle, because the upload of revision 1 still
    // gives the draft its server mapping. A changed folder or a mapping that appeared meanwhile
    // does stop it, as the result would then be written over a state the claim never saw. The last
    // case changes nothing locally and fails on the length of the returned id.
    const std::vector<Case> cases = {
        {"edited during the upload",
         "UPDATE messages SET sidecar_json=json_set(sidecar_json,"
         "'$.draft.revision',2) WHERE id={0}",
         ref("u1", "1"), ""},
        {"moved during the upload", "UPDATE messages SET folder_id={1} WHERE id={0}", ref("u1"),
         "Draft changed scope during upload"},
        {"mapped during the upload", "UPDATE messages SET remote_id='other' WHERE id={0}",
         ref("u1"), "Draft mapping changed during upload"},
        {"a mapping of 4,097 bytes", "", ref(std::string(4097, 'u')),
         "Invalid draft server mapping"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The draft starts without a remote id; a mapping that exists at settle time must
        // therefore have come from the arrange step.
        const std::int64_t d = draft(c.name, std::nullopt, 1);
        const auto bytes = retained(mail(c.name, "draft body"));
        records::DraftPayload p{.version = 1,
                                .draft_id = LocalId::from_row_id(d).value(),
                                .revision = 1,
                                .blob_ref = bytes,
                                .folder = ref("Drafts"),
                                .flags = std::nullopt};
        const std::int64_t id = queue_record(LocalChangeKind::CreateDraft, p);
        auto a = active();
        auto op = begin(a);
        ASSERT_TRUE(op && *op) << (op ? row_state(id) : op.error().debug_text());
        ASSERT_TRUE(std::holds_alternative<outbox::ReplayDraft>(**op));
        // Runs between claim and settle, the window in which a user can still touch the draft.
        // fmt::runtime is needed because the format text is known only at run time; statements
        // that use {0} alone just ignore the folder argument.
        if (!c.arrange.empty())
            sql(fmt::format(fmt::runtime(c.arrange), d, box_));
        auto done = outbox::finish_draft_replay(a, c.uploaded);
        if (c.error.empty()) {
            ASSERT_TRUE(done) << done.error().debug_text();
            released(bytes);
            EXPECT_EQ(row_state(id), "done|1|");
            // Id and revision from the upload are stored although the draft has been edited since.
            EXPECT_EQ(value<std::string>(fmt::format(
                          "SELECT remote_id||'/'||remote_rev FROM messages WHERE id={}", d)),
                      "u1/1");
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(error_text(done.error()), c.error);
            EXPECT_FALSE(a.empty);
            EXPECT_EQ(row_state(id), "inflight|1|");
            // The refused settle left the row in flight, where the next round's claim would find
            // it again. Failing it by hand keeps the rounds apart.
            sql(fmt::format("UPDATE local_ops SET state='failed' WHERE id={}", id));
        }
    }
}

TEST_F(Replay, SubmittingSendEndsUnconfirmedWithoutRaisingAttempts) {
    const std::int64_t d = draft("queued", std::string("d1"));
    const auto bytes = retained(mail("final"));
    // The progress says that submission had begun when the attempt ended. Whether the server took
    // the message cannot be known from here, and sending again could deliver it twice.
    records::SendPayload p{.version = 2,
                           .draft_id = LocalId::from_row_id(d).value(),
                           .revision = 3,
                           .blob_ref = bytes,
                           .envelope = {},
                           .not_before = 0,
                           .save_to_sent = true,
                           .progress = records::SendProgress::submitting()};
    const std::int64_t id = queue_record(LocalChangeKind::Send, p);
    sql(fmt::format("UPDATE local_ops SET state='inflight',attempts=2 WHERE id={}", id));
    // The draft points back to its send through $.submission, which holds the operation id as a
    // string.
    sql(
        fmt::format("UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.submission','{}') "
                    "WHERE id={}",
                    id, d));
    const std::int64_t next = queue(LocalChangeKind::SetFlags, flags_payload(1, 1));
    auto a = active();
    auto op = begin(a);
    ASSERT_TRUE(op && *op) << (op ? "" : op.error().debug_text());
    // The claim settles the send itself and reports this instead of work to do. The ActiveReplay
    // stays empty, and attempts stay at 2 because no new attempt was made.
    EXPECT_TRUE(std::holds_alternative<outbox::DeliveryUnconfirmed>(**op));
    EXPECT_TRUE(a.empty);
    EXPECT_EQ(row_state(id), "failed|2|" + std::string(send_replay::kDeliveryUnconfirmed));
    // Compares the whole list, so order and number count as well: the message first, then the
    // operation, and nothing for the flag change that is still waiting.
    EXPECT_EQ(
        published(),
        (std::vector<StoreChange>{
            {std::nullopt, {d}, server_, ChangeAction::Changed, ChangeEntity::Message},
            {std::nullopt, {id}, server_, ChangeAction::Changed, ChangeEntity::LocalOperation}}));
    // No finish call is needed in between, since the unconfirmed result left the ActiveReplay
    // empty; the next claim reaches the flag change.
    ASSERT_TRUE(begin(a));
    EXPECT_EQ(a.operation_id, next);
}

TEST_F(Replay, FailedCollaborationChangesCanBeRetriedOrDiscarded) {
    const auto content = retained("BEGIN:VCARD\r\nEND:VCARD\r\n");
    records::CollaborationOperation op{.version = 1,
                                       .item = LocalId::from_row_id(5).value(),
                                       .tasks = false,
                                       .events = false,
                                       .send_scheduling_messages = false,
                                       .remove = false,
                                       .collection = ref("books/a/"),
                                       .existing = std::nullopt,
                                       .blob = content};
    const std::int64_t retry = queue_record(LocalChangeKind::UpsertContact, op);
    const std::int64_t drop = queue_record(LocalChangeKind::UpsertContact, op);
    // Two rows name the same blob but retained() ran once, so the stored count is raised by hand,
    // and the entry in extra_refs_ goes up by the same one.
    ++extra_refs_[hex(content)];
    sql("UPDATE blobs SET refcount=refcount+1");
    // Has no WHERE clause and fails every row present, so the flag change must be queued after it
    // to stay out of the failed state.
    sql("UPDATE local_ops SET state='failed',last_error='Collaboration revision conflict; local "
        "content retained'");
    const std::int64_t flags = queue(LocalChangeKind::SetFlags, flags_payload(1, 1));
    // Neither a failed row nor a collaboration change, so the retry is refused as a conflict.
    auto refused = outbox::retry_failed_change(store(), server_, flags);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), StoreErrorKind::Conflict);
    // A retry sends the row back to pending with the attempts at 0 and the error text cleared. A
    // discard instead closes the row as done and leaves a note of what happened.
    ASSERT_TRUE(outbox::retry_failed_change(store(), server_, retry));
    EXPECT_EQ(row_state(retry), "pending|0|");
    ASSERT_TRUE(outbox::discard_failed_change(store(), server_, drop));
    EXPECT_EQ(row_state(drop), "done|0|Local change discarded");
    released(content);
    // The first discard made the row done, so there is no failed change left to discard.
    EXPECT_FALSE(outbox::discard_failed_change(store(), server_, drop));
    // Neither lets the guards see an unfinished change of a contact any more but the retried.
    EXPECT_EQ(count("SELECT count(*) FROM local_ops WHERE state='failed'"), 0);
    sql("UPDATE local_ops SET state='done'");
    released(content);
    sql("UPDATE blobs SET refcount=refcount-1");
}

}  // namespace
}  // namespace quillmere::store::testing
