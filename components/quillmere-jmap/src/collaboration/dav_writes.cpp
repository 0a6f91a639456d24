/*
 * Carries out DAV item operations for whichever resource kind the caller names. Save, delete and
 * import need a writable session and the known collections, and try a second time with freshly
 * discovered ones when the first answer suggests that these are out of date. Export and listing
 * take an ordinary session and address the resource directly, without collections. Both check the
 * reference themselves, whereas the three writes rely on their callers for that.
 */
#include "provider/jmap_provider.hpp"

namespace quillmere::jmap::provider {

namespace {

// Collections that moved or a session whose rights changed answer these; discovery runs again,
// once.
bool asks_for_discovery(const ProviderError& error) {
    // Other errors, such as throttling or a failed connection, say nothing about the collections,
    // so they go to the caller without a second try.
    return error.kind() == ProviderError::Kind::Auth ||
           error.kind() == ProviderError::Kind::NotFound;
}

}  // namespace

ProviderTask<RemoteRef> JmapProvider::save_dav(davlib::ResourceKind kind, RemoteRef collection,
                                               std::string uid, std::string text,
                                               std::optional<RemoteRef> existing) {
    auto handle = co_await writable_session();
    if (!handle)
        co_return std::unexpected(handle.error());
    // The first pass may use remembered collections, the second always discovers. If an address
    // book moved, the first put fails with NotFound, discovery finds the new place and the put
    // runs again; a second NotFound is returned.
    for (bool fresh : {false, true}) {
        auto collections = co_await dav_collections(*handle, fresh);
        // A failed discovery ends the save at once, on either pass.
        if (!collections)
            co_return std::unexpected(collections.error());
        // The collections are moved because each pass gets its own. The UID, text and references
        // are passed without a move, as the second pass needs them again.
        auto written = co_await davlib::put_resource(collaboration::dav_connection(**handle),
                                                     std::move(*collections), kind,
                                                     collection.remote_id, uid, text, existing);
        if (!written && !fresh && asks_for_discovery(written.error()))
            continue;
        if (!written)
            co_return std::unexpected(written.error());
        // The new reference carries the href and ETag of the answer, so the caller should keep it
        // in place of the one it passed in.
        co_return RemoteRef{account_id_, std::move(written->href), std::move(written->etag)};
    }
    co_return std::unexpected(ProviderError::auth(cp::AuthKind::PermissionDenied));
}

ProviderTask<void> JmapProvider::delete_dav(davlib::ResourceKind kind, RemoteRef item) {
    auto handle = co_await writable_session();
    if (!handle)
        co_return std::unexpected(handle.error());
    for (bool fresh : {false, true}) {
        auto collections = co_await dav_collections(*handle, fresh);
        if (!collections)
            co_return std::unexpected(collections.error());
        // The whole reference goes along, its revision included, and is left intact for a second
        // pass.
        auto deleted = co_await davlib::delete_resource(collaboration::dav_connection(**handle),
                                                        std::move(*collections), kind, item);
        if (!deleted && !fresh && asks_for_discovery(deleted.error()))
            continue;
        co_return deleted;
    }
    co_return std::expected<void, ProviderError>{};
}

ProviderTask<cp::ImportReceipt> JmapProvider::import_dav(davlib::ResourceKind kind,
                                                         RemoteRef collection, std::string uid,
                                                         std::string text,
                                                         davlib::UidReader read_uid) {
    auto handle = co_await writable_session();
    if (!handle)
        co_return std::unexpected(handle.error());
    for (bool fresh : {false, true}) {
        auto collections = co_await dav_collections(*handle, fresh);
        if (!collections)
            co_return std::unexpected(collections.error());
        // A copy for each pass, since the call below takes it by move and `read_uid` must survive
        // for the second.
        davlib::UidReader reader = read_uid;
        auto imported = co_await davlib::import_resource(
            collaboration::dav_connection(**handle), std::move(*collections), kind,
            collection.remote_id, uid, text, std::move(reader));
        if (!imported && !fresh && asks_for_discovery(imported.error()))
            continue;
        if (!imported)
            co_return std::unexpected(imported.error());
        RemoteRef ref{account_id_, std::move(imported->resource.href),
                      std::move(imported->resource.etag)};
        // The receipt tells the caller whether the item was already there or has just been
        // created; both carry its href and ETag.
        co_return imported->existing ? cp::ImportReceipt::existing(std::move(ref))
                                     : cp::ImportReceipt::created(std::move(ref));
    }
    co_return std::unexpected(ProviderError::auth(cp::AuthKind::PermissionDenied));
}

ProviderTask<std::string> JmapProvider::export_dav(RemoteRef item, davlib::UidReader read_uid,
                                                   std::string card_version) {
    if (auto checked = check_dav_ref(item); !checked)
        co_return std::unexpected(checked.error());
    auto handle = co_await session();
    if (!handle)
        co_return std::unexpected(handle.error());
    // The revision of the reference and the wanted card version are handed on; export_contact()
    // leaves the version at its default, while read_back_contact() names one.
    auto doc = co_await davlib::get_resource(collaboration::dav_connection(**handle),
                                             item.remote_id, item.remote_rev, card_version);
    if (!doc)
        co_return std::unexpected(doc.error());
    // The UID itself is not used. Reading it proves that the text parses, so a resource the reader
    // cannot handle gives an error and not its raw text.
    if (auto uid = read_uid(doc->text); !uid)
        co_return std::unexpected(uid.error());
    co_return std::move(doc->text);
}

ProviderTask<davlib::DavListing> JmapProvider::list_dav(davlib::ResourceKind kind,
                                                        RemoteRef collection,
                                                        std::optional<std::string> checkpoint) {
    if (auto checked = check_dav_ref(collection); !checked)
        co_return std::unexpected(checked.error());
    auto handle = co_await session();
    if (!handle)
        co_return std::unexpected(handle.error());
    // The checkpoint goes on as given, absent for a first listing. No retry follows an error here,
    // unlike in the writes.
    auto listing = co_await davlib::list_collection(
        collaboration::dav_connection(**handle), collection.remote_id, kind, std::move(checkpoint));
    if (!listing)
        co_return std::unexpected(listing.error());
    // Resources that could not be fetched stay items of their own (see records.hpp).
    for (const auto& failed : listing->failed)
        listing->created.insert(failed.href);
    co_return std::move(*listing);
}

}  // namespace quillmere::jmap::provider
