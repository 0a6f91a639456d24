#include "quillmere/contracts/ipc/answers.hpp"

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/model/account_codecs.hpp"
#include "quillmere/contracts/support/settings_codecs.hpp"

namespace quillmere::contracts::json {
template <>
struct Codec<ipc::GoogleAvailability> {
    using G = ipc::GoogleAvailability;
    static constexpr auto record = json::record<G>(
        "GoogleAvailability", member("available", &G::available), member("detail", &G::detail));
};
template <>
struct Codec<ipc::ProbeResult> {
    using P = ipc::ProbeResult;
    static constexpr auto record = json::record<P>(
        "ProbeResult", member("kind", &P::kind), member("settings", &P::settings),
        member("suggested_username", &P::suggested_username), member("needs", &P::needs));
};
}  // namespace quillmere::contracts::json

namespace quillmere::contracts::ipc {

std::string google_availability_json(const GoogleAvailability& availability) {
    return json::to_json(availability);
}

std::string write_probe_result(const ProbeResult& result) {
    return json::to_json(result);
}

InvokeAnswer write_google_availability(std::expected<GoogleAvailability, Rejection> result) {
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    return google_availability_json(*result);
}

}  // namespace quillmere::contracts::ipc
