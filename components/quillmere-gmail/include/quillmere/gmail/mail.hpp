#pragma once

// Gmail message reads shared by the mail operations.

#include <span>
#include <string>
#include <string_view>

#include "quillmere/gmail/gmail_provider.hpp"

namespace quillmere::gmail::mail {

inline constexpr std::string_view kInvalidMimeEncoding = "Invalid Gmail MIME encoding";

// GET messages/{id} with `format` ("raw", "metadata", ...); "metadata" asks for the twelve
// headers the readers use. The message resource, or the transport's error (NotFound for a
// message Gmail does not have).
ProviderTask<Json> fetch_metadata(const GmailProvider& provider, std::string message_id,
                                  std::string format);
// The "metadata" resource of a message as the provider's memo keeps it from a read moments ago,
// or as known from an earlier read the mailbox history since vouches for, else read now and
// kept (see MetadataMemo).
ProviderTask<Json> lend_metadata(const GmailProvider& provider, const std::string& message_id);

// A listing begins at the mailbox's history id `history`: what is known of messages (the state
// store's record, loaded once) is looked at against the history since, so that what it names
// is read again and the rest answers without a read. A history no longer kept, one behind what
// is known, or a look that fails leaves nothing known (the failure is returned).
ProviderTask<void> carry_known(const GmailProvider& provider, const std::string& history);
// A look at the history for what is known of the message, unless a look since vouched for it.
ProviderTask<void> vouch_again(const GmailProvider& provider, const std::string& message_id);
// What is known of messages into the state store, for the next run; nothing when it is as
// stored.
ProviderTask<void> keep_known(const GmailProvider& provider);

// What names the message to the user: from the memo's resource when a read moments ago kept
// one, else from a metadata read of its Subject, From and Date alone. Nothing for a message
// Gmail does not have or whose headers cannot be read.
ProviderTask<std::optional<cp::ListedMessage>> describe_message(const GmailProvider& provider,
                                                                std::string message_id);

// Gmail's raw form: "=" at the end dropped, then strict unpadded base64url (no "+", "/" or "=",
// no stray bits in the last character). Protocol kInvalidMimeEncoding otherwise.
ProviderResult<support::Bytes> decode_raw(std::string_view text);
// The bytes as Gmail's `raw` takes them: base64url without padding.
std::string encode_raw(std::span<const std::uint8_t> bytes);

}  // namespace quillmere::gmail::mail
