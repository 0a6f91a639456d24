// A store with Local Folders and server accounts, helpers to write calendar, contact and job
// rows, and the blob reference check run after every test.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "../accounts/fixture.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/events.hpp"
#include "quillmere/store/records/outbox_payloads.hpp"
#include "quillmere/store/rows/collection_rows.hpp"
#include "quillmere/store/sql_rows.hpp"

namespace quillmere::store::testing {

using records::Digest;
using records::LocalId;

// Short form for ids the tests know to be valid: the result is opened without a check, so the
// value must be one that from_row_id accepts.
inline LocalId lid(std::int64_t v) {
    return *LocalId::from_row_id(v);
}

// Two lower-case digits per byte, with a leading zero where needed: a byte of 10 becomes "0a". The
// output fits between the quotes of an SQL x'' literal.
inline std::string hex_of(const Digest& d) {
    std::string out;
    for (auto b : d)
        out += fmt::format("{:02x}", b);
    return out;
}

inline contracts::json::UtcTime at_unix(std::int64_t seconds) {
    return contracts::json::UtcTime{std::chrono::seconds{seconds}};
}

// A derived fixture that overrides SetUp must call this one first, because the local ids below are
// 0 until then.
class CollabFixture : public StoreFixture {
  protected:
    void SetUp() override {
        StoreFixture::SetUp();
        auto local = accounts::ensure_local_account(store(), {});
        ASSERT_TRUE(local.has_value()) << local.error().debug_text();
        local_ = *local;
        // The lowest id picks the calendar made with the account, and calendars added later by a
        // test don't change it.
        local_calendar_ = count(fmt::format(
            "SELECT id FROM calendars WHERE account_id={} ORDER BY id LIMIT 1", local_));
        local_book_ = count(fmt::format(
            "SELECT id FROM addressbooks WHERE account_id={} ORDER BY id LIMIT 1", local_));
    }

    // Runs for derived fixtures too, so a test that inserts or deletes rows by SQL has to leave
    // the refcounts in step.
    void TearDown() override { expect_blob_counts_match_holders(); }

    // Every blob's count equals the rows and queued payloads that name it. A finished job
    // item's fingerprint only records what was copied; its reference went back when it finished.
    void expect_blob_counts_match_holders() {
        std::map<std::string, std::int64_t> held;
        auto r = store().reader();
        ASSERT_TRUE(r.has_value());
        auto& c = r->connection();
        // UNION ALL keeps duplicates, which the count depends on: two events naming one blob must
        // give 2, where UNION would give 1. The keys are upper-case hex, as SQLite's hex() writes
        // them.
        auto named = sql::query_all(c,
                                    "SELECT hex(h) FROM (SELECT blob_hash h FROM messages UNION "
                                    "ALL SELECT ical_blob_hash FROM events UNION ALL SELECT "
                                    "vcard_blob_hash FROM contacts UNION ALL SELECT "
                                    "photo_blob_hash FROM contacts UNION ALL SELECT "
                                    "vtodo_blob_hash FROM tasks UNION ALL SELECT fingerprint FROM "
                                    "job_items WHERE state<>'done') WHERE h IS NOT NULL",
                                    sql::columns<std::string>);
        ASSERT_TRUE(named.has_value());
        for (auto& h : *named)
            ++held[h];
        auto payloads =
            sql::query_all(c, "SELECT payload_json FROM local_ops", sql::columns<std::string>);
        ASSERT_TRUE(payloads.has_value());
        for (auto& p : *payloads) {
            // Payloads that don't parse as a collaboration operation are skipped. The state is not
            // looked at, so a finished operation still counts as a holder until its row is
            // deleted.
            auto op = records::CollaborationOperation::from_json(p);
            if (op)
                ++held[upper(hex_of(op->blob))];
        }
        auto counts = sql::query_all(c, "SELECT hex(hash),refcount FROM blobs",
                                     sql::columns<std::string, std::int64_t>);
        ASSERT_TRUE(counts.has_value());
        for (auto& [hash, refcount] : *counts) {
            // Looking up an unheld blob yields 0, so a blob with refcount 0 passes. Each blob
            // found is erased from the map, which leaves only hashes that have no blob row.
            EXPECT_EQ(refcount, held[hash]) << "blob " << hash;
            held.erase(hash);
        }
        for (auto& [hash, n] : held)
            ADD_FAILURE() << "a row names a missing blob " << hash << " (" << n << ")";
    }

    static std::string upper(std::string s) {
        // The cast to unsigned char matters because toupper is undefined for negative values other
        // than EOF.
        for (auto& ch : s)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return s;
    }

    // Answers -1 when there is no such blob row, which keeps a missing blob distinct from one
    // whose count has fallen to 0.
    std::int64_t refcount(const Digest& d) {
        return count(fmt::format(
            "SELECT coalesce((SELECT refcount FROM blobs WHERE hash=x'{}'),-1)", hex_of(d)));
    }

    // A blob held by nothing yet: written, then its reference handed to the row the test adds.
    Digest blob(std::string_view text) {
        auto ref = blobs::write_blob(
            store(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        EXPECT_TRUE(ref.has_value());
        // The reference from writing is still counted, so new text stands at 1. The test must let
        // one row name it or set the count to 0.
        return ref ? *ref : Digest{};
    }

    std::int64_t server_account(AccountKind kind, std::string email) {
        return create(settings_of(kind, std::move(email)));
    }

    std::int64_t add_calendar(std::int64_t account, std::string remote_id, bool can_write = true) {
        sql(
            fmt::format("INSERT INTO calendars(account_id,name,colour,remote_id,can_write) "
                        "VALUES({},'Cal','#123456','{}',{})",
                        account, remote_id, can_write ? 1 : 0));
        // SQLite numbers a new row above the largest id present, so the maximum is the calendar
        // just inserted.
        return count("SELECT max(id) FROM calendars");
    }

    records::Calendar calendar_record(std::int64_t id) {
        auto r = store().reader();
        auto cal = sql::query_single(r->connection(), "SELECT * FROM calendars WHERE id=?1",
                                     lib::calendar_from_row, id);
        EXPECT_TRUE(cal.has_value()) << (cal ? "" : cal.error().debug_text());
        return *cal;
    }

    std::int64_t local_ = 0;
    std::int64_t local_calendar_ = 0;
    std::int64_t local_book_ = 0;
};

// The span only borrows the characters, so the text must outlive it.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Start and end are seconds since 1970, so 0 and 10 describe a ten-second event. Fields not set
// here keep their defaults.
inline events::EventFields event_fields(std::string uid, std::int64_t start, std::int64_t end) {
    events::EventFields f;
    f.uid = std::move(uid);
    f.title = "Meeting";
    f.start = at_unix(start);
    f.end = at_unix(end);
    return f;
}

}  // namespace quillmere::store::testing
