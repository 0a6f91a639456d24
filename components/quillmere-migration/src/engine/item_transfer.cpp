#include "engine/item_transfer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "engine/delivered.hpp"
#include "engine/folder_limit.hpp"
#include "engine/placement.hpp"
#include "engine/read_ahead.hpp"
#include "engine/read_back.hpp"
#include "engine/refile.hpp"
#include "engine/unchanged.hpp"
#include "quillmere/contracts/json/enumeration.hpp"
#include "quillmere/contracts/provider/calendar_provider.hpp"
#include "quillmere/contracts/provider/contacts_provider.hpp"
#include "quillmere/contracts/provider/listed_message.hpp"
#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/contracts/provider/tasks_provider.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/migration/engine/classify.hpp"
#include "quillmere/migration/engine/item_mapping.hpp"
#include "quillmere/migration/engine/transfer.hpp"
#include "quillmere/migration/verify/resource_text.hpp"

namespace quillmere::migration::engine {

namespace {

using contracts::provider::ImportReceipt;
using contracts::provider::ProviderError;
using contracts::provider::ProviderResult;
using journal::JournalError;
using journal::Side;
using model::DataKind;

std::unexpected<JournalError> fail(std::string text) {
    return std::unexpected(JournalError::message(std::move(text)));
}

std::uint64_t staged_limit(DataKind kind) {
    return kind == DataKind::Mail ? kMaxStagedMail : kMaxStagedResource;
}

// Staged messages of at least this size are read from the journal in pieces as they go up
// instead of whole: a resumed attempt never holds one. Smaller ones are read whole, to travel
// in batches.
constexpr std::uint64_t kStreamedStaged = std::uint64_t{4} << 20;

// A large staged message with the fingerprint of the bytes it was staged from, checked when it
// was staged: read as it goes up, against that fingerprint.
bool streams_staged(const ItemRecord& item) {
    return item.kind == DataKind::Mail && item.staged && !item.payload && item.meta &&
           item.fingerprint &&
           std::max(item.staged->size, item.fingerprint->size) >= kStreamedStaged;
}

// Step 1: where the item goes, checked before anything is written.
std::expected<std::vector<model::RemoteRef>, JournalError> destinations_of(
    const model::Plan& plan, const std::vector<model::Collection>& collections) {
    auto targets = collection_targets(collections);
    if (!targets)
        return std::unexpected(std::move(targets.error()));
    if (targets->empty())
        return fail("Missing destination");
    for (const auto& target : *targets)
        if (target.account_id != plan.target)
            return fail("Destination account mismatch");
    return std::move(*targets);
}

// The message as the source holds it now, replacing whatever the record held, with its
// fingerprint.
EngineTask<void> read_source_message(const EngineContext& context, const std::string& run_id,
                                     ItemRecord& item) {
    auto* mail = context.source->as_mail();
    if (!mail)
        co_return fail("Mail source unavailable");
    ProviderResult<contracts::provider::FetchedMessage> fetched;
    std::optional<contracts::provider::FetchedMessage> read;
    std::optional<contracts::provider::ProviderError> refused;
    if (context.read_ahead) {
        refused = context.read_ahead->take_throttled(item.source, context.clock->now_seconds());
        if (!refused)
            refused = context.read_ahead->take_not_found(item.source);
        read = context.read_ahead->take(item.source);
    }
    // A message larger than the destination takes is refused before its bytes where the
    // source tells its size first.
    std::optional<std::uint64_t> limit;
    if (!refused && !read && mail->sizes_before_bytes()) {
        const auto caps = co_await context.destination->capabilities();
        limit = caps.max_message_size;
    }
    if (refused)
        fetched = std::unexpected(std::move(*refused));
    else if (read)
        fetched = std::move(*read);
    else if (limit)
        fetched = co_await mail->fetch_flags_within(item.source, *limit);
    else
        fetched = co_await mail->fetch_flags(item.source);
    if (!fetched) {
        const auto* large = fetched.error().get_if<ProviderError::TooLarge>();
        const bool over_limit = large != nullptr && limit && large->limit == *limit && large->size;
        co_return std::unexpected(JournalError::provider_step(
            std::move(fetched.error()), over_limit ? Side::Destination : Side::Source,
            over_limit ? "import" : "read"));
    }
    for (auto& note : fetched->notes) {
        auto noted = co_await context.journal.add_note(run_id, std::move(note));
        if (!noted)
            co_return std::unexpected(std::move(noted.error()));
    }
    // The import and the read-back both take the keywords as the destination holds them.
    auto meta = co_await source_message_meta(context, run_id, fetched->received_at, fetched->flags,
                                             fetched->keywords);
    if (!meta)
        co_return std::unexpected(std::move(meta.error()));
    item.fingerprint =
        SourceFingerprint{fetched->raw.size(), contracts::support::sha256(fetched->raw),
                          std::move(fetched->revision)};
    item.payload = std::move(fetched->raw);
    item.staged.reset();
    item.meta = std::move(*meta);
    item.arrival_known = fetched->arrival_known;
    co_return std::expected<void, JournalError>{};
}

// A message the source lists as larger than the destination takes fails before it is read,
// named by its size and the destination's limit.
EngineTask<void> check_listed_size(const EngineContext& context, const ItemRecord& item) {
    auto listed = item.uid ? contracts::provider::read_listed_identity(*item.uid) : std::nullopt;
    auto* mail = context.source->as_mail();
    if (!listed || listed->size == 0 || mail == nullptr)
        co_return std::expected<void, JournalError>{};
    const auto caps = co_await context.destination->capabilities();
    if (!caps.max_message_size || listed->size <= listed_size_bound(*mail, *caps.max_message_size))
        co_return std::expected<void, JournalError>{};
    co_return std::unexpected(
        JournalError::provider_step(ProviderError::too_large(*caps.max_message_size, listed->size),
                                    Side::Destination, "import"));
}

// Size, metadata and MIME structure; fills in the attachment count. Writes nothing. A message
// read as it goes up passed the structure's check when it was staged, and keeps that count:
// its fingerprint stands for the same bytes.
std::expected<void, JournalError> check_staged(const EngineContext& context, ItemRecord& item,
                                               const model::RemoteRef& first,
                                               const contracts::support::ContentReader* streamed) {
    if (streamed != nullptr) {
        if (streamed->size() > kMaxStagedMail)
            return std::unexpected(JournalError::provider(
                contracts::provider::ProviderError::too_large(kMaxStagedMail)));
        if (!item.meta)
            return fail("Missing message metadata");
        item.attachments = item.staged->attachments;
        return {};
    }
    if (!item.payload)
        return fail("Missing staged resource");
    auto limit = staged_limit(item.kind);
    if (item.payload->size() > limit)
        return std::unexpected(
            JournalError::provider(contracts::provider::ProviderError::too_large(limit)));
    if (item.kind != DataKind::Mail)
        return {};
    if (!item.meta)
        return fail("Missing message metadata");
    auto attachments = context.formats->count_attachments(*item.payload, first, *item.meta);
    if (!attachments)
        return std::unexpected(JournalError::provider(std::move(attachments.error())));
    item.attachments = *attachments;
    return {};
}

// The checks before an event, contact or task import, in order: the destination's view of the
// kind, the resource as text, and the UID where the kind's import needs one.
std::expected<std::string, JournalError> import_text(bool has_view, std::string_view view_name,
                                                     const ItemRecord& item,
                                                     std::optional<std::string_view> missing_uid) {
    if (!has_view)
        return fail(fmt::format("{} destination unavailable", view_name));
    auto text = verify::resource_text(*item.payload);
    if (!text)
        return text;
    // An item the source could not read or convert, or whose VTODO the reader refused, fails
    // alone with that reason (see map_events).
    if (auto reason = unreadable_reason(*text))
        return fail(std::string(*reason));
    if (missing_uid && (!item.uid || item.uid->empty()))
        return fail(std::string(*missing_uid));
    return text;
}

// A message of more folders than the destination holds one message in keeps as many of its
// `collections` as it takes; answers the names of those left out, noted once in the run.
EngineTask<std::vector<std::string>> place_within_limit(
    const EngineContext& context, const std::string& run_id, const model::Plan& plan,
    const ItemRecord& item, std::vector<model::Collection>& collections) {
    auto* mail = context.destination->as_mail();
    if (item.kind != DataKind::Mail || collections.size() < 2 || mail == nullptr)
        co_return std::vector<std::string>{};
    const auto limit = co_await mail->folders_per_message();
    if (!limit)
        co_return std::vector<std::string>{};
    const std::size_t most = std::max<std::size_t>(*limit, 1);
    auto limited = limit_folders(plan, collections, most);
    if (!limited)
        co_return std::vector<std::string>{};
    auto noted = co_await context.journal.add_note(run_id, folder_limit_note(most));
    if (!noted)
        co_return std::unexpected(std::move(noted.error()));
    collections = std::move(limited->placed);
    co_return std::move(limited->left_out);
}

ItemName named(const ItemRecord& item, const std::vector<model::Collection>& collections) {
    std::optional<std::string> identity;
    if (item.kind == DataKind::Mail)
        identity = item.uid;
    return ItemName{item.key, item.kind, collections.empty() ? item.key : collections.front().name,
                    std::move(identity), item.source};
}

// The checks before an import alone, by kind: the text an event, contact or task goes as.
// Messages go in the destination's batch import; one that cannot fails here.
std::expected<std::string, JournalError> checked_resource(const EngineContext& context,
                                                          const ItemRecord& item) {
    auto& destination = *context.destination;
    switch (item.kind) {
        case DataKind::Mail:
            if (!destination.as_mail())
                return fail("Mail destination unavailable");
            return fail("Missing message metadata");
        case DataKind::Calendar:
            return import_text(destination.as_calendar() != nullptr, "Calendar", item,
                               "Missing calendar UID");
        case DataKind::Contacts:
            return import_text(destination.as_contacts() != nullptr, "Contacts", item,
                               "Missing contact UID");
        case DataKind::Tasks:
            return import_text(destination.as_tasks() != nullptr, "Tasks", item, std::nullopt);
    }
    return fail("Missing destination");
}

// The import of a checked event, contact or task.
runtime::Task<ProviderResult<ImportReceipt>> import_resource(const EngineContext& context,
                                                             const ItemRecord& item,
                                                             model::RemoteRef first,
                                                             std::string text) {
    auto& destination = *context.destination;
    if (item.kind == DataKind::Calendar)
        co_return co_await destination.as_calendar()->import_event(std::move(first),
                                                                   std::move(text), *item.uid);
    if (item.kind == DataKind::Contacts)
        co_return co_await destination.as_contacts()->import_contact(std::move(first),
                                                                     std::move(text), *item.uid);
    co_return co_await destination.as_tasks()->import_task(std::move(first), std::move(text));
}

}  // namespace

ItemName ItemName::of(const journal::WorkItem& work) {
    return named(work.item, work.collections);
}

bool is_transient(const JournalError& failure) {
    if (failure.get_if<JournalError::Unavailable>() != nullptr)
        return true;
    const ProviderError* error = failure.provider_error();
    if (error == nullptr)
        return false;
    auto kind = error->kind();
    return kind == ProviderError::Kind::Auth || kind == ProviderError::Kind::Network ||
           kind == ProviderError::Kind::Throttled;
}

// ---- standing ----

// What an item in transfer holds beside its state, by the member that holds it.
enum class TransferCompanion : std::uint8_t {
    Receipt,        // item_.target
    Present,        // item_.present
    Sent,           // sent_
    SentTo,         // sent_to_
    TookMovedCopy,  // took_moved_copy_
    EarlierCopy,    // earlier_copy_
    SharedCopy,     // shared_copy_
    StagedMail,     // staged_mail_
    CopyRead,       // copy_
};

class TransferCompanions {
  public:
    constexpr TransferCompanions() = default;
    constexpr TransferCompanions(std::initializer_list<TransferCompanion> companions) {
        for (TransferCompanion companion : companions)
            bits_ |= bit(companion);
    }

    constexpr bool contains(TransferCompanion companion) const {
        return (bits_ & bit(companion)) != 0;
    }
    constexpr bool empty() const { return bits_ == 0; }
    constexpr TransferCompanions operator|(TransferCompanions other) const {
        return from_bits(bits_ | other.bits_);
    }
    // Those of this set that `other` lacks.
    constexpr TransferCompanions operator-(TransferCompanions other) const {
        return from_bits(bits_ & static_cast<std::uint16_t>(~other.bits_));
    }
    constexpr bool within(TransferCompanions other) const { return (*this - other).empty(); }

  private:
    static constexpr std::uint16_t bit(TransferCompanion companion) {
        return static_cast<std::uint16_t>(1u << static_cast<unsigned>(companion));
    }
    static constexpr TransferCompanions from_bits(unsigned bits) {
        TransferCompanions set;
        set.bits_ = static_cast<std::uint16_t>(bits);
        return set;
    }
    std::uint16_t bits_ = 0;
};

// The steps of an item in transfer.
enum class TransferStep : std::uint8_t {
    EarlierCopy,
    MovedCopy,
    Stage,
    Send,
    Receipt,
    Verify,
    LoseCopy,
    NotLanded,
};

// A step with what it sets; each step reads only what its row names.
struct ItemTransfer::Step {
    TransferStep step;
    // Stage: where the journal has the item.
    journal::ItemState state = journal::ItemState::Listed;
    std::optional<model::RemoteRef> receipt{};
    bool present = false;
    std::optional<model::RemoteRef> sent_to{};
    bool took_moved_copy = false;
    bool shared_copy = false;
    std::optional<StagedMessage> staged_mail{};
    std::optional<contracts::provider::DigestWithFolders> copy{};
};

namespace transfer_table {

using enum TransferCompanion;

inline constexpr auto kTransferCompanionNames = contracts::json::enumeration<TransferCompanion>(
    "TransferCompanion", contracts::json::variant("receipt", Receipt),
    contracts::json::variant("present", Present), contracts::json::variant("sent", Sent),
    contracts::json::variant("sent_to", SentTo),
    contracts::json::variant("took_moved_copy", TookMovedCopy),
    contracts::json::variant("earlier_copy", EarlierCopy),
    contracts::json::variant("shared_copy", SharedCopy),
    contracts::json::variant("staged_mail", StagedMail),
    contracts::json::variant("copy", CopyRead));

// An item in transfer moves by these steps, each a row of the journal's item table with what it
// sets beside the state; the staging's row hands over the state the journal holds. Entering a
// state clears what the state does not allow.
//
//   step          event      sets                                     taken by
//   ------------  ---------  ---------------------------------------  -----------------------------
//   earlier copy  record     receipt, present, earlier_copy           read (adopt_unchanged)
//   moved copy    record     receipt, present, took_moved_copy        read (follow_moved_copy,
//                                                                     after take_moved_copy)
//   stage         (journal)  sent_to, took_moved_copy, staged_mail;   staged
//                            receipt, present, earlier_copy (adopted)
//   send          send       sent, sent_to                            sent
//   receipt       record     receipt, present, shared_copy, copy      take_receipt
//   verify        verify     -                                        verify
//   lose copy     lose_copy  -                                        verify
//   not landed    not_landed -                                        not_landed
//
//   state      allows
//   ---------  -------------------------------------------------------------------------------
//   listed     sent_to (an earlier attempt's), staged_mail
//   in_flight  sent, sent_to, staged_mail
//   copied     everything
//   verified   everything but copy, which the read-back took
//   failed     everything (what the row held when it failed; never taken here)
struct TransferStepRow {
    TransferStep step;
    std::optional<journal::ItemEvent> event;  // none: the journal's state
    TransferCompanions sets;
};

inline constexpr std::array<TransferStepRow, 8> kTransferSteps = {{
    {TransferStep::EarlierCopy, journal::ItemEvent::Record, {Receipt, Present, EarlierCopy}},
    {TransferStep::MovedCopy, journal::ItemEvent::Record, {Receipt, Present, TookMovedCopy}},
    {TransferStep::Stage,
     std::nullopt,
     {SentTo, TookMovedCopy, StagedMail, Receipt, Present, EarlierCopy}},
    {TransferStep::Send, journal::ItemEvent::Send, {Sent, SentTo}},
    {TransferStep::Receipt, journal::ItemEvent::Record, {Receipt, Present, SharedCopy, CopyRead}},
    {TransferStep::Verify, journal::ItemEvent::Verify, {}},
    {TransferStep::LoseCopy, journal::ItemEvent::LoseCopy, {}},
    {TransferStep::NotLanded, journal::ItemEvent::NotLanded, {}},
}};

inline constexpr TransferCompanions kEveryCompanion = [] {
    TransferCompanions every;
    for (const auto& variant : kTransferCompanionNames.variants)
        every = every | TransferCompanions{variant.value};
    return every;
}();

inline constexpr std::array<std::pair<journal::ItemState, TransferCompanions>, 5>
    kCompanionsAllowed = {{
        {journal::ItemState::Listed, {SentTo, StagedMail}},
        {journal::ItemState::InFlight, {Sent, SentTo, StagedMail}},
        {journal::ItemState::Copied, kEveryCompanion},
        {journal::ItemState::Verified, kEveryCompanion - TransferCompanions{CopyRead}},
        {journal::ItemState::Failed, kEveryCompanion},
    }};

constexpr const TransferStepRow& transfer_step_row(TransferStep step) {
    for (const auto& row : kTransferSteps)
        if (row.step == step)
            return row;
    return kTransferSteps.front();
}

constexpr TransferCompanions companions_allowed(journal::ItemState state) {
    for (const auto& [allowing, allowed] : kCompanionsAllowed)
        if (allowing == state)
            return allowed;
    return {};
}

// Each row sets only what the state it leads to allows (the staging's at most what a copied
// item may hold), and each step has its row.
constexpr bool rows_fit_their_states() {
    for (const auto& row : kTransferSteps) {
        const auto to =
            row.event ? journal::item_state_after(*row.event) : journal::ItemState::Copied;
        if (transfer_step_row(row.step).step != row.step ||
            !row.sets.within(companions_allowed(to)) ||
            (row.event && journal::item_states_before(*row.event).empty()))
            return false;
    }
    return true;
}
static_assert(rows_fit_their_states(), "a step sets what the state it leads to does not allow");

}  // namespace transfer_table

ItemTransfer::ItemTransfer(ItemName name, ItemRecord item,
                           std::vector<model::RemoteRef> destinations,
                           std::optional<journal::ReceiptQuery> search)
    : name_(std::move(name)),
      item_(std::move(item)),
      destinations_(std::move(destinations)),
      search_(std::move(search)),
      state_(item_.target ? journal::ItemState::Copied : journal::ItemState::Listed) {
    check_standing(held(), {});
}

TransferCompanions ItemTransfer::held() const {
    using enum TransferCompanion;
    TransferCompanions out;
    const auto add = [&](bool holds, TransferCompanion companion) {
        if (holds)
            out = out | TransferCompanions{companion};
    };
    add(item_.target.has_value(), Receipt);
    add(item_.present, Present);
    add(sent_, Sent);
    add(sent_to_.has_value(), SentTo);
    add(took_moved_copy_, TookMovedCopy);
    add(earlier_copy_, EarlierCopy);
    add(shared_copy_, SharedCopy);
    add(staged_mail_.has_value(), StagedMail);
    add(copy_.has_value(), CopyRead);
    return out;
}

void ItemTransfer::check_standing([[maybe_unused]] TransferCompanions before,
                                  [[maybe_unused]] TransferCompanions sets) const {
#ifndef NDEBUG
    const TransferCompanions now = held();
    const TransferCompanions allowed = transfer_table::companions_allowed(state_);
    for (const auto& variant : transfer_table::kTransferCompanionNames.variants) {
        const bool stray = now.contains(variant.value) && !allowed.contains(variant.value);
        const bool unset = (now - before).contains(variant.value) && !sets.contains(variant.value);
        if (!stray && !unset)
            continue;
        fmt::print(stderr, "Item {} in transfer is {} and holds {}, which {}\n", key(),
                   journal::item_state_name(state_), variant.name,
                   stray ? "that state does not allow" : "its step does not set");
        std::abort();
    }
#endif
}

bool ItemTransfer::take(Step step) {
    using enum TransferCompanion;
    const TransferCompanions before = held();
    check_standing(before, {});
    const transfer_table::TransferStepRow& row = transfer_table::transfer_step_row(step.step);
    const auto next = row.event ? journal::next_item_state(state_, *row.event)
                                : std::optional<journal::ItemState>(step.state);
    if (!next)
        return false;
    state_ = *next;
    // What the new state does not allow goes first, then the step sets its own.
    const TransferCompanions allowed = transfer_table::companions_allowed(state_);
    if (!allowed.contains(Receipt))
        item_.target.reset();
    if (!allowed.contains(Present))
        item_.present = false;
    if (!allowed.contains(Sent))
        sent_ = false;
    if (!allowed.contains(SentTo))
        sent_to_.reset();
    if (!allowed.contains(TookMovedCopy))
        took_moved_copy_ = false;
    if (!allowed.contains(EarlierCopy))
        earlier_copy_ = false;
    if (!allowed.contains(SharedCopy))
        shared_copy_ = false;
    if (!allowed.contains(StagedMail))
        staged_mail_.reset();
    if (!allowed.contains(CopyRead))
        copy_.reset();
    switch (step.step) {
        case TransferStep::EarlierCopy:
        case TransferStep::MovedCopy:
            item_.target = std::move(step.receipt);
            item_.present = true;
            (step.step == TransferStep::EarlierCopy ? earlier_copy_ : took_moved_copy_) = true;
            break;
        case TransferStep::Stage:
            at_staging_ = state_;
            sent_to_ = std::move(step.sent_to);
            took_moved_copy_ = step.took_moved_copy;
            staged_mail_ = std::move(step.staged_mail);
            // Another run's receipt of the item, recorded by the staging.
            if (step.receipt) {
                item_.target = std::move(step.receipt);
                item_.present = true;
                earlier_copy_ = true;
            }
            break;
        case TransferStep::Send:
            sent_ = true;
            sent_to_ = std::move(step.sent_to);
            break;
        case TransferStep::Receipt:
            item_.target = std::move(step.receipt);
            item_.present = step.present;
            shared_copy_ = step.shared_copy;
            copy_ = std::move(step.copy);
            break;
        case TransferStep::Verify:
        case TransferStep::LoseCopy:
        case TransferStep::NotLanded:
            break;
    }
    check_standing(before, row.sets);
    return true;
}

// ---- read ----

EngineTask<ItemTransfer> ItemTransfer::read(const EngineContext& context, const std::string& run_id,
                                            const model::Plan& plan, ItemRecord item,
                                            std::vector<model::Collection> collections) {
    ItemName name = named(item, collections);
    const bool had_receipt = item.target.has_value();
    auto destinations = destinations_of(plan, collections);
    if (!destinations)
        co_return std::unexpected(std::move(destinations.error()));
    // Content the journal handed out unread is read here, once for this transfer: its bytes
    // serve the checks, the digest and the import from this one copy. A large message is read
    // in pieces as it goes up instead.
    contracts::support::SharedContentReader streamed;
    if (streams_staged(item)) {
        auto opened = co_await context.journal.open_staged(run_id, item.key);
        if (!opened)
            co_return std::unexpected(std::move(opened.error()));
        if (*opened && (**opened)->size() == item.fingerprint->size) {
            streamed =
                contracts::support::checked_content(std::move(**opened), item.fingerprint->digest);
        } else if (*opened) {
            // Not the bytes it was staged from: dropped, and read from the source again.
            opened->reset();
            auto dropped = co_await context.journal.drop_staged(run_id, item.key);
            if (!dropped)
                co_return std::unexpected(std::move(dropped.error()));
            item.staged.reset();
        }
    }
    if (item.staged && !item.payload && !streamed) {
        auto content = co_await context.journal.read_staged(run_id, item.key);
        if (!content)
            co_return std::unexpected(std::move(content.error()));
        item.payload = std::move(*content);
        if (!item.payload) {
            item.staged.reset();
        } else if (item.kind == DataKind::Mail && item.fingerprint &&
                   (item.payload->size() != item.fingerprint->size ||
                    contracts::support::sha256(*item.payload) != item.fingerprint->digest)) {
            // As for a message read in pieces: not the bytes it was staged from.
            item.payload.reset();
            auto dropped = co_await context.journal.drop_staged(run_id, item.key);
            if (!dropped)
                co_return std::unexpected(std::move(dropped.error()));
            item.staged.reset();
        }
    }
    // A message the source did not find when it was read ahead is not asked about again, nor
    // looked for in its folders.
    if (context.read_ahead && item.kind == DataKind::Mail && !item.payload && !streamed &&
        !item.target) {
        if (auto gone = context.read_ahead->take_not_found(item.source))
            co_return std::unexpected(
                JournalError::provider_step(std::move(*gone), Side::Source, "read"));
    }
    if (item.target && !collections.empty()) {
        auto finished = co_await finish_moved_copy(context, run_id, item, destinations->front());
        if (!finished)
            co_return std::unexpected(std::move(finished.error()));
    }
    if (!item.target && !collections.empty()) {
        auto placed = co_await place_where_held(context, run_id, plan, item, collections);
        if (!placed)
            co_return std::unexpected(std::move(placed.error()));
        destinations = destinations_of(plan, collections);
    }
    auto left_out = co_await place_within_limit(context, run_id, plan, item, collections);
    if (!left_out)
        co_return std::unexpected(std::move(left_out.error()));
    if (!left_out->empty())
        destinations = destinations_of(plan, collections);
    const model::RemoteRef first = destinations->front();

    // A staged message serves every later attempt; the other kinds are staged by the inventory.
    // A message adopted unread (an earlier run's copy of an unchanged source) stages its
    // fingerprint only, which serves in the same way.
    const bool held = item.payload || streamed;
    bool unread =
        item.kind == DataKind::Mail && !held && item.target && item.fingerprint && item.meta;
    bool adopted_unread = false;
    if (item.kind == DataKind::Mail && !held && !item.target) {
        auto adopted = co_await adopt_unchanged(context, run_id, plan, item,
                                                collections.front().remote, first);
        if (!adopted)
            co_return std::unexpected(std::move(adopted.error()));
        unread = *adopted;
        adopted_unread = *adopted;
    }
    if (item.kind == DataKind::Mail && !held && !unread) {
        auto fits = co_await check_listed_size(context, item);
        if (!fits)
            co_return std::unexpected(std::move(fits.error()));
        auto read = co_await read_source_message(context, run_id, item);
        if (!read)
            co_return std::unexpected(std::move(read.error()));
    }
    // A message copied before it moved, listed again where it went, is not copied twice.
    if (item.kind == DataKind::Mail && !item.target && !unread) {
        auto followed = co_await follow_moved_copy(context, run_id, item, first);
        if (!followed)
            co_return std::unexpected(std::move(followed.error()));
    }

    // An import carries the keywords of the labels the message is in now, not those of its
    // reading.
    if (item.kind == DataKind::Mail && item.meta && !item.target) {
        auto keywords =
            co_await member_keywords(context, run_id, std::move(item.meta->keywords), collections);
        if (!keywords)
            co_return std::unexpected(std::move(keywords.error()));
        item.meta->keywords = std::move(*keywords);
    }
    if (!left_out->empty() && item.meta) {
        const auto caps = co_await context.destination->capabilities();
        keep_as_keywords(*item.meta, *left_out, caps.keyword_limit);
    }
    if (!unread) {
        if (auto checked = check_staged(context, item, first, streamed.get()); !checked)
            co_return std::unexpected(std::move(checked.error()));
    }
    // For an item without receipt, staging adopts another run's receipt of the same item.
    std::optional<journal::ReceiptQuery> search;
    if (!item.target)
        search = journal::ReceiptQuery{run_id,      item.key,    item.kind, item.source,
                                       plan.source, plan.target, first};
    // A receipt the read came to is the item's step: an earlier run's copy of an unchanged source
    // adopted, or the copy of an earlier row of the message taken before its move.
    std::optional<model::RemoteRef> came;
    if (!had_receipt && item.target) {
        came = std::exchange(item.target, std::nullopt);
        item.present = false;
    }
    ItemTransfer ready(std::move(name), std::move(item), std::move(*destinations),
                       std::move(search));
    if (came)
        ready.take(
            Step{.step = adopted_unread ? TransferStep::EarlierCopy : TransferStep::MovedCopy,
                 .receipt = std::move(came)});
    ready.streamed_ = std::move(streamed);
    co_return std::move(ready);
}

bool ItemTransfer::may_join_batch() const {
    return state_ == journal::ItemState::Listed && item_.kind == DataKind::Mail && item_.payload &&
           item_.meta;
}

// ---- stage ----

bool ItemTransfer::staged(journal::StagedItem staged) {
    run_ = std::move(staged.run);
    const bool running = run_.state == journal::run_state::kRunning;
    Step step{.step = TransferStep::Stage,
              .state = staged.state,
              .receipt = std::move(staged.adopted),
              .sent_to = std::move(staged.sent_to),
              .took_moved_copy = staged.took_moved_copy};
    // A message is compared by its digest from here on: one copy of its bytes is in flight,
    // the import's, then the read-back's.
    if (running && item_.kind == DataKind::Mail) {
        // A message staged before its fingerprint was kept has its bytes at hand.
        if (!item_.fingerprint)
            item_.fingerprint = SourceFingerprint{
                item_.payload->size(), contracts::support::sha256(*item_.payload), std::nullopt};
        step.staged_mail = StagedMessage{item_.fingerprint->size, item_.fingerprint->digest};
    }
    take(std::move(step));
    return running;
}

// ---- look for it ----

bool ItemTransfer::sent_elsewhere() const {
    return sent_to_ && std::ranges::none_of(destinations_, [&](const model::RemoteRef& folder) {
               return contracts::identity::same_object(folder, *sent_to_);
           });
}

std::vector<model::RemoteRef> ItemTransfer::candidates() const {
    auto out = destinations_;
    if (sent_elsewhere())
        out.push_back(*sent_to_);
    return out;
}

// A message whose folders changed while its import was in doubt is looked for where the import
// went (an import marked before the journal kept that folder went to the first).
std::optional<contracts::provider::ImportProbe> ItemTransfer::probe() const {
    if (state_ != journal::ItemState::InFlight || item_.kind != DataKind::Mail || !staged_mail_ ||
        !item_.meta)
        return std::nullopt;
    return contracts::provider::ImportProbe{sent_to_.value_or(destinations_.front()),
                                            staged_mail_->size, staged_mail_->digest,
                                            item_.meta->received_at, candidates()};
}

bool ItemTransfer::waits_unsent() const {
    return uncertain() && item_.kind == DataKind::Mail && item_.staged.has_value();
}

void ItemTransfer::not_landed() {
    take(Step{.step = TransferStep::NotLanded});
}

EngineTask<bool> ItemTransfer::look_for(const EngineContext& context, const std::string& run_id,
                                        const model::Plan& plan) {
    auto found = co_await find_delivered(context, item_, destinations_.front());
    if (!found)
        co_return std::unexpected(std::move(found.error()));
    if (!*found)
        co_return false;
    auto taken = co_await take_receipt(
        context, run_id, plan, ImportReceipt::created(std::move(**found)), true, std::nullopt);
    co_return taken;
}

EngineTask<bool> ItemTransfer::found(const EngineContext& context, const std::string& run_id,
                                     const model::Plan& plan,
                                     std::optional<contracts::provider::FoundImport> found) {
    if (!found)
        co_return false;
    auto taken = co_await take_receipt(context, run_id, plan,
                                       ImportReceipt::created(std::move(found->message)), true,
                                       std::move(found->copy));
    co_return taken;
}

// ---- send ----

bool ItemTransfer::sends_in_batch(const EngineContext& context) const {
    return journal::item_states_before(journal::ItemEvent::Send).contains(state_) &&
           item_.kind == DataKind::Mail && staged_mail_ && (item_.payload || streamed_) &&
           item_.meta && context.destination->as_mail() != nullptr;
}

void ItemTransfer::sent() {
    // Only an item without receipt is sent (sends_in_batch, import_alone).
    take(Step{.step = TransferStep::Send, .sent_to = destinations_.front()});
}

contracts::provider::PreparedImport ItemTransfer::mail_import() {
    contracts::provider::ImportRequest request{{}, staged_mail_->digest, *item_.meta};
    if (streamed_)
        request.content = streamed_;
    else
        request.raw = std::move(*item_.payload);
    item_.payload.reset();
    return contracts::provider::PreparedImport{destinations_.front(), std::move(request),
                                               destinations_};
}

EngineTask<bool> ItemTransfer::take_answer(const EngineContext& context, const std::string& run_id,
                                           const model::Plan& plan, ImportAnswer answer) {
    // Nothing is recorded on a failed import. One that was sent keeps its mark, so that the
    // next attempt looks for a copy the destination may have stored before it imports again.
    // Staged content that did not read as its fingerprint says went up short of its end: it is
    // dropped, and the item goes again, read from the source.
    if (!answer && streamed_ && !streamed_->failure().empty()) {
        streamed_.reset();
        auto dropped = co_await context.journal.drop_staged(run_id, item_.key);
        if (!dropped)
            co_return std::unexpected(std::move(dropped.error()));
        co_return false;
    }
    streamed_.reset();
    if (!answer)
        co_return std::unexpected(
            JournalError::provider_step(std::move(answer.error()), Side::Destination, "import"));
    auto taken = co_await take_receipt(context, run_id, plan, std::move(answer->receipt), false,
                                       std::move(answer->copy));
    co_return taken;
}

EngineTask<bool> ItemTransfer::import_alone(const EngineContext& context, const std::string& run_id,
                                            const model::Plan& plan) {
    if (!journal::item_states_before(journal::ItemEvent::Send).contains(state_))
        co_return false;
    // A check that fails, fails the item unsent; from the mark on, the item may arrive.
    auto text = checked_resource(context, item_);
    if (!text)
        co_return std::unexpected(std::move(text.error()));
    std::vector<journal::SentImport> imports{{item_.key, destinations_.front()}};
    auto marked = co_await context.journal.mark_in_flight(run_id, std::move(imports));
    if (!marked)
        co_return std::unexpected(std::move(marked.error()));
    sent();
    context.sending("import");
    auto imported =
        co_await import_resource(context, item_, destinations_.front(), std::move(*text));
    context.answered("import");
    ImportAnswer answer =
        imported ? ImportAnswer(contracts::provider::ImportReadBack{std::move(*imported)})
                 : ImportAnswer(std::unexpected(std::move(imported.error())));
    auto taken = co_await take_answer(context, run_id, plan, std::move(answer));
    co_return taken;
}

EngineTask<bool> ItemTransfer::take_receipt(
    const EngineContext& context, const std::string& run_id, const model::Plan& plan,
    ImportReceipt receipt, bool found, std::optional<contracts::provider::DigestWithFolders> copy) {
    if (receipt.remote().account_id != plan.target)
        co_return fail("Import returned another account");
    if (!journal::next_item_state(state_, journal::ItemEvent::Record))
        co_return fail(fmt::format("Receipt of an item {}", journal::item_state_name(state_)));
    Step step{.step = TransferStep::Receipt,
              .receipt = receipt.remote(),
              .present = receipt.kind() == ImportReceipt::Kind::Existing,
              .copy = std::move(copy)};
    std::expected<void, JournalError> looked;
    if (found || (step.present && at_staging_ == journal::ItemState::InFlight)) {
        auto present = co_await present_after_interruption(context, run_id, step);
        if (present)
            step.present = *present;
        else
            looked = std::unexpected(std::move(present.error()));
    }
    // A look that failed leaves the receipt as the answer named it.
    take(std::move(step));
    if (!looked)
        co_return std::unexpected(std::move(looked.error()));
    co_return true;
}

// Whether a copy found after an interrupted attempt of ours was at the destination before this
// item's import. It is that attempt's copy unless another item of the run holds it (the same
// bytes in two source folders are two items, and the second may find the first one's copy, of
// another reading) or, for a message, unless its flags or keywords are not this reading's: the
// attempt may have been stopped before its import reached the destination, and the copy is then
// one the destination held before the run. A copy read here is kept for the read-back.
EngineTask<bool> ItemTransfer::present_after_interruption(const EngineContext& context,
                                                          const std::string& run_id, Step& step) {
    auto another = co_await context.journal.receipt_of_another_item(run_id, item_.key, item_.kind,
                                                                    *step.receipt);
    if (another)
        step.shared_copy = *another;
    if (!another || *another || item_.kind != DataKind::Mail || !item_.meta)
        co_return another;
    auto* mail = context.destination->as_mail();
    if (!step.copy && mail) {
        // A copy that cannot be read now is read again by the read-back, which answers for it.
        auto read = co_await mail->fetch_digest_and_headers(*step.receipt, candidates());
        if (read)
            step.copy = std::move(*read);
    }
    if (!step.copy)
        co_return false;
    // The keywords of the run's labels as an import into the folders the copy is in gave them.
    auto sent = *item_.meta;
    auto keywords =
        co_await keywords_in_folders(context, run_id, std::move(sent.keywords), step.copy->folders);
    if (!keywords)
        co_return std::unexpected(std::move(keywords.error()));
    sent.keywords = std::move(*keywords);
    co_return !same_metadata(sent, step.copy->message);
}

// ---- verify ----

EngineTask<bool> ItemTransfer::verify(const EngineContext& context, const std::string& run_id,
                                      const model::Plan& plan) {
    if (run_.state != journal::run_state::kRunning)
        co_return false;
    // The last step, which a throttled read-back takes again: a copy of the record goes to it.
    if (staged_mail_)
        item_.payload.reset();
    streamed_.reset();
    // A copy of this item's own import that was sent before its folders changed leaves the
    // folder it went to; so does one it shares with another item of the run, which keeps the
    // folders of that item, and one it took from an earlier row of its message, whose move may
    // have stopped unsent or unanswered.
    std::optional<model::RemoteRef> left;
    if (item_.kind == DataKind::Mail && (!item_.present || shared_copy_ || took_moved_copy_) &&
        sent_elsewhere())
        left = sent_to_;
    // A calendar item's receipt that predates this attempt may name an event updated since.
    const bool receipt_predates_attempt =
        item_.kind == DataKind::Calendar && at_staging_ == journal::ItemState::Copied;
    auto compared =
        co_await read_back(context, run_id, plan, item_, destinations_, receipt_predates_attempt,
                           staged_mail_, std::move(copy_), left);
    copy_.reset();
    if (!compared && took_moved_copy_) {
        // A copy taken from an earlier row of its message that the destination no longer holds
        // (destroyed there while the run was stopped) had its receipt forgotten: it goes again.
        auto now = co_await context.journal.item_state(run_id, item_.key);
        if (!now)
            co_return std::unexpected(std::move(now.error()));
        if (*now == journal::ItemState::Listed)
            compared = false;
    }
    if (!compared)
        co_return std::unexpected(std::move(compared.error()));
    // false: an earlier run's copy was gone, its receipt dropped, and the item goes again.
    take(Step{.step = *compared ? TransferStep::Verify : TransferStep::LoseCopy});
    co_return *compared;
}

// ---- settle ----

bool source_lost(const JournalError& failure, DataKind kind) {
    const auto* step = failure.get_if<JournalError::ProviderStep>();
    return kind == DataKind::Mail && step != nullptr && step->side == Side::Source &&
           step->operation == "read" && step->error.kind() == ProviderError::Kind::NotFound;
}

namespace {

// What names a failed message: what its listing told of it, else what the source tells of it
// now. A source that cannot say leaves it unnamed, which fails nothing.
runtime::Task<std::optional<contracts::provider::ListedMessage>> failed_message(
    const EngineContext& context, const ItemName& item) {
    using Listed = std::optional<contracts::provider::ListedMessage>;
    if (item.kind != DataKind::Mail)
        co_return Listed();
    if (item.identity) {
        if (auto listed = contracts::provider::read_listed_identity(*item.identity))
            co_return listed;
    }
    auto* mail = context.source ? context.source->as_mail() : nullptr;
    if (mail == nullptr)
        co_return Listed();
    std::vector<model::RemoteRef> asked{item.source};
    auto described = co_await mail->describe_messages(std::move(asked));
    if (!described || described->size() != 1)
        co_return Listed();
    co_return std::move(described->front());
}

// A message's failure, named by what its listing or its source told of it.
runtime::Task<std::string> named_failure(const EngineContext& context, std::string text,
                                         const ItemName& item) {
    auto listed = co_await failed_message(context, item);
    if (!listed)
        co_return text;
    co_return fmt::format("{} ({})", text, contracts::provider::listed_name(*listed));
}

std::string quoted_names(const std::vector<std::string>& names) {
    std::string quoted;
    for (const auto& name : names)
        quoted += fmt::format("{}\"{}\"", quoted.empty() ? "" : ", ", name);
    return quoted;
}

// A vanished message taken for a later look-alike that nothing showed to be another one.
std::string undecided_move_note(const journal::UndecidedMove& move, const std::string& item_key) {
    auto listed =
        move.identity ? contracts::provider::read_listed_identity(*move.identity) : std::nullopt;
    const std::string left = quoted_names(move.left);
    return fmt::format(
        "A message that left {} during the run ({}) was taken to be the one listed in {}, which "
        "is copied: if they were two messages, the one in {} was deleted or moved out of the "
        "selected folders at the source and is not copied.",
        left, listed ? contracts::provider::listed_name(*listed) : item_key,
        quoted_names(move.taken), left);
}

}  // namespace

EngineTask<bool> settle_item_failure(const EngineContext& context, const std::string& run_id,
                                     const ItemName& item, const JournalError& failure,
                                     std::optional<std::string>& verified,
                                     RepeatedFailures& repeats, StillListed still_listed) {
    // The run may wait now: the item before this one is written first.
    if (verified) {
        auto written = co_await context.journal.finish_item(run_id, *verified, std::nullopt);
        if (!written)
            co_return std::unexpected(std::move(written.error()));
        verified.reset();
    }
    if (is_transient(failure) &&
        co_await repeats.counts_out(context, item.key, item.kind, failure)) {
        auto named = co_await named_failure(context, failure.fmt(), item);
        auto marked = co_await context.journal.finish_item(
            run_id, item.key, repeated_item_failure_text(item.folder, named));
        if (!marked)
            co_return std::unexpected(std::move(marked.error()));
        co_return false;
    }
    if (is_transient(failure)) {
        auto suspended = co_await classify_failure(context, run_id, failure, false);
        if (!suspended)
            co_return std::unexpected(std::move(suspended.error()));
        co_return true;
    }
    // Moved after its listing to a folder listed later, it is copied under its new id there;
    // otherwise it failed by its name.
    std::string text;
    if (source_lost(failure, item.kind)) {
        // Named: GCC 12 destroys a lambda converted inside a co_await expression wrongly.
        std::function<std::string(const journal::UndecidedMove&)> note =
            [key = item.key](const journal::UndecidedMove& move) {
                return undecided_move_note(move, key);
            };
        auto dropped =
            co_await context.journal.drop_moved_message(run_id, item.key, std::move(note));
        if (!dropped)
            co_return std::unexpected(std::move(dropped.error()));
        if (*dropped)
            co_return false;
        std::optional<std::string> listed;
        if (still_listed)
            listed = co_await still_listed();
        text = listed ? std::move(*listed)
                      : "not found: deleted or moved out of the selected folders at the source";
    } else {
        text = failure.fmt();
    }
    auto named = co_await named_failure(context, std::move(text), item);
    auto marked = co_await context.journal.finish_item(run_id, item.key, named);
    if (!marked)
        co_return std::unexpected(std::move(marked.error()));
    co_return false;
}

}  // namespace quillmere::migration::engine
