#include "engine/repeats.hpp"

#include <fmt/format.h>

#include "engine/item_transfer.hpp"
#include "quillmere/contracts/provider/calendar_provider.hpp"
#include "quillmere/contracts/provider/contacts_provider.hpp"
#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/contracts/provider/tasks_provider.hpp"

namespace quillmere::migration::engine {

namespace {

using contracts::provider::ProviderError;
using journal::JournalError;
using model::DataKind;

// Whether `account` lists its collections of `kind` now.
runtime::Task<bool> answers(contracts::provider::AccountProvider& account, DataKind kind) {
    bool listed = false;
    if (kind == DataKind::Mail) {
        if (auto* mail = account.as_mail())
            listed = (co_await mail->list_folders()).has_value();
    } else if (kind == DataKind::Calendar) {
        if (auto* calendar = account.as_calendar())
            listed = (co_await calendar->list_calendars()).has_value();
    } else if (kind == DataKind::Contacts) {
        if (auto* contacts = account.as_contacts())
            listed = (co_await contacts->list_address_books()).has_value();
    } else if (auto* tasks = account.as_tasks()) {
        listed = (co_await tasks->list_task_lists()).has_value();
    }
    co_return listed;
}

// A failure of the server itself: the network's, or an HTTP 5xx that a provider answers as a
// wait. A rate limit (429, an upload quota) is the account's and never counts.
bool server_failure(const ProviderError& error) {
    if (error.kind() == ProviderError::Kind::Network)
        return true;
    const auto* throttled = error.get_if<ProviderError::Throttled>();
    return throttled != nullptr && throttled->detail && throttled->detail->http_status &&
           *throttled->detail->http_status >= 500 && !throttled->detail->upload_quota;
}

}  // namespace

runtime::Task<bool> RepeatedFailures::counts_out(const EngineContext& context,
                                                 const std::string& subject, DataKind kind,
                                                 const JournalError& failure) {
    const auto* step = failure.get_if<JournalError::ProviderStep>();
    if (step == nullptr || !server_failure(step->error))
        co_return false;
    auto& account = step->side == journal::Side::Source ? *context.source : *context.destination;
    if (!co_await answers(account, kind))
        co_return false;
    const std::string text = failure.fmt();
    if (streak_ && streak_->subject == subject && streak_->step == step->operation &&
        streak_->text == text) {
        ++streak_->count;
    } else {
        streak_ = Streak{subject, step->operation, text, 1};
    }
    if (streak_->count < kRepeatLimit)
        co_return false;
    streak_.reset();
    co_return true;
}

void RepeatedFailures::passed(const std::string& subject) {
    if (streak_ && streak_->subject == subject)
        streak_.reset();
}

std::string collection_failure_text(const model::Collection& collection,
                                    contracts::model::AccountKind source,
                                    const JournalError& failure) {
    const auto* step = failure.get_if<JournalError::ProviderStep>();
    const bool label = source == contracts::model::AccountKind::Gmail;
    // A refusal names the folder name the destination would not take; a failure of the server
    // that came back at every attempt names the folder it could not create.
    if (step != nullptr && step->side == journal::Side::Destination &&
        step->operation == "folder_mapping")
        return fmt::format(
            "The destination refused the {0} \"{1}\": {2}. Rename the {3} and "
            "retry.",
            is_transient(failure) ? (label ? "label" : "folder") : "folder name", collection.name,
            failure.fmt(), label ? "label" : "folder");
    return fmt::format("\"{}\" could not be read: {}. Retry failed to try again.", collection.name,
                       failure.fmt());
}

std::string repeated_item_failure_text(std::string_view folder, const JournalError& failure) {
    return fmt::format("{} (in \"{}\", the same way at every attempt). Retry failed to try again.",
                       failure.fmt(), folder);
}

}  // namespace quillmere::migration::engine
