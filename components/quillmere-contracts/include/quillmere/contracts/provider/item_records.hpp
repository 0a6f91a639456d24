#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/model/timestamp.hpp"

namespace quillmere::contracts::provider {

using identity::RemoteRef;

// A period of calendar time to the second, read as UTC by the providers. Seconds precision
// covers the migration's "all time" range, 0001-01-01T00:00:00 to 9999-12-31T23:59:59.
struct TimeRange {
    std::chrono::sys_seconds start{};
    std::chrono::sys_seconds end{};

    friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

// The range the migration lists a calendar with.
TimeRange all_time();

struct RemoteCalendar {
    std::string name{};
    // #rrggbb; the provider's own default when the server has none.
    std::string colour{};
    RemoteRef remote;
    bool is_default = false;
    bool can_write = false;
    bool is_shared = false;
    std::optional<std::string> owner{};

    friend bool operator==(const RemoteCalendar&, const RemoteCalendar&) = default;
};

// Same two values as the stored address book's kind: "personal", "directory".
enum class AddressBookKind : std::uint8_t { Personal, Directory };

struct RemoteAddressBook {
    RemoteRef remote;
    std::string name{};
    bool is_default = false;
    bool can_write = false;
    AddressBookKind kind = AddressBookKind::Personal;

    friend bool operator==(const RemoteAddressBook&, const RemoteAddressBook&) = default;
};

struct RemoteTaskList {
    RemoteRef remote;
    std::string name{};
    // #rrggbb; absent when the server has none.
    std::optional<std::string> colour{};
    bool can_write = false;

    friend bool operator==(const RemoteTaskList&, const RemoteTaskList&) = default;
};

// What the last listing of one kind of collection left out because it is on another server,
// never reached: the collections a home named there, and whether the account's principal or
// home of the kind is there itself.
template <class Collection>
struct CollectionsElsewhere {
    std::vector<Collection> collections{};
    bool home = false;

    friend bool operator==(const CollectionsElsewhere&, const CollectionsElsewhere&) = default;
};

// Items cross the interfaces as their standard text, never parsed. A listed item the source
// could not read or convert carries `unreadable`, the source's reason, with an empty UID and
// text: it fails on its own with that reason while the rest of its collection moves.
struct RemoteEvent {
    RemoteRef remote;
    std::string uid{};
    std::string ical{};
    std::optional<std::string> unreadable{};

    friend bool operator==(const RemoteEvent&, const RemoteEvent&) = default;
};

struct RemoteContact {
    RemoteRef remote;
    std::string uid{};
    std::string vcard{};
    std::optional<std::string> unreadable{};

    friend bool operator==(const RemoteContact&, const RemoteContact&) = default;
};

// The UID of a task is the one inside its VTODO.
struct RemoteTask {
    RemoteRef remote;
    std::string ical{};
    std::optional<std::string> unreadable{};

    friend bool operator==(const RemoteTask&, const RemoteTask&) = default;
};

// The listing's entry for an item it could not read or convert.
template <class Item>
Item unreadable_item(RemoteRef remote, std::string reason) {
    Item item{.remote = std::move(remote)};
    item.unreadable = std::move(reason);
    return item;
}

// A collection's change set against a checkpoint. Callers take `changed`, then `more_changed`;
// no item stands in both, and neither means "created" or "changed" alone.
template <class Item>
struct ItemChanges {
    std::vector<Item> changed{};
    std::vector<Item> more_changed{};
    // Remote ids removed since the checkpoint; empty when no checkpoint was given.
    std::vector<std::string> removed{};
    std::string checkpoint{};
    // What the source left out of items it still gives (a part it could not read), one
    // sentence each that names the item, for the run's report.
    std::vector<std::string> notes{};

    friend bool operator==(const ItemChanges&, const ItemChanges&) = default;
};

// The answer of the three import operations.
class ImportReceipt {
  public:
    enum class Kind : std::uint8_t {
        // The item was written; the reference is the new item's.
        Created,
        // The collection already held an item of the same UID (or the same message); nothing was
        // written; the reference is that item's.
        Existing,
    };

    static ImportReceipt created(RemoteRef remote) {
        return ImportReceipt(Kind::Created, std::move(remote));
    }
    static ImportReceipt existing(RemoteRef remote) {
        return ImportReceipt(Kind::Existing, std::move(remote));
    }

    Kind kind() const { return kind_; }
    const RemoteRef& remote() const { return remote_; }

    friend bool operator==(const ImportReceipt&, const ImportReceipt&) = default;

  private:
    ImportReceipt(Kind kind, RemoteRef remote) : kind_(kind), remote_(std::move(remote)) {}
    Kind kind_{};
    RemoteRef remote_;
};

// The participation status of an attendee, the answer to an invitation.
enum class ParticipationStatus : std::uint8_t {
    NeedsAction,
    Accepted,
    Declined,
    Tentative,
    Delegated,
};

struct FreeBusy {
    std::string address{};
    // Busy periods in the server's order.
    std::vector<TimeRange> busy{};

    friend bool operator==(const FreeBusy&, const FreeBusy&) = default;
};

struct DirectoryEntry {
    std::string name{};
    std::string email{};
    std::vector<std::string> phones{};
    std::optional<std::string> company{};

    friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
};

// Out-of-office settings. Off when !enabled; on within a period when enabled with both start
// and end; on without a period when enabled with neither. Anything else is invalid.
struct AutomaticReplies {
    bool enabled = false;
    std::optional<model::Timestamp> start{};
    std::optional<model::Timestamp> end{};
    std::string message{};

    // Only one of start and end, or start not before end, is invalid.
    bool is_valid() const;

    friend bool operator==(const AutomaticReplies&, const AutomaticReplies&) = default;
};

struct MeetingLinkRequest {
    std::string subject{};
    TimeRange when{};

    friend bool operator==(const MeetingLinkRequest&, const MeetingLinkRequest&) = default;
};

}  // namespace quillmere::contracts::provider
