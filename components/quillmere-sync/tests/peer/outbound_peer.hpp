/*
 * Fixtures derived from the class here open a profile, queue changes in its outbox and replay them
 * against the provider they supply. The context joining store, provider and account is built anew
 * for each replay, so a test can close and reopen the profile in between. The free function at the
 * end is the other half of a crash test: in a child process it replays a profile given by path and
 * dies at a chosen step, leaving on disk what the parent then reopens. The fixture's helpers
 * dereference the store, so it must be open before they are called.
 */
#pragma once

// What the outbound peer fixtures share: the profile, the store's rows read and written as SQL,
// changes queued in the outbox, and the replay over the fixture's provider.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/mime/message.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/outbox_queue.hpp"
#include "quillmere/store/records/outbox_payloads.hpp"
#include "quillmere/store/store.hpp"
#include "quillmere/sync/mail/mail_sync.hpp"
#include "quillmere/sync/outbound/outbound.hpp"
#include "sync_peer.hpp"

namespace quillmere::sync::testing {

class OutboundPeerTest : public ::testing::Test {
  protected:
    // Asked again for each context, so a derived fixture may swap its provider between replays.
    virtual contracts::provider::ProviderHandle provider_handle() const = 0;

    mail::SyncContext context() {
        return mail::SyncContext{.store = *store_,
                                 .provider = provider_handle(),
                                 .account_id = account_,
                                 .pool = &rt_.blocking()};
    }
    lib::SyncResult<std::uint32_t> replay() {
        const auto c = context();
        return rt_.block_on(outbound::replay(c, 20));
    }
    // A failed ASSERT leaves only this function; the caller runs on unless it checks
    // HasFatalFailure().
    void exec(const std::string& text) {
        auto w = store_->writer();
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->connection().exec(text)) << text;
    }
    // A failed query marks the test failed and gives -1, since ASSERT cannot be used in a function
    // that returns a value.
    std::int64_t scalar(const std::string& text) {
        auto r = store_->reader();
        auto v = r->connection().query_one<std::int64_t>(text);
        EXPECT_TRUE(v) << text;
        return v ? *v : -1;
    }
    std::string text(const std::string& query) {
        auto r = store_->reader();
        auto v = r->connection().query_one<std::string>(query);
        EXPECT_TRUE(v) << query;
        return v ? *v : "";
    }
    std::int64_t queue(store::outbox::LocalChangeKind kind, const std::string& payload) {
        auto id = store::write_transaction(*store_, [&](store::sqlite::Connection& c) {
            return store::outbox::insert_local_op(c, account_.value(), kind, payload);
        });
        EXPECT_TRUE(id) << (id ? "" : id.error().debug_text());
        return id ? *id : 0;
    }
    // A draft the user wrote as `mime` and never uploaded, queued for its upload into Drafts
    // with `flags`; answers the operation id.
    std::int64_t queue_new_draft(const std::string& mime, contracts::model::Flags flags) {
        // The account needs a local folder row with the drafts role, so its folders must be in the
        // store before a draft is queued.
        const auto drafts = scalar(fmt::format(
            "SELECT id FROM folders WHERE account_id={} AND role='drafts'", account_.value()));
        store::MessageImport import;
        import.mime.assign(mime.begin(), mime.end());
        import.fingerprint = contracts::support::sha256(import.mime);
        const contracts::identity::RemoteRef drafts_ref{
            account_, text(fmt::format("SELECT remote_id FROM folders WHERE id={}", drafts)),
            std::nullopt};
        auto parsed = mime::parse_message(import.mime, drafts_ref, import.meta);
        EXPECT_TRUE(parsed);
        if (!parsed)
            return 0;
        auto document = store::records::SearchDocument::build(parsed->header, parsed->body_text);
        // One reference for the draft row, one for the payload.
        for (int i = 0; i < 2; ++i)
            EXPECT_TRUE(store::blobs::write_blob(*store_, import.mime));
        // The draft is first stored like any message of the folder; the UPDATE below turns it into
        // one the server has never seen.
        auto draft = store::write_transaction(*store_, [&](store::sqlite::Connection& c) {
            return store::messages::insert_message(c, drafts, account_.value(), import, *parsed,
                                                   document, std::nullopt);
        });
        EXPECT_TRUE(draft);
        if (!draft)
            return 0;
        // The doubled braces are fmt escapes, giving {"version":1,"revision":1}; json() makes
        // json_set store that as an object, not as a string. The revision is the same 1 that the
        // payload below carries.
        exec(fmt::format(
            "UPDATE messages SET remote_id=NULL,draft=1,sidecar_json=json_set("
            "sidecar_json,'$.draft',json('{{\"version\":1,\"revision\":1}}')) WHERE id={}",
            draft->value()));
        const store::records::DraftPayload upload{.version = 2,
                                                  .draft_id = *draft,
                                                  .revision = 1,
                                                  .blob_ref = import.fingerprint,
                                                  .folder = drafts_ref,
                                                  .flags = flags};
        // The result is the id in local_ops, not the draft's message id; 0 means that a step
        // failed.
        return queue(store::outbox::LocalChangeKind::CreateDraft, contracts::json::to_json(upload));
    }
    contracts::identity::RemoteRef ref_of(std::string_view message_id) {
        return contracts::identity::RemoteRef{
            account_,
            text(fmt::format("SELECT remote_id FROM messages WHERE message_id LIKE '%{}%'",
                             message_id)),
            std::nullopt};
    }

    // Declared first and so destroyed last, after the runtime and the store.
    TempDir dir_;
    runtime::Runtime rt_;
    std::map<std::string, std::string> env_;
    // Empty until a derived fixture opens the profile; reset it before a child works on the same
    // profile, then emplace it again.
    std::optional<store::Store> store_;
    contracts::support::AccountSettings settings_;
    contracts::identity::LocalId account_ = contracts::identity::LocalId::from_row_id(1).value();
};

// The body of an outbound child test: replays the profile that QUILLMERE_OUTBOUND_PROFILE names
// for account QUILLMERE_OUTBOUND_ACCOUNT and kills itself right after the
// QUILLMERE_OUTBOUND_KILL_NTH-th time (the first by default) the step or provider call that
// QUILLMERE_OUTBOUND_KILL_AT names answered. `connect` gives the account's provider connected
// to `peer`; every boundary reached is also a kill point, for the count of a send's boundaries.
using ConnectProvider = std::function<contracts::provider::ProviderHandle(
    runtime::Runtime&, contracts::identity::LocalId, const contracts::support::AccountSettings&,
    std::map<std::string, std::string>&)>;

inline void replay_until_killed(const std::string& peer, const ConnectProvider& connect) {
    const char* profile = std::getenv("QUILLMERE_OUTBOUND_PROFILE");
    const char* point = std::getenv("QUILLMERE_OUTBOUND_KILL_AT");
    if (!profile || !point)
        GTEST_SKIP() << "run by the test that kills it";
    auto env = peer_env(peer);
    auto opened = store::Store::open(profile);
    ASSERT_TRUE(opened);
    const auto account = contracts::identity::LocalId::from_row_id(
        std::atoll(std::getenv("QUILLMERE_OUTBOUND_ACCOUNT")));
    auto settings = store::accounts::account_settings(*opened, account->value());
    ASSERT_TRUE(settings);
    runtime::Runtime rt;
    auto provider = connect(rt, *account, *settings, env);
    ASSERT_TRUE(provider);
    const mail::SyncContext context{
        .store = *opened, .provider = provider, .account_id = *account, .pool = &rt.blocking()};
    outbound::ReplayOptions options;
    const char* nth = std::getenv("QUILLMERE_OUTBOUND_KILL_NTH");
    // The count drops only when the name matches, as && stops early. With NTH 2 the first match
    // leaves 1 and the replay goes on; the second leaves 0 and kills. The lambda is mutable to
    // keep this count between calls.
    options.probe = [kill_at = std::string(point),
                     left = nth ? std::atoi(nth) : 1](std::string_view reached) mutable {
        // Must come before the raise, because nothing runs after SIGKILL and the last boundary
        // would go unreported.
        test_support::kill_point(reached);
        if (reached == kill_at && --left == 0)
            ::raise(SIGKILL);
    };
    (void)rt.block_on(outbound::replay(context, 20, std::move(options)));
}

}  // namespace quillmere::sync::testing
