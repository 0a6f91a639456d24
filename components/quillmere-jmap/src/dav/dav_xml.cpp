/*
 * Turns the XML body of a DAV reply into checked values. parse_dav_document builds an element tree
 * within fixed limits on elements and depth, and parse_multistatus walks that tree into one
 * DavResponse for each response element. Failures leave as protocol errors with fixed texts, so
 * nothing from the server's body gets into the texts written here.
 */
#include "dav/dav_xml.hpp"

#include "dav/dav_href.hpp"
#include "quillmere/contracts/support/utf8.hpp"
#include "wire/text_checks.hpp"

namespace quillmere::jmap::dav {

namespace {

namespace utf8 = contracts::support;

std::unexpected<ProviderError> xml_failure(std::string_view text) {
    return std::unexpected(ProviderError::protocol(text));
}

// The switch has no default label, so a compiler can point out a new error kind that has no text
// yet. Kinds without a text of their own leave the switch and share the general one.
std::string_view xml_error_text(const xml::Error& error) {
    switch (error.kind) {
        case xml::ErrorKind::Declaration:
            return "DAV DTDs are not permitted";
        case xml::ErrorKind::Entity:
            return "Invalid DAV entity";
        case xml::ErrorKind::Attribute:
            return "Invalid DAV attribute";
        case xml::ErrorKind::Namespace:
            return "Unknown DAV namespace";
        case xml::ErrorKind::Limits:
            return "DAV XML exceeds limits";
        case xml::ErrorKind::Document:
            return "Invalid DAV document";
        case xml::ErrorKind::Incomplete:
            return "Incomplete DAV XML";
        case xml::ErrorKind::Encoding:
        case xml::ErrorKind::Syntax:
        case xml::ErrorKind::Stopped:
            break;
    }
    return "Invalid DAV XML";
}

}  // namespace

// The first match wins when a property occurs twice. The pointer leads into properties and is
// valid only while that vector is left unchanged; null means the property is absent.
const DavElement* DavResponse::property(std::string_view ns, std::string_view local) const {
    for (const auto& p : properties)
        if (p.is(ns, local))
            return &p;
    return nullptr;
}

// Cuts whole code points from both ends and returns a view into the caller's text, so that text
// must outlive the result. Bytes that do not decode count as content and stop the cut.
std::string_view trim_dav_text(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto seq = utf8::decode_utf8_at(text, begin);
        if (!seq || !wire::is_white_space(seq->code_point))
            break;
        begin += seq->length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        // Steps back over continuation bytes to where the last character starts. For E3 80 80 at
        // the end, start moves from the last 80 to E3, and the decoded length of 3 then has to
        // reach end exactly.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        auto seq = utf8::decode_utf8_at(text, start);
        if (!seq || start + seq->length != end || !wire::is_white_space(seq->code_point))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

ProviderResult<DavElement> parse_dav_document(std::string_view body) {
    constexpr xml::Limits limits{.max_elements = kMaxXmlElements, .max_depth = kMaxXmlDepth};
    auto root = xml::parse_tree(body, limits);
    if (!root)
        return xml_failure(xml_error_text(root.error()));
    return std::move(*root);
}

ProviderResult<std::vector<DavResponse>> parse_multistatus(const net::Url& base,
                                                           std::string_view body) {
    auto root = parse_dav_document(body);
    if (!root)
        return std::unexpected(root.error());
    if (!root->is(kDavNamespace, "multistatus"))
        return xml_failure("Expected DAV multistatus");
    std::vector<DavResponse> out;
    for (const auto& response : root->children) {
        if (!response.is(kDavNamespace, "response"))
            continue;
        const auto* href = response.first_child(kDavNamespace, "href");
        // A response without an href fails the whole document, while an unusable propstat further
        // down is merely skipped.
        if (href == nullptr)
            return xml_failure("Missing DAV href");
        auto url = check_href(base, trim_dav_text(href->text));
        if (!url)
            return std::unexpected(url.error());
        DavResponse item;
        item.href = url->href();
        for (const auto& propstat : response.children) {
            if (!propstat.is(kDavNamespace, "propstat"))
                continue;
            const auto* status = propstat.first_child(kDavNamespace, "status");
            if (status == nullptr)
                continue;
            auto words = trim_dav_text(status->text);
            // The second word of the status line.
            auto skip_space = [](std::string_view s) {
                std::size_t i = 0;
                while (i < s.size() &&
                       (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
                    ++i;
                return s.substr(i);
            };
            // For "HTTP/1.1 200 OK" first_end is 8, rest becomes "200 OK" and code "200". A status
            // of one word has no code, and its propstat is skipped.
            const auto first_end = words.find_first_of(" \t\r\n");
            if (first_end == std::string_view::npos)
                continue;
            auto rest = skip_space(words.substr(first_end));
            const auto code = rest.substr(0, rest.find_first_of(" \t\r\n"));
            // Properties listed under another status, such as 404, were not delivered with a
            // value, so they must not appear among the found ones.
            if (code != "200")
                continue;
            const auto* prop = propstat.first_child(kDavNamespace, "prop");
            if (prop == nullptr)
                continue;
            for (const auto& p : prop->children)
                item.properties.push_back(p);
        }
        // A response with no usable propstat is still added, with its href and an empty property
        // list.
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace quillmere::jmap::dav
