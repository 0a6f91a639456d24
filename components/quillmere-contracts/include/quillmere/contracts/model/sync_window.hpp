#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "quillmere/contracts/model/timestamp.hpp"
#include "quillmere/contracts/provider/provider_error.hpp"

namespace quillmere::contracts::model {

// How far back mail is synchronised: the last n days, or all mail. A window of 0 days is a
// value the readers accept, but it is not a usable period (see mail_period_start).
class SyncWindow {
  public:
    enum class Kind : std::uint8_t { Days, All };

    static constexpr SyncWindow last_days(std::uint16_t days) { return SyncWindow(days); }
    static constexpr SyncWindow all() { return SyncWindow(std::nullopt); }

    constexpr Kind kind() const { return days_ ? Kind::Days : Kind::All; }
    constexpr bool is_all() const { return !days_.has_value(); }
    // The day count of a Days window; absent for All.
    constexpr std::optional<std::uint16_t> days() const { return days_; }

    friend constexpr bool operator==(SyncWindow, SyncWindow) = default;

  private:
    constexpr explicit SyncWindow(std::optional<std::uint16_t> days) : days_(days) {}
    std::optional<std::uint16_t> days_{};
};

inline constexpr std::string_view kMailPeriodMustBePositive = "Mail period must be positive";

// The start of the mail period at `now`: no start for All, now less n days for Days n; a window
// of 0 days fails with Protocol "Mail period must be positive".
std::expected<std::optional<Timestamp>, provider::ProviderError> mail_period_start(
    SyncWindow window, Timestamp now);

}  // namespace quillmere::contracts::model
