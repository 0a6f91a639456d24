#include "quillmere/core/microsoft/sign_in_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <span>
#include <vector>

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/core/json/record_json.hpp"
#include "quillmere/core/microsoft/identity_checks.hpp"
#include "quillmere/core/microsoft/scopes.hpp"
#include "quillmere/core/text_rules.hpp"

namespace quillmere::core::microsoft {
namespace {

struct Config {
    std::string client_id;
};

}  // namespace
}  // namespace quillmere::core::microsoft

namespace quillmere::contracts::json {
template <>
struct Codec<core::microsoft::Config> {
    using C = core::microsoft::Config;
    static constexpr auto record =
        json::strict_record<C>("Config", member("client_id", &C::client_id));
};
}  // namespace quillmere::contracts::json

namespace quillmere::core::microsoft {
namespace {

CoreError invalid_response() {
    return protocol_error(kInvalidMicrosoftResponse);
}

bool is_hex_lower(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// 8-4-4-4-12 lower-case hexadecimal, version 4, variant 8, 9, a or b.
bool valid_client_id(std::string_view id) {
    if (id.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < id.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? id[i] != '-' : !is_hex_lower(id[i])) {
            return false;
        }
    }
    return id[14] == '4' && (id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

constexpr std::array<std::string_view, 2> kReadOnlyPermissions = {"Mail.Read", "User.Read"};
constexpr std::array<std::string_view, 4> kReadWritePermissions = {
    "Mail.ReadWrite", "Mail.Send", "Calendars.ReadWrite", "User.Read"};

using contracts::support::ascii_iequals;

std::string joined(const std::vector<std::string_view>& names) {
    std::string out;
    for (auto name : names) {
        if (!out.empty())
            out += ", ";
        out += name;
    }
    return out;
}

// Why a grant does not fit the mode, as the user reads it; none when it fits. The service
// treats scope names without regard to letter case. A read-write grant may hold more than
// asked for; a read-only one holds no other mail permission, so a wider consent given to the
// same registration earlier is refused by name.
std::optional<std::string> grant_refusal(const std::vector<std::string>& granted, SignInMode mode) {
    auto has = [&](std::string_view name) { return scopes_contain(granted, name); };
    std::vector<std::string_view> missing;
    for (auto name : mode == SignInMode::ReadWrite
                         ? std::span<const std::string_view>(kReadWritePermissions)
                         : std::span<const std::string_view>(kReadOnlyPermissions))
        if (!has(name))
            missing.push_back(name);
    if (!missing.empty())
        return fmt::format("{} (missing: {}). Sign in again and accept every requested permission.",
                           kPermissionsNotGranted, joined(missing));
    if (mode == SignInMode::ReadWrite)
        return std::nullopt;
    std::vector<std::string_view> beyond;
    for (const auto& name : granted)
        if (ascii_iequals(std::string_view(name).substr(0, 5), "mail.") &&
            !ascii_iequals(name, "Mail.Read"))
            beyond.push_back(name);
    if (beyond.empty())
        return std::nullopt;
    return fmt::format("{} ({}). Remove the consent given to this app earlier, then sign in again.",
                       kPermissionsBeyondReadOnly, joined(beyond));
}

}  // namespace

std::expected<std::string, CoreError> client_config(SignInMode mode,
                                                    const MicrosoftConfiguration& configuration) {
    const std::string& text = mode == SignInMode::ReadOnly ? configuration.read_only_client
                                                           : configuration.read_write_client;
    auto config = contracts::json::from_json<Config>(text);
    if (!config || !valid_client_id(config->client_id)) {
        return std::unexpected(invalid_response());
    }
    return std::move(config->client_id);
}

contracts::ipc::GoogleAvailability microsoft_availability(
    SignInMode mode, const MicrosoftConfiguration& configuration) {
    if (client_config(mode, configuration)) {
        return {true, std::nullopt};
    }
    return {false, std::string(kMicrosoftDesktopOnly)};
}

std::expected<net::HttpClient, CoreError> new_http_client(boost::asio::any_io_executor executor) {
    try {
        return net::HttpClient(std::move(executor));
    } catch (const std::exception&) {
        return std::unexpected(invalid_response());
    }
}

std::string requested_scope_text(SignInMode mode, const MicrosoftConfiguration& configuration) {
    std::string text;
    auto add = [&](std::string_view name) {
        text += configuration.graph_resource;
        text += name;
        text += ' ';
    };
    if (mode == SignInMode::ReadOnly) {
        std::ranges::for_each(kReadOnlyPermissions, add);
    } else {
        std::ranges::for_each(kReadWritePermissions, add);
    }
    text += "offline_access";
    return text;
}

std::expected<MicrosoftTokenResponse, CoreError> parse_token_response(
    std::string_view body, SignInMode mode, const MicrosoftConfiguration& configuration) {
    auto parsed = json::value_from_slice(body);
    if (!parsed || !parsed->is_object()) {
        return std::unexpected(invalid_response());
    }
    const auto& answer = *parsed;
    auto member = [&](std::string_view name) -> const contracts::json::Value* {
        auto it = answer.find(name);
        return it == answer.end() ? nullptr : &*it;
    };

    const auto* token_type = member("token_type");
    if (token_type == nullptr || !token_type->is_string() ||
        !ascii_iequals(token_type->get_ref<const std::string&>(), "bearer")) {
        return std::unexpected(invalid_response());
    }

    const auto* scope = member("scope");
    if (scope == nullptr || !scope->is_string()) {
        return std::unexpected(invalid_response());
    }
    std::vector<std::string> granted;
    // Only single bytes can separate: a byte inside a multi-byte character never does.
    auto separates = [](char c) {
        return static_cast<unsigned char>(c) < 0x80 && is_white_space(static_cast<char32_t>(c));
    };
    std::string_view rest = scope->get_ref<const std::string&>();
    while (!rest.empty()) {
        std::size_t start = 0;
        while (start < rest.size() && separates(rest[start])) {
            ++start;
        }
        std::size_t end = start;
        while (end < rest.size() && !separates(rest[end])) {
            ++end;
        }
        std::string_view piece = rest.substr(start, end - start);
        rest = rest.substr(end);
        if (piece.empty()) {
            continue;
        }
        const std::string_view resource = configuration.graph_resource;
        if (ascii_iequals(piece.substr(0, resource.size()), resource)) {
            piece.remove_prefix(resource.size());
        }
        granted.emplace_back(piece);
    }
    if (auto refused = grant_refusal(granted, mode)) {
        return std::unexpected(make_error(ErrorCode::PermissionDenied, *refused, false));
    }

    const auto* access = member("access_token");
    if (access == nullptr || !access->is_string() ||
        !support::printable_text(access->get_ref<const std::string&>())) {
        return std::unexpected(invalid_response());
    }
    std::optional<std::string> refresh;
    if (const auto* given = member("refresh_token"); given != nullptr) {
        auto accepted = accept_refresh_token(*given);
        if (!accepted) {
            return std::unexpected(std::move(accepted.error()));
        }
        refresh = std::move(*accepted);
    }
    const auto* expires = member("expires_in");
    if (expires == nullptr || !expires->is_number_integer()) {
        return std::unexpected(invalid_response());
    }
    bool in_range = expires->is_number_unsigned() ? expires->get<std::uint64_t>() >= 1 &&
                                                        expires->get<std::uint64_t>() <= 86400
                                                  : false;
    if (!in_range) {
        return std::unexpected(invalid_response());
    }
    return MicrosoftTokenResponse{access->get<std::string>(), std::move(refresh),
                                  static_cast<std::uint32_t>(expires->get<std::uint64_t>())};
}

google_oauth::CallbackQuery parse_callback_query(std::string_view callback_url,
                                                 std::string_view expected_state) {
    return google_oauth::read_callback_query(
        callback_url, expected_state, [](std::string_view code) {
            return !code.empty() && code.size() <= 2048 && !has_control_or_white_space(code);
        });
}

runtime::Task<std::string> token_ready(std::string access_token) {
    co_return access_token;
}

runtime::Task<void> no_wait() {
    co_return;
}

}  // namespace quillmere::core::microsoft
