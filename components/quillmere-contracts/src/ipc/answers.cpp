#include "quillmere/contracts/ipc/answers.hpp"

#include "quillmere/contracts/json/codec.hpp"

namespace quillmere::contracts::json {
template <>
struct Codec<ipc::GoogleAvailability> {
    using G = ipc::GoogleAvailability;
    static constexpr auto record = json::record<G>(
        "GoogleAvailability", member("available", &G::available), member("detail", &G::detail));
};
}  // namespace quillmere::contracts::json

namespace quillmere::contracts::ipc {

std::string google_availability_json(const GoogleAvailability& availability) {
    return json::to_json(availability);
}

InvokeAnswer write_google_availability(std::expected<GoogleAvailability, Rejection> result) {
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    return google_availability_json(*result);
}

}  // namespace quillmere::contracts::ipc
