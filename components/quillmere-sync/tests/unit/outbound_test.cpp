/*
 * Queues local changes in a temporary store, replays them against a scripted mail provider and
 * checks what each replay returns, what it leaves in the change's row and which provider calls it
 * made. The fixture opens a new store with one IMAP account, its helpers insert rows into
 * local_ops, and run() drives the replay to its end with a clock the test sets. Tests install the
 * provider's callbacks before calling run(), then read the database back as short strings. Two
 * tests go below run(): one calls the rule functions directly, the other takes the account lock
 * and passes the session through single steps.
 */
#include "quillmere/sync/outbound/outbound.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/mime/message.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/outbox_queue.hpp"
#include "quillmere/store/sql.hpp"
#include "scripted_mail.hpp"

namespace quillmere::sync::testing {
namespace {

using contracts::model::AccountKind;
using contracts::provider::AuthKind;
using contracts::provider::ProviderError;
using K = ProviderError::Kind;
using store::outbox::LocalChangeKind;

// Fixed base time in Unix seconds. queue_flags() stamps it on the row and run() adds its age to
// it, so an age of 61 makes the replay see 1800000061 and a change queued 61 seconds ago.
constexpr std::int64_t kQueuedAt = 1'800'000'000;

class Outbound : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the template must be a writable
        // string and dir_ can be set only after the call.
        std::string tmpl = (std::filesystem::temp_directory_path() / "qm-out-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(tmpl.data()));
        dir_ = tmpl;
        auto opened = store::Store::open(dir_);
        ASSERT_TRUE(opened) << opened.error().debug_text();
        store_.emplace(std::move(*opened));
        contracts::support::AccountSettings s;
        s.kind = AccountKind::Imap;
        s.email = "out@example.test";
        s.display_name = "Work";
        s.colour = "#336699";
        s.sync_window = contracts::model::SyncWindow::last_days(30);
        s.endpoints = {{"imap_host", "imap.example.test"}, {"allow_unencrypted", "false"}};
        auto created = store::accounts::create_account(*store_, s, std::nullopt);
        ASSERT_TRUE(created) << created.error().debug_text();
        account_ = created->id;
        provider_ = std::make_shared<ScriptedMail>(account_, s.kind);
    }
    // The store is closed before its directory is deleted. The error_code overload keeps a failed
    // removal from throwing. SendSequence also calls this by hand, so it has to leave the fixture
    // ready for another SetUp().
    void TearDown() override {
        store_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Inserts one change that marks m1 as seen and returns its row id. Repeated calls give
    // separate rows with the same payload, so tests tell them apart by id alone.
    std::int64_t queue_flags() {
        store::records::FlagPayload p;
        p.version = 1;
        p.messages.push_back(provider_->ref("m1"));
        p.patch.seen = true;
        auto id = store::write_transaction(*store_, [&](store::sqlite::Connection& c) {
            return store::outbox::insert_local_op(c, account_.value(), LocalChangeKind::SetFlags,
                                                  contracts::json::to_json(p));
        });
        EXPECT_TRUE(id);
        // The insert takes no time, so the row is stamped afterwards. Without this the age given
        // to run() would be measured from the real clock.
        exec(fmt::format("UPDATE local_ops SET created_at={} WHERE id={}", kQueuedAt, *id));
        return *id;
    }
    // Returns void because ASSERT_TRUE needs it. A failure ends this helper only, and the caller
    // carries on unless it checks for itself.
    void exec(std::string_view text) {
        auto w = store_->writer();
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->connection().exec(text)) << text;
    }
    // Renders a row as state|attempts|last_error. A NULL operand would make the whole SQLite
    // concatenation NULL, hence the coalesce; "done|1|" therefore means one attempt and no error
    // text.
    std::string row(std::int64_t id) {
        auto r = store_->reader();
        auto v = r->connection().query_one<std::string>(
            "SELECT state||'|'||attempts||'|'||coalesce(last_error,'') FROM local_ops WHERE id=?1",
            id);
        EXPECT_TRUE(v);
        return v ? *v : "";
    }

    // Blocks until the replay ends, which keeps the local context alive for as long as the replay
    // uses it. A negative age puts the clock before the time the change was queued.
    lib::SyncResult<std::uint32_t> run(std::uint32_t batch, std::int64_t age = 0) {
        const mail::SyncContext context{.store = *store_,
                                        .provider = provider_,
                                        .account_id = account_,
                                        .pool = &rt_.blocking()};
        outbound::ReplayOptions options;
        options.now = [age] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(kQueuedAt + age));
        };
        return rt_.block_on(outbound::replay(context, batch, std::move(options)));
    }

    // Gives -1 after recording a non-fatal failure, so the caller continues with that value.
    std::int64_t scalar(std::string_view query) {
        auto r = store_->reader();
        auto v = r->connection().query_one<std::int64_t>(query);
        EXPECT_TRUE(v) << query;
        return v ? *v : -1;
    }

    // A managed draft in Drafts with a server copy and a queued send of `final_mime`.
    std::int64_t queue_send(std::string_view final_mime, bool confirmed = false) {
        // Both folders must exist before the draft is inserted: the Drafts id is needed for the
        // insert, and SendSequence later looks for the message under the role 'sent'. The
        // positional {0} puts the same account id in both rows.
        exec(
            fmt::format("INSERT INTO folders(account_id,name,full_path,role,is_virtual,remote_id) "
                        "VALUES({0},'Drafts','Drafts','drafts',0,'Drafts'),({0},'Sent','Sent',"
                        "'sent',0,'Sent')",
                        account_.value()));
        const auto drafts = scalar("SELECT id FROM folders WHERE role='drafts'");
        // The subject differs from the one in kFinal on purpose: the provider callbacks compare
        // bytes, so a replay that handed over this stored text instead of the queued final MIME
        // would fail the test.
        const std::string draft_text =
            "From: out@example.test\r\nTo: bob@example.test\r\nSubject: draft\r\n\r\nbody\r\n";
        store::MessageImport import;
        import.mime.assign(draft_text.begin(), draft_text.end());
        import.fingerprint = contracts::support::sha256(import.mime);
        auto parsed = mime::parse_message(import.mime, provider_->ref("Drafts"), import.meta);
        EXPECT_TRUE(parsed);
        auto document = store::records::SearchDocument::build(parsed->header, parsed->body_text);
        EXPECT_TRUE(store::blobs::write_blob(*store_, import.mime));
        // The remote id d1 given here is the draft's server copy, which the first save_draft call
        // is expected to replace.
        auto draft = store::write_transaction(*store_, [&](store::sqlite::Connection& c) {
            return store::messages::insert_message(c, drafts, account_.value(), import, *parsed,
                                                   document, std::string("d1"));
        });
        EXPECT_TRUE(draft) << (draft ? "" : draft.error().debug_text());
        const std::string bytes(final_mime);
        auto blob = store::blobs::write_blob(
            *store_, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        EXPECT_TRUE(blob);
        // Revision 3 is repeated in the sidecar JSON written below; change both together. A
        // not_before of 0 lies well before the clock that run() supplies, so the send is already
        // due.
        store::records::SendPayload p{.version = 2,
                                      .draft_id = *draft,
                                      .revision = 3,
                                      .blob_ref = *blob,
                                      .envelope = {},
                                      .not_before = 0,
                                      .save_to_sent = true,
                                      .progress = {}};
        p.envelope.from = "out@example.test";
        p.envelope.to = {"bob@example.test"};
        // With a receipt already in the payload the replay has only to finish the local work; the
        // matching case expects no provider call.
        if (confirmed)
            p.progress = store::records::SendProgress::confirmed(
                store::records::SendReceipt{std::nullopt, provider_->ref("s9")});
        auto id = store::write_transaction(*store_, [&](store::sqlite::Connection& c) {
            return store::outbox::insert_local_op(c, account_.value(), LocalChangeKind::Send,
                                                  *p.to_json());
        });
        EXPECT_TRUE(id);
        // This runs after the insert because the sidecar needs the change's id. The doubled braces
        // are fmt escapes, json() stores the draft entry as an object rather than as text, and the
        // quotes around the id store it as a JSON string.
        exec(
            fmt::format("UPDATE messages SET draft=1,sidecar_json=json_set(sidecar_json,'$.draft',"
                        "json('{{\"version\":1,\"revision\":3}}'),'$.submission','{}') WHERE id={}",
                        *id, draft->value()));
        // Kept so that SendSequence can check that this same message row ends up in Sent.
        draft_ = draft->value();
        return *id;
    }

    std::int64_t draft_ = 0;

    // Declared before the store and the provider, so it is destroyed after them; the contexts
    // point at its blocking pool.
    runtime::Runtime rt_;
    std::filesystem::path dir_;
    // Optional so that SetUp() can fill it and TearDown() can close it while the fixture object
    // lives on.
    std::optional<store::Store> store_;
    // Row id 1 is a starting value only; SetUp() replaces it with the id of the account it
    // creates.
    LocalId account_ = LocalId::from_row_id(1).value();
    std::shared_ptr<ScriptedMail> provider_;
};

// Flattens a result to one string so that case tables can hold successes and errors alike. A
// provider error gives only its kind: network("down") becomes "Network" and its detail is lost.
// Errors that match none of the three alternatives fall through to message().
std::string describe(const lib::SyncResult<std::uint32_t>& r) {
    if (r)
        return fmt::format("handled {}", *r);
    if (const auto* rejected = std::get_if<SyncError::Rejected>(&r.error().value()))
        return std::string(rejected->text);
    if (const auto* p = std::get_if<SyncError::Provider>(&r.error().value()))
        return std::string(contracts::provider::kind_name(p->error.kind()));
    if (const auto* s = std::get_if<SyncError::Store>(&r.error().value()))
        return s->error.debug_text();
    return r.error().message();
}

TEST_F(Outbound, FlagRefusalsSettleOrWait) {
    struct Case {
        const char* name;
        ProviderError error;
        std::int64_t age;
        std::string result;
        std::string state;
    };
    // A settled refusal leaves the row failed with the same text the run returns. One that waits
    // leaves it inflight, with the attempt counted and no error text. Age matters for conflicts:
    // 61 s settles, while 30 s and -5 s wait. An expired access token waits even at 61 s, and a
    // denied permission settles at once.
    const std::vector<Case> cases = {
        {"conflict at 61 s", ProviderError::conflict(), 61, std::string(outbound::kT1),
         "failed|1|" + std::string(outbound::kT1)},
        {"conflict at 30 s", ProviderError::conflict(), 30, "Conflict", "inflight|1|"},
        {"conflict queued in the future", ProviderError::conflict(), -5, "Conflict", "inflight|1|"},
        {"token expired", ProviderError::auth(AuthKind::AccessTokenExpired), 61, "Auth",
         "inflight|1|"},
        {"permission denied", ProviderError::auth(AuthKind::PermissionDenied), 0,
         std::string(outbound::kT3), "failed|1|" + std::string(outbound::kT3)},
        {"gone", ProviderError::not_found(), 0, std::string(outbound::kT2),
         "failed|1|" + std::string(outbound::kT2)},
        {"network", ProviderError::network("down"), 0, "Network", "inflight|1|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows left inflight by earlier cases would still be there to replay, so they are closed
        // before the next change is queued.
        exec("UPDATE local_ops SET state='done'");
        const std::int64_t id = queue_flags();
        provider_->on_set_flags = [&](const auto&, const auto&) {
            return contracts::provider::ProviderResult<void>(std::unexpect, c.error);
        };
        EXPECT_EQ(describe(run(20, c.age)), c.result);
        EXPECT_EQ(row(id), c.state);
    }
}

TEST_F(Outbound, RulesForDeletionsFoldersAndCollaboration) {
    using outbound::Answer;
    struct Case {
        const char* name;
        outbound::RuleAnswer answer;
        Answer expected;
        std::string_view text;
    };
    // The rules are called directly, without a store or a replay. The same error can get different
    // answers: a protocol error on a deletion is NotTaken for IMAP but Refused for Gmail, and a
    // missing folder is Accepted only when the flag is true. Only the Refused cases expect a text;
    // the others expect an empty one.
    const std::vector<Case> cases = {
        {"protocol deletion on IMAP",
         outbound::deletion_rule(ProviderError::protocol("x"), AccountKind::Imap),
         Answer::NotTaken,
         {}},
        {"protocol deletion on Gmail",
         outbound::deletion_rule(ProviderError::protocol("x"), AccountKind::Gmail), Answer::Refused,
         outbound::kT6},
        {"discard gone",
         outbound::deletion_rule(ProviderError::not_found(), AccountKind::Imap),
         Answer::Accepted,
         {}},
        {"deletion unsupported",
         outbound::deletion_rule(ProviderError::unsupported("x"), AccountKind::Imap),
         Answer::Refused, outbound::kT5},
        {"trash emptying gone",
         outbound::folder_rule(ProviderError::not_found(), false),
         Answer::NotTaken,
         {}},
        {"permanent folder deletion gone",
         outbound::folder_rule(ProviderError::not_found(), true),
         Answer::Accepted,
         {}},
        {"folder protocol", outbound::folder_rule(ProviderError::protocol("x"), false),
         Answer::Refused, outbound::kT7},
        {"collaboration conflict", outbound::collaboration_rule(ProviderError::conflict()),
         Answer::Refused, outbound::kT8},
        {"collaboration protocol",
         outbound::collaboration_rule(ProviderError::protocol("x")),
         Answer::NotTaken,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.answer.answer, c.expected);
        EXPECT_EQ(c.answer.text, c.text);
    }
}

TEST_F(Outbound, BatchSizesAndTheLock) {
    // These are the values just outside the accepted range; the runs below use 1 and 100, the
    // values just inside it.
    for (std::uint32_t bad : {0u, 101u})
        EXPECT_EQ(describe(run(bad)), "Invalid(\"Invalid outbound batch size\")");
    // Nothing pending: no lock file is made.
    EXPECT_EQ(describe(run(1)), "handled 0");
    EXPECT_FALSE(
        std::filesystem::exists(dir_ / store::outbox::outbound_lock_name(account_.value())));

    // Counts the calls that reach the provider. The final value of 3 shows that each change was
    // delivered once and that the Busy run delivered none.
    int accepted = 0;
    provider_->on_set_flags = [&](const auto&, const auto&) {
        ++accepted;
        return contracts::provider::ProviderResult<void>{};
    };
    const std::int64_t first = queue_flags();
    const std::int64_t second = queue_flags();
    const std::int64_t third = queue_flags();
    // A batch of 1 stops after the first change, so the second is still pending with no attempt
    // counted.
    EXPECT_EQ(describe(run(1)), "handled 1");
    EXPECT_EQ(row(first), "done|1|");
    EXPECT_EQ(row(second), "pending|0|");
    {
        // The lock is held until the end of this block. A replay that can't get it must return
        // before touching a row, so the second change keeps 0 attempts, and the next run handles
        // the two that are left.
        auto held = store::outbox::lock_outbound(*store_, account_.value());
        ASSERT_TRUE(held);
        EXPECT_EQ(describe(run(100)), "Busy");
        EXPECT_EQ(row(second), "pending|0|");
    }
    EXPECT_EQ(describe(run(100)), "handled 2");
    EXPECT_EQ(row(third), "done|1|");
    EXPECT_EQ(accepted, 3);
}

// Protocol and Unsupported refusals that no rule settles wait, and after five attempts the
// change is failed with the server's text so the next one replays.
TEST_F(Outbound, AChangeThatKeepsFailingIsSettledAfterFiveAttempts) {
    const std::int64_t stuck = queue_flags();
    // Queued behind the failing change to show when the queue moves on: it must wait while the
    // first is retried and go through once the first is failed.
    const std::int64_t next = queue_flags();
    provider_->on_set_flags = [&](const std::vector<RemoteRef>&, const auto&) {
        // The count includes the call being answered, so calls 1 to 5 are refused and call 6, the
        // first for the second change, is accepted.
        if (provider_->call_count_of("set_flags") <= 5)
            return contracts::provider::ProviderResult<void>(
                std::unexpect, ProviderError::protocol("Server says no"));
        return contracts::provider::ProviderResult<void>{};
    };
    // Each of these four runs makes one attempt at the first change and stops there with the
    // error, without trying the second.
    for (int attempt = 1; attempt < 5; ++attempt) {
        EXPECT_EQ(describe(run(20)), "Protocol");
        EXPECT_EQ(row(stuck), fmt::format("inflight|{}|", attempt));
    }
    // The fifth refusal fails the first change and the same run goes on to the second. A change
    // settled as failed counts as handled, which makes 2.
    EXPECT_EQ(describe(run(20)), "handled 2");
    EXPECT_TRUE(row(stuck).starts_with("failed|5|")) << row(stuck);
    EXPECT_EQ(row(next), "done|1|");
}

TEST_F(Outbound, SessionStepsAndTheLock) {
    const mail::SyncContext context{
        .store = *store_, .provider = provider_, .account_id = account_, .pool = &rt_.blocking()};
    queue_flags();
    // The result has two layers: the outer one says whether the call worked, the inner one whether
    // there is a session. Both are checked before the session is used.
    auto first = rt_.block_on(outbound::lock_account(context, AccountKind::Imap));
    ASSERT_TRUE(first && *first);
    // Asking twice shows that a refused request does not release the lock the first session holds.
    for (int i = 0; i < 2; ++i) {
        auto second = rt_.block_on(outbound::lock_account(context, AccountKind::Imap));
        ASSERT_FALSE(second);
        EXPECT_EQ(describe(lib::SyncResult<std::uint32_t>(std::unexpect, second.error())), "Busy");
    }
    // The lock is still held here, yet the answer is the mismatch and not Busy, so the account
    // kind is checked before the lock is tried.
    auto mismatch = rt_.block_on(outbound::lock_account(context, AccountKind::Gmail));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message(),
              ProviderError::unsupported("Outbound provider does not match account").message());

    struct Case {
        const char* name;
        std::string bytes;
        std::string result;
    };
    // 4194304 bytes is 4 * 1024 * 1024, the largest size accepted, and one byte more is refused.
    // The byte 0xff can't occur in UTF-8. An empty result means the read must succeed.
    const std::vector<Case> cases = {
        {"4 MiB", std::string(4194304, 'a'), ""},
        {"a byte more", std::string(4194305, 'a'), "Resource exceeds size limit"},
        {"not UTF-8", "BEGIN:VCARD\xff", "Invalid collaboration encoding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto blob = store::blobs::write_blob(
            *store_,
            std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()));
        ASSERT_TRUE(blob);
        // The session is moved into the step. On success it comes back beside the payload; on
        // failure it does not, and the account has to be locked again.
        auto read =
            rt_.block_on(outbound::read_collaboration_payload(context, std::move(**first), *blob));
        // Drops the moved-from session at once, so that the optional is empty until one of the
        // branches below puts a live session in it for the next case.
        first->reset();
        if (c.result.empty()) {
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_EQ(read->second.size(), c.bytes.size());
            // The returned session carries on under the same lock, so no new lock_account call is
            // needed here.
            first->emplace(std::move(read->first));
        } else {
            ASSERT_FALSE(read);
            const auto* s = std::get_if<SyncError::Store>(&read.error().value());
            ASSERT_TRUE(s);
            EXPECT_EQ(s->error.text(), c.result);
            // The failed step took the session, and the lock with it.
            auto again = rt_.block_on(outbound::lock_account(context, AccountKind::Imap));
            ASSERT_TRUE(again && *again);
            first->emplace(std::move(**again));
        }
    }
    // A settle the store refuses releases the lock too.
    auto settle = rt_.block_on(outbound::settle_flags(context, std::move(**first), std::nullopt));
    first->reset();
    ASSERT_FALSE(settle);
    // This test only locks and reads and never starts replaying the queued change, so there is no
    // operation to settle. The error is rewrapped because describe() takes a result of one fixed
    // type.
    EXPECT_EQ(describe(lib::SyncResult<std::uint32_t>(std::unexpect, settle.error())),
              "Conflict(\"No active replay operation\")");
    auto after = rt_.block_on(outbound::lock_account(context, AccountKind::Imap));
    EXPECT_TRUE(after && *after);
}

constexpr std::string_view kFinal =
    "From: out@example.test\r\nTo: bob@example.test\r\nSubject: final\r\n\r\nbody\r\n";

TEST_F(Outbound, SendSequence) {
    using Receipt = contracts::model::SendReceipt;
    struct Case {
        const char* name;
        std::string mime;
        bool confirmed;
        std::optional<ProviderError> refusal;
        std::string result;
        std::string state;
        std::vector<std::string> calls;
    };
    const std::string bcc = "Bcc: hidden@example.test\r\n" + std::string(kFinal);
    const std::string t9 = std::string(outbound::kT9);
    // A successful send saves the prepared draft, then submits it. A connection lost during
    // submission leaves the outcome unknown, so the change is failed with kT9 instead of being
    // retried. Sign-in, permission and TLS refusals put it back to pending with one attempt
    // counted. MIME with a Bcc header is failed before any provider call, and that run still
    // reports one change handled.
    const std::vector<Case> cases = {
        {"submitted and filed",
         std::string(kFinal),
         false,
         std::nullopt,
         "handled 1",
         "done|1|",
         {"save_draft", "send"}},
        {"receipt already recorded",
         std::string(kFinal),
         true,
         std::nullopt,
         "handled 1",
         "done|1|",
         {}},
        {"submission lost",
         std::string(kFinal),
         false,
         ProviderError::network("reset"),
         t9,
         "failed|1|" + t9,
         {"save_draft", "send"}},
        {"sign-in refused",
         std::string(kFinal),
         false,
         ProviderError::auth(AuthKind::SignInRequired),
         "Auth",
         "pending|1|",
         {"save_draft", "send"}},
        {"permission refused",
         std::string(kFinal),
         false,
         ProviderError::auth(AuthKind::PermissionDenied),
         "Auth",
         "pending|1|",
         {"save_draft", "send"}},
        {"tls refused",
         std::string(kFinal),
         false,
         ProviderError::tls("bad"),
         "Tls",
         "pending|1|",
         {"save_draft", "send"}},
        {"bcc in the MIME",
         bcc,
         false,
         std::nullopt,
         "handled 1",
         "failed|1|Invalid data or provider response: Prepared wire MIME must not contain Bcc",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // gtest has already run SetUp(), so the fixture is torn down first. Each case then gets an
        // empty store and a new provider with no recorded calls. The callbacks have to be
        // installed after this, because SetUp() replaces provider_.
        TearDown();
        SetUp();
        const std::int64_t id = queue_send(c.mime, c.confirmed);
        provider_->on_save_draft = [&](const RemoteRef&, const auto& bytes, const auto& replaces) {
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.mime);
            // The draft's server copy, or the prepared copy that replaced it.
            EXPECT_TRUE(replaces == std::optional(provider_->ref("d1")) ||
                        replaces == std::optional(provider_->ref("p1")));
            return contracts::provider::ProviderResult<RemoteRef>(provider_->ref("p1"));
        };
        provider_->on_send = [&](const auto& bytes, const auto& envelope, bool keep) {
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.mime);
            EXPECT_EQ(envelope.to, std::vector<std::string>{"bob@example.test"});
            EXPECT_TRUE(keep);
            if (c.refusal)
                return contracts::provider::ProviderResult<Receipt>(std::unexpect, *c.refusal);
            return contracts::provider::ProviderResult<Receipt>(
                Receipt{"<m@example.test>", provider_->ref("s1")});
        };
        EXPECT_EQ(describe(run(20)), c.result);
        EXPECT_EQ(row(id), c.state);
        EXPECT_EQ(provider_->calls, c.calls);
        // Looks up the draft's own row id, so the check passes only if that row itself was moved
        // to Sent and lost its draft mark; a new copy beside it would not do.
        if (c.state.starts_with("done")) {
            EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM messages m JOIN folders f ON "
                                         "f.id=m.folder_id WHERE m.id={} AND f.role='sent' AND "
                                         "m.draft=0",
                                         draft_)),
                      1);
        }
        // Never a second submission: the next replay finds nothing, or prepares again only
        // after a refusal that happened before anything was handed over.
        provider_->calls.clear();
        // The second replay meets a provider that accepts, so a change that was waiting can now
        // finish.
        provider_->on_send = [&](const auto&, const auto&, bool) {
            return contracts::provider::ProviderResult<Receipt>(Receipt{"", std::nullopt});
        };
        // "pending|1|" must lead to exactly one more submission, while "done|1|" and "failed|1|"
        // must lead to none.
        const bool waits = c.state.starts_with("pending");
        EXPECT_EQ(describe(run(20)), waits ? "handled 1" : "handled 0");
        EXPECT_EQ(provider_->call_count_of("send"), waits ? 1u : 0u);
        // The first attempt's draft may be on the server: the next one looks for it first.
        EXPECT_EQ(provider_->call_count_of("save_draft_maybe_stored"), waits ? 1u : 0u);
        // Compares whole entries, so save_draft_maybe_stored is not counted; no replay here may
        // save the draft again without allowing for an earlier copy.
        EXPECT_EQ(std::ranges::count(provider_->calls, "save_draft"), 0);
    }
}

}  // namespace
}  // namespace quillmere::sync::testing
