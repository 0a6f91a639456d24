/*
 * Keeps a mail, calendar, contacts and task account in memory and serves it through the provider
 * interfaces, while tests arrange its contents and its failures. A provider call usually awaits
 * enter, which delays, logs and may refuse it, then takes mutex_, checks that the references
 * belong to this account, and reads or changes the stored vectors and maps. Several changing calls
 * finish with answer_lost, which can write the state to disk and decide whether the caller is told
 * of a network error although the change was made. Messages live in one vector, with by_id_ and
 * by_raw_ holding positions in it, so code that erases messages or edits their bytes must call
 * reindex before the next lookup. Change listings for folders come from number_arrivals, which
 * compares the current filing with the one it saw last.
 */
#include "quillmere/testing/fake_account.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/provider/listed_message.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/runtime/timeout.hpp"

namespace quillmere::testing {

namespace cp = contracts::provider;
namespace cs = contracts::support;
namespace cm = contracts::model;

namespace {

std::unexpected<ProviderError> unsupported(std::string_view operation) {
    return std::unexpected(ProviderError::unsupported(operation));
}

std::unexpected<ProviderError> not_found() {
    return std::unexpected(ProviderError::not_found());
}

cs::Bytes to_bytes(std::string_view text) {
    return cs::Bytes(text.begin(), text.end());
}

std::string to_text(const cs::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

bool holds(const StoredMessage& message, const std::string& folder) {
    return std::find(message.folders.begin(), message.folders.end(), folder) !=
           message.folders.end();
}

}  // namespace

// Throws instead of returning an error, so a bad id in a test's setup stops the test at once.
// from_row_id gives an empty result for a value it refuses, and the dereference below relies on
// that check.
LocalId local_id(std::int64_t value) {
    auto id = LocalId::from_row_id(value);
    if (!id) {
        throw std::invalid_argument("local_id: not a positive row id");
    }
    return *id;
}

// Returns the rest of the first line that starts with exactly "UID:", or nothing when there is
// none. The match is case-sensitive and does not look past a parameter, so a line such as
// "UID;X=1:abc" is passed over. For "BEGIN:VEVENT\r\nUID:abc\r\n" the second line is cut at the
// newline, loses its carriage return and gives "abc".
std::optional<std::string> read_uid(std::string_view text) {
    std::size_t start = 0;
    // Equality is let through so that empty text, or text ending in a newline, gets one last empty
    // line. find then reports no newline and the loop breaks.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Lines are split at '\n' alone, so CRLF text leaves a '\r' that would otherwise become
        // part of the UID and make comparisons with the caller's UID fail.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.starts_with("UID:")) {
            return std::string(line.substr(4));
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// Turns on the capabilities that connect and capabilities report. They are separate from views_:
// as_mail and its siblings look at views_ alone, so changing a capability does not hide an
// interface, and hiding an interface does not change what is reported.
FakeAccount::FakeAccount(LocalId account, cm::AccountKind kind) : account_(account), kind_(kind) {
    capabilities_.mail = true;
    capabilities_.mail_import = true;
    capabilities_.folder_hierarchy = true;
    capabilities_.multi_folder_message = true;
    capabilities_.calendar = true;
    capabilities_.contacts = true;
    capabilities_.tasks = true;
}

// Builds a reference without a revision. It reads nothing but account_, so it takes no lock and
// can be used before mutex_ is taken, as add_calendar_elsewhere does.
RemoteRef FakeAccount::ref(std::string remote_id) const {
    return RemoteRef{account_, std::move(remote_id), std::nullopt};
}

void FakeAccount::set_views(FakeViews views) {
    std::lock_guard lock(mutex_);
    views_ = views;
}

void FakeAccount::set_capabilities(cp::CapabilitySet capabilities) {
    std::lock_guard lock(mutex_);
    capabilities_ = capabilities;
}

void FakeAccount::set_server_host(std::optional<std::string> host) {
    std::lock_guard lock(mutex_);
    server_host_ = std::move(host);
}

void FakeAccount::set_mailbox_identity(std::optional<std::string> identity) {
    std::lock_guard lock(mutex_);
    mailbox_identity_ = std::move(identity);
}

// The limit is enforced by amend_folders and copy_messages; an empty value means no limit.
// add_message and refile_message do not check it, so a test can arrange a message that already
// exceeds it.
void FakeAccount::set_folders_per_message(std::optional<std::size_t> limit) {
    std::lock_guard lock(mutex_);
    folders_per_message_ = limit;
}

void FakeAccount::set_page_size(std::size_t size) {
    std::lock_guard lock(mutex_);
    // A size of 0 would make migration_inventory return an empty page whose next cursor repeats
    // the same offset, and a caller following the cursors would not finish. Hence the minimum of
    // 1.
    page_size_ = std::max<std::size_t>(size, 1);
}

void FakeAccount::set_latency(std::chrono::milliseconds latency) {
    std::lock_guard lock(mutex_);
    latency_ = latency;
}

// Queues errors for the named operation, behind those already waiting. enter takes one from the
// front per call, so two queued errors fail the next two calls and the third goes through. The
// name must equal the string the operation passes to enter.
void FakeAccount::fail_next(std::string operation, std::vector<ProviderError> errors) {
    std::lock_guard lock(mutex_);
    auto& queue = failures_[std::move(operation)];
    queue.insert(queue.end(), errors.begin(), errors.end());
}

void FakeAccount::fail_next(std::string operation, ProviderError error, int times) {
    // A negative count is raised to 0 first, because converting it to the vector's unsigned size
    // would ask for an enormous number of elements.
    fail_next(std::move(operation), std::vector<ProviderError>(std::max(times, 0), error));
}

// Refuses calls by position, whatever the operation. With n = 3 the third, sixth and ninth calls
// counted from here are refused; the count restarts at each use of this method, and n = 0 turns
// refusal off.
void FakeAccount::refuse_every(std::size_t n, ProviderError error) {
    std::lock_guard lock(mutex_);
    refuse_every_ = n;
    refuse_count_ = 0;
    refusal_ = std::move(error);
}

// Sets a standing error for one message, which fetch_flags returns until it is cleared by passing
// no error. Unlike the queues of fail_next it is not used up by being returned.
void FakeAccount::fail_reads_of(const std::string& id, std::optional<ProviderError> error) {
    std::lock_guard lock(mutex_);
    if (error)
        failing_reads_.insert_or_assign(id, std::move(*error));
    else
        failing_reads_.erase(id);
}

// Counts add up over repeated calls. The named operation still makes its change, but its next
// `times` successful runs report a network error, which lets a test check how a caller copes with
// not knowing whether a write happened.
void FakeAccount::lose_answer(std::string operation, int times) {
    std::lock_guard lock(mutex_);
    lost_answers_[std::move(operation)] += times;
}

// The transform is applied by stored_text to what import_message and import_item store, imitating
// a server that rewrites what it receives. Content added directly through add_message, add_event
// and the like is kept as given. It is called with mutex_ held, so it must not call back into this
// account.
void FakeAccount::set_import_transform(std::function<std::string(std::string)> transform) {
    std::lock_guard lock(mutex_);
    import_transform_ = std::move(transform);
}

RemoteRef FakeAccount::add_folder(std::string id, std::string name,
                                  std::optional<std::string> parent,
                                  std::optional<cm::FolderRole> role) {
    std::lock_guard lock(mutex_);
    // The id is copied here because it is moved into the returned reference on the next line.
    folders_.push_back(Folder{id, std::move(name), std::move(parent), role});
    return RemoteRef{account_, std::move(id), std::nullopt};
}

// Messages stay in the account even if this was their last folder; they are then found by id but
// listed in no folder. Their positions and bytes do not change, so by_id_ and by_raw_ need no
// rebuild. Subfolders keep the removed id as parent, and full_path then starts at the subfolder's
// own name.
void FakeAccount::remove_folder(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::erase_if(folders_, [&](const Folder& folder) { return folder.id == id; });
    for (auto& message : messages_) {
        std::erase(message.folders, id);
    }
}

void FakeAccount::remove_collection(const std::string& id) {
    // Called before mutex_ is taken here, since remove_folder takes it too. Moving the lock above
    // this call would lock the same mutex twice on one thread.
    remove_folder(id);
    std::lock_guard lock(mutex_);
    calendars_.erase(id);
    address_books_.erase(id);
    task_lists_.erase(id);
}

// Brings back the container alone, with its id doubling as its name. The items it held before
// remove_collection are not restored. No lock is taken here because the add methods take it
// themselves.
void FakeAccount::add_collection_back(contracts::migration::DataKind kind, const std::string& id) {
    switch (kind) {
        case contracts::migration::DataKind::Mail:
            add_folder(id, id);
            break;
        case contracts::migration::DataKind::Calendar:
            add_calendar(id, id);
            break;
        case contracts::migration::DataKind::Contacts:
            add_address_book(id, id);
            break;
        case contracts::migration::DataKind::Tasks:
            add_task_list(id, id);
            break;
    }
}

std::string FakeAccount::add_message(std::vector<std::string> folders, std::string raw,
                                     cm::MessageMeta meta) {
    std::lock_guard lock(mutex_);
    std::string id = next_id('m');
    // The id is copied into the stored message, not moved, as it is also the return value. The
    // folder ids are taken as they are, without checking that such folders exist.
    store_message(StoredMessage{id, std::move(raw), std::move(meta), std::move(folders)});
    return id;
}

// Replaces bytes and revision while id, folders and metadata stay. Ids come from next_id, so at
// most one message matches and moving the arguments inside the loop is harmless. An unknown id
// changes nothing and raises no error.
void FakeAccount::change_message(const std::string& id, std::string raw,
                                 std::optional<std::string> revision) {
    std::lock_guard lock(mutex_);
    for (auto& message : messages_) {
        if (message.id == id) {
            message.raw = std::move(raw);
            message.revision = std::move(revision);
        }
    }
    // by_raw_ is keyed by the message bytes, so without this import_message would still look for
    // copies under the old bytes.
    reindex();
}

// Replaces the whole folder list, and an empty list is accepted here although amend_folders
// refuses one. No arrival or departure is recorded at this point: number_arrivals notices the
// difference at the next listing, so a message refiled and put back between two listings leaves no
// trace.
void FakeAccount::refile_message(const std::string& id, std::vector<std::string> folders) {
    std::lock_guard lock(mutex_);
    for (auto& message : messages_) {
        if (message.id == id) {
            message.folders = folders;
        }
    }
    reindex();
}

void FakeAccount::set_message_keywords(const std::string& id, std::vector<std::string> keywords) {
    std::lock_guard lock(mutex_);
    for (auto& message : messages_) {
        if (message.id == id) {
            message.meta.keywords = std::move(keywords);
        }
    }
}

void FakeAccount::remove_message(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::erase_if(messages_, [&](const StoredMessage& message) { return message.id == id; });
    // Erasing shifts the messages behind the removed one, so every stored position after it would
    // point to the wrong message without a rebuild.
    reindex();
}

// These calendars are kept apart from calendars_: list_calendars does not include them, and their
// ids cannot be used with add_event or list_events. They are seen through calendars_elsewhere.
void FakeAccount::add_calendar_elsewhere(std::string id, std::string name) {
    contracts::provider::RemoteCalendar calendar{.name = std::move(name),
                                                 .colour = {},
                                                 .remote = ref(id),
                                                 .is_default = false,
                                                 .can_write = false,
                                                 .is_shared = false,
                                                 .owner = std::nullopt};
    std::lock_guard lock(mutex_);
    elsewhere_.push_back(std::move(calendar));
}

std::vector<contracts::provider::RemoteCalendar> FakeAccount::calendars_elsewhere() const {
    std::lock_guard lock(mutex_);
    return elsewhere_;
}

RemoteRef FakeAccount::add_calendar(std::string id, std::string name, bool can_write) {
    std::lock_guard lock(mutex_);
    // Assignment replaces a calendar already stored under this id, along with its items. The
    // address book and task list versions behave the same way.
    calendars_[id] = Collection{std::move(name), can_write, {}};
    return RemoteRef{account_, std::move(id), std::nullopt};
}

void FakeAccount::set_address_books_elsewhere(
    cp::CollectionsElsewhere<cp::RemoteAddressBook> books) {
    std::lock_guard lock(mutex_);
    books_elsewhere_ = std::move(books);
}

void FakeAccount::set_task_lists_elsewhere(cp::CollectionsElsewhere<cp::RemoteTaskList> lists) {
    std::lock_guard lock(mutex_);
    task_lists_elsewhere_ = std::move(lists);
}

cp::CollectionsElsewhere<cp::RemoteAddressBook> FakeAccount::address_books_elsewhere() const {
    std::lock_guard lock(mutex_);
    return books_elsewhere_;
}

cp::CollectionsElsewhere<cp::RemoteTaskList> FakeAccount::task_lists_elsewhere() const {
    std::lock_guard lock(mutex_);
    return task_lists_elsewhere_;
}

RemoteRef FakeAccount::add_address_book(std::string id, std::string name, bool can_write) {
    std::lock_guard lock(mutex_);
    address_books_[id] = Collection{std::move(name), can_write, {}};
    return RemoteRef{account_, std::move(id), std::nullopt};
}

RemoteRef FakeAccount::add_task_list(std::string id, std::string name, bool can_write) {
    std::lock_guard lock(mutex_);
    task_lists_[id] = Collection{std::move(name), can_write, {}};
    return RemoteRef{account_, std::move(id), std::nullopt};
}

std::string FakeAccount::add_event(const std::string& calendar, std::string uid, std::string ical) {
    std::lock_guard lock(mutex_);
    std::string id = next_id('e');
    // `at` throws std::out_of_range for a calendar that was not added first, instead of creating
    // one. The stored revision starts at 1, the value update_event_checked expects for a first
    // update.
    calendars_.at(calendar).items.push_back(StoredItem{id, std::move(uid), std::move(ical), 1});
    return id;
}

std::string FakeAccount::add_contact(const std::string& address_book, std::string uid,
                                     std::string vcard) {
    std::lock_guard lock(mutex_);
    std::string id = next_id('c');
    address_books_.at(address_book)
        .items.push_back(StoredItem{id, std::move(uid), std::move(vcard), 1});
    return id;
}

// Reads the UID from the text itself, unlike add_event and add_contact, which are told it. Text
// without a UID line is stored with an empty one instead of being refused, whereas import_task
// refuses such text.
std::string FakeAccount::add_task(const std::string& task_list, std::string ical) {
    std::lock_guard lock(mutex_);
    std::string id = next_id('t');
    std::string uid = read_uid(ical).value_or("");
    task_lists_.at(task_list).items.push_back(StoredItem{id, std::move(uid), std::move(ical), 1});
    return id;
}

// Adds an item that has no UID and no text but carries a reason, which the list methods turn into
// an unreadable entry. The three kinds of collection are searched in turn, and the one that knows
// the id also decides the prefix of the new item: 'e', 'c' or 't'. An id found in none of them
// throws std::out_of_range.
std::string FakeAccount::add_unreadable(const std::string& collection, std::string reason) {
    std::lock_guard lock(mutex_);
    for (auto [collections, prefix] : {std::pair{&calendars_, 'e'}, std::pair{&address_books_, 'c'},
                                       std::pair{&task_lists_, 't'}}) {
        auto found = collections->find(collection);
        if (found == collections->end())
            continue;
        std::string id = next_id(prefix);
        found->second.items.push_back(StoredItem{id, {}, {}, 1, std::move(reason)});
        return id;
    }
    throw std::out_of_range("No collection " + collection);
}

// Attaches a note to an item, which changes_of copies into the notes of a listing while the item
// itself is still listed normally. A second note replaces the first.
void FakeAccount::note_listed(const std::string& id, std::string note) {
    std::lock_guard lock(mutex_);
    for (auto* collections : {&calendars_, &address_books_, &task_lists_})
        for (auto& [key, collection] : *collections)
            for (auto& item : collection.items)
                if (item.id == id) {
                    item.note = std::move(note);
                    // Returning at the first match matters because the note has been moved from
                    // and could not be given to a second item.
                    return;
                }
    throw std::out_of_range("No item " + id);
}

std::vector<std::string> FakeAccount::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Counts exact operation names as logged by enter, including calls that were then refused. Methods
// that delegate are logged under the name they pass on: fetch_flags_within shows up as
// "fetch_flags", and import_event as "import_event" although import_item does the work.
std::size_t FakeAccount::call_count(std::string_view operation) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), operation));
}

// The counter is raised by fetch_raw, fetch_flags, fetch_headers and reconcile_messages, after
// enter has let the call through but before the message is looked up. So ids this account does not
// hold are counted too, while refused calls are not. An id that was not asked for gives 0.
std::size_t FakeAccount::reads_of(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = reads_.find(id);
    return it == reads_.end() ? 0 : it->second;
}

std::size_t FakeAccount::header_reads_of(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = header_reads_.find(id);
    return it == header_reads_.end() ? 0 : it->second;
}

// Empties the call log alone; the read counters, queued failures and the refusal count carry on.
void FakeAccount::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// Counts what import_message and import_item newly stored. Imports answered as existing and
// content added by the test do not count, so a test can tell a duplicate from a recognised copy.
std::size_t FakeAccount::copies() const {
    std::lock_guard lock(mutex_);
    return copies_;
}

std::vector<StoredMessage> FakeAccount::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<StoredMessage> FakeAccount::messages_in(const std::string& folder) const {
    std::lock_guard lock(mutex_);
    std::vector<StoredMessage> found;
    for (const auto& message : messages_) {
        if (holds(message, folder)) {
            found.push_back(message);
        }
    }
    return found;
}

std::vector<cs::RemoteFolder> FakeAccount::folders() const {
    std::lock_guard lock(mutex_);
    std::vector<cs::RemoteFolder> out;
    for (const auto& folder : folders_) {
        out.push_back(remote_folder(folder));
    }
    return out;
}

// Compares with the names joined by "/", as full_path builds them, and returns the first folder
// that fits. A child "b" of a top-level folder "a" is found as "a/b", not as "b".
std::optional<std::string> FakeAccount::folder_at(std::string_view path) const {
    std::lock_guard lock(mutex_);
    for (const auto& folder : folders_) {
        if (full_path(folder) == path) {
            return folder.id;
        }
    }
    return std::nullopt;
}

// Returns the items of the first collection with this id, looking through calendars, address books
// and task lists in that order. An unknown id gives an empty result, just like a collection
// without items.
std::vector<StoredItem> FakeAccount::items_in(const std::string& collection) const {
    std::lock_guard lock(mutex_);
    for (const auto* map : {&calendars_, &address_books_, &task_lists_}) {
        if (auto it = map->find(collection); it != map->end()) {
            return it->second.items;
        }
    }
    return {};
}

// ---- internals (called under the lock unless noted) ----

runtime::Task<std::optional<ProviderError>> FakeAccount::enter(std::string operation) {
    // Takes mutex_ itself, so callers must await it before locking. An empty result means the
    // operation may go on; otherwise it holds the error to return. The checks are ordered: the
    // crash point first, then refusal by position, then the queue for this operation.
    std::chrono::milliseconds latency{0};
    {
        // The latency is copied in a scope of its own so that the mutex is free during the sleep.
        // Holding it across the suspension would block every other call on the account and might
        // release it on another thread.
        std::lock_guard lock(mutex_);
        latency = latency_;
    }
    if (latency.count() > 0) {
        co_await runtime::sleep(latency);
    }
    std::lock_guard lock(mutex_);
    // Logged before any check, so that call_count includes calls that are refused.
    calls_.push_back(operation);
    // After the crash point has stopped, operations that heed this result report a network error
    // and change nothing, as if the process had gone. Queued failures are left untouched.
    if (crash_point_ && crash_point_->stopped()) {
        co_return ProviderError::network("Process stopped");
    }
    // The count advances in the condition itself, so it moves only while refusal is switched on,
    // and calls turned away by the crash point are not counted. A call refused here does not use
    // up an error queued with fail_next.
    if (refuse_every_ > 0 && refusal_ && ++refuse_count_ % refuse_every_ == 0) {
        co_return *refusal_;
    }
    auto it = failures_.find(operation);
    if (it == failures_.end() || it->second.empty()) {
        co_return std::nullopt;
    }
    ProviderError error = it->second.front();
    it->second.pop_front();
    co_return error;
}

namespace {

// Length-prefixed fields ("5:hello"), so that any bytes survive.
void put(std::string& out, std::string_view field) {
    out += std::to_string(field.size());
    out += ':';
    out.append(field);
}
// Numbers are written as decimal text in the same framing, so 12 becomes "2:12".
void put_number(std::string& out, std::int64_t value) {
    put(out, std::to_string(value));
}

// Walks through text written by put, shortening `in` as it goes. From "5:hello2:12", take returns
// "hello" and leaves "2:12", and number then returns 12. The length decides where a field ends, so
// a colon inside the field does no harm. Running out of input throws std::runtime_error.
struct FieldReader {
    std::string_view in;
    std::string take() {
        auto colon = in.find(':');
        if (colon == std::string_view::npos)
            throw std::runtime_error("truncated fake account state");
        auto size = std::stoull(std::string(in.substr(0, colon)));
        std::string field(in.substr(colon + 1, size));
        in.remove_prefix(colon + 1 + size);
        return field;
    }
    std::int64_t number() { return std::stoll(take()); }
};

}  // namespace

// Writes the state as an unnamed sequence of fields, so load must read in exactly this order; a
// field added here needs its counterpart there. Lists are preceded by their length. The caller
// holds mutex_, as answer_lost does.
std::string FakeAccount::dump() const {
    std::string out;
    put_number(out, static_cast<std::int64_t>(next_id_));
    put_number(out, static_cast<std::int64_t>(copies_));
    put_number(out, static_cast<std::int64_t>(folders_.size()));
    for (const auto& folder : folders_) {
        put(out, folder.id);
        put(out, folder.name);
        put(out, folder.parent.value_or(""));
        // Written beside the parent id because an absent parent and an empty id would otherwise
        // both read back as an empty field.
        put_number(out, folder.parent ? 1 : 0);
        // Shifted by one so that 0 can stand for no role; a role whose value is 0 is written as 1,
        // and load subtracts the one again.
        put_number(out, folder.role ? static_cast<int>(*folder.role) + 1 : 0);
    }
    put_number(out, static_cast<std::int64_t>(messages_.size()));
    for (const auto& message : messages_) {
        put(out, message.id);
        put(out, message.raw);
        put_number(out, message.meta.received_at.time_since_epoch().count());
        const auto& f = message.meta.flags;
        // Packs the flags into one number, with seen as the lowest bit. A message that is seen and
        // answered gives 1 + 4 = 5. load tests the same bits, so the order here must not change on
        // one side alone.
        put_number(out, f.seen | f.flagged << 1 | f.answered << 2 | f.forwarded << 3 |
                            f.draft << 4 | f.deleted << 5 | f.junk << 6);
        put_number(out, static_cast<std::int64_t>(message.meta.keywords.size()));
        for (const auto& keyword : message.meta.keywords)
            put(out, keyword);
        put_number(out, static_cast<std::int64_t>(message.folders.size()));
        for (const auto& folder : message.folders)
            put(out, folder);
    }
    for (const auto* map : {&calendars_, &address_books_, &task_lists_}) {
        put_number(out, static_cast<std::int64_t>(map->size()));
        for (const auto& [id, collection] : *map) {
            put(out, id);
            put(out, collection.name);
            put_number(out, collection.can_write ? 1 : 0);
            put_number(out, static_cast<std::int64_t>(collection.items.size()));
            for (const auto& item : collection.items) {
                put(out, item.id);
                put(out, item.uid);
                put(out, item.text);
                put_number(out, item.revision);
            }
        }
    }
    return out;
}

// Replaces the contents with those of a dump, reading fields in the order dump wrote them. The
// caller holds mutex_. Text that breaks off partway throws, and by then earlier parts may already
// have been replaced.
void FakeAccount::load(std::string_view text) {
    FieldReader in{text};
    // Restoring the counter keeps next_id from handing out an id that a restored message or item
    // already has.
    next_id_ = static_cast<std::uint64_t>(in.number());
    copies_ = static_cast<std::size_t>(in.number());
    folders_.clear();
    for (auto n = in.number(); n > 0; --n) {
        Folder folder;
        folder.id = in.take();
        folder.name = in.take();
        auto parent = in.take();
        if (in.number() != 0)
            folder.parent = std::move(parent);
        if (auto role = in.number(); role != 0)
            folder.role = static_cast<cm::FolderRole>(role - 1);
        folders_.push_back(std::move(folder));
    }
    messages_.clear();
    for (auto n = in.number(); n > 0; --n) {
        StoredMessage message;
        message.id = in.take();
        message.raw = in.take();
        // The number is taken as a count of nanoseconds since the epoch of the timestamp's clock.
        message.meta.received_at = cm::Timestamp(std::chrono::nanoseconds(in.number()));
        auto bits = in.number();
        auto& f = message.meta.flags;
        f.seen = bits & 1;
        f.flagged = bits & 2;
        f.answered = bits & 4;
        f.forwarded = bits & 8;
        f.draft = bits & 16;
        f.deleted = bits & 32;
        f.junk = bits & 64;
        for (auto k = in.number(); k > 0; --k)
            message.meta.keywords.push_back(in.take());
        for (auto k = in.number(); k > 0; --k)
            message.folders.push_back(in.take());
        messages_.push_back(std::move(message));
    }
    for (auto* map : {&calendars_, &address_books_, &task_lists_}) {
        map->clear();
        for (auto n = in.number(); n > 0; --n) {
            auto id = in.take();
            Collection collection;
            collection.name = in.take();
            collection.can_write = in.number() != 0;
            for (auto k = in.number(); k > 0; --k) {
                StoredItem item;
                item.id = in.take();
                item.uid = in.take();
                item.text = in.take();
                item.revision = static_cast<int>(in.number());
                collection.items.push_back(std::move(item));
            }
            (*map)[id] = std::move(collection);
        }
    }
    // by_id_ and by_raw_ still describe the messages held before the load, so lookups would hit
    // wrong positions without this.
    reindex();
}

// Nothing is written at this point. The file first appears when a changing operation reaches
// answer_lost, and is rewritten at each later one.
void FakeAccount::persist_to(std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    persist_path_ = std::move(path);
}

// Reads the file before taking the lock. A missing or unreadable file yields empty text, for which
// load throws std::runtime_error at its first field, before it has changed anything.
void FakeAccount::restore_from(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::lock_guard lock(mutex_);
    load(text);
}

// When on, import_message answers with an existing message if the same stored bytes are held in
// any folder, not just in the target. It has an effect only while copies are recognised at all.
void FakeAccount::set_one_copy_per_bytes(bool one) {
    std::lock_guard lock(mutex_);
    one_copy_per_bytes_ = one;
}

// When off, imports store a new copy even if the same message bytes or the same item UID are
// already there.
void FakeAccount::set_recognises_copies(bool recognises) {
    std::lock_guard lock(mutex_);
    recognises_copies_ = recognises;
}

// fetch_headers applies this to its finished answer with mutex_ held, so the function may drop,
// reorder or alter headers but must not call methods of this account that lock.
void FakeAccount::set_header_transform(
    std::function<void(std::vector<cp::MessageHeader>&)> transform) {
    std::lock_guard lock(mutex_);
    header_transform_ = std::move(transform);
}

// The hook runs at the end of a successful migration_inventory page, after the mutex is released,
// so it may change the account between two pages. It gets the folder id and a count: for a page of
// the full listing, the position reached; for a changes page, the number of items in it.
void FakeAccount::set_inventory_hook(std::function<void(const std::string&, std::size_t)> hook) {
    std::lock_guard lock(mutex_);
    inventory_hook_ = std::move(hook);
}

void FakeAccount::set_lists_identities(bool lists) {
    std::lock_guard lock(mutex_);
    lists_identities_ = lists;
}

void FakeAccount::set_describes_messages(bool describes) {
    std::lock_guard lock(mutex_);
    describes_messages_ = describes;
}

void FakeAccount::set_lists_changes(bool lists) {
    std::lock_guard lock(mutex_);
    lists_changes_ = lists;
}

void FakeAccount::set_lists_departures(bool lists) {
    std::lock_guard lock(mutex_);
    lists_departures_ = lists;
}

// When on, a message's arrival time depends on how often times have been read: the first reading
// adds one hour, the second two, and so on, and the time is marked as not known. header and
// fetch_flags share the counter.
void FakeAccount::set_dated_by_reading(bool dated) {
    std::lock_guard lock(mutex_);
    dated_by_reading_ = dated;
}

void FakeAccount::set_locates_messages(bool locates) {
    std::lock_guard lock(mutex_);
    locates_messages_ = locates;
}

void FakeAccount::set_fetch_transform(std::function<void(cs::Bytes&)> transform) {
    std::lock_guard lock(mutex_);
    fetch_transform_ = std::move(transform);
}

void FakeAccount::set_crash_point(std::shared_ptr<WriteStop> point) {
    std::lock_guard lock(mutex_);
    crash_point_ = std::move(point);
}

// Called under the lock, after an operation has made its whole change, counters included, because
// the state written here is what restore_from will see. Returns true when the caller must report a
// network error although the change stands. With a count of 2 set by lose_answer, two calls return
// true and the third false.
bool FakeAccount::answer_lost(const std::string& operation) {
    if (persist_path_) {
        // The state goes to a neighbouring file first and is then renamed over the target, so that
        // a reader of the target finds either the old state or the new one and not a half-written
        // file. The inner scope closes the stream, and so flushes it, before the rename.
        auto temporary = persist_path_->string() + ".new";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << dump();
        }
        std::filesystem::rename(temporary, *persist_path_);
    }
    if (crash_point_) {
        // Comes after the file is written, so a stop triggered at this point finds the change
        // already on disk.
        crash_point_->side_effect();
    }
    auto it = lost_answers_.find(operation);
    if (it == lost_answers_.end() || it->second <= 0) {
        return false;
    }
    // Reached only with a positive count, so the number of answers to lose does not drop below
    // zero here.
    --it->second;
    return true;
}

// One counter serves all prefixes, so a number is not repeated across kinds: after message "m1"
// the next event is "e2".
std::string FakeAccount::next_id(char prefix) {
    return std::string(1, prefix) + std::to_string(next_id_++);
}

std::string FakeAccount::stored_text(std::string text) const {
    return import_transform_ ? import_transform_(std::move(text)) : text;
}

// Returns a pointer into messages_, or null for an unknown id. The pointer is good only while the
// lock is held and no message is added or erased.
const StoredMessage* FakeAccount::find_message(const std::string& id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &messages_[it->second];
}

void FakeAccount::store_message(StoredMessage message) {
    // Both indexes take the size before the push, which is exactly the position the new message
    // will get. Pushing first would make them point one past it; the push is also last because it
    // moves the message away.
    by_id_.emplace(message.id, messages_.size());
    by_raw_.emplace(message.raw, messages_.size());
    messages_.push_back(std::move(message));
}

// Compares the present (message, folder) pairs with those in arrived_at_ and gives each difference
// the next number from a single counter, then returns the highest number given. Suppose m1 and m2
// sit in "inbox" and get 1 and 2. If m1 then moves to "done", the next call records a departure
// from "inbox" as 3 and an arrival in "done" as 4, and returns 4. With nothing changed it returns
// the same number again.
std::uint64_t FakeAccount::number_arrivals() {
    std::set<std::pair<std::string, std::string>> now;
    for (const auto& message : messages_) {
        for (const auto& folder : message.folders) {
            now.emplace(message.id, folder);
        }
    }
    // Pairs that no longer exist are dropped and remembered in departed_ by folder. Dropping them
    // also means that a message coming back later counts as a new arrival with a higher number.
    std::erase_if(arrived_at_, [&](const auto& entry) {
        if (now.contains(entry.first)) {
            return false;
        }
        departed_.emplace_back(entry.first.second, ++arrivals_);
        return true;
    });
    for (const auto& held : now) {
        if (!arrived_at_.contains(held)) {
            arrived_at_[held] = ++arrivals_;
        }
    }
    return arrivals_;
}

void FakeAccount::reindex() {
    by_id_.clear();
    by_raw_.clear();
    for (std::size_t i = 0; i < messages_.size(); ++i) {
        by_id_.emplace(messages_[i].id, i);
        by_raw_.emplace(messages_[i].raw, i);
    }
}

// Puts the names of the ancestors in front, from the nearest upwards: folder "c" in "b" in "a"
// gives "c", then "b/c", then "a/b/c". A parent id that no folder has ends the walk, and the path
// starts at the last name found.
std::string FakeAccount::full_path(const Folder& folder) const {
    std::string path = folder.name;
    std::optional<std::string> parent = folder.parent;
    // Bounded so that a cyclic hierarchy arranged by a test cannot hang the listing.
    for (std::size_t depth = 0; parent && depth < folders_.size(); ++depth) {
        auto it = std::find_if(folders_.begin(), folders_.end(),
                               [&](const Folder& f) { return f.id == *parent; });
        if (it == folders_.end()) {
            break;
        }
        path = it->name + "/" + path;
        parent = it->parent;
    }
    return path;
}

// Counts messages by scanning them at each call, so the totals follow from the current filing and
// flags and there is no stored count to keep in step. A message filed in several folders counts in
// each of them.
cs::RemoteFolder FakeAccount::remote_folder(const Folder& folder) const {
    cs::RemoteFolder out{RemoteRef{account_, folder.id, std::nullopt}};
    if (folder.parent) {
        out.parent = RemoteRef{account_, *folder.parent, std::nullopt};
    }
    out.name = folder.name;
    out.full_path = full_path(folder);
    out.role = folder.role;
    for (const auto& message : messages_) {
        if (holds(message, folder.id)) {
            ++out.counts.total;
            out.counts.unread += message.meta.flags.seen ? 0 : 1;
        }
    }
    out.is_subscribed = true;
    return out;
}

// Fills a header answer from the stored message. Matching of "Subject: " and "From: " is
// case-sensitive and needs the space, unlike header_value. A later Subject line replaces an
// earlier one, while each From line adds a sender whose whole text is kept as the address, without
// a name.
cp::MessageHeader FakeAccount::header(const StoredMessage& message, const RemoteRef& folder) const {
    cp::MessageHeader out{RemoteRef{account_, message.id, message.revision}, folder};
    out.size = message.raw.size();
    // Subject and sender as a header read names them, from the raw header's own lines.
    const std::string_view raw = message.raw;
    // Without a blank line find returns npos, and substr then takes the whole message as header.
    const auto head = raw.substr(0, raw.find("\r\n\r\n"));
    for (std::size_t at = 0; at < head.size();) {
        const auto end = std::min(head.find("\r\n", at), head.size());
        // The minimum above makes the last line end at the end of the header, which has no line
        // break of its own; `at` then passes the size and the loop stops.
        const auto line = head.substr(at, end - at);
        if (line.starts_with("Subject: "))
            out.subject = std::string(line.substr(9));
        else if (line.starts_with("From: "))
            out.from.push_back(cm::Address{std::nullopt, std::string(line.substr(6))});
        at = end + 2;
    }
    out.received_at = message.meta.received_at;
    out.flags = message.meta.flags;
    out.keywords =
        std::set<std::string>(message.meta.keywords.begin(), message.meta.keywords.end());
    if (dated_by_reading_) {
        out.received_at += std::chrono::hours(++readings_);
        out.arrival_known = false;
    }
    return out;
}

// Looks at the account alone and says nothing about whether the id exists, so callers follow it
// with a lookup. It keeps a reference of another account from matching an equal id in this one.
bool FakeAccount::owns(const RemoteRef& ref) const {
    return ref.account_id == account_;
}

// Searches by item id through the three kinds of collection and returns the item with the
// collection holding it, or two null pointers. The pointers last only as long as the lock is held
// and no items are added.
std::pair<const FakeAccount::Collection*, const StoredItem*> FakeAccount::find_item(
    const std::string& id) const {
    for (const auto* map : {&calendars_, &address_books_, &task_lists_}) {
        for (const auto& [key, collection] : *map) {
            for (const auto& item : collection.items) {
                if (item.id == id) {
                    return {&collection, &item};
                }
            }
        }
    }
    return {nullptr, nullptr};
}

// ---- AccountProvider ----

runtime::Task<std::optional<std::string>> FakeAccount::server_host() {
    // The return type has no place for an error, so one queued for this name is used up but does
    // not show in the answer. The same holds for capabilities.
    co_await enter("server_host");
    std::lock_guard lock(mutex_);
    co_return server_host_;
}

ProviderTask<cp::ConnectionInfo> FakeAccount::connect(cs::Credentials, cs::AccountSettings) {
    auto failure = co_await enter("connect");
    if (failure) {
        co_return std::unexpected(*failure);
    }
    std::lock_guard lock(mutex_);
    co_return cp::ConnectionInfo{capabilities_, {}};
}

runtime::Task<cp::CapabilitySet> FakeAccount::capabilities() {
    co_await enter("capabilities");
    std::lock_guard lock(mutex_);
    co_return capabilities_;
}

cp::MailProvider* FakeAccount::as_mail() {
    std::lock_guard lock(mutex_);
    // Returning null makes the account look as if it had no mail interface, though the methods
    // themselves would still answer.
    return views_.mail ? this : nullptr;
}

cp::CalendarProvider* FakeAccount::as_calendar() {
    std::lock_guard lock(mutex_);
    return views_.calendar ? this : nullptr;
}

cp::ContactsProvider* FakeAccount::as_contacts() {
    std::lock_guard lock(mutex_);
    return views_.contacts ? this : nullptr;
}

cp::TasksProvider* FakeAccount::as_tasks() {
    std::lock_guard lock(mutex_);
    return views_.tasks ? this : nullptr;
}

// ---- MailProvider ----

runtime::Task<std::optional<std::size_t>> FakeAccount::folders_per_message() {
    // Does not pass through enter, so this question is not logged, delayed or refused.
    std::lock_guard lock(mutex_);
    co_return folders_per_message_;
}

ProviderTask<std::optional<std::string>> FakeAccount::mailbox_identity() {
    auto failure = co_await enter("mailbox_identity");
    if (failure) {
        co_return std::unexpected(*failure);
    }
    std::lock_guard lock(mutex_);
    co_return mailbox_identity_;
}

ProviderTask<std::vector<cs::RemoteFolder>> FakeAccount::list_folders() {
    auto failure = co_await enter("list_folders");
    if (failure) {
        co_return std::unexpected(*failure);
    }
    std::lock_guard lock(mutex_);
    std::vector<cs::RemoteFolder> out;
    for (const auto& folder : folders_) {
        out.push_back(remote_folder(folder));
    }
    co_return out;
}

// Creates a folder under a known parent, or at the top level when none is given. An unknown parent
// gives not found, and a sibling of the same name a conflict. If the answer is lost the folder
// exists all the same, so a caller that simply tries again gets the conflict.
ProviderTask<cs::RemoteFolder> FakeAccount::create_folder(std::optional<RemoteRef> parent,
                                                          std::string name) {
    auto failure = co_await enter("create_folder");
    if (failure) {
        co_return std::unexpected(*failure);
    }
    std::lock_guard lock(mutex_);
    std::optional<std::string> parent_id;
    if (parent) {
        auto it = std::find_if(folders_.begin(), folders_.end(), [&](const Folder& f) {
            return owns(*parent) && f.id == parent->remote_id;
        });
        if (it == folders_.end()) {
            co_return not_found();
        }
        parent_id = parent->remote_id;
    }
    bool taken = std::any_of(folders_.begin(), folders_.end(), [&](const Folder& f) {
        // Comparing the optional parents treats two top-level folders as siblings, since two empty
        // values are equal. The same name under different parents is allowed.
        return f.parent == parent_id && f.name == name;
    });
    if (taken) {
        co_return std::unexpected(ProviderError::conflict());
    }
    folders_.push_back(Folder{next_id('f'), std::move(name), parent_id, std::nullopt});
    // Taken before answer_lost and returned by value, so the answer does not depend on folders_
    // afterwards.
    cs::RemoteFolder created = remote_folder(folders_.back());
    if (answer_lost("create_folder")) {
        co_return std::unexpected(ProviderError::network("Connection lost"));
    }
    co_return created;
}

ProviderTask<void> FakeAccount::rename_folder(RemoteRef, std::string) {
    // Passing through enter keeps the call in the log and subject to latency. Its result is
    // ignored, so the answer is "unsupported" even when another error was queued. The other
    // unsupported operations work the same way.
    co_await enter("rename_folder");
    co_return unsupported("rename_folder");
}

ProviderTask<void> FakeAccount::delete_folder(RemoteRef) {
    co_await enter("delete_folder");
    co_return unsupported("delete_folder");
}

namespace {

// The value of the first header `name` (with its colon) of a message's unfolded header lines.
std::string header_value(std::string_view raw, std::string_view name) {
    // The name is compared without regard to case, so "message-id:" satisfies "Message-ID:".
    // Leading spaces of the value are dropped: "Subject:  Hi" gives "Hi". A missing header and one
    // with no value both give an empty string.
    std::size_t at = 0;
    while (at < raw.size()) {
        auto end = raw.find("\r\n", at);
        if (end == std::string_view::npos)
            end = raw.size();
        const auto line = raw.substr(at, end - at);
        // The first empty line ends the headers. Without this stop, a line in the body that looks
        // like a header could be taken for one.
        if (line.empty())
            break;
        if (line.size() >= name.size() &&
            std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                // tolower is undefined for negative values other than EOF, and a plain char above
                // 127 can be negative, hence the casts.
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            auto value = line.substr(name.size());
            const auto first = value.find_first_not_of(' ');
            return first == std::string_view::npos ? std::string()
                                                   : std::string(value.substr(first));
        }
        at = end + 2;
    }
    return {};
}

// What a source whose moves give messages new ids lists of a message: its Message-ID, arrival
// time and size, and its subject and sender.
cp::ListedMessage listed_message_of(const StoredMessage& message) {
    cp::ListedMessage listed;
    listed.message_id = header_value(message.raw, "Message-ID:");
    listed.received = contracts::json::format_rfc3339(message.meta.received_at);
    listed.size = message.raw.size();
    listed.subject = header_value(message.raw, "Subject:");
    listed.sender = header_value(message.raw, "From:");
    return listed;
}

// Derived from the same fields describe_messages returns, so a caller that applies listed_identity
// to a description gets the identity the inventory page gave for that message, as long as its
// bytes and arrival time are unchanged.
std::string listed_identity_of(const StoredMessage& message) {
    return cp::listed_identity(listed_message_of(message));
}

}  // namespace

// Without a cursor it starts a full listing, "at:" continues one, and "since:" asks what joined
// afterwards. With change listing on, departures off, page size 2 and three messages numbered 1 to
// 3, the first page holds two items and next "at:2:3". The second holds one item and changes
// "since:3". If a message then joins as number 4, "since:3" returns just that one, with changes
// "since:4".
ProviderTask<cp::MigrationPage> FakeAccount::migration_inventory(
    RemoteRef folder, std::optional<std::string> cursor) {
    auto failure = co_await enter("migration_inventory");
    if (failure) {
        co_return std::unexpected(*failure);
    }
    std::unique_lock lock(mutex_);
    bool known =
        owns(folder) && std::any_of(folders_.begin(), folders_.end(),
                                    [&](const Folder& f) { return f.id == folder.remote_id; });
    if (!known) {
        co_return not_found();
    }
    std::size_t offset = 0;
    // The arrivals numbered when the listing began, for its changes cursor, and the departures
    // numbered when its last page was formed, where pages name them.
    std::uint64_t since = 0;
    std::uint64_t gone = 0;
    // "<number>" or "<number>:<number>" after `skip`: since, and gone (else since).
    const auto read_numbers = [&](std::size_t skip) {
        std::size_t used = 0;
        since = std::stoull(cursor->substr(skip), &used);
        gone = cursor->size() > skip + used ? std::stoull(cursor->substr(skip + used + 1)) : since;
    };
    if (cursor && cursor->starts_with("since:")) {
        // What joined the folder since: one page, whatever its size.
        try {
            read_numbers(6);
        } catch (const std::exception&) {
            co_return std::unexpected(ProviderError::protocol("Unknown inventory cursor"));
        }
        // Taken first so that changes made since the last listing receive their numbers before
        // they are compared with `since`.
        const std::uint64_t now = number_arrivals();
        std::vector<std::pair<std::uint64_t, const StoredMessage*>> joined;
        for (const auto& message : messages_) {
            const auto at = arrived_at_.find({message.id, folder.remote_id});
            // Strictly greater, because `since` itself was the last number given when the earlier
            // listing was answered.
            if (at != arrived_at_.end() && at->second > since) {
                joined.emplace_back(at->second, &message);
            }
        }
        // Puts the messages in the order in which they joined the folder, not the order in which
        // they are stored.
        std::sort(joined.begin(), joined.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        cp::MigrationPage page;
        for (const auto& [at, message] : joined) {
            page.items.push_back(RemoteRef{account_, message->id, std::nullopt});
            if (lists_identities_) {
                page.identities.push_back(listed_identity_of(*message));
            }
        }
        page.departures = static_cast<std::size_t>(
            std::count_if(departed_.begin(), departed_.end(), [&](const auto& departure) {
                return departure.first == folder.remote_id && departure.second > gone;
            }));
        // One number is enough: both the arrivals and the departures up to `now` are covered by
        // this page, and read_numbers uses it for both.
        page.changes = "since:" + std::to_string(now);
        // The hook is copied while the lock protects it and called after the unlock, so that it
        // may call methods of this account that lock.
        auto listed = inventory_hook_;
        lock.unlock();
        if (listed) {
            listed(folder.remote_id, page.items.size());
        }
        co_return page;
    }
    if (cursor) {
        // The cursor is "at:<offset>" or "at:<offset>:<arrivals>"; anything else is a cursor
        // this account never handed out.
        if (!cursor->starts_with("at:")) {
            co_return std::unexpected(ProviderError::protocol("Unknown inventory cursor"));
        }
        try {
            std::size_t used = 0;
            offset = std::stoul(cursor->substr(3), &used);
            if (cursor->size() > 3 + used) {
                // Skips "at:", the digits of the offset and the colon behind them. In "at:20:12"
                // the offset uses two digits, so the numbers begin at position 6.
                read_numbers(4 + used);
            }
        } catch (const std::exception&) {
            co_return std::unexpected(ProviderError::protocol("Unknown inventory cursor"));
        }
    } else if (lists_changes_) {
        // Fixed at the first page and carried through the later cursors, so a message that joins
        // while the pages are being read has a higher number and appears in the changes listing.
        since = number_arrivals();
        gone = since;
    }
    std::size_t departures = 0;
    // Offsets count positions in the folder as it is now, so a departure between pages shifts what
    // follows. With page size 2 and m1 to m4, the first page gives m1 and m2. If m1 leaves, offset
    // 2 in the remaining three is m4, and m3 is passed over. Reporting one departure lets the
    // caller know that its listing may have a gap.
    if (cursor && lists_changes_ && lists_departures_) {
        const std::uint64_t now = number_arrivals();
        departures = static_cast<std::size_t>(
            std::count_if(departed_.begin(), departed_.end(), [&](const auto& departure) {
                return departure.first == folder.remote_id && departure.second > gone;
            }));
        // Moves the mark forward so that the next page does not report the same departures again.
        gone = now;
    }
    const std::string numbers =
        std::to_string(since) + (lists_departures_ ? ":" + std::to_string(gone) : "");
    // Rebuilt for each page from the current filing, as the account keeps no snapshot between
    // calls. The pointers are used up before the lock is released.
    std::vector<const StoredMessage*> held;
    for (const auto& message : messages_) {
        if (holds(message, folder.remote_id)) {
            held.push_back(&message);
        }
    }
    cp::MigrationPage page;
    page.departures = departures;
    // If the folder has shrunk below the offset, `end` is smaller than the offset, the loop does
    // not run, and the answer is an empty last page.
    std::size_t end = std::min(held.size(), offset + page_size_);
    for (std::size_t i = offset; i < end; ++i) {
        page.items.push_back(RemoteRef{account_, held[i]->id, std::nullopt});
        if (lists_identities_) {
            page.identities.push_back(listed_identity_of(*held[i]));
        }
    }
    if (end < held.size()) {
        page.next = "at:" + std::to_string(end);
        if (lists_changes_) {
            *page.next += ":" + numbers;
        }
    } else if (lists_changes_) {
        // Given with the last page alone, so a caller gets the cursor for changes once it has read
        // the whole listing.
        page.changes = "since:" + numbers;
    }
    auto listed = inventory_hook_;
    lock.unlock();
    if (listed) {
        listed(folder.remote_id, end);
    }
    co_return page;
}

ProviderTask<cp::MailDelta> FakeAccount::sync_messages(RemoteRef, std::optional<std::string>,
                                                       cm::SyncWindow) {
    co_await enter("sync_messages");
    co_return unsupported("sync_messages");
}

ProviderTask<std::vector<std::optional<cp::ListedMessage>>> FakeAccount::describe_messages(
    std::vector<RemoteRef> messages) {
    auto failure = co_await enter("describe_messages");
    if (failure) {
        co_return std::unexpected(*failure);
    }
    std::lock_guard lock(mutex_);
    // Sized to the request up front, so each answer stands at the position of its question.
    // Messages that are unknown or belong to another account stay empty, and with descriptions
    // switched off all of them do.
    std::vector<std::optional<cp::ListedMessage>> out(messages.size());
    for (std::size_t i = 0; describes_messages_ && i < messages.size(); ++i) {
        if (const StoredMessage* message =
                owns(messages[i]) ? find_message(messages[i].remote_id) : nullptr) {
            out[i] = listed_message_of(*message);
        }
    }
    co_return out;
}

// Reports for each message which of the folders asked about hold it now. An unknown or removed
// message is not an error: it comes back with an empty now_in. When locating is switched off the
// answer is an empty optional, which differs from an answer without messages.
ProviderTask<std::optional<cp::ReconcileAnswer>> FakeAccount::reconcile_messages(
    cp::ReconcileRequest request) {
    auto failure = co_await enter("reconcile_messages");
    if (failure) {
        co_return std::unexpected(*failure);
    }
    std::lock_guard lock(mutex_);
    if (!locates_messages_) {
        co_return std::optional<cp::ReconcileAnswer>{};
    }
    cp::ReconcileAnswer answer;
    for (const auto& wanted : request.messages) {
        ++reads_[wanted.remote.remote_id];
        cp::MessageLocation location{wanted.remote, {}};
        const StoredMessage* message =
            owns(wanted.remote) ? find_message(wanted.remote.remote_id) : nullptr;
        for (const auto& folder : request.folders) {
            if (message && owns(folder) && holds(*message, folder.remote_id)) {
                location.now_in.push_back(folder);
            }
        }
        // Held, but in none of the folders asked about.
        if (message && !message->folders.empty() && location.now_in.empty()) {
            // An empty now_in would look the same as a message that is gone, so a message held
            // elsewhere makes the whole request fail with a conflict. A message filed in no folder
            // at all is still reported as gone.
            co_return std::unexpected(ProviderError::conflict());
        }
        answer.messages.push_back(std::move(location));
    }
    co_return std::optional<cp::ReconcileAnswer>(std::move(answer));
}

ProviderTask<std::vector<cp::MessageHeader>> FakeAccount::fetch_headers(
    RemoteRef folder, std::vector<RemoteRef> messages) {
    auto failure = co_await enter("fetch_headers");
    if (failure) {
        co_return std::unexpected(*failure);
    }
    std::lock_guard lock(mutex_);
    std::vector<cp::MessageHeader> out;
    // Counted in a separate pass ahead of the ownership check, so a request for a foreign folder
    // still counts as reading its messages.
    for (const auto& wanted : messages) {
        ++reads_[wanted.remote_id];
        ++header_reads_[wanted.remote_id];
    }
    if (!owns(folder)) {
        co_return out;
    }
    for (const auto& wanted : messages) {
        const StoredMessage* message = owns(wanted) ? find_message(wanted.remote_id) : nullptr;
        // Messages that are unknown or not in the folder are left out without an error, so the
        // answer can be shorter than the request and must be matched by reference, not by
        // position.
        if (message && holds(*message, folder.remote_id)) {
            out.push_back(header(*message, folder));
        }
    }
    if (header_transform_) {
        header_transform_(out);
    }
    co_return out;
}

ProviderTask<cs::Bytes> FakeAccount::fetch_raw(RemoteRef message) {
    auto failure = co_await enter("fetch_raw");
    if (failure) {
        co_return std::unexpected(*failure);
    }
    std::lock_guard lock(mutex_);
    ++reads_[message.remote_id];
    const StoredMessage* found = owns(message) ? find_message(message.remote_id) : nullptr;
    if (!found) {
        co_return not_found();
    }
    co_return to_bytes(found->raw);
}

ProviderTask<cs::Bytes> FakeAccount::fetch_partial(RemoteRef, std::string) {
    co_await enter("fetch_partial");
    co_return unsupported("fetch_partial");
}

ProviderTask<std::unique_ptr<cp::PushSubscription>> FakeAccount::watch(cp::WatchRequest) {
    co_await enter("watch");
    co_return unsupported("watch");
}

ProviderTask<void> FakeAccount::set_flags(std::vector<RemoteRef> messages, cm::FlagsPatch patch) {
    auto failure = co_await enter("set_flags");
    if (failure) {
        co_return std::unexpected(*failure);
    }
    std::lock_guard lock(mutex_);
    // All references are checked before anything changes, so a single unknown message leaves the
    // flags of the others as they were.
    for (const auto& wanted : messages) {
        if (!owns(wanted) || !by_id_.contains(wanted.remote_id)) {
            co_return not_found();
        }
    }
    const auto apply = [](bool& flag, std::optional<bool> value) {
        // An absent value leaves the flag alone, while false clears it.
        if (value) {
            flag = *value;
        }
    };
    for (const auto& wanted : messages) {
        cm::Flags& flags = messages_[by_id_.at(wanted.remote_id)].meta.flags;
        apply(flags.seen, patch.seen);
        apply(flags.flagged, patch.flagged);
        apply(flags.answered, patch.answered);
        apply(flags.forwarded, patch.forwarded);
        apply(flags.draft, patch.draft);
        apply(flags.deleted, patch.deleted);
        apply(flags.junk, patch.junk);
    }
    co_return cp::ProviderResult<void>{};
}

ProviderTask<void> FakeAccount::set_keywords(std::vector<RemoteRef> messages,
                                             cp::KeywordChanges changes) {
    auto failure = co_await enter("set_keywords");
    if (failure) {
        co_return std::unexpected(*failure);
    }
    std::lock_guard lock(mutex_);
    for (const auto& wanted : messages) {
        if (!owns(wanted) || !by_id_.contains(wanted.remote_id)) {
            co_return not_found();
        }
    }
    for (const auto& wanted : messages) {
        auto& keywords = messages_[by_id_.at(wanted.remote_id)].meta.keywords;
        // Removal comes before adding, so a keyword named in both lists ends up set. Adding skips
        // keywords already present, which keeps repeated requests from piling up duplicates.
        std::erase_if(keywords, [&](const std::string& k) {
            return std::find(changes.remove.begin(), changes.remove.end(), k) !=
                   changes.remove.end();
        });
        for (const auto& k : changes.add) {
            if (std::find(keywords.begin(), keywords.end(), k) == keywords.end()) {
                keywords.push_back(k);
            }
        }
    }
    co_return cp::ProviderResult<void>{};
}

// Files the messages in the target alone, dropping their other folders while their ids stay the
// same. Unknown messages are skipped, and not found is returned only when none could be moved.
// Positions do not change, so no reindex is needed.
ProviderTask<void> FakeAccount::move_messages(std::vector<RemoteRef> messages, RemoteRef target) {
    auto failure = co_await enter("move_messages");
    if (failure) {
        co_return std::unexpected(*failure);
    }
    std::lock_guard lock(mutex_);
    const bool folder_known =
        owns(target) && std::any_of(folders_.begin(), folders_.end(),
                                    [&](const Folder& f) { return f.id == target.remote_id; });
    if (!folder_known) {
        co_return not_found();
    }
    std::size_t moved = 0;
    for (const auto& wanted : messages) {
        auto it = owns(wanted) ? by_id_.find(wanted.remote_id) : by_id_.end();
        if (it != by_id_.end()) {
            messages_[it->second].folders = {target.remote_id};
            ++moved;
        }
    }
    if (moved == 0) {
        co_return not_found();
    }
    if (answer_lost("move_messages")) {
        co_return std::unexpected(ProviderError::network("Connection lost"));
    }
    co_return cp::ProviderResult<void>{};
}

// Changes folders and keywords of several messages in one step: leaves, then enters, then
// keywords. Folders to enter must exist, while unknown folders to leave simply match nothing.
// Unknown messages are skipped unless none is left.
ProviderTask<void> FakeAccount::amend_folders(std::vector<RemoteRef> messages,
                                              cp::FolderChanges changes) {
    auto failure = co_await enter("amend_folders");
    if (failure) {
        co_return std::unexpected(*failure);
    }
    std::lock_guard lock(mutex_);
    for (const auto& folder : changes.enter) {
        const bool known =
            owns(folder) && std::any_of(folders_.begin(), folders_.end(),
                                        [&](const Folder& f) { return f.id == folder.remote_id; });
        if (!known) {
            co_return not_found();
        }
    }
    const auto named = [](const std::vector<RemoteRef>& folders, const std::string& id) {
        return std::any_of(folders.begin(), folders.end(),
                           [&](const RemoteRef& f) { return f.remote_id == id; });
    };
    std::vector<StoredMessage*> found;
    for (const auto& wanted : messages) {
        auto it = owns(wanted) ? by_id_.find(wanted.remote_id) : by_id_.end();
        if (it != by_id_.end()) {
            found.push_back(&messages_[it->second]);
        }
    }
    if (found.empty()) {
        co_return not_found();
    }
    // Checked for every message before any changes, as one request is accepted or refused.
    std::vector<std::vector<std::string>> after;
    for (const StoredMessage* message : found) {
        std::vector<std::string> folders;
        for (const auto& id : message->folders) {
            // A folder named in both lists is kept in its place. A message in {a, b} that leaves a
            // and enters c ends in {b, c}; if it were to leave a and enter a, it would keep {a,
            // b}.
            if (!named(changes.leave, id) || named(changes.enter, id)) {
                folders.push_back(id);
            }
        }
        for (const auto& folder : changes.enter) {
            if (std::find(folders.begin(), folders.end(), folder.remote_id) == folders.end()) {
                folders.push_back(folder.remote_id);
            }
        }
        if (folders.empty()) {
            co_return std::unexpected(
                ProviderError::protocol("A message stays in one folder at least"));
        }
        // The limit is compared with the final list, so with a limit of 2 a message in {a, b} can
        // exchange a for c, although it would briefly be in three folders if entering were counted
        // first.
        if (folders_per_message_ && folders.size() > *folders_per_message_) {
            co_return std::unexpected(ProviderError::protocol("Too many folders"));
        }
        after.push_back(std::move(folders));
    }
    // `after` has one entry per message in `found`, in the same order. A message named twice is
    // harmless, since both lists were worked out from the same starting folders.
    for (std::size_t i = 0; i < found.size(); ++i) {
        found[i]->folders = std::move(after[i]);
        auto& keywords = found[i]->meta.keywords;
        for (const auto& k : changes.keywords.remove) {
            std::erase(keywords, k);
        }
        for (const auto& k : changes.keywords.add) {
            if (std::find(keywords.begin(), keywords.end(), k) == keywords.end()) {
                keywords.push_back(k);
            }
        }
    }
    if (answer_lost("amend_folders")) {
        co_return std::unexpected(ProviderError::network("Connection lost"));
    }
    co_return cp::ProviderResult<void>{};
}

// Files the same stored message in one more folder instead of duplicating it, so the references
// returned carry the original ids and copies_ does not grow. Unlike move_messages, one unknown
// message refuses the whole request.
ProviderTask<std::vector<RemoteRef>> FakeAccount::copy_messages(std::vector<RemoteRef> messages,
                                                                RemoteRef target) {
    auto failure = co_await enter("copy_messages");
    if (failure) {
        co_return std::unexpected(*failure);
    }
    std::lock_guard lock(mutex_);
    bool folder_known =
        owns(target) && std::any_of(folders_.begin(), folders_.end(),
                                    [&](const Folder& f) { return f.id == target.remote_id; });
    if (!folder_known) {
        co_return not_found();
    }
    std::vector<StoredMessage*> found;
    for (const auto& wanted : messages) {
        auto it = owns(wanted) ? by_id_.find(wanted.remote_id) : by_id_.end();
        if (it == by_id_.end()) {
            co_return not_found();
        }
        found.push_back(&messages_[it->second]);
    }
    for (const StoredMessage* message : found) {
        // Checked for all messages before any is filed. A message already in the target needs no
        // new place and passes even when it is at the limit.
        if (folders_per_message_ && !holds(*message, target.remote_id) &&
            message->folders.size() >= *folders_per_message_) {
            co_return std::unexpected(ProviderError::protocol("Too many folders"));
        }
    }
    std::vector<RemoteRef> out;
    for (StoredMessage* message : found) {
        if (!holds(*message, target.remote_id)) {
            message->folders.push_back(target.remote_id);
        }
        out.push_back(RemoteRef{account_, message->id, std::nullopt});
    }
    if (answer_lost("copy_messages")) {
        co_return std::unexpected(ProviderError::network("Connection lost"));
    }
    co_return out;
}

ProviderTask<void> FakeAccount::delete_messages(std::vector<RemoteRef> messages) {
    auto failure = co_await enter("delete_messages");
    if (failure) {
        co_return std::unexpected(*failure);
    }
    std::lock_guard lock(mutex_);
    std::size_t removed = 0;
    for (const auto& wanted : messages) {
        if (owns(wanted)) {
            // Removes the message from the account, not from one folder. The scan goes through
            // messages_ itself because the positions in by_id_ are out of date after the first
            // erasure and are not rebuilt until the loop is over.
            removed += std::erase_if(messages_, [&](const StoredMessage& message) {
                return message.id == wanted.remote_id;
            });
        }
    }
    if (removed == 0) {
        co_return not_found();
    }
    // Runs before answer_lost, so the indexes are right again whichever answer is given. Nothing
    // was erased on the path that returns above.
    reindex();
    if (answer_lost("delete_messages")) {
        co_return std::unexpected(ProviderError::network("Connection lost"));
    }
    co_return cp::ProviderResult<void>{};
}

ProviderTask<RemoteRef> FakeAccount::save_draft(RemoteRef, cs::Bytes, std::optional<RemoteRef>) {
    co_await enter("save_draft");
    co_return unsupported("save_draft");
}

ProviderTask<cm::SendReceipt> FakeAccount::send(cs::Bytes, cm::SmtpEnvelope, bool) {
    co_await enter("send");
    co_return unsupported("send");
}

ProviderTask<std::vector<RemoteRef>> FakeAccount::search(cp::SearchRequest) {
    co_await enter("search");
    co_return unsupported("search");
}

// Returns the bytes with arrival time, flags, keywords and revision. Errors come in order: one
// from enter, then the standing one set by fail_reads_of, then not found. The read is counted
// before the last two, so failed attempts show up in reads_of.
ProviderTask<cp::FetchedMessage> FakeAccount::fetch_flags(RemoteRef message) {
    auto failure = co_await enter("fetch_flags");
    if (failure) {
        co_return std::unexpected(*failure);
    }
    std::lock_guard lock(mutex_);
    ++reads_[message.remote_id];
    if (auto failing = failing_reads_.find(message.remote_id); failing != failing_reads_.end()) {
        co_return std::unexpected(failing->second);
    }
    const StoredMessage* found = owns(message) ? find_message(message.remote_id) : nullptr;
    if (!found) {
        co_return not_found();
    }
    cp::FetchedMessage out{to_bytes(found->raw), found->meta.received_at, found->meta.flags,
                           found->meta.keywords, found->revision};
    if (dated_by_reading_) {
        out.received_at += std::chrono::hours(++readings_);
        out.arrival_known = false;
    }
    if (fetch_transform_) {
        // Works on the copy in the answer, so the stored bytes, and with them later lookups by
        // bytes, stay unchanged.
        fetch_transform_(out.raw);
    }
    co_return out;
}

// When sizes are known beforehand, a message larger than the limit is refused before fetch_flags
// is called, so neither the call log nor reads_of records it. A size equal to the limit passes. An
// unknown message leaves `size` empty and gets its not found from fetch_flags.
ProviderTask<cp::FetchedMessage> FakeAccount::fetch_flags_within(RemoteRef message,
                                                                 std::uint64_t limit) {
    std::optional<std::uint64_t> size;
    if (sizes_before_bytes_) {
        // The lock ends with this block, because fetch_flags takes the same mutex further down.
        std::lock_guard lock(mutex_);
        if (const StoredMessage* found = owns(message) ? find_message(message.remote_id) : nullptr)
            size = found->raw.size();
    }
    if (size && *size > limit)
        co_return std::unexpected(ProviderError::too_large(limit, *size));
    co_return co_await fetch_flags(std::move(message));
}

// Returns the message together with those candidate folders that hold it, in the order asked. A
// candidate of another account fails the whole request with permission denied, while a candidate
// folder that does not exist is just not included.
ProviderTask<cp::FetchedWithFolders> FakeAccount::fetch_flags_and_headers(
    RemoteRef message, std::vector<RemoteRef> candidates) {
    auto failure = co_await enter("fetch_flags_and_headers");
    if (failure) {
        co_return std::unexpected(*failure);
    }
    std::lock_guard lock(mutex_);
    const StoredMessage* found = owns(message) ? find_message(message.remote_id) : nullptr;
    if (!found) {
        co_return not_found();
    }
    cp::FetchedWithFolders out{cp::FetchedMessage{to_bytes(found->raw), found->meta.received_at,
                                                  found->meta.flags, found->meta.keywords},
                               {}};
    for (const auto& candidate : candidates) {
        if (!owns(candidate)) {
            co_return std::unexpected(ProviderError::auth(cp::AuthKind::PermissionDenied));
        }
        if (holds(*found, candidate.remote_id)) {
            out.folders.push_back(candidate);
        }
    }
    co_return out;
}

// Stores a message unless an equal copy is recognised, in which case the receipt names the
// existing one. After a lost answer the message is already stored, so while copies are recognised
// an unchanged second import into the same folder returns it as existing instead of storing
// another.
ProviderTask<cp::ImportReceipt> FakeAccount::import_message(RemoteRef folder,
                                                            cp::ImportRequest request) {
    auto failure = co_await enter("import_message");
    if (failure) {
        co_return std::unexpected(*failure);
    }
    // Checked before the lock and the folder, since it needs nothing but the request. It compares
    // the bytes as sent, before the import transform can alter them.
    if (cs::sha256(request.raw) != request.fingerprint) {
        co_return std::unexpected(
            ProviderError::protocol("Fingerprint does not match the message"));
    }
    std::lock_guard lock(mutex_);
    bool folder_known =
        owns(folder) && std::any_of(folders_.begin(), folders_.end(),
                                    [&](const Folder& f) { return f.id == folder.remote_id; });
    if (!folder_known) {
        co_return not_found();
    }
    // Recognised when the copy it would store equals one the folder already holds.
    std::string stored = stored_text(to_text(request.raw));
    auto [same, end] = by_raw_.equal_range(stored);
    if (!recognises_copies_) {
        // Empties the range so that the loop finds nothing and a new copy is stored.
        same = end;
    }
    for (; same != end; ++same) {
        const StoredMessage& message = messages_[same->second];
        // Equal bytes in another folder do not count unless one_copy_per_bytes_ is set; the
        // receipt then names a message that may not be in the requested folder.
        if (one_copy_per_bytes_ || holds(message, folder.remote_id)) {
            co_return cp::ImportReceipt::existing(RemoteRef{account_, message.id, std::nullopt});
        }
    }
    std::string id = next_id('m');
    store_message(
        StoredMessage{id, std::move(stored), std::move(request.meta), {folder.remote_id}});
    // Raised before answer_lost, because the dump written there includes this count.
    ++copies_;
    if (answer_lost("import_message")) {
        co_return std::unexpected(ProviderError::network("Connection lost"));
    }
    co_return cp::ImportReceipt::created(RemoteRef{account_, std::move(id), std::nullopt});
}

// ---- calendars, address books, task lists ----

namespace {

template <class Remote, class Map, class Make>
std::vector<Remote> list_collections(const Map& map, Make make) {
    std::vector<Remote> out;
    for (const auto& [id, collection] : map) {
        out.push_back(make(id, collection));
    }
    return out;
}

// The whole collection `ref` names as one change set, or nothing for an unknown collection.
template <class Item, class Map, class Make>
std::optional<cp::ItemChanges<Item>> changes_of(const Map& map, const RemoteRef& ref, bool owned,
                                                Make make) {
    // An unowned reference is treated like an unknown id, so the list methods answer not found for
    // both.
    auto it = owned ? map.find(ref.remote_id) : map.end();
    if (it == map.end()) {
        return std::nullopt;
    }
    cp::ItemChanges<Item> out;
    for (const auto& item : it->second.items) {
        out.changed.push_back(make(item));
        if (item.note)
            out.notes.push_back(*item.note);
    }
    // The same fixed text each time: the list methods ignore the checkpoint they are given and
    // return the whole collection again.
    out.checkpoint = "listed";
    return out;
}

}  // namespace

// Carries the revision as decimal text, the form update_event_checked compares with. References
// made without it cannot pass that check.
RemoteRef FakeAccount::revised(const StoredItem& item) const {
    return RemoteRef{account_, item.id, std::to_string(item.revision)};
}

// Shared by import_event, import_contact and import_task. The operation name serves as log entry
// and failure key and also picks the collection map and id prefix; a name that is neither of the
// first two goes to the task lists. Checks run in order: known collection, write permission, then
// UID.
ProviderTask<cp::ImportReceipt> FakeAccount::import_item(std::string operation,
                                                         RemoteRef collection, std::string text,
                                                         std::optional<std::string> uid) {
    auto failure = co_await enter(operation);
    if (failure) {
        co_return std::unexpected(*failure);
    }
    std::lock_guard lock(mutex_);
    auto& map = operation == "import_event"     ? calendars_
                : operation == "import_contact" ? address_books_
                                                : task_lists_;
    auto it = owns(collection) ? map.find(collection.remote_id) : map.end();
    if (it == map.end()) {
        co_return not_found();
    }
    if (!it->second.can_write) {
        co_return std::unexpected(ProviderError::auth(cp::AuthKind::PermissionDenied));
    }
    std::optional<std::string> inner = read_uid(text);
    // A UID line is required in every case, but it is compared only when the caller passes a UID,
    // which import_task does not.
    if (!inner || (uid && *inner != *uid)) {
        co_return std::unexpected(ProviderError::protocol("UID does not match the item"));
    }
    for (const auto& item : it->second.items) {
        // Items are recognised by UID within this one collection, not by their text. The stored
        // text is left as it was, and the receipt carries its current revision. The same UID in
        // another collection is stored as a new item.
        if (recognises_copies_ && item.uid == *inner) {
            co_return cp::ImportReceipt::existing(revised(item));
        }
    }
    char prefix = operation == "import_event" ? 'e' : operation == "import_contact" ? 'c' : 't';
    std::string id = next_id(prefix);
    // The UID comes from the text as received, before the import transform is applied to what is
    // stored. The revision 1 here must agree with the "1" in the receipt below.
    it->second.items.push_back(StoredItem{id, *inner, stored_text(std::move(text)), 1});
    ++copies_;
    if (answer_lost(operation)) {
        co_return std::unexpected(ProviderError::network("Connection lost"));
    }
    co_return cp::ImportReceipt::created(RemoteRef{account_, std::move(id), "1"});
}

// Looks the item up by id alone, across the three kinds of collection, so the operation name
// affects only logging and queued failures. It serves both the get and the export methods.
ProviderTask<std::string> FakeAccount::export_item(std::string operation, RemoteRef item) {
    auto failure = co_await enter(operation);
    if (failure) {
        co_return std::unexpected(*failure);
    }
    std::lock_guard lock(mutex_);
    const StoredItem* found = owns(item) ? find_item(item.remote_id).second : nullptr;
    if (!found) {
        co_return not_found();
    }
    co_return found->text;
}

ProviderTask<std::vector<cp::RemoteCalendar>> FakeAccount::list_calendars() {
    auto failure = co_await enter("list_calendars");
    if (failure) {
        co_return std::unexpected(*failure);
    }
    std::lock_guard lock(mutex_);
    co_return list_collections<cp::RemoteCalendar>(
        calendars_, [&](const std::string& id, const Collection& c) {
            cp::RemoteCalendar out{c.name, "#3366cc", RemoteRef{account_, id, std::nullopt}};
            out.can_write = c.can_write;
            return out;
        });
}

// Ignores the checkpoint and the time range and lists the whole calendar. An unreadable item still
// appears, as an entry carrying its reference and the reason, so the caller can report it instead
// of missing it.
ProviderTask<cp::ItemChanges<cp::RemoteEvent>> FakeAccount::list_events(RemoteRef calendar,
                                                                        std::optional<std::string>,
                                                                        cp::TimeRange) {
    auto failure = co_await enter("list_events");
    if (failure) {
        co_return std::unexpected(*failure);
    }
    std::lock_guard lock(mutex_);
    auto out = changes_of<cp::RemoteEvent>(
        calendars_, calendar, owns(calendar), [&](const StoredItem& item) {
            return item.unreadable
                       ? cp::unreadable_item<cp::RemoteEvent>(revised(item), *item.unreadable)
                       : cp::RemoteEvent{revised(item), item.uid, item.text};
        });
    if (!out) {
        co_return not_found();
    }
    co_return std::move(*out);
}

ProviderTask<std::string> FakeAccount::get_event(RemoteRef event) {
    co_return co_await export_item("get_event", std::move(event));
}

ProviderTask<RemoteRef> FakeAccount::save_event(RemoteRef, std::string, std::optional<RemoteRef>,
                                                bool) {
    co_await enter("save_event");
    co_return unsupported("save_event");
}

ProviderTask<void> FakeAccount::delete_event(RemoteRef, bool) {
    co_await enter("delete_event");
    co_return unsupported("delete_event");
}

ProviderTask<void> FakeAccount::reply_to_invitation(RemoteRef, cp::ParticipationStatus,
                                                    std::optional<std::string>) {
    co_await enter("reply_to_invitation");
    co_return unsupported("reply_to_invitation");
}

ProviderTask<std::vector<cp::FreeBusy>> FakeAccount::free_busy(std::vector<std::string>,
                                                               cp::TimeRange) {
    co_await enter("free_busy");
    co_return unsupported("free_busy");
}

ProviderTask<std::string> FakeAccount::export_event(RemoteRef event) {
    co_return co_await export_item("export_event", std::move(event));
}

ProviderTask<cp::ImportReceipt> FakeAccount::import_event(RemoteRef calendar, std::string ical,
                                                          std::string uid) {
    co_return co_await import_item("import_event", std::move(calendar), std::move(ical),
                                   std::move(uid));
}

// Replaces an event only if the caller's revision is the stored one. With revision 1 stored, a
// reference carrying "1" succeeds and returns "2"; using "1" again is a conflict. A reference
// without a revision conflicts as well. The event must be in the calendar named, not just
// somewhere in the account.
ProviderTask<std::optional<RemoteRef>> FakeAccount::update_event_checked(RemoteRef calendar,
                                                                         RemoteRef event,
                                                                         std::string ical) {
    auto failure = co_await enter("update_event_checked");
    if (failure) {
        co_return std::unexpected(*failure);
    }
    std::lock_guard lock(mutex_);
    auto it = owns(calendar) ? calendars_.find(calendar.remote_id) : calendars_.end();
    if (it == calendars_.end() || !owns(event)) {
        co_return not_found();
    }
    auto item = std::find_if(it->second.items.begin(), it->second.items.end(),
                             [&](const StoredItem& i) { return i.id == event.remote_id; });
    if (item == it->second.items.end()) {
        co_return not_found();
    }
    if (event.remote_rev != std::to_string(item->revision)) {
        co_return std::unexpected(ProviderError::conflict());
    }
    item->text = std::move(ical);
    ++item->revision;
    RemoteRef updated{account_, item->id, std::to_string(item->revision)};
    // The revision has already been raised, so a caller that repeats the update with its old
    // reference after a lost answer gets a conflict.
    if (answer_lost("update_event_checked")) {
        co_return std::unexpected(ProviderError::network("Connection lost"));
    }
    co_return std::optional<RemoteRef>(std::move(updated));
}

ProviderTask<std::vector<cp::RemoteAddressBook>> FakeAccount::list_address_books() {
    auto failure = co_await enter("list_address_books");
    if (failure) {
        co_return std::unexpected(*failure);
    }
    std::lock_guard lock(mutex_);
    co_return list_collections<cp::RemoteAddressBook>(
        address_books_, [&](const std::string& id, const Collection& c) {
            cp::RemoteAddressBook out{RemoteRef{account_, id, std::nullopt}, c.name};
            out.can_write = c.can_write;
            return out;
        });
}

ProviderTask<cp::ItemChanges<cp::RemoteContact>> FakeAccount::list_contacts(
    RemoteRef address_book, std::optional<std::string>) {
    auto failure = co_await enter("list_contacts");
    if (failure) {
        co_return std::unexpected(*failure);
    }
    std::lock_guard lock(mutex_);
    auto out = changes_of<cp::RemoteContact>(
        address_books_, address_book, owns(address_book), [&](const StoredItem& item) {
            return item.unreadable
                       ? cp::unreadable_item<cp::RemoteContact>(revised(item), *item.unreadable)
                       : cp::RemoteContact{revised(item), item.uid, item.text};
        });
    if (!out) {
        co_return not_found();
    }
    co_return std::move(*out);
}

ProviderTask<std::string> FakeAccount::get_contact(RemoteRef contact) {
    co_return co_await export_item("get_contact", std::move(contact));
}

ProviderTask<RemoteRef> FakeAccount::save_contact(RemoteRef, std::string,
                                                  std::optional<RemoteRef>) {
    co_await enter("save_contact");
    co_return unsupported("save_contact");
}

ProviderTask<void> FakeAccount::delete_contact(RemoteRef) {
    co_await enter("delete_contact");
    co_return unsupported("delete_contact");
}

ProviderTask<std::vector<cp::DirectoryEntry>> FakeAccount::search_directory(std::string,
                                                                            std::uint32_t) {
    co_await enter("search_directory");
    co_return unsupported("search_directory");
}

ProviderTask<std::string> FakeAccount::export_contact(RemoteRef contact) {
    co_return co_await export_item("export_contact", std::move(contact));
}

ProviderTask<cp::ImportReceipt> FakeAccount::import_contact(RemoteRef address_book,
                                                            std::string vcard, std::string uid) {
    co_return co_await import_item("import_contact", std::move(address_book), std::move(vcard),
                                   std::move(uid));
}

ProviderTask<std::vector<cp::RemoteTaskList>> FakeAccount::list_task_lists() {
    auto failure = co_await enter("list_task_lists");
    if (failure) {
        co_return std::unexpected(*failure);
    }
    std::lock_guard lock(mutex_);
    co_return list_collections<cp::RemoteTaskList>(
        task_lists_, [&](const std::string& id, const Collection& c) {
            cp::RemoteTaskList out{RemoteRef{account_, id, std::nullopt}, c.name};
            out.can_write = c.can_write;
            return out;
        });
}

ProviderTask<cp::ItemChanges<cp::RemoteTask>> FakeAccount::list_tasks(RemoteRef task_list,
                                                                      std::optional<std::string>) {
    auto failure = co_await enter("list_tasks");
    if (failure) {
        co_return std::unexpected(*failure);
    }
    std::lock_guard lock(mutex_);
    auto out = changes_of<cp::RemoteTask>(
        task_lists_, task_list, owns(task_list), [&](const StoredItem& item) {
            return item.unreadable
                       ? cp::unreadable_item<cp::RemoteTask>(revised(item), *item.unreadable)
                       : cp::RemoteTask{revised(item), item.text};
        });
    if (!out) {
        co_return not_found();
    }
    co_return std::move(*out);
}

ProviderTask<std::string> FakeAccount::export_task(RemoteRef task) {
    co_return co_await export_item("export_task", std::move(task));
}

ProviderTask<cp::ImportReceipt> FakeAccount::import_task(RemoteRef task_list, std::string ical) {
    // Passes no UID to compare, so import_item takes whatever UID the text contains and refuses
    // the task only if there is none.
    co_return co_await import_item("import_task", std::move(task_list), std::move(ical),
                                   std::nullopt);
}

ProviderTask<RemoteRef> FakeAccount::save_task(RemoteRef, std::string, std::optional<RemoteRef>) {
    co_await enter("save_task");
    co_return unsupported("save_task");
}

ProviderTask<void> FakeAccount::delete_task(RemoteRef) {
    co_await enter("delete_task");
    co_return unsupported("delete_task");
}

}  // namespace quillmere::testing
