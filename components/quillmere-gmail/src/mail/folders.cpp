/*
 * Lists Gmail labels as folders and carries out folder and keyword actions as label requests.
 * Listing reads the label list, then each listed label's counts from label_memo_ or from Gmail,
 * and adds All Mail at the end. Renaming, deleting and nesting under a parent first go through
 * mail::fetch_label, which refuses All Mail and labels that are not the user's own. Keywords and
 * copies come down to mail::modify_labels on the messages.
 */
#include "quillmere/gmail/labels.hpp"
#include "quillmere/gmail/lib.hpp"
#include "unicode_text.hpp"

// Labels presented as folders, and folder actions as label actions.

namespace quillmere::gmail {

namespace {

using transport::GoogleApi;

std::unexpected<ProviderError> folder_failure(ProviderError error) {
    return std::unexpected(std::move(error));
}

}  // namespace

ProviderTask<std::vector<support::RemoteFolder>> GmailProvider::list_folders() {
    // A write since the last listing may have changed any label's counts.
    const std::uint64_t writes = transport_->writes();
    // exchange stores the new count as it returns the old one, so the next listing keeps the memo
    // unless another write has happened in between.
    if (label_writes_.exchange(writes) != writes)
        label_memo_.forget_all();
    auto labels = co_await mail::load_labels(*this);
    if (!labels)
        co_return folder_failure(std::move(labels.error()));
    std::vector<support::RemoteFolder> folders;
    std::size_t next = 0;
    for (;;) {
        // `next` has already moved past this label and any skipped before it, so the `continue`
        // below goes on to the following label. An empty optional marks the end of the list.
        auto folder = mail::label_entry_to_folder(*labels, &next, *this);
        if (!folder)
            co_return folder_failure(std::move(folder.error()));
        if (!*folder)
            break;
        // The label list carries no counts; only a label's own read has them, and a listing
        // moments ago read them already.
        const std::string& id = (*folder)->remote.remote_id;
        ProviderResult<Json> counted;
        if (auto kept = label_memo_.find(id, transport_->clock().now())) {
            counted = std::move(*kept);
        } else {
            std::vector<std::string> path{"labels", id};
            counted = co_await transport::send_request(*transport_, GoogleApi::Gmail, "GET",
                                                       std::move(path), {});
            // A failed read is not kept, so the next listing asks Gmail again.
            if (counted)
                label_memo_.keep(id, *counted, transport_->clock().now());
        }
        // Gone since the list was read: no longer a folder.
        if (!counted && counted.error().kind() == ProviderError::Kind::NotFound)
            continue;
        if (!counted)
            co_return folder_failure(std::move(counted.error()));
        Json label = *counted;
        if (label.is_object()) {
            // The id and name from the list are put in so that label_to_folder cannot fail for
            // want of them. Just the counts are taken from its result; if it fails all the same,
            // the folder stays listed with the counts it had.
            label["id"] = (*folder)->remote.remote_id;
            label["name"] = (*folder)->name;
            if (auto with_counts = mail::label_to_folder(label, *this); with_counts)
                (*folder)->counts = with_counts->counts;
        }
        folders.push_back(std::move(**folder));
    }
    // All Mail is not a label in Gmail's list, so an entry is made up for it. Without
    // messagesTotal and messagesUnread, its counts come out as 0.
    const Json all{{"id", mail::kAllMail}, {"name", "All Mail"}};
    auto all_mail = mail::label_to_folder(all, *this);
    if (!all_mail)
        co_return folder_failure(std::move(all_mail.error()));
    folders.push_back(std::move(*all_mail));
    co_return folders;
}

ProviderTask<support::RemoteFolder> GmailProvider::create_folder(std::optional<RemoteRef> parent,
                                                                 std::string name) {
    // set_keywords, which can create labels too, takes its permit from the same write_lock_. The
    // permit comes before the label list is read, and lives until the coroutine ends, past the
    // POST.
    auto permit = co_await transport::acquire_request_permit(write_lock_);
    if (auto valid = mail::validate_label_name(name); !valid)
        co_return folder_failure(std::move(valid.error()));
    std::string full = name;
    if (parent) {
        auto label = co_await mail::fetch_label(*this, std::move(*parent));
        if (!label)
            co_return folder_failure(std::move(label.error()));
        auto parent_name = lib::required_string_field(*label, "name");
        if (!parent_name)
            co_return folder_failure(ProviderError::protocol(lib::kIncompleteResponse));
        // Nesting is a slash in the name: parent "Work" and name "Taxes" give "Work/Taxes". The
        // joined name is checked again because two parts that each fit can exceed the byte limit
        // together.
        full = *parent_name + "/" + name;
        if (auto valid = mail::validate_label_name(full); !valid)
            co_return folder_failure(std::move(valid.error()));
    }
    auto labels = co_await mail::load_labels(*this);
    if (!labels)
        co_return folder_failure(std::move(labels.error()));
    // Gmail takes names that differ only in letter case for the same label.
    for (const Json& label : *labels) {
        const std::string existing = lib::string_field(label, "name");
        // An existing label is returned as the result, so repeating a create succeeds. System
        // labels are compared too: asking for "inbox" gives back the Inbox folder.
        if (!existing.empty() && mail::ascii_iequals(existing, full))
            co_return mail::label_to_folder(label, *this);
    }
    Json body{{"name", full}};
    std::vector<std::string> path{"labels"};
    auto made = co_await transport::send_request(*transport_, GoogleApi::Gmail, "POST",
                                                 std::move(path), {}, std::move(body));
    if (!made)
        co_return folder_failure(std::move(made.error()));
    co_return mail::label_to_folder(*made, *this);
}

ProviderTask<void> GmailProvider::rename_folder(RemoteRef folder, std::string new_name) {
    if (auto valid = mail::validate_label_name(new_name); !valid)
        co_return folder_failure(std::move(valid.error()));
    // The id is copied before `folder` is moved into fetch_label; the PATCH path still needs it.
    std::string id = folder.remote_id;
    auto label = co_await mail::fetch_label(*this, std::move(folder));
    if (!label)
        co_return folder_failure(std::move(label.error()));
    Json body{{"name", std::move(new_name)}};
    std::vector<std::string> path{"labels", std::move(id)};
    auto renamed = co_await transport::send_request(*transport_, GoogleApi::Gmail, "PATCH",
                                                    std::move(path), {}, std::move(body));
    if (!renamed)
        co_return folder_failure(std::move(renamed.error()));
    co_return ProviderResult<void>{};
}

ProviderTask<void> GmailProvider::delete_folder(RemoteRef folder) {
    std::string id = folder.remote_id;
    auto label = co_await mail::fetch_label(*this, std::move(folder));
    // A label that is already gone counts as deleted, so a repeated delete succeeds.
    if (!label && label.error().kind() == ProviderError::Kind::NotFound)
        co_return ProviderResult<void>{};
    if (!label)
        co_return folder_failure(std::move(label.error()));
    std::vector<std::string> path{"labels", std::move(id)};
    auto gone = co_await transport::send_request(*transport_, GoogleApi::Gmail, "DELETE",
                                                 std::move(path), {});
    if (!gone)
        co_return folder_failure(std::move(gone.error()));
    co_return ProviderResult<void>{};
}

ProviderTask<void> GmailProvider::set_keywords(std::vector<RemoteRef> messages,
                                               cp::KeywordChanges changes) {
    auto permit = co_await transport::acquire_request_permit(write_lock_);
    // Names to add are created when missing, while names to remove are merely looked up. Removing
    // "Old" when no such label exists yields no id, and modify_labels sends nothing if both lists
    // end up empty.
    auto add = co_await mail::ensure_labels(*this, std::move(changes.add), true);
    if (!add)
        co_return folder_failure(std::move(add.error()));
    auto remove = co_await mail::ensure_labels(*this, std::move(changes.remove), false);
    if (!remove)
        co_return folder_failure(std::move(remove.error()));
    co_return co_await mail::modify_labels(*this, std::move(messages), std::move(*add),
                                           std::move(*remove));
}

ProviderTask<std::vector<RemoteRef>> GmailProvider::copy_messages(std::vector<RemoteRef> messages,
                                                                  RemoteRef target) {
    if (auto checked = lib::check_resource_reference(*this, target); !checked)
        co_return folder_failure(std::move(checked.error()));
    if (target.remote_id == mail::kAllMail)
        co_return folder_failure(ProviderError::unsupported(mail::kCopyingToAllMail));
    std::vector<RemoteRef> copies;
    // A Gmail message keeps its one id under however many labels it has, so each copy's reference
    // carries the original id. They are built before `messages` is moved away below.
    copies.reserve(messages.size());
    for (const RemoteRef& message : messages)
        copies.push_back(lib::make_remote_ref(*this, message.remote_id));
    std::vector<std::string> add{target.remote_id};
    auto changed = co_await mail::modify_labels(*this, std::move(messages), std::move(add), {});
    if (!changed)
        co_return folder_failure(std::move(changed.error()));
    co_return copies;
}

// A move would also have to take the source folder's label off, and neither parameter names that
// folder.
ProviderTask<void> GmailProvider::move_messages(std::vector<RemoteRef>, RemoteRef) {
    co_return folder_failure(ProviderError::unsupported(mail::kMoveNeedsSource));
}

}  // namespace quillmere::gmail
