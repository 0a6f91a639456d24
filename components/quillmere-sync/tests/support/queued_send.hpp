/*
 * Builds the send as a chain in which later steps need earlier results: the Drafts folder's ids,
 * the upload's remote id, the draft row that carries it, the payload naming that row, the queued
 * operation, and last the link from the row back to the operation. The first step to fail ends the
 * chain with a text saying which one it was. Earlier steps are not undone, so an error can leave
 * an uploaded draft, stored bytes or a draft row behind.
 */
#pragma once

// A send queued as composing leaves it, for the outbound peer tests and the send benchmark: the
// system itself never queues one.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/mime/message.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/outbox_queue.hpp"
#include "quillmere/store/records/outbox_payloads.hpp"

namespace quillmere::sync::testing {

// A draft the user wrote as `mime`, uploaded to the account's Drafts folder and queued for
// sending to `to`: the draft row, the payload's own reference on the bytes, the draft linked to
// the queued send. Answers the send's operation id, or what failed.
inline std::expected<std::int64_t, std::string> queue_send(
    runtime::Runtime& rt, store::Store& store, contracts::identity::LocalId account,
    contracts::provider::MailProvider& mail, const std::string& mime, std::string from,
    std::vector<std::string> to) {
    using Failed = std::unexpected<std::string>;
    // Copied out of the block so that the reader is released at its end, before the blocking
    // upload and the write transactions begin.
    std::int64_t drafts = 0;
    std::string drafts_remote;
    {
        auto reader = store.reader();
        if (!reader)
            return Failed("store reader: " + reader.error().debug_text());
        auto id = reader->connection().query_one<std::int64_t>(fmt::format(
            "SELECT id FROM folders WHERE account_id={} AND role='drafts'", account.value()));
        if (!id)
            return Failed("no Drafts folder: " + id.error().message);
        // Two ids for the same folder: the remote one addresses it at the provider, the local row
        // id places the draft in the store.
        auto remote = reader->connection().query_one<std::string>(
            fmt::format("SELECT remote_id FROM folders WHERE id={}", *id));
        if (!remote)
            return Failed("Drafts folder: " + remote.error().message);
        drafts = *id;
        drafts_remote = std::move(*remote);
    }
    const contracts::identity::RemoteRef folder{account, drafts_remote, std::nullopt};

    // The fingerprint is taken over the same bytes that are uploaded and written as a blob,
    // because the payload later names the blob by it.
    store::MessageImport import;
    import.mime.assign(mime.begin(), mime.end());
    import.fingerprint = contracts::support::sha256(import.mime);
    // This is a plain function, so it waits here for the provider's task. The upload comes before
    // the draft row because the row stores the remote id it returns.
    auto uploaded = rt.block_on(mail.save_draft(folder, import.mime, std::nullopt));
    if (!uploaded)
        return Failed("draft upload: " + uploaded.error().message());
    auto parsed = mime::parse_message(import.mime, folder, import.meta);
    if (!parsed)
        return Failed("draft: " + parsed.error().message());
    const auto document = store::records::SearchDocument::build(parsed->header, parsed->body_text);
    // One reference for the draft row, one for the payload.
    for (int i = 0; i < 2; ++i)
        if (auto written = store::blobs::write_blob(store, import.mime); !written)
            return Failed("draft bytes: " + written.error().debug_text());
    // The row is committed in its own transaction, since its id has to go into the payload before
    // the operation can be queued.
    auto draft = store::write_transaction(store, [&](store::sqlite::Connection& c) {
        return store::messages::insert_message(c, drafts, account.value(), import, *parsed,
                                               document, uploaded->remote_id);
    });
    if (!draft)
        return Failed("draft row: " + draft.error().debug_text());

    // The payload points at the draft by row id and at its bytes by hash. Revision 1 matches the
    // revision written into the draft's sidecar below, so change the two together.
    store::records::SendPayload payload{.version = 1,
                                        .draft_id = *draft,
                                        .revision = 1,
                                        .blob_ref = import.fingerprint,
                                        .envelope = {},
                                        .not_before = 0,
                                        .save_to_sent = true,
                                        .progress = {}};
    payload.envelope.from = std::move(from);
    payload.envelope.to = std::move(to);
    auto json = payload.to_json();
    if (!json)
        return Failed("send payload: " + json.error().debug_text());
    auto id = store::write_transaction(store, [&](store::sqlite::Connection& c) {
        return store::outbox::insert_local_op(c, account.value(),
                                              store::outbox::LocalChangeKind::Send, *json);
    });
    if (!id)
        return Failed("queue send: " + id.error().debug_text());
    // The doubled braces are fmt escapes for single ones, and json() makes the value an object
    // instead of a quoted string. With operation 12 and draft row 7, row 7 gets $.draft =
    // {"version":1,"revision":1} and $.submission = '12', as text. json_set keeps the sidecar's
    // other keys.
    const auto link = fmt::format(
        "UPDATE messages SET draft=1,sidecar_json=json_set(sidecar_json,'$.draft',"
        "json('{{\"version\":1,\"revision\":1}}'),'$.submission','{}') WHERE id={}",
        *id, draft->value());
    // The check on the writer comes first, so exec is not reached without a connection. The error
    // text is the statement itself, which shows both ids.
    auto writer = store.writer();
    if (!writer || !writer->connection().exec(link))
        return Failed("draft link: " + link);
    return *id;
}

}  // namespace quillmere::sync::testing
