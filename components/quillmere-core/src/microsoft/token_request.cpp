#include "microsoft/token_request.hpp"

#include <fmt/format.h>

#include "quillmere/contracts/json/value.hpp"
#include "quillmere/core/microsoft/identity_checks.hpp"

namespace quillmere::core::microsoft::detail {

runtime::Task<std::expected<net::HttpResponse, oauth::SignInFailure>> post_token_form(
    net::HttpClient& http, std::string url, std::string form) {
    return oauth::send_sign_in_request(
        http, kTokenEndpoint,
        oauth::form_post(std::move(url), {{"Content-Type", "application/x-www-form-urlencoded"}},
                         std::move(form)));
}

std::optional<std::string> rotated_refresh_token(std::string_view body) {
    auto parsed = contracts::json::parse_value(body);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto given = parsed->find("refresh_token");
    if (given == parsed->end())
        return std::nullopt;
    auto accepted = accept_refresh_token(*given);
    if (!accepted)
        return std::nullopt;
    return std::move(*accepted);
}

std::optional<std::string> configuration_error(std::string_view body) {
    auto parsed = contracts::json::parse_value(body);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto error = parsed->find("error");
    if (error == parsed->end() || !error->is_string())
        return std::nullopt;
    const auto& code = error->get_ref<const std::string&>();
    if (code == "invalid_client" || code == "unauthorized_client" || code == "invalid_request" ||
        code == "unsupported_grant_type")
        return code;
    return std::nullopt;
}

std::string registration_refused_text(std::string_view code) {
    return fmt::format(
        "Microsoft refused this app's sign-in ({}). Signing in again cannot help: ask your "
        "administrator to check that the app registration exists and is enabled for your "
        "organisation.",
        code);
}

}  // namespace quillmere::core::microsoft::detail
