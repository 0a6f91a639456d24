#pragma once

// Readers of the arguments that carry records: they apply the record's own JSON reader to the
// payload member and report its refusal as an argument failure (value left out).

#include <optional>
#include <vector>

#include "quillmere/contracts/ipc/arguments.hpp"
#include "quillmere/contracts/migration/catalog.hpp"
#include "quillmere/contracts/model/account_kind.hpp"
#include "quillmere/contracts/support/account_settings.hpp"
#include "quillmere/contracts/support/credentials.hpp"

namespace quillmere::contracts::ipc {

// `kind` of account_probe_source: the variant name, or an object whose one member is the name
// with the value null.
ArgResult<model::AccountKind> arg_account_kind(std::string_view command, std::string_view key,
                                               const Payload& payload);
// `settings` of account_add: the form only; whether the settings make sense is judged later.
ArgResult<support::AccountSettings> arg_account_settings(std::string_view command,
                                                         std::string_view key,
                                                         const Payload& payload);
// `credentials` of account_add (required) and account_connect (missing or null is none).
ArgResult<support::Credentials> arg_credentials(std::string_view command, std::string_view key,
                                                const Payload& payload);
ArgResult<std::optional<support::Credentials>> arg_optional_credentials(std::string_view command,
                                                                        std::string_view key,
                                                                        const Payload& payload);

// The `selections` of migration_start: an array of {key, target} records, in the given order.
ArgResult<std::vector<migration::Selection>> arg_selections(std::string_view command,
                                                            std::string_view key,
                                                            const Payload& payload);

}  // namespace quillmere::contracts::ipc
