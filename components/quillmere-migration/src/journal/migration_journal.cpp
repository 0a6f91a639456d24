/*
 * Offers the migration journal's operations as awaitable tasks over one shared SQLite connection.
 * Most methods pack their arguments into a lambda and give it to run, and the lambda passes them
 * with the connection to a function in ops, which does the storage work. Arguments are owned by
 * the lambda because a job can outlast the caller's wait. Failures travel as JournalError values
 * inside the result, so callers test a result before they read it. The report and the import
 * staging methods are coroutines instead, since they still have work to do after a job has
 * finished.
 */
#include "quillmere/migration/journal/migration_journal.hpp"

#include "journal/codec.hpp"
#include "journal/frame.hpp"
#include "quillmere/migration/journal/journal_probe.hpp"

namespace quillmere::migration::journal {

// Opens the connection directly on the calling thread, not as a job, because the state that jobs
// work on does not exist until this succeeds. The caller therefore waits for the open to finish,
// and on failure gets the error and no journal object.
MigrationJournal::Result<MigrationJournal> MigrationJournal::open(
    const std::filesystem::path& profile_dir, runtime::BlockingPool& pool) {
    // The file name is fixed, so a profile directory stands for exactly one journal path, and two
    // journals opened on the same directory use the same file through separate connections.
    auto path = (profile_dir / kJournalFileName).string();
    auto conn = ops::open(path);
    if (!conn)
        return std::unexpected(std::move(conn.error()));
    return MigrationJournal(std::make_shared<State>(std::move(*conn)), pool);
}

// The plan is taken by value and moved into the job, so the caller's own copy plays no part once
// this returns. The lambda is not mutable, which means ops sees the plan as const.
MigrationJournal::Task<std::string> MigrationJournal::create_run(model::Plan plan) const {
    return run<std::string>(
        [plan = std::move(plan)](sqlite::Connection& c) { return ops::create_run(c, plan); });
}

MigrationJournal::Task<std::vector<std::string>> MigrationJournal::active_run_ids() const {
    return run<std::vector<std::string>>(
        [](sqlite::Connection& c) { return ops::active_run_ids(c); });
}

MigrationJournal::Task<std::vector<std::string>> MigrationJournal::recent_run_ids() const {
    return run<std::vector<std::string>>(
        [](sqlite::Connection& c) { return ops::recent_run_ids(c); });
}

// Loads the ids and then every view within a single job, so the whole listing costs one wait. A
// run that cannot be loaded is listed with its error and does not hide the others: with three ids
// where the second fails to load, runs holds two views and unreadable holds one entry.
MigrationJournal::Task<RunListing> MigrationJournal::recent_runs() const {
    return run<RunListing>([](sqlite::Connection& c) -> Result<RunListing> {
        auto ids = ops::recent_run_ids(c);
        // Only a failure to read the ids fails the call as a whole, since without them there is
        // nothing to list.
        if (!ids)
            return std::unexpected(std::move(ids.error()));
        RunListing listing;
        for (auto& id : *ids) {
            auto view = ops::load_run_view(c, id);
            if (view) {
                listing.runs.push_back(std::move(*view));
            } else {
                // The id is moved only here, after load_run_view has used it. Both lists keep the
                // order in which the ids were read, but the position of an unreadable run among
                // the readable ones is not kept.
                listing.unreadable.push_back(UnreadableRun{std::move(id), std::move(view.error())});
            }
        }
        return listing;
    });
}

MigrationJournal::Task<model::Plan> MigrationJournal::load_plan(std::string run_id) const {
    return run<model::Plan>(
        [run_id = std::move(run_id)](sqlite::Connection& c) { return ops::load_plan(c, run_id); });
}

MigrationJournal::Task<RunStateInfo> MigrationJournal::run_state(std::string run_id) const {
    return run<RunStateInfo>(
        [run_id = std::move(run_id)](sqlite::Connection& c) { return ops::run_state(c, run_id); });
}

// Converts the retry information on the calling side and leaves only finished text for the job.
// Without retry information, retry_json stays empty and is passed on as absent, so ops can tell
// that case from a written record. retry_at is passed separately and is not checked against
// retry_info here.
MigrationJournal::Task<void> MigrationJournal::suspend_run(
    std::string run_id, bool auth_required, std::string detail,
    std::optional<std::int64_t> retry_at, std::optional<model::RetryInfo> retry_info) const {
    // The retry information is written before the operation runs; a record that cannot be
    // written changes nothing.
    std::optional<std::string> retry_json;
    if (retry_info) {
        auto text = codec::write_retry_info(*retry_info);
        if (!text) {
            // This method is a plain function that returns a task, so it cannot co_return the
            // error itself, and a small coroutine does that instead. The error is a parameter
            // because parameters are kept in the coroutine's frame; a capture would belong to the
            // temporary lambda, which is destroyed at the end of this statement while the task may
            // still need it.
            return [](JournalError error) -> Task<void> {
                co_return std::unexpected(std::move(error));
            }(std::move(text.error()));
        }
        retry_json = std::move(*text);
    }
    return run<void>([run_id = std::move(run_id), auth_required, detail = std::move(detail),
                      retry_at, retry_json = std::move(retry_json)](sqlite::Connection& c) {
        return ops::suspend_run(c, run_id, auth_required, detail, retry_at, retry_json);
    });
}

MigrationJournal::Task<void> MigrationJournal::resume_waiting(std::string run_id) const {
    return run<void>([run_id = std::move(run_id)](sqlite::Connection& c) {
        return ops::resume_waiting(c, run_id);
    });
}

MigrationJournal::Task<void> MigrationJournal::hold_run(std::string run_id,
                                                        std::string detail) const {
    return run<void>([run_id = std::move(run_id), detail = std::move(detail)](
                         sqlite::Connection& c) { return ops::hold_run(c, run_id, detail); });
}

MigrationJournal::Task<void> MigrationJournal::finish_run(std::string run_id) const {
    return run<void>(
        [run_id = std::move(run_id)](sqlite::Connection& c) { return ops::finish_run(c, run_id); });
}

// Awaiting this gives a result around a bool. Testing the result directly tells whether the
// operation worked; the answer is the value inside, so a call that worked and answered false still
// tests true. The same holds for the other tasks of bool.
MigrationJournal::Task<bool> MigrationJournal::cancel_run(std::string run_id) const {
    return run<bool>(
        [run_id = std::move(run_id)](sqlite::Connection& c) { return ops::cancel_run(c, run_id); });
}

// The action is passed on as the caller wrote it. No list of accepted actions is kept here, so a
// new one needs no change in this method.
MigrationJournal::Task<void> MigrationJournal::control(std::string run_id,
                                                       std::string action) const {
    return run<void>([run_id = std::move(run_id), action = std::move(action)](
                         sqlite::Connection& c) { return ops::control(c, run_id, action); });
}

// There are two levels of emptiness: an error result means the lookup failed, while a good result
// with an empty optional means it worked and had nothing to give. Callers have to check them in
// that order, as with every task of an optional here.
MigrationJournal::Task<std::optional<PendingCollection>> MigrationJournal::next_collection(
    std::string run_id) const {
    return run<std::optional<PendingCollection>>(
        [run_id = std::move(run_id)](sqlite::Connection& c) {
            return ops::next_collection(c, run_id);
        });
}

MigrationJournal::Task<std::vector<ListedCollection>> MigrationJournal::listed_mail_collections(
    std::string run_id) const {
    return run<std::vector<ListedCollection>>([run_id = std::move(run_id)](sqlite::Connection& c) {
        return ops::listed_mail_collections(c, run_id);
    });
}

MigrationJournal::Task<void> MigrationJournal::keep_changes_cursor(std::string run_id,
                                                                   std::string collection_key,
                                                                   std::string cursor) const {
    return run<void>([run_id = std::move(run_id), collection_key = std::move(collection_key),
                      cursor = std::move(cursor)](sqlite::Connection& c) {
        return ops::keep_changes_cursor(c, run_id, collection_key, cursor);
    });
}

// An absent collection_key is passed on as absent and no default is chosen here. It differs from
// an empty string, which would arrive as a key that is present.
MigrationJournal::Task<model::Collection> MigrationJournal::keep_one_membership(
    std::string run_id, std::string item_key, std::optional<std::string> collection_key) const {
    return run<model::Collection>(
        [run_id = std::move(run_id), item_key = std::move(item_key),
         collection_key = std::move(collection_key)](sqlite::Connection& c) {
            return ops::keep_one_membership(c, run_id, item_key, collection_key);
        });
}

// The entries and next_cursor go to ops in one call, so the page and the point to continue from
// are handled by the same operation, with no separate job for the cursor that could fail on its
// own. An absent cursor is passed on as absent.
MigrationJournal::Task<void> MigrationJournal::store_inventory_page(
    std::string run_id, std::string collection_key, std::string collection_name,
    std::vector<InventoryItem> entries, std::optional<std::string> next_cursor) const {
    return run<void>([run_id = std::move(run_id), collection_key = std::move(collection_key),
                      collection_name = std::move(collection_name), entries = std::move(entries),
                      next_cursor = std::move(next_cursor)](sqlite::Connection& c) {
        return ops::store_inventory_page(c, run_id, collection_key, collection_name, entries,
                                         next_cursor);
    });
}

MigrationJournal::Task<void> MigrationJournal::show_collection(std::string run_id,
                                                               std::string collection_name) const {
    return run<void>([run_id = std::move(run_id),
                      collection_name = std::move(collection_name)](sqlite::Connection& c) {
        return ops::show_collection(c, run_id, collection_name);
    });
}

MigrationJournal::Task<void> MigrationJournal::update_collection_data(
    std::string run_id, model::Collection collection) const {
    return run<void>(
        [run_id = std::move(run_id), collection = std::move(collection)](sqlite::Connection& c) {
            return ops::update_collection_data(c, run_id, collection);
        });
}

MigrationJournal::Task<void> MigrationJournal::drop_collection(std::string run_id,
                                                               std::string collection_key) const {
    return run<void>([run_id = std::move(run_id),
                      collection_key = std::move(collection_key)](sqlite::Connection& c) {
        return ops::drop_collection(c, run_id, collection_key);
    });
}

MigrationJournal::Task<void> MigrationJournal::drop_memberships(
    std::string run_id, std::string item_key, std::vector<std::string> collection_keys) const {
    return run<void>([run_id = std::move(run_id), item_key = std::move(item_key),
                      collection_keys = std::move(collection_keys)](sqlite::Connection& c) {
        return ops::drop_memberships(c, run_id, item_key, collection_keys);
    });
}

MigrationJournal::Task<void> MigrationJournal::record_listing_departures(
    std::string run_id, std::string collection_key) const {
    return run<void>([run_id = std::move(run_id),
                      collection_key = std::move(collection_key)](sqlite::Connection& c) {
        return ops::record_listing_departures(c, run_id, collection_key);
    });
}

// The note function is moved into the job and given to ops, so it may be called away from the
// caller's thread and after the caller has stopped waiting. Whatever it captures must stay valid
// until the job ends, which makes captures by value the right choice.
MigrationJournal::Task<bool> MigrationJournal::drop_moved_message(
    std::string run_id, std::string item_key,
    std::function<std::string(const UndecidedMove&)> note) const {
    return run<bool>([run_id = std::move(run_id), item_key = std::move(item_key),
                      note = std::move(note)](sqlite::Connection& c) {
        return ops::drop_moved_message(c, run_id, item_key, note);
    });
}

MigrationJournal::Task<void> MigrationJournal::record_collection_read(std::string run_id,
                                                                      std::string collection_key,
                                                                      CollectionRead read) const {
    return run<void>([run_id = std::move(run_id), collection_key = std::move(collection_key),
                      read](sqlite::Connection& c) {
        return ops::record_collection_read(c, run_id, collection_key, read);
    });
}

// Only the size and digest of the content are needed, not the bytes. Both are copied into the job,
// so the caller may release or move the content while the lookup runs.
MigrationJournal::Task<std::optional<MovedCopy>> MigrationJournal::moved_copy(
    std::string run_id, std::string item_key, std::uint64_t size,
    contracts::support::Digest digest) const {
    return run<std::optional<MovedCopy>>(
        [run_id = std::move(run_id), item_key = std::move(item_key), size, digest](
            sqlite::Connection& c) { return ops::moved_copy(c, run_id, item_key, size, digest); });
}

// left_behind is optional and is passed on unchanged, so a caller with no reference to report
// passes nullopt rather than an empty RemoteRef.
MigrationJournal::Task<void> MigrationJournal::take_moved_copy(
    std::string run_id, std::string item_key, std::string copied,
    std::optional<model::RemoteRef> left_behind) const {
    return run<void>([run_id = std::move(run_id), item_key = std::move(item_key),
                      copied = std::move(copied),
                      left_behind = std::move(left_behind)](sqlite::Connection& c) {
        return ops::take_moved_copy(c, run_id, item_key, copied, left_behind);
    });
}

MigrationJournal::Task<std::vector<model::Collection>> MigrationJournal::taken_folders(
    std::string run_id, std::string item_key) const {
    return run<std::vector<model::Collection>>(
        [run_id = std::move(run_id), item_key = std::move(item_key)](sqlite::Connection& c) {
            return ops::taken_folders(c, run_id, item_key);
        });
}

// The collection to file under and the ones being left are given together, so ops receives the
// whole change in one call and not as a series of single removals.
MigrationJournal::Task<void> MigrationJournal::begin_copy_refile(
    std::string run_id, std::string item_key, std::string collection_key,
    std::vector<std::string> leaving) const {
    return run<void>([run_id = std::move(run_id), item_key = std::move(item_key),
                      collection_key = std::move(collection_key),
                      leaving = std::move(leaving)](sqlite::Connection& c) {
        return ops::begin_copy_refile(c, run_id, item_key, collection_key, leaving);
    });
}

MigrationJournal::Task<void> MigrationJournal::end_copy_refile(std::string run_id,
                                                               std::string item_key) const {
    return run<void>(
        [run_id = std::move(run_id), item_key = std::move(item_key)](sqlite::Connection& c) {
            return ops::end_copy_refile(c, run_id, item_key);
        });
}

MigrationJournal::Task<std::vector<CopyRefile>> MigrationJournal::copy_refiles(
    std::string run_id) const {
    return run<std::vector<CopyRefile>>([run_id = std::move(run_id)](sqlite::Connection& c) {
        return ops::copy_refiles(c, run_id);
    });
}

// Takes the whole list of keys in one job, which spares callers a wait for each item. An empty
// list is not cut short here and still reaches ops.
MigrationJournal::Task<JoiningItems> MigrationJournal::copied_joining(
    std::string run_id, std::string collection_key, std::vector<std::string> item_keys) const {
    return run<JoiningItems>([run_id = std::move(run_id),
                              collection_key = std::move(collection_key),
                              item_keys = std::move(item_keys)](sqlite::Connection& c) {
        return ops::copied_joining(c, run_id, collection_key, item_keys);
    });
}

MigrationJournal::Task<void> MigrationJournal::complete_inventory(std::string run_id) const {
    return run<void>([run_id = std::move(run_id)](sqlite::Connection& c) {
        return ops::complete_inventory(c, run_id);
    });
}

MigrationJournal::Task<void> MigrationJournal::store_rounds(std::string run_id,
                                                            RoundsRecord rounds) const {
    return run<void>([run_id = std::move(run_id), rounds = std::move(rounds)](
                         sqlite::Connection& c) { return ops::store_rounds(c, run_id, rounds); });
}

// Reads through ops::load_rounds. An empty optional is a successful answer and has to be told
// apart from an error, so a caller should not fall back to fresh rounds merely because the result
// failed.
MigrationJournal::Task<std::optional<RoundsRecord>> MigrationJournal::rounds(
    std::string run_id) const {
    return run<std::optional<RoundsRecord>>([run_id = std::move(run_id)](sqlite::Connection& c) {
        return ops::load_rounds(c, run_id);
    });
}

MigrationJournal::Task<void> MigrationJournal::fail_collection(std::string run_id,
                                                               std::string collection_key,
                                                               std::string text) const {
    return run<void>([run_id = std::move(run_id), collection_key = std::move(collection_key),
                      text = std::move(text)](sqlite::Connection& c) {
        return ops::fail_collection(c, run_id, collection_key, text);
    });
}

MigrationJournal::Task<ListedItems> MigrationJournal::listed_items(
    std::string run_id, std::string collection_key) const {
    return run<ListedItems>([run_id = std::move(run_id),
                             collection_key = std::move(collection_key)](sqlite::Connection& c) {
        return ops::listed_items(c, run_id, collection_key);
    });
}

// Works on a const journal because the state sits behind a shared pointer and is not part of the
// object's own value. For the same reason the probe takes effect for every journal object that
// shares this state. A null pointer is accepted and leaves no probe set.
void set_probe(const MigrationJournal& journal, std::shared_ptr<JournalProbe> probe) {
    auto& state = detail::JournalAccess::state(journal);
    // The pointer is replaced under the state's mutex, so code that reads it under the same mutex
    // sees either the old probe or the new one.
    std::lock_guard guard(state.mutex);
    // If the state was the last owner of the old probe, its destructor runs in this assignment
    // with the mutex held, so that destructor must not wait for anything that needs the mutex.
    state.probe = std::move(probe);
}

// Uses the same loader as recent_runs, but here a run that cannot be loaded is the caller's error
// and not an entry in a list.
MigrationJournal::Task<model::RunView> MigrationJournal::run_view(std::string run_id) const {
    return run<model::RunView>([run_id = std::move(run_id)](sqlite::Connection& c) {
        return ops::load_run_view(c, run_id);
    });
}

MigrationJournal::Task<std::vector<model::Failure>> MigrationJournal::failures(
    std::string run_id) const {
    return run<std::vector<model::Failure>>(
        [run_id = std::move(run_id)](sqlite::Connection& c) { return ops::failures(c, run_id); });
}

// Awaits three jobs in turn and stops at the first error, so a report is either complete or not
// returned at all. The parts are read at different moments, and other jobs may run between them.
// run_id is passed as a copy each time because the later calls need it again.
MigrationJournal::Task<model::Report> MigrationJournal::report(std::string run_id) const {
    auto view = co_await run_view(run_id);
    if (!view)
        co_return std::unexpected(std::move(view.error()));
    auto list = co_await failures(run_id);
    if (!list)
        co_return std::unexpected(std::move(list.error()));
    auto lines = co_await notes(run_id);
    if (!lines)
        co_return std::unexpected(std::move(lines.error()));
    co_return model::Report{std::move(*view), std::move(*list), std::string(kReportScope),
                            std::move(*lines)};
}

MigrationJournal::Task<std::vector<std::string>> MigrationJournal::notes(std::string run_id) const {
    return run<std::vector<std::string>>(
        [run_id = std::move(run_id)](sqlite::Connection& c) { return ops::notes(c, run_id); });
}

MigrationJournal::Task<void> MigrationJournal::add_note(std::string run_id,
                                                        std::string text) const {
    return run<void>([run_id = std::move(run_id), text = std::move(text)](sqlite::Connection& c) {
        return ops::add_note(c, run_id, text);
    });
}

// Unlike add_note, this also passes the item key, so ops knows which item the text belongs to and
// does not have to find it in the wording.
MigrationJournal::Task<void> MigrationJournal::note_deleted_copy(std::string run_id,
                                                                 std::string item_key,
                                                                 std::string text) const {
    return run<void>([run_id = std::move(run_id), item_key = std::move(item_key),
                      text = std::move(text)](sqlite::Connection& c) {
        return ops::note_deleted_copy(c, run_id, item_key, text);
    });
}

MigrationJournal::Task<std::optional<ItemRecord>> MigrationJournal::next_pending_item(
    std::string run_id) const {
    return run<std::optional<ItemRecord>>([run_id = std::move(run_id)](sqlite::Connection& c) {
        return ops::next_pending_item(c, run_id);
    });
}

MigrationJournal::Task<std::vector<model::RemoteRef>> MigrationJournal::unread_mail_after(
    std::string run_id, std::string item_key, std::size_t limit, std::optional<WorkFilter> filter,
    std::optional<std::uint64_t> listed_within) const {
    return run<std::vector<model::RemoteRef>>(
        [run_id = std::move(run_id), item_key = std::move(item_key), limit,
         filter = std::move(filter), listed_within](sqlite::Connection& c) {
            // The limit is converted because ops takes a signed 64-bit count. Values up to 2^63 -
            // 1 keep their meaning, so 50 stays 50; anything larger would turn negative.
            return ops::unread_mail_after(c, run_id, item_key, static_cast<std::int64_t>(limit),
                                          filter, listed_within);
        });
}

MigrationJournal::Task<std::vector<model::Collection>> MigrationJournal::item_collection_data(
    std::string run_id, std::string item_key) const {
    return run<std::vector<model::Collection>>(
        [run_id = std::move(run_id), item_key = std::move(item_key)](sqlite::Connection& c) {
            return ops::item_collection_data(c, run_id, item_key);
        });
}

// skip and filter are both optional and independent of each other. When absent they are passed on
// as absent, so this layer never narrows the search by itself.
MigrationJournal::Task<std::optional<NextWork>> MigrationJournal::next_work(
    std::string run_id, std::optional<std::string> skip, std::optional<WorkFilter> filter) const {
    return run<std::optional<NextWork>>([run_id = std::move(run_id), skip = std::move(skip),
                                         filter = std::move(filter)](sqlite::Connection& c) {
        return ops::next_work(c, run_id, skip, filter);
    });
}

MigrationJournal::Task<std::optional<NextWork>> MigrationJournal::next_work_after(
    std::string run_id, std::string item_key, std::optional<WorkFilter> filter) const {
    return run<std::optional<NextWork>>([run_id = std::move(run_id), item_key = std::move(item_key),
                                         filter = std::move(filter)](sqlite::Connection& c) {
        return ops::next_work_after(c, run_id, item_key, filter);
    });
}

// Brings the entire content into memory as one value. open_staged gives a reader instead, which
// suits callers that do not need all the bytes at once.
MigrationJournal::Task<std::optional<Bytes>> MigrationJournal::read_staged(
    std::string run_id, std::string item_key) const {
    return run<std::optional<Bytes>>(
        [run_id = std::move(run_id), item_key = std::move(item_key)](sqlite::Connection& c) {
            return ops::read_staged(c, run_id, item_key);
        });
}

MigrationJournal::Task<std::optional<contracts::support::SharedContentReader>>
MigrationJournal::open_staged(std::string run_id, std::string item_key) const {
    return run<std::optional<contracts::support::SharedContentReader>>(
        [run_id = std::move(run_id), item_key = std::move(item_key)](sqlite::Connection& c) {
            return ops::open_staged(c, run_id, item_key);
        });
}

MigrationJournal::Task<void> MigrationJournal::drop_staged(std::string run_id,
                                                           std::string item_key) const {
    return run<void>([run_id = std::move(run_id), item_key = std::move(item_key)](
                         sqlite::Connection& c) { return ops::drop_staged(c, run_id, item_key); });
}

MigrationJournal::Task<std::optional<ItemState>> MigrationJournal::item_state(
    std::string run_id, std::string item_key) const {
    return run<std::optional<ItemState>>(
        [run_id = std::move(run_id), item_key = std::move(item_key)](sqlite::Connection& c) {
            return ops::item_state(c, run_id, item_key);
        });
}

// Addresses the record by its row number and not by an item key, unlike the other item methods, so
// the two kinds of identifier cannot stand in for each other.
MigrationJournal::Task<void> MigrationJournal::fail_row(std::string run_id, std::int64_t row,
                                                        std::string text) const {
    return run<void>([run_id = std::move(run_id), row, text = std::move(text)](
                         sqlite::Connection& c) { return ops::fail_row(c, run_id, row, text); });
}

// Copies the item, payload included, and leaves the caller's record untouched. Since this is a
// plain function and not a coroutine, the copy is made before the task is returned, so the
// reference only has to stay valid for the call itself.
MigrationJournal::Task<void> MigrationJournal::stage_item(std::string run_id,
                                                          const ItemRecord& item) const {
    // The fields are filled by position, so a member added or moved inside ItemRecord shifts the
    // values after it. Target is left empty and present is false here: what the caller's item says
    // about a destination copy is not passed on when staging.
    ItemRecord staged{item.key, item.kind,    item.source, item.payload,     item.meta,
                      item.uid, std::nullopt, false,       item.attachments, item.fingerprint};
    // The staged member is not among the positional values above, so without this line it would
    // keep its default and the caller's value would be lost.
    staged.staged = item.staged;
    return run<void>([run_id = std::move(run_id), staged = std::move(staged)](
                         sqlite::Connection& c) { return ops::stage_item(c, run_id, staged); });
}

MigrationJournal::Task<void> MigrationJournal::record_receipt(std::string run_id,
                                                              const ItemRecord& item) const {
    // A receipt carries the identity of the item and what is known of its copy: key, kind, source,
    // target and present. Payload, meta and uid are left empty and attachments is 0, which also
    // keeps a large payload from being copied just to record a reference.
    ItemRecord receipt{item.key,     item.kind,    item.source,
                       std::nullopt, std::nullopt, std::nullopt,
                       item.target,  item.present, 0};
    return run<void>(
        [run_id = std::move(run_id), receipt = std::move(receipt)](sqlite::Connection& c) {
            return ops::record_receipt(c, run_id, receipt);
        });
}

// Lends the item's payload to the job and puts it back afterwards, which avoids copying large
// content. This is a coroutine holding a reference, so the item must stay alive until the task
// completes, and its payload must not be relied on meanwhile. The payload is returned only on
// success; after an error item.payload stays empty.
MigrationJournal::Task<StagedItem> MigrationJournal::stage_for_import(
    std::string run_id, ItemRecord& item, std::optional<std::string> verified,
    std::optional<ReceiptQuery> search) const {
    // The job owns the content while it runs, so an abandoned wait leaves nothing dangling.
    ItemRecord staged{item.key,         item.kind,       item.source, std::move(item.payload),
                      item.meta,        item.uid,        item.target, item.present,
                      item.attachments, item.fingerprint};
    staged.staged = item.staged;
    // Moving from an optional leaves it engaged with a moved-from value. The reset makes the
    // payload plainly absent while the job has it.
    item.payload.reset();
    struct Staging {
        StagedItem out;
        std::optional<Bytes> payload;
    };
    // The lambda is mutable because it moves the payload out of its own capture at the end; in a
    // const lambda that move would silently become a copy.
    auto job = [run_id = std::move(run_id), staged = std::move(staged),
                verified = std::move(verified),
                search = std::move(search)](sqlite::Connection& c) mutable -> Result<Staging> {
        auto out = ops::stage_for_import(c, run_id, staged, verified, search);
        if (!out)
            return std::unexpected(std::move(out.error()));
        // The payload is moved out only after ops has finished with the record, and it travels
        // back beside the outcome in one value.
        return Staging{std::move(*out), std::move(staged.payload)};
    };
    auto done = co_await run<Staging>(std::move(job));
    if (!done)
        co_return std::unexpected(std::move(done.error()));
    item.payload = std::move(done->payload);
    co_return std::move(done->out);
}

// Does the same for several items in one job. The pointers must be non-null, stay valid until the
// task completes and be distinct: if one item were listed twice, the second entry would take an
// already empty payload, and on the way back that empty value would overwrite the restored one.
// searches is passed on without a length check here.
MigrationJournal::Task<std::vector<StagedItem>> MigrationJournal::stage_batch(
    std::string run_id, std::vector<ItemRecord*> items, std::optional<std::string> verified,
    std::vector<std::optional<ReceiptQuery>> searches) const {
    // As for stage_for_import: the job owns the contents while it runs.
    std::vector<ItemRecord> staged;
    staged.reserve(items.size());
    for (auto* item : items) {
        staged.push_back(ItemRecord{item->key, item->kind, item->source, std::move(item->payload),
                                    item->meta, item->uid, item->target, item->present,
                                    item->attachments, item->fingerprint});
        staged.back().staged = item->staged;
        item->payload.reset();
    }
    struct Staging {
        std::vector<StagedItem> out;
        std::vector<std::optional<Bytes>> payloads;
    };
    auto job = [run_id = std::move(run_id), staged = std::move(staged),
                verified = std::move(verified),
                searches = std::move(searches)](sqlite::Connection& c) mutable -> Result<Staging> {
        auto out = ops::stage_batch(c, run_id, staged, verified, searches);
        if (!out)
            return std::unexpected(std::move(out.error()));
        Staging done{std::move(*out), {}};
        // Payloads are collected in the order of staged, which is the order of items, so the index
        // alone is enough to match each one to its owner.
        for (auto& item : staged)
            done.payloads.push_back(std::move(item.payload));
        return done;
    };
    auto done = co_await run<Staging>(std::move(job));
    if (!done)
        co_return std::unexpected(std::move(done.error()));
    // With three items, the payloads at 0, 1 and 2 go back to the items at 0, 1 and 2. The second
    // bound keeps the loop inside the payload list whatever its length.
    for (std::size_t i = 0; i < items.size() && i < done->payloads.size(); ++i)
        items[i]->payload = std::move(done->payloads[i]);
    co_return std::move(done->out);
}

MigrationJournal::Task<void> MigrationJournal::mark_in_flight(
    std::string run_id, std::vector<SentImport> imports) const {
    return run<void>(
        [run_id = std::move(run_id), imports = std::move(imports)](sqlite::Connection& c) {
            return ops::mark_in_flight(c, run_id, imports);
        });
}

// All keys go to ops in one call, so the caller gets a single result for the list and not one for
// each key.
MigrationJournal::Task<void> MigrationJournal::not_landed(
    std::string run_id, std::vector<std::string> item_keys) const {
    return run<void>([run_id = std::move(run_id), item_keys = std::move(item_keys)](
                         sqlite::Connection& c) { return ops::not_landed(c, run_id, item_keys); });
}

// Sends the same reduced record as record_receipt, but through a different operation that also
// answers with the run's state, so the caller need not ask for it in a second job.
MigrationJournal::Task<RunStateInfo> MigrationJournal::record_import(std::string run_id,
                                                                     const ItemRecord& item) const {
    ItemRecord receipt{item.key,     item.kind,    item.source,
                       std::nullopt, std::nullopt, std::nullopt,
                       item.target,  item.present, 0};
    return run<RunStateInfo>(
        [run_id = std::move(run_id), receipt = std::move(receipt)](sqlite::Connection& c) {
            return ops::record_import(c, run_id, receipt);
        });
}

// Builds every receipt before the task is returned, so the caller's vector may change or go away
// afterwards. The answer is one run state for the whole batch, and an error does not say which
// item caused it unless its text does.
MigrationJournal::Task<RunStateInfo> MigrationJournal::record_imports(
    std::string run_id, const std::vector<ItemRecord>& items) const {
    std::vector<ItemRecord> receipts;
    receipts.reserve(items.size());
    for (const auto& item : items)
        receipts.push_back(ItemRecord{item.key, item.kind, item.source, std::nullopt, std::nullopt,
                                      std::nullopt, item.target, item.present, 0});
    return run<RunStateInfo>(
        [run_id = std::move(run_id), receipts = std::move(receipts)](sqlite::Connection& c) {
            return ops::record_imports(c, run_id, receipts);
        });
}

// Passes the reference that is gone along with the item key, so ops can compare it with what is
// recorded and need not go by the key alone.
MigrationJournal::Task<void> MigrationJournal::clear_receipt(std::string run_id,
                                                             std::string item_key,
                                                             model::RemoteRef gone) const {
    return run<void>([run_id = std::move(run_id), item_key = std::move(item_key),
                      gone = std::move(gone)](sqlite::Connection& c) {
        return ops::clear_receipt(c, run_id, item_key, gone);
    });
}

MigrationJournal::Task<void> MigrationJournal::finish_item(std::string run_id, std::string item_key,
                                                           ItemOutcome outcome) const {
    return run<void>([run_id = std::move(run_id), item_key = std::move(item_key),
                      outcome = std::move(outcome)](sqlite::Connection& c) {
        return ops::finish_item(c, run_id, item_key, outcome);
    });
}

MigrationJournal::Task<void> MigrationJournal::verify_items(
    std::string run_id, std::vector<std::string> item_keys) const {
    return run<void>(
        [run_id = std::move(run_id), item_keys = std::move(item_keys)](sqlite::Connection& c) {
            return ops::verify_items(c, run_id, item_keys);
        });
}

// Takes no separate run id, as do the other lookups of earlier copies: everything the search
// depends on has to be in the query.
MigrationJournal::Task<std::optional<model::RemoteRef>> MigrationJournal::earlier_receipt(
    ReceiptQuery query) const {
    return run<std::optional<model::RemoteRef>>([query = std::move(query)](sqlite::Connection& c) {
        return ops::earlier_receipt(c, query);
    });
}

MigrationJournal::Task<std::optional<EarlierCopy>> MigrationJournal::earlier_copy(
    ReceiptQuery query) const {
    return run<std::optional<EarlierCopy>>(
        [query = std::move(query)](sqlite::Connection& c) { return ops::earlier_copy(c, query); });
}

// Three answers must be kept apart: an error, an empty optional, and a list that may itself have
// no entries. The nested type passes the last two on as different results, so flattening it to a
// plain vector would lose that difference.
MigrationJournal::Task<std::optional<std::vector<model::RemoteRef>>>
MigrationJournal::earlier_placement(ReceiptQuery query, model::RemoteRef copy) const {
    return run<std::optional<std::vector<model::RemoteRef>>>(
        [query = std::move(query), copy = std::move(copy)](sqlite::Connection& c) {
            return ops::earlier_placement(c, query, copy);
        });
}

MigrationJournal::Task<std::optional<model::RemoteRef>> MigrationJournal::earlier_calendar_receipt(
    CalendarReceiptQuery query) const {
    return run<std::optional<model::RemoteRef>>([query = std::move(query)](sqlite::Connection& c) {
        return ops::earlier_calendar_receipt(c, query);
    });
}

// An error here is not the same as false. A caller that uses the answer to decide whether a copy
// belongs to this item alone has to stop on an error and not read it as no.
MigrationJournal::Task<bool> MigrationJournal::receipt_of_another_item(
    std::string run_id, std::string item_key, model::DataKind kind, model::RemoteRef copy) const {
    return run<bool>([run_id = std::move(run_id), item_key = std::move(item_key), kind,
                      copy = std::move(copy)](sqlite::Connection& c) {
        return ops::receipt_of_another_item(c, run_id, item_key, kind, copy);
    });
}

// Returns a plain list, so finding no folders is a successful empty vector; there is no optional
// to check as in earlier_placement.
MigrationJournal::Task<std::vector<model::RemoteRef>> MigrationJournal::folders_sharing_receipt(
    std::string run_id, std::string item_key, model::RemoteRef copy) const {
    return run<std::vector<model::RemoteRef>>([run_id = std::move(run_id),
                                               item_key = std::move(item_key),
                                               copy = std::move(copy)](sqlite::Connection& c) {
        return ops::folders_sharing_receipt(c, run_id, item_key, copy);
    });
}

}  // namespace quillmere::migration::journal
