#include "quillmere/contracts/credentials/token_response.hpp"

#include "quillmere/contracts/json/codec.hpp"

namespace quillmere::contracts::json {
template <>
struct Codec<credentials::TokenResponse> {
    using T = credentials::TokenResponse;
    static constexpr auto record =
        json::record<T>("TokenResponse", member("access_token", &T::access_token),
                        member("token_type", &T::token_type), member("expires_in", &T::expires_in),
                        member("refresh_token", &T::refresh_token), member("scope", &T::scope));
};
}  // namespace quillmere::contracts::json

namespace quillmere::contracts::credentials {

std::expected<TokenResponse, json::Error> TokenResponse::from_json(std::string_view text) {
    return json::from_json<TokenResponse>(text);
}

std::optional<std::vector<std::string>> TokenResponse::scope_names() const {
    if (!scope) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    std::string_view rest = *scope;
    for (;;) {
        std::size_t space = rest.find(' ');
        names.emplace_back(rest.substr(0, space));
        if (space == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(space + 1);
    }
    return names;
}

}  // namespace quillmere::contracts::credentials
