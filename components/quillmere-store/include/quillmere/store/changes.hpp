// Publishing committed changes. Publishing never blocks and never fails; a value sent while
// nobody subscribes is dropped.
#pragma once

#include "quillmere/store/store.hpp"
#include "quillmere/store/store_change.hpp"

namespace quillmere::store::changes {

void publish(const runtime::Broadcast<StoreChange>& changes, StoreChange change);
void publish(const Store& store, StoreChange change);
void publish_accounts_changed(const Store& store, std::int64_t account_id);
void publish_account_setup_change(const Store& store);
// A folder change, then a message change, both with empty ids.
void publish_item_pair(const Store& store, std::int64_t account_id);
// A change of one queued local operation of the account.
void publish_outbox_change(const Store& store, std::int64_t account_id, std::int64_t operation_id);

}  // namespace quillmere::store::changes
