/*
 * Reads labels from Gmail, finds or creates them by name, and changes the labels on messages.
 * load_labels also refreshes the provider's shared label table, and ensure_labels starts from its
 * result to turn names into the ids that modify_labels sends. fetch_label is the gate before a
 * label is changed or used as a parent. modify_labels drops what the metadata memo holds on the
 * messages it touches, both before and after the change.
 */
#include "quillmere/gmail/labels.hpp"

#include "quillmere/gmail/lib.hpp"
#include "unicode_text.hpp"

namespace quillmere::gmail::mail {

namespace {

using transport::GoogleApi;

std::unexpected<ProviderError> missing_label_id() {
    return std::unexpected(ProviderError::protocol(lib::kIncompleteResponse));
}

// System labels fail this test, so ensure_labels does not hand out their ids and fetch_label
// refuses them.
bool is_user_label(const Json& label) {
    return label.is_object() && lib::string_field(label, "type") == "user";
}

// Gmail compares label names without regard to case: "work" beside "Work" is refused as a
// duplicate, so a look-up by name must find either.
bool carries_name(const Json& label, std::string_view name) {
    if (!label.is_object())
        return false;
    const auto id = label.find("id");
    // A caller may pass a label's id in place of its name. Ids are compared exactly, letter case
    // included.
    if (id != label.end() && id->is_string() && id->get_ref<const std::string&>() == name)
        return true;
    const auto own = label.find("name");
    return own != label.end() && own->is_string() &&
           ascii_iequals(own->get_ref<const std::string&>(), name);
}

}  // namespace

ProviderTask<std::vector<Json>> load_labels(const GmailProvider& provider) {
    std::vector<std::string> path{"labels"};
    auto answer = co_await transport::send_request(provider.transport(), GoogleApi::Gmail, "GET",
                                                   std::move(path), {});
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    std::vector<Json> labels = lib::array_field(*answer, "labels");
    LabelTable::Map table;
    for (const Json& label : labels) {
        // The whole table is built before the writer is asked for, so one label without an id
        // fails the call and leaves the shared table as it was.
        auto entry = label_id_and_name(label);
        if (!entry)
            co_return std::unexpected(std::move(entry.error()));
        table.insert_or_assign(std::move(entry->first), std::move(entry->second));
    }
    // Taken after Gmail has answered, so the table is not held for writing during the request.
    auto writer = co_await provider.label_table().write();
    if (!writer)
        co_return std::unexpected(std::move(writer.error()));
    writer->commit(std::move(table));
    co_return labels;
}

ProviderTask<Json> fetch_label(const GmailProvider& provider, RemoteRef folder) {
    if (auto checked = lib::check_resource_reference(provider, folder); !checked)
        co_return std::unexpected(std::move(checked.error()));
    if (folder.remote_id == kAllMail)
        co_return std::unexpected(ProviderError::unsupported(kChangingAllMail));
    std::vector<std::string> path{"labels", std::move(folder.remote_id)};
    auto label = co_await transport::send_request(provider.transport(), GoogleApi::Gmail, "GET",
                                                  std::move(path), {});
    if (!label)
        co_return std::unexpected(std::move(label.error()));
    // The type is known only from the label itself, so this check has to follow the read.
    if (!is_user_label(*label))
        co_return std::unexpected(ProviderError::unsupported(kChangingSystemFolder));
    co_return std::move(*label);
}

// The ids follow the order of `names`, but with `create` false a name without a label adds none,
// so positions need not line up: for "A", "B" with no label B, the result is the id of A alone.
ProviderTask<std::vector<std::string>> ensure_labels(const GmailProvider& provider,
                                                     std::vector<std::string> names, bool create) {
    if (names.size() > kMaxEnsuredLabels)
        co_return std::unexpected(ProviderError::protocol(kTooManyLabels));
    auto working = co_await load_labels(provider);
    if (!working)
        co_return std::unexpected(std::move(working.error()));
    std::vector<std::string> ids;
    for (const std::string& name : names) {
        const auto found = std::ranges::find_if(*working, [&](const Json& label) {
            return is_user_label(label) && carries_name(label, name);
        });
        if (found != working->end()) {
            auto id = lib::required_string_field(*found, "id");
            if (!id)
                co_return missing_label_id();
            ids.push_back(std::move(*id));
            continue;
        }
        if (!create)
            continue;
        if (auto valid = validate_label_name(name); !valid)
            co_return std::unexpected(std::move(valid.error()));
        Json body{{"name", name},
                  {"labelListVisibility", "labelShow"},
                  {"messageListVisibility", "show"}};
        std::vector<std::string> path{"labels"};
        auto made = co_await transport::send_request(provider.transport(), GoogleApi::Gmail, "POST",
                                                     std::move(path), {}, std::move(body));
        // Labels created for earlier names stay in Gmail when a later one fails; calling again
        // finds them by name.
        if (!made)
            co_return std::unexpected(std::move(made.error()));
        auto id = lib::required_string_field(*made, "id");
        if (!id)
            co_return missing_label_id();
        ids.push_back(std::move(*id));
        // Added to the list being searched, so a later name in the same call that differs just in
        // letter case can find this label instead of asking Gmail for a duplicate.
        working->push_back(std::move(*made));
    }
    co_return ids;
}

ProviderTask<void> modify_labels(const GmailProvider& provider, std::vector<RemoteRef> messages,
                                 std::vector<std::string> add, std::vector<std::string> remove) {
    // All references are checked before the first request, so one that fails the check leaves
    // every message unchanged.
    for (const RemoteRef& message : messages) {
        if (auto checked = lib::check_resource_reference(provider, message); !checked)
            co_return std::unexpected(std::move(checked.error()));
    }
    // Gmail refuses a change that adds and removes nothing.
    if (messages.empty() || (add.empty() && remove.empty()))
        co_return ProviderResult<void>{};
    // Changed, or in doubt after a failure: what was read of these messages no longer holds.
    // Forgotten again at the end too: a read under way during the change may keep what it saw.
    const auto forget = [&] {
        for (const RemoteRef& message : messages)
            provider.metadata_memo().forget(message.remote_id);
    };
    forget();
    const Json adding(add);
    const Json removing(remove);
    // Batches run one after another, the last holding what is left: at 1000 ids a batch, 2300
    // messages go out as 1000, 1000 and 300.
    for (std::size_t start = 0; start < messages.size(); start += kBatchModifyIds) {
        const std::size_t end = std::min(messages.size(), start + kBatchModifyIds);
        Json ids = Json::array();
        for (std::size_t i = start; i < end; ++i)
            ids.push_back(messages[i].remote_id);
        Json body{{"ids", std::move(ids)}, {"addLabelIds", adding}, {"removeLabelIds", removing}};
        std::vector<std::string> path{"messages", "batchModify"};
        auto sent = co_await transport::send_request(provider.transport(), GoogleApi::Gmail, "POST",
                                                     std::move(path), {}, std::move(body));
        if (!sent) {
            // Batches sent before this one stay applied and later ones are not sent. The memo is
            // cleared for all the messages, not just this batch, so that none keeps labels read
            // before the change.
            forget();
            co_return std::unexpected(std::move(sent.error()));
        }
    }
    forget();
    co_return ProviderResult<void>{};
}

}  // namespace quillmere::gmail::mail
