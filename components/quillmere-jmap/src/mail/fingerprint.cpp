/*
 * Hashes a shared byte buffer with SHA-256 on a blocking pool and hands the digest back to the
 * awaiting coroutine.
 */
#include "mail/fingerprint.hpp"

#include "quillmere/runtime/spawn_blocking.hpp"

namespace quillmere::jmap::mail {

Fingerprint fingerprint_task(SharedBytes bytes) {
    const auto digest = contracts::support::sha256(std::span<const std::uint8_t>(*bytes));
    // Drops only this reference; the buffer is freed here only if no other owner is left.
    bytes.reset();
    return digest;
}

contracts::provider::ProviderTask<Fingerprint> spawn_fingerprint_worker(runtime::BlockingPool& pool,
                                                                        SharedBytes bytes) {
    // A named job: GCC 12 destroys a capturing lambda temporary of an awaited call twice.
    auto job = [bytes = std::move(bytes)]() mutable { return fingerprint_task(std::move(bytes)); };
    auto result = co_await runtime::spawn_blocking(pool, std::move(job));
    if (!result)
        co_return std::unexpected(
            contracts::provider::ProviderError::protocol("Fingerprint worker stopped"));
    co_return *result;
}

runtime::BlockingPool& default_fingerprint_pool() {
    // Built on the first call, with thread-safe initialisation, then shared by later callers until
    // the program exits.
    static runtime::BlockingPool pool(2);
    return pool;
}

}  // namespace quillmere::jmap::mail
