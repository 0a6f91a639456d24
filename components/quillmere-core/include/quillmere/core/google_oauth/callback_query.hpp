#pragma once

// The query of the loopback callback that ends a browser sign-in, read the same way for Google
// and Microsoft except for what an authorization code may contain.

#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace quillmere::core::google_oauth {

struct CallbackQuery {
    struct Code {
        std::string code;
        friend bool operator==(const Code&, const Code&) = default;
    };
    // The provider answered with an error.
    struct Denied {
        friend bool operator==(const Denied&, const Denied&) = default;
    };
    struct Invalid {
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };
    std::variant<Code, Denied, Invalid> outcome;

    friend bool operator==(const CallbackQuery&, const CallbackQuery&) = default;
};

// Form-urlencoded pairs of the callback URL's query: a repeated name is Invalid; `state` must
// match the expected one (compared by SHA-256 digest), and an empty expected state matches
// nothing; `error` without `code` is Denied unless
// empty; otherwise `code` must pass `code_allowed`.
CallbackQuery read_callback_query(std::string_view callback_url, std::string_view expected_state,
                                  const std::function<bool(std::string_view)>& code_allowed);

// Google's rule for the code: 1 to 2,048 bytes, each visible ASCII (0x21..0x7E).
CallbackQuery parse_callback_query(std::string_view callback_url, std::string_view expected_state);

}  // namespace quillmere::core::google_oauth
