#include "quillmere/contracts/ipc/record_arguments.hpp"

#include "quillmere/contracts/migration/records_json.hpp"

namespace quillmere::contracts::ipc {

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
