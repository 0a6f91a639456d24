#include "quillmere/contracts/credentials/google_grant.hpp"

#include <algorithm>

#include "quillmere/contracts/json/codec.hpp"

namespace quillmere::contracts::json {
template <>
struct Codec<credentials::google_oauth::Grant> {
    using G = credentials::google_oauth::Grant;
    static constexpr auto record = json::strict_record<G>(
        "Grant", member("version", &G::version), member("issuer", &G::issuer),
        member("client_id", &G::client_id), member("subject", &G::subject),
        member("email", &G::email), member("scopes", &G::scopes),
        member("refresh_token", &G::refresh_token));
};
}  // namespace quillmere::contracts::json

namespace quillmere::contracts::credentials::google_oauth {

namespace {
constexpr std::size_t kMaxRefreshTokenLength = 16384;
}

std::expected<Grant, json::Error> Grant::from_json(std::string_view text) {
    return json::from_json<Grant>(text);
}

std::string Grant::to_json() const {
    Grant written = *this;
    written.version = 1;
    return json::to_json(written);
}

bool Grant::valid_refresh_token(std::string_view token) {
    return !token.empty() && token.size() <= kMaxRefreshTokenLength &&
           std::ranges::all_of(token, [](char c) { return c >= 0x21 && c <= 0x7E; });
}

bool Grant::reusable_for(const Expectation& expected) const {
    return version == 1 && issuer == expected.issuer && client_id == expected.client_id &&
           subject == expected.subject && email == expected.email &&
           valid_refresh_token(refresh_token);
}

}  // namespace quillmere::contracts::credentials::google_oauth
