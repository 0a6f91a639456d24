#pragma once

#include <optional>
#include <string>

#include "quillmere/contracts/identity/local_id.hpp"

namespace quillmere::contracts::identity {

// A server object's reference: the local account it belongs to, the provider's own identifier
// (any text, the empty text included) and the provider's revision marker when it has one. Only
// the provider that produced `remote_rev` interprets it.
struct RemoteRef {
    LocalId account_id;
    std::string remote_id{};
    std::optional<std::string> remote_rev{};

    // Member-wise equality, revision included.
    friend bool operator==(const RemoteRef&, const RemoteRef&) = default;
};

// The comparison the interfaces use: same account and same remote identifier; revisions are
// ignored.
inline bool same_object(const RemoteRef& a, const RemoteRef& b) {
    return a.account_id == b.account_id && a.remote_id == b.remote_id;
}

}  // namespace quillmere::contracts::identity
