/*
 * Reads messages for display: one page of a listing with its total, or a single message by local
 * or remote id. The listing shares one filter between its count and page statements, so the total
 * describes the same set of rows that the page is cut from. Shared SQL fragments decide which
 * folder a message appears in and supply the columns that the row mappers later look up by name.
 * Lookups by id turn an empty result into a not-found error, while other failures reach the caller
 * unchanged.
 */
#include <fmt/format.h>

#include <limits>

#include "quillmere/store/folder_counts.hpp"
#include "quillmere/store/messages/messages.hpp"

namespace quillmere::store::messages {

// Picks the folder to show a message in: a virtual outbox folder of the same account that it
// belongs to, otherwise its stored folder. A message stored in folder 3 that is also in virtual
// outbox 9 shows as 9; without that membership it shows as 3. The alias must stay
// display_folder_id, because display_folder_column looks for that name and falls back to folder_id
// without it.
const std::string kDisplayFolderColumn =
    "COALESCE(\n"
    "    (SELECT f.id FROM message_folders mf JOIN folders f ON f.id=mf.folder_id\n"
    "     WHERE mf.message_id=messages.id AND f.account_id=messages.account_id AND "
    "f.role='outbox' AND f.is_virtual=1 LIMIT 1),\n"
    "    messages.folder_id) AS display_folder_id";

// The columns message_view_from_row reads by name. sidecar_json is not selected, so
// precise_received_at has to be: precise_received_at_column needs one of the two and fails if both
// are missing.
const std::string kViewColumns =
    "id,account_id,folder_id,remote_id,remote_rev,message_id,thread_id,size,received_at,sent_at,"
    "from_json,to_json,cc_json,subject,snippet,seen,flagged,answered,forwarded,draft,deleted,junk,"
    "keywords_json,importance,has_attachments,body_cached,"
    "json_extract(sidecar_json,'$.received_at') AS precise_received_at,"
    "(SELECT kind FROM accounts WHERE accounts.id=messages.account_id) AS account_kind";

namespace {

// The condition of the partial indexes messages_visible_date and messages_visible_folder_date,
// word for word, so that listing and counting can use them.
constexpr std::string_view kVisibleMessage = "pending_purge IS NULL AND discarded=0";

// Builds the WHERE condition once and reuses it. Parameter ?1 is the folder and ?2 the full-text
// expression; a NULL in either makes its own condition true, so one statement text serves all four
// combinations.
const std::string& listing_filter() {
    static const std::string filter = fmt::format(
        "{} AND {} AND (?1 IS NULL OR {}) AND (?2 IS NULL OR id IN(SELECT "
        "message_id FROM messages_fts_map JOIN messages_fts ON messages_fts.rowid=fts_rowid WHERE "
        "messages_fts MATCH ?2))",
        kVisibleMessage, folders::NOT_MOVING_TO_TRASH, folders::folder_visibility_predicate("?1"));
    return filter;
}

}  // namespace

const ListingStatements& listing_statements() {
    // Both statements number their shared parameters alike, so the same folder and search values
    // bind to each. The id breaks ties between messages received in the same second; without it,
    // such rows could repeat or go missing between pages.
    static const ListingStatements statements{
        "SELECT count(*) FROM messages WHERE " + listing_filter(),
        fmt::format("SELECT *,{},{} FROM messages WHERE {} ORDER BY received_at DESC,id DESC "
                    "LIMIT ?3 OFFSET ?4",
                    kDisplayFolderColumn,
                    "(SELECT kind FROM accounts WHERE accounts.id=messages.account_id) AS "
                    "account_kind",
                    listing_filter())};
    return statements;
}

StoreResult<MessagePage> list_messages_page(const Store& store,
                                            std::optional<std::int64_t> folder_id,
                                            std::optional<std::string_view> search,
                                            std::uint32_t offset, std::uint32_t page_size) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(reader.error());
    return list_messages_page(reader->connection(), folder_id, search, offset, page_size);
}

StoreResult<MessagePage> list_messages_page(sqlite::Connection& c,
                                            std::optional<std::int64_t> folder_id,
                                            std::optional<std::string_view> search,
                                            std::uint32_t offset, std::uint32_t page_size) {
    // Checked before any SQL runs. Sizes 1 and 500 are accepted, 0 and 501 refused.
    if (page_size < 1 || page_size > 500)
        return std::unexpected(StoreError::invalid("Page size must be between 1 and 500"));
    std::optional<std::string> expression;
    // Without a search the expression stays empty and the ?2 condition is switched off. Text that
    // cannot be turned into an expression ends the call here, before the count.
    if (search) {
        auto built = search::search_expression(*search);
        if (!built)
            return std::unexpected(built.error());
        expression = std::move(*built);
    }
    const auto& [count_text, page_text] = listing_statements();
    auto total = sql::query_single(
        c, count_text,
        [](const sqlite::Statement& row) -> sqlite::Result<std::uint32_t> {
            auto n = row.column_int64(0);
            if (!n)
                return std::unexpected(std::move(n.error()));
            // The total is refused rather than cut down to 32 bits, where a count of 4294967296
            // would turn into 0.
            if (*n < 0 || *n > std::numeric_limits<std::uint32_t>::max())
                return std::unexpected(sqlite::Error::out_of_range(0, *n));
            return static_cast<std::uint32_t>(*n);
        },
        folder_id, expression);
    if (!total)
        return std::unexpected(total.error());
    // Arguments bind by position as ?1 to ?4, so their order must follow the SQL: folder,
    // expression, limit, offset. With size 50 and offset 100 this yields the 101st to 150th match;
    // an offset past the end yields an empty page with the total still set.
    auto page = sql::query_all(c, page_text, lib::message_from_row, folder_id, expression,
                               std::int64_t{page_size}, std::int64_t{offset});
    if (!page)
        return std::unexpected(page.error());
    return MessagePage{std::move(*page), *total};
}

StoreResult<Message> query_messages(const Store& store, std::int64_t message_id) {
    // A message whose account has a removal key in settings is treated as absent. For account 7
    // the key is 'internal.account_removal.7', and its mere existence is enough, whatever value it
    // holds.
    static const std::string text = fmt::format(
        "SELECT {},{} FROM messages WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM settings WHERE "
        "key='internal.account_removal.'||messages.account_id)",
        lib::message_columns(), kDisplayFolderColumn);
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(reader.error());
    auto m = query_message_record(reader->connection(), text, message_id);
    if (!m && m.error().is(StoreErrorKind::Sql) && m.error().sql_error().is_no_rows())
        return std::unexpected(StoreError::not_found());
    return m;
}

StoreResult<MessageView> get_message(const Store& store, std::int64_t message_id) {
    static const std::string text = fmt::format(
        "SELECT {},{} FROM messages WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM settings WHERE "
        "key='internal.account_removal.'||messages.account_id)",
        kViewColumns, kDisplayFolderColumn);
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(reader.error());
    auto m = query_message(reader->connection(), text, message_id);
    if (!m && m.error().is(StoreErrorKind::Sql) && m.error().sql_error().is_no_rows())
        return std::unexpected(StoreError::not_found());
    return m;
}

// Unlike the lookups by local id, this one ignores removal keys in settings and selects no
// display_folder_id, so the result carries the stored folder.
StoreResult<Message> get_by_remote_id(const Store& store, const RemoteRef& remote) {
    static const std::string text =
        "SELECT " + lib::message_columns() + " FROM messages WHERE account_id=?1 AND remote_id=?2";
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(reader.error());
    auto m = sql::query_optional(reader->connection(), text, lib::message_from_row,
                                 remote.account_id.value(), remote.remote_id);
    if (!m)
        return std::unexpected(m.error());
    if (!*m)
        return std::unexpected(StoreError::not_found());
    return std::move(**m);
}

}  // namespace quillmere::store::messages
