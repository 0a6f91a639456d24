#pragma once

// The multistatus reader: the only place DAV answers are parsed. Bounded (elements, depth),
// refuses document type declarations, resolves references and namespace prefixes itself.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/contracts/provider/provider_task.hpp"
#include "quillmere/net/http.hpp"
#include "quillmere/net/url.hpp"

namespace pugi {
class xml_node;
}

namespace quillmere::jmap::dav {

using contracts::provider::ProviderError;
using contracts::provider::ProviderResult;

inline constexpr std::string_view kDavNamespace = "DAV:";
inline constexpr std::string_view kCalDavNamespace = "urn:ietf:params:xml:ns:caldav";
inline constexpr std::string_view kCardDavNamespace = "urn:ietf:params:xml:ns:carddav";
inline constexpr std::size_t kMaxXmlElements = 100'000;
inline constexpr std::size_t kMaxXmlDepth = 32;

struct DavElement {
    // Bound namespace name; empty for an unprefixed name with no default namespace in scope.
    std::string namespace_name;
    std::string name;
    // All character data directly inside, concatenated, references resolved.
    std::string text;
    // As written (prefix and namespace declarations included), values unescaped.
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<DavElement> children;

    bool is(std::string_view ns, std::string_view local) const {
        return namespace_name == ns && name == local;
    }
    const DavElement* first_child(std::string_view ns, std::string_view local) const;
    // This element's descendants (not itself) hold one of that identity.
    bool holds(std::string_view ns, std::string_view local) const;
};

struct DavResponse {
    // Resolved, checked, absolute.
    std::string href;
    // Children of the prop of every propstat with status 200, in document order.
    std::vector<DavElement> properties;

    // The first property of that identity, or null.
    const DavElement* property(std::string_view ns, std::string_view local) const;
};

// Attributes of a start tag with references resolved; "Invalid DAV attribute" otherwise.
ProviderResult<std::vector<std::pair<std::string, std::string>>> attribute_value(
    const pugi::xml_node& tag);

// The document element of a whole DAV document (any root), with every check of the reader.
ProviderResult<DavElement> parse_dav_document(std::string_view body);

ProviderResult<std::vector<DavResponse>> parse_multistatus(const net::Url& base,
                                                           std::string_view body);

// Trims Unicode White_Space from both ends.
std::string_view trim_dav_text(std::string_view text);

}  // namespace quillmere::jmap::dav
