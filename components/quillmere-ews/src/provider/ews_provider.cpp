/*
 * Manages the life of an EWS session, from sign-in to replacement. connect withdraws the current
 * session, open builds a new one and resolves the mailbox's folders, and publish puts it in place
 * under the state lock. Operations obtain the session through read_state, which hands out a shared
 * handle or the error that explains why there is none. check_reference and the write lock are the
 * other entry steps that mail, folder and item code rely on.
 */
#include "quillmere/ews/provider.hpp"
#include "quillmere/ews/send_operation.hpp"

namespace quillmere::ews::provider {

namespace {

using contracts::model::AccountKind;
using contracts::support::AccountSettings;
using contracts::support::Credentials;

// Errors that may clear up without the user doing anything. connect remembers only these.
bool is_passing(const ProviderError& error) {
    return error.kind() == ProviderError::Kind::Network ||
           error.kind() == ProviderError::Kind::Throttled;
}

}  // namespace

// A fixed set that does not depend on the server or on being connected. Flags not assigned here
// keep their defaults.
cp::CapabilitySet ews_capabilities() {
    cp::CapabilitySet set;
    set.mail = true;
    set.mail_import = true;
    set.server_search = true;
    set.arbitrary_keywords = true;
    set.folder_hierarchy = true;
    set.move_within_account = true;
    set.drafts_on_server = true;
    set.sent_on_server = true;
    set.vacation_response = true;
    set.calendar = true;
    set.freebusy = true;
    set.scheduling = true;
    set.tasks = true;
    set.contacts = true;
    set.directory_search = true;
    return set;
}

EwsProvider::EwsProvider(LocalId account_id, transport::TransportSettings settings)
    : account_id_(account_id), transport_settings_(settings) {}

AccountKind EwsProvider::kind() const {
    return AccountKind::ExchangeEws;
}

// Copies the handle under the read lock and releases the lock at once. The caller then shares
// ownership, so its session stays alive through long requests even if publish replaces it
// meanwhile.
ProviderTask<SessionHandle> read_state(const EwsProvider& provider) {
    SessionHandle handle;
    {
        auto guard = co_await provider.state_.read();
        handle = provider.session_;
    }
    if (handle)
        co_return handle;
    // Without a session, a remembered network or throttling error is returned in preference to
    // SignInRequired, so a passing outage does not look like a need for new credentials.
    std::lock_guard lock(provider.side_mutex_);
    if (provider.last_connect_error_)
        co_return std::unexpected(*provider.last_connect_error_);
    co_return std::unexpected(ProviderError::auth(cp::AuthKind::SignInRequired));
}

runtime::Task<runtime::WriteGuard> await_state_write(EwsProvider& provider) {
    auto guard = co_await provider.state_.write();
    co_return guard;
}

// Serialises writes that must search before they create. The lock lasts as long as the returned
// guard, so the caller has to keep it in a named variable.
runtime::Task<runtime::MutexGuard> await_mutex_guard(EwsProvider& provider) {
    auto guard = co_await provider.write_lock_.lock();
    co_return guard;
}

// Refuses a reference that belongs to another account or has an empty id, both as
// PermissionDenied. Callers run it before using the id in a request.
ProviderResult<void> check_reference(const EwsProvider& provider, const RemoteRef& ref) {
    if (ref.account_id != provider.account_id() || ref.remote_id.empty())
        return std::unexpected(ProviderError::auth(cp::AuthKind::PermissionDenied));
    return {};
}

runtime::Task<std::optional<std::string>> EwsProvider::server_host() {
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::nullopt;
    co_return transport::url_host((*session)->transport);
}

std::optional<std::uint64_t> EwsProvider::transfer_counter() const {
    // Never waits: if the lock cannot be had at once, the answer is empty, just as it is without a
    // session.
    auto guard = state_.try_read();
    if (!guard || !session_)
        return std::nullopt;
    return session_->transport.transfer_counter();
}

// Acts on the transport of the current session but leaves that session published. Without a
// session it does nothing.
runtime::Task<void> EwsProvider::end_sessions() {
    auto session = co_await read_state(*this);
    if (session)
        (*session)->transport.end_attempt();
}

runtime::Task<cp::CapabilitySet> EwsProvider::capabilities() {
    co_return ews_capabilities();
}

runtime::Task<void> EwsProvider::publish(SessionHandle session) {
    // Declared outside the inner block so that it outlives the guard. If this is the last handle,
    // the session is destroyed only after the write lock is released.
    SessionHandle dropped;
    {
        auto guard = co_await await_state_write(*this);
        dropped = std::exchange(session_, std::move(session));
    }
    // The old session goes with its last holder, outside the lock.
}

// Withdraws the old session first, so a failed attempt leaves the provider without one rather than
// on the earlier credentials. The outcome then settles what read_state reports: success and
// lasting errors clear the remembered error, while a passing one is stored.
ProviderTask<cp::ConnectionInfo> EwsProvider::connect(Credentials credentials,
                                                      AccountSettings settings) {
    SessionHandle none;
    co_await publish(std::move(none));
    auto opened = co_await open(std::move(credentials), std::move(settings));
    std::lock_guard lock(side_mutex_);
    if (opened)
        last_connect_error_.reset();
    else if (is_passing(opened.error()))
        last_connect_error_ = opened.error();
    else
        last_connect_error_.reset();
    co_return opened;
}

// Checks account kind, password and URL before any network use, then needs an id for each
// distinguished folder. The session is published only once its folder map is complete, so a
// failure midway leaves no partly filled session visible to others.
ProviderTask<cp::ConnectionInfo> EwsProvider::open(Credentials credentials,
                                                   AccountSettings settings) {
    if (settings.kind != AccountKind::ExchangeEws)
        co_return std::unexpected(ProviderError::protocol("Expected an Exchange EWS account"));
    const auto* password = credentials.as_password();
    if (password == nullptr)
        co_return std::unexpected(ProviderError::auth(cp::AuthKind::SignInRequired));
    const auto url = settings.endpoints.find(std::string(contracts::support::endpoint::kEwsUrl));
    if (url == settings.endpoints.end())
        co_return std::unexpected(ProviderError::protocol("EWS server URL is missing"));
    auto transport = transport::new_client(url->second, password->username, password->password,
                                           transport_settings_);
    if (!transport)
        co_return std::unexpected(std::move(transport.error()));

    auto session = std::make_shared<EwsSession>(
        EwsSession{std::move(*transport), settings.email, settings.colour, {}});
    for (const std::string_view name : kDistinguishedFolders) {
        auto folder = xml::distinguished_folder_id(session->mailbox, name);
        if (!folder)
            co_return std::unexpected(std::move(folder.error()));
        std::string body =
            "<m:GetFolder><m:FolderShape><t:BaseShape>IdOnly</t:BaseShape></m:FolderShape>"
            "<m:FolderIds>" +
            *folder + "</m:FolderIds></m:GetFolder>";
        auto sent = send_operation(session->transport, "GetFolder", std::move(body));
        auto message = co_await std::move(sent);
        if (!message)
            co_return std::unexpected(std::move(message.error()));
        std::vector<const xml::SoapElement*> ids;
        xml::collect_elements(*message, "FolderId", ids);
        const std::string* id = nullptr;
        // Exactly one FolderId is accepted. None or several leave the pointer null and end in the
        // error below, as does an empty Id. The pointer refers into the response message, which
        // lives until the end of this loop pass.
        if (ids.size() == 1)
            for (const auto& [key, value] : ids.front()->attributes)
                if (key == "Id") {
                    id = &value;
                    break;
                }
        if (id == nullptr || id->empty())
            co_return std::unexpected(
                ProviderError::protocol("Exchange did not return a mailbox folder ID"));
        session->folders.emplace(std::string(name), *id);
    }
    // The session becomes a SessionHandle here, after the last change to its folder map; from now
    // on other operations may share it.
    SessionHandle published = std::move(session);
    co_await publish(std::move(published));

    cp::ConnectionInfo info;
    info.capabilities = ews_capabilities();
    info.identities.push_back(contracts::model::Identity{
        settings.display_name, settings.email, std::nullopt, std::nullopt, std::nullopt, true});
    co_return info;
}

}  // namespace quillmere::ews::provider
