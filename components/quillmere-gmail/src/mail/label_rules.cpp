/*
 * Holds the rules for reading Gmail labels as mail folders and message flags, without sending
 * requests. label_entry_to_folder walks a label list with the caller's cursor, skips labels that
 * are not shown as folders and passes the others to label_to_folder, which takes name and role
 * from kFixedFolders where the id is known there. message_in_folder and flags_from_labels work
 * from a message's labelIds instead.
 */
#include <array>
#include <limits>

#include "quillmere/gmail/labels.hpp"
#include "quillmere/gmail/lib.hpp"
#include "unicode_text.hpp"

namespace quillmere::gmail::mail {

namespace {

struct FixedFolder {
    std::string_view id;
    std::string_view name;
    model::FolderRole role;
};

// Matched by exact id, and the name here wins over the label's own: SPAM is shown as "Junk". An id
// not in this table needs a name of its own and keeps the role RemoteFolder starts with.
constexpr std::array<FixedFolder, 8> kFixedFolders = {{
    {"INBOX", "Inbox", model::FolderRole::Inbox},
    {"DRAFT", "Drafts", model::FolderRole::Drafts},
    {"SENT", "Sent", model::FolderRole::Sent},
    {"SPAM", "Junk", model::FolderRole::Junk},
    {"TRASH", "Trash", model::FolderRole::Trash},
    {"STARRED", "Starred", model::FolderRole::Flagged},
    {"IMPORTANT", "Important", model::FolderRole::Important},
    {kAllMail, "All Mail", model::FolderRole::All},
}};

std::unexpected<ProviderError> label_incomplete() {
    return std::unexpected(ProviderError::protocol(lib::kIncompleteResponse));
}

// A non-negative integer saturated to 32 bits; 0 for anything else.
std::uint32_t count_member(const Json& label, std::string_view name) {
    const auto found = label.find(name);
    if (found == label.end() || !found->is_number_integer())
        return 0;
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        // 5000000000 comes out as 4294967295, where a plain cast would give 705032704.
        return value > std::numeric_limits<std::uint32_t>::max()
                   ? std::numeric_limits<std::uint32_t>::max()
                   : static_cast<std::uint32_t>(value);
    }
    const auto value = found->get<std::int64_t>();
    if (value < 0)
        return 0;
    return value > std::int64_t{std::numeric_limits<std::uint32_t>::max()}
               ? std::numeric_limits<std::uint32_t>::max()
               : static_cast<std::uint32_t>(value);
}

std::vector<std::string> label_ids(const Json& message) {
    std::vector<std::string> out;
    for (const Json& id : lib::array_field(message, "labelIds")) {
        if (id.is_string())
            out.push_back(id.get<std::string>());
    }
    return out;
}

bool has(const std::vector<std::string>& ids, std::string_view id) {
    return std::ranges::find(ids, id) != ids.end();
}

// UNREAD is a message state, which flags_from_labels reports through `seen`, and the CATEGORY_
// labels are Gmail's inbox tabs. Just the id is tested, so a user label that is merely named
// "CATEGORY_x" is still listed.
bool skipped_from_listing(const Json& label) {
    const std::string id = lib::string_field(label, "id");
    return id == "UNREAD" || id.starts_with("CATEGORY_");
}

}  // namespace

ProviderResult<support::RemoteFolder> label_to_folder(const Json& label,
                                                      const GmailProvider& provider) {
    auto id = lib::required_string_field(label, "id");
    if (!id)
        return std::unexpected(std::move(id.error()));
    support::RemoteFolder folder{lib::make_remote_ref(provider, *id)};
    const auto fixed = std::ranges::find(kFixedFolders, *id, &FixedFolder::id);
    if (fixed != kFixedFolders.end()) {
        folder.name = std::string(fixed->name);
        folder.role = fixed->role;
    } else {
        auto name = lib::required_string_field(label, "name");
        if (!name)
            return std::unexpected(std::move(name.error()));
        folder.name = std::move(*name);
    }
    folder.full_path = folder.name;
    folder.counts.total = count_member(label, "messagesTotal");
    folder.counts.unread = count_member(label, "messagesUnread");
    folder.is_subscribed = true;
    return folder;
}

ProviderResult<std::optional<support::RemoteFolder>> label_entry_to_folder(
    const std::vector<Json>& labels, std::size_t* next, const GmailProvider& provider) {
    while (*next < labels.size()) {
        // The cursor moves before the label is judged, so a skipped one is not met again. For
        // INBOX, UNREAD, Label_1 the first call returns Inbox with the cursor at 1, the second
        // returns Label_1 with it at 3, and the third returns an empty optional.
        const Json& label = labels[(*next)++];
        if (skipped_from_listing(label))
            continue;
        auto folder = label_to_folder(label, provider);
        if (!folder)
            return std::unexpected(std::move(folder.error()));
        return std::optional(std::move(*folder));
    }
    return std::optional<support::RemoteFolder>();
}

// A missing id is an error, since load_labels keys its table by it; the name is read without being
// required.
ProviderResult<std::pair<std::string, std::string>> label_id_and_name(const Json& label) {
    auto id = lib::required_string_field(label, "id");
    if (!id)
        return label_incomplete();
    return std::pair(std::move(*id), lib::string_field(label, "name"));
}

ProviderResult<void> validate_label_name(std::string_view name) {
    // The limit counts bytes, so "é" in UTF-8 uses two. A name of nothing but white space is
    // refused, but spaces around other text are not removed from it.
    if (name.size() > kMaxLabelNameBytes || trim_white_space(name).empty() || has_control(name))
        return std::unexpected(ProviderError::protocol(kInvalidLabelName));
    return {};
}

// Trash and spam hide a message from other folders: one labelled INBOX and TRASH is in TRASH and
// kAnyMail, but not in INBOX or kAllMail. kAnyMail and kAllMail are tested by name because they
// are decided without looking for them among the ids.
bool message_in_folder(const Json& message, std::string_view folder_id) {
    const auto ids = label_ids(message);
    const bool trash = has(ids, "TRASH");
    const bool spam = has(ids, "SPAM");
    if (folder_id == kAnyMail)
        return true;
    if (folder_id == kAllMail)
        return !trash && !spam;
    if (folder_id == "TRASH")
        return trash;
    if (folder_id == "SPAM")
        return spam;
    return has(ids, folder_id) && !trash && !spam;
}

model::Flags flags_from_labels(const Json& message) {
    const auto ids = label_ids(message);
    model::Flags flags;
    // Gmail marks what is unread, so `seen` is the absence of a label, and a message without
    // labels counts as seen.
    flags.seen = !has(ids, "UNREAD");
    flags.flagged = has(ids, "STARRED");
    flags.draft = has(ids, "DRAFT");
    flags.deleted = has(ids, "TRASH");
    flags.junk = has(ids, "SPAM");
    return flags;
}

}  // namespace quillmere::gmail::mail
