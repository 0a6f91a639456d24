#include "engine/batch_transfer.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <utility>

#include "engine/read_ahead.hpp"
#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/migration/engine/classify.hpp"

namespace quillmere::migration::engine {

namespace {

using contracts::provider::ProviderError;
using journal::JournalError;

// The run's activity for the window, while a step of the batch lasts.
class Shown {
  public:
    Shown(const EngineContext& context, RunActivity::Kind kind, std::size_t total)
        : activity_(total > 0 ? context.activity.get() : nullptr) {
        if (activity_)
            activity_->begin(kind, total);
    }
    Shown(const Shown&) = delete;
    Shown& operator=(const Shown&) = delete;
    ~Shown() {
        if (activity_)
            activity_->end();
    }
    void advance() {
        if (activity_)
            activity_->advance();
    }

  private:
    RunActivity* activity_;
};

// A message's bytes, held once and read in pieces: an import kept to go again after a wait
// shares them with the one sent, instead of holding a second copy of a message of any size.
class HeldBytes final : public contracts::support::ContentReader {
  public:
    explicit HeldBytes(contracts::support::Bytes bytes) : bytes_(std::move(bytes)) {}

    std::uint64_t size() const override { return bytes_.size(); }

    std::optional<std::size_t> read(std::uint64_t offset, std::span<std::uint8_t> into) override {
        if (offset > bytes_.size())
            return std::nullopt;
        const auto from = static_cast<std::size_t>(offset);
        const std::size_t n = std::min(into.size(), bytes_.size() - from);
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(from), n, into.begin());
        return n;
    }

    std::string failure() const override { return "Content read past its end"; }

  private:
    contracts::support::Bytes bytes_;
};

// What the batch does with a throttling answer: with `repeats`, it is waited out where it came.
struct Throttles {
    RepeatedFailures* repeats = nullptr;
    // A wait ended with the run no longer waiting to run: nothing more goes again, and the
    // items not read back yet stay pending.
    bool stopped = false;
};

// Whether the step of the item `key` that `failure` answered goes again now, once the run
// waited: a throttle does, until the same answer to the same request came kThrottleLimit times
// in a row, or the run stopped waiting to run.
EngineTask<bool> goes_again(const EngineContext& context, const std::string& run_id,
                            Throttles& throttles, const std::string& key,
                            const JournalError& failure) {
    if (throttles.repeats == nullptr || throttles.stopped || !is_throttle(failure))
        co_return false;
    const int attempt = throttles.repeats->throttled(key, failure);
    if (attempt >= kThrottleLimit)
        co_return false;
    auto waited = co_await wait_out(context, run_id, failure, attempt);
    if (!waited)
        co_return std::unexpected(std::move(waited.error()));
    throttles.stopped = !*waited;
    co_return *waited;
}

// Records the receipts of these members in one write and hands each the run's state after it.
EngineTask<void> record_receipts(const EngineContext& context, const std::string& run_id,
                                 std::vector<ItemTransfer>& batch,
                                 const std::vector<std::size_t>& members) {
    if (members.empty())
        co_return std::expected<void, JournalError>{};
    std::vector<ItemRecord> receipts;
    receipts.reserve(members.size());
    for (std::size_t i : members)
        receipts.push_back(batch[i].receipt());
    auto recorded = co_await context.journal.record_imports(run_id, receipts);
    if (!recorded)
        co_return std::unexpected(std::move(recorded.error()));
    for (std::size_t i : members)
        batch[i].recorded(*recorded);
    co_return std::expected<void, JournalError>{};
}

// The copies the `members` may have at the destination, messages all in one search. A member
// whose search fails gets that failure. Answers the members found, whose receipts are to be
// recorded.
runtime::Task<std::vector<std::size_t>> look_for(const EngineContext& context,
                                                 const std::string& run_id, const model::Plan& plan,
                                                 std::vector<ItemTransfer>& batch,
                                                 const std::vector<std::size_t>& members,
                                                 BatchOutcome& out, Throttles& throttles) {
    std::vector<std::size_t> found;
    std::vector<contracts::provider::ImportProbe> probes;
    std::vector<std::size_t> probed;
    for (std::size_t i : members) {
        if (auto probe = batch[i].probe()) {
            probes.push_back(std::move(*probe));
            probed.push_back(i);
        }
    }
    Shown shown(context, RunActivity::Kind::Checking, members.size());
    for (std::size_t i : members) {
        if (std::ranges::find(probed, i) != probed.end())
            continue;
        auto held = co_await batch[i].look_for(context, run_id, plan);
        shown.advance();
        if (!held)
            out[i] = std::unexpected(std::move(held.error()));
        else if (*held)
            found.push_back(i);
    }
    if (probes.empty())
        co_return found;
    auto* mail = context.destination->as_mail();
    if (mail == nullptr) {
        for (std::size_t i : probed)
            out[i] = std::unexpected(JournalError::message("Mail destination unavailable"));
        co_return found;
    }
    auto answers = co_await mail->find_imports(probes);
    while (!answers) {
        const JournalError refused =
            JournalError::provider_step(answers.error(), journal::Side::Destination, "import");
        auto again =
            co_await goes_again(context, run_id, throttles, batch[probed.front()].key(), refused);
        if (!again) {
            for (std::size_t i : probed)
                out[i] = std::unexpected(again.error());
            co_return found;
        }
        if (!*again)
            break;
        answers = co_await mail->find_imports(probes);
    }
    if (!answers || answers->size() != probed.size()) {
        const ProviderError error =
            answers ? ProviderError::protocol("Missing answers to the search for imports")
                    : std::move(answers.error());
        for (std::size_t i : probed)
            out[i] = std::unexpected(
                JournalError::provider_step(error, journal::Side::Destination, "import"));
        co_return found;
    }
    for (std::size_t j = 0; j < probed.size(); ++j) {
        const std::size_t i = probed[j];
        auto held = co_await batch[i].found(context, run_id, plan, std::move((*answers)[j]));
        shown.advance();
        if (!held)
            out[i] = std::unexpected(std::move(held.error()));
        else if (*held)
            found.push_back(i);
    }
    co_return found;
}

// After an interruption: the copies of the imports an earlier attempt sent without a recorded
// answer.
runtime::Task<std::vector<std::size_t>> look_for_uncertain(
    const EngineContext& context, const std::string& run_id, const model::Plan& plan,
    std::vector<ItemTransfer>& batch, BatchOutcome& out, Throttles& throttles) {
    std::vector<std::size_t> uncertain;
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (batch[i].uncertain())
            uncertain.push_back(i);
    if (uncertain.empty())
        co_return uncertain;
    auto found = co_await look_for(context, run_id, plan, batch, uncertain, out, throttles);
    co_return found;
}

// An import that went out and failed in a way that waiting would not change (an answer that
// does not read, a check of the provider's own that could not be made) may still have been
// stored: such imports are looked for together before they fail, so that only what the
// destination holds not fails. One not found, or whose search fails, keeps its own failure;
// one that may pass keeps it too, and the next attempt looks for it first.
runtime::Task<std::vector<std::size_t>> look_for_unanswered(
    const EngineContext& context, const std::string& run_id, const model::Plan& plan,
    std::vector<ItemTransfer>& batch, BatchOutcome& out, Throttles& throttles) {
    std::vector<std::size_t> unanswered;
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (!out[i] && batch[i].was_sent() && !is_transient(out[i].error()))
            unanswered.push_back(i);
    if (unanswered.empty())
        co_return unanswered;
    const BatchOutcome failed = out;
    auto found = co_await look_for(context, run_id, plan, batch, unanswered, out, throttles);
    for (std::size_t i : unanswered) {
        if (std::ranges::find(found, i) != found.end())
            out[i] = false;
        else
            out[i] = failed[i];
    }
    co_return found;
}

// Uncertain messages whose copy the look did not find, their bytes staged: each becomes a
// message staged and never sent, in one write, and waits for its next turn, whose placement asks
// whether its folders still hold it (the source may have moved it while the run was stopped),
// rather than go up where the source held it before the stop. Answers those that wait.
EngineTask<std::vector<std::size_t>> wait_unsent(const EngineContext& context,
                                                 const std::string& run_id,
                                                 std::vector<ItemTransfer>& batch,
                                                 const BatchOutcome& out) {
    using Result = std::expected<std::vector<std::size_t>, JournalError>;
    std::vector<std::size_t> waiting;
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (out[i] && batch[i].waits_unsent()) {
            waiting.push_back(i);
            keys.push_back(batch[i].key());
        }
    }
    if (waiting.empty())
        co_return Result(std::move(waiting));
    auto unmarked = co_await context.journal.not_landed(run_id, std::move(keys));
    if (!unmarked)
        co_return std::unexpected(std::move(unmarked.error()));
    for (std::size_t i : waiting)
        batch[i].not_landed();
    co_return Result(std::move(waiting));
}

// The imports of the members without receipt but those `waiting`: messages in one batch call,
// told to the journal just before each of its requests goes out; the others alone. A message whose
// request was refused as a wait goes again after it, alone with the others refused, its provider
// looking first for a copy that request may have stored; one read in pieces from its staged content
// leaves that to the next attempt. Answers the members imported.
EngineTask<std::vector<std::size_t>> send(const EngineContext& context, const std::string& run_id,
                                          const model::Plan& plan, std::vector<ItemTransfer>& batch,
                                          BatchOutcome& out, Throttles& throttles,
                                          const std::vector<std::size_t>& waiting) {
    using Result = std::expected<std::vector<std::size_t>, JournalError>;
    std::vector<std::size_t> imported;
    std::vector<contracts::provider::PreparedImport> imports;
    std::vector<std::size_t> importing;
    // Each import as it was prepared, to go again after a wait.
    std::vector<std::optional<contracts::provider::PreparedImport>> kept;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!out[i] || batch[i].has_receipt() || std::ranges::find(waiting, i) != waiting.end())
            continue;
        if (batch[i].sends_in_batch(context)) {
            imports.push_back(batch[i].mail_import());
            importing.push_back(i);
            kept.emplace_back();
            auto& request = imports.back().request;
            if (throttles.repeats != nullptr && !request.content) {
                request.content = std::make_shared<HeldBytes>(std::move(request.raw));
                request.raw = {};
                kept.back() = imports.back();
            }
            continue;
        }
        auto alone = co_await batch[i].import_alone(context, run_id, plan);
        if (!alone)
            out[i] = std::unexpected(std::move(alone.error()));
        else if (*alone)
            imported.push_back(i);
    }
    if (imports.empty())
        co_return Result(std::move(imported));

    // A mark that cannot be written stops its request: those imports fail with the journal's
    // failure, unsent.
    std::optional<JournalError> unmarked;
    std::vector<bool> sent(batch.size(), false);
    // The import of `importing` each index of the call names.
    std::vector<std::size_t> order(importing.size());
    for (std::size_t j = 0; j < order.size(); ++j)
        order[j] = j;
    contracts::provider::BeforeImportSend before_send =
        [&](std::vector<std::size_t> asked) -> runtime::Task<std::optional<ProviderError>> {
        std::vector<std::size_t> indexes;
        for (std::size_t index : asked)
            if (index < order.size())
                indexes.push_back(order[index]);
        std::vector<journal::SentImport> marks;
        for (std::size_t index : indexes)
            if (index < importing.size())
                marks.push_back(
                    {batch[importing[index]].key(), batch[importing[index]].import_folder()});
        auto marked = co_await context.journal.mark_in_flight(run_id, std::move(marks));
        if (!marked) {
            unmarked = std::move(marked.error());
            co_return ProviderError::network(unmarked->fmt());
        }
        for (std::size_t index : indexes) {
            if (index < importing.size()) {
                sent[importing[index]] = true;
                batch[importing[index]].sent();
            }
        }
        context.sending("import");
        co_return std::nullopt;
    };
    auto answers =
        co_await context.destination->as_mail()->import_batch(std::move(imports), before_send);
    context.answered("import");
    for (;;) {
        std::vector<std::size_t> refused;
        for (std::size_t j = 0; j < importing.size() && j < answers.size(); ++j)
            if (!answers[j] && kept[j] && sent[importing[j]] &&
                answers[j].error().kind() == ProviderError::Kind::Throttled)
                refused.push_back(j);
        if (refused.empty() || unmarked)
            break;
        const JournalError failure = JournalError::provider_step(
            answers[refused.front()].error(), journal::Side::Destination, "import");
        auto again = co_await goes_again(context, run_id, throttles,
                                         batch[importing[refused.front()]].key(), failure);
        if (!again)
            co_return std::unexpected(std::move(again.error()));
        if (!*again)
            break;
        std::vector<contracts::provider::PreparedImport> retry;
        for (std::size_t j : refused) {
            retry.push_back(*kept[j]);
            retry.back().request.may_be_stored = true;
        }
        order = refused;
        auto retried =
            co_await context.destination->as_mail()->import_batch(std::move(retry), before_send);
        context.answered("import");
        for (std::size_t k = 0; k < refused.size() && k < retried.size(); ++k)
            answers[refused[k]] = std::move(retried[k]);
    }
    // Nothing goes again from here: the bytes are not held while the answers are taken.
    kept.clear();
    for (std::size_t j = 0; j < importing.size(); ++j) {
        const std::size_t i = importing[j];
        if (unmarked && !sent[i]) {
            out[i] = std::unexpected(*unmarked);
            continue;
        }
        if (j >= answers.size()) {
            out[i] = std::unexpected(JournalError::message("Missing import answer"));
            continue;
        }
        auto taken = co_await batch[i].take_answer(context, run_id, plan, std::move(answers[j]));
        if (!taken)
            out[i] = std::unexpected(std::move(taken.error()));
        else if (*taken)
            imported.push_back(i);
    }
    co_return Result(std::move(imported));
}

// The items staged in one write, which writes `verified`. True: the batch goes on.
runtime::Task<bool> stage_batch(const EngineContext& context, const std::string& run_id,
                                std::vector<ItemTransfer>& batch,
                                std::optional<std::string> verified, BatchOutcome& out) {
    out.assign(batch.size(), false);
    std::vector<ItemRecord*> records;
    std::vector<std::optional<journal::ReceiptQuery>> searches;
    for (auto& member : batch) {
        records.push_back(member.staging_record());
        searches.push_back(member.receipt_search());
    }
    auto staged = co_await context.journal.stage_batch(run_id, std::move(records),
                                                       std::move(verified), std::move(searches));
    if (!staged) {
        out.front() = std::unexpected(std::move(staged.error()));
        co_return false;
    }
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (!batch[i].staged(std::move((*staged)[i])))
            co_return false;
    co_return true;
}

// The destination's part of the batch, after its staging. `turns`: the run loop hands its items
// out, and one left pending comes up again.
EngineTask<void> finish_batch(const EngineContext& context, const std::string& run_id,
                              const model::Plan& plan, std::vector<ItemTransfer>& batch,
                              BatchOutcome& out, std::vector<bool>* written,
                              RepeatedFailures* repeats, bool turns) {
    Throttles throttles{repeats};
    auto found = co_await look_for_uncertain(context, run_id, plan, batch, out, throttles);
    auto recorded = co_await record_receipts(context, run_id, batch, found);
    if (!recorded)
        co_return recorded;
    std::vector<std::size_t> waiting;
    if (turns) {
        auto unsent = co_await wait_unsent(context, run_id, batch, out);
        if (!unsent)
            co_return std::unexpected(std::move(unsent.error()));
        waiting = std::move(*unsent);
    }

    auto imported = co_await send(context, run_id, plan, batch, out, throttles, waiting);
    if (!imported)
        co_return std::unexpected(std::move(imported.error()));
    auto held = co_await look_for_unanswered(context, run_id, plan, batch, out, throttles);
    imported->insert(imported->end(), held.begin(), held.end());
    recorded = co_await record_receipts(context, run_id, batch, *imported);
    if (!recorded)
        co_return recorded;

    // An earlier run's copy is counted on its own line: whether it is still present.
    std::size_t copies = 0;
    for (std::size_t i = 0; i < batch.size(); ++i)
        copies += out[i] && batch[i].has_receipt() && !batch[i].earlier_copy() ? 1 : 0;
    if (written)
        written->assign(batch.size(), false);
    std::vector<std::string> keys;
    std::vector<std::size_t> verified_at;
    // The window counts the items as they are verified, over the journal's counts.
    std::size_t reading_back = 0;
    for (std::size_t i = 0; i < batch.size(); ++i)
        reading_back += out[i] && batch[i].has_receipt() ? 1 : 0;
    const bool counting = written && context.activity && reading_back > 1;
    if (counting) {
        auto view = co_await context.journal.run_view(run_id);
        if (!view)
            co_return std::unexpected(std::move(view.error()));
        const auto kind = batch.front().name().kind;
        for (const auto& entry : view->kinds)
            if (entry.kind == kind)
                context.activity->count_from(
                    {kind, entry.counts.verified, entry.counts.already_present});
    }
    Shown shown(context, RunActivity::Kind::Verifying, copies);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!out[i] || !batch[i].has_receipt())
            continue;
        // The run waited out a throttle and was stopped meanwhile: the rest stays pending.
        if (throttles.stopped) {
            out[i] = false;
            continue;
        }
        const bool earlier = batch[i].earlier_copy();
        const bool present = batch[i].present();
        auto verified = co_await batch[i].verify(context, run_id, plan);
        // A throttled read-back goes again after its wait; those before it stay read.
        while (!verified) {
            auto again =
                co_await goes_again(context, run_id, throttles, batch[i].key(), verified.error());
            if (!again)
                co_return std::unexpected(std::move(again.error()));
            if (!*again)
                break;
            verified = co_await batch[i].verify(context, run_id, plan);
        }
        if (!verified && throttles.stopped)
            verified = false;
        if (counting && verified && *verified)
            context.activity->counted(present);
        if (earlier && context.activity && (!verified || *verified))
            context.activity->looked_at_earlier(verified.has_value());
        else if (!earlier)
            shown.advance();
        out[i] = std::move(verified);
        if (!written || !out[i] || !*out[i])
            continue;
        keys.push_back(batch[i].key());
        verified_at.push_back(i);
    }
    // Now, not once the next items are read; a single one is carried on by the run loop into
    // the next write.
    if (keys.size() > 1) {
        auto done = co_await context.journal.verify_items(run_id, std::move(keys));
        if (!done)
            co_return done;
        for (std::size_t i : verified_at)
            (*written)[i] = true;
    }
    co_return std::expected<void, JournalError>{};
}

// The folder line names the folder of `next`, the message read ahead first after `after`, as
// its read begins.
EngineTask<void> show_next_folder(const EngineContext& context, const std::string& run_id,
                                  const std::string& after, const model::RemoteRef& next,
                                  const std::optional<journal::WorkFilter>& filter,
                                  std::string& shown) {
    auto work = co_await context.journal.next_work_after(run_id, after, filter);
    if (!work)
        co_return std::unexpected(std::move(work.error()));
    const auto* item = *work ? std::get_if<journal::WorkItem>(&**work) : nullptr;
    if (item == nullptr || !(item->item.source == next) || item->collections.empty() ||
        item->collections.front().name == shown)
        co_return std::expected<void, JournalError>{};
    auto named = co_await context.journal.show_collection(run_id, item->collections.front().name);
    if (!named)
        co_return named;
    shown = item->collections.front().name;
    co_return std::expected<void, JournalError>{};
}

}  // namespace

EngineTask<void> transfer_batch(const EngineContext& context, const std::string& run_id,
                                const model::Plan& plan, std::vector<ItemTransfer>& batch,
                                std::optional<std::string> verified, BatchOutcome& out,
                                std::optional<ReadNext> read_next, std::vector<bool>* written,
                                RepeatedFailures* repeats) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (!co_await stage_batch(context, run_id, batch, std::move(verified), out))
        co_return std::expected<void, JournalError>{};
    if (!read_next) {
        auto finished =
            co_await finish_batch(context, run_id, plan, batch, out, written, repeats, false);
        co_return finished;
    }
    auto ahead = co_await sources_to_read_ahead(context, run_id, batch.back().key(),
                                                batch.back().source(), read_next->filter);
    if (!ahead.empty() && read_next->shown != nullptr) {
        auto named = co_await show_next_folder(context, run_id, batch.back().key(), ahead.front(),
                                               read_next->filter, *read_next->shown);
        if (!named)
            co_return named;
    }
    auto finished =
        co_await (finish_batch(context, run_id, plan, batch, out, written, repeats, true) &&
                  read_ahead(context, std::move(ahead)));
    co_return finished;
}

}  // namespace quillmere::migration::engine
