#include "engine/copy_holds.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "quillmere/contracts/provider/mail_provider.hpp"

namespace quillmere::migration::engine {

using contracts::provider::ProviderError;
using journal::JournalError;

namespace {
// Pages of one folder's listing for the messages decided in it, at most.
constexpr std::size_t kListedPages = 100'000;
}  // namespace

std::optional<journal::WorkFilter> CopyHolds::filter(bool meanwhile) const {
    std::optional<journal::WorkFilter> filter;
    if (meanwhile)
        filter = rounds.filter();
    // Rounds ended before the stop read nothing that moved during it: what was read for its
    // copy before then waits for the folders' next read.
    if (!meanwhile && rounds.resumed && !rounds.again) {
        filter = journal::WorkFilter{};
        filter->since_stop = true;
    }
    for (const auto& [key, missing] : missing_) {
        // After the rounds, only what waits for their next read is kept back; the others come
        // up to be read again.
        if (!meanwhile && (rounds.again || missing.stage != Stage::NextRead))
            continue;
        if (!filter)
            filter = journal::WorkFilter{};
        filter->waiting.push_back(key);
    }
    for (const auto& [name, answer] : refused_) {
        if (!filter)
            filter = journal::WorkFilter{};
        filter->waiting.push_back(name.key);
    }
    return filter;
}

void CopyHolds::refuse(ItemName item, JournalError answer) {
    refused_.emplace_back(std::move(item), std::move(answer));
}

std::vector<std::pair<ItemName, JournalError>> CopyHolds::release_refusals(std::size_t keep) {
    std::vector<std::pair<ItemName, JournalError>> released;
    if (refused_.size() <= keep)
        return released;
    const auto end = refused_.begin() + static_cast<std::ptrdiff_t>(refused_.size() - keep);
    std::move(refused_.begin(), end, std::back_inserter(released));
    refused_.erase(refused_.begin(), end);
    return released;
}

CopyHolds::Turn CopyHolds::turn(const std::string& key) {
    auto held = missing_.find(key);
    if (held == missing_.end())
        return Turn::Read;
    // Answered in the rounds' last round, perhaps after their read of the folder it went to: no
    // later round read that folder, so it waits for the folders' next read.
    if (held->second.stage == Stage::Rounds && !rounds.again &&
        held->second.round + 1 >= rounds.rounds) {
        held->second.stage = Stage::NextRead;
        return Turn::Wait;
    }
    if (held->second.stage == Stage::NextRead && !rounds.again)
        return Turn::Wait;
    missing_.erase(held);
    return Turn::ReadAgain;
}

void CopyHolds::not_found(const std::string& key, bool meanwhile) {
    if (meanwhile)
        missing_.insert_or_assign(key, Missing{Stage::Rounds, rounds.rounds});
    else
        missing_.insert_or_assign(key, Missing{rounds.again ? Stage::Last : Stage::NextRead});
}

runtime::Task<bool> CopyHolds::lists(const EngineContext& context, const ItemName& item,
                                     const std::vector<model::Collection>& folders) {
    auto* mail = context.source->as_mail();
    if (mail == nullptr)
        co_return false;
    for (const auto& folder : folders) {
        if (folder.kind != model::DataKind::Mail)
            continue;
        auto listed = listed_.find(folder.key);
        if (listed == listed_.end()) {
            std::set<std::string> ids;
            std::optional<std::string> cursor;
            for (std::size_t pages = 0;; ++pages) {
                if (pages == kListedPages)
                    co_return false;
                auto page = co_await mail->migration_inventory(folder.remote, cursor);
                if (!page)
                    co_return false;
                for (const auto& ref : page->items)
                    ids.insert(ref.remote_id);
                if (!page->next)
                    break;
                cursor = std::move(page->next);
            }
            listed = listed_.emplace(folder.key, std::move(ids)).first;
        }
        if (listed->second.contains(item.source.remote_id))
            co_return true;
    }
    co_return false;
}

bool refused_read(const JournalError& failure, model::DataKind kind) {
    const auto* step = failure.get_if<JournalError::ProviderStep>();
    if (step == nullptr || step->side != journal::Side::Source || kind != model::DataKind::Mail)
        return false;
    const auto* protocol = step->error.get_if<ProviderError::Protocol>();
    return protocol != nullptr && protocol->refusal;
}

std::string still_listed_text(const ItemName& item, const JournalError& answer) {
    return fmt::format(
        "The source answered \"not found\" to the read of this message at two looks ({}), "
        "while its folder \"{}\" still lists it. Retry failed to try again.",
        answer.fmt(), item.folder);
}

}  // namespace quillmere::migration::engine
