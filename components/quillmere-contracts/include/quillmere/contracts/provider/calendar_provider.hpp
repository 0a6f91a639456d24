#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quillmere/contracts/provider/item_records.hpp"
#include "quillmere/contracts/provider/provider_task.hpp"

namespace quillmere::contracts::provider {

// Calendars and events, reached through AccountProvider::as_calendar. Events cross as
// iCalendar text (a VCALENDAR with the event's VEVENT components).
class CalendarProvider {
  public:
    virtual ~CalendarProvider() = default;

    virtual ProviderTask<std::vector<RemoteCalendar>> list_calendars() = 0;
    // The calendars the last listing found on another server and left out, named so that the
    // user learns why they are not offered.
    virtual std::vector<RemoteCalendar> calendars_elsewhere() const { return {}; }
    // Events touching `range`; a checkpoint belongs to one calendar and one range.
    virtual ProviderTask<ItemChanges<RemoteEvent>> list_events(
        RemoteRef calendar, std::optional<std::string> checkpoint, TimeRange range) = 0;
    virtual ProviderTask<std::string> get_event(RemoteRef event) = 0;
    // Creates (no `existing`) or replaces `existing`, guarded by its revision (Conflict when the
    // server copy changed). Answers the event with its new revision.
    virtual ProviderTask<RemoteRef> save_event(RemoteRef calendar, std::string ical,
                                               std::optional<RemoteRef> existing,
                                               bool send_scheduling_messages) = 0;
    virtual ProviderTask<void> delete_event(RemoteRef event, bool send_scheduling_messages) = 0;
    virtual ProviderTask<void> reply_to_invitation(RemoteRef event, ParticipationStatus response,
                                                   std::optional<std::string> comment) = 0;
    virtual ProviderTask<std::vector<FreeBusy>> free_busy(std::vector<std::string> participants,
                                                          TimeRange range) = 0;
    // The complete event; a provider that cannot deliver it complete refuses.
    virtual ProviderTask<std::string> export_event(RemoteRef event) = 0;
    // Checks the text's UID against `uid`, answers Existing for an event of that UID in the
    // calendar, else creates it without scheduling messages.
    virtual ProviderTask<ImportReceipt> import_event(RemoteRef calendar, std::string ical,
                                                     std::string uid) = 0;
    // Replaces an event this system imported, only while the server's event is still the
    // recorded one (Conflict otherwise). Default: no answer at once, touching no server, meaning
    // this provider has no checked update and nothing changed.
    virtual ProviderTask<std::optional<RemoteRef>> update_event_checked(RemoteRef calendar,
                                                                        RemoteRef event,
                                                                        std::string ical);

  protected:
    CalendarProvider() = default;
    CalendarProvider(const CalendarProvider&) = delete;
    CalendarProvider& operator=(const CalendarProvider&) = delete;
};

}  // namespace quillmere::contracts::provider
