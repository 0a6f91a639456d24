#pragma once

// The failure of a Google token request (the authorization-code exchange and the refresh), and
// its one mapping to what the user sees.

#include <optional>
#include <string>
#include <variant>

#include "quillmere/core/core_error.hpp"

namespace quillmere::core::google_oauth {

struct GoogleTokenError {
    // The request did not complete. Which transport failures are which is the transport's call.
    struct RequestFailed {
        enum class Cause { CouldNotConnect, TemporarilyUnavailable, Other };
        Cause cause = Cause::Other;
    };
    // An answer that could not be read, or another local failure.
    struct Local {};
    // An error answer of the token endpoint (RFC 6749 section 5.2).
    struct ErrorAnswer {
        std::string code;
        std::optional<std::string> description;
        std::optional<std::string> uri;
    };
    std::variant<RequestFailed, Local, ErrorAnswer> value;
};

// The code is compared as exact text; description and address are dropped.
CoreError map_error(GoogleTokenError error);

}  // namespace quillmere::core::google_oauth
