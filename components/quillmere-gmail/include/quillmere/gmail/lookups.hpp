#pragma once

// The read-only look-ups of the mail interface over Gmail: headers of given messages, the
// recent Inbox preview, reconciliation of known messages and server search, with the small
// steps that turn list entries into ids or references.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/model/sync_window.hpp"
#include "quillmere/gmail/gmail_provider.hpp"

namespace quillmere::gmail::mail {

inline constexpr std::string_view kInvalidReconcileBatch = "Invalid Gmail reconciliation batch";
inline constexpr std::string_view kInvalidReconcileIdentity =
    "Invalid Gmail reconciliation identity";
inline constexpr std::string_view kGmailPush = "Gmail push requires a server subscription";
inline constexpr std::uint32_t kMaxPreview = 100;
inline constexpr std::size_t kMaxReconcile = 200;
inline constexpr std::uint32_t kMaxSearchResults = 1000;

struct SearchQuery {
    // Handed to Gmail as the user wrote it, grouped so it only narrows the folder.
    std::string text{};
    // None means All Mail.
    std::vector<std::string> folders{};
    std::uint32_t offset = 0;
    std::uint32_t limit = 0;
};

// One reconciled identity: a summary per given folder holding it, none when Gmail lacks it.
struct Reconciled {
    std::string identity{};
    std::vector<cp::MessageHeader> summaries{};
};

// The ids of at most `limit` list entries; Protocol "Incomplete Google response" for an entry
// without a non-empty text id.
ProviderResult<std::vector<std::string>> preview_message_id(std::span<const Json> entries,
                                                            std::size_t limit);
// A reference of the provider's account for every list entry.
ProviderResult<std::vector<RemoteRef>> inventory_entry_id(const GmailProvider& provider,
                                                          std::span<const Json> entries);
// A summary for each of `folders` that holds the message, in their order.
ProviderTask<std::vector<cp::MessageHeader>> parse_message_if_in_folder(
    const GmailProvider& provider, const Json& message, const std::vector<RemoteRef>& folders);

// The summaries of the ids that are in the folder, in the ids' order; ids Gmail no longer has
// are passed over. A lookup of one message asked `lent` takes its metadata from the provider's
// memo (mail::lend_metadata).
ProviderTask<std::vector<cp::MessageHeader>> fetch_headers(const GmailProvider& provider,
                                                           RemoteRef folder,
                                                           std::vector<std::string> ids,
                                                           bool lent = false);
// The newest messages of the folder, one listing page of at most 100; a Days window asks only
// for mail after `now` less its days.
ProviderTask<std::vector<cp::MessageHeader>> recent_inbox_preview(const GmailProvider& provider,
                                                                  RemoteRef folder,
                                                                  std::uint32_t limit,
                                                                  model::SyncWindow window,
                                                                  model::Timestamp now);
// At most 200 distinct identities (Gmail message ids); a known message in none of the folders
// is a Conflict. One identity asked `lent` takes its metadata from the provider's memo
// (mail::lend_metadata).
ProviderTask<std::vector<Reconciled>> reconcile_messages(const GmailProvider& provider,
                                                         std::vector<std::string> identities,
                                                         std::vector<RemoteRef> folders,
                                                         bool lent = false);
// Each listed id once (folder order, then Gmail's), then `offset` skipped and at most
// min(limit, 1000) kept.
ProviderTask<std::vector<RemoteRef>> search(const GmailProvider& provider, SearchQuery query);

}  // namespace quillmere::gmail::mail
