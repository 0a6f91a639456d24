/*
 * Rewrites a message row, and the thread it belongs to, from freshly parsed headers and a new body
 * digest. It runs on the caller's connection and touches only the messages and threads tables, so
 * blob references and search terms are not updated here.
 */
#include "quillmere/store/messages/messages.hpp"

namespace quillmere::store::messages {

StoreResult<void> replace_content(sqlite::Connection& c, std::int64_t message_id,
                                  const ReplacedContent& content,
                                  const contracts::provider::MessageHeader& parsed) {
    auto attachments = lib::attachments_to_json(parsed.attachments);
    if (!attachments)
        return std::unexpected(attachments.error());
    // Stays empty when the header carries no date; otherwise fractions are rounded down to whole
    // seconds.
    std::optional<std::int64_t> sent_at;
    if (parsed.sent_at)
        sent_at = static_cast<std::int64_t>(
            std::chrono::floor<std::chrono::seconds>(*parsed.sent_at).time_since_epoch().count());
    const sqlite::Bytes digest(content.digest.begin(), content.digest.end());
    // The digest is bound once as ?2 and fills both fingerprint and blob_hash, so the two cannot
    // differ after this call.
    auto n = sql::execute(
        c,
        "UPDATE messages SET fingerprint=?2,blob_hash=?2,message_id=?3,size=?4,received_at=?5,"
        "sent_at=?6,\n"
        "        from_json=?7,to_json=?8,cc_json=?9,bcc_json=?10,reply_to_json=?11,subject=?12,"
        "snippet=?13,\n"
        "        has_attachments=?14,attachments_json=?15,body_cached=1 WHERE id=?1",
        message_id, digest, parsed.message_id, static_cast<std::int64_t>(content.size),
        content.received_at, sent_at, mime::addresses_to_json(parsed.from),
        mime::addresses_to_json(parsed.to), mime::addresses_to_json(parsed.cc),
        mime::addresses_to_json(parsed.bcc), mime::addresses_to_json(parsed.reply_to),
        parsed.subject, parsed.snippet, parsed.has_attachments, *attachments);
    if (!n)
        return std::unexpected(n.error());
    // A missing row is not a replaced message.
    if (*n == 0)
        return std::unexpected(StoreError::not_found());
    // The thread is found through the message row. Its newest_at is set outright to this message's
    // time, not to the larger of the two.
    if (auto r = sql::execute(c,
                              "UPDATE threads SET subject_norm=?2,newest_at=?3 WHERE id=(SELECT "
                              "thread_id FROM messages WHERE id=?1)",
                              message_id, lib::unicode_lower(parsed.subject), content.received_at);
        !r)
        return std::unexpected(r.error());
    return {};
}

}  // namespace quillmere::store::messages
