// Identifiers of store-created rows that are never handed out twice: each kind keeps a high
// mark in `settings`, combined with the largest id present in its table.
//
// The promise holds only when every insert into a sequenced table takes its id from that
// table's sequence (an explicit id column in the INSERT, never SQLite's own row id choice)
// and every delete first records the high point with reserve_ids(kind, connection, 0).
#pragma once

#include <cstdint>
#include <string_view>

#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::store::ids {

enum class IdSequence : std::uint8_t {
    MailNotifications = 0,
    AccountProfiles = 1,
    Messages = 2,
    LocalOps = 3,
    Events = 4,
    Calendars = 5,
    Contacts = 6,
    Addressbooks = 7,
    TaskLists = 8,
    Tasks = 9,
};

struct SequenceInfo {
    std::string_view table;
    std::string_view settings_key;
    std::string_view max_statement;
};
const SequenceInfo& info(IdSequence kind);

// Reserves n consecutive ids (n >= 0) and returns the last; the reserved ids are
// last - n + 1 .. last. With n = 0 the current high point is recorded and returned. Runs on
// the caller's connection inside the caller's write transaction.
StoreResult<std::int64_t> reserve_ids(IdSequence kind, sqlite::Connection& connection,
                                      std::int64_t n);
// Reserves one id and checks that it is a positive row id.
StoreResult<std::int64_t> next_id(IdSequence kind, sqlite::Connection& connection);

}  // namespace quillmere::store::ids
