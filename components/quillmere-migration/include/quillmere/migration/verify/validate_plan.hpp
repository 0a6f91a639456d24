// Turning the user's selections into a run's plan.
#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include "quillmere/migration/journal/journal_error.hpp"
#include "quillmere/migration/model.hpp"

namespace quillmere::migration::verify {

// The most selections one plan may hold.
inline constexpr std::size_t kMaxSelections = 10'000;

// Checks the selections against the two accounts and the catalog cached for them and builds
// the plan, collections in selection order: a calendar, contact or task collection takes the
// destination the user chose, a mail collection keeps the catalog's. The first check that
// fails answers its message (a Message error); no plan is built then.
std::expected<model::Plan, journal::JournalError> validate_plan(
    const model::Account& source, const model::Account& target, const model::Catalog& catalog,
    std::vector<model::Selection> selections);

}  // namespace quillmere::migration::verify
