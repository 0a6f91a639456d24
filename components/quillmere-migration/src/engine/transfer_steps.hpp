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

// Destinations, source read, checks and the staging, and a copy an interrupted attempt may have
// delivered; `verified` as for transfer_item. No value: the run stopped running meanwhile.
EngineTask<std::optional<PreparedTransfer>> prepare_transfer(
    const EngineContext& context, const std::string& run_id, const model::Plan& plan,
    ItemRecord item, std::vector<model::Collection> collections,
    std::optional<std::string>& verified);

// The mail import of a prepared message (needs_mail_import); its bytes move into the request.
contracts::provider::PreparedImport mail_import_of(PreparedTransfer& prepared);

// The import (or, for a message, `mail_answer`: the answer of mail_import_of's request), its
// receipt, the read-back and the verification; `verified` as for transfer_item.
EngineTask<void> finish_transfer(
    const EngineContext& context, std::string run_id, const model::Plan& plan,
    PreparedTransfer prepared,
    std::optional<contracts::provider::ProviderResult<contracts::provider::ImportReadBack>>
        mail_answer,
    std::optional<std::string>& verified);

}  // namespace quillmere::migration::engine
