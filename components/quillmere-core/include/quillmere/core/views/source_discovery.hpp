#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "quillmere/contracts/ipc/answers.hpp"
#include "quillmere/contracts/model/account_kind.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/net/dns_resolver.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::core::views {

using ProbeOutcome = std::expected<contracts::ipc::ProbeResult, CoreError>;

// The destination road, which source discovery hands a Tarvexo address to unchanged.
using JmapRoad = std::function<runtime::Task<ProbeOutcome>(std::string email)>;

inline constexpr std::string_view kEnterSourceManually = "Enter this source server manually";

// The proposed settings of a source account from its address, or the DiscoveryNotFound error.
// IMAP and POP3 go through the mail road, ExchangeEws through the autodiscover road, Tarvexo
// through `jmap_road`; other kinds are refused at once. `resolver` serves every look-up; every
// step ends by `deadline`, the caller's one budget.
runtime::Task<ProbeOutcome> discover_source_settings(
    contracts::model::AccountKind kind, std::string email, net::ResolverOptions resolver,
    JmapRoad jmap_road, std::chrono::steady_clock::time_point deadline);

}  // namespace quillmere::core::views
