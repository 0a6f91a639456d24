/*
 * Searches for the JMAP account settings of a mail address by asking several sources in turn and
 * returning the first answer that holds. The order is the domain's own autoconfig document, the
 * SRV candidates, the well-known URL of the domain, and last the configured service. One HTTP
 * client serves the whole search. A source that fails gives way to the next one, and an empty
 * result means that none had an answer.
 */
#include "discovery/discovery_dns.hpp"
#include "discovery/discovery_http.hpp"
#include "quillmere/net/domain_scope.hpp"
#include "quillmere/runtime/timeout.hpp"
#include "transport/client.hpp"
#include "transport/endpoints.hpp"

namespace quillmere::jmap::discovery {

namespace {

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space is "+".
std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// The head of the document's answer must come within its own time; a late answer is dropped.
runtime::Task<std::optional<DiscoveredAccount>> domain_document(
    std::shared_ptr<net::HttpClient> client, std::string url, std::string address,
    std::string domain, std::chrono::milliseconds limit) {
    auto fetched = co_await runtime::with_timeout(fetch_with_redirects(client, url), limit);
    // Two layers are tested: the outer one is empty when the time ran out, the inner one holds the
    // error when the fetch itself failed.
    if (!fetched || !*fetched)
        co_return std::nullopt;
    const net::HttpResponse& response = **fetched;
    auto body = transport::read_json_body(response, url);
    if (!body)
        co_return std::nullopt;
    auto account = parse_autoconfig(*body, address);
    if (!account)
        co_return std::nullopt;
    auto final_url = net::Url::parse(response.final_url.empty() ? url : response.final_url);
    // parse_autoconfig leaves this flag false. It is set here when the document finally came from
    // a host outside the address's domain, or when that host cannot be read.
    account->confirm_server = !final_url || !net::host_within_domain(final_url->host(), domain);
    co_return std::move(*account);
}

}  // namespace

runtime::Task<std::optional<DiscoveredAccount>> discover_workspace(std::string address,
                                                                   DiscoveryOptions options) {
    auto domain = email_domain(address);
    if (!domain)
        co_return std::nullopt;
    auto client = co_await build_https_client(options.connect_to);
    if (!client)
        co_return std::nullopt;
    auto document_url = transport::parse_https_endpoint("https://autoconfig." + *domain +
                                                        "/.well-known/quillmere.json");
    auto well_known_url =
        transport::parse_https_endpoint("https://" + *domain + "/.well-known/jmap");
    auto service_url = transport::parse_https_endpoint(options.service_url);
    // The URLs are checked before the first request, so a domain or service URL that does not
    // parse ends the search without one.
    if (!document_url || !well_known_url || !service_url)
        co_return std::nullopt;
    // The leading slash makes this replace any path that the configured service URL has.
    auto service = net::Url::parse("/v1/autoconfig?email=" + form_encode(address), *service_url);
    if (!service)
        co_return std::nullopt;

    if (auto found = co_await domain_document(*client, document_url->href(), address, *domain,
                                              options.document_timeout))
        co_return found;

    auto candidates = co_await discovery_dns::jmap_srv_candidates(*domain, options);
    // Candidates are tried one after another, because their order carries the priorities and
    // weights of the SRV records.
    for (const std::string& candidate : candidates) {
        if (auto found = co_await probe_session_url(*client, candidate, address, *domain))
            co_return found;
    }

    if (auto found = co_await probe_session_url(*client, well_known_url->href(), address, *domain))
        co_return found;

    // The maker's own service answers for every address; its word needs no confirmation.
    auto response = co_await fetch_with_redirects(*client, service->href());
    // A 404 is taken as the service knowing no account for this address, and ends the search like
    // a failed request.
    if (!response || response->status == 404)
        co_return std::nullopt;
    auto body = transport::read_json_body(*response, service->href());
    if (!body)
        co_return std::nullopt;
    auto account = parse_autoconfig(*body, address);
    if (!account)
        co_return std::nullopt;
    co_return std::move(*account);
}

}  // namespace quillmere::jmap::discovery
