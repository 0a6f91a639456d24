// One item's way into the destination, step by step: read -> stage -> send -> (after an
// interruption) look for it -> verify -> settle. The batch code groups items for the
// destination's calls and hands each answer to its item; nothing here calls back into it.
// Where the item stands moves by the rows of the journal's item table (item_states.hpp): the
// staging hands over the state the journal holds, and each step here takes its event. What the
// item holds beside its state (its receipt, whether its import went out, where to, whose copy it
// took...) is set by those steps alone, each state allowing only some of it (the table in
// item_transfer.cpp).
//
//   step           the item's part                 what the batch code does around it
//   read           read()                          groups items that may travel together
//   stage          staging_record(), staged()      one journal write for the batch
//   look for it    probe() / look_for(), found()   one find_imports for the batch's uncertain;
//                  not_landed()                    one not_landed write for those not
//                                                  found, which wait for their next turn
//   send           mail_import(), sent(),          one import_batch; marks the request's
//                  import_alone(), take_answer()   items in flight just before it goes out
//   record         receipt(), recorded()           one journal write for the receipts
//   verify         verify()                        in order, told to the run's activity
//   settle         settle_item_failure()           the run loop, for a failed item
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/read_back.hpp"
#include "engine/repeats.hpp"
#include "quillmere/contracts/provider/mail_records.hpp"
#include "quillmere/contracts/provider/provider_task.hpp"
#include "quillmere/migration/engine/engine_context.hpp"
#include "quillmere/migration/item_record.hpp"
#include "quillmere/migration/journal/records.hpp"
#include "quillmere/migration/model.hpp"

namespace quillmere::migration::engine {

// Who an item is, for settling its failure: its key, kind and the name of its first collection;
// for a message, what its listing told of it (the journal's uid, see listed_message.hpp) and its
// reference at the source, to ask the source what names it where the listing told nothing.
struct ItemName {
    std::string key;
    model::DataKind kind;
    std::string folder;
    std::optional<std::string> identity{};
    model::RemoteRef source;

    static ItemName of(const journal::WorkItem& work);
};

// A set of what an item in transfer holds beside its state (item_transfer.cpp draws which
// states allow what).
class TransferCompanions;

class ItemTransfer {
  public:
    using ImportAnswer = contracts::provider::ProviderResult<contracts::provider::ImportReadBack>;

    // Read: the destinations, the source's message when none is staged, and the checks.
    // Nothing is written; a failure is the item's.
    static EngineTask<ItemTransfer> read(const EngineContext& context, const std::string& run_id,
                                         const model::Plan& plan, ItemRecord item,
                                         std::vector<model::Collection> collections);

    const ItemName& name() const { return name_; }
    const std::string& key() const { return name_.key; }
    const model::RemoteRef& source() const { return item_.source; }
    // The bytes at hand (or read as they go up), 0 when none are.
    std::size_t size() const {
        return item_.payload ? item_.payload->size()
               : streamed_   ? static_cast<std::size_t>(streamed_->size())
                             : 0;
    }
    // A message without receipt whose bytes are at hand: its import may travel with others'.
    bool may_join_batch() const;

    // Stage: the record the journal's staging takes (its content moves there and back) and the
    // search for another run's receipt; then the staging's answer. False: the run stopped.
    ItemRecord* staging_record() { return &item_; }
    const std::optional<journal::ReceiptQuery>& receipt_search() const { return search_; }
    bool staged(journal::StagedItem staged);

    // Look for it: an earlier attempt sent the item's import and its receipt never came back.
    bool uncertain() const {
        return at_staging_ == journal::ItemState::InFlight &&
               state_ == journal::ItemState::InFlight;
    }
    // A message's probe for find_imports, none for the other kinds: for an uncertain one, or
    // one this attempt sent without a usable answer.
    std::optional<contracts::provider::ImportProbe> probe() const;
    // An uncertain message whose bytes the journal keeps: when no copy is found it waits, as a
    // message staged and never sent (not_landed(), once the journal took that step), for its
    // next turn, whose placement asks whether its folders still hold it.
    bool waits_unsent() const;
    void not_landed();
    // The other kinds look by their UID, one at a time. True: found, a receipt to record.
    EngineTask<bool> look_for(const EngineContext& context, const std::string& run_id,
                              const model::Plan& plan);
    // The answer of find_imports for probe(). True: found, a receipt to record.
    EngineTask<bool> found(const EngineContext& context, const std::string& run_id,
                           const model::Plan& plan,
                           std::optional<contracts::provider::FoundImport> found);

    // Send: a message without receipt goes in the destination's batch import (mail_import
    // moves its bytes into the request, or the reader of a large staged one); sent() when the
    // journal marked it just before its request went out; take_answer() with the answer. Every
    // other item without receipt is imported alone, its mark written just before its call. True: a
    // receipt to record.
    bool sends_in_batch(const EngineContext& context) const;
    contracts::provider::PreparedImport mail_import();
    // The folder this attempt's import goes to.
    const model::RemoteRef& import_folder() const { return destinations_.front(); }
    void sent();
    bool was_sent() const { return sent_; }
    EngineTask<bool> take_answer(const EngineContext& context, const std::string& run_id,
                                 const model::Plan& plan, ImportAnswer answer);
    EngineTask<bool> import_alone(const EngineContext& context, const std::string& run_id,
                                  const model::Plan& plan);

    // Record: the receipt to write, then the run's state after the write.
    const ItemRecord& receipt() const { return item_; }
    bool has_receipt() const { return state_ == journal::ItemState::Copied; }
    // The copy was at the destination before this item's import (counted as already present).
    bool present() const { return item_.present; }
    // The receipt is an earlier run's copy, taken over by this item.
    bool earlier_copy() const { return earlier_copy_; }
    void recorded(journal::RunStateInfo state) { run_ = std::move(state); }

    // Verify, the last step (the record goes to the read-back): the read-back of the recorded
    // copy. True: verified (the caller writes it); false: the item stays pending, with its
    // receipt when the run stopped running, without it when the earlier run's copy it adopted
    // is gone from the destination (its next attempt copies it again).
    EngineTask<bool> verify(const EngineContext& context, const std::string& run_id,
                            const model::Plan& plan);

  private:
    // Listed, or copied with the receipt its record holds.
    ItemTransfer(ItemName name, ItemRecord item, std::vector<model::RemoteRef> destinations,
                 std::optional<journal::ReceiptQuery> search);

    // A step of the item's standing: the event it takes by the item table (or the staging's
    // hand-over) with the companions it sets; what the state it leads to does not allow is
    // cleared. False when the event does not apply where the item stands.
    struct Step;
    bool take(Step step);
    // The companions held now. The debug build's check: the state allows them, and none is set
    // since `before` but those in `sets`.
    TransferCompanions held() const;
    void check_standing(TransferCompanions before, TransferCompanions sets) const;

    // The receipt of a copy `found` after an interruption, or named by the import's answer, with
    // the copy as read there.
    EngineTask<bool> take_receipt(const EngineContext& context, const std::string& run_id,
                                  const model::Plan& plan,
                                  contracts::provider::ImportReceipt receipt, bool found,
                                  std::optional<contracts::provider::DigestWithFolders> copy);
    // Whether a copy found after an interrupted attempt was there before this item's import, for
    // the receipt `step` records (whose copy it reads, and whether it is another item's too).
    EngineTask<bool> present_after_interruption(const EngineContext& context,
                                                const std::string& run_id, Step& step);
    // The last import went to a folder that is none of the item's destinations now.
    bool sent_elsewhere() const;
    // The folders a copy is read against: the destinations, and that folder when sent_elsewhere.
    std::vector<model::RemoteRef> candidates() const;

    ItemName name_;
    ItemRecord item_;
    // Never empty; the first is where an import goes.
    std::vector<model::RemoteRef> destinations_;
    std::optional<journal::ReceiptQuery> search_;
    // Where the item stands now, and where the journal had it once staged (none before). The
    // members below but run_ and streamed_, with the item's receipt and `present`, are the
    // companions of the state: take() alone sets them.
    journal::ItemState state_;
    std::optional<journal::ItemState> at_staging_;
    // Where the last import went, an earlier attempt's or this one's; for a copy taken from an
    // earlier row of the message, the folder it was to leave.
    std::optional<model::RemoteRef> sent_to_;
    bool took_moved_copy_ = false;
    // This attempt's import went out, or may have.
    bool sent_ = false;
    journal::RunStateInfo run_;
    bool earlier_copy_ = false;
    // The copy found after an interruption is another item's of the run too (identical bytes
    // that the destination keeps once).
    bool shared_copy_ = false;
    // A message's size and digest, once staged: its bytes go into the import.
    std::optional<StagedMessage> staged_mail_;
    // A large staged message's content, read from the journal in pieces by the import and
    // checked against its fingerprint on the way (its payload stays absent); until the import's
    // answer.
    contracts::support::SharedContentReader streamed_;
    // The copy as last read (by the import's own check, the search, or the check of a found
    // copy), for the read-back to compare without reading it again.
    std::optional<contracts::provider::DigestWithFolders> copy_;
};

// Settles an item's failure: `verified` (the item verified before it) written first, then the
// item failed with the failure's text, or the run suspended. True: the run was suspended.
// `still_listed`, for a message not found that no later row is: the text of one its folder still
// lists, in place of deleted or moved out, none when it does not.
using StillListed = std::function<runtime::Task<std::optional<std::string>>()>;
EngineTask<bool> settle_item_failure(const EngineContext& context, const std::string& run_id,
                                     const ItemName& item, const journal::JournalError& failure,
                                     std::optional<std::string>& verified,
                                     RepeatedFailures& repeats, StillListed still_listed = {});

// The source no longer holds the message under the id it was listed with.
bool source_lost(const journal::JournalError& failure, model::DataKind kind);

// Failures that may pass by themselves: sign-in, the network, throttling, the journal.
bool is_transient(const journal::JournalError& failure);

}  // namespace quillmere::migration::engine
