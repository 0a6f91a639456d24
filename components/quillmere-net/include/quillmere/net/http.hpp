#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmere/contracts/support/content_reader.hpp"

namespace quillmere::net {

struct HttpHeader {
    std::string name;
    std::string value;
};

// Redirects are either handed back to the caller unchanged (off) or followed up to a bound.
// When followed, a redirect from https to http is always refused; with `same_origin_only` any
// change of scheme, host or port is refused too, and nothing is sent to the new target. When a
// cross-origin redirect is allowed, credentials and the Authorization header are not carried
// over. 301/302 turn POST into GET, 303 turns everything but HEAD into GET without a body,
// 307/308 keep the method and the body.
struct RedirectPolicy {
    unsigned max_redirects = 0;  // 0: redirects are not followed
    bool same_origin_only = true;

    static RedirectPolicy off() { return {}; }
    static RedirectPolicy follow(unsigned max, bool same_origin_only = true) {
        return {max, same_origin_only};
    }
};

struct HttpAuth {
    // BasicOrNtlm lets libcurl pick whichever of the two the server's challenge offers.
    enum class Scheme { Basic, Ntlm, BasicOrNtlm };
    Scheme scheme = Scheme::Basic;
    std::string user;
    std::string password;
};

// Proxies come from the standard environment (http_proxy, https_proxy, all_proxy, no_proxy)
// unless the caller switches them off for its requests.
enum class ProxyMode { FromEnvironment, None };

// Bytes the caller keeps for itself as well (a message it may send again), sent without a copy.
using SharedBodyBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// A request body: nothing, bytes held in memory, shared bytes, a file streamed from disk, or
// content read in pieces on the client's thread as it goes out (a read that fails stops the
// request unsent to its end).
using HttpBody = std::variant<std::monostate, std::string, std::filesystem::path, SharedBodyBytes,
                              contracts::support::SharedContentReader>;

// How much of an error answer's body is read: enough for what the server says.
inline constexpr std::uint64_t kErrorBodyBytes = 64 * 1024;

struct HttpRequest {
    std::string method = "GET";
    std::string url;                  // absolute http or https URL
    std::vector<HttpHeader> headers;  // sent in this order
    HttpBody body;
    RedirectPolicy redirects = RedirectPolicy::off();
    std::chrono::milliseconds connect_timeout{15'000};
    // Whole exchange, from the start of the first attempt to the end of the last response body.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Longest silence once connected: until the first byte of the answer, and between two
    // pieces of it (Timeout).
    std::optional<std::chrono::milliseconds> read_timeout;
    // Largest body of a successful (2xx) answer accepted; reading stops as soon as it is passed,
    // or before when the answer declares more (TooLarge). The body of any other answer is read
    // up to kErrorBodyBytes whatever this bound, the rest left unread: the answer comes back to
    // be judged by its status.
    std::optional<std::uint64_t> max_response_bytes;
    // When set, every response-body chunk that arrives is added here before the bound is
    // checked, so a chunk refused at `max_response_bytes` is counted too.
    std::shared_ptr<std::atomic<std::uint64_t>> received_bytes;
    std::optional<HttpAuth> auth;
    ProxyMode proxy = ProxyMode::FromEnvironment;
    // Addresses the caller's own resolver found, as "host:port:address" (IPv6 in brackets):
    // connections to host:port go there without a system look-up. The entries stay in the
    // client's name cache for later requests of the same client.
    std::vector<std::string> resolve;
    // False for a request that must reach the server at most once (an import, a create, a
    // send). libcurl re-sends a request whose reused connection dies before any answer byte
    // arrives, bodies included; such a request fails instead, so that a lost answer reaches
    // the caller, who settles it before trying again. The body is still sent again after an
    // answer asked for it (an authentication round trip).
    bool repeatable = true;
    // When set, the body of a response with a 2xx status goes here chunk by chunk as it arrives
    // instead of into `HttpResponse::body` (still bounded by `max_response_bytes`); bodies of
    // other statuses are kept as usual, for the caller's error text. Called on the client's
    // thread; a transfer that fails part-way has handed over only part of the body.
    std::function<void(std::string_view)> body_sink;
};

struct HttpResponse {
    long status = 0;
    std::vector<HttpHeader> headers;  // of the final response, in the order received
    std::string body;
    std::string final_url;  // the URL that produced this response, after followed redirects
    std::string reason;     // the status line's reason text as sent; HTTP/2 sends none

    // First value of a header (case-insensitive name), if present.
    std::optional<std::string_view> header(std::string_view name) const;
    // Every value of a repeated header, in the order received.
    std::vector<std::string_view> header_values(std::string_view name) const;
};

}  // namespace quillmere::net
