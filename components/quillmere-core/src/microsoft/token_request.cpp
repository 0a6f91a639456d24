#include "microsoft/token_request.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>

#include "quillmere/contracts/json/value.hpp"
#include "quillmere/core/microsoft/identity_checks.hpp"

namespace quillmere::core::microsoft::detail {

std::string form_encode(const FormPairs& pairs) {
    std::string out;
    auto append = [&](std::string_view text) {
        for (unsigned char c : text) {
            if (std::isalnum(c) != 0 || c == '*' || c == '-' || c == '.' || c == '_')
                out.push_back(static_cast<char>(c));
            else if (c == ' ')
                out.push_back('+');
            else
                out += fmt::format("%{:02X}", c);
        }
    };
    for (const auto& [name, value] : pairs) {
        if (!out.empty())
            out.push_back('&');
        append(name);
        out.push_back('=');
        append(value);
    }
    return out;
}

runtime::Task<std::expected<TokenAnswer, TokenPostFailure>> post_token_form(net::HttpClient& http,
                                                                            std::string url,
                                                                            std::string form) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = std::move(form);
    request.redirects = net::RedirectPolicy::off();
    request.connect_timeout = kMicrosoftConnectTimeout;
    request.total_timeout = kMicrosoftRequestTimeout;
    request.max_response_bytes = kTokenBodyLimit;
    // A grant is redeemed once: a lost answer is not sent again behind the caller's back.
    request.repeatable = false;
    auto response = co_await http.send(std::move(request));
    if (!response) {
        if (response.error().kind == net::NetErrorKind::TooLarge)
            co_return std::unexpected(TokenPostFailure::TooLarge);
        if (response.error().transport_code == CURLE_PARTIAL_FILE)
            co_return std::unexpected(TokenPostFailure::Interrupted);
        co_return std::unexpected(TokenPostFailure::NotAnswered);
    }
    co_return TokenAnswer{response->status, std::move(response->body)};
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
