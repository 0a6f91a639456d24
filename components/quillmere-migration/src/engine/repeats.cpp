/*
 * Counts how often the same failure comes back for the same subject, and words failures for the
 * user. counts_out takes network failures and throttled takes waits, and both feed one streak
 * through add, so a failure that differs in subject, step or answer starts the count again at 1.
 * passed ends the streak of a subject that got through. The text functions keep no state and read
 * only what they are given.
 */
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
    // The listing serves as a probe: its content is dropped and only its success counts. An
    // account that has no provider for the kind leaves this false, so counts_out does not count
    // the failure.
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

// A wait asked for by the server's own failure (an HTTP 5xx), not by a limit of the account (a
// rate limit, an upload or daily quota), which no number of attempts makes the item's.
bool server_throttle(const ProviderError& error) {
    // A 503 without a quota mark qualifies. A 429 does not, nor does a 503 marked as an upload or
    // daily quota, nor a throttle that carries no status.
    const auto* throttled = error.get_if<ProviderError::Throttled>();
    return throttled != nullptr && throttled->detail && throttled->detail->http_status &&
           *throttled->detail->http_status >= 500 && !throttled->detail->upload_quota &&
           !throttled->detail->daily_quota;
}

// What tells two answers apart: the text, and for a throttle its status and words, which its
// text leaves out.
std::string answer_of(const JournalError& failure) {
    // With the status 503 and the words "busy", a text T becomes "T [503] [busy]"; the same T with
    // a 500 is then another answer and starts a new streak.
    std::string text = failure.fmt();
    const ProviderError* error = failure.provider_error();
    const auto* throttled = error != nullptr ? error->get_if<ProviderError::Throttled>() : nullptr;
    if (throttled != nullptr && throttled->detail) {
        if (throttled->detail->http_status)
            text += fmt::format(" [{}]", *throttled->detail->http_status);
        if (throttled->detail->words)
            text += fmt::format(" [{}]", *throttled->detail->words);
    }
    return text;
}

// 1234567 as "1,234,567".
std::string in_digit_groups(std::uint64_t n) {
    std::string digits = std::to_string(n);
    // Runs from the right, so an inserted comma does not shift the places still to come: 1234567
    // gets one at 4, then one at 1. Three digits or fewer get none.
    for (auto at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, ",");
    return digits;
}

std::string_view items_of(DataKind kind) {
    switch (kind) {
        case DataKind::Mail:
            return "messages";
        case DataKind::Calendar:
            return "events";
        case DataKind::Contacts:
            return "contacts";
        case DataKind::Tasks:
            return "tasks";
    }
    return "items";
}

// What a failed listing left behind, as a sentence: the items it listed are copied as the
// others are, and those the source counted beyond them are not.
std::string left_behind(const model::Collection& collection, const journal::ListedItems& listed) {
    const std::string_view items = items_of(collection.kind);
    // Stays empty when the collection has no folder data or counts 0, so a total of 0 is read as
    // unknown and never printed.
    std::optional<std::uint64_t> total;
    if (collection.folder && collection.folder->counts.total > 0)
        total = collection.folder->counts.total;
    if (listed.listed == 0)
        return total ? fmt::format("None of its {} {} were listed, so none are copied.",
                                   in_digit_groups(*total), items)
                     : fmt::format("None of its {} were listed, so none are copied.", items);
    // With 1200 counted and 1000 listed this says that 200 of its 1,200 were not listed. The test
    // also keeps the unsigned subtraction from wrapping.
    if (total && *total > listed.listed)
        return fmt::format(
            "{} of its {} {} were not listed and are not copied; the {} listed are copied.",
            in_digit_groups(*total - listed.listed), in_digit_groups(*total), items,
            in_digit_groups(listed.listed));
    if (total && *total == listed.listed)
        return fmt::format("All {} of its {} were listed before that and are copied.",
                           in_digit_groups(listed.listed), items);
    // Reached without a known total, or when more was listed than counted, such as 12 against 10;
    // the rest is then left without a number.
    return fmt::format("The {} {} listed before that are copied; any others are not.",
                       in_digit_groups(listed.listed), items);
}

}  // namespace

// True for quotas and rate limits too, unlike server_throttle.
bool is_throttle(const JournalError& failure) {
    const ProviderError* error = failure.provider_error();
    return error != nullptr && error->kind() == ProviderError::Kind::Throttled;
}

int RepeatedFailures::add(const std::string& subject, const JournalError& failure) {
    const auto* step = failure.get_if<JournalError::ProviderStep>();
    // A failure outside a provider step has an empty operation here, so two of them are told apart
    // by subject and text alone.
    const std::string operation = step != nullptr ? step->operation : std::string();
    const std::string text = answer_of(failure);
    // Only the latest streak is kept: the same failure for subjects A, A, B, A counts 1, 2, 1, 1.
    if (streak_ && streak_->subject == subject && streak_->step == operation &&
        streak_->text == text) {
        ++streak_->count;
    } else {
        streak_ = Streak{subject, operation, text, 1};
    }
    return streak_->count;
}

runtime::Task<bool> RepeatedFailures::counts_out(const EngineContext& context,
                                                 const std::string& subject, DataKind kind,
                                                 const JournalError& failure) {
    const auto* step = failure.get_if<JournalError::ProviderStep>();
    // Other failures return before add and leave the streak as it was.
    if (step == nullptr || step->error.kind() != ProviderError::Kind::Network)
        co_return false;
    // The side that failed is the one probed. If it does not answer now, the fault is not the
    // subject's own, and the count stays where it is.
    auto& account = step->side == journal::Side::Source ? *context.source : *context.destination;
    if (!co_await answers(account, kind))
        co_return false;
    if (add(subject, failure) < kRepeatLimit)
        co_return false;
    // Cleared once the limit is reached, so a later failure of the same subject starts again at 1.
    streak_.reset();
    co_return true;
}

int RepeatedFailures::throttled(const std::string& subject, const JournalError& failure) {
    const ProviderError* error = failure.provider_error();
    if (error == nullptr || !server_throttle(*error)) {
        // Drops the streak whichever subject it belongs to.
        streak_.reset();
        return 1;
    }
    // The streak is not cleared at the limit: further equal answers keep returning kThrottleLimit
    // until another failure or passed ends it.
    return std::min(add(subject, failure), kThrottleLimit);
}

void RepeatedFailures::passed(const std::string& subject) {
    // Another subject getting through says nothing about this one, so its streak stays.
    if (streak_ && streak_->subject == subject)
        streak_.reset();
}

std::string collection_failure_text(const model::Collection& collection,
                                    contracts::model::AccountKind source,
                                    const JournalError& failure) {
    // Only a "folder_mapping" step at the destination is worded as a refusal. For a Gmail source a
    // transient failure names the "label" and a lasting one the "folder name", while the advice
    // says to rename the label in both cases.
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

std::string listing_failure_text(const model::Collection& collection, const JournalError& failure,
                                 const journal::ListedItems& listed) {
    return fmt::format("\"{}\" could not be read to its end: {}. {} Retry failed to try again.",
                       collection.name, failure.fmt(), left_behind(collection, listed));
}

std::string repeated_item_failure_text(std::string_view folder, std::string_view failure) {
    return fmt::format("{} (in \"{}\", the same way at every attempt). Retry failed to try again.",
                       failure, folder);
}

std::string throttled_item_failure_text(std::string_view folder, const JournalError& failure) {
    const auto* step = failure.get_if<JournalError::ProviderStep>();
    const ProviderError* error = failure.provider_error();
    const auto* throttled = error != nullptr ? error->get_if<ProviderError::Throttled>() : nullptr;
    // Stands when the throttle has no status. A 503 with the words "busy" gives HTTP 503 ("busy"),
    // and the words alone give a wait ("busy").
    std::string answer = "a wait";
    if (throttled != nullptr && throttled->detail && throttled->detail->http_status)
        answer = fmt::format("HTTP {}", *throttled->detail->http_status);
    if (throttled != nullptr && throttled->detail && throttled->detail->words)
        answer += fmt::format(" (\"{}\")", *throttled->detail->words);
    const std::string_view side =
        step != nullptr ? journal::side_text(step->side) : std::string_view("server");
    std::string operation = step != nullptr ? step->operation : std::string("copy");
    if (operation == "verify")
        operation = "read-back";
    // Prints the limit itself as the number of attempts, so the sentence is true only once
    // throttled has returned kThrottleLimit for this failure.
    return fmt::format(
        "{}: the {} answered {} to the {} of this message in \"{}\" at each of {} attempts. "
        "Retry failed to try again.",
        failure.fmt(), side, answer, operation, folder, kThrottleLimit);
}

}  // namespace quillmere::migration::engine
