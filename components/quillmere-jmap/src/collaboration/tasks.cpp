#include "collaboration/records.hpp"
#include "provider/jmap_provider.hpp"
#include "quillmere/ical/task.hpp"

namespace quillmere::jmap::provider {

namespace {

using dav::DavCollectionKind;

bool task_asks_for_discovery(const ProviderError& error) {
    return error.kind() == ProviderError::Kind::Auth ||
           error.kind() == ProviderError::Kind::NotFound;
}

ProviderResult<std::string> task_uid(std::string_view text) {
    auto task = ical::transfer::parse_task(text);
    if (!task)
        return std::unexpected(task.error());
    return std::move(task->uid);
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
            out.push_back(cp::RemoteTaskList{
                {account_id_, c.href, std::nullopt}, c.display_name, std::nullopt, c.writable});
    co_return out;
}

ProviderTask<cp::ItemChanges<cp::RemoteTask>> JmapProvider::list_tasks(
    RemoteRef task_list, std::optional<std::string> checkpoint) {
    if (auto checked = check_dav_ref(task_list); !checked)
        co_return std::unexpected(checked.error());
    auto handle = co_await session();
    if (!handle)
        co_return std::unexpected(handle.error());
    auto listing = co_await dav::list_collection(
        *handle, task_list.remote_id, DavCollectionKind::TaskList, std::move(checkpoint));
    if (!listing)
        co_return std::unexpected(listing.error());
    for (const auto& failed : listing->failed) {
        listing->changed.push_back(dav::DavResource{failed.href, failed.etag, {}});
        listing->created.insert(failed.href);
    }
    auto tasks = collaboration::task_from_vtodo(account_id_, listing->changed);
    co_return collaboration::split_changes(std::move(tasks), *listing);
}

ProviderTask<std::string> JmapProvider::export_task(RemoteRef task) {
    if (auto checked = check_dav_ref(task); !checked)
        co_return std::unexpected(checked.error());
    auto handle = co_await session();
    if (!handle)
        co_return std::unexpected(handle.error());
    auto doc = co_await dav::get_resource(*handle, task.remote_id, task.remote_rev);
    if (!doc)
        co_return std::unexpected(doc.error());
    if (auto uid = task_uid(doc->text); !uid)
        co_return std::unexpected(uid.error());
    co_return std::move(doc->text);
}

ProviderTask<cp::ImportReceipt> JmapProvider::import_task(RemoteRef task_list, std::string ical) {
    auto uid = task_uid(ical);
    if (!uid)
        co_return std::unexpected(uid.error());
    if (auto checked = check_dav_ref(task_list); !checked)
        co_return std::unexpected(checked.error());
    auto handle = co_await writable_session();
    if (!handle)
        co_return std::unexpected(handle.error());
    for (bool fresh : {false, true}) {
        auto collections = co_await dav_collections(*handle, fresh);
        if (!collections)
            co_return std::unexpected(collections.error());
        dav::UidReader reader = task_uid;
        auto imported = co_await dav::import_resource(
            *handle, std::move(*collections), DavCollectionKind::TaskList, task_list.remote_id,
            *uid, ical, std::move(reader));
        if (!imported && !fresh && task_asks_for_discovery(imported.error()))
            continue;
        if (!imported)
            co_return std::unexpected(imported.error());
        RemoteRef ref{account_id_, std::move(imported->resource.href),
                      std::move(imported->resource.etag)};
        co_return imported->existing ? cp::ImportReceipt::existing(std::move(ref))
                                     : cp::ImportReceipt::created(std::move(ref));
    }
    co_return std::unexpected(ProviderError::auth(cp::AuthKind::PermissionDenied));
}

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
    auto handle = co_await writable_session();
    if (!handle)
        co_return std::unexpected(handle.error());
    for (bool fresh : {false, true}) {
        auto collections = co_await dav_collections(*handle, fresh);
        if (!collections)
            co_return std::unexpected(collections.error());
        auto written = co_await dav::put_resource(*handle, std::move(*collections),
                                                  DavCollectionKind::TaskList, task_list.remote_id,
                                                  *uid, ical, existing);
        if (!written && !fresh && task_asks_for_discovery(written.error()))
            continue;
        if (!written)
            co_return std::unexpected(written.error());
        co_return RemoteRef{account_id_, std::move(written->href), std::move(written->etag)};
    }
    co_return std::unexpected(ProviderError::auth(cp::AuthKind::PermissionDenied));
}

ProviderTask<void> JmapProvider::delete_task(RemoteRef task) {
    if (auto checked = check_dav_ref(task); !checked)
        co_return checked;
    auto handle = co_await writable_session();
    if (!handle)
        co_return std::unexpected(handle.error());
    for (bool fresh : {false, true}) {
        auto collections = co_await dav_collections(*handle, fresh);
        if (!collections)
            co_return std::unexpected(collections.error());
        auto deleted = co_await dav::delete_resource(*handle, std::move(*collections),
                                                     DavCollectionKind::TaskList, task);
        if (!deleted && !fresh && task_asks_for_discovery(deleted.error()))
            continue;
        co_return deleted;
    }
    co_return std::expected<void, ProviderError>{};
}

}  // namespace quillmere::jmap::provider
