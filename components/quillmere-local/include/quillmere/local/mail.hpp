#pragma once

// The mail side of the local provider: folders as the provider hands them out, the message
// header record, and the folder listing with its change list.

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "quillmere/contracts/provider/mail_records.hpp"
#include "quillmere/contracts/support/remote_folder.hpp"
#include "quillmere/store/folders.hpp"
#include "quillmere/store/messages/message_rows.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::local::mail {

using contracts::identity::RemoteRef;
using contracts::provider::MailDelta;
using contracts::provider::MessageHeader;
using contracts::provider::ProviderError;

// Messages are read in pages of this many.
inline constexpr std::uint32_t kPageSize = 500;
inline constexpr std::string_view kMailBaseKey = "local-mail-";

// The folder as a RemoteFolder; its parent's reference when the parent is among `folders`.
contracts::support::RemoteFolder folder_to_remote(const store::Folder& folder,
                                                  std::span<const store::Folder> folders);

// Every member copied from the stored message; `folder` as given, whatever the row names.
MessageHeader header_from_message(const store::StoredMessage& message, const RemoteRef& folder);

// The fingerprint (lower-case hexadecimal SHA-256) of the header's compact JSON form.
std::string item_to_json(const MessageHeader& header);

// The worker closure of sync_messages: every message the folder shows, read in pages inside
// one read transaction, with the change list against the snapshot `cursor` names.
std::expected<MailDelta, ProviderError> list_messages_delta(
    const store::Store& store, const RemoteRef& folder, const std::optional<std::string>& cursor);

}  // namespace quillmere::local::mail
