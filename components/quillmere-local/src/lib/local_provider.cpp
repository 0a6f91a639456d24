/*
 * Opens the provider on the store's local account and supplies the parts shared by its
 * collections: the fixed capability set and the account check on references. Opening makes sure
 * the account exists and its recorded capabilities are current before a provider is built, so a
 * failure on the way yields no provider.
 */
#include "quillmere/local/local_provider.hpp"

#include "quillmere/local/lib.hpp"
#include "quillmere/store/accounts/accounts.hpp"

namespace quillmere::local {

using contracts::provider::ConnectionInfo;

// The single source for open, connect and capabilities, so the recorded and the reported sets
// agree. Flags not named here keep their defaults.
CapabilitySet local_capabilities() {
    CapabilitySet caps;
    caps.mail = true;
    caps.mail_import = true;
    caps.arbitrary_keywords = true;
    caps.folder_hierarchy = true;
    caps.calendar = true;
    caps.calendar_ical_native = true;
    caps.contacts = true;
    return caps;
}

// The pool is held as a plain pointer and not owned, so it must outlive the provider.
LocalProvider::LocalProvider(store::Store store, LocalId account_id, runtime::BlockingPool& pool)
    : store_(std::move(store)), account_id_(account_id), pool_(&pool) {}

contracts::provider::ProviderResult<std::shared_ptr<LocalProvider>> LocalProvider::open(
    store::Store store, runtime::BlockingPool& pool) {
    const CapabilitySet caps = local_capabilities();
    auto id = store::accounts::ensure_local_account(store, caps);
    if (!id)
        return std::unexpected(lib::storage_error(std::move(id.error())));
    auto account_id = LocalId::from_row_id(*id);
    if (!account_id)
        return std::unexpected(ProviderError::protocol(lib::kStorageFailed));
    // A profile made by an older build keeps the capability set that build recorded; the
    // account is brought to the provider's fixed set once, and left alone while it matches.
    if (auto recorded = store::accounts::record_local_capabilities(store, *id, caps); !recorded)
        return std::unexpected(lib::storage_error(std::move(recorded.error())));
    // The store is moved only here, because the calls above still use it.
    return std::make_shared<LocalProvider>(std::move(store), *account_id, pool);
}

contracts::model::AccountKind LocalProvider::kind() const {
    return contracts::model::AccountKind::Local;
}

std::optional<std::uint64_t> LocalProvider::transfer_counter() const {
    return std::nullopt;
}

// A local account has nothing to log in to, so credentials and settings are ignored.
ProviderTask<ConnectionInfo> LocalProvider::connect(contracts::support::Credentials,
                                                    contracts::support::AccountSettings) {
    co_return ConnectionInfo{.capabilities = local_capabilities(), .identities = {}};
}

runtime::Task<CapabilitySet> LocalProvider::capabilities() {
    co_return local_capabilities();
}

// An empty result means accepted; a value is the error to return.
std::optional<ProviderError> LocalProvider::check(const RemoteRef& ref) const {
    if (ref.account_id != account_id_)
        return ProviderError::auth(contracts::provider::AuthKind::PermissionDenied);
    return std::nullopt;
}

// Stops at the first reference to another account. An empty list is accepted.
std::optional<ProviderError> LocalProvider::check(const std::vector<RemoteRef>& refs) const {
    for (const auto& ref : refs)
        if (auto refused = check(ref))
            return refused;
    return std::nullopt;
}

}  // namespace quillmere::local
