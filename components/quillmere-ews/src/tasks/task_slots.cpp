/*
 * Answers the provider's task calls: listing task folders, syncing one folder, and exporting,
 * importing, saving or deleting a single task. Reads turn Exchange items into iCalendar text with
 * tasks::task_to_ical; import and save parse the iCalendar text before they touch the session, and
 * leave the request itself to tasks::write_task. Import and save also hold the guard from
 * await_mutex_guard across both the UID lookup and the write, so two such calls cannot both find a
 * UID absent and both create it. Apart from the per-item cases in the sync, an error from a step
 * ends the call and is passed up as it came.
 */
#include "provider/failure.hpp"
#include "provider/uid_lookup.hpp"
#include "quillmere/ews/folders.hpp"
#include "quillmere/ews/item_xml.hpp"
#include "quillmere/ews/items.hpp"
#include "quillmere/ews/sync.hpp"
#include "quillmere/ews/tasks.hpp"

// The tasks slots of the Exchange provider.

namespace quillmere::ews::provider {

ProviderTask<std::vector<cp::RemoteTaskList>> EwsProvider::list_task_lists() {
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    auto listing = list_class_folders(*this, "IPF.Task");
    auto folders = co_await std::move(listing);
    if (!folders)
        co_return std::unexpected(std::move(folders.error()));
    std::vector<cp::RemoteTaskList> out;
    for (auto& folder : *folders) {
        // The colour is the session's, so all task lists of one account show the same one.
        out.push_back(cp::RemoteTaskList{std::move(folder.folder_ref),
                                         std::move(folder.display_name), (*session)->colour,
                                         folder.writable});
    }
    co_return out;
}

ProviderTask<cp::ItemChanges<cp::RemoteTask>> EwsProvider::list_tasks(
    RemoteRef task_list, std::optional<std::string> checkpoint) {
    auto syncing =
        sync_folder_items(*this, std::move(task_list), std::move(checkpoint), std::nullopt);
    auto changes = co_await std::move(syncing);
    if (!changes)
        co_return std::unexpected(std::move(changes.error()));
    cp::ItemChanges<cp::RemoteTask> page;
    page.removed = std::move(changes->deleted);
    // Ids that the sync reported as changed but that were gone by the time they were read.
    std::vector<std::string> missing;
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    // Each changed id costs one further request. An error other than NotFound drops the whole page
    // with its new checkpoint, so the caller still has only the checkpoint it passed in and can
    // sync the same changes again.
    for (auto& [id, key] : changes->changed) {
        // Built from copies, because id is needed again below for the read and perhaps for the
        // missing list.
        RemoteRef ref{account_id_, id, key};
        auto reading = get_item(*session, id, false);
        auto item = co_await std::move(reading);
        if (!item) {
            if (item.error().kind() == ProviderError::Kind::NotFound) {
                missing.push_back(id);
                continue;
            }
            co_return std::unexpected(std::move(item.error()));
        }
        auto exported = tasks::task_to_ical(*item);
        // A task that does not read stays an item of its own, so that it fails alone with
        // the reader's text and the rest of the list moves.
        if (exported)
            page.changed.push_back({std::move(ref), std::move(*exported)});
        else
            page.changed.push_back(cp::unreadable_item<cp::RemoteTask>(
                std::move(ref), "Exchange task could not be read: " + exported.error().message()));
    }
    // An item that vanished between the sync and the read is reported as removed. With A, B and C
    // changed and B answering NotFound, the page has A and C as changed and B as removed.
    for (auto& id : missing)
        page.removed.push_back(std::move(id));
    page.checkpoint = std::move(changes->checkpoint);
    co_return page;
}

ProviderTask<std::string> EwsProvider::export_task(RemoteRef task) {
    // The reference is checked before the session is read, so a refused one costs no request here.
    if (auto checked = check_reference(*this, task); !checked)
        co_return std::unexpected(std::move(checked.error()));
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    auto reading = get_item(std::move(*session), task.remote_id, false);
    auto item = co_await std::move(reading);
    if (!item)
        co_return std::unexpected(std::move(item.error()));
    co_return tasks::task_to_ical(*item);
}

ProviderTask<cp::ImportReceipt> EwsProvider::import_task(RemoteRef task_list, std::string ical) {
    if (auto checked = check_reference(*this, task_list); !checked)
        co_return std::unexpected(std::move(checked.error()));
    // Parsed ahead of the guard: text that does not parse fails at once instead of waiting its
    // turn. The parsed task serves only for its UID, since write_task receives the text and parses
    // it again.
    auto task = ical::transfer::parse_task(ical);
    if (!task)
        co_return std::unexpected(std::move(task.error()));
    auto guard = co_await await_mutex_guard(*this);
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    auto looking = find_item_by_uid(*this, *session, task_list.remote_id, task->uid);
    auto found = co_await std::move(looking);
    if (!found)
        co_return std::unexpected(std::move(found.error()));
    // Importing never overwrites. A UID already in the list gives a receipt for the stored item,
    // and the given text is not written.
    if (*found)
        co_return cp::ImportReceipt::existing(std::move(**found));
    // The lookup above needed task_list, so it can be moved only now. Passing no existing
    // reference makes write_task take its create path.
    auto writing = tasks::write_task(*this, std::move(task_list), std::nullopt, std::move(ical));
    auto written = co_await std::move(writing);
    if (!written)
        co_return std::unexpected(std::move(written.error()));
    co_return cp::ImportReceipt::created(std::move(*written));
}

ProviderTask<RemoteRef> EwsProvider::save_task(RemoteRef task_list, std::string ical,
                                               std::optional<RemoteRef> existing) {
    if (auto checked = check_reference(*this, task_list); !checked)
        co_return std::unexpected(std::move(checked.error()));
    auto task = ical::transfer::parse_task(ical);
    if (!task)
        co_return std::unexpected(std::move(task.error()));
    auto guard = co_await await_mutex_guard(*this);
    // Without a reference the task may still be in the list, for instance when an earlier save was
    // stored but its answer got lost, so the UID is looked up first. With a reference the lookup
    // is skipped, and write_task compares the UIDs itself.
    if (!existing) {
        auto session = co_await read_state(*this);
        if (!session)
            co_return std::unexpected(std::move(session.error()));
        auto looking = find_item_by_uid(*this, *session, task_list.remote_id, task->uid);
        auto found = co_await std::move(looking);
        if (!found)
            co_return std::unexpected(std::move(found.error()));
        if (*found)
            co_return std::move(**found);
    }
    // The guard stays alive in this coroutine until the awaited write has finished; releasing it
    // earlier would let another save run its lookup before this item exists.
    auto writing =
        tasks::write_task(*this, std::move(task_list), std::move(existing), std::move(ical));
    co_return co_await std::move(writing);
}

ProviderTask<void> EwsProvider::delete_task(RemoteRef task) {
    auto deleting = delete_item(*this, "Task", std::move(task), false);
    co_return co_await std::move(deleting);
}

}  // namespace quillmere::ews::provider
