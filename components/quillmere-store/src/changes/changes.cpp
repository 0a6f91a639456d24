/*
 * Builds change notices and sends them on the store's broadcast channel. The result of sending is
 * dropped, so a notice that cannot be delivered never fails the caller's operation. A notice
 * carries ids, an action and an entity kind, not the changed data.
 */
#include "quillmere/store/changes.hpp"

namespace quillmere::store::changes {

void publish(const runtime::Broadcast<StoreChange>& changes, StoreChange change) {
    (void)changes.send(std::move(change));
}

void publish(const Store& store, StoreChange change) {
    publish(store.changes(), std::move(change));
}

void publish_accounts_changed(const Store& store, std::int64_t account_id) {
    publish(
        store,
        StoreChange{
            std::nullopt, {account_id}, account_id, ChangeAction::Changed, ChangeEntity::Account});
}

// The id list is empty and the account id is a constant 1, so a receiver cannot learn from the
// notice which account was set up.
void publish_account_setup_change(const Store& store) {
    publish(store,
            StoreChange{std::nullopt, {}, 1, ChangeAction::Changed, ChangeEntity::Configuration});
}

// Sends two separate notices, folder first and then message. Neither names particular rows; only
// the account is given.
void publish_item_pair(const Store& store, std::int64_t account_id) {
    publish(store,
            StoreChange{std::nullopt, {}, account_id, ChangeAction::Changed, ChangeEntity::Folder});
    publish(store, StoreChange{
                       std::nullopt, {}, account_id, ChangeAction::Changed, ChangeEntity::Message});
}

void publish_outbox_change(const Store& store, std::int64_t account_id, std::int64_t operation_id) {
    publish(store, StoreChange{std::nullopt,
                               {operation_id},
                               account_id,
                               ChangeAction::Changed,
                               ChangeEntity::LocalOperation});
}

}  // namespace quillmere::store::changes
