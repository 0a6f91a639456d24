/*
 * Synchronizes contacts and tasks with one shared algorithm, run_phase, which takes what differs
 * between them from ContactsSide or TasksSide. A phase locks the account's outbound work, reads
 * the local collections, lists every server collection and then applies all results in a single
 * store step. Any failed listing therefore ends the phase before anything is stored. The lock
 * passes from the locking step through run_phase into the applying step, which releases it.
 */
#include "quillmere/sync/collaboration/collaboration_sync.hpp"

#include <fmt/format.h>

#include "quillmere/contracts/provider/contacts_provider.hpp"
#include "quillmere/contracts/provider/tasks_provider.hpp"
#include "quillmere/store/contacts.hpp"
#include "quillmere/store/tasks.hpp"
#include "quillmere/sync/lib/probe.hpp"

namespace quillmere::sync::collaboration {

namespace collaboration_phase {

using contracts::provider::ProviderError;
using contracts::provider::ProviderResult;
using store::remote::CollaborationItem;
using store::remote::CollaborationKind;

// `list` is the one part that differs between address books and task lists; it is called with the
// store and the account id. The lock is taken first, so the collections and their sync tokens are
// read under it.
template <class Collection, class F>
runtime::Task<SyncResult<LockedCollections<Collection>>> lock_and_list(const SyncContext& context,
                                                                       F list) {
    auto step = [store = context.store, account = context.account_id.value(),
                 list = std::move(list)]() -> SyncResult<LockedCollections<Collection>> {
        auto lock = store::outbox::lock_outbound(store, account);
        if (!lock)
            return std::unexpected(SyncError(std::move(lock.error())));
        auto collections = list(store, account);
        if (!collections)
            return std::unexpected(SyncError(std::move(collections.error())));
        return LockedCollections<Collection>{std::move(*lock), std::move(*collections)};
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

// Takes ownership of the lock, so the caller can no longer release it early or hold it for longer
// than the store update needs.
runtime::Task<SyncResult<store::remote::ApplyOutcome>> apply_and_unlock(
    store::outbox::OutboundLock lock, const SyncContext& context,
    std::vector<CollaborationCollection> collections, CollaborationKind kind) {
    // The step owns the lock and the collections, and is mutable so that it can give the lock up
    // itself.
    auto step = [store = context.store, account = context.account_id.value(),
                 lock = std::move(lock), collections = std::move(collections), kind]() mutable {
        // The result is kept in a variable so that the lock can be let go after the update and
        // before the step returns. Released any earlier, the update would run without it.
        auto r = store::remote::apply_collaboration_resources(store, account, collections, kind);
        { [[maybe_unused]] auto released = std::move(lock); }
        return r;
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

// Supplies run_phase with the types and calls for address books. The members are static and hold
// no state, so the choice of side is made at compile time.
struct ContactsSide {
    static constexpr CollaborationKind kind = CollaborationKind::Contacts;
    using Provider = contracts::provider::ContactsProvider;
    using Local = store::records::AddressBook;

    static bool offered(const contracts::provider::CapabilitySet& c) { return c.contacts; }
    static Provider* view(contracts::provider::AccountProvider& p) { return p.as_contacts(); }
    static auto lock(const SyncContext& c) { return lock_address_books(c); }
    static auto collections(Provider& p) { return p.list_address_books(); }
    static auto items(Provider& p, contracts::identity::RemoteRef collection,
                      std::optional<std::string> token) {
        return p.list_contacts(std::move(collection), std::move(token));
    }
    // The account is ignored because lock_address_books already lists the books of one account
    // only.
    static bool matches(const Local& local, std::int64_t, const std::string& remote_id) {
        return local.remote.remote_id == remote_id;
    }
    // The UID a contact listing carries is left out: the store reads it from the card.
    static CollaborationItem item(contracts::provider::RemoteContact c) {
        return {std::move(c.remote), std::move(c.vcard)};
    }
    static auto apply(store::outbox::OutboundLock lock, const SyncContext& c,
                      std::vector<CollaborationCollection> cs) {
        return apply_contacts(std::move(lock), c, std::move(cs));
    }
};

// The counterpart of ContactsSide for task lists. Both must offer the same member names, since
// run_phase is written against them.
struct TasksSide {
    static constexpr CollaborationKind kind = CollaborationKind::Tasks;
    using Provider = contracts::provider::TasksProvider;
    using Local = store::records::TaskList;

    static bool offered(const contracts::provider::CapabilitySet& c) { return c.tasks; }
    static Provider* view(contracts::provider::AccountProvider& p) { return p.as_tasks(); }
    static auto lock(const SyncContext& c) { return lock_task_lists(c); }
    static auto collections(Provider& p) { return p.list_task_lists(); }
    static auto items(Provider& p, contracts::identity::RemoteRef collection,
                      std::optional<std::string> token) {
        return p.list_tasks(std::move(collection), std::move(token));
    }
    // The step lists the lists of every account.
    static bool matches(const Local& local, std::int64_t account, const std::string& remote_id) {
        // Without the account test, a list of another account with the same remote id could supply
        // its sync token here.
        return local.account_id.value() == account && local.remote.remote_id == remote_id;
    }
    static CollaborationItem item(contracts::provider::RemoteTask t) {
        return {std::move(t.remote), std::move(t.ical)};
    }
    static auto apply(store::outbox::OutboundLock lock, const SyncContext& c,
                      std::vector<CollaborationCollection> cs) {
        return apply_tasks(std::move(lock), c, std::move(cs));
    }
};

// Runs a whole phase for one side. An account that does not offer this kind of data counts as
// success, and neither the lock nor the store is touched for it.
template <class Side>
runtime::Task<SyncResult<void>> run_phase(const SyncContext& context) {
    const auto capabilities = co_await context.provider->capabilities();
    lib::probe_reached(lib::ProbePoint::ProviderCall);
    if (!Side::offered(capabilities))
        co_return SyncResult<void>{};
    auto* provider = Side::view(*context.provider);
    if (!provider)
        co_return SyncResult<void>{};

    // The lock is taken before the server is asked for its collections and is held during all
    // listings, so the tokens read with it belong to the same locked stretch as the update at the
    // end.
    auto locked = co_await Side::lock(context);
    if (!locked)
        co_return std::unexpected(std::move(locked.error()));
    auto listed = co_await Side::collections(*provider);
    lib::probe_reached(lib::ProbePoint::ProviderCall);
    if (!listed)
        co_return std::unexpected(SyncError(std::move(listed.error())));

    const std::int64_t account = context.account_id.value();
    // Results are gathered for all collections first. If the third of three listings fails, the
    // first two are not stored either, and their tokens stay as they were for the next pass.
    std::vector<CollaborationCollection> results;
    for (auto& server : *listed) {
        // Stays empty for a collection that is new here or has no stored token, which asks the
        // server for a full listing.
        std::optional<std::string> token;
        for (const auto& local : locked->collections)
            if (Side::matches(local, account, server.remote.remote_id)) {
                token = local.sync_token;
                break;
            }
        auto listing = co_await Side::items(*provider, server.remote, token);
        lib::probe_reached(lib::ProbePoint::ProviderCall);
        bool full = !token;
        // A conflict on a request with a token is taken as a refusal of the token, and the
        // collection is listed once more without it. The second answer is complete, so `full` is
        // set although a token exists. A conflict on a request without a token, or on the second
        // one, ends the phase below.
        if (!listing && listing.error().kind() == ProviderError::Kind::Conflict && token) {
            const std::optional<std::string> no_token;
            listing = co_await Side::items(*provider, server.remote, no_token);
            lib::probe_reached(lib::ProbePoint::ProviderCall);
            full = true;
        }
        if (!listing)
            co_return std::unexpected(SyncError(std::move(listing.error())));
        // Name and remote reference are copied, because `listed` is read again after the loop to
        // name a duplicate.
        CollaborationCollection result{.remote = server.remote,
                                       .name = server.name,
                                       .can_write = server.can_write,
                                       .checkpoint = std::move(listing->checkpoint),
                                       .removed = std::move(listing->removed),
                                       // The store compares it with the stored token even
                                       // after a refused token was listed again without it.
                                       .expected_token = token,
                                       .kind = Side::kind,
                                       .complete = full};
        // The changes arrive in two lists, which are joined in order; reserving for both avoids
        // moving the items again while the vector grows.
        result.resources.reserve(listing->changed.size() + listing->more_changed.size());
        for (auto& r : listing->changed)
            result.resources.push_back(Side::item(std::move(r)));
        for (auto& r : listing->more_changed)
            result.resources.push_back(Side::item(std::move(r)));
        results.push_back(std::move(result));
    }

    // Built in the order of `listed`, so names[i] belongs to (*listed)[i] in the search below.
    std::vector<std::string> names;
    for (const auto& server : *listed)
        names.push_back(server.name);
    // The lock is given away here and is released inside the step, so nothing after this line runs
    // under it.
    auto applied = co_await Side::apply(std::move(locked->lock), context, std::move(results));
    if (!applied)
        co_return std::unexpected(std::move(applied.error()));
    // The update has already been applied at this point; the error only reports the first
    // duplicate, and any others are not mentioned.
    if (!applied->duplicates.empty()) {
        const auto& first = applied->duplicates.front();
        std::string collection = first.collection;
        // The store names the collection by its remote id, which is swapped for the readable name
        // when the server listed it. A duplicate "a1" in collection "c7" named "Home" is reported
        // as "Home (a1)"; without a match it would read "c7 (a1)".
        for (std::size_t i = 0; i < listed->size(); ++i)
            if ((*listed)[i].remote.remote_id == first.collection)
                collection = names[i];
        co_return std::unexpected(SyncError::with_context(
            fmt::format("{} ({})", collection, first.remote_id),
            ProviderError::protocol(
                fmt::format("Another item of the collection has the UID {}", first.uid))));
    }
    co_return SyncResult<void>{};
}

}  // namespace collaboration_phase

// Lists the address books of this account only, which is why ContactsSide::matches compares
// nothing but the remote id.
runtime::Task<SyncResult<LockedCollections<store::records::AddressBook>>> lock_address_books(
    const SyncContext& context) {
    auto list = [](const store::Store& store, std::int64_t account) {
        return store::contacts::list_addressbooks(store, account);
    };
    co_return co_await collaboration_phase::lock_and_list<store::records::AddressBook>(
        context, std::move(list));
}

runtime::Task<SyncResult<LockedCollections<store::records::TaskList>>> lock_task_lists(
    const SyncContext& context) {
    // The account parameter is there only to fit the call in lock_and_list; the store call lists
    // task lists without regard to account, and TasksSide::matches does the filtering.
    auto list = [](const store::Store& store, std::int64_t) {
        return store::tasks::list_task_lists(store);
    };
    co_return co_await collaboration_phase::lock_and_list<store::records::TaskList>(
        context, std::move(list));
}

// Fixes the kind passed to the store, which has to agree with the kind that run_phase puts into
// each collection from ContactsSide.
runtime::Task<SyncResult<store::remote::ApplyOutcome>> apply_contacts(
    store::outbox::OutboundLock lock, const SyncContext& context,
    std::vector<CollaborationCollection> collections) {
    co_return co_await collaboration_phase::apply_and_unlock(
        std::move(lock), context, std::move(collections),
        store::remote::CollaborationKind::Contacts);
}

runtime::Task<SyncResult<store::remote::ApplyOutcome>> apply_tasks(
    store::outbox::OutboundLock lock, const SyncContext& context,
    std::vector<CollaborationCollection> collections) {
    co_return co_await collaboration_phase::apply_and_unlock(
        std::move(lock), context, std::move(collections), store::remote::CollaborationKind::Tasks);
}

// An ordinary function around the template, so it can be bound as a cycle phase without naming the
// side types.
runtime::Task<SyncResult<void>> sync_contacts(const SyncContext& context) {
    co_return co_await collaboration_phase::run_phase<collaboration_phase::ContactsSide>(context);
}

runtime::Task<SyncResult<void>> sync_tasks(const SyncContext& context) {
    co_return co_await collaboration_phase::run_phase<collaboration_phase::TasksSide>(context);
}

}  // namespace quillmere::sync::collaboration
