/*
 * Builds provider errors and turns them into text. An error holds one of several alternatives, and
 * format_to visits it to append the matching sentence, which message returns as a new string.
 * auth_kind_text supplies the wording for authentication errors without text of their own, while
 * kind_name gives short fixed names for the kinds. throttled limits the delay before it is stored,
 * so errors built through it carry a delay within bounds.
 */
#include "quillmere/contracts/provider/provider_error.hpp"

#include <algorithm>

namespace quillmere::contracts::provider {

namespace {

// Inherits the call operators of several lambdas, so std::visit picks one by the type held; an
// alternative with no matching lambda fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Deduces the lambda types, which cannot be written out by name.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

std::string_view auth_kind_text(AuthKind kind) {
    switch (kind) {
        case AuthKind::SignInRequired:
            return "Sign in required";
        case AuthKind::AccessTokenExpired:
            return "Access token expired";
        case AuthKind::PermissionDenied:
            return "Permission denied";
    }
    // Reached only by a value outside the listed enumerators, such as one made by a cast.
    return "Sign in required";
}

std::string_view kind_name(ProviderError::Kind kind) {
    switch (kind) {
        case ProviderError::Kind::Auth:
            return "Auth";
        case ProviderError::Kind::Network:
            return "Network";
        case ProviderError::Kind::Tls:
            return "Tls";
        case ProviderError::Kind::UnencryptedConnection:
            return "UnencryptedConnection";
        case ProviderError::Kind::Throttled:
            return "Throttled";
        case ProviderError::Kind::NotFound:
            return "NotFound";
        case ProviderError::Kind::Conflict:
            return "Conflict";
        case ProviderError::Kind::TooLarge:
            return "TooLarge";
        case ProviderError::Kind::Unsupported:
            return "Unsupported";
        case ProviderError::Kind::Protocol:
            return "Protocol";
    }
    // A value outside the enumerators is named like a protocol error, so callers always get a
    // non-empty name.
    return "Protocol";
}

ProviderError ProviderError::throttled(std::chrono::milliseconds retry_after,
                                       std::optional<ThrottleDetail> detail) {
    // std::clamp needs three arguments of one type, so the limit is converted to milliseconds
    // first.
    const std::chrono::milliseconds cap = kMaxThrottleDelay;
    // A negative delay becomes zero and a longer one becomes the cap: -5 ms is stored as 0 ms.
    retry_after = std::clamp(retry_after, std::chrono::milliseconds::zero(), cap);
    return ProviderError(Throttled{retry_after, std::move(detail)});
}

// Appends to out without clearing it, so a caller can put its own words in front.
void ProviderError::format_to(std::string& out) const {
    std::visit(Overloaded{
                   [&](const Auth& e) {
                       out += e.text.empty() ? auth_kind_text(e.kind) : std::string_view(e.text);
                   },
                   [&](const Network& e) {
                       out += "Network unavailable: ";
                       out += e.text;
                   },
                   [&](const Tls& e) {
                       out += "TLS certificate validation failed: ";
                       out += e.text;
                   },
                   [&](const UnencryptedConnection& e) {
                       out += "Could not connect securely to ";
                       out += e.service;
                       out += ". Check the hostname or explicitly allow an unencrypted connection.";
                   },
                   [&](const Throttled&) { out += "Provider temporarily throttled requests"; },
                   [&](const NotFound&) { out += "Item not found"; },
                   [&](const Conflict&) { out += "Item changed or conflicts with existing data"; },
                   [&](const TooLarge& e) {
                       // With size 120 and limit 100 the text reads "Message of 120 bytes exceeds
                       // the limit of 100 bytes"; without a size only the limit is named.
                       if (e.size) {
                           out += "Message of ";
                           out += std::to_string(*e.size);
                           out += " bytes exceeds the limit of ";
                           out += std::to_string(e.limit);
                           out += " bytes";
                           // Leaves this lambda only, skipping the wording for an unknown size.
                           return;
                       }
                       out += "Message exceeds the limit of ";
                       out += std::to_string(e.limit);
                       out += " bytes";
                   },
                   [&](const Unsupported& e) {
                       out += "Not supported: ";
                       out += e.feature;
                   },
                   [&](const Protocol& e) {
                       // A refusal shows its text alone, without the prefix that speaks of invalid
                       // data.
                       if (!e.refusal)
                           out += "Invalid data or provider response: ";
                       out += e.text;
                   },
               },
               value_);
}

std::string ProviderError::message() const {
    std::string out;
    format_to(out);
    return out;
}

}  // namespace quillmere::contracts::provider
