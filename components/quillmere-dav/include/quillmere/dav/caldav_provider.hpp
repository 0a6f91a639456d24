#pragma once

// The calendar source of an account of kind CalDav: the event calendars under one HTTPS URL,
// listings against entity-tag checkpoints, and single events read, written and deleted under
// preconditions. The account and calendar views only: a CalDAV account has no tasks view, so
// VTODO resources are never listed.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/provider/account_provider.hpp"
#include "quillmere/contracts/provider/calendar_provider.hpp"
#include "quillmere/dav/connection.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::dav {

using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::provider::ItemChanges;
using contracts::provider::ProviderResult;
using contracts::provider::ProviderTask;
using contracts::provider::RemoteCalendar;
using contracts::provider::RemoteEvent;

struct CalDavOptions {
    std::chrono::milliseconds connect_timeout{15'000};
    // One request, redirects included, to the end of its body.
    std::chrono::milliseconds request_timeout{60'000};
    // A calendar whose REPORT names more events than `listing_part` (or does not fit one answer)
    // is listed again in time windows, each within `listing_part`; `max_events` in all.
    std::size_t listing_part = 10'000;
    std::size_t max_events = 100'000;
};

class CalDavProvider final : public contracts::provider::AccountProvider,
                             public contracts::provider::CalendarProvider {
  public:
    explicit CalDavProvider(LocalId account_id, CalDavOptions options = {});

    contracts::model::AccountKind kind() const override;
    contracts::provider::ProviderTask<contracts::provider::ConnectionInfo> connect(
        contracts::support::Credentials credentials,
        contracts::support::AccountSettings settings) override;
    runtime::Task<contracts::provider::CapabilitySet> capabilities() override;

    contracts::provider::MailProvider* as_mail() override { return nullptr; }
    contracts::provider::CalendarProvider* as_calendar() override { return this; }
    contracts::provider::ContactsProvider* as_contacts() override { return nullptr; }
    contracts::provider::TasksProvider* as_tasks() override { return nullptr; }
    contracts::provider::ExtrasProvider* as_extras() override { return nullptr; }

    ProviderTask<std::vector<RemoteCalendar>> list_calendars() override;
    std::vector<RemoteCalendar> calendars_elsewhere() const override;
    ProviderTask<ItemChanges<RemoteEvent>> list_events(
        RemoteRef calendar, std::optional<std::string> checkpoint,
        contracts::provider::TimeRange range) override;
    ProviderTask<std::string> get_event(RemoteRef event) override;
    ProviderTask<RemoteRef> save_event(RemoteRef calendar, std::string ical,
                                       std::optional<RemoteRef> existing,
                                       bool send_scheduling_messages) override;
    ProviderTask<void> delete_event(RemoteRef event, bool send_scheduling_messages) override;
    ProviderTask<void> reply_to_invitation(RemoteRef event,
                                           contracts::provider::ParticipationStatus response,
                                           std::optional<std::string> comment) override;
    ProviderTask<std::vector<contracts::provider::FreeBusy>> free_busy(
        std::vector<std::string> participants, contracts::provider::TimeRange range) override;
    ProviderTask<std::string> export_event(RemoteRef event) override;
    ProviderTask<contracts::provider::ImportReceipt> import_event(RemoteRef calendar,
                                                                  std::string ical,
                                                                  std::string uid) override;

    // The connection of the last successful connect, or Auth "Sign in required".
    ProviderResult<lib::ConnectionHandle> current_connection() const;

  private:
    void store_connection(lib::ConnectionHandle connection);

    const LocalId account_id_;
    const CalDavOptions options_;
    mutable std::mutex mutex_;
    // Held only to copy or swap the handle, never across a request.
    lib::ConnectionHandle connection_;
    // What the last listing left out, under mutex_.
    std::vector<RemoteCalendar> elsewhere_;
};

}  // namespace quillmere::dav
