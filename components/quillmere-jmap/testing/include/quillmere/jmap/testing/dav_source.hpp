#pragma once

// For tests that migrate from a DAV server without JMAP (Radicale): an account provider whose
// contacts and tasks are the Tarvexo kind's DAV code on a session made for `origin`. connect()
// makes that session with the given credentials and discovers the collections.

#include <string>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/model/account_kind.hpp"
#include "quillmere/contracts/provider/account_provider.hpp"

namespace quillmere::jmap::testing {

contracts::provider::ProviderHandle make_dav_source(contracts::identity::LocalId account_id,
                                                    contracts::model::AccountKind kind,
                                                    std::string origin);

}  // namespace quillmere::jmap::testing
