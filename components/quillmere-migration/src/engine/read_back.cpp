#include "engine/read_back.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "engine/refile.hpp"
#include "quillmere/contracts/provider/calendar_provider.hpp"
#include "quillmere/contracts/provider/contacts_provider.hpp"
#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/contracts/provider/tasks_provider.hpp"
#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/migration/engine/folder_mapping.hpp"
#include "quillmere/migration/verify/compare_content.hpp"
#include "quillmere/migration/verify/resource_text.hpp"

namespace quillmere::migration::engine {

namespace {

using contracts::identity::same_object;
using contracts::provider::ProviderError;
using contracts::provider::ProviderResult;
using journal::JournalError;
using journal::Side;
using model::DataKind;

using Outcome = std::expected<void, JournalError>;
// True: verified; false: the copy was gone, its receipt is forgotten and the item goes again.
using Verdict = std::expected<bool, JournalError>;

std::unexpected<JournalError> refuse(std::string text) {
    return std::unexpected(JournalError::message(std::move(text)));
}

std::unexpected<JournalError> destination_step(ProviderError error, std::string operation) {
    return std::unexpected(
        JournalError::provider_step(std::move(error), Side::Destination, std::move(operation)));
}

std::span<const std::uint8_t> text_span(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using contracts::support::ascii_iequals;

bool same_second(const model::MessageMeta& source,
                 const contracts::provider::FetchedMessage& copy) {
    using std::chrono::floor;
    using std::chrono::seconds;
    return floor<seconds>(source.received_at) == floor<seconds>(copy.received_at);
}

}  // namespace

bool same_metadata(const model::MessageMeta& source,
                   const contracts::provider::FetchedMessage& copy) {
    if (source.flags != copy.flags || !same_second(source, copy))
        return false;
    return std::ranges::all_of(source.keywords, [&](const std::string& keyword) {
        return std::ranges::any_of(
            copy.keywords, [&](const std::string& held) { return ascii_iequals(keyword, held); });
    });
}

namespace {

// Brings the copy's flags to the source's and adds the source keywords it lacks.
EngineTask<void> align_metadata(const EngineContext& context,
                                contracts::provider::MailProvider& mail,
                                const model::RemoteRef& receipt, const model::MessageMeta& source,
                                const contracts::provider::FetchedMessage& copy) {
    const auto differs = [](bool want, bool held) {
        return want != held ? std::optional(want) : std::nullopt;
    };
    contracts::model::FlagsPatch patch{differs(source.flags.seen, copy.flags.seen),
                                       differs(source.flags.flagged, copy.flags.flagged),
                                       differs(source.flags.answered, copy.flags.answered),
                                       differs(source.flags.forwarded, copy.flags.forwarded),
                                       differs(source.flags.draft, copy.flags.draft),
                                       differs(source.flags.deleted, copy.flags.deleted),
                                       differs(source.flags.junk, copy.flags.junk)};
    if (patch != contracts::model::FlagsPatch{}) {
        std::vector<model::RemoteRef> messages{receipt};
        auto set = co_await mail.set_flags(std::move(messages), patch);
        if (!set)
            co_return destination_step(std::move(set.error()), "repair");
        context.answered("repair");
    }
    contracts::provider::KeywordChanges changes;
    for (const auto& keyword : source.keywords) {
        const bool held = std::ranges::any_of(
            copy.keywords, [&](const std::string& k) { return ascii_iequals(keyword, k); });
        if (!held)
            changes.add.push_back(keyword);
    }
    if (!changes.add.empty()) {
        std::vector<model::RemoteRef> messages{receipt};
        auto added = co_await mail.set_keywords(std::move(messages), std::move(changes));
        if (!added)
            co_return destination_step(std::move(added.error()), "repair");
        context.answered("repair");
    }
    co_return Outcome{};
}

// Whether the destination still lists `collection` (a folder, calendar, address book or task
// list of the item's kind). A listing that fails proves nothing either way.
runtime::Task<bool> collection_listed(const EngineContext& context, DataKind kind,
                                      const model::RemoteRef& collection) {
    auto& destination = *context.destination;
    auto names = [&](const auto& listing) {
        return listing && std::ranges::any_of(*listing, [&](const auto& entry) {
                   return same_object(entry.remote, collection);
               });
    };
    bool listed = false;
    if (kind == DataKind::Mail) {
        if (auto* mail = destination.as_mail()) {
            auto folders = co_await mail->list_folders();
            listed = names(folders);
        }
    } else if (kind == DataKind::Calendar) {
        if (auto* calendar = destination.as_calendar()) {
            auto calendars = co_await calendar->list_calendars();
            listed = names(calendars);
        }
    } else if (kind == DataKind::Contacts) {
        if (auto* contacts = destination.as_contacts()) {
            auto books = co_await contacts->list_address_books();
            listed = names(books);
        }
    } else if (auto* tasks = destination.as_tasks()) {
        auto lists = co_await tasks->list_task_lists();
        listed = names(lists);
    }
    co_return listed;
}

// The receipt names a copy the destination no longer holds: forget it, so that the item is
// imported again instead of failing the same way for ever. Only when the item's collection is
// still there: a missing collection is not a missing copy. An earlier run's copy that the item
// adopted was removed at the destination since, and the item simply goes again (false); the
// copy of an import of this run fails, and a retry of the failed item imports it again.
EngineTask<bool> forget_missing_copy(const EngineContext& context, const std::string& run_id,
                                     const model::Plan& plan, const ItemRecord& item,
                                     const model::RemoteRef& collection, ProviderError error) {
    bool gone = false;
    if (error.kind() == ProviderError::Kind::NotFound)
        gone = co_await collection_listed(context, item.kind, collection);
    if (!gone)
        co_return destination_step(std::move(error), "verify");
    // Asked before the receipt is forgotten: from then on the search passes over it.
    journal::ReceiptQuery query{run_id,      item.key,    item.kind, item.source,
                                plan.source, plan.target, collection};
    auto earlier = co_await context.journal.earlier_copy(std::move(query));
    if (!earlier)
        co_return std::unexpected(std::move(earlier.error()));
    const bool adopted = *earlier && same_object((*earlier)->target, *item.target);
    auto cleared = co_await context.journal.clear_receipt(run_id, item.key, *item.target);
    if (!cleared)
        co_return std::unexpected(std::move(cleared.error()));
    if (adopted)
        co_return false;
    co_return destination_step(std::move(error), "verify");
}

Verdict verified(Outcome compared) {
    if (!compared)
        return std::unexpected(std::move(compared.error()));
    return true;
}

// The copy is compared by the size and digest its provider took as the bytes arrived, so that
// no second whole copy of a large message is held for verification.
bool same_bytes(const StagedMessage& staged, const contracts::provider::DigestWithFolders& copy) {
    return copy.size == staged.size && copy.digest == staged.digest;
}

bool filed_in(const contracts::provider::DigestWithFolders& copy, const model::RemoteRef& folder) {
    return std::ranges::any_of(copy.folders,
                               [&](const model::RemoteRef& f) { return same_object(f, folder); });
}

bool among(const std::vector<model::RemoteRef>& folders, const model::RemoteRef& folder) {
    return std::ranges::any_of(folders,
                               [&](const model::RemoteRef& f) { return same_object(f, folder); });
}

// The folders an earlier run filed the copy in, when the item's receipt is a copy that run
// made (adopted, or found held by the destination: the message may have moved to another id
// at the source since); nothing otherwise.
EngineTask<std::optional<std::vector<model::RemoteRef>>> earlier_placement(
    const EngineContext& context, const std::string& run_id, const model::Plan& plan,
    const ItemRecord& item, const model::RemoteRef& first) {
    using Placed = std::optional<std::vector<model::RemoteRef>>;
    if (!item.present)
        co_return Placed();
    journal::ReceiptQuery query{run_id,      item.key,    item.kind, item.source,
                                plan.source, plan.target, first};
    auto earlier = co_await context.journal.earlier_copy(query);
    if (!earlier)
        co_return std::unexpected(std::move(earlier.error()));
    if (*earlier && same_object((*earlier)->target, *item.target))
        co_return Placed(std::move((*earlier)->placed));
    auto placed = co_await context.journal.earlier_placement(std::move(query), *item.target);
    co_return placed;
}

// Where an earlier run's copy stands now against where the source holds the message: the
// folders that run filed it in and the source left (this run lists them, and the message is in
// none) are left, the source's folders it lacks entered, in one refile; the folders the user
// filed it in at the destination stay.
EngineTask<void> follow_source_since(const EngineContext& context, const std::string& run_id,
                                     const ItemRecord& item,
                                     const std::vector<model::RemoteRef>& destinations,
                                     const std::vector<model::RemoteRef>& placed,
                                     contracts::provider::DigestWithFolders& copy) {
    auto& mail = *context.destination->as_mail();
    const auto& receipt = *item.target;
    auto mapped = co_await mapped_mail_collections(context, run_id);
    if (!mapped)
        co_return std::unexpected(std::move(mapped.error()));
    contracts::provider::FolderChanges changes;
    for (const auto& folder : placed) {
        const bool listed = std::ranges::any_of(
            *mapped, [&](const model::Collection& c) { return same_object(*c.target, folder); });
        if (listed && !among(destinations, folder) && filed_in(copy, folder))
            changes.leave.push_back(folder);
    }
    if (changes.leave.empty())
        co_return Outcome{};
    for (const auto& folder : destinations)
        if (!filed_in(copy, folder))
            changes.enter.push_back(folder);
    auto refiled = co_await refile_copy(context, run_id, item.key, receipt, changes);
    if (!refiled)
        co_return std::unexpected(std::move(refiled.error()));
    if (!*refiled)
        co_return destination_step(ProviderError::not_found(), "membership");
    auto candidates = destinations;
    for (const auto& folder : changes.leave)
        candidates.push_back(folder);
    auto read = co_await mail.fetch_digest_and_headers(receipt, std::move(candidates));
    if (!read)
        co_return destination_step(std::move(read.error()), "verify");
    // Left where another message of the run that shares the copy is filed.
    auto shared = co_await context.journal.folders_sharing_receipt(run_id, item.key, receipt);
    if (!shared)
        co_return std::unexpected(std::move(shared.error()));
    for (const auto& folder : changes.leave)
        if (filed_in(*read, folder) && !among(*shared, folder))
            co_return refuse("Destination folder membership could not be verified");
    copy = std::move(*read);
    co_return Outcome{};
}

EngineTask<bool> read_back_mail(const EngineContext& context, std::string run_id,
                                const model::Plan& plan, const ItemRecord& item,
                                std::vector<model::RemoteRef> destinations,
                                const StagedMessage& staged,
                                std::optional<contracts::provider::DigestWithFolders> at_import,
                                std::optional<model::RemoteRef> left) {
    auto* mail = context.destination->as_mail();
    if (!mail)
        co_return refuse("Mail destination unavailable");
    const auto& receipt = *item.target;
    auto placed = co_await earlier_placement(context, run_id, plan, item, destinations.front());
    if (!placed)
        co_return std::unexpected(std::move(placed.error()));
    auto candidates = destinations;
    if (left)
        candidates.push_back(*left);
    if (*placed)
        for (const auto& folder : **placed)
            if (!among(candidates, folder))
                candidates.push_back(folder);
    ProviderResult<contracts::provider::DigestWithFolders> copy;
    if (at_import)
        copy = std::move(*at_import);
    else
        copy = co_await mail->fetch_digest_and_headers(receipt, candidates);
    if (!copy) {
        auto forgotten = co_await forget_missing_copy(
            context, run_id, plan, item, destinations.front(), std::move(copy.error()));
        co_return forgotten;
    }
    if (!same_bytes(staged, *copy))
        co_return refuse("Destination MIME differs from the source; original retained");
    if (!item.meta)
        co_return refuse("Missing message metadata");
    constexpr std::string_view kMetaDiffers =
        "Destination message metadata differs from the source; original retained";
    // The keywords of the run's labels are those of the folders the copy is in now, as its
    // import and the refiles give them, not those of the message's reading.
    model::MessageMeta wanted = *item.meta;
    auto keywords =
        co_await keywords_in_folders(context, run_id, std::move(wanted.keywords), copy->folders);
    if (!keywords)
        co_return std::unexpected(std::move(keywords.error()));
    wanted.keywords = std::move(*keywords);
    // A message that tells no arrival time was dated by its reading: a copy the destination
    // held before keeps the time an earlier reading gave it.
    if (item.present && !item.arrival_known)
        wanted.received_at = copy->message.received_at;
    if (!same_metadata(wanted, copy->message)) {
        // A copy the destination held before this item's import (the same bytes from another
        // source folder, or another run's) has the flags and keywords of another reading of
        // the source, which another client may have changed since. It is brought to this
        // reading's and checked again. A copy made by this item's own import must come back
        // as it was made.
        if (!item.present || !same_second(wanted, copy->message))
            co_return refuse(std::string(kMetaDiffers));
        auto aligned = co_await align_metadata(context, *mail, receipt, wanted, copy->message);
        if (!aligned)
            co_return std::unexpected(std::move(aligned.error()));
        copy = co_await mail->fetch_digest_and_headers(receipt, candidates);
        if (!copy)
            co_return destination_step(std::move(copy.error()), "verify");
        if (!same_bytes(staged, *copy) || !same_metadata(wanted, copy->message))
            co_return refuse(std::string(kMetaDiffers));
    }

    // A copy this program filed (an earlier run, or this item's own import in `left`) that is in
    // none of those folders but in the Trash was deleted there by the user: it stays.
    if ((*placed || left) && copy->folders.empty()) {
        auto stays = co_await left_in_trash(context, run_id, item.key, receipt, {});
        if (!stays)
            co_return std::unexpected(std::move(stays.error()));
        if (*stays)
            co_return true;
    }
    // An earlier run's copy follows the source since.
    if (*placed) {
        auto followed =
            co_await follow_source_since(context, run_id, item, destinations, **placed, *copy);
        if (!followed)
            co_return std::unexpected(std::move(followed.error()));
    }

    // The copy of an import in doubt was settled in the folder it was sent to, which the source
    // no longer holds the message in: it leaves that folder alone, into the first destination,
    // unless another message of the run sharing the copy is filed there. The loop below adds the
    // other destinations. A stop after the write finds it done.
    if (left && filed_in(*copy, *left)) {
        auto shared = co_await context.journal.folders_sharing_receipt(run_id, item.key, receipt);
        if (!shared)
            co_return std::unexpected(std::move(shared.error()));
        const bool twin_there = std::ranges::any_of(
            *shared, [&](const model::RemoteRef& folder) { return same_object(folder, *left); });
        if (!twin_there) {
            contracts::provider::FolderChanges changes;
            changes.leave.push_back(*left);
            changes.enter.push_back(destinations.front());
            auto refiled =
                co_await refile_copy(context, run_id, item.key, receipt, std::move(changes));
            if (!refiled)
                co_return std::unexpected(std::move(refiled.error()));
            if (!*refiled)
                co_return destination_step(ProviderError::not_found(), "membership");
            copy = co_await mail->fetch_digest_and_headers(receipt, candidates);
            if (!copy)
                co_return destination_step(std::move(copy.error()), "verify");
            if (filed_in(*copy, *left))
                co_return refuse("Destination folder membership could not be verified");
        }
    }

    // A message of several source folders was imported into the first only; the others get it
    // added here, and each addition is confirmed by reading that folder.
    for (const auto& folder : destinations) {
        if (filed_in(*copy, folder))
            continue;
        std::vector<model::RemoteRef> messages{receipt};
        auto copied = co_await mail->copy_messages(messages, folder);
        if (!copied)
            co_return destination_step(std::move(copied.error()), "membership");
        context.answered("membership");
        auto headers = co_await mail->fetch_headers(folder, std::move(messages));
        if (!headers)
            co_return destination_step(std::move(headers.error()), "membership");
        bool shown =
            std::ranges::any_of(*headers, [&](const contracts::provider::MessageHeader& h) {
                return h.remote.remote_id == receipt.remote_id &&
                       h.folder.remote_id == folder.remote_id;
            });
        if (!shown)
            co_return refuse("Destination folder membership could not be verified");
    }
    co_return true;
}

// Whether a failed calendar comparison may be answered by rewriting the event: differing
// content, or a provider failure of kind Conflict or Protocol.
bool repairable(const JournalError& failure) {
    const auto* error = failure.provider_error();
    if (!error)
        return true;
    return error->kind() == ProviderError::Kind::Conflict ||
           error->kind() == ProviderError::Kind::Protocol;
}

// Rewrites an event this application imported from the same staged content, on condition that
// the destination still holds the recorded revision, then compares once more.
EngineTask<bool> repair_event(const EngineContext& context, std::string run_id,
                              const model::Plan& plan, ItemRecord& item,
                              const model::RemoteRef& first, JournalError verify_failure) {
    auto& calendar = *context.destination->as_calendar();
    journal::CalendarReceiptQuery query{run_id,      item.key,      item.source,  plan.source,
                                        plan.target, *item.payload, *item.target, first};
    auto earlier = co_await context.journal.earlier_calendar_receipt(std::move(query));
    if (!earlier)
        co_return std::unexpected(std::move(earlier.error()));
    if (!*earlier)
        co_return std::unexpected(std::move(verify_failure));
    auto text = verify::resource_text(*item.payload);
    if (!text)
        co_return std::unexpected(std::move(text.error()));

    auto updated = co_await calendar.update_event_checked(first, std::move(**earlier), *text);
    if (!updated)
        co_return destination_step(std::move(updated.error()), "repair");
    context.answered("repair");
    if (!*updated)
        co_return std::unexpected(std::move(verify_failure));
    if (!same_object(**updated, *item.target))
        co_return refuse("Calendar repair changed the destination identity");
    item.target = std::move(**updated);
    auto recorded = co_await context.journal.record_receipt(run_id, item);
    if (!recorded)
        co_return std::unexpected(std::move(recorded.error()));

    auto exported = co_await calendar.export_event(*item.target);
    if (!exported) {
        auto forgotten = co_await forget_missing_copy(context, run_id, plan, item, first,
                                                      std::move(exported.error()));
        co_return forgotten;
    }
    co_return verified(verify::compare_content(*context.formats, DataKind::Calendar,
                                               text_span(*text), text_span(*exported)));
}

EngineTask<bool> read_back_event(const EngineContext& context, std::string run_id,
                                 const model::Plan& plan, ItemRecord& item,
                                 const model::RemoteRef& first, bool receipt_predates_attempt) {
    auto* calendar = context.destination->as_calendar();
    if (!calendar)
        co_return refuse("Calendar destination unavailable");
    auto exported = co_await calendar->export_event(*item.target);
    std::optional<JournalError> verify_failure;
    if (!exported) {
        if (exported.error().kind() == ProviderError::Kind::NotFound) {
            auto forgotten = co_await forget_missing_copy(context, run_id, plan, item, first,
                                                          std::move(exported.error()));
            co_return forgotten;
        }
        verify_failure =
            JournalError::provider_step(std::move(exported.error()), Side::Destination, "verify");
    } else {
        auto text = verify::resource_text(*item.payload);
        if (!text)
            co_return std::unexpected(std::move(text.error()));
        auto compared = verify::compare_content(*context.formats, DataKind::Calendar,
                                                text_span(*text), text_span(*exported));
        if (compared)
            co_return true;
        verify_failure = std::move(compared.error());
    }
    // An event imported by this very attempt is never rewritten: its difference is the
    // destination's own doing, and a rewrite would not be proven to be ours.
    if (!receipt_predates_attempt || !repairable(*verify_failure))
        co_return std::unexpected(std::move(*verify_failure));
    auto repaired = co_await repair_event(context, std::move(run_id), plan, item, first,
                                          std::move(*verify_failure));
    co_return repaired;
}

EngineTask<bool> read_back_resource(const EngineContext& context, std::string run_id,
                                    const model::Plan& plan, const ItemRecord& item,
                                    const model::RemoteRef& first) {
    auto text = verify::resource_text(*item.payload);
    if (!text)
        co_return std::unexpected(std::move(text.error()));
    ProviderResult<std::string> exported;
    if (item.kind == DataKind::Contacts) {
        auto* contacts = context.destination->as_contacts();
        if (!contacts)
            co_return refuse("Contacts destination unavailable");
        exported = co_await contacts->read_back_contact(*item.target, std::string(*text));
    } else {
        auto* tasks = context.destination->as_tasks();
        if (!tasks)
            co_return refuse("Tasks destination unavailable");
        exported = co_await tasks->export_task(*item.target);
    }
    if (!exported) {
        auto forgotten = co_await forget_missing_copy(context, run_id, plan, item, first,
                                                      std::move(exported.error()));
        co_return forgotten;
    }
    co_return verified(verify::compare_content(*context.formats, item.kind, text_span(*text),
                                               text_span(*exported)));
}

}  // namespace

EngineTask<bool> read_back(const EngineContext& context, std::string run_id,
                           const model::Plan& plan, ItemRecord item,
                           std::vector<model::RemoteRef> destinations,
                           bool receipt_predates_attempt, std::optional<StagedMessage> staged_mail,
                           std::optional<contracts::provider::DigestWithFolders> copy_at_import,
                           std::optional<model::RemoteRef> left_folder) {
    if (!item.target)
        co_return refuse("Missing import receipt");
    Verdict compared;
    switch (item.kind) {
        case DataKind::Mail:
            if (!staged_mail)
                co_return refuse("Missing staged resource");
            compared =
                co_await read_back_mail(context, run_id, plan, item, std::move(destinations),
                                        *staged_mail, std::move(copy_at_import), left_folder);
            break;
        case DataKind::Calendar:
            compared = co_await read_back_event(context, run_id, plan, item, destinations.front(),
                                                receipt_predates_attempt);
            break;
        case DataKind::Contacts:
        case DataKind::Tasks:
            compared =
                co_await read_back_resource(context, run_id, plan, item, destinations.front());
            break;
    }
    co_return compared;
}

}  // namespace quillmere::migration::engine
