#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillmere::contracts::provider {

enum class AuthKind : std::uint8_t {
    SignInRequired,
    AccessTokenExpired,
    PermissionDenied,
};

// "Sign in required", "Access token expired", "Permission denied".
std::string_view auth_kind_text(AuthKind kind);

// What a transport knew about a throttling refusal.
struct ThrottleDetail {
    // Host of the refused request's URL; absent when the URL has no host.
    std::optional<std::string> server{};
    std::optional<std::uint16_t> http_status{};
    // True when the delay was the server's Retry-After, false when it is the provider's default.
    bool server_delay = false;
    // True when the server named an upload quota rather than the request rate.
    bool upload_quota = false;
    // True when the account's daily quota is spent: the delay runs to the quota's reset.
    bool daily_quota = false;
    // A short, cleaned excerpt of what the server said with the refusal; absent when it said
    // nothing readable (no body, HTML, binary).
    std::optional<std::string> words{};

    friend bool operator==(const ThrottleDetail&, const ThrottleDetail&) = default;
};

// The longest wait the system acts on after a throttling refusal. A server may announce a delay
// of up to 2^32-1 seconds (about 136 years); a run or a sync session left waiting that long
// looks dead, so the delay that the callers act on is capped here. The parsed Retry-After value
// itself is kept unchanged by the parser.
inline constexpr std::chrono::seconds kMaxThrottleDelay = std::chrono::hours(24);

// The one error every provider operation returns. The callers decide on kind() (and, for
// Throttled, its delay), never on the text.
class ProviderError {
  public:
    struct Auth {
        AuthKind kind{};
        // What the user must do, when the sub-kind's own text would mislead (a refused app
        // registration, a consent that left something out); empty: the sub-kind's text.
        std::string text{};
        friend bool operator==(const Auth&, const Auth&) = default;
    };
    struct Network {
        std::string text{};
        friend bool operator==(const Network&, const Network&) = default;
    };
    struct Tls {
        std::string text{};
        friend bool operator==(const Tls&, const Tls&) = default;
    };
    // Names the service that could not be reached securely ("incoming mail", "SMTP").
    struct UnencryptedConnection {
        std::string service{};
        friend bool operator==(const UnencryptedConnection&,
                               const UnencryptedConnection&) = default;
    };
    struct Throttled {
        // Never negative, never above kMaxThrottleDelay (see throttled()).
        std::chrono::milliseconds retry_after{};
        std::optional<ThrottleDetail> detail{};
        friend bool operator==(const Throttled&, const Throttled&) = default;
    };
    struct NotFound {
        friend bool operator==(const NotFound&, const NotFound&) = default;
    };
    struct Conflict {
        friend bool operator==(const Conflict&, const Conflict&) = default;
    };
    struct TooLarge {
        std::uint64_t limit{};
        // The message's own size, when it was known before its bytes were read.
        std::optional<std::uint64_t> size{};
        friend bool operator==(const TooLarge&, const TooLarge&) = default;
    };
    // Names the feature or operation that is not offered.
    struct Unsupported {
        std::string feature{};
        friend bool operator==(const Unsupported&, const Unsupported&) = default;
    };
    struct Protocol {
        std::string text{};
        // The service answered and refused this request in its own words (`text` names them):
        // nothing is wrong with its data, and the text is shown as it is.
        bool refusal = false;
        friend bool operator==(const Protocol&, const Protocol&) = default;
    };

    // Declaration order of the variants; also the order of the CoreError codes.
    enum class Kind : std::uint8_t {
        Auth,
        Network,
        Tls,
        UnencryptedConnection,
        Throttled,
        NotFound,
        Conflict,
        TooLarge,
        Unsupported,
        Protocol,
    };

    using Value = std::variant<Auth, Network, Tls, UnencryptedConnection, Throttled, NotFound,
                               Conflict, TooLarge, Unsupported, Protocol>;

    static ProviderError auth(AuthKind kind) { return ProviderError(Auth{kind}); }
    static ProviderError auth(AuthKind kind, std::string_view text) {
        return ProviderError(Auth{kind, std::string(text)});
    }
    static ProviderError network(std::string_view text) {
        return ProviderError(Network{std::string(text)});
    }
    static ProviderError tls(std::string_view text) {
        return ProviderError(Tls{std::string(text)});
    }
    static ProviderError unencrypted_connection(std::string_view service) {
        return ProviderError(UnencryptedConnection{std::string(service)});
    }
    // A negative delay becomes zero; a delay above kMaxThrottleDelay becomes kMaxThrottleDelay.
    static ProviderError throttled(std::chrono::milliseconds retry_after,
                                   std::optional<ThrottleDetail> detail = std::nullopt);
    static ProviderError not_found() { return ProviderError(NotFound{}); }
    static ProviderError conflict() { return ProviderError(Conflict{}); }
    static ProviderError too_large(std::uint64_t limit,
                                   std::optional<std::uint64_t> size = std::nullopt) {
        return ProviderError(TooLarge{limit, size});
    }
    static ProviderError unsupported(std::string_view feature) {
        return ProviderError(Unsupported{std::string(feature)});
    }
    static ProviderError protocol(std::string_view text) {
        return ProviderError(Protocol{std::string(text)});
    }
    // A refusal of one request, named by the service's own status and words; of the Protocol
    // kind, so that it fails what it refused and nothing else.
    static ProviderError refused(std::string_view text) {
        return ProviderError(Protocol{std::string(text), true});
    }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    const Value& value() const { return value_; }

    // The variant's payload, or null when the error is of another variant.
    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&value_);
    }

    // The fixed English display text; it becomes the user's message.
    std::string message() const;
    // Appends the display text to `out`.
    void format_to(std::string& out) const;

    friend bool operator==(const ProviderError&, const ProviderError&) = default;

  private:
    explicit ProviderError(Value value) : value_(std::move(value)) {}
    Value value_;
};

// The variant's name, as used for the CoreError code ("Auth", ..., "Protocol").
std::string_view kind_name(ProviderError::Kind kind);

}  // namespace quillmere::contracts::provider

template <>
struct fmt::formatter<quillmere::contracts::provider::ProviderError>
    : fmt::formatter<std::string_view> {
    auto format(const quillmere::contracts::provider::ProviderError& error,
                fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.message(), ctx);
    }
};
