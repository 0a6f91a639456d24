#pragma once

// The multistatus reader of the account's DAV side: quillmere-dav's, with this side's texts.

#include <string_view>
#include <vector>

#include "quillmere/contracts/provider/provider_task.hpp"
#include "quillmere/dav/multistatus.hpp"
#include "quillmere/net/url.hpp"

namespace quillmere::jmap::dav {

using contracts::provider::ProviderError;
using contracts::provider::ProviderResult;

using ::quillmere::dav::lib::DavElement;
using ::quillmere::dav::lib::DavResponse;
using ::quillmere::dav::lib::kCalDavNamespace;
using ::quillmere::dav::lib::kCardDavNamespace;
using ::quillmere::dav::lib::kDavNamespace;
using ::quillmere::dav::lib::kMaxXmlDepth;
using ::quillmere::dav::lib::kMaxXmlElements;
using ::quillmere::dav::lib::trim_dav_text;

// The texts and redirect rules of DAV requests on the origin of the JMAP API.
extern const ::quillmere::dav::lib::DavProfile kJmapDavProfile;

// The document element of a whole DAV document (any root), with every check of the reader.
ProviderResult<DavElement> parse_dav_document(std::string_view body);

ProviderResult<std::vector<DavResponse>> parse_multistatus(const net::Url& base,
                                                           std::string_view body);

}  // namespace quillmere::jmap::dav
