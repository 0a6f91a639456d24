#include <set>

#include "quillmere/gmail/labels.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/gmail/lookups.hpp"
#include "quillmere/gmail/mail.hpp"
#include "quillmere/gmail/messages.hpp"

// What a migration out of Gmail reads, and the emptying of Trash.

namespace quillmere::gmail {

namespace {

using transport::GoogleApi;

constexpr std::string_view kPageTooLarge = "Migration page exceeds requested size";
constexpr std::string_view kInvalidCursor = "Invalid migration cursor";
constexpr std::string_view kOversizedTrashPage = "Oversized Google Trash page";
constexpr std::string_view kIncompleteTrash = "Incomplete Google Trash inventory";
constexpr std::string_view kTrashUnbounded =
    "Google Trash emptying exceeded its bounded inventory; synchronize and retry";
constexpr std::size_t kInventoryPage = 200;
constexpr std::size_t kTrashPage = 100;
constexpr std::uint32_t kTrashPasses = 1000;

std::unexpected<ProviderError> source_failure(ProviderError error) {
    return std::unexpected(std::move(error));
}

std::unexpected<ProviderError> source_incomplete() {
    return source_failure(ProviderError::protocol(lib::kIncompleteResponse));
}

// The page token of a cursor of `folder_id`; none for anything else.
std::optional<std::string> cursor_token(std::string_view cursor, std::string_view folder_id) {
    // JSON's own white space around the array is allowed.
    const auto first = cursor.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return std::nullopt;
    cursor = cursor.substr(first, cursor.find_last_not_of(" \t\r\n") - first + 1);
    auto parsed = contracts::json::parse_value(cursor);
    if (!parsed || !parsed->is_array() || parsed->size() != 2 || !(*parsed)[0].is_string() ||
        !(*parsed)[1].is_string() || (*parsed)[0].get_ref<const std::string&>() != folder_id)
        return std::nullopt;
    return (*parsed)[1].get<std::string>();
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

}  // namespace

ProviderTask<cp::MigrationPage> GmailProvider::migration_inventory(
    RemoteRef folder, std::optional<std::string> cursor) {
    if (auto checked = lib::check_resource_reference(*this, folder); !checked)
        co_return source_failure(std::move(checked.error()));
    std::optional<std::string> token;
    if (cursor) {
        token = cursor_token(*cursor, folder.remote_id);
        if (!token)
            co_return source_failure(ProviderError::conflict());
    }
    const std::string& id = folder.remote_id;
    transport::QueryPairs query{{"maxResults", std::to_string(kInventoryPage)},
                                {"includeSpamTrash", "true"}};
    if (id != mail::kAllMail)
        query.emplace_back("labelIds", id);
    // includeSpamTrash lists Spam and Trash too: only their own folders keep them.
    if (id != "TRASH" && id != "SPAM")
        query.emplace_back("q", std::string(mail::kOutsideTrashAndSpam));
    if (token)
        query.emplace_back("pageToken", std::move(*token));
    std::vector<std::string> path{"messages"};
    auto answer = co_await transport::send_request(*transport_, GoogleApi::Gmail, "GET",
                                                   std::move(path), std::move(query));
    if (!answer)
        co_return source_failure(std::move(answer.error()));
    const auto entries = lib::array_elements(*answer, "messages");
    if (entries.size() > kInventoryPage)
        co_return source_failure(ProviderError::protocol(kPageTooLarge));
    auto items = mail::inventory_entry_id(*this, entries);
    if (!items)
        co_return source_failure(std::move(items.error()));
    cp::MigrationPage page;
    page.items = std::move(*items);
    const std::string next = lib::string_field(*answer, "nextPageToken");
    if (!next.empty()) {
        page.next = mail::format_migration_cursor(id, next);
        if (cursor_token(*page.next, id) != next)
            co_return source_failure(ProviderError::protocol(kInvalidCursor));
    }
    co_return page;
}

ProviderTask<cp::FetchedMessage> GmailProvider::fetch_flags(RemoteRef message) {
    if (auto checked = lib::check_resource_reference(*this, message); !checked)
        co_return source_failure(std::move(checked.error()));
    auto resource = co_await mail::fetch_metadata(*this, message.remote_id, "metadata");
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
