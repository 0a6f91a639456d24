#include "quillmere/migration/engine/classify.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <random>
#include <utility>

namespace quillmere::migration::engine {

namespace {

using contracts::provider::ProviderError;
using journal::JournalError;

struct Suspension {
    bool auth_required = false;
    std::uint64_t delay_seconds = 0;
};

// A throttling refusal's wait in whole seconds, rounded up, at least 1. The cap applies to the
// value in hand whatever built the error, so no server can park a run for longer.
std::uint64_t throttle_seconds(const ProviderError::Throttled& throttled) {
    using std::chrono::milliseconds;
    auto wait = std::clamp(throttled.retry_after, milliseconds::zero(),
                           milliseconds(contracts::provider::kMaxThrottleDelay));
    auto ms = static_cast<std::uint64_t>(wait.count());
    auto seconds = ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
    return std::max<std::uint64_t>(seconds, 1);
}

// The wait of a throttle's `attempt` in a row: `seconds` the first time, then doubled each time
// up to the longest (or the server's own when longer), with up to a quarter more at random.
std::uint64_t grown_wait(std::uint64_t seconds, int attempt) {
    if (attempt <= 1)
        return seconds;
    const auto longest = static_cast<std::uint64_t>(kLongestThrottleWait.count());
    std::uint64_t grown = seconds;
    for (int i = 1; i < attempt && grown < longest; ++i)
        grown *= 2;
    grown = std::max(std::min(grown, longest), seconds);
    thread_local std::minstd_rand random{std::random_device{}()};
    std::uniform_int_distribution<std::uint64_t> extra(0, grown / 4);
    return grown + extra(random);
}

Suspension suspension_of(const JournalError& failure, bool inventory_phase, int attempt) {
    const ProviderError* error = failure.provider_error();
    if (error != nullptr && error->kind() == ProviderError::Kind::Auth)
        return {true, 0};
    if (error != nullptr) {
        if (const auto* throttled = error->get_if<ProviderError::Throttled>())
            return {false, grown_wait(throttle_seconds(*throttled), attempt)};
    }
    auto fallback = inventory_phase ? kInventoryRetryDelay : kCopyRetryDelay;
    return {false, static_cast<std::uint64_t>(fallback.count())};
}

// The reason shown beside a waiting run, with the HTTP status that chose it.
std::pair<std::string, std::optional<std::uint16_t>> retry_reason(const ProviderError& error) {
    if (const auto* throttled = error.get_if<ProviderError::Throttled>()) {
        std::optional<std::uint16_t> status;
        if (throttled->detail)
            status = throttled->detail->http_status;
        if (status == 429)
            return {throttled->detail->upload_quota ? "upload_quota" : "rate_limit", status};
        // The account's daily quota waits for its reset, not for the request rate to fall.
        if (throttled->detail && throttled->detail->daily_quota)
            return {"daily_quota", status};
        // A throttling 403 is a limit of the account (Google's rate limits), never the server
        // being busy.
        if (status == 403)
            return {"rate_limit", status};
        if (status == 503)
            return {"unavailable", status};
        return {"server_busy", status};
    }
    if (error.kind() == ProviderError::Kind::Auth)
        return {"authentication", std::nullopt};
    return {"connection", std::nullopt};
}

runtime::Task<model::RetryInfo> retry_info_of(const EngineContext& context,
                                              const JournalError::ProviderStep& step,
                                              std::uint64_t delay_seconds) {
    model::RetryInfo info;
    info.side = std::string(journal::side_text(step.side));
    info.operation = step.operation;
    const auto* throttled = step.error.get_if<ProviderError::Throttled>();
    if (throttled != nullptr && throttled->detail && throttled->detail->server) {
        info.server = throttled->detail->server;
    } else {
        auto& provider =
            step.side == journal::Side::Source ? *context.source : *context.destination;
        info.server = co_await provider.server_host();
    }
    auto [reason, status] = retry_reason(step.error);
    info.reason = std::move(reason);
    info.http_status = status;
    info.delay_seconds = delay_seconds;
    info.server_delay =
        throttled != nullptr && throttled->detail && throttled->detail->server_delay;
    co_return info;
}

// now + 1 + delay, held at the largest signed 64-bit value.
std::int64_t retry_time(std::int64_t now, std::uint64_t delay_seconds) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    auto delay = static_cast<std::int64_t>(
        std::min<std::uint64_t>(delay_seconds, static_cast<std::uint64_t>(kMax)));
    if (now > kMax - 1 || delay > kMax - 1 - now)
        return kMax;
    return now + 1 + delay;
}

}  // namespace

EngineTask<void> classify_failure(const EngineContext& context, std::string run_id,
                                  const JournalError& failure, bool inventory_phase, int attempt) {
    Suspension suspension = suspension_of(failure, inventory_phase, attempt);

    std::optional<model::RetryInfo> info;
    if (const auto* step = failure.get_if<JournalError::ProviderStep>()) {
        auto built = co_await retry_info_of(context, *step, suspension.delay_seconds);
        info = std::move(built);
    }
    std::string detail = failure.fmt();
    // A throttled wait is shown in the server's own words, when it said any.
    if (const auto* error = failure.provider_error()) {
        if (const auto* throttled = error->get_if<ProviderError::Throttled>();
            throttled != nullptr && throttled->detail && throttled->detail->words)
            detail = *throttled->detail->words;
    }

    std::optional<std::int64_t> retry_at;
    if (!suspension.auth_required)
        retry_at = retry_time(context.clock->now_seconds(), suspension.delay_seconds);

    auto suspended = co_await context.journal.suspend_run(
        std::move(run_id), suspension.auth_required, std::move(detail), retry_at, std::move(info));
    co_return suspended;
}

EngineTask<bool> wait_out(const EngineContext& context, std::string run_id,
                          const JournalError& failure, int attempt) {
    auto suspended = co_await classify_failure(context, run_id, failure, false, attempt);
    if (!suspended)
        co_return std::unexpected(std::move(suspended.error()));
    for (;;) {
        auto state = co_await context.journal.run_state(run_id);
        if (!state)
            co_return std::unexpected(std::move(state.error()));
        if (state->state == journal::run_state::kRunning)
            co_return true;
        if (state->state != journal::run_state::kWaiting)
            co_return false;
        if (state->retry_at && *state->retry_at > context.clock->now_seconds()) {
            co_await context.clock->sleep(std::chrono::seconds(1));
            continue;
        }
        auto resumed = co_await context.journal.resume_waiting(run_id);
        if (!resumed)
            co_return std::unexpected(std::move(resumed.error()));
    }
}

EngineTask<bool> check_run_state(const journal::MigrationJournal& journal, std::string run_id) {
    auto state = co_await journal.run_state(std::move(run_id));
    if (!state)
        co_return std::unexpected(std::move(state.error()));
    co_return state->state == journal::run_state::kRunning;
}

}  // namespace quillmere::migration::engine
