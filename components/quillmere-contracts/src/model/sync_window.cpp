/*
 * Turns a sync window into the earliest mail time: no day count means no limit, and zero days is
 * an error.
 */
#include "quillmere/contracts/model/sync_window.hpp"

namespace quillmere::contracts::model {

std::expected<std::optional<Timestamp>, provider::ProviderError> mail_period_start(
    SyncWindow window, Timestamp now) {
    const auto days = window.days();
    if (!days) {
        return std::optional<Timestamp>();
    }
    if (*days == 0) {
        return std::unexpected(provider::ProviderError::protocol(kMailPeriodMustBePositive));
    }
    // Widened before multiplying; 30 days become 2592000 seconds.
    return std::optional<Timestamp>(now - std::chrono::seconds(std::int64_t{*days} * 86400));
}

}  // namespace quillmere::contracts::model
