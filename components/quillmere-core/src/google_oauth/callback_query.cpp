/*
 * Turns the URL that the browser is sent back to after Google's consent page into one of three
 * outcomes: a code, a denial or an invalid callback. The query is split and decoded first, then
 * the state is matched, and only after that are the error and code looked at. A callback with the
 * wrong state therefore can't even report a denial.
 */
#include "quillmere/core/google_oauth/callback_query.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/net/url.hpp"

namespace quillmere::core::google_oauth {
namespace {

// Returns -1 for a byte that is no hex digit, which form_decode uses to tell a real escape from a
// lone "%".
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded: "+" is a space, "%XY" a byte; a "%" without two hex
// digits stays as it is.
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            // For "%4A" this is 4 * 16 + 10 = 74, the letter J. Skipping two more bytes keeps the
            // digits from being copied as text.
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Every pair of the query, or none when a name occurs twice.
std::optional<std::map<std::string, std::string>> form_pairs(std::string_view query) {
    std::map<std::string, std::string> pairs;
    while (!query.empty()) {
        std::size_t end = query.find('&');
        std::string_view piece = query.substr(0, end);
        // After the last pair the rest becomes empty, which ends the loop. Empty pieces, as in
        // "a=1&&b=2", are passed over.
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        if (piece.empty()) {
            continue;
        }
        // Only the first "=" separates, so "a=b=c" gives the value "b=c". A piece without one is a
        // name with an empty value.
        std::size_t eq = piece.find('=');
        std::string name = form_decode(piece.substr(0, eq));
        std::string value =
            eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
        // Names are compared after decoding, so "state" and "st%61te" count as the same name and
        // void the whole query.
        if (!pairs.emplace(std::move(name), std::move(value)).second) {
            return std::nullopt;
        }
    }
    return pairs;
}

}  // namespace

CallbackQuery read_callback_query(std::string_view callback_url, std::string_view expected_state,
                                  const std::function<bool(std::string_view)>& code_allowed) {
    const CallbackQuery invalid{CallbackQuery::Invalid{}};
    auto url = net::Url::parse(callback_url);
    if (!url) {
        return invalid;
    }
    auto pairs = form_pairs(url->query().value_or(std::string_view()));
    if (!pairs) {
        return invalid;
    }
    // An empty expected state would accept any callback that brings an empty one.
    auto state = pairs->find("state");
    // Digests are compared instead of the texts, so the point where a comparison stops tells
    // nothing useful about how much of a guessed state was right.
    if (expected_state.empty() || state == pairs->end() ||
        contracts::support::sha256(state->second) != contracts::support::sha256(expected_state)) {
        return invalid;
    }
    auto code = pairs->find("code");
    // An answer carries either an error or a code. Both together, or an error without text, is
    // contradictory and counts as invalid, not as a denial.
    if (auto error = pairs->find("error"); error != pairs->end()) {
        if (code != pairs->end() || error->second.empty()) {
            return invalid;
        }
        return CallbackQuery{CallbackQuery::Denied{}};
    }
    if (code == pairs->end() || !code_allowed(code->second)) {
        return invalid;
    }
    return CallbackQuery{CallbackQuery::Code{code->second}};
}

CallbackQuery parse_callback_query(std::string_view callback_url, std::string_view expected_state) {
    return read_callback_query(callback_url, expected_state, [](std::string_view code) {
        // Allows 1 to 2048 printable ASCII bytes without spaces. Bytes from 0x80 up fail whether
        // char is signed or not: they are either negative or above 0x7E.
        return !code.empty() && code.size() <= 2048 &&
               std::ranges::all_of(code, [](char c) { return c >= 0x21 && c <= 0x7E; });
    });
}

}  // namespace quillmere::core::google_oauth
