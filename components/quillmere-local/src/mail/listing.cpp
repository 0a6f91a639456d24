/*
 * Turns stored folders and messages into the provider's form and works out what changed in a
 * folder since a cursor. For a delta, the visible messages are read in one transaction, and each
 * header is reduced to a digest of its JSON text. The pairs of remote id and digest go to
 * snapshot_delta, whose lists of created and updated keys then select which headers to return and
 * in what form. Keys and digests must be built the same way on each run, or unchanged messages
 * would look different.
 */
#include <algorithm>

#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/json/writer.hpp"
#include "quillmere/contracts/model/mail_codecs.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/local/history.hpp"
#include "quillmere/local/lib.hpp"
#include "quillmere/local/mail.hpp"
#include "quillmere/store/messages/messages.hpp"

namespace quillmere::local::mail {

namespace json = contracts::json;

// The parent is looked up by row id in the given span. If a folder's parent_id is 5 and the span
// has no row 5, the result has no parent, just like a top-level folder, and no error is raised.
contracts::support::RemoteFolder folder_to_remote(const store::Folder& folder,
                                                  std::span<const store::Folder> folders) {
    std::optional<RemoteRef> parent;
    if (folder.parent_id) {
        const auto found = std::ranges::find(folders, *folder.parent_id, &store::Folder::id);
        if (found != folders.end())
            parent = found->remote;
    }
    return contracts::support::RemoteFolder{
        .remote = folder.remote,
        .parent = std::move(parent),
        .name = folder.name,
        .full_path = folder.full_path,
        .role = folder.role,
        .counts = {.total = folder.total_count, .unread = folder.unread_count},
        .is_subscribed = folder.is_subscribed};
}

// The folder reference is the caller's and is not compared with the row. A message without a
// remote reference gets one made of its account and its row id as text, so there is still a key to
// sync by. A missing thread becomes an empty string.
MessageHeader header_from_message(const store::StoredMessage& message, const RemoteRef& folder) {
    return MessageHeader{
        .remote = message.remote.value_or(
            RemoteRef{message.account_id, message.id.to_string(), std::nullopt}),
        .folder = folder,
        .message_id = message.message_id,
        .thread_id = message.thread_id ? message.thread_id->to_string() : std::string{},
        .size = message.size,
        .received_at = message.received_at,
        .sent_at = message.sent_at,
        .from = message.from,
        .to = message.to,
        .cc = message.cc,
        .bcc = message.bcc,
        .reply_to = message.reply_to,
        .subject = message.subject,
        .snippet = message.snippet,
        .flags = message.flags,
        .keywords = message.keywords,
        .importance = static_cast<std::uint8_t>(message.importance),
        .has_attachments = message.has_attachments,
        .attachments = message.attachments};
}

namespace {

// The position is the stored importance value, so the order must not change: 0 is Low, 1 is
// Normal, 2 is High.
constexpr std::string_view kImportance[] = {"Low", "Normal", "High"};

// Writes the comma before the pair, which is why the first member of an object must pass first as
// true. The name is not escaped, so it must be plain text that needs no escaping.
void append_flag(std::string& out, std::string_view name, bool value, bool first = false) {
    if (!first)
        out += ',';
    out += '"';
    out += name;
    out += "\":";
    out += value ? "true" : "false";
}

}  // namespace

// Returns the hex SHA-256 digest of the JSON text, not the text itself. Field order, spelling and
// the null cases are all part of the digest: altering any of them gives a different value for
// messages that did not change.
std::string item_to_json(const MessageHeader& h) {
    std::string out = "{\"remote\":";
    lib::append_remote_ref(out, h.remote);
    out += ",\"folder\":";
    lib::append_remote_ref(out, h.folder);
    out += ",\"message_id\":";
    if (h.message_id)
        json::append_string(out, *h.message_id);
    else
        out += "null";
    out += ",\"thread_id\":";
    json::append_string(out, h.thread_id);
    out += ",\"size\":";
    out += std::to_string(h.size);
    out += ",\"received_at\":\"";
    json::append_rfc3339(out, h.received_at);
    out += "\",\"sent_at\":";
    if (h.sent_at) {
        out += '"';
        json::append_rfc3339(out, *h.sent_at);
        out += '"';
    } else {
        out += "null";
    }
    // The pointers refer into h and are used within this call. The array fixes the order in which
    // the address lists enter the digest.
    const std::pair<std::string_view, const std::vector<contracts::model::Address>*> lists[] = {
        {"from", &h.from},
        {"to", &h.to},
        {"cc", &h.cc},
        {"bcc", &h.bcc},
        {"reply_to", &h.reply_to}};
    for (const auto& [name, list] : lists) {
        out += ",\"";
        out += name;
        out += "\":";
        contracts::model::write_address_array(out, *list);
    }
    out += ",\"subject\":";
    json::append_string(out, h.subject);
    out += ",\"snippet\":";
    json::append_string(out, h.snippet);
    out += ",\"flags\":{";
    append_flag(out, "seen", h.flags.seen, true);
    append_flag(out, "flagged", h.flags.flagged);
    append_flag(out, "answered", h.flags.answered);
    append_flag(out, "forwarded", h.flags.forwarded);
    append_flag(out, "draft", h.flags.draft);
    append_flag(out, "deleted", h.flags.deleted);
    append_flag(out, "junk", h.flags.junk);
    out += "},\"keywords\":";
    // The copy gives write_string_array the vector it takes; the order is that of the header's own
    // container.
    const std::vector<std::string> keywords(h.keywords.begin(), h.keywords.end());
    contracts::model::write_string_array(out, keywords);
    out += ",\"importance\":\"";
    // A value outside the table falls back to Normal: 2 gives High, while 7 uses index 1.
    out += kImportance[h.importance < 3 ? h.importance : 1];
    out += "\"";
    // The flags object is closed by now, so this pair belongs to the outer object and needs its
    // leading comma.
    append_flag(out, "has_attachments", h.has_attachments);
    out += ",\"attachments\":";
    contracts::model::write_attachment_array(out, h.attachments);
    out += '}';
    return contracts::support::hex_encode_digest(contracts::support::sha256(out));
}

namespace {

// Every visible message of the folder, newest first, from one read transaction: a message
// moved between two pages is neither missed nor seen twice.
store::StoreResult<std::vector<store::StoredMessage>> read_folder(const store::Store& store,
                                                                  std::int64_t folder_id) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(std::move(reader.error()));
    auto& c = reader->connection();
    auto transaction = store::sqlite::Transaction::begin(c);
    if (!transaction)
        return std::unexpected(store::StoreError::sql(std::move(transaction.error())));
    std::vector<store::StoredMessage> messages;
    std::uint32_t total = 0;
    do {
        // The number of messages read so far is the offset of the next page. With five messages
        // and pages of two, the offsets are 0, 2 and 4.
        auto page = store::messages::list_messages_page(
            c, folder_id, std::nullopt, static_cast<std::uint32_t>(messages.size()), kPageSize);
        if (!page)
            return std::unexpected(std::move(page.error()));
        total = page->total;
        // An empty page ends the loop even if the total promises more; otherwise the offset would
        // stand still and the loop would not end.
        if (page->messages.empty())
            break;
        for (auto& message : page->messages)
            messages.push_back(std::move(message));
    } while (messages.size() < total);
    if (auto done = transaction->commit(); !done)
        return std::unexpected(store::StoreError::sql(std::move(done.error())));
    return messages;
}

}  // namespace

std::expected<MailDelta, ProviderError> list_messages_delta(
    const store::Store& store, const RemoteRef& folder, const std::optional<std::string>& cursor) {
    auto found = store::folders::folder_by_remote_id(store, folder);
    if (!found)
        return std::unexpected(lib::storage_error(std::move(found.error())));
    auto messages = read_folder(store, found->id.value());
    if (!messages)
        return std::unexpected(lib::storage_error(std::move(messages.error())));

    // Both lists are filled in step and use the same remote id as key, so the keys returned by
    // snapshot_delta can be matched to the entries.
    std::vector<lib::Entry<MessageHeader>> entries;
    std::vector<std::pair<std::string, std::string>> prints;
    entries.reserve(messages->size());
    prints.reserve(messages->size());
    for (const auto& message : *messages) {
        MessageHeader header = header_from_message(message, folder);
        // The digest is taken before the header is moved on the next line. There, the braces
        // evaluate left to right, so the key is copied before the move.
        prints.emplace_back(header.remote.remote_id, item_to_json(header));
        entries.push_back({header.remote.remote_id, std::move(header)});
    }
    messages->clear();

    // The row id in the key keeps one folder's base apart from another's.
    const std::string base_key = std::string(kMailBaseKey) + found->id.to_string();
    auto delta = lib::snapshot_delta(store, base_key, cursor, prints);
    if (!delta)
        return std::unexpected(std::move(delta.error()));

    MailDelta out;
    // The lists are sorted; a binary search keeps large folders linear in their size.
    const auto listed = [](const std::vector<std::string>& keys, const std::string& key) {
        return std::binary_search(keys.begin(), keys.end(), key);
    };
    // The result follows the order of the listing. If created holds "c" and updated holds "b",
    // entries c, b and d give one full header, one update with just reference, keywords and flags,
    // and nothing for d, which did not change.
    for (const auto& entry : entries) {
        if (listed(delta->created, entry.key))
            out.envelopes.push_back(entry.item);
        else if (listed(delta->updated, entry.key))
            out.updates.push_back(
                {.remote = entry.item.remote,
                 .keywords = {entry.item.keywords.begin(), entry.item.keywords.end()},
                 .flags = entry.item.flags});
    }
    out.removals = std::move(delta->deleted);
    out.checkpoint = std::move(delta->cursor);
    return out;
}

}  // namespace quillmere::local::mail
