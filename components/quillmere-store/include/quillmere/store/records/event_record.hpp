// The stored event record (26 members) and EventTime, the date-or-instant of a task's start
// and due. Events travel whole inside calendar transfer plans, so a text must survive any
// number of writes and reads unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/json/identity_codecs.hpp"
#include "quillmere/contracts/model/event_codecs.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/store/json_members.hpp"

namespace quillmere::store::records {

using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::json::UtcTime;
using contracts::model::Address;
using contracts::model::AttachmentMeta;
using contracts::model::Attendee;
using contracts::model::AttendeeRole;
using contracts::model::EventStatus;
using contracts::model::MeetLink;
using contracts::model::MeetProvider;
using contracts::model::ParticipationStatus;
using contracts::model::Recurrence;
using contracts::model::Reminder;
using contracts::model::Transparency;
using contracts::support::Digest;

// The event's state in the operating system's search index.
enum class OsIndexState : std::uint8_t { None, Indexed, Stale };

// A calendar date as the formats library gave it (2024-05-01); never checked or rewritten.
struct EventDate {
    std::string text;
    friend bool operator==(const EventDate&, const EventDate&) = default;
};
using EventTime = std::variant<EventDate, UtcTime>;

struct Event {
    LocalId id;
    LocalId calendar_id;
    RemoteRef remote;
    std::string uid;
    Digest ical_blob_ref{};
    std::string title;
    std::string description;
    std::string location;
    UtcTime start{};
    UtcTime end{};
    bool all_day = false;
    std::optional<std::string> tz;
    std::optional<Recurrence> recurrence;
    std::optional<std::string> recurrence_id;
    std::optional<LocalId> master_id;
    std::optional<Address> organizer;
    std::vector<Attendee> attendees;
    std::optional<ParticipationStatus> my_partstat;
    std::vector<Reminder> reminders;
    EventStatus status = EventStatus::Confirmed;
    Transparency transparency = Transparency::Busy;
    std::optional<MeetLink> meet;
    std::vector<AttachmentMeta> attachments;
    std::optional<std::string> etag;
    std::optional<OsIndexState> os_index_state;
    std::optional<UtcTime> os_index_at;

    // Reads an object or an array of 26 values at the reader's position.
    static std::expected<Event, contracts::json::Error> from_json(contracts::json::Reader& reader);
    // Appends the object with all 26 members, absent ones as null.
    void to_json(std::string& out) const;

    friend bool operator==(const Event&, const Event&) = default;
};

}  // namespace quillmere::store::records

template <>
struct quillmere::contracts::json::Codec<quillmere::store::records::OsIndexState> {
    using E = quillmere::store::records::OsIndexState;
    static constexpr auto enumeration = json::enumeration<E>(
        "OsIndexState", json::variant("none", E::None), json::variant("indexed", E::Indexed),
        json::variant("stale", E::Stale));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::store::records::EventDate> {
    using T = quillmere::store::records::EventDate;
    static std::expected<T, Error> read(Reader& reader) {
        auto text = reader.read_string("a string");
        if (!text)
            return std::unexpected(std::move(text.error()));
        return T{std::move(*text)};
    }
    static void write(Writer& writer, const T& date) { writer.string(date.text); }
};

template <>
struct quillmere::contracts::json::Codec<quillmere::store::records::EventTime> {
    using T = quillmere::store::records::EventTime;
    static constexpr auto tagged =
        json::tagged<T>("EventTime", json::data_case<quillmere::store::records::EventDate>("Date"),
                        json::data_case<json::UtcTime, json::Rfc3339>("Instant"));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::store::records::Event> {
    using T = quillmere::store::records::Event;
    static constexpr auto record = json::record<T>(
        "Event", json::member("id", &T::id), json::member("calendar_id", &T::calendar_id),
        json::member("remote", &T::remote), json::member("uid", &T::uid),
        json::member("ical_blob_ref", &T::ical_blob_ref), json::member("title", &T::title),
        json::member("description", &T::description), json::member("location", &T::location),
        json::member<json::Rfc3339>("start", &T::start),
        json::member<json::Rfc3339>("end", &T::end), json::member("all_day", &T::all_day),
        json::member("tz", &T::tz), json::member("recurrence", &T::recurrence),
        json::member("recurrence_id", &T::recurrence_id), json::member("master_id", &T::master_id),
        json::member("organizer", &T::organizer), json::member("attendees", &T::attendees),
        json::member("my_partstat", &T::my_partstat), json::member("reminders", &T::reminders),
        json::member("status", &T::status), json::member("transparency", &T::transparency),
        json::member("meet", &T::meet), json::member("attachments", &T::attachments),
        json::member("etag", &T::etag),
        json::member("os_index_state", &T::os_index_state, json::kDefaultedInTree),
        json::member<json::Rfc3339>("os_index_at", &T::os_index_at, json::kDefaultedInTree));
};

namespace quillmere::store::lib {

namespace cj = contracts::json;
using ReadError = cj::Error;

// One enumeration value: the name as a string, or an object whose one member is the name
// holding null; null itself is refused.
std::expected<records::EventStatus, ReadError> event_status_from_json(cj::Reader& reader);
std::expected<records::Transparency, ReadError> transparency_from_json(cj::Reader& reader);
std::expected<records::ParticipationStatus, ReadError> partstat_from_json(cj::Reader& reader);
std::expected<records::AttendeeRole, ReadError> attendee_role_from_json(cj::Reader& reader);
std::expected<records::MeetProvider, ReadError> meet_provider_from_json(cj::Reader& reader);
// These read null as absent.
std::expected<std::optional<records::OsIndexState>, ReadError> os_index_state_from_json(
    cj::Reader& reader);
std::expected<std::optional<records::Address>, ReadError> read_optional_address(cj::Reader& reader);
std::expected<std::optional<records::MeetLink>, ReadError> read_optional_meet_link(
    cj::Reader& reader);
std::expected<std::optional<records::ParticipationStatus>, ReadError> read_optional_partstat(
    cj::Reader& reader);
std::expected<std::optional<records::EventTime>, ReadError> date_kind_from_json(cj::Reader& reader);
// Lists of the event's sub-records and of the store's other list members.
std::expected<std::vector<records::Attendee>, ReadError> read_attendee_list(cj::Reader& reader);
std::expected<std::vector<records::Reminder>, ReadError> read_reminder_list(cj::Reader& reader);
std::expected<std::vector<records::AttachmentMeta>, ReadError> read_attachment_list(
    cj::Reader& reader);

void write_partstat(std::string& out, records::ParticipationStatus status);
// The member `key` of a task: the one-member object of the EventTime, or null.
void write_event_time_field(ObjectWriter& w, std::string_view key,
                            const std::optional<records::EventTime>& value);

}  // namespace quillmere::store::lib
