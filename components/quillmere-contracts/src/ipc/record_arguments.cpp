#include "quillmere/contracts/ipc/record_arguments.hpp"

#include "quillmere/contracts/migration/records_json.hpp"
#include "quillmere/contracts/model/account_codecs.hpp"
#include "quillmere/contracts/support/settings_codecs.hpp"

namespace quillmere::contracts::ipc {

ArgResult<model::AccountKind> arg_account_kind(std::string_view command, std::string_view key,
                                               const Payload& payload) {
    return arg_value<model::AccountKind>(command, key, payload);
}

ArgResult<support::AccountSettings> arg_account_settings(std::string_view command,
                                                         std::string_view key,
                                                         const Payload& payload) {
    return arg_value<support::AccountSettings>(command, key, payload);
}

ArgResult<support::Credentials> arg_credentials(std::string_view command, std::string_view key,
                                                const Payload& payload) {
    return arg_value<support::Credentials>(command, key, payload);
}

ArgResult<std::optional<support::Credentials>> arg_optional_credentials(std::string_view command,
                                                                        std::string_view key,
                                                                        const Payload& payload) {
    return arg_optional_value<support::Credentials>(command, key, payload);
}

ArgResult<std::vector<migration::Selection>> arg_selections(std::string_view command,
                                                            std::string_view key,
                                                            const Payload& payload) {
    auto member = detail::required_member(command, key, payload);
    if (!member) {
        return std::unexpected(std::move(member.error()));
    }
    auto selections = migration::selections_from_value(**member);
    if (!selections) {
        return std::unexpected(detail::reader_failure(command, key, selections.error()));
    }
    return std::move(*selections);
}

}  // namespace quillmere::contracts::ipc
