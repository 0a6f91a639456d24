/*
 * Builds test data in layers: text helpers produce calendar and card texts, `blob` stores a text
 * and yields its digest, and the insert helpers write rows that point to that digest. Rows written
 * this way skip the provider, so a test can choose ids, times and contents freely. Collections are
 * added with plain SQL and then addressed by remote id, either through a reference for the
 * provider or through the row lookups for direct inserts.
 */
#pragma once

// The local fixture with what the calendar and contacts tests share: the fixture texts beside
// the tests, rows written straight into the store (many at once, or where the provider would
// refuse to write), and a second account with its own calendar and address book.

#include <fmt/format.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "local_fixture.hpp"
#include "quillmere/local/collections.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/blobs.hpp"

namespace quillmere::local::testing {

using contracts::provider::AuthKind;
using contracts::provider::ImportReceipt;

// Compared as a whole error, so tests that expect a refusal check its kind and reason together.
inline const ProviderError kDenied = ProviderError::auth(AuthKind::PermissionDenied);

// Remote ids and the row each names by the row id rule (none: NotFound without a look).
inline const std::vector<std::pair<std::string_view, std::optional<std::int64_t>>> kRowIdCases = {
    {"", std::nullopt},
    {"abc", std::nullopt},
    {"5a", std::nullopt},
    {"+5", std::nullopt},
    {"-5", std::nullopt},
    {" 5", std::nullopt},
    {"5 ", std::nullopt},
    {"0", std::nullopt},
    {"000", std::nullopt},
    {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
    {"9223372036854775808", std::nullopt},
    {"18446744073709551616", std::nullopt},
    {"99999999999999999999999", std::nullopt},
    {"0005", 5},
};

// A missing file marks the test as failed and yields an empty text, but does not stop the test:
// the fatal ASSERT form cannot be used in a function that returns a value.
inline std::string fixture_text(std::string_view name) {
    // Binary mode keeps the CRLF line ends as they are in the file, which the byte-for-byte
    // comparisons depend on.
    std::ifstream in(std::filesystem::path(QUILLMERE_LOCAL_FIXTURE_DIR) / name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A minimal calendar of one VEVENT; `extra` lines go inside the VEVENT.
inline std::string one_event(std::string_view uid, std::string_view start = "20260301T090000Z",
                             std::string_view end = "20260301T100000Z",
                             std::string_view extra = "") {
    // `extra` is followed directly by END:VEVENT, so it must bring its own line ends, as in
    // "SUMMARY:New title\r\n". Times are pasted as given, in the form 20260301T090000Z.
    return fmt::format(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillmere tests//EN\r\nBEGIN:VEVENT\r\n"
        "UID:{}\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:{}\r\nDTEND:{}\r\n{}END:VEVENT\r\n"
        "END:VCALENDAR\r\n",
        uid, start, end, extra);
}

// As with events, `extra` must end its own lines, since END:VCARD follows it directly.
inline std::string one_card(std::string_view uid, std::string_view name,
                            std::string_view extra = "") {
    return fmt::format("BEGIN:VCARD\r\nVERSION:4.0\r\nUID:{}\r\nFN:{}\r\n{}END:VCARD\r\n", uid,
                       name, extra);
}

// Meant for references the provider has handed out. It is looser than the row id rule: "5a" would
// give 5, and text without a leading number throws.
inline std::int64_t row_id(const RemoteRef& ref) {
    return std::stoll(ref.remote_id);
}

class CollectionsFixture : public LocalFixture {
  protected:
    // The calendar and the address book that the account has from the moment it is opened, named
    // by their remote ids.
    RemoteRef calendar() const { return ref("calendar"); }
    RemoteRef book() const { return ref("contacts"); }

    std::int64_t calendar_row(std::string_view remote_id = "calendar") {
        return query<std::int64_t>("SELECT id FROM calendars WHERE remote_id=?1", remote_id);
    }
    std::int64_t book_row(std::string_view remote_id = "contacts") {
        return query<std::int64_t>("SELECT id FROM addressbooks WHERE remote_id=?1", remote_id);
    }

    // A second calendar or address book of the local account.
    void add_calendar(std::string_view remote_id, bool can_write = true) {
        // The remote id doubles as the name and is pasted into the SQL, so it must not contain a
        // single quote.
        exec(
            fmt::format("INSERT INTO calendars(account_id,name,colour,remote_id,can_write) "
                        "VALUES({},'{}','#336699','{}',{})",
                        account().value(), remote_id, remote_id, can_write ? 1 : 0));
    }
    void add_book(std::string_view remote_id, bool can_write = true,
                  std::string_view kind = "personal") {
        // Pastes `remote_id` and `kind` into the SQL in the same way, so neither may contain a
        // single quote.
        exec(
            fmt::format("INSERT INTO addressbooks(account_id,name,remote_id,can_write,kind) "
                        "VALUES({},'{}','{}',{},'{}')",
                        account().value(), remote_id, remote_id, can_write ? 1 : 0, kind));
    }

    // Another account, with the calendar "other-cal" and the address book "other-book".
    std::int64_t add_other_account() {
        // The braces are literal empty JSON, because this string does not go through
        // `fmt::format`. Moved into a format call they would have to be doubled.
        exec(
            "INSERT INTO accounts(kind,display_name,email,colour,settings_json,created_at) "
            "VALUES('imap','Other','other@example.org','#000000','{}',0)");
        // Reads back the new account's id, relying on the latest row having the highest one.
        const auto id = query<std::int64_t>("SELECT max(id) FROM accounts");
        exec(
            fmt::format("INSERT INTO calendars(account_id,name,colour,remote_id) VALUES({},"
                        "'Other','#000000','other-cal')",
                        id));
        exec(fmt::format(
            "INSERT INTO addressbooks(account_id,name,remote_id) VALUES({},'Other','other-book')",
            id));
        return id;
    }

    // Stores the text and returns its digest. If writing fails, the test is marked as failed and a
    // default digest is returned, so the caller still runs on.
    store::blobs::BlobRef blob(std::string_view text) {
        auto written = store::blobs::write_blob(
            store(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        EXPECT_TRUE(written) << (written ? "" : written.error().debug_text());
        return written ? *written : store::blobs::BlobRef{};
    }

    // Event rows written directly, all holding one text; ids as the table hands them out.
    // Each row: {uid, start, end, rrule or empty}.
    struct EventRow {
        std::string uid;
        std::int64_t start = 0;
        std::int64_t end = 0;
        // Empty means a single event and is stored as NULL, not as an empty string.
        std::string rrule{};
        // Left out, it is bound as NULL and the table picks the id. Tests set it when they need to
        // name the row later.
        std::optional<std::int64_t> id{};
    };
    void insert_events(std::int64_t calendar_id, const std::vector<EventRow>& rows,
                       std::string_view text) {
        // The text is stored once, before the transaction, and every row then points to the same
        // digest. Even a thousand rows need only one blob.
        const auto digest = blob(text);
        const store::sqlite::Bytes hash(digest.begin(), digest.end());
        // One transaction for the whole batch. The first failing insert ends the loop, and its
        // error comes out through `written`.
        auto written = store::write_transaction(store(), [&](store::sqlite::Connection& c) {
            for (const auto& row : rows) {
                auto inserted = store::sql::execute(
                    c,
                    "INSERT INTO events(id,calendar_id,uid,ical_blob_hash,start_utc,end_utc,"
                    "rrule) VALUES(?1,?2,?3,?4,?5,?6,?7)",
                    row.id, calendar_id, row.uid, hash, row.start, row.end,
                    row.rrule.empty() ? std::nullopt : std::optional(row.rrule));
                if (!inserted)
                    return store::StoreResult<void>(std::unexpect, inserted.error());
            }
            return store::StoreResult<void>{};
        });
        // ASSERT leaves only this helper, not the test that called it, so later checks in the test
        // still run after a failure here.
        ASSERT_TRUE(written) << written.error().debug_text();
    }

    // Contact rows written directly, all holding one text.
    void insert_contacts(std::int64_t book_id, const std::vector<std::string>& names,
                         std::string_view text, std::string_view uid_prefix = "uid-") {
        const auto digest = blob(text);
        const store::sqlite::Bytes hash(digest.begin(), digest.end());
        // Follows the same pattern as the events: one shared blob, one transaction, and the first
        // error ends the batch.
        auto written = store::write_transaction(store(), [&](store::sqlite::Connection& c) {
            // Numbers the uids within a call: with the default prefix, three names get uid-0,
            // uid-1 and uid-2, even if the names are equal. Counting starts again at 0 on the next
            // call, so a second batch for the same book needs another prefix to get different
            // uids.
            int n = 0;
            for (const auto& name : names) {
                auto inserted = store::sql::execute(
                    c,
                    "INSERT INTO contacts(addressbook_id,uid,vcard_blob_hash,display_name) "
                    "VALUES(?1,?2,?3,?4)",
                    book_id, fmt::format("{}{}", uid_prefix, n++), hash, name);
                if (!inserted)
                    return store::StoreResult<void>(std::unexpect, inserted.error());
            }
            return store::StoreResult<void>{};
        });
        ASSERT_TRUE(written) << written.error().debug_text();
    }
};

}  // namespace quillmere::local::testing
