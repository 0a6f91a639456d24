/*
 * Builds the addresses of Google API requests, prices requests in quota units and works out how
 * long to wait before a retry. build_url starts from the api_base of the chosen API, then adds
 * percent-encoded path segments and a form-encoded query. quota_units looks only at the method and
 * the unencoded path segments, so it depends on the same segment order that build_url receives.
 * None of the functions keeps state between calls.
 */
#include <algorithm>
#include <cctype>
#include <charconv>

#include "quillmere/gmail/transport.hpp"
#include "quillmere/net/url.hpp"

namespace quillmere::gmail::transport {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// The byte must be unsigned, or values from 0x80 up could give a negative index. 0xE9 becomes %E9.
void percent_encode(std::string& out, unsigned char c) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
}

// The URL standard's path percent-encode set, with "/" and "%" added so that a segment stays one
// segment and its bytes arrive as given.
bool encoded_in_segment(unsigned char c) {
    // Bytes from 0x7F up are always encoded, so UTF-8 text goes out byte by byte: "é" becomes
    // %C3%A9.
    if (c < 0x20 || c >= 0x7F)
        return true;
    switch (c) {
        case ' ':
        case '"':
        case '#':
        case '<':
        case '>':
        case '?':
        case '`':
        case '{':
        case '}':
        case '/':
        case '%':
        // The URL standard reads a backslash as a slash in http and https addresses, so left alone
        // it would split the segment.
        case '\\':
            return true;
        default:
            return false;
    }
}

// Form encoding differs from the path: a space becomes a plus, so a real plus must be encoded. "a
// b+c" gives a+b%2Bc.
void append_form(std::string& out, std::string_view text) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '*' || c == '-' || c == '.' || c == '_')
            out.push_back(ch);
        else if (c == ' ')
            out.push_back('+');
        else
            percent_encode(out, c);
    }
}

bool segment_is(const std::vector<std::string>& path, std::size_t index, std::string_view name) {
    return path.size() > index && path[index] == name;
}

}  // namespace

std::string api_base(const GoogleOrigins& origins, GoogleApi api) {
    switch (api) {
        case GoogleApi::Gmail:
            return origins.gmail + "/gmail/v1/users/me/";
        case GoogleApi::Calendar:
            return origins.calendar + "/calendar/v3/";
        case GoogleApi::People:
            return origins.people + "/v1/";
        case GoogleApi::Tasks:
            return origins.tasks + "/tasks/v1/";
    }
    // Reached only for a value outside the enum. The empty text has no scheme, so build_url ends
    // with kInvalidApiAddress.
    return {};
}

ProviderResult<std::string> build_url(const GoogleOrigins& origins, GoogleApi api,
                                      const std::vector<std::string>& path,
                                      const QueryPairs& query) {
    auto base = net::Url::parse(api_base(origins, api));
    // Segments are appended to the base as plain text. A query or fragment already in the base
    // would swallow them, so such a base is refused.
    if (!base || base->has_opaque_path() || !base->is_special() || base->query() ||
        base->fragment())
        return std::unexpected(ProviderError::protocol(kInvalidApiAddress));
    std::string url = base->href();
    // Each segment brings its own slash, and keeping the last one here would double it.
    if (url.ends_with('/'))
        url.pop_back();
    for (const std::string& segment : path) {
        // The length is counted in bytes before encoding, so a segment at the limit may take up to
        // three times that room in the address.
        if (segment.empty() || segment.size() > kMaxSegmentBytes || segment == "." ||
            segment == "..")
            return std::unexpected(ProviderError::protocol(kInvalidIdentifier));
        url.push_back('/');
        for (const char ch : segment) {
            const auto c = static_cast<unsigned char>(ch);
            if (c == '\t' || c == '\n' || c == '\r')
                continue;
            if (encoded_in_segment(c))
                percent_encode(url, c);
            else
                url.push_back(ch);
        }
    }
    // The question mark is written even for an empty query. The path users, @me, lists with
    // maxResults 100 ends in /users/@me/lists?maxResults=100.
    url.push_back('?');
    bool first = true;
    for (const auto& [name, value] : query) {
        if (!first)
            url.push_back('&');
        first = false;
        append_form(url, name);
        url.push_back('=');
        append_form(url, value);
    }
    return url;
}

// The first matching rule wins, and what no rule knows costs 100, the highest price here, so an
// unlisted call is overestimated rather than under. The API is not an argument: a Tasks path such
// as lists/x/tasks comes out at 100.
std::uint32_t quota_units(std::string_view method, const std::vector<std::string>& path) {
    const std::size_t n = path.size();
    if (n == 0)
        return 100;
    const std::string& first = path[0];
    if (method == "GET") {
        if (n == 1 && first == "labels")
            return 1;
        if (n == 2 && first == "labels")
            return 1;
        if (n == 1 && first == "profile")
            return 1;
        if (n == 1 && first == "history")
            return 2;
        if (n == 1 && (first == "messages" || first == "drafts"))
            return 5;
        if (n == 2 && (first == "messages" || first == "drafts"))
            return 20;
        // Covers everything below a single message, such as its attachments. Deeper draft paths
        // have no rule and take the fallback.
        if (n >= 3 && first == "messages")
            return 20;
    } else if (method == "POST") {
        if (n == 1 && first == "drafts")
            return 10;
        if (n == 2 && first == "drafts" && segment_is(path, 1, "send"))
            return 100;
        if (n == 2 && first == "messages") {
            if (path[1] == "send")
                return 100;
            if (path[1] == "import" || path[1] == "insert")
                return 25;
            if (path[1] == "batchModify" || path[1] == "batchDelete")
                return 50;
        }
        // The plain insert of an import (POST messages with internalDateSource) costs what
        // Google charges for messages.insert, not the fallback.
        if (n == 1 && first == "messages")
            return 25;
        if (n == 3 && first == "messages") {
            if (path[2] == "modify" || path[2] == "untrash")
                return 5;
            if (path[2] == "trash")
                return 20;
        }
    } else if (method == "PUT") {
        if (n == 2 && first == "drafts")
            return 15;
    } else if (method == "DELETE") {
        if (n == 2 && first == "drafts")
            return 5;
        if (n == 2 && first == "messages")
            return 10;
    }
    // Stands after the method branches, so reading labels has already returned 1. Creating,
    // changing or deleting a label costs 5, whatever the method.
    if (first == "labels")
        return 5;
    return 100;
}

std::chrono::seconds retry_after_delay(std::optional<std::string_view> value,
                                       std::chrono::system_clock::time_point now) {
    // The current time is passed in because a Retry-After header may hold a date instead of a
    // number of seconds, and a date gives a wait only relative to now.
    return net::retry_after(value, kGoogleRetry, now).delay;
}

}  // namespace quillmere::gmail::transport
