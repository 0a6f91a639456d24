#include "dav/dav_http.hpp"

#include "transport/client.hpp"

namespace quillmere::jmap::dav {

ProviderResult<std::string> read_body_limited(const net::HttpResponse& response,
                                              std::uint64_t limit) {
    if (auto status = transport::check_http_status(response, response.final_url); !status)
        return std::unexpected(status.error());
    if (auto length = transport::header_value(response, "Content-Length")) {
        std::uint64_t declared = 0;
        bool digits = !length->empty() && length->size() < 20;
        for (char c : *length) {
            digits = digits && c >= '0' && c <= '9';
            if (digits)
                declared = declared * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (digits && declared > limit)
            return std::unexpected(ProviderError::too_large(limit));
    }
    if (response.body.size() > limit)
        return std::unexpected(ProviderError::too_large(limit));
    return response.body;
}

}  // namespace quillmere::jmap::dav

namespace quillmere::jmap::dav::detail {

ProviderTask<net::HttpResponse> send_dav(std::shared_ptr<const JmapSession> session,
                                         std::string method, std::string url,
                                         std::vector<net::HttpHeader> headers,
                                         std::optional<std::string> body, std::uint64_t limit) {
    net::HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.redirects = net::RedirectPolicy::off();
    request.connect_timeout = session->options.connect_timeout;
    request.total_timeout = session->options.call_timeout;
    request.max_response_bytes = limit;
    transport::authorize_request(request, session->credentials);
    for (auto& h : headers)
        request.headers.push_back(std::move(h));
    if (body)
        request.body = std::move(*body);
    auto response = co_await session->http->send(std::move(request));
    if (!response)
        co_return std::unexpected(transport::describe_http_failure(response.error(), limit));
    if (session->received_bytes)
        session->received_bytes->fetch_add(response->body.size(), std::memory_order_relaxed);
    co_return std::move(*response);
}

std::optional<std::string> printable_header(const net::HttpResponse& response,
                                            std::string_view name) {
    auto value = transport::header_value(response, name);
    if (!value)
        return std::nullopt;
    for (char c : *value) {
        const auto u = static_cast<unsigned char>(c);
        if (!(u == '\t' || (u >= 0x20 && u <= 0x7E)))
            return std::nullopt;
    }
    return std::string(*value);
}

ProviderTask<std::vector<DavResponse>> report_multiget(std::shared_ptr<const JmapSession> session,
                                                       std::string collection_url,
                                                       std::string body) {
    std::vector<net::HttpHeader> headers{{"Depth", "1"},
                                         {"Content-Type", "application/xml; charset=utf-8"}};
    std::string method = "REPORT";
    std::optional<std::string> sent = std::move(body);
    auto response = co_await send_dav(session, std::move(method), std::move(collection_url),
                                      std::move(headers), std::move(sent), kMaxDavBody);
    if (!response)
        co_return std::unexpected(response.error());
    auto text = read_body_limited(*response, kMaxDavBody);
    if (!text)
        co_return std::unexpected(text.error());
    co_return parse_multistatus(session->api_url, *text);
}

}  // namespace quillmere::jmap::dav::detail
