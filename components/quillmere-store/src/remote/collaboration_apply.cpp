/*
 * Stores what a server sent for an account's task lists or address books, with CollaborationKind
 * choosing the tables, id sequences, parser and row writer. apply_collaboration_resources checks
 * the input, parses the bodies, picks one resource for each UID and stages the kept bodies before
 * it opens the write transaction. Prepared carries the results to apply_collection, which tests a
 * collection's checkpoint, deletes rows, writes the kept resources and stores the new checkpoint.
 * Collections that the call does not name become read-only instead of being deleted. Change
 * notices go out after the transaction has succeeded.
 */
#include <fmt/format.h>

#include <map>
#include <set>
#include <variant>

#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/ical/task.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/changes.hpp"
#include "quillmere/store/collection_apply.hpp"
#include "quillmere/store/ids.hpp"
#include "quillmere/store/json_members.hpp"
#include "quillmere/store/messages/remote.hpp"
#include "quillmere/store/records/message_records.hpp"
#include "quillmere/store/records/task_record.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"
#include "quillmere/vcard/vcard.hpp"
#include "remote/collection_support.hpp"

namespace quillmere::store::remote {

namespace collaboration_apply_detail {

using ParsedBody = std::variant<vcard::VCard, ical::transfer::ParsedTask>;

// Holds what differs between the kinds apart from table and column names. op_a and op_b are the
// outbox operations that block a synchronization, and the double quotes are part of their text, as
// in a JSON string.
struct KindInfo {
    ids::IdSequence collections;
    ids::IdSequence items;
    std::string_view op_a;
    std::string_view op_b;
    std::string_view unparsable;
    ChangeEntity entity;
};

// The initializers are positional and must follow the field order of KindInfo; two swapped values
// of the same type would still compile. A kind other than Tasks gets the contact values, the same
// split that parse_body makes.
KindInfo info_of(CollaborationKind kind) {
    if (kind == CollaborationKind::Tasks)
        return {ids::IdSequence::TaskLists, ids::IdSequence::Tasks,      "\"UpsertTask\"",
                "\"DeleteTask\"",           "Cannot parse remote VTODO", ChangeEntity::Task};
    return {ids::IdSequence::Addressbooks, ids::IdSequence::Contacts,   "\"UpsertContact\"",
            "\"DeleteContact\"",           "Cannot parse remote vCard", ChangeEntity::Contact};
}

// Returns an empty optional for a body the parser refuses and drops the parser's own error. The
// call fails later, in apply_collection, with the message from KindInfo.
std::optional<ParsedBody> parse_body(CollaborationKind kind, std::string_view body) {
    if (kind == CollaborationKind::Tasks) {
        auto task = ical::transfer::parse_task(body);
        if (!task)
            return std::nullopt;
        return ParsedBody(std::move(*task));
    }
    auto card = vcard::parse_card(body);
    if (!card)
        return std::nullopt;
    return ParsedBody(std::move(*card));
}

// The reference points into parsed and is valid as long as parsed is unchanged. The lambda needs
// its explicit return type: without it the uid would be returned by value, and the reference would
// refer to a temporary.
const std::string& uid_of(const ParsedBody& parsed) {
    return std::visit([](const auto& p) -> const std::string& { return p.uid; }, parsed);
}

// Checks all collections before a body is parsed. A call carries one kind only, names a collection
// once, and needs a revision for each resource.
StoreResult<void> check_call(std::int64_t account_id,
                             std::span<const CollaborationCollection> collections,
                             CollaborationKind kind) {
    std::set<std::string_view> seen;
    std::size_t resources = 0;
    std::uint64_t bytes = 0;
    for (const auto& col : collections) {
        if (col.kind != kind || !invalid_remote_reference(account_id, col.remote) ||
            !seen.insert(col.remote.remote_id).second)
            return std::unexpected(StoreError::invalid("Invalid collaboration collection"));
        // Starts empty for each collection, so two collections may use the same resource id.
        std::set<std::string_view> ids;
        for (const auto& r : col.resources) {
            // The body has only an upper size limit here; whether an empty one is acceptable is
            // left to the parser.
            if (!invalid_remote_reference(account_id, r.remote) || !r.remote.remote_rev ||
                r.body.size() > kMaxResourceBytes || !ids.insert(r.remote.remote_id).second)
                return std::unexpected(StoreError::invalid("Invalid collaboration resource"));
            bytes += r.body.size();
        }
        resources += col.resources.size();
    }
    // The totals cover the whole call. A call can fail here although each single resource is
    // within its own limit.
    if (collections.size() > kMaxCollaborationCollections || resources > kMaxSyncResources ||
        bytes > kMaxSyncBytes)
        return std::unexpected(StoreError::invalid("Collaboration sync exceeds limits"));
    return {};
}

// Of the parsed resources of a collection sharing a UID, the one whose remote id sorts first
// stays; the table's unique key would refuse the whole call otherwise. Unparsable ones stay
// and fail the call where it parses them.
std::vector<bool> keep_first_of_each_uid(const CollaborationCollection& col,
                                         const std::vector<std::optional<ParsedBody>>& parsed,
                                         std::vector<DuplicateResource>& duplicates) {
    // Maps a UID to the index of its current winner. The keys are views of strings inside parsed,
    // which has one entry for each resource.
    std::map<std::string_view, std::size_t> first;
    // Starts as true, so that resources which could not be parsed are passed over below and stay.
    std::vector<bool> keep(col.resources.size(), true);
    for (std::size_t i = 0; i < col.resources.size(); ++i) {
        if (!parsed[i])
            continue;
        auto [at, fresh] = first.emplace(uid_of(*parsed[i]), i);
        if (fresh)
            continue;
        std::size_t loser = i;
        // The winner changes when a smaller remote id turns up. For b, c, a under one UID, c loses
        // to b, then b loses to a; the winner's index goes from 0 to 2 and keep ends as false,
        // false, true.
        if (col.resources[i].remote.remote_id < col.resources[at->second].remote.remote_id) {
            loser = at->second;
            at->second = i;
        }
        keep[loser] = false;
    }
    // Only parsed resources can lose, so parsed[i] has a value wherever keep is false. The
    // separate pass reports losers in resource order, b then c in the example above, although c
    // lost first.
    for (std::size_t i = 0; i < col.resources.size(); ++i)
        if (!keep[i])
            duplicates.push_back(
                {col.remote.remote_id, col.resources[i].remote.remote_id, uid_of(*parsed[i])});
    return keep;
}

// The date must not be empty: for an alternative other than a day or a UtcTime, std::get throws.
// optional_time filters out the empty case before it calls this.
records::EventTime event_time(const ical::transfer::TaskDate& date) {
    if (const auto* day = std::get_if<std::string>(&date))
        return records::EventDate{*day};
    return std::get<ical::UtcTime>(date);
}

std::optional<records::EventTime> optional_time(const ical::transfer::TaskDate& date) {
    if (std::holds_alternative<std::monostate>(date))
        return std::nullopt;
    return event_time(date);
}

// Builds the text for the due_sort column: the day as it stands, a point in time as RFC 3339, and
// NULL for a task without a due date. A day in the form 2025-03-04 sorts as text before
// 2025-03-04T09:00:00Z, because a prefix comes first.
std::optional<std::string> due_sort(const ical::transfer::TaskDate& due) {
    if (const auto* day = std::get_if<std::string>(&due))
        return *day;
    if (const auto* at = std::get_if<ical::UtcTime>(&due))
        return contracts::json::format_rfc3339(*at);
    return std::nullopt;
}

std::vector<records::Labelled> labelled(const std::vector<vcard::Labelled>& list) {
    std::vector<records::Labelled> out;
    out.reserve(list.size());
    for (const auto& l : list)
        out.push_back({l.label, l.value});
    return out;
}

// Borrows the bytes of ref, so the result must not outlive it.
sqlite::ByteView view(const blobs::BlobRef& ref) {
    return {ref.data(), ref.size()};
}

// Stores the task twice over in one row: as a full JSON record in data_json, and as separate
// columns for values such as title, status and due date. Both come from the same parsed task and
// have to be written together to agree.
StoreResult<void> write_task(sqlite::Connection& c, std::int64_t id, std::int64_t list_id,
                             const CollaborationItem& item, const ical::transfer::ParsedTask& task,
                             const blobs::BlobRef& digest) {
    // The results of from_row_id are dereferenced directly, so the row ids must be valid before
    // the call; apply_collection refuses an item id below 1 first. The status is cast by its
    // number, which ties the values of the parser's status to those of records::TaskStatus:
    // reordering one without the other would store the wrong status.
    records::Task record{.id = *records::LocalId::from_row_id(id),
                         .list_id = *records::LocalId::from_row_id(list_id),
                         .uid = task.uid,
                         .remote = item.remote,
                         .vtodo_blob_ref = digest,
                         .title = task.title,
                         .description = task.description,
                         .start = optional_time(task.start),
                         .due = optional_time(task.due),
                         .tz = task.tz,
                         .status = static_cast<records::TaskStatus>(task.status),
                         .percent_complete = task.percent_complete,
                         .priority = task.priority,
                         .completed_at = task.completed_at};
    auto data = record.to_json();
    if (!data)
        return std::unexpected(std::move(data.error()));
    auto status = lib::task_status_to_json(record.status);
    if (!status)
        return std::unexpected(std::move(status.error()));
    // One statement serves new and known tasks, decided by whether the id exists. The update part
    // leaves out list_id, uid and remote_id: apply_collection found the row by its list and remote
    // id and refused a changed UID, so these already match.
    auto r = sql::execute(
        c,
        "INSERT INTO tasks(id,list_id,uid,remote_id,remote_rev,vtodo_blob_hash,title,status,"
        "due_sort,data_json) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) ON CONFLICT(id) DO UPDATE SET "
        "remote_rev=excluded.remote_rev,vtodo_blob_hash=excluded.vtodo_blob_hash,title=excluded."
        "title,status=excluded.status,due_sort=excluded.due_sort,data_json=excluded.data_json",
        id, list_id, task.uid, item.remote.remote_id, item.remote.remote_rev, view(digest),
        task.title, *status, due_sort(task.due), *data);
    if (!r)
        return std::unexpected(std::move(r.error()));
    return {};
}

// Writes a contact in the same insert-or-update way as write_task, but without a full JSON record:
// single values get their own columns, and the labelled lists are stored as JSON text.
StoreResult<void> write_contact(sqlite::Connection& c, std::int64_t id, std::int64_t book_id,
                                const CollaborationItem& item, const vcard::VCard& card,
                                const blobs::BlobRef& digest) {
    // The three lists are converted before the statement runs, so a conversion error returns
    // without having written the contact.
    auto emails = lib::labelled_list_to_json(labelled(card.emails));
    if (!emails)
        return std::unexpected(std::move(emails.error()));
    auto phones = lib::labelled_list_to_json(labelled(card.phones));
    if (!phones)
        return std::unexpected(std::move(phones.error()));
    auto addresses = lib::labelled_list_to_json(labelled(card.addresses));
    if (!addresses)
        return std::unexpected(std::move(addresses.error()));
    auto r = sql::execute(
        c,
        "INSERT INTO contacts(id,addressbook_id,uid,remote_id,remote_rev,vcard_blob_hash,"
        "display_name,given,family,org,title,emails_json,phones_json,addresses_json,notes) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15) ON CONFLICT(id) DO UPDATE SET "
        "remote_rev=excluded.remote_rev,vcard_blob_hash=excluded.vcard_blob_hash,display_name="
        "excluded.display_name,given=excluded.given,family=excluded.family,org=excluded.org,"
        "title=excluded.title,emails_json=excluded.emails_json,phones_json=excluded.phones_json,"
        "addresses_json=excluded.addresses_json,notes=excluded.notes",
        id, book_id, card.uid, item.remote.remote_id, item.remote.remote_rev, view(digest),
        card.formatted_name, card.given_name, card.family_name, card.organization, card.title,
        *emails, *phones, *addresses, card.note);
    if (!r)
        return std::unexpected(std::move(r.error()));
    return {};
}

// Row ids of tasks or contacts, gathered over all collections of the call for the notices at the
// end.
struct Written {
    std::vector<std::int64_t> changed;
    std::vector<std::int64_t> deleted;
};

// The work done for one collection ahead of the transaction. The three vectors run parallel to its
// resources; parsed is empty where the parser refused the body, and digests is empty where keep is
// false.
struct Prepared {
    std::vector<std::optional<ParsedBody>> parsed;
    std::vector<bool> keep;
    std::vector<std::optional<blobs::BlobRef>> digests;
};

// Applies one collection. Deletes run before writes, so a resource that the server now lists under
// a new remote id can take over its UID once the old row is gone. If the old row stayed, the new
// resource would be reported as a duplicate.
StoreResult<void> apply_collection(sqlite::Connection& c, std::int64_t account_id,
                                   CollaborationKind kind, const CollaborationCollection& col,
                                   const Prepared& prepared,
                                   std::vector<DuplicateResource>& duplicates, Written& written) {
    const auto tables = collaboration_tables(kind);
    const auto info = info_of(kind);
    auto found = find_collaboration_collection(c, kind, account_id, col.remote.remote_id);
    if (!found)
        return std::unexpected(std::move(found.error()));
    // A collection that is not stored counts as one without a token. A caller that expects no
    // token may therefore create it, while a caller that still expects one gets a conflict instead
    // of a silent new start.
    const std::optional<std::string> stored_token =
        *found ? (*found)->second : std::optional<std::string>{};
    if (stored_token != col.expected_token)
        return std::unexpected(StoreError::conflict("Collaboration checkpoint changed"));
    std::int64_t collection_id = 0;
    if (*found) {
        collection_id = (*found)->first;
    } else {
        auto next = ids::next_id(info.collections, c);
        if (!next)
            return std::unexpected(std::move(next.error()));
        collection_id = *next;
        // SQLite cannot bind table or column names as parameters, so these are formatted into the
        // text, here and below, while the values stay bound.
        if (auto r = sql::execute(c,
                                  fmt::format("INSERT INTO {}(id,account_id,remote_id,name,"
                                              "can_write) VALUES(?1,?2,?3,?4,?5)",
                                              tables.collection),
                                  collection_id, account_id, col.remote.remote_id, col.name,
                                  col.can_write);
            !r)
            return std::unexpected(std::move(r.error()));
    }

    // Dropped duplicates and unparsable resources are included, so their stored rows do not count
    // as missing from a complete listing.
    std::set<std::string_view> listed;
    for (const auto& r : col.resources)
        listed.insert(r.remote.remote_id);
    const std::set<std::string_view> removed(col.removed.begin(), col.removed.end());
    auto rows = sql::query_all(
        c,
        fmt::format("SELECT id,remote_id,{} FROM {} WHERE {}=?1", tables.digest, tables.item,
                    tables.parent),
        sql::columns<std::int64_t, std::optional<std::string>, std::optional<sqlite::Bytes>>,
        collection_id);
    if (!rows)
        return std::unexpected(std::move(rows.error()));
    if (!rows->empty())
        if (auto high = ids::reserve_ids(info.items, c, 0); !high)
            return std::unexpected(std::move(high.error()));
    for (const auto& [id, remote_id, body] : *rows) {
        // A row goes if the server named it as removed, or if the listing is complete and lacks
        // it. If a and b are stored and only a is listed, b is deleted when complete is set and
        // kept otherwise, unless removed names it. A row without a remote id goes only with a
        // complete listing.
        const bool named = remote_id && removed.contains(*remote_id);
        const bool unlisted = col.complete && !(remote_id && listed.contains(*remote_id));
        if (!named && !unlisted)
            continue;
        if (auto r = sql::execute(c, fmt::format("DELETE FROM {} WHERE id=?1", tables.item), id);
            !r)
            return std::unexpected(std::move(r.error()));
        if (id < 1)
            return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
        written.deleted.push_back(id);
        // A task's body goes back through the schema's delete trigger.
        if (kind == CollaborationKind::Contacts)
            if (auto r = release_stored_body(c, body); !r)
                return r;
    }

    for (std::size_t i = 0; i < col.resources.size(); ++i) {
        if (!prepared.keep[i])
            continue;
        const auto& item = col.resources[i];
        // The digest slot is empty for resources that were not kept, and those were skipped above,
        // so an empty one here stops the call.
        if (!prepared.digests[i])
            return std::unexpected(StoreError::invalid("Missing staged collaboration body"));
        const auto& digest = *prepared.digests[i];
        auto existing = find_collaboration_item(c, kind, collection_id, item.remote.remote_id);
        if (!existing)
            return std::unexpected(std::move(existing.error()));
        if (!prepared.parsed[i])
            return std::unexpected(StoreError::invalid(info.unparsable));
        const auto& parsed = *prepared.parsed[i];
        const std::string& uid = uid_of(parsed);
        std::int64_t id = 0;
        if (*existing) {
            // A remote id is expected to keep its UID for good. The upsert does not write the uid
            // column, so accepting a new UID would leave the column at odds with the stored body.
            if ((*existing)->uid != uid)
                return std::unexpected(StoreError::conflict("Remote resource UID changed"));
            id = (*existing)->id;
            // Both kinds release by hand here, unlike in the delete loop: the row is updated, not
            // deleted, so a delete trigger does not fire.
            if (auto r = release_stored_body(c, (*existing)->digest); !r)
                return r;
        } else {
            // A stored resource of another server id already holds the UID and keeps it.
            auto holder = sql::query_optional(
                c,
                fmt::format("SELECT id FROM {} WHERE {}=?1 AND uid=?2", tables.item, tables.parent),
                sql::columns<std::int64_t>, collection_id, uid);
            if (!holder)
                return std::unexpected(std::move(holder.error()));
            if (*holder) {
                // No row will use this staged body, so its reference is returned. For example, if
                // a is stored with UID u and a new b arrives with u, a stays as it is and b is
                // listed among the duplicates.
                if (auto r = blobs::release_blob_ref(c, digest); !r)
                    return std::unexpected(std::move(r.error()));
                duplicates.push_back({col.remote.remote_id, item.remote.remote_id, uid});
                continue;
            }
            auto next = ids::next_id(info.items, c);
            if (!next)
                return std::unexpected(std::move(next.error()));
            id = *next;
        }
        if (id < 1)
            return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
        // std::get throws if the alternative does not match. It matches because parse_body chose
        // the alternative from the same kind that selects the writer here.
        auto r =
            kind == CollaborationKind::Tasks
                ? write_task(c, id, collection_id, item,
                             std::get<ical::transfer::ParsedTask>(parsed), digest)
                : write_contact(c, id, collection_id, item, std::get<vcard::VCard>(parsed), digest);
        if (!r)
            return r;
        written.changed.push_back(id);
    }

    // The new checkpoint goes in last and in the same transaction, so a failure on one of the
    // resources returns before the token moves.
    if (auto r =
            sql::execute(c,
                         fmt::format("UPDATE {} SET name=?1,can_write=?2,sync_token=?3 WHERE id=?4",
                                     tables.collection),
                         col.name, col.can_write, col.checkpoint, collection_id);
        !r)
        return std::unexpected(std::move(r.error()));
    return {};
}

}  // namespace collaboration_apply_detail

// Parsing and staging happen outside the transaction, which keeps the time spent in it to database
// work. An unparsable body still fails the whole call, so no collection is stored without the
// others.
StoreResult<ApplyOutcome> apply_collaboration_resources(
    const Store& store, std::int64_t account_id,
    std::span<const CollaborationCollection> collections, CollaborationKind kind) {
    using namespace collaboration_apply_detail;
    if (auto r = check_call(account_id, collections, kind); !r)
        return std::unexpected(std::move(r.error()));

    ApplyOutcome outcome;
    std::vector<Prepared> prepared(collections.size());
    // Flags are computed for one collection at a time, so the same UID may occur in two
    // collections.
    for (std::size_t k = 0; k < collections.size(); ++k) {
        for (const auto& item : collections[k].resources)
            prepared[k].parsed.push_back(parse_body(kind, item.body));
        prepared[k].keep =
            keep_first_of_each_uid(collections[k], prepared[k].parsed, outcome.duplicates);
    }
    StagedBodies staged(store);
    std::vector<std::string_view> texts;
    // Gathers the kept bodies of all collections into one list for a single staging call. The
    // digest loop below repeats this walk and takes the next ref at each kept resource.
    for (std::size_t k = 0; k < collections.size(); ++k)
        for (std::size_t i = 0; i < collections[k].resources.size(); ++i)
            if (prepared[k].keep[i])
                texts.push_back(collections[k].resources[i].body);
    auto refs = staged.stage_all(texts);
    if (!refs)
        return std::unexpected(std::move(refs.error()));
    std::size_t next_ref = 0;
    // With two collections whose flags are true, false and true, there are two refs: the first
    // collection gets ref 0 and an empty slot, the second gets ref 1.
    for (std::size_t k = 0; k < collections.size(); ++k)
        for (std::size_t i = 0; i < collections[k].resources.size(); ++i)
            prepared[k].digests.push_back(prepared[k].keep[i] ? std::optional((*refs)[next_ref++])
                                                              : std::nullopt);

    const auto info = info_of(kind);
    Written written;
    auto done = write_transaction(store, [&](sqlite::Connection& c) -> StoreResult<void> {
        // Goes first, because later steps release bodies: one that arrives unchanged must gain its
        // new reference before the old one is given up.
        if (auto r = staged.retain_all(c); !r)
            return r;
        // The Local account is refused here, on the writing connection, before a collection is
        // touched.
        auto account_kind = accounts::kind_of(c, account_id);
        if (!account_kind)
            return std::unexpected(std::move(account_kind.error()));
        if (*account_kind == "local")
            return std::unexpected(StoreError::forbidden());
        // The outbox is tested inside the transaction as well, so the answer still holds while the
        // rows are written.
        auto unfinished = outbox::has_unfinished_ops(c, account_id, info.op_a, info.op_b);
        if (!unfinished)
            return std::unexpected(std::move(unfinished.error()));
        if (*unfinished)
            return std::unexpected(StoreError::conflict(
                "Pending collaboration changes must finish before inbound synchronization"));
        for (std::size_t k = 0; k < collections.size(); ++k)
            if (auto r = apply_collection(c, account_id, kind, collections[k], prepared[k],
                                          outcome.duplicates, written);
                !r)
                return r;
        // The ids of all named collections travel as one JSON array in a single parameter, so the
        // statement below is the same for one collection or many.
        std::vector<std::string> listed;
        for (const auto& col : collections)
            listed.push_back(col.remote.remote_id);
        auto listed_json = lib::string_list_to_json(listed);
        if (!listed_json)
            return std::unexpected(std::move(listed_json.error()));
        // Takes write access from the account's collections that this call did not name; their
        // rows and items stay. An empty call names none, so they all become read-only. Otherwise a
        // collection without a remote id is unaffected, because NULL NOT IN a non-empty list is
        // not true in SQL.
        if (auto r = sql::execute(c,
                                  fmt::format("UPDATE {} SET can_write=0 WHERE account_id=?1 AND "
                                              "remote_id NOT IN (SELECT value FROM json_each(?2))",
                                              collaboration_tables(kind).collection),
                                  account_id, *listed_json);
            !r)
            return std::unexpected(std::move(r.error()));
        return {};
    });
    if (!done)
        return staged.fail(std::move(done.error()));
    // Called only after success; staged.fail above handles the other outcome.
    staged.keep();

    // Goes out even with no ids, so a change to collections alone is announced too. The removal
    // notice is sent only if a row was deleted.
    changes::publish(store, StoreChange{.folder_id = std::nullopt,
                                        .ids = std::move(written.changed),
                                        .account_id = account_id,
                                        .action = ChangeAction::Upserted,
                                        .entity = info.entity});
    if (!written.deleted.empty())
        changes::publish(store, StoreChange{.folder_id = std::nullopt,
                                            .ids = std::move(written.deleted),
                                            .account_id = account_id,
                                            .action = ChangeAction::Removed,
                                            .entity = info.entity});
    return outcome;
}

}  // namespace quillmere::store::remote
