#pragma once

// What the message reads, imports and writes of the JMAP provider share: a message read whole
// and the digest of a stored message.

#include <string_view>
#include <vector>

#include "provider/jmap_provider.hpp"

namespace quillmere::jmap::provider {

// Arguments of awaited coroutine calls are built as named values first: GCC 12 mis-copies
// brace-initialised aggregates into a coroutine frame (the copy's string is later freed twice).

struct JmapProvider::StoredMessage {
    wire::WireEmail email;
    support::Bytes raw;
};

inline constexpr std::string_view kMessageType = "message/rfc822";

// The size and SHA-256 of a stored message, hashed as its bytes arrive (never held whole).
ProviderTask<transport::DownloadedDigest> stored_digest(SessionHandle session, std::string blob_id,
                                                        std::uint64_t size);

// What fetch_digest_and_headers answers for `email`, read with `hashed` as its bytes.
cp::DigestWithFolders digest_with_folders(const wire::WireEmail& email,
                                          const transport::DownloadedDigest& hashed,
                                          const std::vector<RemoteRef>& candidates,
                                          LocalId account);

}  // namespace quillmere::jmap::provider
