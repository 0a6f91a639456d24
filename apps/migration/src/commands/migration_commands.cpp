// The migration commands: catalog, start, run list, status, control and report.
#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "quillmere/app/commands/commands.hpp"
#include "quillmere/app/errors/to_core_error.hpp"
#include "quillmere/migration/verify/validate_plan.hpp"

namespace quillmere::app {

namespace {

using migration::journal::JournalError;
using migration::model::RunView;

constexpr std::string_view kActionNotAvailable =
    "This migration action is not available in its current state";
constexpr std::string_view kStartedUnread =
    "The migration has started, but its progress could not be read yet";

CoreError journal_failure(const JournalError& error) {
    return errors::to_core_error(error);
}

bool starts_attempt(std::string_view action) {
    using migration::journal::RunEvent;
    const auto parsed = migration::journal::control_action(action);
    return parsed == RunEvent::Resume || parsed == RunEvent::RetryNow ||
           parsed == RunEvent::RetryFailed;
}

}  // namespace

CommandTask<migration::model::Catalog> migration_catalog(ServiceHandle service, LocalId source,
                                                         LocalId target) {
    co_return co_await service->catalog(source, target);
}

CommandTask<RunView> migration_start(ServiceHandle service, LocalId source, LocalId target,
                                     std::vector<migration::model::Selection> selections) {
    auto catalog = co_await service->cached_catalog({source, target});
    if (!catalog)
        co_return std::unexpected(core::protocol_error(kCatalogFirst));
    auto source_account = co_await service->load_account(source);
    if (!source_account)
        co_return std::unexpected(std::move(source_account.error()));
    auto target_account = co_await service->load_account(target);
    if (!target_account)
        co_return std::unexpected(std::move(target_account.error()));
    auto plan =
        migration::verify::validate_plan(*source_account, *target_account, *catalog, selections);
    if (!plan)
        co_return std::unexpected(journal_failure(plan.error()));
    auto run = co_await service->journal().create_run(std::move(*plan));
    if (!run)
        co_return std::unexpected(journal_failure(run.error()));
    co_await service::MigrationService::ensure_run_task(service, *run);
    // The run exists and its task runs: a view that does not read at once is tried once more,
    // and otherwise the answer says that the run started rather than that it failed.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto view = co_await service->journal().run_view(*run);
        if (view) {
            service->show_activity(*view);
            co_return std::move(*view);
        }
    }
    co_return std::unexpected(core::protocol_error(kStartedUnread));
}

CommandTask<std::vector<RunView>> migration_runs(ServiceHandle service) {
    auto listing = co_await service->journal().recent_runs();
    if (!listing)
        co_return std::unexpected(journal_failure(listing.error()));
    for (const auto& unreadable : listing->unreadable)
        fmt::print(stderr, "Migration run {} could not be read: {}\n", unreadable.id,
                   unreadable.error.fmt());
    for (auto& view : listing->runs)
        service->show_activity(view);
    co_return std::move(listing->runs);
}

CommandTask<RunView> migration_status(ServiceHandle service, std::string id) {
    auto view = co_await service->journal().run_view(std::move(id));
    if (!view)
        co_return std::unexpected(journal_failure(view.error()));
    service->show_activity(*view);
    co_return std::move(*view);
}

CommandTask<RunView> migration_control(ServiceHandle service, std::string id, std::string action) {
    if (migration::journal::control_action(action) == migration::journal::RunEvent::Cancel) {
        // By id alone, so a run whose records no longer read can still be ended.
        auto cancelled = co_await service->journal().cancel_run(id);
        if (!cancelled)
            co_return std::unexpected(journal_failure(cancelled.error()));
        if (!*cancelled)
            co_return std::unexpected(core::protocol_error(kActionNotAvailable));
    } else {
        const bool new_attempt = starts_attempt(action);
        auto done = co_await service->journal().control(id, std::move(action));
        // A refused action changes nothing: the providers of the attempt that runs stay.
        if (!done)
            co_return std::unexpected(journal_failure(done.error()));
        if (new_attempt) {
            // A user's try again is a new attempt: the accounts are opened anew, so that a
            // refusal the old provider objects remember is asked of the server once more.
            if (auto accepted = co_await service->journal().run_view(id))
                co_await service->drop_providers({accepted->source, accepted->target});
        }
    }
    co_await service::MigrationService::ensure_run_task(service, id);
    auto view = co_await service->journal().run_view(std::move(id));
    if (!view)
        co_return std::unexpected(journal_failure(view.error()));
    service->show_activity(*view);
    co_return std::move(*view);
}

CommandTask<migration::model::Report> migration_report(ServiceHandle service, std::string id) {
    auto report = co_await service->journal().report(std::move(id));
    if (!report)
        co_return std::unexpected(journal_failure(report.error()));
    co_return std::move(*report);
}

}  // namespace quillmere::app
