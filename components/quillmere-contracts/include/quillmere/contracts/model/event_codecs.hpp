/*
 * Declares how the parts of a calendar event map to JSON, by constexpr tables alone and without
 * any read or write code of its own. The enumeration tables pair a name with an enumerator, and
 * the record tables pair a name with a member pointer. Attendee and MeetLink rely on the
 * enumeration codecs that stand above them. Since a record can also be read as an array, the order
 * of members in its table is part of the format, just as the names are.
 */
#pragma once

// JSON forms of the event sub-records: the enumerations by their variant names, Attendee
// {address, role, partstat, rsvp}, Reminder {minutes_before, description}, MeetLink
// {provider, url, room_id} and Recurrence {rrule, rdates, exdates}. All lenient; each also
// reads as the array of its members.

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/model/event_records.hpp"
#include "quillmere/contracts/model/mail_record_codecs.hpp"

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::model::AttendeeRole> {
    using E = quillmere::contracts::model::AttendeeRole;
    // The strings equal the enumerator names, which is also what role_name is declared to give, so
    // a rename touches both.
    static constexpr auto enumeration = json::enumeration<E>(
        "AttendeeRole", json::variant("Chair", E::Chair), json::variant("Required", E::Required),
        json::variant("Optional", E::Optional), json::variant("NonParticipant", E::NonParticipant));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::model::ParticipationStatus> {
    using E = quillmere::contracts::model::ParticipationStatus;
    // Tentative appears here and in EventStatus, but each table is bound to its own enumeration,
    // so the two never mix.
    static constexpr auto enumeration = json::enumeration<E>(
        "ParticipationStatus", json::variant("NeedsAction", E::NeedsAction),
        json::variant("Accepted", E::Accepted), json::variant("Declined", E::Declined),
        json::variant("Tentative", E::Tentative), json::variant("Delegated", E::Delegated));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::model::EventStatus> {
    using E = quillmere::contracts::model::EventStatus;
    static constexpr auto enumeration = json::enumeration<E>(
        "EventStatus", json::variant("Tentative", E::Tentative),
        json::variant("Confirmed", E::Confirmed), json::variant("Cancelled", E::Cancelled));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::model::Transparency> {
    using E = quillmere::contracts::model::Transparency;
    // Free comes first as in the enumeration; the codec works by name, so the text says "Busy" and
    // not a number.
    static constexpr auto enumeration = json::enumeration<E>(
        "Transparency", json::variant("Free", E::Free), json::variant("Busy", E::Busy));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::model::MeetProvider> {
    using E = quillmere::contracts::model::MeetProvider;
    static constexpr auto enumeration = json::enumeration<E>(
        "MeetProvider", json::variant("Tarvexo", E::Tarvexo), json::variant("Other", E::Other));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::model::Attendee> {
    using T = quillmere::contracts::model::Attendee;
    // In array form the position decides the member: [address, "Chair", "Accepted", true] sets
    // role to Chair, partstat to Accepted and rsvp to true. A new member put in the middle would
    // shift the meaning of arrays already stored.
    static constexpr auto record = json::record<T>(
        "Attendee", json::member("address", &T::address), json::member("role", &T::role),
        json::member("partstat", &T::partstat), json::member("rsvp", &T::rsvp));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::model::Reminder> {
    using T = quillmere::contracts::model::Reminder;
    // The minutes are signed: [15, null] is a reminder 15 minutes before the start without a
    // description, and -10 in first place means ten minutes after it.
    static constexpr auto record =
        json::record<T>("Reminder", json::member("minutes_before", &T::minutes_before),
                        json::member("description", &T::description));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::model::MeetLink> {
    using T = quillmere::contracts::model::MeetLink;
    // url and room_id both hold text, so swapping them here would still compile and would put
    // array values into the wrong member.
    static constexpr auto record =
        json::record<T>("MeetLink", json::member("provider", &T::provider),
                        json::member("url", &T::url), json::member("room_id", &T::room_id));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::model::Recurrence> {
    using T = quillmere::contracts::model::Recurrence;
    // rrule is plain text, while the two date lists name a codec that applies Rfc3339 to each
    // element. rdates and exdates have the same type, so their order matters in array form: in
    // ["FREQ=DAILY", [], [t]] the time t is an excluded date, and with the two swapped it would
    // become an added one.
    static constexpr auto record =
        json::record<T>("Recurrence", json::member("rrule", &T::rrule),
                        json::member<json::ListOf<json::Rfc3339>>("rdates", &T::rdates),
                        json::member<json::ListOf<json::Rfc3339>>("exdates", &T::exdates));
};
