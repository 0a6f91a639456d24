/*
 * Reads multistatus answers into responses whose hrefs are resolved against the connection's base
 * URL and whose properties are those reported with status 200. propfind sends a request and gives
 * the body to read_multistatus; parse_multistatus is the strict form for callers that accept no
 * foreign href. Later code compares hrefs as plain text, which works because they all take their
 * form here.
 */
#include "quillmere/dav/multistatus.hpp"

#include "quillmere/contracts/support/utf8.hpp"

namespace quillmere::dav::lib {

namespace {

namespace utf8 = contracts::support;

std::unexpected<ProviderError> xml_failure(std::string_view text) {
    return std::unexpected(ProviderError::protocol(text));
}

std::string_view xml_error_text(const DavProfile& profile, const xml::Error& error) {
    // There is no default case, so a compiler can point out a kind added later. Encoding, Syntax
    // and Stopped share the general text below.
    switch (error.kind) {
        case xml::ErrorKind::Declaration:
            return profile.xml_declaration;
        case xml::ErrorKind::Entity:
            return profile.xml_entity;
        case xml::ErrorKind::Attribute:
            return "Invalid DAV attribute";
        case xml::ErrorKind::Namespace:
            return profile.xml_namespace;
        case xml::ErrorKind::Limits:
            return "DAV XML exceeds limits";
        case xml::ErrorKind::Document:
            return profile.xml_document;
        case xml::ErrorKind::Incomplete:
            return profile.xml_incomplete;
        case xml::ErrorKind::Encoding:
        case xml::ErrorKind::Syntax:
        case xml::ErrorKind::Stopped:
            break;
    }
    return "Invalid DAV XML";
}

// The code points with Unicode's White_Space property, so a no-break space (0xA0) or an
// ideographic space (0x3000) is trimmed like a blank.
bool is_white_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The second word of a status line, or empty.
std::string_view status_code(std::string_view line) {
    // For "HTTP/1.1 200 OK" the first word ends at 8, the rest after its blanks is "200 OK", and
    // the result is "200".
    const auto first_end = line.find_first_of(" \t\r\n");
    if (first_end == std::string_view::npos)
        return {};
    auto rest = line.substr(first_end);
    // When only blanks follow, the search returns npos; min turns that into the full length and
    // leaves an empty view.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t\r\n"), rest.size()));
    return rest.substr(0, rest.find_first_of(" \t\r\n"));
}

}  // namespace

// The first match wins. The pointer leads into properties and is valid only while that vector is
// unchanged.
const DavElement* DavResponse::property(std::string_view ns, std::string_view local) const {
    for (const auto& p : properties)
        if (p.is(ns, local))
            return &p;
    return nullptr;
}

// Works on whole code points from both ends and returns a view into text, so the caller's string
// must outlive the result. A malformed sequence stops the trimming and is kept.
std::string_view trim_dav_text(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto seq = utf8::decode_utf8_at(text, begin);
        if (!seq || !is_white_space(seq->code_point))
            break;
        begin += seq->length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        // Steps back over continuation bytes (10xxxxxx) to the lead byte. For "x" followed by 0xC2
        // 0xA0, start goes from 2 to 1, the pair decodes as a no-break space, and end becomes 1.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        auto seq = utf8::decode_utf8_at(text, start);
        // The length must reach exactly to end, otherwise stray continuation bytes would be cut
        // off along with the character before them.
        if (!seq || start + seq->length != end || !is_white_space(seq->code_point))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// No such child gives none, while a child without text gives an empty string; sync_tags checks its
// token for both.
std::optional<std::string> child_text(const DavElement& element, std::string_view ns,
                                      std::string_view local) {
    const auto* child = element.first_child(ns, local);
    if (child == nullptr)
        return std::nullopt;
    return std::string(trim_dav_text(child->text));
}

ProviderResult<DavElement> parse_dav_document(const DavProfile& profile, std::string_view body) {
    constexpr xml::Limits limits{.max_elements = kMaxXmlElements, .max_depth = kMaxXmlDepth};
    auto root = xml::parse_tree(body, limits);
    if (!root)
        return xml_failure(xml_error_text(profile, root.error()));
    return std::move(*root);
}

ProviderResult<std::vector<DavResponse>> parse_multistatus(const DavConnection& connection,
                                                           std::string_view body) {
    auto read = read_multistatus(connection, body, ForeignHrefs::Refuse);
    if (!read)
        return std::unexpected(read.error());
    // Under Refuse nothing is ever put in left_out, so the responses are the whole listing; the
    // sync token is dropped.
    return std::move(read->responses);
}

ProviderResult<Multistatus> read_multistatus(const DavConnection& connection, std::string_view body,
                                             ForeignHrefs foreign) {
    const auto& profile = *connection.profile;
    auto root = parse_dav_document(profile, body);
    if (!root)
        return std::unexpected(root.error());
    if (!root->is(kDavNamespace, "multistatus"))
        return xml_failure("Expected DAV multistatus");
    Multistatus out;
    for (const auto& response : root->children) {
        if (!response.is(kDavNamespace, "response"))
            continue;
        auto href = child_text(response, kDavNamespace, "href");
        if (!href)
            return xml_failure(profile.missing_href);
        DavResponse item;
        // Present when the server answers for the resource as a whole, such as "404" for a removed
        // member or "507" for a cut listing. Otherwise status stays empty.
        if (auto line = child_text(response, kDavNamespace, "status"))
            item.status = std::string(status_code(*line));
        for (const auto& propstat : response.children) {
            if (!propstat.is(kDavNamespace, "propstat"))
                continue;
            auto words = child_text(propstat, kDavNamespace, "status");
            // Properties the server could not give come as empty elements under another status.
            // Kept, they would make property() find a blank getetag instead of none.
            if (!words || status_code(*words) != "200")
                continue;
            const auto* prop = propstat.first_child(kDavNamespace, "prop");
            if (prop == nullptr)
                continue;
            for (const auto& p : prop->children)
                item.properties.push_back(p);
        }
        // Done after the properties are gathered, because discovery needs them to tell which
        // left-out items are collections.
        auto url = validate_url(profile, connection.base_url, *href);
        if (!url) {
            const auto* p = url.error().get_if<ProviderError::Protocol>();
            // Only untrusted_url may be left out. An href that cannot be parsed fails the whole
            // answer in both modes.
            if (foreign == ForeignHrefs::LeaveOut && p != nullptr &&
                p->text == profile.untrusted_url) {
                // Left as the server wrote it, since there is no accepted URL to take its form
                // from.
                item.href = std::string(*href);
                out.left_out.push_back(std::move(item));
                continue;
            }
            return std::unexpected(url.error());
        }
        item.href = url->href();
        out.responses.push_back(std::move(item));
    }
    out.sync_token = child_text(*root, kDavNamespace, "sync-token");
    return out;
}

ProviderTask<Multistatus> propfind(ConnectionHandle connection, net::Url url, std::string depth,
                                   std::string body, ForeignHrefs foreign) {
    DavRequest request;
    request.method = "PROPFIND";
    request.url = std::move(url);
    request.headers = {{"Depth", std::move(depth)},
                       {"Content-Type", std::string(connection->profile->xml_content_type)}};
    request.body = std::move(body);
    // Discovery has its own redirect allowance, apart from the one for reports, reads and writes.
    request.redirects = connection->profile->discovery_redirects;
    auto response = co_await send(connection, std::move(request));
    if (!response)
        co_return std::unexpected(response.error());
    auto text = read_response(*connection, *response);
    if (!text)
        co_return std::unexpected(text.error());
    co_return read_multistatus(*connection, *text, foreign);
}

}  // namespace quillmere::dav::lib
