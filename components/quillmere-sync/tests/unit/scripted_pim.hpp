/*
 * Acts as an account whose calendar, contacts and task views are one object, each of which can be
 * switched off. `capabilities` and the listing operations go through `called`, which counts them
 * and runs `before_call`. Listings of events, contacts and tasks then add a `Listing` and take the
 * front answer of that collection's queue through `next`. The callback runs before both steps, so
 * it can still queue the answer for the listing in progress. Operations that get, save, delete,
 * import or export single items refuse and are not counted.
 */
#pragma once

// A provider whose calendars, address books and task lists the test scripts. Listings answer
// from per-collection queues (an empty queue answers an empty listing with checkpoint "cp");
// every call is logged with the token it carried, and `before_call` runs first.

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "quillmere/contracts/provider/account_provider.hpp"
#include "quillmere/contracts/provider/calendar_provider.hpp"
#include "quillmere/contracts/provider/contacts_provider.hpp"
#include "quillmere/contracts/provider/tasks_provider.hpp"

namespace quillmere::sync::testing {

namespace cp = contracts::provider;
using contracts::identity::LocalId;
using contracts::identity::RemoteRef;

class ScriptedPim final : public cp::AccountProvider,
                          public cp::CalendarProvider,
                          public cp::ContactsProvider,
                          public cp::TasksProvider {
  public:
    // An element serves one call and is either a value or an error, so a test can script a failure
    // followed by a success.
    template <class T>
    using Answers = std::deque<cp::ProviderResult<T>>;

    ScriptedPim(LocalId account, contracts::model::AccountKind kind)
        : account_(account), kind_(kind) {}

    // Leaving out `rev` gives a reference without a revision, which differs from one whose
    // revision is an empty string.
    RemoteRef ref(std::string id, std::optional<std::string> rev = {}) const {
        return RemoteRef{account_, std::move(id), std::move(rev)};
    }

    // ---- script ----
    cp::CapabilitySet caps{};
    bool calendar_view = true;
    bool contacts_view = true;
    bool tasks_view = true;
    std::vector<cp::RemoteCalendar> calendars;
    // Used up first, one per `list_calendars` call. With a single queued error the first listing
    // fails and the second returns `calendars`, which by itself cannot express a failure.
    Answers<std::vector<cp::RemoteCalendar>> calendar_lists;  // before `calendars`
    // Address books and task lists have no queue: their listings succeed with whatever these
    // vectors hold at the time of the call.
    std::vector<cp::RemoteAddressBook> books;
    std::vector<cp::RemoteTaskList> lists;
    // Keyed by the calendar's remote id. Events, contacts and tasks have a map each, so a calendar
    // and an address book with the same id do not share answers.
    std::map<std::string, Answers<cp::ItemChanges<cp::RemoteEvent>>> events;
    std::map<std::string, Answers<cp::ItemChanges<cp::RemoteContact>>> contacts;
    std::map<std::string, Answers<cp::ItemChanges<cp::RemoteTask>>> tasks;
    std::function<void(std::string_view call)> before_call;

    // ---- log ----
    struct Listing {
        // Holds the remote id without the kind of collection. Give address books and task lists
        // different ids when a test must tell their entries apart.
        std::string collection;
        std::optional<std::string> token;
        // Set for event listings only; contacts and tasks are listed without a time range.
        std::optional<cp::TimeRange> window;
    };
    // One sequence for events, contacts and tasks, in call order. Listing the collections
    // themselves raises `calls` but adds nothing here.
    std::vector<Listing> listings;
    // Connecting, asking for a view and refused operations leave this count unchanged.
    std::size_t calls = 0;

    // ---- AccountProvider ----
    contracts::model::AccountKind kind() const override { return kind_; }
    cp::ProviderTask<cp::ConnectionInfo> connect(contracts::support::Credentials,
                                                 contracts::support::AccountSettings) override {
        co_return cp::ConnectionInfo{};
    }
    runtime::Task<cp::CapabilitySet> capabilities() override {
        called("capabilities");
        co_return caps;
    }
    cp::MailProvider* as_mail() override { return nullptr; }
    // A null view presents the account as one without calendars. The scripted data stays, so a
    // test can switch the view back on later.
    cp::CalendarProvider* as_calendar() override { return calendar_view ? this : nullptr; }
    cp::ContactsProvider* as_contacts() override { return contacts_view ? this : nullptr; }
    cp::TasksProvider* as_tasks() override { return tasks_view ? this : nullptr; }
    cp::ExtrasProvider* as_extras() override { return nullptr; }

    // ---- listings ----
    cp::ProviderTask<std::vector<cp::RemoteCalendar>> list_calendars() override {
        called("list_calendars");
        if (!calendar_lists.empty()) {
            // The answer has to be moved out before `pop_front` destroys the element it lives in.
            auto answer = std::move(calendar_lists.front());
            calendar_lists.pop_front();
            co_return answer;
        }
        co_return calendars;
    }
    cp::ProviderTask<cp::ItemChanges<cp::RemoteEvent>> list_events(
        RemoteRef calendar, std::optional<std::string> checkpoint, cp::TimeRange range) override {
        called("list_events");
        // Added after `called`, so within `before_call` the current listing is not here yet,
        // although `calls` already includes it.
        listings.push_back({calendar.remote_id, checkpoint, range});
        // Indexing creates an empty queue for an unknown calendar, which `next` turns into an
        // empty listing.
        co_return next(events[calendar.remote_id]);
    }
    cp::ProviderTask<std::vector<cp::RemoteAddressBook>> list_address_books() override {
        called("list_address_books");
        co_return books;
    }
    cp::ProviderTask<cp::ItemChanges<cp::RemoteContact>> list_contacts(
        RemoteRef book, std::optional<std::string> checkpoint) override {
        called("list_contacts");
        listings.push_back({book.remote_id, checkpoint, std::nullopt});
        co_return next(contacts[book.remote_id]);
    }
    cp::ProviderTask<std::vector<cp::RemoteTaskList>> list_task_lists() override {
        called("list_task_lists");
        co_return lists;
    }
    cp::ProviderTask<cp::ItemChanges<cp::RemoteTask>> list_tasks(
        RemoteRef list, std::optional<std::string> checkpoint) override {
        called("list_tasks");
        listings.push_back({list.remote_id, checkpoint, std::nullopt});
        co_return next(tasks[list.remote_id]);
    }

    // ---- not used by synchronization ----
    cp::ProviderTask<std::string> get_event(RemoteRef) override { co_return refused(); }
    cp::ProviderTask<RemoteRef> save_event(RemoteRef, std::string, std::optional<RemoteRef>,
                                           bool) override {
        co_return refused();
    }
    cp::ProviderTask<void> delete_event(RemoteRef, bool) override { co_return refused(); }
    cp::ProviderTask<void> reply_to_invitation(RemoteRef, cp::ParticipationStatus,
                                               std::optional<std::string>) override {
        co_return refused();
    }
    cp::ProviderTask<std::vector<cp::FreeBusy>> free_busy(std::vector<std::string>,
                                                          cp::TimeRange) override {
        co_return refused();
    }
    cp::ProviderTask<std::string> export_event(RemoteRef) override { co_return refused(); }
    cp::ProviderTask<cp::ImportReceipt> import_event(RemoteRef, std::string, std::string) override {
        co_return refused();
    }
    cp::ProviderTask<std::string> get_contact(RemoteRef) override { co_return refused(); }
    cp::ProviderTask<RemoteRef> save_contact(RemoteRef, std::string,
                                             std::optional<RemoteRef>) override {
        co_return refused();
    }
    cp::ProviderTask<void> delete_contact(RemoteRef) override { co_return refused(); }
    cp::ProviderTask<std::vector<cp::DirectoryEntry>> search_directory(std::string,
                                                                       std::uint32_t) override {
        co_return refused();
    }
    cp::ProviderTask<std::string> export_contact(RemoteRef) override { co_return refused(); }
    cp::ProviderTask<cp::ImportReceipt> import_contact(RemoteRef, std::string,
                                                       std::string) override {
        co_return refused();
    }
    cp::ProviderTask<std::string> export_task(RemoteRef) override { co_return refused(); }
    cp::ProviderTask<cp::ImportReceipt> import_task(RemoteRef, std::string) override {
        co_return refused();
    }
    cp::ProviderTask<RemoteRef> save_task(RemoteRef, std::string,
                                          std::optional<RemoteRef>) override {
        co_return refused();
    }
    cp::ProviderTask<void> delete_task(RemoteRef) override { co_return refused(); }

  private:
    void called(std::string_view what) {
        // Counted before the callback runs, so during the very first call `before_call` sees
        // `calls` equal to 1.
        ++calls;
        if (before_call)
            before_call(what);
    }
    // Takes the queue by reference because it uses up the front element; the template lets events,
    // contacts and tasks share the same rule.
    template <class T>
    static cp::ProviderResult<cp::ItemChanges<T>> next(Answers<cp::ItemChanges<T>>& queue) {
        // The checkpoint does not depend on the caller's token: a listing with token "a1" on an
        // empty queue still answers "cp".
        if (queue.empty())
            return cp::ItemChanges<T>{.checkpoint = "cp"};
        auto answer = std::move(queue.front());
        queue.pop_front();
        return answer;
    }
    // Returns the `std::unexpected` itself, which converts to the result type of whichever
    // operation refuses, so one helper serves them all.
    static std::unexpected<cp::ProviderError> refused() {
        return std::unexpected(cp::ProviderError::unsupported("Scripted provider"));
    }

    LocalId account_;
    contracts::model::AccountKind kind_;
};

}  // namespace quillmere::sync::testing
