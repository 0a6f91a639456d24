/*
 * Implements the task side of the JMAP provider on top of its DAV helpers. Reads go from a listing
 * through task_from_vtodo and split_changes, and writes go through import_dav, save_dav and
 * delete_dav. Import and save read the UID out of the iCalendar text first, since the DAV call
 * takes it as a separate argument. Errors travel back unchanged as the unexpected side of each
 * result.
 */
#include "collaboration/records.hpp"
#include "provider/jmap_provider.hpp"
#include "quillmere/ical/task.hpp"

namespace quillmere::jmap::provider {

namespace {

// Serves twice: called directly before a write, and passed as the UidReader with which export_dav
// and import_dav can read a UID from text. Text that does not parse gives the parser's own error.
ProviderResult<std::string> task_uid(std::string_view text) {
    auto task = ical::transfer::parse_task(text);
    if (!task)
        return std::unexpected(task.error());
    return std::move(task->uid);
}

// The etag stays empty because a DavCollection is turned into a list by its href alone.
cp::RemoteTaskList task_list_of(const LocalId& account, const davlib::DavCollection& c) {
    return cp::RemoteTaskList{
        {account, c.href, std::nullopt}, c.display_name, std::nullopt, c.writable};
}

}  // namespace

ProviderTask<std::vector<cp::RemoteTaskList>> JmapProvider::list_task_lists() {
    auto handle = co_await session();
    if (!handle)
        co_return std::unexpected(handle.error());
    auto found = co_await dav_collections(*handle, true);
    if (!found)
        co_return std::unexpected(found.error());
    std::vector<cp::RemoteTaskList> out;
    for (const auto& c : *found)
        if (c.is_task_list)
            out.push_back(task_list_of(account_id_, c));
    co_return out;
}

// The lock is held until the returned records are built, because elsewhere_of reads dav_elsewhere_
// by reference.
cp::CollectionsElsewhere<cp::RemoteTaskList> JmapProvider::task_lists_elsewhere() const {
    std::lock_guard lock(side_mutex_);
    return collaboration::elsewhere_of<cp::RemoteTaskList>(
        dav_elsewhere_, &davlib::DavCollection::is_task_list, dav_elsewhere_.task_list_home,
        [this](const davlib::DavCollection& c) { return task_list_of(account_id_, c); });
}

ProviderTask<cp::ItemChanges<cp::RemoteTask>> JmapProvider::list_tasks(
    RemoteRef task_list, std::optional<std::string> checkpoint) {
    auto listing = co_await list_dav(davlib::ResourceKind::TaskList, std::move(task_list),
                                     std::move(checkpoint));
    if (!listing)
        co_return std::unexpected(listing.error());
    // The listing is needed twice, first for the items and then for the created hrefs, removals
    // and checkpoint, so it is passed by reference both times.
    auto tasks = collaboration::task_from_vtodo(account_id_, *listing);
    co_return collaboration::split_changes(std::move(tasks), *listing);
}

ProviderTask<std::string> JmapProvider::export_task(RemoteRef task) {
    davlib::UidReader reader = task_uid;
    auto exported = co_await export_dav(std::move(task), std::move(reader));
    co_return exported;
}

// The UID is taken before the text is moved into import_dav. Unreadable text is reported ahead of
// a bad list reference, and neither gets as far as the DAV call.
ProviderTask<cp::ImportReceipt> JmapProvider::import_task(RemoteRef task_list, std::string ical) {
    auto uid = task_uid(ical);
    if (!uid)
        co_return std::unexpected(uid.error());
    if (auto checked = check_dav_ref(task_list); !checked)
        co_return std::unexpected(checked.error());
    davlib::UidReader reader = task_uid;
    auto imported = co_await import_dav(davlib::ResourceKind::TaskList, std::move(task_list),
                                        std::move(*uid), std::move(ical), std::move(reader));
    co_return imported;
}

// Both references are checked before the text is parsed, so a bad reference is the error reported
// when the text is bad too. With no existing reference, save_dav receives an empty optional.
ProviderTask<RemoteRef> JmapProvider::save_task(RemoteRef task_list, std::string ical,
                                                std::optional<RemoteRef> existing) {
    if (auto checked = check_dav_ref(task_list); !checked)
        co_return std::unexpected(checked.error());
    if (existing)
        if (auto checked = check_dav_ref(*existing); !checked)
            co_return std::unexpected(checked.error());
    auto uid = task_uid(ical);
    if (!uid)
        co_return std::unexpected(uid.error());
    auto saved = co_await save_dav(davlib::ResourceKind::TaskList, std::move(task_list),
                                   std::move(*uid), std::move(ical), std::move(existing));
    co_return saved;
}

ProviderTask<void> JmapProvider::delete_task(RemoteRef task) {
    if (auto checked = check_dav_ref(task); !checked)
        co_return checked;
    auto deleted = co_await delete_dav(davlib::ResourceKind::TaskList, std::move(task));
    co_return deleted;
}

}  // namespace quillmere::jmap::provider
