/*
 * Lists, creates, renames and deletes the folders of a local account, and starts the message sync
 * of one folder. References from the caller are checked first; the store work then runs in a
 * closure on the blocking pool, where a folder reference is resolved to its row id before the
 * store is asked to change anything. Store errors leave through storage_error.
 */
#include "lib/worker.hpp"
#include "quillmere/local/lib.hpp"
#include "quillmere/local/mail.hpp"

namespace quillmere::local {

using contracts::support::RemoteFolder;
using detail::run_local;

namespace {

template <class T>
using Result = contracts::provider::ProviderResult<T>;

Result<std::vector<RemoteFolder>> list_account_folders(const store::Store& store,
                                                       LocalId account_id) {
    auto folders = store::folders::list_folders(store, account_id.value());
    if (!folders)
        return std::unexpected(lib::storage_error(std::move(folders.error())));
    std::vector<RemoteFolder> out;
    out.reserve(folders->size());
    // The complete list goes along with each folder, because a row holds just the id of its parent
    // and folder_to_remote needs the parent's row to name it by reference.
    for (const auto& folder : *folders)
        out.push_back(mail::folder_to_remote(folder, *folders));
    return out;
}

}  // namespace

ProviderTask<std::vector<RemoteFolder>> LocalProvider::list_folders() {
    // No reference comes in from outside, so there is nothing to check; the account is the
    // provider's own.
    auto work = [store = store_, account_id = account_id_] {
        return list_account_folders(store, account_id);
    };
    co_return co_await run_local(*pool_, std::move(work));
}

ProviderTask<RemoteFolder> LocalProvider::create_folder(std::optional<RemoteRef> parent,
                                                        std::string name) {
    if (parent)
        if (auto refused = check(*parent))
            co_return std::unexpected(std::move(*refused));
    auto work = [store = store_, account_id = account_id_, parent = std::move(parent),
                 name = std::move(name)]() -> Result<RemoteFolder> {
        // Holds the parent's row or stays empty. It serves twice: its id goes into the new row,
        // and folder_to_remote later searches it for the parent's reference.
        std::vector<store::Folder> known;
        if (parent) {
            auto found = store::folders::folder_by_remote_id(store, *parent);
            if (!found)
                return std::unexpected(lib::storage_error(std::move(found.error())));
            known.push_back(std::move(*found));
        }
        // An empty optional asks the store for a folder without a parent. With a parent whose row
        // id is 12, parent_id is 12 and the later search in known finds that same row.
        const std::optional<std::int64_t> parent_id =
            known.empty() ? std::nullopt : std::optional(known.front().id.value());
        auto created = store::folders::create_folder(store, account_id.value(), parent_id, name);
        if (!created)
            return std::unexpected(lib::storage_error(std::move(created.error())));
        // Built from the committed row: once the folder exists the call has succeeded.
        return mail::folder_to_remote(*created, known);
    };
    co_return co_await run_local(*pool_, std::move(work));
}

ProviderTask<void> LocalProvider::rename_folder(RemoteRef folder, std::string new_name) {
    if (auto refused = check(folder))
        co_return std::unexpected(std::move(*refused));
    auto work = [store = store_, folder = std::move(folder),
                 new_name = std::move(new_name)]() -> Result<void> {
        // An unknown folder ends the call here, before the rename is tried. The new name is handed
        // to the store as given; a refusal from there comes back translated.
        auto found = store::folders::folder_by_remote_id(store, folder);
        if (!found)
            return std::unexpected(lib::storage_error(std::move(found.error())));
        if (auto renamed = store::folders::rename_folder(store, found->id.value(), new_name);
            !renamed)
            return std::unexpected(lib::storage_error(std::move(renamed.error())));
        return {};
    };
    co_return co_await run_local(*pool_, std::move(work));
}

ProviderTask<void> LocalProvider::delete_folder(RemoteRef folder) {
    if (auto refused = check(folder))
        co_return std::unexpected(std::move(*refused));
    auto work = [store = store_, folder = std::move(folder)]() -> Result<void> {
        auto found = store::folders::folder_by_remote_id(store, folder);
        if (!found)
            return std::unexpected(lib::storage_error(std::move(found.error())));
        // The closure adds no conditions of its own, such as whether the folder is empty; whatever
        // the store refuses is reported as its translated error.
        if (auto deleted = store::folders::delete_folder(store, found->id.value()); !deleted)
            return std::unexpected(lib::storage_error(std::move(deleted.error())));
        return {};
    };
    co_return co_await run_local(*pool_, std::move(work));
}

// The sync window is left unnamed and has no effect: the whole folder is compared. A missing
// checkpoint is passed on as such, and the delta code decides what it means.
ProviderTask<contracts::provider::MailDelta> LocalProvider::sync_messages(
    RemoteRef folder, std::optional<std::string> checkpoint, contracts::model::SyncWindow) {
    if (auto refused = check(folder))
        co_return std::unexpected(std::move(*refused));
    auto work = [store = store_, folder = std::move(folder), checkpoint = std::move(checkpoint)] {
        return mail::list_messages_delta(store, folder, checkpoint);
    };
    co_return co_await run_local(*pool_, std::move(work));
}

}  // namespace quillmere::local
