#include "quillmere/gmail/labels.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/gmail/mail.hpp"

// Changes to messages on the server. Gmail has no folders, only labels: moves, deletion to
// Trash and flag changes are each one list of labels to add and one to remove, applied to all
// the messages at once.

namespace quillmere::gmail {

namespace {

constexpr std::string_view kDraftFlag = "Changing the Gmail draft flag directly";

std::unexpected<ProviderError> change_failure(ProviderError error) {
    return std::unexpected(std::move(error));
}

}  // namespace

namespace mail {

LabelChange move_labels(std::string_view source, std::string_view target) {
    LabelChange change;
    if (target == kAllMail) {
        change.remove.emplace_back("INBOX");
        if (source == "SPAM" || source == "TRASH")
            change.remove.emplace_back(source);
    } else if (target == "SPAM" || target == "TRASH") {
        change.add.emplace_back(target);
        change.remove.emplace_back("INBOX");
    } else {
        change.add.emplace_back(target);
        if (source != kAllMail && source != kAnyMail && source != target)
            change.remove.emplace_back(source);
    }
    return change;
}

LabelChange flag_labels(const model::FlagsPatch& patch) {
    LabelChange change;
    auto toggle = [&](const std::optional<bool>& flag, std::string_view label, bool set_adds) {
        if (!flag)
            return;
        (*flag == set_adds ? change.add : change.remove).emplace_back(label);
    };
    toggle(patch.seen, "UNREAD", false);
    toggle(patch.flagged, "STARRED", true);
    toggle(patch.deleted, "TRASH", true);
    toggle(patch.junk, "SPAM", true);
    return change;
}

}  // namespace mail

ProviderTask<void> GmailProvider::set_flags(std::vector<RemoteRef> messages,
                                            model::FlagsPatch patch) {
    if (patch.draft) {
        // Gmail keeps the draft state by the drafts collection, never by a label change.
        for (const RemoteRef& message : messages) {
            if (auto checked = lib::check_resource_reference(*this, message); !checked)
                co_return change_failure(std::move(checked.error()));
            auto resource = co_await mail::fetch_metadata(*this, message.remote_id, "metadata");
            if (!resource)
                co_return change_failure(std::move(resource.error()));
            if (mail::flags_from_labels(*resource).draft != *patch.draft)
                co_return change_failure(ProviderError::unsupported(kDraftFlag));
        }
    }
    mail::LabelChange change = mail::flag_labels(patch);
    // The marker labels are made only when a flag is set; clearing one the account never had
    // changes nothing.
    for (const auto& [flag, name] : {std::pair{patch.answered, mail::kAnsweredLabel},
                                     std::pair{patch.forwarded, mail::kForwardedLabel}}) {
        if (!flag)
            continue;
        std::vector<std::string> names{std::string(name)};
        auto ids = co_await mail::ensure_labels(*this, std::move(names), *flag);
        if (!ids)
            co_return change_failure(std::move(ids.error()));
        auto& list = *flag ? change.add : change.remove;
        list.insert(list.end(), ids->begin(), ids->end());
    }
    co_return co_await mail::modify_labels(*this, std::move(messages), std::move(change.add),
                                           std::move(change.remove));
}

ProviderTask<void> GmailProvider::move_messages_from(std::vector<RemoteRef> messages,
                                                     RemoteRef source, RemoteRef target) {
    for (const RemoteRef* folder : {&source, &target}) {
        if (auto checked = lib::check_resource_reference(*this, *folder); !checked)
            co_return change_failure(std::move(checked.error()));
    }
    // Every message is already there, and the pseudo-label is no label Gmail could add.
    if (target.remote_id == mail::kAnyMail)
        co_return change_failure(ProviderError::unsupported(mail::kMovingToAnyMail));
    mail::LabelChange change = mail::move_labels(source.remote_id, target.remote_id);
    co_return co_await mail::modify_labels(*this, std::move(messages), std::move(change.add),
                                           std::move(change.remove));
}

ProviderTask<void> GmailProvider::delete_messages(std::vector<RemoteRef> messages) {
    std::vector<std::string> add{"TRASH"};
    co_return co_await mail::modify_labels(*this, std::move(messages), std::move(add), {});
}

// To Trash, recoverable, although the slot's name says permanent: deleting for good needs the
// whole-mailbox grant, and it is reached only through mail::delete_permanently (Trash
// emptying). The mail transfer engine counts the source message deleted either way.
ProviderTask<void> GmailProvider::delete_messages_permanently(RemoteRef message) {
    std::vector<RemoteRef> one{std::move(message)};
    co_return co_await delete_messages(std::move(one));
}

}  // namespace quillmere::gmail
