/*
 * Spares a message a full read when an earlier run's receipt still matches it. adopt_unchanged
 * asks the journal for that receipt, fetches the message's current header and compares revisions,
 * then builds the meta through source_message_meta and fills the item. An answer of false is no
 * failure: it sends the caller to the full read, while journal and provider failures come back as
 * errors.
 */
#include "engine/unchanged.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/migration/engine/keyword_mapping.hpp"

namespace quillmere::migration::engine {

using journal::JournalError;

EngineTask<model::MessageMeta> source_message_meta(const EngineContext& context,
                                                   const std::string& run_id,
                                                   contracts::model::Timestamp received_at,
                                                   model::Flags flags,
                                                   const std::vector<std::string>& keywords) {
    auto mapped = destination_keywords(keywords);
    // Each name left out gets its own note in the run, and a note that cannot be written fails the
    // call, so no label is dropped silently.
    for (const auto& name : mapped.left_out) {
        auto noted = co_await context.journal.add_note(
            run_id, fmt::format("The label or category \"{}\" is too long for a keyword at the "
                                "destination: messages arrive without it. Shorten it and "
                                "migrate again to carry it.",
                                name));
        if (!noted)
            co_return std::unexpected(std::move(noted.error()));
    }
    co_return model::MessageMeta{received_at, flags, std::move(mapped.keywords)};
}

EngineTask<bool> adopt_unchanged(const EngineContext& context, const std::string& run_id,
                                 const model::Plan& plan, ItemRecord& item,
                                 const model::RemoteRef& source_folder,
                                 const model::RemoteRef& first) {
    auto* mail = context.source->as_mail();
    if (!mail)
        co_return std::unexpected(JournalError::message("Mail source unavailable"));
    // The item's fields are copied, not moved: its source is needed again for the header fetch and
    // the match below.
    journal::ReceiptQuery query{run_id,      item.key,    item.kind, item.source,
                                plan.source, plan.target, first};
    auto earlier = co_await context.journal.earlier_copy(std::move(query));
    if (!earlier)
        co_return std::unexpected(std::move(earlier.error()));
    // A receipt without a fingerprint has no revision to compare, so it counts as no receipt.
    if (!*earlier || !(*earlier)->fingerprint)
        co_return false;
    std::vector<model::RemoteRef> messages{item.source};
    auto headers = co_await mail->fetch_headers(source_folder, std::move(messages));
    if (!headers)
        co_return std::unexpected(
            JournalError::provider_step(std::move(headers.error()), journal::Side::Source, "read"));
    // The header is looked up by identity, not taken by position; an answer without this message
    // ends in false below.
    auto header = std::ranges::find_if(*headers, [&](const auto& h) {
        return contracts::identity::same_object(h.remote, item.source);
    });
    // Bytes of the same revision are the bytes that earlier run read: a provider whose messages
    // can change under their id reports a revision, and one that reports none never changes them.
    if (header == headers->end() || header->remote.remote_rev != (*earlier)->fingerprint->revision)
        co_return false;
    const std::vector<std::string> keywords(header->keywords.begin(), header->keywords.end());
    auto meta =
        co_await source_message_meta(context, run_id, header->received_at, header->flags, keywords);
    // Last step that can fail. `item` has not been touched up to here, so an error or a false
    // answer leaves it as the caller passed it.
    if (!meta)
        co_return std::unexpected(std::move(meta.error()));
    // Flags, keywords and received time come from today's header, as they may have changed while
    // the body did not; receipt, fingerprint and attachment count come from the earlier run.
    item.meta = std::move(*meta);
    item.arrival_known = header->arrival_known;
    item.target = std::move((*earlier)->target);
    item.present = true;
    item.fingerprint = std::move((*earlier)->fingerprint);
    item.attachments = (*earlier)->attachments;
    co_return true;
}

}  // namespace quillmere::migration::engine
