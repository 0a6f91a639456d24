// Row mappers of `events` and `contacts` and the readers of their JSON columns. Columns are
// found by name (ASCII case ignored); the first failing column ends the mapping and its SQL
// layer error is returned unchanged. Nothing here opens a connection or writes.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "quillmere/store/records/collection_records.hpp"
#include "quillmere/store/records/event_record.hpp"
#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::store::lib {

// JSON columns of an event row: NULL gives no value; a text that is not exactly one value of
// the column's form (white space around it allowed) is the conversion failure.
sqlite::Result<std::optional<records::Address>> organizer_json_column(const sqlite::Statement& row);
sqlite::Result<std::optional<std::vector<records::Attendee>>> attendees_json_column(
    const sqlite::Statement& row);
sqlite::Result<std::optional<records::ParticipationStatus>> my_partstat_column(
    const sqlite::Statement& row);
sqlite::Result<std::optional<std::vector<records::Reminder>>> reminders_json_column(
    const sqlite::Statement& row);
sqlite::Result<std::optional<records::EventStatus>> event_status_column(
    const sqlite::Statement& row);
sqlite::Result<std::optional<records::Transparency>> transparency_column(
    const sqlite::Statement& row);
sqlite::Result<std::optional<records::MeetLink>> meet_json_column(const sqlite::Statement& row);
sqlite::Result<std::optional<std::vector<records::AttachmentMeta>>> attachments_json_column(
    const sqlite::Statement& row);
// `rdates_json` / `exdates_json`: an array of date-times; NULL gives the empty list.
sqlite::Result<std::vector<records::UtcTime>> date_list_column(const sqlite::Statement& row,
                                                               std::string_view name);
// A required 32-byte digest: NULL is the column-type condition, another length the
// invalid-query condition.
sqlite::Result<records::Digest> digest_column(const sqlite::Statement& row, std::string_view name);
// One of the three labelled lists of a contact; NULL gives no value.
sqlite::Result<std::optional<std::vector<records::Labelled>>> labelled_list_from_json(
    const sqlite::Statement& row, std::string_view name);

// A row selecting `events.*` and `calendars.account_id`.
sqlite::Result<records::Event> event_from_row(const sqlite::Statement& row);
// A row selecting `contacts.*` and `addressbooks.account_id`.
sqlite::Result<records::Contact> contact_from_row(const sqlite::Statement& row);

// Step the statement by one row and map it; the end of the rows gives no value.
StoreResult<std::optional<records::Event>> next_event_row(sqlite::Statement& statement);
StoreResult<std::optional<records::Contact>> next_contact_row(sqlite::Statement& statement);

}  // namespace quillmere::store::lib
