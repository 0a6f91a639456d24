#pragma once

#include <memory>

#include "quillmere/contracts/provider/provider_task.hpp"
#include "quillmere/contracts/support/bytes.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/runtime/blocking_pool.hpp"

namespace quillmere::jmap::mail {

using Fingerprint = contracts::support::Digest;
using SharedBytes = std::shared_ptr<const contracts::support::Bytes>;

// The digest of the bytes, computed on the blocking pool; releases the bytes when done.
Fingerprint fingerprint_task(SharedBytes bytes);
// Protocol "Fingerprint worker stopped" when the job never delivered.
contracts::provider::ProviderTask<Fingerprint> spawn_fingerprint_worker(runtime::BlockingPool& pool,
                                                                        SharedBytes bytes);

// A small pool of the component for callers that were given none.
runtime::BlockingPool& default_fingerprint_pool();

}  // namespace quillmere::jmap::mail
