/*
 * Builds event and contact records from result rows, reading columns by name. Plain columns go
 * through a sql::Row that keeps a failure, while JSON and digest columns have readers of their own
 * that return a result, and small helpers feed those results into the same Row. The converters
 * read all columns first, check the Row once, and build the record after that. The readers report
 * NULL as no value, apart from date lists, where it becomes an empty list, and the required
 * digest; the converters choose the defaults for the rest.
 */
#include "quillmere/store/rows/event_rows.hpp"

#include <sqlite3.h>

#include <chrono>

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/store/json_members.hpp"
#include "quillmere/store/records/record_text.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"

namespace quillmere::store::lib {

namespace {

using records::UtcTime;

// The column's text, or no value for NULL.
sqlite::Result<std::optional<std::string>> optional_column_text(const sqlite::Statement& row,
                                                                std::string_view name) {
    auto index = row.column_index(name);
    if (!index)
        return std::unexpected(std::move(index.error()));
    return row.column_optional_text(*index);
}

// A NULL column gives no value; otherwise one whole JSON value read by `read`.
template <class T, class Read>
sqlite::Result<std::optional<T>> event_json_column(const sqlite::Statement& row,
                                                   std::string_view name, Read read) {
    auto text = optional_column_text(row, name);
    if (!text)
        return std::unexpected(std::move(text.error()));
    // NULL ends here without calling `read`. An empty text is not NULL and does go to `read`,
    // which decides whether it is valid.
    if (!*text)
        return std::optional<T>{};
    sqlite::Result<T> value = read(std::string_view(**text));
    if (!value)
        return std::unexpected(std::move(value.error()));
    return std::optional<T>{std::move(*value)};
}

// For types that the shared JSON codec can decode; columns that need another parser call
// event_json_column with their own reader.
template <class T>
sqlite::Result<std::optional<T>> event_codec_column(const sqlite::Statement& row,
                                                    std::string_view name) {
    return event_json_column<T>(row, name,
                                [](std::string_view text) { return column_from_json<T>(text); });
}

// Unix seconds as an instant; a day outside the representable dates is out of range at 0.
UtcTime event_instant(sql::Row& r, std::int64_t seconds) {
    // After an earlier failure the seconds may not be a real column value, so they are not
    // converted. The empty instant returned here and below is a placeholder, and callers must
    // check the Row before they use it. For valid input, 86400 gives midnight UTC on 2 January
    // 1970.
    if (!r.ok())
        return {};
    auto at = datetime_from_unix(seconds);
    if (!at) {
        r.fail(at.error().sql_error());
        return {};
    }
    return UtcTime{
        std::chrono::duration_cast<contracts::json::UtcNanoseconds>(at->time_since_epoch())};
}

// For a digest the record cannot do without. It joins digest_column's result to the Row, so that a
// bad blob fails the whole record.
records::Digest event_digest(sql::Row& r, std::string_view name) {
    if (!r.ok())
        return {};
    return r.take(digest_column(r.statement(), name));
}

std::optional<records::Digest> optional_digest(sql::Row& r, std::string_view name) {
    auto bytes = r.get<std::optional<sqlite::Bytes>>(name);
    // NULL means there is no digest and leaves the Row intact. A blob of another length, say 20
    // bytes, is an error and must not pass for a missing digest.
    if (!r.ok() || !bytes)
        return std::nullopt;
    if (bytes->size() != 32) {
        r.fail(sqlite::Error::invalid_query());
        return std::nullopt;
    }
    records::Digest d{};
    std::copy(bytes->begin(), bytes->end(), d.begin());
    return d;
}

// NULL and an empty string come out the same, so a record cannot tell which of them the column
// held.
std::string text_or_empty(sql::Row& r, std::string_view name) {
    return r.get<std::optional<std::string>>(name).value_or(std::string());
}

// GCC 12 in Release takes the optional inside a moved result for maybe uninitialised
// (-Wmaybe-uninitialized); the result always holds a value or an error.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <class T>
T taken(sql::Row& r, sqlite::Result<T> value) {
    if (!r.ok())
        return T{};
    return r.take(std::move(value));
}
#pragma GCC diagnostic pop

contracts::identity::LocalId row_local_id(std::int64_t value) {
    // Only called with values the Row has checked to be above 0.
    return *contracts::identity::LocalId::from_row_id(value > 0 ? value : 1);
}

std::vector<records::Labelled> labelled_or_empty(sql::Row& r, std::string_view name) {
    if (!r.ok())
        return {};
    auto list = r.take(labelled_list_from_json(r.statement(), name));
    return list ? std::move(*list) : std::vector<records::Labelled>{};
}

// The failure the Row kept.
template <class T>
sqlite::Result<T> row_failure(sql::Row& r) {
    // The Row must already have failed: with no failure `finish` would hold a value, and reading
    // its error would be undefined. The 0 merely fills the argument and is never returned.
    auto failure = r.finish(0);
    return std::unexpected(std::move(failure.error()));
}

}  // namespace

sqlite::Result<std::optional<records::Address>> organizer_json_column(
    const sqlite::Statement& row) {
    return event_codec_column<records::Address>(row, "organizer_json");
}

sqlite::Result<std::optional<std::vector<records::Attendee>>> attendees_json_column(
    const sqlite::Statement& row) {
    return event_codec_column<std::vector<records::Attendee>>(row, "attendees_json");
}

sqlite::Result<std::optional<records::ParticipationStatus>> my_partstat_column(
    const sqlite::Statement& row) {
    return event_codec_column<records::ParticipationStatus>(row, "my_partstat");
}

sqlite::Result<std::optional<std::vector<records::Reminder>>> reminders_json_column(
    const sqlite::Statement& row) {
    return event_codec_column<std::vector<records::Reminder>>(row, "reminders_json");
}

sqlite::Result<std::optional<records::EventStatus>> event_status_column(
    const sqlite::Statement& row) {
    return event_codec_column<records::EventStatus>(row, "status");
}

sqlite::Result<std::optional<records::Transparency>> transparency_column(
    const sqlite::Statement& row) {
    return event_codec_column<records::Transparency>(row, "transparency");
}

sqlite::Result<std::optional<records::MeetLink>> meet_json_column(const sqlite::Statement& row) {
    return event_codec_column<records::MeetLink>(row, "meet_json");
}

sqlite::Result<std::optional<std::vector<records::AttachmentMeta>>> attachments_json_column(
    const sqlite::Statement& row) {
    // Attachments are parsed by attachments_from_json instead of the shared codec, but NULL is
    // handled the same way as in the other columns.
    return event_json_column<std::vector<records::AttachmentMeta>>(
        row, "attachments_json", [](std::string_view text) { return attachments_from_json(text); });
}

sqlite::Result<std::vector<UtcTime>> date_list_column(const sqlite::Statement& row,
                                                      std::string_view name) {
    auto list = event_json_column<std::vector<UtcTime>>(
        row, name, [](std::string_view text) -> sqlite::Result<std::vector<UtcTime>> {
            contracts::json::Reader reader(text);
            auto dates = read_datetime_list(reader);
            if (!dates)
                return std::unexpected(column_json_error(dates.error()));
            // Reading the list stops at its end, so `finish` has to check the rest of the text.
            // Without it, a column with a second value after the list would be accepted.
            if (auto end = reader.finish(); !end)
                return std::unexpected(column_json_error(end.error()));
            return std::move(*dates);
        });
    if (!list)
        return std::unexpected(std::move(list.error()));
    // A NULL column and an empty JSON list both give an empty vector, so callers need no separate
    // case for a missing list.
    return list->value_or(std::vector<UtcTime>{});
}

sqlite::Result<records::Digest> digest_column(const sqlite::Statement& row, std::string_view name) {
    auto index = row.column_index(name);
    if (!index)
        return std::unexpected(std::move(index.error()));
    auto bytes = row.column_blob(*index);
    if (!bytes)
        return std::unexpected(std::move(bytes.error()));
    // The copy below writes as many bytes as the blob holds, so the length must be checked first.
    // With exactly 32 bytes it cannot run past the digest.
    if (bytes->size() != 32)
        return std::unexpected(sqlite::Error::invalid_query());
    records::Digest d{};
    std::copy(bytes->begin(), bytes->end(), d.begin());
    return d;
}

sqlite::Result<std::optional<std::vector<records::Labelled>>> labelled_list_from_json(
    const sqlite::Statement& row, std::string_view name) {
    return event_codec_column<std::vector<records::Labelled>>(row, name);
}

sqlite::Result<records::Event> event_from_row(const sqlite::Statement& row) {
    // The reads below do not stop at a failure, so a local may hold a placeholder until the Row is
    // checked further down. Nothing may depend on these values before that check. The statement
    // must also return each column named here, since one missing from the result is an error and
    // not a NULL.
    sql::Row r(row);
    const auto id = r.id("id");
    auto rrule = r.get<std::optional<std::string>>("rrule");
    auto rdates = taken(r, date_list_column(row, "rdates_json"));
    auto exdates = taken(r, date_list_column(row, "exdates_json"));
    const auto calendar_id = r.id("calendar_id");
    const auto account_id = r.id("account_id");
    auto remote_id = r.get<std::optional<std::string>>("remote_id");
    auto remote_rev = r.get<std::optional<std::string>>("remote_rev");
    auto uid = r.get<std::string>("uid");
    const auto digest = event_digest(r, "ical_blob_hash");
    auto title = text_or_empty(r, "title");
    auto description = text_or_empty(r, "description");
    auto location = text_or_empty(r, "location");
    const auto start = event_instant(r, r.get<std::int64_t>("start_utc"));
    const auto end = event_instant(r, r.get<std::int64_t>("end_utc"));
    // The column is read as an integer, and any value but 0 means an all-day event.
    const bool all_day = r.get<std::int64_t>("all_day") != 0;
    auto tz = r.get<std::optional<std::string>>("tz");
    auto recurrence_id = r.get<std::optional<std::string>>("recurrence_id");
    const auto master_id = r.optional_id("master_id");
    auto organizer = taken(r, organizer_json_column(row));
    auto attendees = taken(r, attendees_json_column(row));
    auto my_partstat = taken(r, my_partstat_column(row));
    auto reminders = taken(r, reminders_json_column(row));
    const auto status = taken(r, event_status_column(row));
    const auto transparency = taken(r, transparency_column(row));
    auto meet = taken(r, meet_json_column(row));
    auto attachments = taken(r, attachments_json_column(row));
    // remote_rev is read a second time because the record holds it twice, in the remote reference
    // and as the etag, and each copy is moved into its place.
    auto etag = r.get<std::optional<std::string>>("remote_rev");
    std::optional<records::OsIndexState> os_state;
    if (r.ok()) {
        auto state = os_index_state_column(row);
        if (!state)
            r.fail(state.error().sql_error());
        else if (*state)
            os_state = static_cast<records::OsIndexState>(**state);
    }
    std::optional<UtcTime> os_index_at;
    // The read comes first in the condition, so `ok` also covers this column. NULL leaves the time
    // empty instead of turning into the start of 1970.
    if (auto at = r.get<std::optional<std::int64_t>>("os_index_at"); r.ok() && at)
        os_index_at = event_instant(r, *at);
    // This is the one check for all the reads above, including the last instant conversion. From
    // here on the ids are known to be above 0 and the placeholders are ruled out.
    if (!r.ok())
        return row_failure<records::Event>(r);

    std::optional<records::Recurrence> recurrence;
    // Any one of the three parts makes the event recurring, so extra dates without a rule are
    // enough. A NULL rule with "[]" in both date columns gives no recurrence, whereas a rule
    // column holding an empty string does, because the test is for presence and not for content.
    if (rrule || !rdates.empty() || !exdates.empty())
        recurrence = records::Recurrence{std::move(rrule), std::move(rdates), std::move(exdates)};
    const auto own_id = row_local_id(id);
    records::Event event{
        .id = own_id,
        .calendar_id = row_local_id(calendar_id),
        .remote = {row_local_id(account_id), remote_id ? std::move(*remote_id) : own_id.to_string(),
                   std::move(remote_rev)},
        .uid = std::move(uid),
        .ical_blob_ref = digest,
        .title = std::move(title),
        .description = std::move(description),
        .location = std::move(location),
        .start = start,
        .end = end,
        .all_day = all_day,
        .tz = std::move(tz),
        .recurrence = std::move(recurrence),
        .recurrence_id = std::move(recurrence_id),
        .master_id = master_id ? std::optional(row_local_id(*master_id)) : std::nullopt,
        .organizer = std::move(organizer),
        .attendees = attendees ? std::move(*attendees) : std::vector<records::Attendee>{},
        .my_partstat = my_partstat,
        .reminders = reminders ? std::move(*reminders) : std::vector<records::Reminder>{},
        .status = status.value_or(records::EventStatus::Confirmed),
        .transparency = transparency.value_or(records::Transparency::Busy),
        .meet = std::move(meet),
        .attachments =
            attachments ? std::move(*attachments) : std::vector<records::AttachmentMeta>{},
        .etag = std::move(etag),
        .os_index_state = os_state,
        .os_index_at = os_index_at,
    };
    return event;
}

sqlite::Result<records::Contact> contact_from_row(const sqlite::Statement& row) {
    sql::Row r(row);
    const auto id = r.id("id");
    const auto addressbook_id = r.id("addressbook_id");
    const auto account_id = r.id("account_id");
    auto remote_id = r.get<std::optional<std::string>>("remote_id");
    auto remote_rev = r.get<std::optional<std::string>>("remote_rev");
    auto uid = r.get<std::string>("uid");
    // The vCard digest is required and goes through event_digest, while the photo's may be NULL
    // and goes through optional_digest. A contact without a photo is therefore valid, but one with
    // a photo digest of the wrong length fails as a whole.
    const auto digest = event_digest(r, "vcard_blob_hash");
    auto display_name = text_or_empty(r, "display_name");
    auto given = text_or_empty(r, "given");
    auto family = text_or_empty(r, "family");
    auto org = text_or_empty(r, "org");
    auto title = text_or_empty(r, "title");
    auto emails = labelled_or_empty(r, "emails_json");
    auto phones = labelled_or_empty(r, "phones_json");
    auto addresses = labelled_or_empty(r, "addresses_json");
    const auto photo = optional_digest(r, "photo_blob_hash");
    auto notes = text_or_empty(r, "notes");
    auto etag = r.get<std::optional<std::string>>("remote_rev");
    if (!r.ok())
        return row_failure<records::Contact>(r);
    const auto own_id = row_local_id(id);
    return records::Contact{
        .id = own_id,
        .addressbook_id = row_local_id(addressbook_id),
        .remote = {row_local_id(account_id), remote_id ? std::move(*remote_id) : own_id.to_string(),
                   std::move(remote_rev)},
        .uid = std::move(uid),
        .vcard_blob_hash = digest,
        .display_name = std::move(display_name),
        .given = std::move(given),
        .family = std::move(family),
        .org = std::move(org),
        .title = std::move(title),
        .emails = std::move(emails),
        .phones = std::move(phones),
        .addresses = std::move(addresses),
        .photo_blob_hash = photo,
        .notes = std::move(notes),
        .etag = std::move(etag),
    };
}

// Gives no value when the statement has no row, and an error when a row is there but cannot be
// converted.
StoreResult<std::optional<records::Event>> next_event_row(sqlite::Statement& statement) {
    return sql::optional_row(statement, event_from_row);
}

StoreResult<std::optional<records::Contact>> next_contact_row(sqlite::Statement& statement) {
    return sql::optional_row(statement, contact_from_row);
}

}  // namespace quillmere::store::lib
