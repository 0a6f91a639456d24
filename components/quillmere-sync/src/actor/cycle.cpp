/*
 * Runs one cycle for an account under a permit: outbound replay first, then, on a full pass,
 * contacts, calendars, tasks and mail, and last a batch of body downloads. The CycleContext
 * carries state from one cycle to the next, such as the full-pass flag, the warnings and the push
 * watcher. Failures of the three collaboration phases pass through phase_outcome, which either
 * ends the cycle or turns them into a warning text, while failures of replay, mail and download
 * end it directly. publish_status and publish_warnings change different parts of the same status
 * value, so neither wipes out what the other wrote.
 */
#include <fmt/format.h>

#include "quillmere/sync/actor/actor.hpp"

namespace quillmere::sync::actor {

namespace {

using contracts::provider::ProviderError;
using store::StoreErrorKind;

// Errors that another phase would meet just the same: the cycle ends and the loop waits.
bool ends_cycle(const SyncError& error) {
    // Of the provider errors only throttling counts, so a sign-in or network failure in one phase
    // becomes a warning and the next phase still runs.
    if (const auto* provider = error.provider_error())
        return provider->kind() == ProviderError::Kind::Throttled;
    if (const auto* store = error.store_error())
        return error.database_busy() || store->is(StoreErrorKind::Busy);
    return false;
}

// Runs one collaboration phase and files its outcome under `warning`.
runtime::Task<SyncResult<void>> collaboration_phase(
    CycleContext& c,
    const std::function<runtime::Task<SyncResult<void>>(const SyncContext&)>& phase,
    std::string_view detail, std::string_view label, std::optional<std::string>& warning) {
    publish_status(*c.status, "syncing", std::string(detail));
    auto running = phase(c.account);
    auto result = co_await std::move(running);
    auto outcome = phase_outcome(std::move(result), label);
    if (!outcome)
        co_return std::unexpected(std::move(outcome.error()));
    // A phase that succeeds yields an empty optional, which clears the warning an earlier pass
    // left here. `warning` refers to a field of `c` that the call below reads, so it has to be
    // assigned before publishing.
    warning = std::move(*outcome);
    publish_warnings(*c.status, c.contacts_warning, c.calendars_warning, c.tasks_warning,
                     c.mail_warnings);
    co_return SyncResult<void>{};
}

// Opens the push watcher when the provider offers one. Only throttling ends the cycle; any
// other refusal leaves no watcher until the next full pass.
runtime::Task<SyncResult<void>> open_watcher(CycleContext& c,
                                             std::vector<contracts::identity::RemoteRef> folders) {
    // Without the push capability or a mail view the function succeeds and leaves c.push_watcher
    // as it was.
    auto caps = co_await c.account.provider->capabilities();
    if (!caps.mail_push)
        co_return SyncResult<void>{};
    auto* mail = c.account.provider->as_mail();
    if (mail == nullptr)
        co_return SyncResult<void>{};
    contracts::provider::WatchRequest request{.folders = std::move(folders)};
    auto watching = mail->watch(std::move(request));
    auto watcher = co_await std::move(watching);
    if (watcher) {
        c.push_watcher = std::move(*watcher);
    } else if (watcher.error().kind() == ProviderError::Kind::Throttled) {
        co_return std::unexpected(SyncError(std::move(watcher.error())));
    }
    co_return SyncResult<void>{};
}

}  // namespace

// One semaphore serves every context that brings no limiter of its own. It is allocated on first
// use and never deleted, so a permit still held while the process shuts down does not refer to a
// destroyed object.
runtime::Semaphore& cycle_limiter() {
    static runtime::Semaphore* limiter = new runtime::Semaphore(kCyclePermits);
    return *limiter;
}

// Gives three answers: an empty optional for success, a text for a failure the cycle can outlive,
// and an error for one that ends it. With the label "Tasks" and the message "not found" the text
// is "Tasks: not found".
std::expected<std::optional<std::string>, SyncError> phase_outcome(SyncResult<void> result,
                                                                   std::string_view label) {
    if (result)
        return std::optional<std::string>{};
    if (ends_cycle(result.error()))
        return std::unexpected(std::move(result.error()));
    return std::optional<std::string>(fmt::format("{}: {}", label, result.error().message()));
}

// Rebuilds the whole list of notes from the current warnings, in the order contacts, calendars,
// tasks, mail, so a cleared warning disappears at the next call. With no warnings the notes are
// reset rather than set to an empty list.
void publish_warnings(const StatusSender& status, const std::optional<std::string>& contacts,
                      const std::optional<std::string>& calendars,
                      const std::optional<std::string>& tasks,
                      const std::vector<std::string>& mail) {
    std::vector<std::string> present;
    for (const auto* warning : {&contacts, &calendars, &tasks})
        if (*warning)
            present.push_back(**warning);
    present.insert(present.end(), mail.begin(), mail.end());
    // Starting from the current value keeps the state and detail that publish_status set.
    SyncStatus next = status.borrow();
    if (present.empty()) {
        next.notes.reset();
    } else {
        next.notes = std::move(present);
    }
    status.send(std::move(next));
}

runtime::Task<SyncResult<CycleOutcome>> run_cycle(CycleContext& c) {
    runtime::Semaphore& limiter = c.limiter ? *c.limiter : cycle_limiter();
    // The permit stays in this coroutine's frame, so it spans all phases, including the time spent
    // waiting for the server.
    auto permit = co_await limiter.acquire();
    if (!permit)
        co_return std::unexpected(SyncError::worker_stopped());
    const CyclePhases& phases = *c.phases;

    if (phases.replay) {
        auto replaying = phases.replay(c.account, kReplayBatch);
        auto replayed = co_await std::move(replaying);
        if (!replayed)
            co_return std::unexpected(std::move(replayed.error()));
        // Set as soon as a replay succeeds, even if it handled nothing; a failed replay leaves it
        // alone.
        c.replay_ran = true;
        // A single replayed item is enough to request a full pass in this cycle or, if the batch
        // was filled, in a later one.
        if (*replayed > 0)
            c.full_pass = true;
        // A filled batch may have left more waiting, so the cycle stops and reports a backlog.
        // full_pass stays set in the context: if the next cycle replays only a few items, it goes
        // on to the full pass then.
        if (*replayed >= kReplayBatch)
            co_return CycleOutcome{.body_batch = 0, .outbound_backlog = true};
    }

    // The flag is cleared only after the last phase of the pass. An error on the way leaves it
    // set, and the next cycle starts the pass again from contacts.
    if (c.full_pass) {
        if (auto r = co_await collaboration_phase(c, phases.contacts, kCheckingContacts, "Contacts",
                                                  c.contacts_warning);
            !r)
            co_return std::unexpected(std::move(r.error()));
        if (auto r = co_await collaboration_phase(c, phases.calendars, kCheckingCalendars,
                                                  "Calendar", c.calendars_warning);
            !r)
            co_return std::unexpected(std::move(r.error()));
        if (auto r = co_await collaboration_phase(c, phases.tasks, kCheckingTasks, "Tasks",
                                                  c.tasks_warning);
            !r)
            co_return std::unexpected(std::move(r.error()));

        std::vector<contracts::identity::RemoteRef> folders;
        if (c.mail_flag) {
            auto syncing = phases.mail(c.account, *c.status);
            auto synced = co_await std::move(syncing);
            if (!synced)
                co_return std::unexpected(std::move(synced.error()));
            folders = std::move(synced->folders);
            // Compared first so that an unchanged set of mail warnings causes no further status
            // publication.
            if (synced->warnings != c.mail_warnings) {
                c.mail_warnings = std::move(synced->warnings);
                publish_warnings(*c.status, c.contacts_warning, c.calendars_warning,
                                 c.tasks_warning, c.mail_warnings);
            }
        }
        // The pass counts as done before the watcher is opened, so throttling in open_watcher ends
        // the cycle without making the next one repeat the pass.
        c.last_full_pass = c.clock->now();
        c.full_pass = false;
        if (!c.push_watcher) {
            if (auto r = co_await open_watcher(c, std::move(folders)); !r)
                co_return std::unexpected(std::move(r.error()));
        }
    }

    if (!c.mail_flag)
        co_return CycleOutcome{};
    auto checking = phases.download_on_open(c.account);
    auto on_open = co_await std::move(checking);
    if (!on_open)
        co_return std::unexpected(std::move(on_open.error()));
    // True means that this cycle downloads no bodies; the outcome is then the same as with mail
    // turned off.
    if (*on_open)
        co_return CycleOutcome{};
    publish_status(*c.status, "syncing", std::string(kDownloadingOffline));
    auto downloading = phases.download(c.account, *c.status, kBodyBatch, c.left_out_bodies);
    auto downloaded = co_await std::move(downloading);
    if (!downloaded)
        co_return std::unexpected(std::move(downloaded.error()));
    co_return CycleOutcome{.body_batch = *downloaded, .outbound_backlog = false};
}

}  // namespace quillmere::sync::actor
