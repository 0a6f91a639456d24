#include "quillmere/contracts/credentials/microsoft_grant.hpp"

#include "quillmere/contracts/json/codec.hpp"

namespace quillmere::contracts::json {
template <>
struct Codec<credentials::microsoft::Grant> {
    using G = credentials::microsoft::Grant;
    static constexpr auto record = json::record<G>(
        "Grant", member("version", &G::version), member("client", &G::client),
        member("user", &G::user), member("email", &G::email), member("refresh", &G::refresh));
};
}  // namespace quillmere::contracts::json

namespace quillmere::contracts::credentials::microsoft {

std::expected<Grant, json::Error> Grant::from_json(std::string_view text) {
    return json::from_json<Grant>(text);
}

std::string Grant::to_json() const {
    return json::to_json(*this);
}

bool Grant::reusable_for(std::string_view client_id, std::string_view user_id) const {
    return version == 1 && client == client_id && user == user_id;
}

}  // namespace quillmere::contracts::credentials::microsoft
