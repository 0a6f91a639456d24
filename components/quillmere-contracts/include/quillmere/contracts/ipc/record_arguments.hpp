#pragma once

// Readers of the arguments that carry records: they apply the record's own JSON reader to the
// payload member and report its refusal as an argument failure (value left out).

#include <vector>

#include "quillmere/contracts/ipc/arguments.hpp"
#include "quillmere/contracts/migration/catalog.hpp"

namespace quillmere::contracts::ipc {

// The `selections` of migration_start: an array of {key, target} records, in the given order.
ArgResult<std::vector<migration::Selection>> arg_selections(std::string_view command,
                                                            std::string_view key,
                                                            const Payload& payload);

}  // namespace quillmere::contracts::ipc
