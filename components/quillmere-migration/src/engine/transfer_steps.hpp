// transfer_item in two parts, so that the run loop can stage several messages and import them
// together: everything up to the import, then the import's answer and what follows it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/read_back.hpp"
#include "quillmere/contracts/provider/mail_records.hpp"
#include "quillmere/contracts/provider/provider_task.hpp"
#include "quillmere/migration/engine/engine_context.hpp"
#include "quillmere/migration/item_record.hpp"
#include "quillmere/migration/journal/records.hpp"
#include "quillmere/migration/model.hpp"

namespace quillmere::migration::engine {

// An item staged for its import (its import in flight in the journal when it has no receipt).
struct PreparedTransfer {
    ItemRecord item;
    // Never empty; the first is where an import goes.
    std::vector<model::RemoteRef> destinations;
    bool import_in_flight = false;
    journal::RunStateInfo state;
    bool receipt_predates_attempt = false;
    // A message's size and digest.
    std::optional<StagedMessage> staged_mail;

    // A message without receipt: its import may travel with others'.
    bool needs_mail_import() const {
        return !item.target && item.kind == model::DataKind::Mail && staged_mail && item.payload &&
               item.meta;
    }
};

// An item checked and read, ready for its staging.
struct ReadyTransfer {
    ItemRecord item;
    // Never empty; the first is where an import goes.
    std::vector<model::RemoteRef> destinations;
    // For an item without receipt: another run's receipt of it, which staging adopts.
    std::optional<journal::ReceiptQuery> search;

    // A message without receipt whose bytes are at hand: its import may travel with others'.
    bool may_import_mail() const {
        return !item.target && item.kind == model::DataKind::Mail && item.payload && item.meta;
    }
};

// prepare_transfer in two parts around the staging, so that the run loop can stage several
// items in one write: destinations, source read and checks; then, given the staging's answer,
// a copy an interrupted attempt may have delivered. No value: the run stopped running.
EngineTask<ReadyTransfer> ready_transfer(const EngineContext& context, const std::string& run_id,
                                         const model::Plan& plan, ItemRecord item,
                                         std::vector<model::Collection> collections);
EngineTask<std::optional<PreparedTransfer>> staged_transfer(const EngineContext& context,
                                                            const std::string& run_id,
                                                            const model::Plan& plan,
                                                            ReadyTransfer ready,
                                                            journal::StagedItem staged);

// Destinations, source read, checks and the staging, and a copy an interrupted attempt may have
// delivered; `verified` as for transfer_item. No value: the run stopped running meanwhile.
EngineTask<std::optional<PreparedTransfer>> prepare_transfer(
    const EngineContext& context, const std::string& run_id, const model::Plan& plan,
    ItemRecord item, std::vector<model::Collection> collections,
    std::optional<std::string>& verified);

// The mail import of a prepared message (needs_mail_import); its bytes move into the request.
contracts::provider::PreparedImport mail_import_of(PreparedTransfer& prepared);

// The import of a prepared item without receipt (or, for a message, `mail_answer`: the answer
// of mail_import_of's request) and its receipt, held in the item (target, present) but not
// recorded; the copy the import's own check read lands in `copy`. False: the item had a
// receipt already.
EngineTask<bool> take_import_answer(
    const EngineContext& context, const std::string& run_id, const model::Plan& plan,
    PreparedTransfer& prepared,
    std::optional<contracts::provider::ProviderResult<contracts::provider::ImportReadBack>>
        mail_answer,
    std::optional<contracts::provider::DigestWithFolders>& copy);

// The read-back and the verification of an item whose receipt is recorded (prepared.state the
// run's state after that write); `verified` as for transfer_item.
EngineTask<void> verify_transfer(const EngineContext& context, std::string run_id,
                                 const model::Plan& plan, PreparedTransfer prepared,
                                 std::optional<contracts::provider::DigestWithFolders> copy,
                                 std::optional<std::string>& verified);

// The import (or, for a message, `mail_answer`: the answer of mail_import_of's request), its
// receipt, the read-back and the verification; `verified` as for transfer_item.
EngineTask<void> finish_transfer(
    const EngineContext& context, std::string run_id, const model::Plan& plan,
    PreparedTransfer prepared,
    std::optional<contracts::provider::ProviderResult<contracts::provider::ImportReadBack>>
        mail_answer,
    std::optional<std::string>& verified);

}  // namespace quillmere::migration::engine
