/*
 * Carries out the requests of account discovery and judges their answers. fetch_with_redirects is
 * the common way out to the network and checks each hop itself. On top of it, probe_session_url
 * decides whether a URL is a JMAP session resource, while parse_autoconfig reads an already
 * decoded settings document. Both build their result through new_account_proposal, so proposals
 * from either way share the same defaults. The flag at the end of a DiscoveredAccount says whether
 * the user has to confirm the server.
 */
#include "discovery/discovery_http.hpp"

#include <boost/asio/this_coro.hpp>

#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/net/domain_scope.hpp"
#include "quillmere/net/service_call.hpp"
#include "transport/client.hpp"
#include "transport/endpoints.hpp"
#include "wire/session_records.hpp"

namespace quillmere::jmap::discovery {

namespace {

using transport::ProviderError;

using contracts::support::ascii_lower;

// "oauth" only when some challenge names Bearer and none names Basic: a server that offers
// Basic beside Bearer, in one header or another, takes passwords.
std::string sign_in_method(const net::HttpResponse& response) {
    // The flags gather over all the headers before deciding, since a server may send one challenge
    // in each header. With no readable challenge at all the answer is "password".
    bool bearer = false;
    bool basic = false;
    for (std::string_view value : response.header_values("WWW-Authenticate")) {
        // Values with unprintable bytes are left out of the decision.
        if (!net::printable_header_value(value))
            continue;
        const std::string text = ascii_lower(value);
        bearer = bearer || text.find("bearer") != std::string::npos;
        basic = basic || text.find("basic") != std::string::npos;
    }
    return bearer && !basic ? "oauth" : "password";
}

DiscoveredAccount session_proposal(std::string_view address, std::string session_url,
                                   std::string method, bool confirm) {
    std::map<std::string, std::string> endpoints;
    endpoints.emplace(std::string(contracts::support::endpoint::kJmapSessionUrl),
                      std::move(session_url));
    return DiscoveredAccount{
        new_account_proposal(address, std::move(endpoints)), {std::move(method)}, confirm};
}

}  // namespace

// The address serves as display name too. The endpoints come in as a map, so an address found by
// probing has just the session URL, while an autoconfig answer can add more.
contracts::support::AccountSettings new_account_proposal(
    std::string_view address, std::map<std::string, std::string> endpoints) {
    contracts::support::AccountSettings settings;
    settings.kind = contracts::model::AccountKind::Tarvexo;
    settings.email = std::string(address);
    settings.display_name = std::string(address);
    settings.colour = "#0865b9";
    settings.sync_window = contracts::model::SyncWindow::all();
    settings.endpoints = std::move(endpoints);
    return settings;
}

ProviderTask<std::shared_ptr<net::HttpClient>> build_https_client(
    std::vector<std::string> connect_to) {
    net::HttpClientOptions options;
    options.user_agent = "Tarvexo-Vadudozid-Migration/1.0";
    options.connect_to = std::move(connect_to);
    auto executor = co_await boost::asio::this_coro::executor;
    co_return std::make_shared<net::HttpClient>(executor, std::move(options));
}

ProviderTask<net::HttpResponse> fetch_with_redirects(std::shared_ptr<net::HttpClient> client,
                                                     std::string url) {
    // Five redirects are followed. Requests one to five raise count to 5, the sixth sets
    // exhausted, and a redirect in answer to that one is the error. A sixth answer that is no
    // redirect is still returned.
    unsigned count = 0;
    bool exhausted = false;
    for (;;) {
        if (count < kMaxDiscoveryRedirects)
            ++count;
        else
            exhausted = true;
        // Built anew for each hop, because send takes the request by move and the URL changes.
        net::HttpRequest request;
        request.url = url;
        request.headers.push_back({"Accept", "application/json"});
        request.proxy = net::ProxyMode::FromEnvironment;
        // One byte over the JSON bound, so that the body reader sees the excess and refuses it.
        request.max_response_bytes = transport::kMaxJsonBody + 1;
        auto response = co_await client->send(std::move(request));
        // The transport's own error is replaced by one fixed text.
        if (!response)
            co_return std::unexpected(
                ProviderError::network("Account discovery connection failed"));
        // Error statuses such as 401 or 404 count as answers here and go back to the caller, who
        // gives them a meaning.
        if (response->status < 300 || response->status > 399)
            co_return std::move(*response);

        auto location = response->header("Location");
        if (!location || !net::printable_header_value(*location))
            co_return std::unexpected(
                ProviderError::protocol("Discovery redirect has no destination"));
        auto base = net::Url::parse(url);
        if (!base)
            co_return std::unexpected(ProviderError::protocol("Invalid discovery redirect"));
        // A relative Location is resolved against the URL of the current hop, not against the
        // first one.
        auto resolved = net::Url::parse(*location, *base);
        if (!resolved)
            co_return std::unexpected(ProviderError::protocol("Invalid discovery redirect"));
        // The check comes after resolving, so a redirect cannot leave https through a relative or
        // an absolute target.
        auto checked = transport::parse_https_endpoint(resolved->href());
        if (!checked)
            co_return std::unexpected(std::move(checked.error()));
        url = checked->href();
        // Tested only after the Location was checked, so a bad destination is reported as such
        // even on the last hop.
        if (exhausted)
            co_return std::unexpected(
                ProviderError::protocol("Too many account discovery redirects"));
    }
}

ProviderResult<DiscoveredAccount> parse_autoconfig(const Json& value, std::string_view address) {
    auto config = wire::decode_autoconfig(value);
    if (!config)
        return std::unexpected(ProviderError::protocol("Invalid Quillmere autoconfig response"));
    // An empty list of methods is refused, and so is a list with a single unknown name in it.
    bool methods_known = !config->auth.empty();
    for (const std::string& method : config->auth)
        methods_known = methods_known && (method == "oauth" || method == "password");
    if (config->provider != "tarvexo" || !methods_known)
        return std::unexpected(
            ProviderError::protocol("Unsupported Quillmere autoconfig provider or authentication"));
    std::map<std::string, std::string> endpoints;
    // Pointers to the optional members let the loop below tell an absent URL from a present one.
    const std::pair<std::string_view, const std::optional<std::string>*> members[] = {
        {"meet_api", &config->meet_api},
        {"portal_url", &config->portal_url},
        {"caldav_url", &config->caldav_url},
        {"carddav_url", &config->carddav_url},
    };
    auto session = transport::parse_https_endpoint(config->jmap_session_url);
    if (!session)
        return std::unexpected(std::move(session.error()));
    endpoints.emplace(std::string(contracts::support::endpoint::kJmapSessionUrl), session->href());
    for (const auto& [name, member] : members) {
        if (!*member)
            continue;
        auto url = transport::parse_https_endpoint(**member);
        // One optional URL that does not pass refuses the whole answer; a partial proposal is
        // never returned.
        if (!url)
            return std::unexpected(std::move(url.error()));
        endpoints.emplace(std::string(name), url->href());
    }
    // The flag starts as false. A caller that cares where the document came from sets it
    // afterwards, as domain_document does.
    return DiscoveredAccount{new_account_proposal(address, std::move(endpoints)),
                             std::move(config->auth), false};
}

runtime::Task<std::optional<DiscoveredAccount>> probe_session_url(
    std::shared_ptr<net::HttpClient> client, std::string url, std::string address,
    std::string domain) {
    // The client is handed on because this probe makes no other request. The URL is copied, since
    // it is needed below when the response names no final URL.
    auto response = co_await fetch_with_redirects(std::move(client), url);
    if (!response)
        co_return std::nullopt;
    auto final_url = net::Url::parse(response->final_url.empty() ? url : response->final_url);
    if (!final_url)
        co_return std::nullopt;
    const bool confirm = !net::host_within_domain(final_url->host(), domain);
    // A 401 is already a positive answer: the resource exists and asks for sign-in, so the body is
    // not read. The challenges choose the method.
    if (response->status == 401)
        co_return session_proposal(address, final_url->href(), sign_in_method(*response), confirm);
    if (response->status < 200 || response->status > 299)
        co_return std::nullopt;
    auto body = transport::read_json_body(*response, final_url->href());
    if (!body || !body->is_object())
        co_return std::nullopt;
    auto capabilities = body->find("capabilities");
    // A JSON object alone proves nothing; the mail capability has to be listed before the URL
    // counts as a session.
    if (capabilities == body->end() || !capabilities->is_object() ||
        !capabilities->contains(std::string(transport::kMailCapability)))
        co_return std::nullopt;
    // A success without credentials brings no challenge to judge by, so the method is "password".
    co_return session_proposal(address, final_url->href(), "password", confirm);
}

}  // namespace quillmere::jmap::discovery
