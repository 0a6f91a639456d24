#include "engine/placement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/refile.hpp"
#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/provider/listed_message.hpp"
#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/migration/engine/item_mapping.hpp"

namespace quillmere::migration::engine {

namespace {

using journal::JournalError;

// Whether `folder` holds the message `source` now.
EngineTask<bool> holds(contracts::provider::MailProvider& mail, const model::Collection& folder,
                       const model::RemoteRef& source) {
    std::vector<model::RemoteRef> messages{source};
    auto headers = co_await mail.fetch_headers(folder.remote, std::move(messages));
    if (!headers)
        co_return std::unexpected(
            JournalError::provider_step(std::move(headers.error()), journal::Side::Source, "read"));
    co_return std::ranges::any_of(
        *headers, [&](const auto& header) { return header.remote.remote_id == source.remote_id; });
}

// Of the run's other listed mail folders, the first that holds the message now.
EngineTask<std::optional<std::string>> holder_elsewhere(
    const EngineContext& context, contracts::provider::MailProvider& mail,
    const std::string& run_id, const ItemRecord& item,
    const std::vector<model::Collection>& collections) {
    using Found = std::optional<std::string>;
    auto listed = co_await context.journal.listed_mail_collections(run_id);
    if (!listed)
        co_return std::unexpected(std::move(listed.error()));
    for (const auto& folder : *listed) {
        const bool own = std::ranges::any_of(
            collections, [&](const auto& c) { return c.key == folder.collection.key; });
        if (own)
            continue;
        auto held = co_await holds(mail, folder.collection, item.source);
        if (!held)
            co_return std::unexpected(std::move(held.error()));
        if (*held)
            co_return Found(folder.collection.key);
    }
    co_return Found();
}

// The message as the user knows it: what the listing told of it, else what `header` (read
// where the source holds it now) tells, else its id at the source.
std::string message_name(const ItemRecord& item,
                         const std::optional<contracts::provider::MessageHeader>& header) {
    auto listed = item.uid ? contracts::provider::read_listed_identity(*item.uid) : std::nullopt;
    if (listed)
        return contracts::provider::listed_name(*listed);
    if (!header)
        return item.source.remote_id;
    contracts::provider::ListedMessage named;
    named.subject = header->subject;
    if (!header->from.empty())
        named.sender = contracts::provider::listed_sender(header->from.front().name.value_or(""),
                                                          header->from.front().email);
    named.received = contracts::json::format_rfc3339(header->received_at);
    return contracts::provider::listed_name(named);
}

// The source folder that holds a message its copy began with, as found then.
struct HeldOutside {
    std::string path;
    std::optional<contracts::provider::MessageHeader> header;
    // One of the run's folders, whose listing follows the copy into it: nothing to tell.
    bool selected = false;
};

std::string left_selection_note(const std::vector<model::Collection>& collections,
                                const model::Collection& kept, const ItemRecord& item,
                                const std::optional<HeldOutside>& held_in) {
    const std::string name = message_name(
        item, held_in ? held_in->header : std::optional<contracts::provider::MessageHeader>());
    if (collections.size() == 1)
        return fmt::format(
            "A message listed in \"{}\" ({}) was in \"{}\", outside the selected folders, when "
            "its copy began: it is copied into \"{}\", where the source listed it.",
            collections.front().name, name, held_in ? held_in->path : std::string(), kept.name);
    std::string listed;
    for (const auto& collection : collections)
        listed += fmt::format("{}\"{}\"", listed.empty() ? "" : ", ", collection.name);
    return fmt::format(
        "A message listed in {} ({}) was in none of the selected folders when its copy "
        "began{}: it is placed in \"{}\" alone, where the source listed it last.",
        listed, name, held_in ? fmt::format(" but in \"{}\"", held_in->path) : "", kept.name);
}

// Whether `folder` holds the message, for a source that locates a message by its id: Conflict
// when the message is held elsewhere; no answer from a source that cannot tell.
contracts::provider::ProviderTask<std::optional<bool>> located_in(
    contracts::provider::MailProvider& mail, const ItemRecord& item, model::RemoteRef folder) {
    using Located = std::optional<bool>;
    contracts::provider::ReconcileRequest request{{std::move(folder)}, {}};
    contracts::provider::MessageIdentity asked{item.source};
    auto identity = item.uid ? contracts::provider::read_listed_identity(*item.uid) : std::nullopt;
    if (identity && !identity->message_id.empty())
        asked.message_id = identity->message_id;
    request.messages.push_back(std::move(asked));
    auto located = co_await mail.reconcile_messages(std::move(request));
    if (!located)
        co_return std::unexpected(std::move(located.error()));
    if (!*located)
        co_return Located();
    co_return Located(
        std::ranges::any_of((*located)->messages, [](const auto& l) { return !l.now_in.empty(); }));
}

JournalError source_read(contracts::provider::ProviderError error) {
    return JournalError::provider_step(std::move(error), journal::Side::Source, "read");
}

// A message staged by an earlier read that its folders no longer hold: its bytes are dropped,
// and it is answered not found, as a read of it would be; its next look reads the source.
EngineTask<void> not_held(const EngineContext& context, const std::string& run_id,
                          const ItemRecord& item) {
    auto dropped = co_await context.journal.drop_staged(run_id, item.key);
    if (!dropped)
        co_return std::unexpected(std::move(dropped.error()));
    co_return std::unexpected(source_read(contracts::provider::ProviderError::not_found()));
}

// Whether the item's bytes come from the journal, staged by an earlier read that no import
// followed: nothing reads the source before they go up, so the placement asks whether the
// source still holds the message (it may have moved during a stop). A row in flight is left to
// the look for its copy, which comes first; one whose copy it did not find is unsent again, and
// asked here at its next turn.
EngineTask<bool> staged_unsent(const EngineContext& context, const std::string& run_id,
                               const ItemRecord& item) {
    if (!item.staged || item.target)
        co_return false;
    auto state = co_await context.journal.item_state(run_id, item.key);
    if (!state)
        co_return std::unexpected(std::move(state.error()));
    co_return *state == journal::ItemState::Listed;
}

// Where the source holds the message now, asked folder by folder where the source locates
// messages: nothing when it cannot tell or holds it in no folder it lists; a folder of `plan`
// as such; else that folder's path and the message's header as read there, to name it.
EngineTask<std::optional<HeldOutside>> folder_holding(contracts::provider::MailProvider& mail,
                                                      const model::Plan& plan,
                                                      const ItemRecord& item) {
    using Found = std::optional<HeldOutside>;
    using contracts::provider::ProviderError;
    auto folders = co_await mail.list_folders();
    if (!folders)
        co_return std::unexpected(source_read(std::move(folders.error())));
    for (const auto& folder : *folders) {
        auto held = co_await located_in(mail, item, folder.remote);
        if (!held && held.error().kind() == ProviderError::Kind::Conflict)
            continue;
        if (!held)
            co_return std::unexpected(source_read(std::move(held.error())));
        if (!*held || !**held)
            co_return Found();
        const bool selected = std::ranges::any_of(plan.collections, [&](const auto& c) {
            return c.kind == model::DataKind::Mail &&
                   contracts::identity::same_object(c.remote, folder.remote);
        });
        HeldOutside out{folder.full_path.empty() ? folder.name : folder.full_path, std::nullopt,
                        selected};
        if (selected)
            co_return Found(std::move(out));
        std::vector<model::RemoteRef> messages{item.source};
        auto headers = co_await mail.fetch_headers(folder.remote, std::move(messages));
        if (headers && !headers->empty())
            out.header = std::move(headers->front());
        co_return Found(std::move(out));
    }
    co_return Found();
}

// A message listed in `collections`' one folder that left it: followed to the selected folder
// that holds it now, else noted with the folder outside the selection that does; nothing for a
// source that cannot locate it or one that holds it nowhere (its read tells).
EngineTask<void> follow_one(const EngineContext& context, contracts::provider::MailProvider& mail,
                            const std::string& run_id, const model::Plan& plan,
                            const ItemRecord& item, std::vector<model::Collection>& collections,
                            bool unsent) {
    using Outcome = std::expected<void, JournalError>;
    using contracts::provider::ProviderError;
    // One question where it is still listed, as a read of it by its id would be.
    auto here = co_await located_in(mail, item, collections.front().remote);
    if (here || here.error().kind() != ProviderError::Kind::Conflict) {
        if (!here)
            co_return std::unexpected(source_read(std::move(here.error())));
        if (!unsent || (*here && **here))
            co_return Outcome{};
        // No read of it follows to tell: asked where it was listed. A folder it moved into under
        // the same id has listed it already, as it waited for that read.
        auto held = co_await holds(mail, collections.front(), item.source);
        if (!held)
            co_return std::unexpected(std::move(held.error()));
        if (*held)
            co_return Outcome{};
        co_return co_await not_held(context, run_id, item);
    }
    auto elsewhere = co_await holder_elsewhere(context, mail, run_id, item, collections);
    if (!elsewhere)
        co_return std::unexpected(std::move(elsewhere.error()));
    if (*elsewhere) {
        auto kept = co_await context.journal.keep_one_membership(run_id, item.key, *elsewhere);
        if (!kept)
            co_return std::unexpected(std::move(kept.error()));
        collections = {std::move(*kept)};
        co_return Outcome{};
    }
    auto held_in = co_await folder_holding(mail, plan, item);
    if (!held_in)
        co_return std::unexpected(std::move(held_in.error()));
    if (unsent && (!*held_in || (*held_in)->selected))
        co_return co_await not_held(context, run_id, item);
    if (!*held_in || (*held_in)->selected)
        co_return Outcome{};
    auto noted = co_await context.journal.add_note(
        run_id, left_selection_note(collections, collections.front(), item, *held_in));
    if (!noted)
        co_return std::unexpected(std::move(noted.error()));
    co_return Outcome{};
}

}  // namespace

EngineTask<void> place_where_held(const EngineContext& context, const std::string& run_id,
                                  const model::Plan& plan, const ItemRecord& item,
                                  std::vector<model::Collection>& collections) {
    using Outcome = std::expected<void, JournalError>;
    if (item.kind != model::DataKind::Mail || collections.empty())
        co_return Outcome{};
    auto* mail = context.source->as_mail();
    if (!mail)
        co_return std::unexpected(JournalError::message("Mail source unavailable"));
    auto unsent = co_await staged_unsent(context, run_id, item);
    if (!unsent)
        co_return std::unexpected(std::move(unsent.error()));
    if (collections.size() == 1)
        co_return co_await follow_one(context, *mail, run_id, plan, item, collections, *unsent);
    std::vector<model::Collection> held;
    std::vector<std::string> left;
    for (auto& collection : collections) {
        auto holding = co_await holds(*mail, collection, item.source);
        if (!holding)
            co_return std::unexpected(std::move(holding.error()));
        if (*holding)
            held.push_back(collection);
        else
            left.push_back(collection.key);
    }
    if (left.empty())
        co_return Outcome{};
    if (held.empty() && *unsent)
        co_return co_await not_held(context, run_id, item);
    if (!held.empty()) {
        auto dropped = co_await context.journal.drop_memberships(run_id, item.key, std::move(left));
        if (!dropped)
            co_return std::unexpected(std::move(dropped.error()));
        collections = std::move(held);
        co_return Outcome{};
    }
    // Moved on again: to a selected folder that listed it before it arrived there, or out of
    // the selection (or deleted, which the copy's read tells).
    auto elsewhere = co_await holder_elsewhere(context, *mail, run_id, item, collections);
    if (!elsewhere)
        co_return std::unexpected(std::move(elsewhere.error()));
    const bool found = elsewhere->has_value();
    std::optional<HeldOutside> held_in;
    if (!found) {
        auto holding = co_await folder_holding(*mail, plan, item);
        if (!holding)
            co_return std::unexpected(std::move(holding.error()));
        held_in = std::move(*holding);
    }
    auto kept = co_await context.journal.keep_one_membership(run_id, item.key, *elsewhere);
    if (!kept)
        co_return std::unexpected(std::move(kept.error()));
    if (!found && !(held_in && held_in->selected)) {
        auto noted = co_await context.journal.add_note(
            run_id, left_selection_note(collections, *kept, item, held_in));
        if (!noted)
            co_return std::unexpected(std::move(noted.error()));
    }
    collections = {std::move(*kept)};
    co_return Outcome{};
}

EngineTask<void> follow_moved_copy(const EngineContext& context, const std::string& run_id,
                                   ItemRecord& item, const model::RemoteRef& destination) {
    using Outcome = std::expected<void, JournalError>;
    if (item.kind != model::DataKind::Mail || item.target || !item.uid || !item.fingerprint)
        co_return Outcome{};
    auto copied = co_await context.journal.moved_copy(run_id, item.key, item.fingerprint->size,
                                                      item.fingerprint->digest);
    if (!copied)
        co_return std::unexpected(std::move(copied.error()));
    if (!*copied)
        co_return Outcome{};
    auto* source = context.source->as_mail();
    auto* mail = context.destination->as_mail();
    auto placed = collection_targets((*copied)->collections);
    if (source == nullptr || mail == nullptr || !placed || placed->empty())
        co_return Outcome{};
    // The same bytes held under two ids are two messages, each copied.
    for (const auto& folder : (*copied)->collections) {
        auto held = co_await holds(*source, folder, (*copied)->source);
        if (!held)
            co_return std::unexpected(std::move(held.error()));
        if (*held)
            co_return Outcome{};
    }
    // Taken before the copy moves, with the folder it leaves kept as the one it was sent to: a
    // stop before the move, or before its answer, leaves the item holding the copy, and its
    // read-back moves it (or finds it moved) however the message moved on since.
    auto taken =
        co_await context.journal.take_moved_copy(run_id, item.key, (*copied)->key, placed->front());
    if (!taken)
        co_return std::unexpected(std::move(taken.error()));
    item.target = (*copied)->target;
    item.present = true;
    // The copy leaves the folders the earlier row placed it in, none of which holds the message
    // now; any other folder of the copy stays. A copy the destination no longer has is
    // forgotten, and the message imported.
    contracts::provider::FolderChanges changes;
    changes.leave = std::move(*placed);
    changes.enter.push_back(destination);
    auto refiled =
        co_await refile_copy(context, run_id, item.key, (*copied)->target, std::move(changes));
    if (!refiled)
        co_return std::unexpected(std::move(refiled.error()));
    if (*refiled)
        co_return Outcome{};
    auto cleared = co_await context.journal.clear_receipt(run_id, item.key, *item.target);
    if (!cleared)
        co_return std::unexpected(std::move(cleared.error()));
    item.target.reset();
    item.present = false;
    co_return Outcome{};
}

EngineTask<void> finish_moved_copy(const EngineContext& context, const std::string& run_id,
                                   const ItemRecord& item, const model::RemoteRef& destination) {
    using Outcome = std::expected<void, JournalError>;
    if (item.kind != model::DataKind::Mail || !item.target)
        co_return Outcome{};
    auto taken = co_await context.journal.taken_folders(run_id, item.key);
    if (!taken)
        co_return std::unexpected(std::move(taken.error()));
    auto placed = collection_targets(*taken);
    if (!placed || placed->empty())
        co_return Outcome{};
    contracts::provider::FolderChanges changes;
    for (auto& folder : *placed)
        if (!contracts::identity::same_object(folder, destination))
            changes.leave.push_back(std::move(folder));
    if (changes.leave.empty())
        co_return Outcome{};
    changes.enter.push_back(destination);
    auto refiled =
        co_await refile_copy(context, run_id, item.key, *item.target, std::move(changes));
    if (!refiled)
        co_return std::unexpected(std::move(refiled.error()));
    co_return Outcome{};
}

EngineTask<void> follow_copy_into(const EngineContext& context, const std::string& run_id,
                                  const journal::MovedCopy& copied,
                                  const model::Collection& collection) {
    using Outcome = std::expected<void, JournalError>;
    using contracts::provider::ProviderError;
    auto* source = context.source->as_mail();
    auto* mail = context.destination->as_mail();
    if (source == nullptr || mail == nullptr || !collection.target || copied.collections.empty())
        co_return Outcome{};
    std::vector<std::string> gone_from;
    for (const auto& folder : copied.collections) {
        auto held = co_await holds(*source, folder, copied.source);
        if (!held)
            co_return std::unexpected(std::move(held.error()));
        if (!*held)
            gone_from.push_back(folder.key);
    }
    if (gone_from.empty()) {
        // Joins the folder (and takes its label's keyword); a copy no longer there is left be.
        contracts::provider::FolderChanges joined;
        joined.enter.push_back(*collection.target);
        auto added = co_await refile_copy(context, run_id, copied.key, copied.target, joined);
        if (!added)
            co_return std::unexpected(std::move(added.error()));
        co_return Outcome{};
    }
    // One write: the copy joins the collection's folder and leaves those that no longer hold
    // the message; the folders that still hold it, and any other, stay. The journal takes the
    // move before it is sent: an attempt stopped before its answer finishes it first thing
    // (finish_copy_refiles), and a message that moved on meanwhile is followed from there.
    contracts::provider::FolderChanges changes;
    changes.enter.push_back(*collection.target);
    for (const auto& folder : copied.collections)
        if (folder.target && std::ranges::find(gone_from, folder.key) != gone_from.end())
            changes.leave.push_back(*folder.target);
    auto begun =
        co_await context.journal.begin_copy_refile(run_id, copied.key, collection.key, gone_from);
    if (!begun)
        co_return std::unexpected(std::move(begun.error()));
    auto refiled = co_await refile_copy(context, run_id, copied.key, copied.target, changes);
    if (!refiled)
        co_return std::unexpected(std::move(refiled.error()));
    auto ended = co_await context.journal.end_copy_refile(run_id, copied.key);
    if (!ended)
        co_return std::unexpected(std::move(ended.error()));
    co_return Outcome{};
}

EngineTask<void> finish_copy_refiles(const EngineContext& context, const std::string& run_id) {
    using Outcome = std::expected<void, JournalError>;
    auto begun = co_await context.journal.copy_refiles(run_id);
    if (!begun)
        co_return std::unexpected(std::move(begun.error()));
    for (const auto& refile : *begun) {
        contracts::provider::FolderChanges changes;
        if (refile.into.target)
            changes.enter.push_back(*refile.into.target);
        for (const auto& folder : refile.leaving)
            if (folder.target)
                changes.leave.push_back(*folder.target);
        // A copy gone meanwhile is the read-back's to tell, or the next run's.
        if (!changes.enter.empty()) {
            auto refiled = co_await refile_copy(context, run_id, refile.key, refile.target,
                                                std::move(changes));
            if (!refiled)
                co_return std::unexpected(std::move(refiled.error()));
        }
        auto ended = co_await context.journal.end_copy_refile(run_id, refile.key);
        if (!ended)
            co_return std::unexpected(std::move(ended.error()));
    }
    co_return Outcome{};
}

}  // namespace quillmere::migration::engine
