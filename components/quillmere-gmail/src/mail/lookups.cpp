/*
 * Lists the message ids of a folder, looks for a stored message with a given SHA-256 digest, and
 * deletes messages for good once they are seen to be in Trash. The copy lookup is built on the
 * listing: a search by Message-ID, or a scan of the folder, names candidates, and their raw bytes
 * decide. Search text is vetted before it joins a Gmail query.
 */
#include <algorithm>

#include "quillmere/gmail/labels.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/gmail/messages.hpp"
#include "unicode_text.hpp"

namespace quillmere::gmail::mail {

namespace {

using transport::GoogleApi;

constexpr std::string_view kSelectMessages = "Select between 1 and 256 messages";
constexpr std::size_t kMaxPermanentDeletions = 256;

// The id goes unquoted after `rfc822msgid:`, so the alphabet leaves out spaces, quotes, brackets
// and braces, which could end the term or start another. An id such as `a/b@host` fails for its
// slash, and find_existing_copy then has no search term.
bool safe_message_id(std::string_view id) {
    return std::ranges::all_of(id, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '-' || c == '.' || c == '@' || c == '_';
    });
}

// Brackets and braces nest and close, quotation marks pair; inside quotation marks anything
// goes. A text that fails this could reach past the folder clause it is put beside.
bool balanced(std::string_view text) {
    std::string open;
    bool quoted = false;
    for (const char c : text) {
        if (c == '"') {
            quoted = !quoted;
        } else if (quoted) {
            continue;
        } else if (c == '(' || c == '{') {
            open.push_back(c);
        } else if (c == ')' || c == '}') {
            // `a) OR (b` stops here, as its first `)` finds nothing open; put in a group it would
            // have become `(a) OR (b)`, with the second half outside the group. `(a}` fails
            // because the innermost opener must be of the same kind.
            if (open.empty() || open.back() != (c == ')' ? '(' : '{'))
                return false;
            open.pop_back();
        }
    }
    // An unpaired quotation mark would swallow the `)` that list_message_ids appends.
    return !quoted && open.empty();
}

}  // namespace

ProviderTask<std::vector<std::string>> list_message_ids(const GmailProvider& provider,
                                                        RemoteRef folder,
                                                        std::optional<std::string> search) {
    if (auto checked = lib::check_resource_reference(provider, folder); !checked)
        co_return std::unexpected(std::move(checked.error()));
    if (search && !balanced(*search))
        co_return std::unexpected(ProviderError::protocol(kInvalidSearchText));
    // Spam and Trash are let in here and kept out by the text clause instead, so the same
    // parameters also serve the folders that must show them.
    transport::QueryPairs query{{"maxResults", "500"}, {"includeSpamTrash", "true"}};
    const std::string& id = folder.remote_id;
    std::string text;
    if (id == kAllMail) {
        text = kOutsideTrashAndSpam;
    } else if (id == kAnyMail) {
    } else {
        query.emplace_back("labelIds", id);
        if (id != "SPAM" && id != "TRASH")
            text = kOutsideTrashAndSpam;
    }
    // The user's text only narrows: grouped, it cannot reach past the folder clause.
    if (search && !trim_white_space(*search).empty()) {
        text += " (";
        text += *search;
        text += ')';
    }
    // For SPAM and the search `invoice` the text is ` (invoice)`, trimmed to `(invoice)`. For
    // kAnyMail without a search nothing is left, and `q` is not sent.
    const std::string_view trimmed = trim_white_space(text);
    if (!trimmed.empty())
        query.emplace_back("q", std::string(trimmed));
    std::vector<std::string> path{"messages"};
    auto entries = co_await transport::list_collection(
        provider.transport(), GoogleApi::Gmail, std::move(path), std::move(query), "messages");
    if (!entries)
        co_return std::unexpected(std::move(entries.error()));
    std::vector<std::string> ids;
    ids.reserve(entries->size());
    for (const Json& entry : *entries) {
        auto entry_id = lib::required_string_field(entry, "id");
        if (!entry_id)
            co_return std::unexpected(ProviderError::protocol(lib::kIncompleteResponse));
        ids.push_back(std::move(*entry_id));
    }
    co_return ids;
}

ProviderTask<std::optional<RemoteRef>> find_existing_copy(GmailProvider& provider, RemoteRef folder,
                                                          support::Bytes raw,
                                                          support::Digest digest, bool scan) {
    model::MessageMeta meta;
    meta.received_at = std::chrono::time_point_cast<contracts::json::UtcNanoseconds>(
        std::chrono::system_clock::now());
    auto parsed = mime::parse_message(raw, folder, meta);
    if (!parsed)
        co_return std::unexpected(std::move(parsed.error()));
    std::optional<std::string> search;
    if (parsed->header.message_id && safe_message_id(*parsed->header.message_id))
        search = "rfc822msgid:" + *parsed->header.message_id;
    // With no usable Message-ID and no leave to scan, the answer is empty without any listing, so
    // an empty result does not prove that the folder holds no copy.
    if (!search && !scan)
        co_return std::optional<RemoteRef>();
    // Without a search term each message listed in the folder is a candidate, fetched one at a
    // time until one matches.
    auto candidates = co_await list_message_ids(provider, std::move(folder), std::move(search));
    if (!candidates)
        co_return std::unexpected(std::move(candidates.error()));
    for (const std::string& id : *candidates) {
        RemoteRef candidate = lib::make_remote_ref(provider, id);
        auto bytes = co_await provider.fetch_raw(candidate);
        if (!bytes)
            co_return std::unexpected(std::move(bytes.error()));
        // Different messages can carry the same Message-ID, so only the digest of the raw bytes
        // settles a match.
        if (contracts::support::sha256(*bytes) == digest)
            co_return std::optional(std::move(candidate));
    }
    co_return std::optional<RemoteRef>();
}

ProviderTask<void> delete_permanently(const GmailProvider& provider,
                                      std::vector<RemoteRef> messages) {
    if (messages.empty() || messages.size() > kMaxPermanentDeletions)
        co_return std::unexpected(ProviderError::protocol(kSelectMessages));
    if (auto granted = co_await transport::await_request(provider.transport()); !granted)
        co_return std::unexpected(std::move(granted.error()));
    // A local of the coroutine, so it is held from here through both the Trash check and the
    // deletions. The wait above comes first and does not hold it.
    auto permit = co_await transport::acquire_request_permit(provider.write_lock());
    for (const RemoteRef& message : messages) {
        if (auto checked = lib::check_resource_reference(provider, message); !checked)
            co_return std::unexpected(std::move(checked.error()));
        provider.metadata_memo().forget(message.remote_id);
    }
    // Every message is proven to be in Trash before the first is deleted.
    std::vector<std::string> doomed;
    for (const RemoteRef& message : messages) {
        std::vector<std::string> path{"messages", message.remote_id};
        transport::QueryPairs query{{"format", "minimal"}, {"fields", "id,labelIds"}};
        auto read = co_await transport::send_request(provider.transport(), GoogleApi::Gmail, "GET",
                                                     std::move(path), std::move(query));
        // A message that is already gone needs no deletion; it is left out of `doomed` and does
        // not fail the batch.
        if (!read && read.error().kind() == ProviderError::Kind::NotFound)
            continue;
        if (!read)
            co_return std::unexpected(std::move(read.error()));
        auto id = lib::required_string_field(*read, "id");
        if (!id)
            co_return std::unexpected(ProviderError::protocol(lib::kIncompleteResponse));
        const auto labels = lib::array_field(*read, "labelIds");
        if (*id != message.remote_id || std::ranges::find(labels, Json("TRASH")) == labels.end())
            co_return std::unexpected(ProviderError::conflict());
        doomed.push_back(std::move(*id));
    }
    // Deletions run one by one and are not undone: if the third of five fails, the first two stay
    // deleted and the last two are not tried.
    for (std::string& id : doomed) {
        std::vector<std::string> path{"messages", std::move(id)};
        auto gone = co_await transport::send_request(provider.transport(), GoogleApi::Gmail,
                                                     "DELETE", std::move(path), {});
        if (!gone && gone.error().kind() != ProviderError::Kind::NotFound)
            co_return std::unexpected(std::move(gone.error()));
    }
    co_return ProviderResult<void>{};
}

}  // namespace quillmere::gmail::mail
