/*
 * Files a copy into and out of destination folders and works out which label keywords change with
 * it. refile_copy first narrows the requested changes by what other items of the run still need,
 * then asks left_in_trash whether the copy was deleted, then takes the keywords from
 * label_keywords, and only then writes. The two functions that return whole keyword lists work
 * from the same label table, which label_folders reads anew for each call. Nothing is held between
 * calls; failures travel up as unexpected values.
 */
#include "engine/refile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/model/account_kind.hpp"
#include "quillmere/contracts/provider/listed_message.hpp"
#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/migration/engine/folder_mapping.hpp"
#include "quillmere/migration/engine/keyword_mapping.hpp"

namespace quillmere::migration::engine {

namespace {

// A Gmail message carries each user label it has as a keyword (the reader keeps those of the
// "Label_" ids), so a copy filed in the folder of such a label carries its keyword, and one that
// leaves it drops it: the keyword of each of the run's label folders, by its destination folder.
// None from another source.
struct LabelFolder {
    // member_keywords matches a label by this key; the other users of the table match it by
    // target.
    std::string key;  // the run's collection
    model::RemoteRef target;
    std::string keyword;
};

// An empty table changes nothing for its users: with_label_keywords hands its input back, and
// label_keywords finds nothing to add or remove. That is why none of them checks the kind of the
// source.
EngineTask<std::vector<LabelFolder>> label_folders(const EngineContext& context,
                                                   const std::string& run_id) {
    std::vector<LabelFolder> out;
    if (context.source->kind() != contracts::model::AccountKind::Gmail)
        co_return out;
    // The folder being listed follows copies into it too.
    auto mapped = co_await mapped_mail_collections(context, run_id);
    if (!mapped)
        co_return std::unexpected(std::move(mapped.error()));
    for (const auto& collection : *mapped) {
        if (!collection.remote.remote_id.starts_with("Label_"))
            continue;
        // A label whose name gives no keyword stays out of the table, so entering or leaving its
        // folder touches no keyword.
        if (auto keyword = destination_keyword(collection.name))
            out.push_back({collection.key, *collection.target, std::move(*keyword)});
    }
    co_return out;
}

// Gmail lists a message of its Trash or Spam there alone, with the labels it keeps.
bool keeps_labels(const model::Collection& collection) {
    return collection.remote.remote_id == "TRASH" || collection.remote.remote_id == "SPAM";
}

// Keywords are compared as the destination holds them, without regard to letter case.
bool among_keywords(const std::vector<std::string>& keywords, const std::string& keyword) {
    return std::ranges::any_of(keywords, [&](const std::string& k) {
        return contracts::support::ascii_iequals(k, keyword);
    });
}

// The keywords of the label folders among `folders`, each once.
std::vector<std::string> keywords_of(const std::vector<LabelFolder>& labels,
                                     const std::vector<model::RemoteRef>& folders) {
    std::vector<std::string> found;
    for (const auto& label : labels) {
        const bool in = std::ranges::any_of(folders, [&](const model::RemoteRef& folder) {
            return contracts::identity::same_object(folder, label.target);
        });
        // The first spelling wins: label folders with the keywords "Work" and "work" give "Work"
        // alone.
        if (in && !among_keywords(found, label.keyword))
            found.push_back(label.keyword);
    }
    return found;
}

// `keywords` with the keyword of each label `in` holds, and without that of each other one.
template <typename In>
std::vector<std::string> with_label_keywords(std::vector<std::string> keywords,
                                             const std::vector<LabelFolder>& labels, In in) {
    // Collected before anything is erased, because two labels may share a keyword: when one of
    // them is held and the other is not, the keyword has to survive.
    std::vector<std::string> held;
    for (const auto& label : labels)
        if (in(label) && !among_keywords(held, label.keyword))
            held.push_back(label.keyword);
    // For example, with the labels Work and New held and Old not held, the keywords {seen, work,
    // Old} lose Old; "seen" belongs to no label and stays, "work" stays in its own spelling, and
    // New is appended below, giving {seen, work, New}.
    std::erase_if(keywords, [&](const std::string& k) {
        return !among_keywords(held, k) &&
               std::ranges::any_of(labels, [&](const LabelFolder& label) {
                   return contracts::support::ascii_iequals(label.keyword, k);
               });
    });
    for (const auto& keyword : held)
        if (!among_keywords(keywords, keyword))
            keywords.push_back(keyword);
    return keywords;
}

// What `changes` does to the keywords of a copy: the label folders it enters give theirs, those
// it leaves take theirs away.
EngineTask<contracts::provider::KeywordChanges> label_keywords(
    const EngineContext& context, const std::string& run_id,
    const contracts::provider::FolderChanges& changes) {
    contracts::provider::KeywordChanges out;
    auto labels = co_await label_folders(context, run_id);
    if (!labels)
        co_return std::unexpected(std::move(labels.error()));
    out.add = keywords_of(*labels, changes.enter);
    out.remove = keywords_of(*labels, changes.leave);
    // Two labels may share a keyword, so a move from the folder of one to the folder of the other
    // would list it on both sides; adding wins, and the copy keeps it.
    std::erase_if(out.remove, [&](const std::string& k) { return among_keywords(out.add, k); });
    // The check below can only take removals back, so without any the second read of the mapping
    // is spared.
    if (out.remove.empty())
        co_return out;
    // Into the Trash or Spam the message keeps its labels, as an import there does.
    auto mapped = co_await mapped_mail_collections(context, run_id);
    if (!mapped)
        co_return std::unexpected(std::move(mapped.error()));
    // An entered folder is known as Trash or Spam by the source collection mapped to it; a
    // collection without a target cannot match. Only the removals are dropped then, and the
    // keywords to add still go out.
    const bool keeping = std::ranges::any_of(*mapped, [&](const model::Collection& c) {
        return keeps_labels(c) && c.target &&
               std::ranges::any_of(changes.enter, [&](const model::RemoteRef& folder) {
                   return contracts::identity::same_object(folder, *c.target);
               });
    });
    if (keeping)
        out.remove.clear();
    co_return out;
}

// The name of `copy` when it sits in the Trash and in none of `folders`, by its header there.
EngineTask<std::optional<std::string>> deleted_at_destination(
    const EngineContext& context, const model::RemoteRef& copy,
    const std::vector<model::RemoteRef>& folders) {
    using journal::JournalError;
    using Found = std::optional<std::string>;
    auto* mail = context.destination->as_mail();
    if (mail == nullptr)
        co_return std::unexpected(JournalError::message("Mail destination unavailable"));
    // Three answers: the header when the folder holds the copy, an empty optional when it does
    // not, and an error when the fetch failed. A failed fetch must not pass for absence, or a copy
    // still filed in a folder would be reported as deleted.
    const auto header_in = [&](const model::RemoteRef& folder)
        -> EngineTask<std::optional<contracts::provider::MessageHeader>> {
        using Header = std::optional<contracts::provider::MessageHeader>;
        std::vector<model::RemoteRef> messages{copy};
        auto headers = co_await mail->fetch_headers(folder, std::move(messages));
        if (!headers)
            co_return std::unexpected(JournalError::provider_step(
                std::move(headers.error()), journal::Side::Destination, "membership"));
        for (auto& header : *headers)
            if (header.remote.remote_id == copy.remote_id)
                co_return Header(std::move(header));
        co_return Header();
    };
    auto listed = co_await mail->list_folders();
    if (!listed)
        co_return std::unexpected(JournalError::provider_step(
            std::move(listed.error()), journal::Side::Destination, "membership"));
    auto trash = std::ranges::find_if(*listed, [](const contracts::support::RemoteFolder& f) {
        return f.role == contracts::model::FolderRole::Trash;
    });
    if (trash == listed->end())
        co_return Found();
    // The Trash is asked before the folders, so a copy that is not there is settled with one
    // header fetch instead of one for each folder.
    auto in_trash = co_await header_in(trash->remote);
    if (!in_trash)
        co_return std::unexpected(std::move(in_trash.error()));
    if (!*in_trash)
        co_return Found();
    for (const auto& folder : folders) {
        // With the Trash itself among `folders`, a copy found in it does sit in one of them and
        // does not count as deleted.
        if (contracts::identity::same_object(folder, trash->remote))
            co_return Found();
        auto held = co_await header_in(folder);
        if (!held)
            co_return std::unexpected(std::move(held.error()));
        if (*held)
            co_return Found();
    }
    const auto& header = **in_trash;
    contracts::provider::ListedMessage named;
    named.subject = header.subject;
    // Without a From address the sender stays unset, and the name is made from the subject and the
    // time.
    if (!header.from.empty())
        named.sender = contracts::provider::listed_sender(header.from.front().name.value_or(""),
                                                          header.from.front().email);
    named.received = contracts::json::format_rfc3339(header.received_at);
    co_return Found(contracts::provider::listed_name(named));
}

std::string deleted_copy_note(const std::string& name) {
    return fmt::format(
        "The copy of {} was deleted at the destination: it is in the destination's Trash and "
        "stays there, filed nowhere else.",
        name);
}

}  // namespace

// Goes by destination folder, not by membership: a label counts as held when its target is one of
// `folders`, and is stripped otherwise.
EngineTask<std::vector<std::string>> keywords_in_folders(
    const EngineContext& context, const std::string& run_id, std::vector<std::string> keywords,
    const std::vector<model::RemoteRef>& folders) {
    auto labels = co_await label_folders(context, run_id);
    if (!labels)
        co_return std::unexpected(std::move(labels.error()));
    co_return with_label_keywords(std::move(keywords), *labels, [&](const LabelFolder& label) {
        return std::ranges::any_of(folders, [&](const model::RemoteRef& folder) {
            return contracts::identity::same_object(folder, label.target);
        });
    });
}

EngineTask<std::vector<std::string>> member_keywords(
    const EngineContext& context, const std::string& run_id, std::vector<std::string> keywords,
    const std::vector<model::Collection>& collections) {
    // One such membership among several is enough, and the keywords then go back unchanged before
    // the label table is read.
    if (std::ranges::any_of(collections, keeps_labels))
        co_return keywords;
    auto labels = co_await label_folders(context, run_id);
    if (!labels)
        co_return std::unexpected(std::move(labels.error()));
    co_return with_label_keywords(std::move(keywords), *labels, [&](const LabelFolder& label) {
        return std::ranges::any_of(collections,
                                   [&](const model::Collection& c) { return c.key == label.key; });
    });
}

EngineTask<bool> left_in_trash(const EngineContext& context, const std::string& run_id,
                               const std::string& item_key, const model::RemoteRef& copy,
                               const std::vector<model::RemoteRef>& folders) {
    auto deleted = co_await deleted_at_destination(context, copy, folders);
    if (!deleted)
        co_return std::unexpected(std::move(deleted.error()));
    if (!*deleted)
        co_return false;
    // The note comes before the answer: if the journal fails, the caller gets that failure instead
    // of true, and no deleted copy is passed over without a record.
    auto noted =
        co_await context.journal.note_deleted_copy(run_id, item_key, deleted_copy_note(**deleted));
    if (!noted)
        co_return std::unexpected(std::move(noted.error()));
    co_return true;
}

EngineTask<bool> refile_copy(const EngineContext& context, const std::string& run_id,
                             const std::string& item_key, const model::RemoteRef& copy,
                             contracts::provider::FolderChanges changes) {
    using contracts::identity::same_object;
    using contracts::provider::ProviderError;
    using journal::JournalError;
    auto* mail = context.destination->as_mail();
    if (mail == nullptr)
        co_return std::unexpected(JournalError::message("Mail destination unavailable"));
    // The predicate refers to the vector it is given, so that vector must outlive it; both uses
    // below are done with it when erase_if returns.
    const auto among = [](const std::vector<model::RemoteRef>& folders) {
        return [&folders](const model::RemoteRef& folder) {
            return std::ranges::any_of(
                folders, [&](const model::RemoteRef& f) { return same_object(f, folder); });
        };
    };
    // Entering wins over leaving: leave {A, B} with enter {B, C} becomes leave {A} with enter {B,
    // C}, so the copy is not taken out of a folder it is to be in.
    std::erase_if(changes.leave, among(changes.enter));
    if (!changes.leave.empty()) {
        auto shared = co_await context.journal.folders_sharing_receipt(run_id, item_key, copy);
        if (!shared)
            co_return std::unexpected(std::move(shared.error()));
        // Other items of the run may have this same copy as their receipt; taking it out of a
        // folder they are filed in would remove their message as well.
        std::erase_if(changes.leave, among(*shared));
    }
    if (changes.leave.empty() && changes.enter.empty())
        co_return true;
    // A copy the user put in the Trash is not filed back.
    if (!changes.enter.empty()) {
        // A copy also found in a folder it is still to leave is filed somewhere and moves on as
        // planned. A change that only leaves folders skips this check, since it files the copy
        // nowhere.
        auto stays = co_await left_in_trash(context, run_id, item_key, copy, changes.leave);
        if (!stays)
            co_return std::unexpected(std::move(stays.error()));
        // True means that the item is settled, not that the copy moved.
        if (*stays)
            co_return true;
    }
    // Worked out only now that `leave` is final: a folder kept for another item must not cost the
    // copy the keyword of its label.
    auto keywords = co_await label_keywords(context, run_id, changes);
    if (!keywords)
        co_return std::unexpected(std::move(keywords.error()));
    changes.keywords = std::move(*keywords);
    std::vector<model::RemoteRef> messages{copy};
    // copy_messages is given a folder and no keywords, so this path is open only when no keyword
    // changes. Otherwise amend_folders takes folders and keywords together.
    if (changes.leave.empty() && changes.keywords.add.empty() && changes.keywords.remove.empty()) {
        // Only folders to join: the copy is filed there too.
        for (const auto& folder : changes.enter) {
            // Each folder is a write of its own, announced before and confirmed after. When one
            // fails, the folders before it have already been entered, and `answered` is not called
            // for the failed one.
            context.sending("membership");
            auto added = co_await mail->copy_messages(messages, folder);
            if (!added && added.error().kind() == ProviderError::Kind::NotFound)
                co_return false;
            if (!added)
                co_return std::unexpected(JournalError::provider_step(
                    std::move(added.error()), journal::Side::Destination, "membership"));
            context.answered("membership");
        }
        co_return true;
    }
    context.sending("membership");
    auto amended = co_await mail->amend_folders(std::move(messages), std::move(changes));
    // A missing copy is an answer for the caller, not an error; each other kind of failure goes up
    // as a "membership" step.
    if (!amended && amended.error().kind() == ProviderError::Kind::NotFound)
        co_return false;
    if (!amended)
        co_return std::unexpected(JournalError::provider_step(
            std::move(amended.error()), journal::Side::Destination, "membership"));
    context.answered("membership");
    co_return true;
}

}  // namespace quillmere::migration::engine
