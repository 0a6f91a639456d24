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
#include "quillmere/xml/xml.hpp"

namespace quillmere::jmap::dav {

using contracts::provider::ProviderError;
using contracts::provider::ProviderResult;

inline constexpr std::string_view kDavNamespace = "DAV:";
inline constexpr std::string_view kCalDavNamespace = "urn:ietf:params:xml:ns:caldav";
inline constexpr std::string_view kCardDavNamespace = "urn:ietf:params:xml:ns:carddav";
inline constexpr std::size_t kMaxXmlElements = 100'000;
inline constexpr std::size_t kMaxXmlDepth = 32;

using DavElement = xml::Element;

struct DavResponse {
    // Resolved, checked, absolute.
    std::string href;
    // Children of the prop of every propstat with status 200, in document order.
    std::vector<DavElement> properties;

    // The first property of that identity, or null.
    const DavElement* property(std::string_view ns, std::string_view local) const;
};

// The document element of a whole DAV document (any root), with every check of the reader.
ProviderResult<DavElement> parse_dav_document(std::string_view body);

ProviderResult<std::vector<DavResponse>> parse_multistatus(const net::Url& base,
                                                           std::string_view body);

// Trims Unicode White_Space from both ends.
std::string_view trim_dav_text(std::string_view text);

}  // namespace quillmere::jmap::dav
