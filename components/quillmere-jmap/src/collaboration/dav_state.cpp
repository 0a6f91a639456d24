/*
 * Remembers the DAV collections of a session, so that writes need not discover them each time. The
 * collections, their session and what lies elsewhere are replaced together under `side_mutex_`,
 * which is not held during requests.
 */
#include "provider/jmap_provider.hpp"

namespace quillmere::jmap::provider {

namespace {

// In bytes: 4096 pass, 4097 are refused.
constexpr std::size_t kMaxDavReference = 4096;

}  // namespace

// Looks at the account first, then the length; it sends no request and does not tell whether the
// item exists.
ProviderResult<void> JmapProvider::check_dav_ref(const RemoteRef& ref) const {
    if (ref.account_id != account_id_)
        return std::unexpected(ProviderError::auth(cp::AuthKind::PermissionDenied));
    if (ref.remote_id.size() > kMaxDavReference)
        return std::unexpected(ProviderError::protocol("DAV reference exceeds limits"));
    return {};
}

void JmapProvider::keep_dav_collections(const SessionHandle& session,
                                        const std::vector<davlib::DavCollection>& collections,
                                        collaboration::DavElsewhere elsewhere) {
    std::lock_guard lock(side_mutex_);
    dav_session_ = session;
    dav_collections_ = collections;
    dav_elsewhere_ = std::move(elsewhere);
}

// Discovery takes several PROPFINDs; writes and deletes reuse what the session found, and the
// callers ask again after an answer that says the collections moved.
ProviderTask<std::vector<davlib::DavCollection>> JmapProvider::dav_collections(
    SessionHandle session, bool fresh) {
    if (!fresh) {
        std::lock_guard lock(side_mutex_);
        // An expired session locks to null and a replaced one differs, so both lead to a new
        // discovery.
        if (dav_session_.lock() == session)
            co_return dav_collections_;
    }
    collaboration::DavElsewhere elsewhere;
    auto found = co_await collaboration::discover_dav_collections(
        collaboration::dav_connection(*session), &elsewhere);
    if (!found)
        co_return std::unexpected(found.error());
    keep_dav_collections(session, *found, std::move(elsewhere));
    co_return std::move(*found);
}

ProviderTask<void> JmapProvider::use_dav_session(SessionHandle session) {
    // Held to the end, so no write that takes this lock runs while the session changes.
    auto writes = co_await lock_writes();
    collaboration::DavElsewhere elsewhere;
    auto found = co_await collaboration::discover_dav_collections(
        collaboration::dav_connection(*session), &elsewhere);
    if (!found)
        co_return std::unexpected(found.error());
    // Reset only after discovery succeeded; a failure keeps the old flags, collections and
    // session.
    address_books_found_ = false;
    task_lists_found_ = false;
    for (const auto& c : *found) {
        if (c.is_address_book)
            address_books_found_ = true;
        if (c.is_task_list)
            task_lists_found_ = true;
    }
    keep_dav_collections(session, *found, std::move(elsewhere));
    {
        // Taken after the requests, just for the switch of `session_`, so holders of the state
        // lock never wait for the network.
        auto state = co_await write_state();
        session_ = session;
    }
    co_return std::expected<void, ProviderError>{};
}

}  // namespace quillmere::jmap::provider
