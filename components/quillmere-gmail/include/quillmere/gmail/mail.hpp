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
// else read now and kept (see MetadataMemo).
ProviderTask<Json> lend_metadata(const GmailProvider& provider, const std::string& message_id);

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
