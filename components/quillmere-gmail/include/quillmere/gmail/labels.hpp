#pragma once

// Gmail labels standing in for folders, keywords and flags: the pure rules that map label and
// message resources, and the label routines (the account's label table, label look-ups,
// creation and label changes on many messages) that the folder, keyword and copy operations
// rest on.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/gmail/gmail_provider.hpp"

namespace quillmere::gmail::mail {

// Folder ids of this system that Gmail does not know: never sent as a label id.
inline constexpr std::string_view kAllMail = "quillmere:all";  // outside Trash and Spam
inline constexpr std::string_view kAnyMail = "quillmere:any";  // every message
inline constexpr std::string_view kAnsweredLabel = "Quillmere/Answered";
inline constexpr std::string_view kForwardedLabel = "Quillmere/Forwarded";

inline constexpr std::string_view kInvalidLabelName = "Enter a Gmail label name of 1 to 225 bytes";
inline constexpr std::string_view kTooManyLabels = "Too many Gmail labels";
inline constexpr std::string_view kChangingAllMail = "Changing the All Mail folder";
inline constexpr std::string_view kChangingSystemFolder = "Changing a Gmail system folder";
inline constexpr std::string_view kCopyingToAllMail = "Copying to All Mail";
inline constexpr std::string_view kMoveNeedsSource =
    "Gmail moves require an explicit source folder";
inline constexpr std::string_view kMovingToAnyMail = "Moving to the whole Gmail mailbox";
inline constexpr std::size_t kMaxLabelNameBytes = 225;
inline constexpr std::size_t kMaxEnsuredLabels = 100;
inline constexpr std::size_t kBatchModifyIds = 1000;

// ---- pure rules ----

// One label resource as a folder: fixed names and roles for Gmail's own folders, the label's
// name otherwise; counts saturated at 2^32 - 1, 0 when not a non-negative integer.
ProviderResult<support::RemoteFolder> label_to_folder(const Json& label,
                                                      const GmailProvider& provider);
// The next listed folder from `labels` starting at `*next` (advanced past what it used):
// UNREAD and CATEGORY_* labels are passed over. None when the list is used up.
ProviderResult<std::optional<support::RemoteFolder>> label_entry_to_folder(
    const std::vector<Json>& labels, std::size_t* next, const GmailProvider& provider);
// The label table's entry of one label resource: its non-empty id and its name (empty when
// missing or not a text).
ProviderResult<std::pair<std::string, std::string>> label_id_and_name(const Json& label);
// 1 to 225 bytes, not blank, no C0 or C1 control characters.
ProviderResult<void> validate_label_name(std::string_view name);
// Whether the message counts as lying in the folder (label id or pseudo-label).
bool message_in_folder(const Json& message, std::string_view folder_id);
// The flags its labels carry; answered and forwarded are left false here.
model::Flags flags_from_labels(const Json& message);

// Labels to add and to remove, in order.
struct LabelChange {
    std::vector<std::string> add;
    std::vector<std::string> remove;

    friend bool operator==(const LabelChange&, const LabelChange&) = default;
};
// A move of messages from one folder to another. The pseudo-label of the whole mailbox is never
// named: as a source it removes nothing.
LabelChange move_labels(std::string_view source, std::string_view target);
// The system labels of a flag change, in the patch's order: seen, flagged, deleted, junk.
LabelChange flag_labels(const model::FlagsPatch& patch);

// ---- label routines ----

// Reads every label and replaces the provider's label table; the label resources, in order.
ProviderTask<std::vector<Json>> load_labels(const GmailProvider& provider);
// The user label a folder change addresses; All Mail and Gmail's own labels are refused.
ProviderTask<Json> fetch_label(const GmailProvider& provider, RemoteRef folder);
// The ids of the user labels carrying `names` (by name or id), in order; a name without one is
// created when `create` is set and passed over otherwise.
ProviderTask<std::vector<std::string>> ensure_labels(const GmailProvider& provider,
                                                     std::vector<std::string> names, bool create);
// Adds and removes labels on the messages, 1,000 messages per request. Nothing is sent when
// there are no messages or nothing to add or remove.
ProviderTask<void> modify_labels(const GmailProvider& provider, std::vector<RemoteRef> messages,
                                 std::vector<std::string> add, std::vector<std::string> remove);

}  // namespace quillmere::gmail::mail
