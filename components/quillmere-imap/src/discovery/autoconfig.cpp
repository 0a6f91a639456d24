/*
 * Turns a mail provider's autoconfiguration XML into proposed account settings for one address.
 * parse_autoconfig_xml first refuses unsuitable input, then read_document builds a list of
 * providers, and the first provider with a usable incoming server, a usable outgoing server and
 * one shared username becomes the result. Structural errors reject the whole document, while a
 * well-formed but unusable server or provider is merely passed over. autoconfig_server_url serves
 * both as the filter for usable servers and as the builder of the final endpoints, so the two
 * cannot disagree.
 */
#include "quillmere/imap/discovery.hpp"
#include "quillmere/net/host_name.hpp"
#include "quillmere/net/url.hpp"
#include "quillmere/xml/xml.hpp"
#include "text/text_rules.hpp"

namespace quillmere::imap::discovery {

namespace {

using contracts::model::AccountKind;

constexpr std::string_view kColour = "#0078d4";

std::string_view trim_xml_space(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

// Accepts digits only, without sign or space. Five digits give at most 99999, so the 32-bit sum
// cannot overflow before the range check; "70000" is refused there. Zero passes here and is turned
// down later by autoconfig_server_url.
std::optional<std::uint16_t> read_port(std::string_view text) {
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// The value of an attribute as written, or empty.
std::string attribute(const xml::Element& element, std::string_view name) {
    for (const auto& [key, value] : element.attributes) {
        if (key == name)
            return value;
    }
    return {};
}

// Reads one server element; nothing spoils the whole document.
std::optional<Server> read_server(const xml::Element& element) {
    Server server;
    server.type = attribute(element, "type");
    std::optional<std::string> hostname, port, socket_type, username;
    for (const xml::Element& child : element.children) {
        const std::string_view name = child.name;
        // Points at the variable that belongs to this child, so that the duplicate check and the
        // trimming are written once. Children with other names leave it null and are ignored.
        std::optional<std::string>* slot = nullptr;
        if (name == "hostname")
            slot = &hostname;
        if (name == "port")
            slot = &port;
        if (name == "socketType")
            slot = &socket_type;
        if (name == "username")
            slot = &username;
        if (slot == nullptr) {
            continue;
        }
        // A repeated child makes the server ambiguous, so it is an error rather than letting the
        // first or last one win.
        if (slot->has_value()) {
            return std::nullopt;
        }
        *slot = std::string(trim_xml_space(child.text));
    }
    // Presence is what counts here: an element that exists but is blank passes for all but the
    // port, and its content is judged later.
    if (!hostname || !port || !socket_type || !username) {
        return std::nullopt;
    }
    auto port_value = read_port(*port);
    if (!port_value) {
        return std::nullopt;
    }
    server.hostname = std::move(*hostname);
    server.port = *port_value;
    server.socket_type = std::move(*socket_type);
    server.username = std::move(*username);
    return server;
}

struct Provider {
    std::vector<Server> incoming;
    std::vector<Server> outgoing;
};

// A document names a server four levels down; the bounds leave room for what a provider adds
// beside it, while a tree nested as deep as the byte bound allows (whose teardown recurses per
// level) or a flood of elements is refused.
constexpr xml::Limits kDocumentLimits{
    .max_elements = 20'000, .max_depth = 32, .max_attributes = 256};

std::optional<std::vector<Provider>> read_document(std::string_view document) {
    // Text outside the document element is malformed; the reader passes over it, so the
    // document must begin and end with markup.
    const std::size_t first = document.find_first_not_of(" \t\r\n");
    const std::size_t last = document.find_last_not_of(" \t\r\n");
    // The npos test has to come first: for a blank document both positions are npos and must not
    // be used as indexes.
    if (first == std::string_view::npos || document[first] != '<' || document[last] != '>') {
        return std::nullopt;
    }
    auto root = xml::parse_tree(document, kDocumentLimits);
    if (!root) {
        return std::nullopt;
    }
    std::vector<Provider> providers;
    for (const xml::Element& element : root->children) {
        if (element.name != "emailProvider") {
            continue;
        }
        Provider provider;
        for (const xml::Element& child : element.children) {
            const std::string_view name = child.name;
            if (name != "incomingServer" && name != "outgoingServer") {
                continue;
            }
            auto server = read_server(child);
            // One malformed server discards the providers already read too, so the caller gets
            // either the complete list or nothing.
            if (!server) {
                return std::nullopt;
            }
            (name == "incomingServer" ? provider.incoming : provider.outgoing)
                .push_back(std::move(*server));
        }
        providers.push_back(std::move(provider));
    }
    if (providers.empty()) {
        return std::nullopt;
    }
    return providers;
}

// Scans the input once and does not look again at inserted text, so a replacement containing the
// pattern cannot loop. The pattern must not be empty: it would match at the same position forever.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t hit = text.find(from, pos);
        if (hit == std::string::npos) {
            out.append(text, pos, std::string::npos);
            return out;
        }
        out.append(text, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
}

std::string substitute(const std::string& username, std::string_view address) {
    const std::size_t at = address.rfind('@');
    std::string out = replace_all(username, "%EMAILADDRESS%", address);
    out = replace_all(std::move(out), "%EMAILLOCALPART%", address.substr(0, at));
    return replace_all(std::move(out), "%EMAILDOMAIN%", address.substr(at + 1));
}

// The best server of `servers` by the rank (lower first), earlier on ties.
template <class Rank>
const Server* choose(const std::vector<Server>& servers, Rank rank) {
    const Server* best = nullptr;
    int best_rank = 0;
    for (const Server& server : servers) {
        const int r = rank(server);
        // A negative rank means the server is not eligible at all. If that holds for every server,
        // or the list is empty, the result is null.
        if (r < 0) {
            continue;
        }
        // The strict comparison keeps the earlier server on equal ranks, which preserves the
        // provider's own order of preference. The pointer refers into the caller's vector and
        // lives only as long as that does.
        if (best == nullptr || r < best_rank) {
            best = &server;
            best_rank = r;
        }
    }
    return best;
}

}  // namespace

// Returns the domain as a view into the argument, so the address must outlive the result. Exactly
// one at sign is allowed, with something before it.
std::optional<std::string_view> split_email_address(std::string_view address) {
    const std::size_t at = address.rfind('@');
    if (at == std::string_view::npos || at == 0) {
        return std::nullopt;
    }
    if (address.substr(0, at).find('@') != std::string_view::npos || address.size() > 320 ||
        text::has_control_or_space(address)) {
        return std::nullopt;
    }
    const std::string_view domain = address.substr(at + 1);
    if (!net::is_valid_host_name(domain)) {
        return std::nullopt;
    }
    return domain;
}

std::optional<std::string> autoconfig_server_url(std::string_view protocol, const Server& server) {
    std::string scheme(protocol);
    if (server.socket_type == "STARTTLS") {
        scheme += "+starttls";
    } else if (server.socket_type == "SSL") {
        scheme += "s";
    } else {
        return std::nullopt;
    }
    if (server.port == 0 || server.hostname.empty() || server.hostname.size() > 253 ||
        !net::is_valid_host_name(server.hostname)) {
        return std::nullopt;
    }
    auto url =
        net::Url::parse(scheme + "://" + server.hostname + ":" + std::to_string(server.port));
    if (!url) {
        return std::nullopt;
    }
    // The parsed form may end in a slash for the empty path; it is removed so that the endpoint
    // ends with the port.
    std::string href = url->href();
    while (!href.empty() && href.back() == '/') {
        href.pop_back();
    }
    return href;
}

std::optional<DiscoveredSettings> parse_autoconfig_xml(std::string_view address,
                                                       std::string_view document,
                                                       std::optional<AccountKind> wanted) {
    // Documents with a DTD or entity declarations are refused before the XML parser sees them,
    // which rules out entity expansion. The search covers the raw text, so the same characters
    // inside a comment also cause refusal.
    if (document.size() > kAutoconfigDocumentLimit ||
        document.find("<!DOCTYPE") != std::string_view::npos ||
        document.find("<!ENTITY") != std::string_view::npos) {
        return std::nullopt;
    }
    if (!split_email_address(address)) {
        return std::nullopt;
    }
    auto providers = read_document(document);
    if (!providers) {
        return std::nullopt;
    }
    // Without a wanted kind both protocols are admitted and the ranking below decides between
    // them.
    const auto admits = [&](std::string_view type) {
        if (!wanted)
            return type == "imap" || type == "pop3";
        if (*wanted == AccountKind::Imap)
            return type == "imap";
        return type == "pop3";
    };
    const auto tls_rank = [](const Server& s) { return s.socket_type == "SSL" ? 0 : 1; };
    for (const Provider& provider : *providers) {
        const Server* incoming = choose(provider.incoming, [&](const Server& s) {
            if (!admits(s.type) || !autoconfig_server_url(s.type, s))
                return -1;
            // The protocol outweighs the encryption type: imap over SSL ranks 0, imap with
            // STARTTLS 1, pop3 over SSL 2 and pop3 with STARTTLS 3.
            return (s.type == "imap" ? 0 : 2) + tls_rank(s);
        });
        if (incoming == nullptr) {
            continue;
        }
        const Server* outgoing = choose(provider.outgoing, [&](const Server& s) {
            if (s.type != "smtp" || !autoconfig_server_url("smtp", s))
                return -1;
            return tls_rank(s);
        });
        if (outgoing == nullptr) {
            continue;
        }
        const std::string in_user = substitute(incoming->username, address);
        const std::string out_user = substitute(outgoing->username, address);
        // The result has room for a single suggested username, so a provider whose incoming and
        // outgoing names differ after substitution cannot be represented and the next one is
        // tried.
        if (in_user.empty() || text::has_control(in_user) || in_user != out_user) {
            continue;
        }
        DiscoveredSettings result;
        auto& settings = result.settings;
        settings.kind = incoming->type == "imap" ? AccountKind::Imap : AccountKind::Pop3;
        settings.email = std::string(address);
        settings.display_name = std::string(address);
        settings.colour = std::string(kColour);
        settings.sync_window = contracts::model::SyncWindow::all();
        // Dereferencing is valid because the ranking excluded every server for which this same
        // call returns nothing.
        settings.endpoints[incoming->type + "_url"] =
            *autoconfig_server_url(incoming->type, *incoming);
        settings.endpoints["smtp_url"] = *autoconfig_server_url("smtp", *outgoing);
        result.suggested_username = in_user;
        return result;
    }
    return std::nullopt;
}

}  // namespace quillmere::imap::discovery
