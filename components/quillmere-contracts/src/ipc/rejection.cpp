#include "quillmere/contracts/ipc/rejection.hpp"

#include "quillmere/contracts/json/writer.hpp"

namespace quillmere::contracts::ipc {

Rejection to_invoke_error(CoreError error) {
    return Rejection{RejectionKind::command_failure, core_error_json(error)};
}

Rejection result_failure(std::string_view description) {
    std::string value;
    json::append_string(value, description);
    return Rejection{RejectionKind::result_failure, std::move(value)};
}

}  // namespace quillmere::contracts::ipc
