/*
 * Runs the provider's calendar calls as closures on the blocking pool. A call that goes there with
 * a reference first passes it to check, and a refusal ends the task before any store work. The
 * closures take copies or moved arguments and call the collections tasks, which hold the actual
 * logic. save_event and import_event both go through upsert_event and differ in whether a UID is
 * expected and whether an event to replace may be named. Scheduling and free-busy requests are
 * refused without reaching the pool.
 */
#include "lib/worker.hpp"
#include "quillmere/local/collections.hpp"

namespace quillmere::local {

using contracts::provider::FreeBusy;
using contracts::provider::ImportReceipt;
using contracts::provider::ItemChanges;
using contracts::provider::ParticipationStatus;
using contracts::provider::RemoteCalendar;
using contracts::provider::RemoteEvent;
using contracts::provider::TimeRange;
using detail::run_local;

ProviderTask<std::vector<RemoteCalendar>> LocalProvider::list_calendars() {
    // The closure holds its own store handle and account id instead of `this`, so the work on the
    // pool reads no member of the provider.
    auto work = [store = store_, account_id = account_id_] {
        return collections::list_calendars_task(store, account_id);
    };
    co_return co_await run_local(*pool_, std::move(work));
}

ProviderTask<ItemChanges<RemoteEvent>> LocalProvider::list_events(
    RemoteRef calendar, std::optional<std::string> checkpoint, TimeRange range) {
    // The check has to come before the capture below moves the reference away. list_events_task
    // receives no account id, so this is where a reference of another account is turned down.
    if (auto refused = check(calendar))
        co_return std::unexpected(std::move(*refused));
    auto work = [store = store_, calendar = std::move(calendar), checkpoint = std::move(checkpoint),
                 range] {
        return collections::list_events_task(store, calendar, range, checkpoint);
    };
    co_return co_await run_local(*pool_, std::move(work));
}

ProviderTask<std::string> LocalProvider::get_event(RemoteRef event) {
    // No check of its own: export_event makes it before the store is read.
    co_return co_await export_event(std::move(event));
}

ProviderTask<std::string> LocalProvider::export_event(RemoteRef event) {
    if (auto refused = check(event))
        co_return std::unexpected(std::move(*refused));
    // The account id goes along because check has seen only what the reference says about itself;
    // the task looks the row up with both.
    auto work = [store = store_, account_id = account_id_, event = std::move(event)] {
        return collections::export_event_task(store, account_id, event);
    };
    co_return co_await run_local(*pool_, std::move(work));
}

ProviderTask<void> LocalProvider::delete_event(RemoteRef event, bool send_scheduling_messages) {
    // Tested before the reference, so a request for scheduling messages is answered Unsupported
    // even when the event belongs to another account.
    if (send_scheduling_messages)
        co_return std::unexpected(ProviderError::unsupported(collections::kSchedulingRefused));
    if (auto refused = check(event))
        co_return std::unexpected(std::move(*refused));
    auto work = [store = store_, account_id = account_id_, event = std::move(event)] {
        return collections::delete_event_task(store, account_id, event);
    };
    co_return co_await run_local(*pool_, std::move(work));
}

ProviderTask<ImportReceipt> LocalProvider::upsert_event(RemoteRef calendar, std::string ical,
                                                        std::optional<RemoteRef> existing,
                                                        std::optional<std::string> expected_uid) {
    if (auto refused = check(calendar))
        co_return std::unexpected(std::move(*refused));
    // This covers the account alone. Whether the event lies in `calendar` is known only once its
    // row is read, so upsert_event_task decides that.
    if (existing)
        if (auto refused = check(*existing))
            co_return std::unexpected(std::move(*refused));
    auto work = [store = store_, calendar = std::move(calendar), ical = std::move(ical),
                 existing = std::move(existing), expected_uid = std::move(expected_uid)] {
        return collections::upsert_event_task(store, calendar, ical, existing, expected_uid);
    };
    co_return co_await run_local(*pool_, std::move(work));
}

ProviderTask<RemoteRef> LocalProvider::save_event(RemoteRef calendar, std::string ical,
                                                  std::optional<RemoteRef> existing,
                                                  bool send_scheduling_messages) {
    if (send_scheduling_messages)
        co_return std::unexpected(ProviderError::unsupported(collections::kSchedulingRefused));
    // Without an expected UID the text may carry whichever UID it likes, and the store is not told
    // to leave a matching event unchanged.
    std::optional<std::string> no_uid;
    auto saved = co_await upsert_event(std::move(calendar), std::move(ical), std::move(existing),
                                       std::move(no_uid));
    if (!saved)
        co_return std::unexpected(std::move(saved.error()));
    // The receipt's created or existing verdict is dropped here; a saver gets the reference only.
    co_return saved->remote();
}

ProviderTask<ImportReceipt> LocalProvider::import_event(RemoteRef calendar, std::string ical,
                                                        std::string uid) {
    // Holding a value switches on two things in upsert_event_task: the UID in the text must equal
    // this one, and an event already there is kept as it is.
    std::optional<std::string> expected = std::move(uid);
    std::optional<RemoteRef> no_existing;
    co_return co_await upsert_event(std::move(calendar), std::move(ical), std::move(no_existing),
                                    std::move(expected));
}

ProviderTask<void> LocalProvider::reply_to_invitation(RemoteRef, ParticipationStatus,
                                                      std::optional<std::string>) {
    co_return std::unexpected(ProviderError::unsupported(collections::kSchedulingRefused));
}

ProviderTask<std::vector<FreeBusy>> LocalProvider::free_busy(std::vector<std::string>, TimeRange) {
    co_return std::unexpected(ProviderError::unsupported(collections::kFreeBusyRefused));
}

}  // namespace quillmere::local
