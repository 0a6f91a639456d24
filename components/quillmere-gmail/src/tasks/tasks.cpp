/*
 * Lists, reads, writes and deletes Google tasks, trading their content as iCalendar text. Export
 * goes through read_task, import and save share write_task, and list_tasks hands each page of a
 * listing to take_tasks. Two records in the state store link the calls: a canonical record keeps
 * the UID a task was written with, and an import receipt keeps a repeated create from making a
 * second copy. write_task places a pending receipt before it posts, and the finished one after the
 * canonical record. Removed tasks are found by comparing a whole listing with the references saved
 * at the last checkpoint.
 */
#include "quillmere/gmail/tasks.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "pim/pages.hpp"
#include "pim/receipts.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/ical/task.hpp"
#include "quillmere/runtime/spawn_blocking.hpp"

namespace quillmere::gmail::tasks {

namespace {

using transport::GoogleApi;

std::unexpected<ProviderError> protocol(std::string_view text) {
    return std::unexpected(ProviderError::protocol(text));
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx). "é" is the two bytes C3 A9
// and counts as one, so accented text is not refused at half the limit.
std::size_t characters(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Google refuses longer titles and notes with a 400 that names neither; the item fails here
// with a reason, before any receipt is placed.
ProviderResult<void> check_limits(const Json& body) {
    // A title of exactly kMaxTitleChars passes; the first one over fails. The notes below follow
    // the same rule.
    if (characters(lib::string_field(body, "title")) > kMaxTitleChars)
        return std::unexpected(ProviderError::unsupported(kTitleTooLong));
    if (characters(lib::string_field(body, "notes")) > kMaxNotesChars)
        return std::unexpected(ProviderError::unsupported(kNotesTooLong));
    return {};
}

// A task reference read back as its two ids.
ProviderResult<std::pair<std::string, std::string>> task_ids(const GmailProvider& provider,
                                                             const RemoteRef& task) {
    // The reference is checked against the provider before it is split, so a reference that fails
    // the check never yields ids for a request.
    auto checked = lib::check_resource_reference(provider, task);
    if (!checked)
        return std::unexpected(std::move(checked.error()));
    return lib::parse_resource_reference(task.remote_id);
}

// Reads a saved checkpoint back. One item that is not a string voids the whole set, because a set
// with gaps would hide later removals. An empty array is valid and gives an empty set, which
// differs from nullopt.
std::optional<std::set<std::string>> string_set(const Json& value) {
    if (!value.is_array())
        return std::nullopt;
    std::set<std::string> out;
    for (const Json& item : value) {
        if (!item.is_string())
            return std::nullopt;
        out.insert(item.get<std::string>());
    }
    return out;
}

// A task's remote_id holds both the list id and the task id, since the task id alone does not give
// the request path. task_ids takes the two apart again.
RemoteRef task_ref(const GmailProvider& provider, std::string_view list_id, std::string_view id,
                   std::string etag) {
    return RemoteRef{provider.account_id(), lib::format_resource_reference(list_id, id),
                     std::move(etag)};
}

std::vector<std::string> tasks_path(std::string list_id) {
    return {"lists", std::move(list_id), "tasks"};
}

// Completed and hidden tasks are asked for so that finishing a task does not make it look removed.
// Deleted ones are left out, and it is their absence that list_tasks turns into a removal.
transport::QueryPairs tasks_query() {
    return {{"maxResults", "100"},
            {"showCompleted", "true"},
            {"showHidden", "true"},
            {"showDeleted", "false"}};
}

// The first refs.size() tasks of a listed page, with the UIDs their records hold. A task that
// does not convert stays an item of its own, unreadable with the converter's text, so that it
// fails alone with that reason and the rest of the list moves.
std::vector<cp::RemoteTask> page_tasks(const Json& listed, std::vector<RemoteRef> refs,
                                       const std::vector<std::optional<std::string>>& written,
                                       const std::vector<std::optional<std::string>>& parents) {
    std::vector<cp::RemoteTask> out;
    out.reserve(refs.size());
    // The loop runs over refs, not listed, because take_tasks may have stopped early and then
    // holds fewer references than the page has tasks. Entry i of refs, written and parents belongs
    // to listed[i].
    for (std::size_t i = 0; i < refs.size(); ++i) {
        // The reference is still needed here to derive a UID, so it is moved out only after the
        // text is made.
        auto text =
            vtodo_text(listed[i], written[i].value_or(derived_uid(refs[i].remote_id)), parents[i]);
        if (text)
            out.push_back(cp::RemoteTask{.remote = std::move(refs[i]), .ical = std::move(*text)});
        else
            out.push_back(
                cp::unreadable_item<cp::RemoteTask>(std::move(refs[i]), text.error().message()));
    }
    return out;
}

// One page of the listing onto the end of `page`: the UID records read here, the texts made on
// the conversion pool.
// `parents` takes, by the reference of each parent a listed task names, the titles of its
// subtasks.
ProviderTask<void> take_tasks(const GmailProvider& provider, const std::string& list_id,
                              Json listed, cp::ItemChanges<cp::RemoteTask>& page,
                              std::set<std::string>& seen,
                              std::map<std::string, std::vector<std::string>>& parents) {
    // These three vectors grow together, one entry for each task read in full, and page_tasks
    // relies on their equal length and order.
    std::vector<RemoteRef> refs;
    std::vector<std::optional<std::string>> written;
    std::vector<std::optional<std::string>> parent_uids;
    // The failure that ended the reading.
    ProviderResult<void> read;
    // The store is read here, in the coroutine, so that the job sent to the pool works only on
    // data it owns and awaits nothing. The first failure ends the loop and is kept in read until
    // the job is done.
    for (const Json& task : listed) {
        const std::string id = lib::string_field(task, "id");
        if (id.empty()) {
            read = protocol(lib::kIncompleteResponse);
            break;
        }
        RemoteRef ref = task_ref(provider, list_id, id, lib::string_field(task, "etag"));
        auto uid = co_await written_uid(provider, ref.remote_id);
        if (!uid) {
            read = std::unexpected(std::move(uid.error()));
            break;
        }
        auto parent = co_await parent_uid(provider, list_id, task);
        if (!parent) {
            read = std::unexpected(std::move(parent.error()));
            break;
        }
        // Only the name of the parent is noted. Whether the list holds it cannot be told yet, as
        // the parent may come later on this page or on another one.
        if (const std::string named = lib::string_field(task, "parent"); !named.empty())
            parents[lib::format_resource_reference(list_id, named)].push_back(
                lib::string_field(task, "title"));
        refs.push_back(std::move(ref));
        written.push_back(std::move(*uid));
        parent_uids.push_back(std::move(*parent));
    }
    // A named job: GCC 12 destroys a capturing lambda temporary of an awaited call twice. The
    // pool frees the page with the job.
    auto job = [listed = std::move(listed), refs = std::move(refs), written = std::move(written),
                parent_uids = std::move(parent_uids)]() mutable {
        return page_tasks(listed, std::move(refs), written, parent_uids);
    };
    auto converted = co_await runtime::spawn_blocking(pim::conversion_pool(), std::move(job));
    if (!converted)
        co_return protocol(pim::kConversionStopped);
    // A failed read is returned before page and seen are touched, so they never take in part of a
    // page.
    if (!read)
        co_return read;
    // An item that could not be converted is counted as seen too. It still exists at Google, and
    // leaving it out would report it as removed.
    for (cp::RemoteTask& task : *converted) {
        seen.insert(task.remote.remote_id);
        page.changed.push_back(std::move(task));
    }
    co_return ProviderResult<void>{};
}

// An earlier copy of the UID in the list, by the UIDs the listed tasks read back with.
ProviderTask<std::optional<RemoteRef>> find_by_uid(const GmailProvider& provider,
                                                   const std::string& list_id,
                                                   const std::string& uid) {
    auto listed = co_await list_tasks_page(provider, list_id);
    if (!listed)
        co_return std::unexpected(std::move(listed.error()));
    // Unlike a listing, this search stops with an error at the first task that cannot be converted
    // or parsed. Skipping it could miss the very copy being looked for, and write_task would then
    // create a second one.
    for (const Json& task : *listed) {
        auto text = co_await task_to_vtodo(provider, list_id, task);
        if (!text)
            co_return std::unexpected(std::move(text.error()));
        // The UID is taken from the parsed text, not from the store, so both sides of the
        // comparison have gone through the same parser and its unescaping.
        auto parsed = ical::transfer::parse_task(*text);
        if (!parsed)
            co_return std::unexpected(std::move(parsed.error()));
        if (parsed->uid != uid)
            continue;
        const std::string id = lib::string_field(task, "id");
        if (id.empty())
            co_return protocol(lib::kIncompleteResponse);
        co_return std::optional<RemoteRef>(
            task_ref(provider, list_id, id, lib::string_field(task, "etag")));
    }
    co_return std::optional<RemoteRef>();
}

// One task, read again and converted.
ProviderTask<std::string> read_task(const GmailProvider& provider, RemoteRef task) {
    auto ids = task_ids(provider, task);
    if (!ids)
        co_return std::unexpected(std::move(ids.error()));
    // The path copies the list id because ids->first is moved into the conversion further down.
    std::vector<std::string> path{"lists", ids->first, "tasks", ids->second};
    transport::QueryPairs query;
    auto answer =
        co_await transport::send_request(provider.transport(), transport::GoogleApi::Tasks, "GET",
                                         std::move(path), std::move(query));
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    co_return co_await task_to_vtodo(provider, std::move(ids->first), std::move(*answer));
}

}  // namespace

std::string missing_parent_note(std::string_view title, std::string_view parent_id) {
    return "The Google subtask \"" + std::string(title) + "\" names a parent task (" +
           std::string(parent_id) +
           ") that its list does not hold; it arrives naming that parent's UID.";
}

// The list id is part of the key, so the same UID may be imported once into each of two lists. The
// UID is hashed because it comes from the calendar text and can have any length or characters; the
// digest always adds 64 hex digits.
std::string import_receipt_key(std::string_view list_id, std::string_view uid) {
    return "task-import:" + std::string(list_id) + ":" +
           contracts::support::hex_encode_digest(contracts::support::sha256(uid));
}

ProviderResult<cp::RemoteTaskList> task_list_from_json(const Json& list,
                                                       const GmailProvider& provider) {
    // A list is known by its plain id, while a task's remote_id also carries its list. A list
    // without an id cannot be addressed later, so it is an error rather than an entry with an
    // empty reference.
    const std::string id = lib::string_field(list, "id");
    if (id.empty())
        return protocol(lib::kIncompleteResponse);
    return cp::RemoteTaskList{
        .remote = RemoteRef{provider.account_id(), id, lib::string_field(list, "etag")},
        .name = lib::string_field(list, "title"),
        .colour = std::nullopt,
        .can_write = true,
    };
}

// Uses the same query as list_tasks, so find_by_uid also meets completed and hidden copies of a
// UID.
ProviderTask<std::vector<Json>> list_tasks_page(const GmailProvider& provider,
                                                std::string list_id) {
    co_return co_await transport::list_collection(provider.transport(), GoogleApi::Tasks,
                                                  tasks_path(std::move(list_id)), tasks_query(),
                                                  "items");
}

// Creates a task, or changes the one given in existing. Everything that can be refused locally is
// refused before the first store write or task request. A create then runs in fixed steps: look
// for a receipt, search the list, place the pending mark, post, record the UID, store the receipt.
ProviderTask<cp::ImportReceipt> write_task(const GmailProvider& provider, RemoteRef list,
                                           std::string ical, std::optional<RemoteRef> existing) {
    auto checked = lib::check_resource_reference(provider, list);
    if (!checked)
        co_return std::unexpected(std::move(checked.error()));
    // The permit is held until the coroutine ends. The receipt check, the search and the create
    // must not interleave with another write under the same lock, or both could find nothing and
    // both post.
    auto permit = co_await transport::acquire_request_permit(provider.write_lock());
    auto body = vtodo_to_task(ical);
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    // The text is parsed a second time because the Google body has no place for the UID, which is
    // needed for the receipt key and the canonical record.
    auto parsed = ical::transfer::parse_task(ical);
    if (!parsed)
        co_return std::unexpected(std::move(parsed.error()));
    auto limits = check_limits(*body);
    if (!limits)
        co_return std::unexpected(std::move(limits.error()));
    const std::string& list_id = list.remote_id;
    const std::string& uid = parsed->uid;
    std::string key = import_receipt_key(list_id, uid);

    ProviderResult<Json> answer;
    if (existing) {
        auto ids = task_ids(provider, *existing);
        if (!ids)
            co_return std::unexpected(std::move(ids.error()));
        // The path is built from the target list, so a task of another list is a conflict here;
        // its id would otherwise be looked up in the wrong list. This branch does not move tasks
        // between lists.
        if (ids->first != list_id)
            co_return std::unexpected(ProviderError::conflict());
        std::vector<std::string> path{"lists", list_id, "tasks", ids->second};
        transport::QueryPairs query;
        // The revision held by the caller goes along with the change, whereas the create below has
        // none to send.
        answer = co_await transport::send_request(provider.transport(), GoogleApi::Tasks, "PATCH",
                                                  std::move(path), std::move(query),
                                                  std::move(*body), existing->remote_rev);
        if (!answer)
            co_return std::unexpected(std::move(answer.error()));
    } else {
        auto receipt = co_await provider.state_store().load(key);
        if (!receipt)
            co_return std::unexpected(std::move(receipt.error()));
        // A receipt means this UID was already sent to this list. If it does not read back as a
        // reference, the outcome of that earlier create is unknown here, and a conflict is
        // returned instead of posting again.
        if (*receipt) {
            auto known = pim::receipt_reference(**receipt);
            if (!known)
                co_return std::unexpected(ProviderError::conflict());
            RemoteRef copy = *known;
            // The read only proves that the recorded copy can still be fetched and converted; its
            // text is dropped. If it fails, the error is passed on and no new task is made. The
            // caller gets the recorded reference, with the revision stored at that time.
            auto read = co_await read_task(provider, std::move(copy));
            if (!read)
                co_return std::unexpected(std::move(read.error()));
            co_return cp::ImportReceipt::existing(std::move(*known));
        }
        auto found = co_await find_by_uid(provider, list_id, uid);
        if (!found)
            co_return std::unexpected(std::move(found.error()));
        // No receipt is written for a copy found this way, so importing the same UID again repeats
        // the search.
        if (*found)
            co_return cp::ImportReceipt::existing(std::move(**found));
        // The mark must be in the store before the request leaves. If the process stops between
        // the post and the final receipt, the next import finds the key taken and does not post
        // blindly. A false result means that another writer placed the key first.
        auto placed = co_await provider.state_store().store_if_absent(key, pim::pending_mark());
        if (!placed)
            co_return std::unexpected(std::move(placed.error()));
        if (!*placed)
            co_return std::unexpected(ProviderError::conflict());
        std::vector<std::string> path{"lists", list_id, "tasks"};
        transport::QueryPairs query;
        answer =
            co_await transport::send_request(provider.transport(), GoogleApi::Tasks, "POST",
                                             std::move(path), std::move(query), std::move(*body));
        // The key is handed over with the error because the pending mark is already in the store
        // and has to be dealt with. Both this path and the one above return without a receipt.
        if (!answer) {
            auto settled =
                co_await pim::settle_refused_create(provider, key, std::move(answer.error()));
            co_return std::unexpected(std::move(settled.error()));
        }
    }

    // Both branches meet here with the task as Google returned it. Without an id there is nothing
    // to record, and on the create path the pending mark stays as it is.
    const std::string id = lib::string_field(*answer, "id");
    if (id.empty())
        co_return protocol(lib::kIncompleteResponse);
    RemoteRef written = task_ref(provider, list_id, id, lib::string_field(*answer, "etag"));
    Json canonical_uid{{"uid", uid}};
    // Google's task does not carry the UID, so it is kept under the task's reference, where
    // written_uid looks it up with the same prefix. It goes in before the receipt: a finished
    // receipt then implies that the task reads back with its own UID and not a derived one.
    auto canonical = co_await provider.state_store().store("task-canonical:" + written.remote_id,
                                                           std::move(canonical_uid));
    if (!canonical)
        co_return std::unexpected(std::move(canonical.error()));
    auto receipt = pim::reference_json(written);
    if (!receipt)
        co_return protocol(kInvalidReceipt);
    // Replaces the pending mark after a create. After a change it refreshes the receipt, so a
    // later import of this UID finds the new revision.
    auto stored = co_await provider.state_store().store(std::move(key), std::move(*receipt));
    if (!stored)
        co_return std::unexpected(std::move(stored.error()));
    // A changed task is reported as created as well; existing is used only where nothing was sent.
    co_return cp::ImportReceipt::created(std::move(written));
}

}  // namespace quillmere::gmail::tasks

namespace quillmere::gmail {

ProviderTask<std::vector<cp::RemoteTaskList>> GmailProvider::list_task_lists() {
    std::vector<std::string> path{"users", "@me", "lists"};
    transport::QueryPairs query{{"maxResults", "100"}};
    auto listed = co_await transport::list_collection(transport(), transport::GoogleApi::Tasks,
                                                      std::move(path), std::move(query), "items");
    if (!listed)
        co_return std::unexpected(std::move(listed.error()));
    std::vector<cp::RemoteTaskList> lists;
    lists.reserve(listed->size());
    // One list without an id fails the whole call, so the caller never takes a shortened set of
    // lists for the full one.
    for (const Json& item : *listed) {
        auto list = tasks::task_list_from_json(item, *this);
        if (!list)
            co_return std::unexpected(std::move(list.error()));
        lists.push_back(std::move(*list));
    }
    co_return lists;
}

// Each call lists everything: page.changed holds all listed tasks, not only those altered since
// the checkpoint. The checkpoint serves solely to work out what has gone.
ProviderTask<cp::ItemChanges<cp::RemoteTask>> GmailProvider::list_tasks(
    RemoteRef task_list, std::optional<std::string> checkpoint) {
    auto checked = lib::check_resource_reference(*this, task_list);
    if (!checked)
        co_return std::unexpected(std::move(checked.error()));
    const std::string scope = "tasks:" + task_list.remote_id;
    auto loaded = co_await lib::load_checkpoint(*this, scope, checkpoint);
    if (!loaded)
        co_return std::unexpected(std::move(loaded.error()));
    // Stays empty on a first run without saved state, and then nothing can be reported as removed.
    std::set<std::string> previous;
    if (*loaded) {
        auto set = tasks::string_set(**loaded);
        if (!set)
            co_return std::unexpected(ProviderError::protocol(lib::kInvalidCheckpoint));
        previous = std::move(*set);
    }
    cp::ItemChanges<cp::RemoteTask> page;
    std::set<std::string> seen;
    std::map<std::string, std::vector<std::string>> parents;
    const std::string& list_id = task_list.remote_id;
    // The callback keeps references to locals of this coroutine. They stay alive because the call
    // is awaited in place, before any of them leaves scope.
    auto listed = co_await transport::take_pages(
        transport(), transport::GoogleApi::Tasks, tasks::tasks_path(list_id), tasks::tasks_query(),
        "items", std::nullopt,
        [this, &list_id, &page, &seen, &parents](Json items, std::optional<Json>) {
            return tasks::take_tasks(*this, list_id, std::move(items), page, seen, parents);
        });
    if (!listed)
        co_return std::unexpected(std::move(listed.error()));
    // A parent on a later page is known only once the listing is whole.
    for (const auto& [parent, titles] : parents) {
        if (seen.contains(parent))
            continue;
        // The note shows the bare task id. Should the reference not split, it is shown whole, so
        // the note is never lost. Each subtask gets a note of its own, even when several share a
        // parent.
        auto ids = lib::parse_resource_reference(parent);
        for (const std::string& title : titles)
            page.notes.push_back(tasks::missing_parent_note(title, ids ? ids->second : parent));
    }
    // Both sides are std::set and therefore sorted alike, which set_difference requires. With
    // previous {a, b, c} and seen {b, c, d}, removed becomes {a}; d is already among the changed
    // items.
    std::set_difference(previous.begin(), previous.end(), seen.begin(), seen.end(),
                        std::back_inserter(page.removed));
    // Reached only after every page was taken. Saving a partial set would drop tasks from the
    // record, and their later deletion would go unreported.
    Json state = Json::array();
    for (const std::string& ref : seen)
        state.push_back(ref);
    auto token = co_await lib::save_checkpoint(*this, scope, std::move(state), checkpoint);
    if (!token)
        co_return std::unexpected(std::move(token.error()));
    page.checkpoint = std::move(*token);
    co_return page;
}

ProviderTask<std::string> GmailProvider::export_task(RemoteRef task) {
    co_return co_await tasks::read_task(*this, std::move(task));
}

// Passing no existing task selects the create path, so an import never alters a task that is
// already there.
ProviderTask<cp::ImportReceipt> GmailProvider::import_task(RemoteRef task_list, std::string ical) {
    co_return co_await tasks::write_task(*this, std::move(task_list), std::move(ical),
                                         std::nullopt);
}

// Without an existing reference this behaves like an import: if the UID already has a copy in the
// list, that copy's reference comes back and the new text is not written to it.
ProviderTask<RemoteRef> GmailProvider::save_task(RemoteRef task_list, std::string ical,
                                                 std::optional<RemoteRef> existing) {
    auto written = co_await tasks::write_task(*this, std::move(task_list), std::move(ical),
                                              std::move(existing));
    if (!written)
        co_return std::unexpected(std::move(written.error()));
    co_return written->remote();
}

ProviderTask<void> GmailProvider::delete_task(RemoteRef task) {
    auto ids = tasks::task_ids(*this, task);
    if (!ids)
        co_return std::unexpected(std::move(ids.error()));
    std::vector<std::string> path{"lists", ids->first, "tasks", ids->second};
    transport::QueryPairs query;
    auto answer = co_await transport::send_request(transport(), transport::GoogleApi::Tasks,
                                                   "DELETE", std::move(path), std::move(query),
                                                   std::nullopt, task.remote_rev);
    // A task that is already gone counts as deleted, so a delete can be repeated after a lost
    // answer. Other errors are passed on.
    if (!answer && answer.error().kind() != ProviderError::Kind::NotFound)
        co_return std::unexpected(std::move(answer.error()));
    co_return ProviderResult<void>{};
}

}  // namespace quillmere::gmail
