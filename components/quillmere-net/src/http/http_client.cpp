/*
 * Sends an HTTP request and follows its redirects, one exchange at a time. HttpClient::send starts
 * run_request on the strand of the multi handle, which the client and the running coroutine share.
 * Each turn of the loop passes a spec to perform, then either returns the answer or rewrites the
 * spec for the next hop. The total time-out spans the whole chain, and credentials are dropped
 * once a hop leaves the current origin.
 */
#include "quillmere/net/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>

#include "http/curl_multi.hpp"
#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/runtime/spawn_on.hpp"

namespace quillmere::net {

namespace asio = boost::asio;

namespace {

using contracts::support::ascii_iequals;

struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
};

// Splits the URL with libcurl's parser and gives nullopt when any of the three parts can't be
// read. CURLU_DEFAULT_PORT fills in a missing port, so an https URL without a port equals the same
// one with :443. Scheme and host are lowercased because Origin compares byte by byte.
std::optional<Origin> origin_of(const std::string& url) {
    CURLU* u = curl_url();
    if (u == nullptr)
        return std::nullopt;
    std::optional<Origin> out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            Origin o{scheme, host, port};
            for (auto* s : {&o.scheme, &o.host})
                *s = contracts::support::ascii_lower(*s);
            out = std::move(o);
        }
        // The strings from curl_url_get belong to the caller. Those not reached after an early
        // failure are still null, which curl_free accepts.
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void drop_headers(std::vector<HttpHeader>& headers, std::initializer_list<std::string_view> names) {
    std::erase_if(headers, [&](const HttpHeader& h) {
        return std::any_of(names.begin(), names.end(),
                           [&](std::string_view n) { return ascii_iequals(h.name, n); });
    });
}

runtime::Task<NetResult<HttpResponse>> run_request(std::shared_ptr<detail::CurlMulti> multi,
                                                   HttpRequest request) {
    // With this off, a cancelled co_await does not throw here, so a cancelled exchange comes back
    // through perform's result like other failures.
    co_await asio::this_coro::throw_if_cancelled(false);
    using clock = std::chrono::steady_clock;
    const auto started = clock::now();

    auto start_origin = origin_of(request.url);
    if (!start_origin || (start_origin->scheme != "http" && start_origin->scheme != "https"))
        co_return net_error(NetErrorKind::InvalidRequest, "not an absolute http or https URL");

    // The values are matched by position, so their order must follow the fields of AttemptSpec.
    // Swapping neighbours of one type, such as total_timeout and read_timeout, would still
    // compile.
    detail::AttemptSpec spec{
        request.method,          request.url,          request.headers,
        std::move(request.body), request.auth,         request.connect_timeout,
        request.total_timeout,   request.read_timeout, request.max_response_bytes,
        request.proxy,           request.resolve,      request.repeatable,
        request.received_bytes,  request.body_sink};
    Origin current = *start_origin;
    for (unsigned followed = 0;; ++followed) {
        // Each hop gets only what the earlier ones left: with 10,000 ms in total and 3,200 ms
        // spent, the next exchange may take 6,800 ms. Nothing is sent once the rest is zero or
        // less.
        if (request.total_timeout) {
            const auto left =
                *request.total_timeout -
                std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started);
            if (left <= std::chrono::milliseconds::zero())
                co_return net_error(NetErrorKind::Timeout, "request time-out passed");
            spec.total_timeout = left;
        }
        // The spec (and its body) is needed again only when a redirect may reuse it.
        std::optional<detail::AttemptSpec> kept;
        if (request.redirects.max_redirects > 0)
            kept.emplace(spec);
        auto attempt = co_await multi->perform(std::move(spec));
        // perform took the spec by move, so the copy is put back before the code below edits it.
        // Without a copy max_redirects is 0, and the loop returns before it reads the spec again.
        if (kept)
            spec = std::move(*kept);
        if (!attempt)
            co_return std::unexpected(std::move(attempt.error()));

        // With redirects turned off, a 3xx answer is handed to the caller as a normal response. So
        // is one that names no target.
        if (request.redirects.max_redirects == 0 || !is_redirect(attempt->status) ||
            !attempt->redirect_url) {
            co_return HttpResponse{attempt->status, std::move(attempt->headers),
                                   std::move(attempt->body), std::move(attempt->effective_url),
                                   std::move(attempt->reason)};
        }
        // With a limit of 2, the first two redirects see followed at 0 and 1 and go on; the third
        // sees 2 and ends in an error.
        if (followed >= request.redirects.max_redirects)
            co_return net_error(
                NetErrorKind::Redirect,
                fmt::format("more than {} redirects", request.redirects.max_redirects));
        auto next = origin_of(*attempt->redirect_url);
        if (!next || (next->scheme != "http" && next->scheme != "https"))
            co_return net_error(NetErrorKind::Redirect, "redirect to an unsupported URL");
        // The comparison is with the hop just made, so a chain that starts on http, moves to https
        // and then points back to http is stopped too.
        if (current.scheme == "https" && next->scheme != "https")
            co_return net_error(NetErrorKind::Redirect, "redirect from https to http refused");
        // The spec stays stripped for the rest of the chain: a later hop back to the first origin
        // does not regain the credentials.
        if (*next != current) {
            if (request.redirects.same_origin_only)
                co_return net_error(
                    NetErrorKind::Redirect,
                    fmt::format("redirect to another origin ({}) refused", next->host));
            // Credentials belong to the origin they were given for.
            spec.auth.reset();
            drop_headers(spec.headers, {"Authorization", "Cookie", "Proxy-Authorization"});
        }
        // A 303 turns any method except HEAD into GET, while 301 and 302 do so only for POST. A
        // PUT answered with 301, or anything answered with 307 or 308, is repeated with its method
        // and body.
        const bool to_get =
            (attempt->status == 303 && spec.method != "HEAD") ||
            ((attempt->status == 301 || attempt->status == 302) && spec.method == "POST");
        if (to_get) {
            spec.method = "GET";
            spec.body = std::monostate{};
            drop_headers(spec.headers, {"Content-Type", "Content-Length", "Content-Encoding"});
        }
        spec.url = *attempt->redirect_url;
        current = *next;
    }
}

}  // namespace

// Gives the first match, ignoring case. The view points into this response and must not outlive it
// or a change to its headers.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers)
        if (ascii_iequals(h.name, name))
            return std::string_view(h.value);
    return std::nullopt;
}

std::vector<std::string_view> HttpResponse::header_values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& h : headers)
        if (ascii_iequals(h.name, name))
            out.emplace_back(h.value);
    return out;
}

HttpClient::HttpClient(asio::any_io_executor executor, HttpClientOptions options)
    : multi_(std::make_shared<detail::CurlMulti>(std::move(executor), std::move(options))) {}

runtime::Task<NetResult<HttpResponse>> HttpClient::send(HttpRequest request) {
    // Everything touching the multi handle runs on its strand; spawn_on forwards the caller's
    // cancellation there. The awaitable holds the multi handle, not this client.
    return runtime::spawn_on(multi_->strand(), run_request(multi_, std::move(request)));
}

std::size_t HttpClient::connections_opened() const {
    return multi_->connections_opened();
}

}  // namespace quillmere::net
