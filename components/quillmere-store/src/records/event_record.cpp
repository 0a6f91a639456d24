/*
 * Reads and writes events and the values inside them by handing each type to its JSON codec. The
 * readers start at the reader's current position and pass the codec's error on unchanged, so the
 * rules for fields and names live in the codecs. The writers append to a buffer that may already
 * hold other output.
 */
#include "quillmere/store/records/event_record.hpp"

namespace quillmere::store::records {

std::expected<Event, contracts::json::Error> Event::from_json(contracts::json::Reader& reader) {
    return contracts::json::read<Event>(reader);
}

void Event::to_json(std::string& out) const {
    out += contracts::json::to_json(*this);
}

}  // namespace quillmere::store::records

namespace quillmere::store::lib {

using namespace records;

std::expected<EventStatus, ReadError> event_status_from_json(cj::Reader& reader) {
    return cj::read<EventStatus>(reader);
}
std::expected<Transparency, ReadError> transparency_from_json(cj::Reader& reader) {
    return cj::read<Transparency>(reader);
}
std::expected<ParticipationStatus, ReadError> partstat_from_json(cj::Reader& reader) {
    return cj::read<ParticipationStatus>(reader);
}
std::expected<AttendeeRole, ReadError> attendee_role_from_json(cj::Reader& reader) {
    return cj::read<AttendeeRole>(reader);
}
std::expected<MeetProvider, ReadError> meet_provider_from_json(cj::Reader& reader) {
    return cj::read<MeetProvider>(reader);
}
// Two layers carry two answers: the outer one says whether reading worked, the inner one whether
// there is a value. An empty optional is a successful read, so callers must test both.
std::expected<std::optional<records::OsIndexState>, ReadError> os_index_state_from_json(
    cj::Reader& reader) {
    return cj::read<std::optional<records::OsIndexState>>(reader);
}
std::expected<std::optional<Address>, ReadError> read_optional_address(cj::Reader& reader) {
    return cj::read<std::optional<Address>>(reader);
}
std::expected<std::optional<MeetLink>, ReadError> read_optional_meet_link(cj::Reader& reader) {
    return cj::read<std::optional<MeetLink>>(reader);
}
std::expected<std::optional<ParticipationStatus>, ReadError> read_optional_partstat(
    cj::Reader& reader) {
    return cj::read<std::optional<ParticipationStatus>>(reader);
}
// Yields a whole EventTime or an empty optional, not just a marker of its kind.
std::expected<std::optional<EventTime>, ReadError> date_kind_from_json(cj::Reader& reader) {
    return cj::read<std::optional<EventTime>>(reader);
}
// The result is either the complete list or an error; a list cut short by a bad element is not
// handed back.
std::expected<std::vector<Attendee>, ReadError> read_attendee_list(cj::Reader& reader) {
    return cj::read<std::vector<Attendee>>(reader);
}
std::expected<std::vector<Reminder>, ReadError> read_reminder_list(cj::Reader& reader) {
    return cj::read<std::vector<Reminder>>(reader);
}
std::expected<std::vector<AttachmentMeta>, ReadError> read_attachment_list(cj::Reader& reader) {
    return cj::read<std::vector<AttachmentMeta>>(reader);
}

// Writes the bare value with no key, so inside an object the caller must have written the key
// first.
void write_partstat(std::string& out, ParticipationStatus status) {
    cj::append_string(out, cj::Codec<ParticipationStatus>::enumeration.name_of(status));
}

void write_event_time_field(ObjectWriter& w, std::string_view key,
                            const std::optional<EventTime>& value) {
    // The key is written even when value is empty, so the field is not left out. The value then
    // goes straight into the same buffer, which is why the key must come first.
    write_map_key(w, key);
    w.buffer() += cj::to_json(value);
}

}  // namespace quillmere::store::lib
