/*
 * Turns rows of the messages table into Message and MessageView values and loads the JSON sidecar
 * kept beside a message. The mappers read columns by name through a sql::Row, which collects a
 * failure on the way and reports it in finish, so a query must supply the names its mapper asks
 * for. Small helpers handle one kind of column each and settle what NULL, negative or out-of-range
 * values become. Message accepts NULL in many columns where MessageView requires a value. The
 * received time comes from the sidecar where it can, as the plain column holds whole seconds.
 */
#include "quillmere/store/messages/message_rows.hpp"

#include <fmt/format.h>

#include <limits>

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/store/json_value.hpp"
#include "quillmere/store/messages/messages.hpp"

namespace quillmere::store::records {

// Joins two sources: the JSON text in the row and the search document kept for the message. A NULL
// sidecar_json gives a default sidecar, while text that does not parse is an error. The index may
// end up empty, and delete_indexed_message refuses to go on in that case.
StoreResult<MessageSidecar> MessageSidecar::load(sqlite::Connection& connection,
                                                 std::int64_t message_id) {
    auto text = sql::query_single(connection, "SELECT sidecar_json FROM messages WHERE id=?1",
                                  sql::columns<std::optional<std::string>>, message_id);
    if (!text)
        return std::unexpected(text.error());
    MessageSidecar sidecar;
    if (*text) {
        auto read = MessageSidecar::from_json(**text);
        if (!read)
            return std::unexpected(lib::json_error(read.error()));
        sidecar = std::move(*read);
    }
    auto kept = search::kept_document(connection, message_id);
    if (!kept)
        return std::unexpected(kept.error());
    // Set after the parsed sidecar has been moved in, because that assignment replaces the whole
    // object and would wipe an index set earlier.
    sidecar.index = std::move(*kept);
    return sidecar;
}

}  // namespace quillmere::store::records

namespace {

// The received time a sidecar holds; its other members are skipped.
struct Received {
    std::optional<quillmere::contracts::json::UtcTime> received_at;
};

}  // namespace

// Has to stand before the first use of from_json with Received, since C++ requires a
// specialization to be declared before it would be instantiated.
template <>
struct quillmere::contracts::json::Codec<Received> {
    static constexpr auto record = json::record<Received>(
        "Received", json::member<json::Rfc3339>("received_at", &Received::received_at));
};

namespace quillmere::store::lib {

namespace {

constexpr int kSqliteText = 3;

// The result of from_row_id is unwrapped without a check, so the value is first raised to at least
// 1: 42 stays 42, while 0 and -5 both become 1.
LocalId to_local_id(std::int64_t v) {
    return LocalId::from_row_id(v > 0 ? v : 1).value();
}

LocalId id_column(sql::Row& r, std::string_view name) {
    return to_local_id(r.id(name));
}

// Separates two empty results: NULL gives nullopt and leaves the row good, while a number that
// datetime_from_unix cannot convert gives nullopt and also marks the row as failed.
std::optional<UtcTime> unix_column(sql::Row& r, std::string_view name) {
    auto v = r.get<std::optional<std::int64_t>>(name);
    if (!r.ok() || !v)
        return std::nullopt;
    auto t = datetime_from_unix(*v);
    if (!t) {
        r.fail(sqlite::Error::out_of_range(0, *v));
        return std::nullopt;
    }
    return UtcTime{*t};
}

// The remote reference; see Message.
std::optional<RemoteRef> remote_column(sql::Row& r, LocalId id, LocalId account_id) {
    auto remote_id = r.get<std::optional<std::string>>("remote_id");
    auto remote_rev = r.get<std::optional<std::string>>("remote_rev");
    if (!r.ok())
        return std::nullopt;
    // Messages of a local account may have no remote id, so their own id stands in: message 42
    // gets the reference "42". For other accounts, or when the query did not select account_kind,
    // a missing id means no reference at all. Queries that should cover local accounts therefore
    // need that column.
    if (!remote_id) {
        bool local = false;
        if (r.has("account_kind")) {
            auto kind = r.get<std::optional<std::string>>("account_kind");
            local = kind && *kind == "local";
        }
        if (!local)
            return std::nullopt;
        remote_id = id.to_string();
    }
    return RemoteRef{account_id, std::move(*remote_id), std::move(remote_rev)};
}

// A JSON list column; NULL reads as empty when `nullable`.
template <class T>
T json_column(sql::Row& r, std::string_view name, sqlite::Result<T> (*read)(std::string_view),
              bool nullable) {
    // Looks the name up once and reads by index from there on. A missing column marks the row as
    // failed, and the empty value returned is then just a filler.
    const int index = r.index(name);
    if (!r.ok())
        return T{};
    // NULL skips the parser here, so it is not handed an empty text, which is not valid JSON. Text
    // that is present must still parse in both modes; a parse error passes through take into the
    // row.
    if (nullable) {
        auto text = r.get<std::optional<std::string>>(index);
        if (!text)
            return T{};
        return r.take(read(*text));
    }
    auto text = r.get<std::string>(index);
    if (!r.ok())
        return T{};
    return r.take(read(text));
}

// With nullable set, NULL and an empty text give the same result, so the caller cannot tell them
// apart afterwards.
std::string text_column(sql::Row& r, std::string_view name, bool nullable) {
    if (nullable)
        return r.get<std::optional<std::string>>(name).value_or("");
    return r.get<std::string>(name);
}

// A negative size fails the row rather than wrapping to a huge unsigned number. NULL reads as 0,
// but only for callers that allow it.
std::uint64_t size_column(sql::Row& r, bool nullable) {
    std::optional<std::int64_t> v;
    if (nullable)
        v = r.get<std::optional<std::int64_t>>("size");
    else
        v = r.get<std::int64_t>("size");
    if (r.ok() && v && *v < 0)
        r.fail(sqlite::Error::invalid_query());
    return v && *v > 0 ? static_cast<std::uint64_t>(*v) : 0;
}

Importance importance_column(sql::Row& r) {
    const int index = r.index("importance");
    const auto v = r.get<std::int64_t>(index);
    // A stored value must fit 32 bits, otherwise the row fails. Within that range, numbers other
    // than -1 and 1 are accepted and read as Normal.
    if (r.ok() && (v < std::numeric_limits<std::int32_t>::min() ||
                   v > std::numeric_limits<std::int32_t>::max()))
        r.fail(sqlite::Error::out_of_range(0, v));
    return importance_from_column(v);
}

// The reader below works on the raw statement and knows nothing of earlier failures in r. Stopping
// first keeps the original error, and take carries a new one back into r.
UtcTime received_column(sql::Row& r) {
    if (!r.ok())
        return {};
    return r.take(precise_received_at_column(r.statement()));
}

Flags flags_column(sql::Row& r) {
    if (!r.ok())
        return {};
    return r.take(flags_from_row(r.statement()));
}

}  // namespace

// Selects the whole table plus account_kind, which remote_column needs to give local messages a
// reference. With table "m" the result is "m.*,(SELECT kind FROM accounts WHERE
// accounts.id=m.account_id) AS account_kind". The name is pasted into the SQL as it stands, so it
// must be a table or alias used in the query, not outside input.
std::string message_columns(std::string_view table) {
    return fmt::format(
        "{0}.*,(SELECT kind FROM accounts WHERE accounts.id={0}.account_id) AS "
        "account_kind",
        table);
}

// Reads leniently: 0, 5 and -7 all become Normal. Writing such a value back through
// importance_to_column stores 0, so the odd number does not survive a round trip.
Importance importance_from_column(std::int64_t value) {
    if (value == -1)
        return Importance::Low;
    if (value == 1)
        return Importance::High;
    return Importance::Normal;
}

std::int64_t importance_to_column(Importance importance) {
    // The switch has no default, which lets a compiler warn when a new Importance value is added
    // without a case here.
    switch (importance) {
        case Importance::Low:
            return -1;
        case Importance::High:
            return 1;
        case Importance::Normal:
            break;
    }
    return 0;
}

// Wraps the statement in a Row of its own, so a failed flag comes back in the returned result and
// not in a Row the caller holds; flags_column passes it on.
sqlite::Result<Flags> flags_from_row(const sqlite::Statement& row) {
    sql::Row r(row);
    Flags f;
    f.seen = r.get<bool>("seen");
    f.flagged = r.get<bool>("flagged");
    f.answered = r.get<bool>("answered");
    f.forwarded = r.get<bool>("forwarded");
    f.draft = r.get<bool>("draft");
    f.deleted = r.get<bool>("deleted");
    f.junk = r.get<bool>("junk");
    return r.finish(f);
}

// Tries the sources from finest to coarsest: a selected precise_received_at, then the received_at
// inside sidecar_json, then the column in whole seconds. A source that is NULL moves on to the
// whole seconds, but one that is present and unreadable is an error, so damaged data is not hidden
// behind a rounded time.
sqlite::Result<UtcTime> precise_received_at_column(const sqlite::Statement& row) {
    // Kept as a lambda so that the received_at column is looked up and converted only when a
    // fallback needs it.
    auto whole = [&]() -> sqlite::Result<UtcTime> {
        auto index = row.column_index("received_at");
        if (!index)
            return std::unexpected(std::move(index.error()));
        auto v = row.column_int64(*index);
        if (!v)
            return std::unexpected(std::move(v.error()));
        auto t = datetime_from_unix(*v);
        if (!t)
            return std::unexpected(sqlite::Error::out_of_range(*index, *v));
        return UtcTime{*t};
    };
    // If the query selected this column it settles the matter: NULL leads straight to whole
    // seconds and sidecar_json is not consulted.
    if (auto precise = row.column_index("precise_received_at"); precise) {
        auto text = row.column_optional_text(*precise);
        if (!text)
            return std::unexpected(std::move(text.error()));
        if (!*text)
            return whole();
        // json_extract returns the bare text without its quotes, while the codec expects a JSON
        // string. Adding the quotes lets both paths share the same RFC 3339 parser.
        auto t =
            contracts::json::from_json_as<contracts::json::Rfc3339, UtcTime>("\"" + **text + "\"");
        if (!t)
            return std::unexpected(
                sqlite::Error::conversion(*precise, t.error().to_string(), kSqliteText));
        return *t;
    }
    // Reached when the query has no precise_received_at, as with the listing, which selects all
    // table columns. If sidecar_json is missing as well, the lookup error is returned and whole
    // seconds are not tried.
    auto sidecar_index = row.column_index("sidecar_json");
    if (!sidecar_index)
        return std::unexpected(std::move(sidecar_index.error()));
    auto sidecar = row.column_optional_text(*sidecar_index);
    if (!sidecar)
        return std::unexpected(std::move(sidecar.error()));
    if (!*sidecar)
        return whole();
    auto received = contracts::json::from_json<Received>(**sidecar);
    if (!received)
        return std::unexpected(
            sqlite::Error::conversion(*sidecar_index, received.error().to_string(), kSqliteText));
    if (received->received_at)
        return *received->received_at;
    return whole();
}

// Works for queries with and without the computed folder: it uses display_folder_id if the
// statement has such a column and the stored folder_id if not.
sqlite::Result<LocalId> display_folder_column(const sqlite::Statement& row) {
    sql::Row r(row);
    const auto id = r.id(r.has("display_folder_id") ? "display_folder_id" : "folder_id");
    return r.finish(to_local_id(id));
}

// Reads every column even after one has failed, and leaves it to finish to choose between the
// message and the error. The steps that bypass r and read the statement directly are therefore
// guarded by r.ok(), and their errors are copied into r by hand.
sqlite::Result<Message> message_from_row(const sqlite::Statement& row) {
    sql::Row r(row);
    const LocalId id = id_column(r, "id");
    const LocalId account_id = id_column(r, "account_id");
    std::optional<blobs::BlobRef> blob_hash;
    if (auto hash = r.get<std::optional<sqlite::Bytes>>("blob_hash"); r.ok() && hash) {
        // The length is checked before the copy because std::copy does not check the size of its
        // target. A hash of 31 or 33 bytes fails the row; NULL leaves blob_hash empty.
        if (hash->size() != 32) {
            r.fail(sqlite::Error::invalid_query());
        } else {
            blobs::BlobRef ref;
            std::copy(hash->begin(), hash->end(), ref.begin());
            blob_hash = ref;
        }
    }
    // A LocalId has to hold something before the lookup, so 1 serves as a filler. It is replaced
    // when the lookup succeeds, and otherwise the row has failed.
    LocalId folder = to_local_id(1);
    if (r.ok()) {
        if (auto d = display_folder_column(row); d)
            folder = *d;
        else
            r.fail(std::move(d.error()));
    }
    auto remote = remote_column(r, id, account_id);
    auto message_id = r.get<std::optional<std::string>>("message_id");
    std::optional<LocalId> thread_id;
    if (auto thread = r.optional_id("thread_id"); r.ok() && thread)
        thread_id = to_local_id(*thread);
    const auto size = size_column(r, true);
    const auto received_at = received_column(r);
    const auto sent_at = unix_column(r, "sent_at");
    auto from = json_column(r, "from_json", addresses_from_json, true);
    auto to = json_column(r, "to_json", addresses_from_json, true);
    auto cc = json_column(r, "cc_json", addresses_from_json, true);
    auto bcc = json_column(r, "bcc_json", addresses_from_json, true);
    auto reply_to = json_column(r, "reply_to_json", addresses_from_json, true);
    auto subject = text_column(r, "subject", true);
    auto snippet = text_column(r, "snippet", true);
    const auto flags = flags_column(r);
    // Keywords are the one JSON list here that may not be NULL; the address lists and attachments
    // read NULL as empty.
    auto keywords = json_column(r, "keywords_json", keywords_from_json, false);
    const auto importance = importance_column(r);
    const bool has_attachments = r.get<bool>("has_attachments");
    auto attachments = json_column(r, "attachments_json", attachments_from_json, true);
    const bool body_cached = r.get<bool>("body_cached");
    std::optional<OsIndexState> os_index_state;
    if (r.ok()) {
        // This reader reports a StoreError, unlike the other column readers, so the SQL error
        // inside it is taken out before it can go into the row.
        auto state = os_index_state_column(row);
        if (!state)
            r.fail(state.error().sql_error());
        else
            os_index_state = *state;
    }
    std::optional<std::chrono::sys_seconds> os_index_at;
    // Narrows the finer UtcTime to the seconds type of the field. The column counts whole seconds,
    // so the floor loses nothing.
    if (auto at = unix_column(r, "os_index_at"); at)
        os_index_at = std::chrono::floor<std::chrono::seconds>(*at);
    return r.finish(Message{.id = id,
                            .account_id = account_id,
                            .blob_hash = blob_hash,
                            .folder_id = folder,
                            .remote = std::move(remote),
                            .message_id = std::move(message_id),
                            .thread_id = thread_id,
                            .size = size,
                            .received_at = received_at,
                            .sent_at = sent_at,
                            .from = std::move(from),
                            .to = std::move(to),
                            .cc = std::move(cc),
                            .bcc = std::move(bcc),
                            .reply_to = std::move(reply_to),
                            .subject = std::move(subject),
                            .snippet = std::move(snippet),
                            .flags = flags,
                            .keywords = std::move(keywords),
                            .importance = importance,
                            .has_attachments = has_attachments,
                            .attachments = std::move(attachments),
                            .body_cached = body_cached,
                            .os_index_state = os_index_state,
                            .os_index_at = os_index_at});
}

// Stricter than message_from_row: size, subject, snippet and the address lists are read as
// required values, and thread_id is not optional. A query for this mapper needs fewer columns,
// with no bcc, reply-to, attachments, blob hash or index state.
sqlite::Result<MessageView> message_view_from_row(const sqlite::Statement& row) {
    sql::Row r(row);
    const LocalId account_id = id_column(r, "account_id");
    const LocalId id = id_column(r, "id");
    LocalId folder = to_local_id(1);
    if (r.ok()) {
        if (auto d = display_folder_column(row); d)
            folder = *d;
        else
            r.fail(std::move(d.error()));
    }
    // Keeps the stored folder next to the displayed one. For a message stored in folder 3 and
    // shown in virtual outbox 9, folder_id is 9 and home_folder_id is 3; for others the two are
    // equal.
    const LocalId home = id_column(r, "folder_id");
    auto remote = remote_column(r, id, account_id);
    auto message_id = r.get<std::optional<std::string>>("message_id");
    const LocalId thread_id = id_column(r, "thread_id");
    const auto size = size_column(r, false);
    const auto received_at = received_column(r);
    const auto sent_at = unix_column(r, "sent_at");
    auto from = json_column(r, "from_json", addresses_from_json, false);
    auto to = json_column(r, "to_json", addresses_from_json, false);
    auto cc = json_column(r, "cc_json", addresses_from_json, false);
    auto subject = text_column(r, "subject", false);
    auto snippet = text_column(r, "snippet", false);
    const auto flags = flags_column(r);
    auto keywords = json_column(r, "keywords_json", keywords_from_json, false);
    const auto importance = importance_column(r);
    const bool has_attachments = r.get<bool>("has_attachments");
    const bool body_cached = r.get<bool>("body_cached");
    return r.finish(MessageView{.account_id = account_id,
                                .id = id,
                                .folder_id = folder,
                                .home_folder_id = home,
                                .remote = std::move(remote),
                                .message_id = std::move(message_id),
                                .thread_id = thread_id,
                                .size = size,
                                .received_at = received_at,
                                .sent_at = sent_at,
                                .from = std::move(from),
                                .to = std::move(to),
                                .cc = std::move(cc),
                                .subject = std::move(subject),
                                .snippet = std::move(snippet),
                                .flags = flags,
                                .keywords = std::move(keywords),
                                .importance = importance,
                                .has_attachments = has_attachments,
                                .body_cached = body_cached});
}

}  // namespace quillmere::store::lib
