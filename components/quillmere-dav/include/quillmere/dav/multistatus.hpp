#pragma once

// The multistatus reader: the only place DAV answers are parsed, over the strict XML reader.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/dav/connection.hpp"
#include "quillmere/xml/xml.hpp"

namespace quillmere::dav::lib {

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
    // The status code of a response-level status line ("404", "507"), if it has one.
    std::optional<std::string> status;

    // The first property of that identity, or null.
    const DavElement* property(std::string_view ns, std::string_view local) const;
};

// The document element of a whole DAV document (any root), with every check of the reader.
ProviderResult<DavElement> parse_dav_document(const DavProfile& profile, std::string_view body);

ProviderResult<std::vector<DavResponse>> parse_multistatus(const DavConnection& connection,
                                                           std::string_view body);

// Listings of collections (discovery's homes) leave out a response on another origin instead of
// refusing the whole answer; listings inside one collection refuse it.
enum class ForeignHrefs : std::uint8_t { Refuse, LeaveOut };

struct Multistatus {
    std::vector<DavResponse> responses;
    // The responses left out, each with its href as the server wrote it.
    std::vector<DavResponse> left_out;
    // The document's own sync-token (a sync-collection answer).
    std::optional<std::string> sync_token;
};

ProviderResult<Multistatus> read_multistatus(const DavConnection& connection, std::string_view body,
                                             ForeignHrefs foreign);

// Trims Unicode White_Space from both ends.
std::string_view trim_dav_text(std::string_view text);

// The trimmed text of the first direct child of that identity; none without one.
std::optional<std::string> child_text(const DavElement& element, std::string_view ns,
                                      std::string_view local);

// PROPFIND with `body` at `url`, redirects followed as discovery allows.
ProviderTask<Multistatus> propfind(ConnectionHandle connection, net::Url url, std::string depth,
                                   std::string body, ForeignHrefs foreign = ForeignHrefs::Refuse);

}  // namespace quillmere::dav::lib
