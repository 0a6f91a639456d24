#include "quillmere/migration/engine/transfer.hpp"

#include <fmt/format.h>

#include <utility>

#include "engine/delivered.hpp"
#include "engine/placement.hpp"
#include "engine/read_back.hpp"
#include "engine/transfer_steps.hpp"
#include "engine/unchanged.hpp"
#include "quillmere/contracts/provider/calendar_provider.hpp"
#include "quillmere/contracts/provider/contacts_provider.hpp"
#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/contracts/provider/tasks_provider.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/migration/engine/classify.hpp"
#include "quillmere/migration/engine/item_mapping.hpp"
#include "quillmere/migration/verify/resource_text.hpp"

namespace quillmere::migration::engine {

namespace {

using contracts::provider::ImportReceipt;
using contracts::provider::ProviderResult;
using journal::JournalError;
using journal::Side;
using model::DataKind;

std::unexpected<JournalError> fail(std::string text) {
    return std::unexpected(JournalError::message(std::move(text)));
}

std::uint64_t staged_limit(DataKind kind) {
    return kind == DataKind::Mail ? kMaxStagedMail : kMaxStagedResource;
}

// Step 1: where the item goes, checked before anything is written.
std::expected<std::vector<model::RemoteRef>, JournalError> destinations_of(
    const model::Plan& plan, const std::vector<model::Collection>& collections) {
    auto targets = collection_targets(collections);
    if (!targets)
        return std::unexpected(std::move(targets.error()));
    if (targets->empty())
        return fail("Missing destination");
    for (const auto& target : *targets)
        if (target.account_id != plan.target)
            return fail("Destination account mismatch");
    return std::move(*targets);
}

// The message as the source holds it now, replacing whatever the record held, with its
// fingerprint.
EngineTask<void> read_source_message(const EngineContext& context, const std::string& run_id,
                                     ItemRecord& item) {
    auto* mail = context.source->as_mail();
    if (!mail)
        co_return fail("Mail source unavailable");
    ProviderResult<contracts::provider::FetchedMessage> fetched;
    std::optional<contracts::provider::FetchedMessage> read;
    std::optional<contracts::provider::ProviderError> throttled;
    if (context.read_ahead) {
        throttled = context.read_ahead->take_throttled(item.source);
        read = context.read_ahead->take(item.source);
    }
    if (throttled)
        fetched = std::unexpected(std::move(*throttled));
    else if (read)
        fetched = std::move(*read);
    else
        fetched = co_await mail->fetch_flags(item.source);
    if (!fetched)
        co_return std::unexpected(
            JournalError::provider_step(std::move(fetched.error()), Side::Source, "read"));
    // The import and the read-back both take the keywords as the destination holds them.
    auto meta = co_await source_message_meta(context, run_id, fetched->received_at, fetched->flags,
                                             fetched->keywords);
    if (!meta)
        co_return std::unexpected(std::move(meta.error()));
    item.fingerprint =
        SourceFingerprint{fetched->raw.size(), contracts::support::sha256(fetched->raw),
                          std::move(fetched->revision)};
    item.payload = std::move(fetched->raw);
    item.meta = std::move(*meta);
    item.arrival_known = fetched->arrival_known;
    co_return std::expected<void, JournalError>{};
}

// Size, metadata and MIME structure; fills in the attachment count. Writes nothing.
std::expected<void, JournalError> check_staged(const EngineContext& context, ItemRecord& item,
                                               const model::RemoteRef& first) {
    if (!item.payload)
        return fail("Missing staged resource");
    auto limit = staged_limit(item.kind);
    if (item.payload->size() > limit)
        return std::unexpected(
            JournalError::provider(contracts::provider::ProviderError::too_large(limit)));
    if (item.kind != DataKind::Mail)
        return {};
    if (!item.meta)
        return fail("Missing message metadata");
    auto attachments = context.formats->count_attachments(*item.payload, first, *item.meta);
    if (!attachments)
        return std::unexpected(JournalError::provider(std::move(attachments.error())));
    item.attachments = *attachments;
    return {};
}

// The checks before an event, contact or task import, in order: the destination's view of the
// kind, the resource as text, and the UID where the kind's import needs one.
std::expected<std::string, JournalError> import_text(bool has_view, std::string_view view_name,
                                                     const ItemRecord& item,
                                                     std::optional<std::string_view> missing_uid) {
    if (!has_view)
        return fail(fmt::format("{} destination unavailable", view_name));
    auto text = verify::resource_text(*item.payload);
    if (!text)
        return text;
    // An item the source could not read or convert, or whose VTODO the reader refused, fails
    // alone with that reason (see map_events).
    if (auto reason = unreadable_reason(*text))
        return fail(std::string(*reason));
    if (missing_uid && (!item.uid || item.uid->empty()))
        return fail(std::string(*missing_uid));
    return text;
}

// Step 6 by kind: the destination's answer, or the failure of a check before the call. A
// message's bytes move into the import (the read-back compares with `staged_mail`), so `item`
// no longer holds them afterwards; the copy the import's own check read against
// `destinations` lands in `copy`, for the read-back to compare without reading it again.
EngineTask<ProviderResult<ImportReceipt>> import_into(
    const EngineContext& context, ItemRecord& item, model::RemoteRef first,
    const std::optional<StagedMessage>& staged_mail,
    const std::vector<model::RemoteRef>& destinations,
    std::optional<contracts::provider::DigestWithFolders>& copy) {
    using Result = std::expected<ProviderResult<ImportReceipt>, JournalError>;
    auto& destination = *context.destination;
    switch (item.kind) {
        case DataKind::Mail: {
            auto* mail = destination.as_mail();
            if (!mail)
                co_return fail("Mail destination unavailable");
            if (!item.meta || !staged_mail)
                co_return fail("Missing message metadata");
            contracts::provider::ImportRequest request{std::move(*item.payload),
                                                       staged_mail->digest, *item.meta};
            item.payload.reset();
            auto imported = co_await mail->import_and_read_back(std::move(first),
                                                                std::move(request), destinations);
            if (!imported) {
                ProviderResult<ImportReceipt> refused =
                    std::unexpected(std::move(imported.error()));
                co_return Result(std::move(refused));
            }
            copy = std::move(imported->copy);
            ProviderResult<ImportReceipt> receipt = std::move(imported->receipt);
            co_return Result(std::move(receipt));
        }
        case DataKind::Calendar: {
            auto* calendar = destination.as_calendar();
            auto text = import_text(calendar != nullptr, "Calendar", item, "Missing calendar UID");
            if (!text)
                co_return std::unexpected(std::move(text.error()));
            auto receipt =
                co_await calendar->import_event(std::move(first), std::move(*text), *item.uid);
            co_return Result(std::move(receipt));
        }
        case DataKind::Contacts: {
            auto* contacts = destination.as_contacts();
            auto text = import_text(contacts != nullptr, "Contacts", item, "Missing contact UID");
            if (!text)
                co_return std::unexpected(std::move(text.error()));
            auto receipt =
                co_await contacts->import_contact(std::move(first), std::move(*text), *item.uid);
            co_return Result(std::move(receipt));
        }
        case DataKind::Tasks: {
            auto* tasks = destination.as_tasks();
            auto text = import_text(tasks != nullptr, "Tasks", item, std::nullopt);
            if (!text)
                co_return std::unexpected(std::move(text.error()));
            auto receipt = co_await tasks->import_task(std::move(first), std::move(*text));
            co_return Result(std::move(receipt));
        }
    }
    co_return fail("Missing destination");
}

// Whether a copy found after an interrupted attempt of ours was at the destination before this
// item's import. It is that attempt's copy unless another item of the run holds it (the same
// bytes in two source folders are two items, and the second may find the first one's copy, of
// another reading) or, for a message, unless its flags or keywords are not this reading's: the
// attempt may have died before its import went out, and the copy is then one the destination
// held before the run. `copy` is the copy as already read, if it was.
EngineTask<bool> present_after_interruption(
    const EngineContext& context, const std::string& run_id, const ItemRecord& item,
    const std::vector<model::RemoteRef>& destinations,
    const std::optional<contracts::provider::DigestWithFolders>& copy) {
    auto another =
        co_await context.journal.receipt_of_another_item(run_id, item.key, item.kind, *item.target);
    if (!another || *another || item.kind != DataKind::Mail || !item.meta)
        co_return another;
    auto* mail = context.destination->as_mail();
    if (copy || !mail)
        co_return copy && !same_metadata(*item.meta, copy->message);
    // A copy that cannot be read now is read again by the read-back, which answers for it.
    auto read = co_await mail->fetch_digest_and_headers(*item.target, destinations);
    co_return read && !same_metadata(*item.meta, read->message);
}

}  // namespace

EngineTask<void> transfer_item(const EngineContext& context, std::string run_id,
                               const model::Plan& plan, ItemRecord item) {
    auto collections = co_await context.journal.item_collection_data(run_id, item.key);
    if (!collections)
        co_return std::unexpected(std::move(collections.error()));
    std::optional<std::string> verified;
    auto moved = co_await transfer_item(context, run_id, plan, std::move(item),
                                        std::move(*collections), verified);
    if (!moved)
        co_return moved;
    if (verified) {
        auto finished = co_await context.journal.finish_item(std::move(run_id),
                                                             std::move(*verified), std::nullopt);
        co_return finished;
    }
    co_return std::expected<void, JournalError>{};
}

EngineTask<void> transfer_item(const EngineContext& context, std::string run_id,
                               const model::Plan& plan, ItemRecord item,
                               std::vector<model::Collection> collections,
                               std::optional<std::string>& verified) {
    auto prepared = co_await prepare_transfer(context, run_id, plan, std::move(item),
                                              std::move(collections), verified);
    if (!prepared)
        co_return std::unexpected(std::move(prepared.error()));
    if (!*prepared)
        co_return std::expected<void, JournalError>{};
    auto finished = co_await finish_transfer(context, std::move(run_id), plan,
                                             std::move(**prepared), std::nullopt, verified);
    co_return finished;
}

EngineTask<ReadyTransfer> ready_transfer(const EngineContext& context, const std::string& run_id,
                                         const model::Plan& plan, ItemRecord item,
                                         std::vector<model::Collection> collections) {
    auto destinations = destinations_of(plan, collections);
    if (!destinations)
        co_return std::unexpected(std::move(destinations.error()));
    if (!item.target && collections.size() > 1) {
        auto placed = co_await place_where_held(context, run_id, item, collections);
        if (!placed)
            co_return std::unexpected(std::move(placed.error()));
        destinations = destinations_of(plan, collections);
    }
    const model::RemoteRef first = destinations->front();

    // A staged message serves every later attempt; the other kinds are staged by the inventory.
    // A message adopted unread (an earlier run's copy of an unchanged source) stages its
    // fingerprint only, which serves in the same way.
    bool unread = item.kind == DataKind::Mail && !item.payload && item.target && item.fingerprint &&
                  item.meta;
    if (item.kind == DataKind::Mail && !item.payload && !item.target) {
        auto adopted = co_await adopt_unchanged(context, run_id, plan, item,
                                                collections.front().remote, first);
        if (!adopted)
            co_return std::unexpected(std::move(adopted.error()));
        unread = *adopted;
    }
    if (item.kind == DataKind::Mail && !item.payload && !unread) {
        auto read = co_await read_source_message(context, run_id, item);
        if (!read)
            co_return std::unexpected(std::move(read.error()));
    }

    if (!unread) {
        if (auto checked = check_staged(context, item, first); !checked)
            co_return std::unexpected(std::move(checked.error()));
    }
    // For an item without receipt, staging adopts another run's receipt of the same item.
    std::optional<journal::ReceiptQuery> search;
    if (!item.target)
        search = journal::ReceiptQuery{run_id,      item.key,    item.kind, item.source,
                                       plan.source, plan.target, first};
    co_return ReadyTransfer{std::move(item), std::move(*destinations), std::move(search)};
}

EngineTask<std::optional<PreparedTransfer>> staged_transfer(const EngineContext& context,
                                                            const std::string& run_id,
                                                            const model::Plan& plan,
                                                            ReadyTransfer ready,
                                                            journal::StagedItem staged) {
    using Prepared = std::optional<PreparedTransfer>;
    const auto& journal = context.journal;
    ItemRecord& item = ready.item;
    auto& destinations = ready.destinations;
    const model::RemoteRef& first = destinations.front();
    // An earlier attempt may have delivered the item and died before its receipt was recorded.
    const bool import_in_flight = staged.import_in_flight;
    journal::RunStateInfo state = std::move(staged.run);
    if (staged.adopted) {
        item.target = std::move(staged.adopted);
        item.present = true;
    }

    if (state.state != journal::run_state::kRunning)
        co_return Prepared();
    const bool receipt_predates_attempt =
        item.kind == DataKind::Calendar && item.target.has_value();

    if (!item.target && import_in_flight) {
        auto found = co_await find_delivered(context, item, first);
        if (!found)
            co_return std::unexpected(std::move(found.error()));
        if (*found) {
            if (found->value().account_id != plan.target)
                co_return fail("Import returned another account");
            item.target = std::move(**found);
            auto present =
                co_await present_after_interruption(context, run_id, item, destinations, {});
            if (!present)
                co_return std::unexpected(std::move(present.error()));
            item.present = *present;
            auto recorded = co_await journal.record_import(run_id, item);
            if (!recorded)
                co_return std::unexpected(std::move(recorded.error()));
            state = std::move(*recorded);
        }
    }

    // A message is compared by its digest from here on: one copy of its bytes is in flight,
    // the import's, then the read-back's.
    std::optional<StagedMessage> staged_mail;
    if (item.kind == DataKind::Mail) {
        // A message staged before its fingerprint was kept has its bytes at hand.
        if (!item.fingerprint)
            item.fingerprint = SourceFingerprint{
                item.payload->size(), contracts::support::sha256(*item.payload), std::nullopt};
        staged_mail = StagedMessage{item.fingerprint->size, item.fingerprint->digest};
    }
    PreparedTransfer prepared{std::move(item),  std::move(destinations),  import_in_flight,
                              std::move(state), receipt_predates_attempt, staged_mail};
    co_return Prepared(std::move(prepared));
}

EngineTask<std::optional<PreparedTransfer>> prepare_transfer(
    const EngineContext& context, const std::string& run_id, const model::Plan& plan,
    ItemRecord item, std::vector<model::Collection> collections,
    std::optional<std::string>& verified) {
    auto ready =
        co_await ready_transfer(context, run_id, plan, std::move(item), std::move(collections));
    if (!ready)
        co_return std::unexpected(std::move(ready.error()));
    // Staging writes the previous item's verification with it.
    auto staged = co_await context.journal.stage_for_import(
        run_id, ready->item, std::exchange(verified, {}), ready->search);
    if (!staged)
        co_return std::unexpected(std::move(staged.error()));
    auto prepared =
        co_await staged_transfer(context, run_id, plan, std::move(*ready), std::move(*staged));
    co_return prepared;
}

contracts::provider::PreparedImport mail_import_of(PreparedTransfer& prepared) {
    ItemRecord& item = prepared.item;
    contracts::provider::ImportRequest request{std::move(*item.payload),
                                               prepared.staged_mail->digest, *item.meta};
    item.payload.reset();
    return contracts::provider::PreparedImport{prepared.destinations.front(), std::move(request),
                                               prepared.destinations};
}

EngineTask<bool> take_import_answer(
    const EngineContext& context, const std::string& run_id, const model::Plan& plan,
    PreparedTransfer& prepared,
    std::optional<contracts::provider::ProviderResult<contracts::provider::ImportReadBack>>
        mail_answer,
    std::optional<contracts::provider::DigestWithFolders>& copy) {
    ItemRecord& item = prepared.item;
    if (item.target)
        co_return false;
    std::optional<std::expected<ProviderResult<ImportReceipt>, JournalError>> answer;
    if (mail_answer && *mail_answer) {
        copy = std::move((*mail_answer)->copy);
        answer.emplace(ProviderResult<ImportReceipt>(std::move((*mail_answer)->receipt)));
    } else if (mail_answer) {
        answer.emplace(
            ProviderResult<ImportReceipt>(std::unexpected(std::move(mail_answer->error()))));
    } else {
        answer.emplace(co_await import_into(context, item, prepared.destinations.front(),
                                            prepared.staged_mail, prepared.destinations, copy));
        // A batch's request is told once by its caller: its members' answers arrived together.
        if (*answer)
            context.answered("import");
    }
    auto& imported = *answer;
    if (!imported)
        co_return std::unexpected(std::move(imported.error()));
    // Nothing is recorded on a failed import; the in-flight mark makes the next attempt look
    // for a copy the destination may have stored before it imports again.
    if (!*imported)
        co_return std::unexpected(
            JournalError::provider_step(std::move(imported->error()), Side::Destination, "import"));
    const auto& receipt = **imported;
    if (receipt.remote().account_id != plan.target)
        co_return fail("Import returned another account");
    item.present = receipt.kind() == ImportReceipt::Kind::Existing;
    item.target = receipt.remote();
    if (item.present && prepared.import_in_flight) {
        auto present =
            co_await present_after_interruption(context, run_id, item, prepared.destinations, copy);
        if (!present)
            co_return std::unexpected(std::move(present.error()));
        item.present = *present;
    }
    co_return true;
}

EngineTask<void> verify_transfer(const EngineContext& context, std::string run_id,
                                 const model::Plan& plan, PreparedTransfer prepared,
                                 std::optional<contracts::provider::DigestWithFolders> copy,
                                 std::optional<std::string>& verified) {
    if (prepared.state.state != journal::run_state::kRunning)
        co_return std::expected<void, JournalError>{};
    ItemRecord& item = prepared.item;
    const std::string key = item.key;
    if (prepared.staged_mail)
        item.payload.reset();
    auto compared = co_await read_back(
        context, std::move(run_id), plan, std::move(item), std::move(prepared.destinations),
        prepared.receipt_predates_attempt, prepared.staged_mail, std::move(copy));
    if (!compared)
        co_return compared;
    verified = key;
    co_return std::expected<void, JournalError>{};
}

EngineTask<void> finish_transfer(
    const EngineContext& context, std::string run_id, const model::Plan& plan,
    PreparedTransfer prepared,
    std::optional<contracts::provider::ProviderResult<contracts::provider::ImportReadBack>>
        mail_answer,
    std::optional<std::string>& verified) {
    std::optional<contracts::provider::DigestWithFolders> copy_at_import;
    auto received = co_await take_import_answer(context, run_id, plan, prepared,
                                                std::move(mail_answer), copy_at_import);
    if (!received)
        co_return std::unexpected(std::move(received.error()));
    if (*received) {
        auto recorded = co_await context.journal.record_import(run_id, prepared.item);
        if (!recorded)
            co_return std::unexpected(std::move(recorded.error()));
        prepared.state = std::move(*recorded);
    }
    auto compared = co_await verify_transfer(context, std::move(run_id), plan, std::move(prepared),
                                             std::move(copy_at_import), verified);
    co_return compared;
}

}  // namespace quillmere::migration::engine
