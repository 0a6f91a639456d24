#pragma once

// Contacts and tasks synchronization of one account: every server address book (task list) is
// listed from its stored token and the whole result is handed to the store in one step, under
// the account's outbound lock, so nothing is written before that step.

#include <vector>

#include "quillmere/store/collection_apply.hpp"
#include "quillmere/store/outbound_lock.hpp"
#include "quillmere/store/records/collection_records.hpp"
#include "quillmere/sync/lib/store_step.hpp"
#include "quillmere/sync/mail/mail_sync.hpp"

namespace quillmere::sync::collaboration {

using lib::SyncResult;
using mail::SyncContext;
using store::remote::CollaborationCollection;

// ---- steps ----

template <class Collection>
struct LockedCollections {
    store::outbox::OutboundLock lock;
    std::vector<Collection> collections;
};

// The account's address books by id, with the lock held.
runtime::Task<SyncResult<LockedCollections<store::records::AddressBook>>> lock_address_books(
    const SyncContext& context);
// The task lists of every account not being removed (by account, then id), with the lock held.
runtime::Task<SyncResult<LockedCollections<store::records::TaskList>>> lock_task_lists(
    const SyncContext& context);
// Apply the results and give the lock back, whatever the outcome, before answering.
runtime::Task<SyncResult<store::remote::ApplyOutcome>> apply_contacts(
    store::outbox::OutboundLock lock, const SyncContext& context,
    std::vector<CollaborationCollection> collections);
runtime::Task<SyncResult<store::remote::ApplyOutcome>> apply_tasks(
    store::outbox::OutboundLock lock, const SyncContext& context,
    std::vector<CollaborationCollection> collections);

// ---- the phases ----

// Success, the error that ended the phase, or, when the store left out resources that share
// a UID with another, a ProviderContext naming the first of them (the rest was applied).
runtime::Task<SyncResult<void>> sync_contacts(const SyncContext& context);
runtime::Task<SyncResult<void>> sync_tasks(const SyncContext& context);

}  // namespace quillmere::sync::collaboration
