#include <algorithm>
#include <set>

#include "quillmere/gmail/labels.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/gmail/lookups.hpp"
#include "quillmere/gmail/mail.hpp"
#include "quillmere/gmail/messages.hpp"
#include "quillmere/net/page_follower.hpp"

// What a migration out of Gmail reads, and the emptying of Trash.

namespace quillmere::gmail {

namespace {

using transport::GoogleApi;

constexpr std::string_view kPageTooLarge = "Migration page exceeds requested size";
constexpr std::string_view kListingStuck = "Gmail listing did not advance";
constexpr std::string_view kOversizedTrashPage = "Oversized Google Trash page";
constexpr std::string_view kIncompleteTrash = "Incomplete Google Trash inventory";
constexpr std::string_view kTrashUnbounded =
    "Google Trash emptying exceeded its bounded inventory; synchronize and retry";
constexpr std::size_t kInventoryPage = 200;
constexpr std::size_t kHistoryPage = 100;
constexpr std::size_t kTrashPage = 100;
constexpr std::uint32_t kTrashPasses = 1000;

std::unexpected<ProviderError> source_failure(ProviderError error) {
    return std::unexpected(std::move(error));
}

std::unexpected<ProviderError> source_incomplete() {
    return source_failure(ProviderError::protocol(lib::kIncompleteResponse));
}

// The page's ids: an object's `messages` array, each entry an object with a non-empty id.
ProviderResult<std::vector<std::string>> page_ids(const Json& answer, std::size_t limit,
                                                  std::string_view too_many) {
    std::vector<std::string> ids;
    if (!answer.is_object())
        return ids;
    const auto messages = answer.find("messages");
    if (messages == answer.end() || !messages->is_array())
        return ids;
    if (messages->size() > limit)
        return source_failure(ProviderError::protocol(too_many));
    for (const Json& entry : *messages) {
        auto id = lib::required_string_field(entry, "id");
        if (!id)
            return source_incomplete();
        ids.push_back(std::move(*id));
    }
    return ids;
}

// Where a folder's inventory stands. Messages are listed newest first in windows of received
// time ("before:" in seconds), never by page token alone: a token counts positions, so removals
// between two pages would hide messages that stayed. The window's next bound is the second of
// the last message listed; the ids of the previous answer keep that second's messages from
// being listed twice. A second holding more than a page of messages is followed by token.
// After the windows, the mailbox history since the first page names what arrived meanwhile.
// The last page hands out that same history id as the folder's changes cursor: a later call
// reads only the history since, which gives the next one.
struct InventoryCursor {
    std::string history{};  // the mailbox's historyId read before the first page
    bool arrivals = false;
    bool changes = false;
    std::optional<std::int64_t> before{};
    std::optional<std::string> token{};
    std::vector<std::string> listed{};
};

std::string write_cursor(std::string_view folder_id, const InventoryCursor& cursor) {
    Json out{{"folder", std::string(folder_id)}, {"history", cursor.history}};
    if (cursor.arrivals)
        out["arrivals"] = true;
    if (cursor.changes)
        out["changes"] = true;
    if (cursor.before)
        out["before"] = *cursor.before;
    if (cursor.token)
        out["token"] = *cursor.token;
    if (!cursor.listed.empty())
        out["listed"] = cursor.listed;
    return contracts::json::to_text(out);
}

// The cursor of `folder_id`; none for anything else.
std::optional<InventoryCursor> read_cursor(std::string_view text, std::string_view folder_id) {
    // JSON's own white space around the object is allowed.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return std::nullopt;
    text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    auto parsed = contracts::json::parse_value(text);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const Json& value = *parsed;
    InventoryCursor cursor;
    for (const auto& [name, member] : value.items()) {
        if (name == "folder") {
            if (!member.is_string() || member.get_ref<const std::string&>() != folder_id)
                return std::nullopt;
        } else if (name == "history") {
            if (!member.is_string() || member.get_ref<const std::string&>().empty())
                return std::nullopt;
            cursor.history = member.get<std::string>();
        } else if (name == "arrivals") {
            if (!member.is_boolean())
                return std::nullopt;
            cursor.arrivals = member.get<bool>();
        } else if (name == "changes") {
            if (!member.is_boolean())
                return std::nullopt;
            cursor.changes = member.get<bool>();
        } else if (name == "before") {
            if (!member.is_number_integer())
                return std::nullopt;
            cursor.before = member.get<std::int64_t>();
        } else if (name == "token") {
            if (!member.is_string() || member.get_ref<const std::string&>().empty())
                return std::nullopt;
            cursor.token = member.get<std::string>();
        } else if (name == "listed") {
            if (!member.is_array() || member.size() > kInventoryPage)
                return std::nullopt;
            for (const Json& id : member) {
                if (!id.is_string())
                    return std::nullopt;
                cursor.listed.push_back(id.get<std::string>());
            }
        } else {
            return std::nullopt;
        }
    }
    if (!value.contains("folder") || cursor.history.empty() || (cursor.arrivals && cursor.before) ||
        (cursor.changes && (cursor.arrivals || cursor.before || !cursor.listed.empty())))
        return std::nullopt;
    return cursor;
}

// The mailbox's history id as a listing begins from its first page. What was lent of a message
// stays lent only while the history has not moved since it was last looked at.
ProviderTask<std::string> current_history(const GmailProvider& provider) {
    std::vector<std::string> path{"profile"};
    auto profile = co_await transport::send_request(provider.transport(), GoogleApi::Gmail, "GET",
                                                    std::move(path), {});
    if (!profile)
        co_return source_failure(std::move(profile.error()));
    auto history = lib::required_string_field(*profile, "historyId");
    if (!history)
        co_return source_incomplete();
    provider.metadata_memo().at_history(*history);
    // A look at the history that fails costs only reads: the listing goes on.
    [[maybe_unused]] auto carried = co_await mail::carry_known(provider, *history);
    co_return std::move(*history);
}

// The message's resource with only the named members; none once it is gone.
ProviderTask<std::optional<Json>> minimal_resource(const GmailProvider& provider,
                                                   const std::string& id, std::string fields) {
    std::vector<std::string> path{"messages", id};
    transport::QueryPairs query{{"format", "minimal"}, {"fields", std::move(fields)}};
    auto read = co_await transport::send_request(provider.transport(), GoogleApi::Gmail, "GET",
                                                 std::move(path), std::move(query));
    if (!read && read.error().kind() == ProviderError::Kind::NotFound)
        co_return std::optional<Json>();
    if (!read)
        co_return source_failure(std::move(read.error()));
    if (lib::string_field(*read, "id") != id)
        co_return source_incomplete();
    co_return std::optional(std::move(*read));
}

// The received second of the last listed message still there; none when all are gone.
ProviderTask<std::optional<std::int64_t>> last_received_second(
    const GmailProvider& provider, const std::vector<std::string>& ids) {
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
        auto resource = co_await minimal_resource(provider, *it, "id,internalDate");
        if (!resource)
            co_return source_failure(std::move(resource.error()));
        if (!*resource)
            continue;
        auto received = mail::parse_internal_date((**resource)["internalDate"]);
        if (!received)
            co_return source_failure(std::move(received.error()));
        co_return std::optional(static_cast<std::int64_t>(
            std::chrono::floor<std::chrono::seconds>(*received).time_since_epoch().count()));
    }
    co_return std::optional<std::int64_t>();
}

// One window's page: the ids not listed by the previous answer, and where the next page starts.
ProviderTask<cp::MigrationPage> window_page(const GmailProvider& provider, const RemoteRef& folder,
                                            InventoryCursor cursor) {
    const std::string& id = folder.remote_id;
    transport::QueryPairs query{{"maxResults", std::to_string(kInventoryPage)},
                                {"includeSpamTrash", "true"}};
    if (id != mail::kAllMail)
        query.emplace_back("labelIds", id);
    // includeSpamTrash lists Spam and Trash too: only their own folders keep them.
    std::string text;
    if (id != "TRASH" && id != "SPAM")
        text = mail::kOutsideTrashAndSpam;
    if (cursor.before)
        text += (text.empty() ? "before:" : " before:") + std::to_string(*cursor.before);
    if (!text.empty())
        query.emplace_back("q", std::move(text));
    if (cursor.token)
        query.emplace_back("pageToken", *cursor.token);
    std::vector<std::string> path{"messages"};
    auto answer = co_await transport::send_request(provider.transport(), GoogleApi::Gmail, "GET",
                                                   std::move(path), std::move(query));
    if (!answer)
        co_return source_failure(std::move(answer.error()));
    auto ids = page_ids(*answer, kInventoryPage, kPageTooLarge);
    if (!ids)
        co_return source_failure(std::move(ids.error()));
    const std::set<std::string> before_listed(cursor.listed.begin(), cursor.listed.end());
    cp::MigrationPage page;
    for (const std::string& listed : *ids) {
        if (!before_listed.contains(listed))
            page.items.push_back(lib::make_remote_ref(provider, listed));
    }
    std::string token = lib::string_field(*answer, "nextPageToken");
    InventoryCursor next{.history = cursor.history};
    if (token.empty()) {
        next.arrivals = true;
        page.next = write_cursor(id, next);
        co_return page;
    }
    if (cursor.token == token)
        co_return source_failure(ProviderError::protocol(kListingStuck));
    // A fresh token after a token, on a page of messages all listed before: it goes round.
    if (cursor.token && page.items.empty() && !ids->empty())
        co_return source_failure(net::listing_did_not_end());
    auto last = co_await last_received_second(provider, *ids);
    if (!last)
        co_return source_failure(std::move(last.error()));
    next.listed = std::move(*ids);
    next.before = cursor.before;
    if (*last && (!cursor.before || **last + 1 < *cursor.before))
        next.before = **last + 1;
    else
        next.token = std::move(token);  // a full page within one second, or nothing left to date
    page.next = write_cursor(id, next);
    co_return page;
}

// Whether a history record's change may have put a message into `folder_id`.
bool may_have_arrived(const std::string& kind, const Json& change, std::string_view folder_id) {
    if (kind == "messagesAdded")
        return true;
    const auto labels = lib::array_elements(change, "labelIds");
    auto names = [&](std::string_view label) {
        return std::ranges::any_of(labels, [&](const Json& l) { return l == Json(label); });
    };
    if (kind == "labelsAdded")
        return names(folder_id);
    // Out of Trash or Spam: back in every folder its labels name.
    return kind == "labelsRemoved" && folder_id != "TRASH" && folder_id != "SPAM" &&
           (names("TRASH") || names("SPAM"));
}

bool names_label(const Json& change, std::string_view label) {
    return std::ranges::any_of(lib::array_elements(change, "labelIds"),
                               [&](const Json& l) { return l == Json(label); });
}

// Whether a history record's change may have taken a message out of `folder_id`.
bool may_have_left(const std::string& kind, const Json& change, std::string_view folder_id) {
    if (kind == "messagesDeleted")
        return true;
    if (kind == "labelsRemoved")
        return names_label(change, folder_id);
    // Into Trash or Spam: out of every other folder.
    return kind == "labelsAdded" && folder_id != "TRASH" && folder_id != "SPAM" &&
           (names_label(change, "TRASH") || names_label(change, "SPAM"));
}

// What one page of the mailbox history says of a folder.
struct HistoryRead {
    std::vector<std::string> candidates{};  // may have come in, in the order first named
    std::set<std::string> departed{};
    std::set<std::string> named{};  // every message a change names
};

ProviderResult<HistoryRead> read_history(const Json& answer, std::string_view folder_id) {
    HistoryRead read;
    std::set<std::string> seen;
    for (const Json& record : lib::array_elements(answer, "history")) {
        for (const std::string kind :
             {"messagesAdded", "labelsAdded", "labelsRemoved", "messagesDeleted"}) {
            for (const Json& change : lib::array_elements(record, kind)) {
                if (!change.is_object() || !change.contains("message"))
                    return source_incomplete();
                auto message = lib::required_string_field(change["message"], "id");
                if (!message)
                    return source_incomplete();
                read.named.insert(*message);
                if (may_have_left(kind, change, folder_id))
                    read.departed.insert(*message);
                if (kind != "messagesDeleted" && may_have_arrived(kind, change, folder_id) &&
                    seen.insert(*message).second)
                    read.candidates.push_back(std::move(*message));
            }
        }
    }
    return read;
}

// One page of the history since `cursor.history` for the folder: the messages it may have
// gained that it still holds, and what left it.
struct HistoryPage {
    cp::MigrationPage page{};
    std::size_t departed = 0;
    std::string token{};    // the next page's; empty on the last one
    std::string history{};  // the mailbox's historyId when answered
};

// Absent: the history since is no longer kept.
ProviderTask<std::optional<HistoryPage>> history_page(const GmailProvider& provider,
                                                      const std::string& folder_id,
                                                      const InventoryCursor& cursor, bool typed) {
    std::vector<std::string> path{"history"};
    transport::QueryPairs query{{"startHistoryId", cursor.history},
                                {"maxResults", std::to_string(kHistoryPage)}};
    if (folder_id != mail::kAllMail)
        query.emplace_back("labelId", folder_id);
    if (typed) {
        for (const char* type : {"messageAdded", "labelAdded", "labelRemoved", "messageDeleted"})
            query.emplace_back("historyTypes", type);
    }
    if (cursor.token)
        query.emplace_back("pageToken", *cursor.token);
    auto answer = co_await transport::send_request(provider.transport(), GoogleApi::Gmail, "GET",
                                                   std::move(path), std::move(query));
    if (!answer && answer.error().kind() == ProviderError::Kind::NotFound)
        co_return std::optional<HistoryPage>();
    if (!answer)
        co_return source_failure(std::move(answer.error()));
    auto read = read_history(*answer, folder_id);
    if (!read)
        co_return source_failure(std::move(read.error()));
    // What was lent of a message the history names is from before its change: a later look at
    // where it is (a copy that follows it) reads its labels again, those it lost gone.
    for (const std::string& named : read->named)
        provider.metadata_memo().forget(named);
    HistoryPage out;
    for (const std::string& candidate : read->candidates) {
        auto resource = co_await minimal_resource(provider, candidate, "id,labelIds");
        if (!resource)
            co_return source_failure(std::move(resource.error()));
        if (*resource && mail::message_in_folder(**resource, folder_id))
            out.page.items.push_back(lib::make_remote_ref(provider, candidate));
    }
    if (out.page.items.size() > kInventoryPage)
        co_return source_failure(ProviderError::protocol(kPageTooLarge));
    out.departed = read->departed.size();
    out.token = lib::string_field(*answer, "nextPageToken");
    if (!out.token.empty() && cursor.token == out.token)
        co_return source_failure(ProviderError::protocol(kListingStuck));
    out.history = lib::string_field(*answer, "historyId");
    co_return std::optional(std::move(out));
}

// The folder listed again from its newest message, under the mailbox's history id now.
ProviderTask<cp::MigrationPage> listing_again(const GmailProvider& provider,
                                              const std::string& folder_id) {
    auto history = co_await current_history(provider);
    if (!history)
        co_return source_failure(std::move(history.error()));
    cp::MigrationPage page;
    page.next = write_cursor(folder_id, InventoryCursor{.history = std::move(*history)});
    co_return page;
}

// One page of the history since the first window: the messages that came into the folder
// meanwhile and are still in it. Some may have been listed by a window already. The last one
// hands out the changes cursor from the first window's history id, so that nothing that
// changed during the listing is missed.
ProviderTask<cp::MigrationPage> arrivals_page(const GmailProvider& provider,
                                              const RemoteRef& folder, InventoryCursor cursor) {
    const std::string& id = folder.remote_id;
    auto read = co_await history_page(provider, id, cursor, false);
    if (!read)
        co_return source_failure(std::move(read.error()));
    // The history is no longer kept: the folder is listed again from its newest message.
    if (!*read)
        co_return co_await listing_again(provider, id);
    cp::MigrationPage page = std::move((*read)->page);
    if (!(*read)->token.empty()) {
        cursor.token = std::move((*read)->token);
        page.next = write_cursor(id, cursor);
    } else {
        page.changes =
            write_cursor(id, InventoryCursor{.history = cursor.history, .changes = true});
    }
    co_return page;
}

// One page of what changed in the folder since a listing's changes cursor. A history no longer
// kept lists the folder whole, something having perhaps left it.
ProviderTask<cp::MigrationPage> changes_page(const GmailProvider& provider, const RemoteRef& folder,
                                             InventoryCursor cursor) {
    const std::string& id = folder.remote_id;
    auto read = co_await history_page(provider, id, cursor, true);
    if (!read)
        co_return source_failure(std::move(read.error()));
    if (!*read) {
        auto again = co_await listing_again(provider, id);
        if (again)
            again->departures = 1;
        co_return again;
    }
    cp::MigrationPage page = std::move((*read)->page);
    page.departures = (*read)->departed;
    if (!(*read)->token.empty()) {
        cursor.token = std::move((*read)->token);
        page.next = write_cursor(id, cursor);
        co_return page;
    }
    if ((*read)->history.empty())
        co_return source_incomplete();
    page.changes =
        write_cursor(id, InventoryCursor{.history = std::move((*read)->history), .changes = true});
    co_return page;
}

}  // namespace

namespace {

// A cursor of the earlier page-token listing (["folder","token"]): its offsets may have moved
// since it was stored, so the folder is listed again from the start; the journal keeps one of
// each message listed twice.
bool earlier_page_cursor(std::string_view text, std::string_view folder_id) {
    auto parsed = contracts::json::parse_value(text);
    return parsed && parsed->is_array() && parsed->size() == 2 && (*parsed)[0].is_string() &&
           (*parsed)[1].is_string() && (*parsed)[0].get_ref<const std::string&>() == folder_id;
}

}  // namespace

ProviderTask<cp::MigrationPage> GmailProvider::migration_inventory(
    RemoteRef folder, std::optional<std::string> cursor) {
    if (auto checked = lib::check_resource_reference(*this, folder); !checked)
        co_return source_failure(std::move(checked.error()));
    InventoryCursor at;
    if (cursor && earlier_page_cursor(*cursor, folder.remote_id))
        cursor.reset();
    if (cursor) {
        auto read = read_cursor(*cursor, folder.remote_id);
        if (!read)
            co_return source_failure(ProviderError::conflict());
        at = std::move(*read);
        // What is read from here on reflects at least the history the listing began at.
        if (const auto history = MetadataMemo::history_number(at.history))
            metadata_memo().note_history(*history);
    } else {
        auto history = co_await current_history(*this);
        if (!history)
            co_return source_failure(std::move(history.error()));
        at.history = std::move(*history);
    }
    if (at.changes)
        co_return co_await changes_page(*this, folder, std::move(at));
    if (at.arrivals)
        co_return co_await arrivals_page(*this, folder, std::move(at));
    co_return co_await window_page(*this, folder, std::move(at));
}

ProviderTask<cp::FetchedMessage> GmailProvider::fetch_flags(RemoteRef message) {
    if (auto checked = lib::check_resource_reference(*this, message); !checked)
        co_return source_failure(std::move(checked.error()));
    // The read that answered where the message lies answers its flags too.
    auto resource = co_await mail::lend_metadata(*this, message.remote_id);
    if (!resource)
        co_return source_failure(std::move(resource.error()));
    // A label the table does not know would read as no keyword: a provider made since the
    // last folder listing (a restarted migration) has no table yet, and a label may have been
    // made since.
    bool stale = !labels_.loaded();
    if (!stale) {
        auto table = co_await labels_.read();
        if (!table)
            co_return source_failure(std::move(table.error()));
        for (const Json& label : lib::array_field(*resource, "labelIds")) {
            if (label.is_string() && label.get_ref<const std::string&>().starts_with("Label_") &&
                !table->labels().contains(label.get<std::string>()))
                stale = true;
        }
    }
    if (stale) {
        if (auto loaded = co_await mail::load_labels(*this); !loaded)
            co_return source_failure(std::move(loaded.error()));
    }
    RemoteRef all_mail = lib::make_remote_ref(*this, mail::kAllMail);
    auto summary =
        co_await mail::parse_message_resource(*this, std::move(*resource), std::move(all_mail));
    if (!summary)
        co_return source_failure(std::move(summary.error()));
    auto raw = co_await fetch_raw(std::move(message));
    if (!raw)
        co_return source_failure(std::move(raw.error()));
    cp::FetchedMessage fetched;
    fetched.raw = std::move(*raw);
    fetched.received_at = summary->header.received_at;
    fetched.flags = summary->header.flags;
    fetched.keywords.assign(summary->header.keywords.begin(), summary->header.keywords.end());
    co_return fetched;
}

ProviderTask<cp::FetchedMessage> GmailProvider::fetch_flags_within(RemoteRef message,
                                                                   std::uint64_t limit) {
    if (auto checked = lib::check_resource_reference(*this, message); !checked)
        co_return source_failure(std::move(checked.error()));
    // The metadata read that gives its flags tells its size first; fetch_flags takes it lent.
    auto resource = co_await mail::lend_metadata(*this, message.remote_id);
    if (!resource)
        co_return source_failure(std::move(resource.error()));
    const auto size = resource->is_object() ? resource->find("sizeEstimate") : resource->end();
    if (size != resource->end() && size->is_number_unsigned() && size->get<std::uint64_t>() > limit)
        co_return source_failure(ProviderError::too_large(limit, size->get<std::uint64_t>()));
    co_return co_await fetch_flags(std::move(message));
}

ProviderTask<void> GmailProvider::empty_trash_recursively(RemoteRef trash) {
    if (auto checked = lib::check_resource_reference(*this, trash); !checked)
        co_return source_failure(std::move(checked.error()));
    if (trash.remote_id != "TRASH")
        co_return source_failure(ProviderError::auth(cp::AuthKind::PermissionDenied));
    if (auto granted = co_await transport::await_request(*transport_); !granted)
        co_return source_failure(std::move(granted.error()));
    std::set<std::string> seen;
    for (std::uint32_t passes = 0;; ++passes) {
        if (passes == kTrashPasses)
            co_return source_failure(ProviderError::protocol(kTrashUnbounded));
        // Always the first page: the previous pass's messages are gone.
        transport::QueryPairs query{{"labelIds", "TRASH"},
                                    {"includeSpamTrash", "true"},
                                    {"maxResults", std::to_string(kTrashPage)},
                                    {"fields", "messages(id),nextPageToken"}};
        std::vector<std::string> path{"messages"};
        auto answer = co_await transport::send_request(*transport_, GoogleApi::Gmail, "GET",
                                                       std::move(path), std::move(query));
        if (!answer)
            co_return source_failure(std::move(answer.error()));
        // Not a listing at all: nothing says Trash is empty.
        if (!answer->is_object())
            co_return source_incomplete();
        auto ids = page_ids(*answer, kTrashPage, kOversizedTrashPage);
        if (!ids)
            co_return source_failure(std::move(ids.error()));
        if (ids->empty()) {
            if (!lib::string_field(*answer, "nextPageToken").empty())
                co_return source_failure(ProviderError::protocol(kIncompleteTrash));
            co_return ProviderResult<void>{};
        }
        std::vector<RemoteRef> doomed;
        for (std::string& id : *ids) {
            // Deleted once already and listed again: the deletion did not hold.
            if (!seen.insert(id).second)
                co_return source_failure(ProviderError::conflict());
            doomed.push_back(lib::make_remote_ref(*this, id));
        }
        auto deleted = co_await mail::delete_permanently(*this, std::move(doomed));
        if (!deleted)
            co_return source_failure(std::move(deleted.error()));
    }
}

}  // namespace quillmere::gmail
