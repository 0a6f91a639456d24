/*
 * Creates the Graph provider, checks that its sign-in belongs to the expected mailbox, and keeps
 * the record that stops a folder's migration listing from going on without end. Both factories go
 * through one checked build step and differ only in the access flag, on which the reported
 * capabilities depend. Providers for the same mailbox share a semaphore through a process-wide
 * table. For a migration listing, listing_asks comes before a page is requested and listing_took
 * after it was read; both work under one mutex on the open listings and the link taken last for
 * each folder.
 */
#include "quillmere/graph/graph_provider.hpp"

#include <exception>
#include <map>
#include <mutex>

#include "provider_results.hpp"
#include "quillmere/graph/lib.hpp"

namespace quillmere::graph {
namespace {

// One bound per mailbox, shared by the provider objects opened for it meanwhile. A provider
// without a user (the sign-in's profile read) has a bound of its own.
std::shared_ptr<runtime::Semaphore> mailbox_bound(const net::Url& base, const std::string& user) {
    // Under an empty user, unrelated sign-ins at the same origin would all meet in one table
    // entry.
    if (user.empty())
        return std::make_shared<runtime::Semaphore>(kMailboxConcurrency);
    static std::mutex mutex;
    // Weak pointers, so the table does not keep a semaphore alive: it goes with the last provider
    // that holds it.
    static std::map<std::string, std::weak_ptr<runtime::Semaphore>> bounds;
    std::lock_guard guard(mutex);
    // Entries of closed mailboxes are dropped on each call, which keeps the table from growing.
    // This runs before the slot reference is taken, as erasing that entry would leave the
    // reference dangling.
    std::erase_if(bounds, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = bounds[base.origin() + "\n" + user];
    // Lookup and creation happen under the same lock. Otherwise two providers opened at once could
    // each create a semaphore, and the mailbox would get twice its bound.
    auto bound = slot.lock();
    if (!bound) {
        bound = std::make_shared<runtime::Semaphore>(kMailboxConcurrency);
        slot = bound;
    }
    return bound;
}

// Refuses a service root that does not parse or whose path lacks the final slash ("/v1.0/" passes,
// "/v1.0" does not), and a null token source. Exceptions thrown while the client and provider are
// set up become an error result as well, so callers have a single way to see failure.
cp::ProviderResult<std::shared_ptr<GraphProvider>> build(boost::asio::any_io_executor executor,
                                                         LocalId account_id, std::string user_id,
                                                         std::shared_ptr<cp::TokenSource> tokens,
                                                         const GraphOptions& options,
                                                         bool full_access) {
    auto base = net::Url::parse(options.service_root);
    if (!base || !base->is_special() || !base->path().ends_with("/v1.0/") || tokens == nullptr)
        return std::unexpected(lib::invalid_response_error());
    try {
        net::HttpClient http(std::move(executor));
        // Has to come before the provider is made, since base and user_id are moved from there.
        auto bound = mailbox_bound(*base, user_id);
        return std::make_shared<GraphProvider>(std::move(http), std::move(*base), account_id,
                                               std::move(user_id), std::move(tokens), full_access,
                                               std::move(bound));
    } catch (const std::exception&) {
        return std::unexpected(lib::invalid_response_error());
    }
}

}  // namespace

GraphProvider::GraphProvider(net::HttpClient http, net::Url base_url, LocalId account_id,
                             std::string user_id, std::shared_ptr<cp::TokenSource> tokens,
                             bool full_access, std::shared_ptr<runtime::Semaphore> in_flight)
    : http_(std::move(http)),
      base_url_(std::move(base_url)),
      account_id_(account_id),
      user_id_(std::move(user_id)),
      tokens_(std::move(tokens)),
      full_access_(full_access),
      in_flight_(std::move(in_flight)) {}

// The provider made here is read-only: its capabilities leave out moving, server drafts, calendar
// and scheduling, and methods that test full_access_ answer with an unsupported error.
cp::ProviderResult<std::shared_ptr<GraphProvider>> GraphProvider::create(
    boost::asio::any_io_executor executor, LocalId account_id, std::string user_id,
    std::shared_ptr<cp::TokenSource> tokens, GraphOptions options) {
    return build(std::move(executor), account_id, std::move(user_id), std::move(tokens), options,
                 false);
}

cp::ProviderResult<std::shared_ptr<GraphProvider>> GraphProvider::new_full_access(
    boost::asio::any_io_executor executor, LocalId account_id, std::string user_id,
    std::shared_ptr<cp::TokenSource> tokens, GraphOptions options) {
    return build(std::move(executor), account_id, std::move(user_id), std::move(tokens), options,
                 true);
}

// Changes the provider it is given and returns the same pointer, not a copy. The provider must not
// be null, and the store is set without a lock, so call this before the provider is used from
// other threads.
std::shared_ptr<GraphProvider> GraphProvider::with_state_store(
    std::shared_ptr<GraphProvider> provider, std::shared_ptr<cp::StateStore> store) {
    provider->state_store_ = std::move(store);
    return provider;
}

cp::CapabilitySet GraphProvider::capability_set() const {
    cp::CapabilitySet set;
    set.mail = true;
    // Full access reports the smaller limit, 3,000,000 against 104,857,600 for a read-only source.
    set.max_message_size = full_access_ ? 3'000'000u : 104'857'600u;
    set.folder_hierarchy = true;
    set.move_within_account = full_access_;
    set.drafts_on_server = full_access_;
    set.calendar = full_access_;
    set.scheduling = full_access_;
    set.oauth = true;
    return set;
}

runtime::Task<cp::CapabilitySet> GraphProvider::capabilities() {
    co_return capability_set();
}

runtime::Task<void> GraphProvider::end_sessions() {
    hold_.end_attempt();
    co_return;
}

// The credentials are not used; requests rely on the token source given at creation. The profile
// is compared first, so a sign-in for another mailbox is refused before any folder is read.
ProviderTask<cp::ConnectionInfo> GraphProvider::connect(support::Credentials,
                                                        support::AccountSettings settings) {
    auto me = co_await lib::get_me(*this);
    if (!me)
        co_return std::unexpected(std::move(me.error()));
    // The id has to match exactly, the address only up to ASCII letter case. Either one differing
    // gives PermissionDenied.
    if (me->id != user_id_ || !lib::ascii_iequals(me->address, settings.email))
        co_return std::unexpected(cp::ProviderError::auth(cp::AuthKind::PermissionDenied));

    auto folders = lib::endpoint_url(*this, {"me", "mailFolders"});
    if (!folders)
        co_return std::unexpected(std::move(folders.error()));
    // Asks for a single folder id, just to learn whether mail can be read. Only the shape of the
    // answer counts: an empty "value" array passes, a missing one does not.
    auto probe_url = lib::with_query(*folders, {{"$top", "1"}, {"$select", "id"}});
    auto probe = co_await lib::get_json(*this, std::move(probe_url));
    if (!probe)
        co_return std::unexpected(std::move(probe.error()));
    if (!probe->is_object())
        co_return std::unexpected(lib::invalid_response_error());
    auto value = probe->find("value");
    if (value == probe->end() || !value->is_array())
        co_return std::unexpected(lib::invalid_response_error());

    cp::ConnectionInfo info;
    info.capabilities = capability_set();
    model::Identity identity;
    identity.name = settings.display_name;
    // The address as the service writes it, which may differ in letter case from the one in the
    // settings.
    identity.email = std::move(me->address);
    identity.is_default = true;
    info.identities.push_back(std::move(identity));
    co_return info;
}

ProviderTask<std::optional<std::string>> GraphProvider::mailbox_identity() {
    co_return mailbox_identity_text();
}

// ---- refused whatever the access: the source is read, never changed ----

ProviderTask<support::RemoteFolder> GraphProvider::create_folder(std::optional<RemoteRef>,
                                                                 std::string) {
    co_return std::unexpected(read_only());
}
ProviderTask<void> GraphProvider::rename_folder(RemoteRef, std::string) {
    co_return std::unexpected(read_only());
}
ProviderTask<void> GraphProvider::delete_folder(RemoteRef) {
    co_return std::unexpected(read_only());
}
ProviderTask<std::unique_ptr<cp::PushSubscription>> GraphProvider::watch(cp::WatchRequest) {
    co_return std::unexpected(read_only());
}
ProviderTask<void> GraphProvider::set_keywords(std::vector<RemoteRef>, cp::KeywordChanges) {
    co_return std::unexpected(read_only());
}
ProviderTask<std::vector<RemoteRef>> GraphProvider::copy_messages(std::vector<RemoteRef>,
                                                                  RemoteRef) {
    co_return std::unexpected(read_only());
}
// Refused although it would only read, like fetch_partial below: callers get an error, not an
// empty result.
ProviderTask<std::vector<RemoteRef>> GraphProvider::search(cp::SearchRequest) {
    co_return std::unexpected(read_only());
}
ProviderTask<support::Bytes> GraphProvider::fetch_partial(RemoteRef, std::string) {
    co_return std::unexpected(read_only());
}
ProviderTask<cp::ImportReceipt> GraphProvider::import_message(RemoteRef, cp::ImportRequest) {
    co_return std::unexpected(read_only());
}

namespace {

// A folder's migration listing reads its every message, twice with the change round: bounds
// far above the largest mailboxes, for a folder whose count the service did not give. The
// service chooses the size of its pages, so they are bounded by what they bring.
constexpr net::PageBounds kInventoryBounds{.elements = 5'000'000};

}  // namespace

// True from the first listing_asks for the folder until its listing ends, is refused or starts
// afresh. The record lives in this object, so a cursor carried over a restart finds no open
// listing, and migration_inventory then asks for the folder's count again.
bool GraphProvider::listing_open(const std::string& folder) {
    std::lock_guard lock(listings_mutex_);
    return listings_.contains(folder);
}

// Tells whether the page behind the link may be requested; false means the listing is not coming
// to an end and has to be given up.
bool GraphProvider::listing_asks(const std::string& folder, const std::string& link, bool fresh,
                                 std::optional<std::uint64_t> items, net::Repeats repeats) {
    std::lock_guard lock(listings_mutex_);
    // Both records go together. A link left over from the earlier listing would pass as a retry
    // and skip the bounds.
    if (fresh) {
        listings_.erase(folder);
        last_taken_.erase(folder);
    }
    // The page taken last, asked again (its answer was not kept by the caller), is a retry.
    if (const auto last = last_taken_.find(folder);
        last != last_taken_.end() && last->second == link)
        return true;
    const auto bounds = items ? net::bounds_for_items(*items, lib::kPageSize, 2, kInventoryBounds)
                              : kInventoryBounds;
    // An open listing keeps the trail it has, so items and repeats matter only on the call that
    // creates it.
    return listings_.try_emplace(folder, bounds, repeats).first->second.may_ask(link);
}

// Records a page that was read and returns false when the trail refuses it. The caller passes more
// as true also when the delta round is still to come, since the listing then goes on under the
// same trail.
bool GraphProvider::listing_took(const std::string& folder, const std::string& link,
                                 std::size_t elements, std::span<const std::string> ids, bool more,
                                 bool new_pass) {
    std::lock_guard lock(listings_mutex_);
    // A page read a second time is accepted without being counted again; its elements and ids are
    // already in the trail.
    if (const auto last = last_taken_.find(folder);
        last != last_taken_.end() && last->second == link)
        return true;
    auto& trail = listings_.try_emplace(folder, kInventoryBounds).first->second;
    const bool kept = trail.ask(link) && trail.take(elements, ids, more);
    // The listing is over, by refusal or by its last page, and is forgotten either way; the return
    // value tells the two apart. Asking for the folder again then begins a new trail.
    if (!kept || !more) {
        listings_.erase(folder);
        last_taken_.erase(folder);
        return kept;
    }
    last_taken_[folder] = link;
    // The delta round names messages the listing already brought, so from here on repeated ids
    // must not count as going round in circles.
    if (new_pass)
        trail.new_pass(net::Repeats::MayComeAgain);
    return true;
}

}  // namespace quillmere::graph
