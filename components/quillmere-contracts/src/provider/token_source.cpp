/*
 * Hands out a copy of one stored token on each request; discarding a token changes nothing.
 */
#include "quillmere/contracts/provider/token_source.hpp"

namespace quillmere::contracts::provider {

ProviderTask<std::string> FixedTokenSource::access_token() {
    co_return token_;
}

runtime::Task<void> FixedTokenSource::discard_token(std::string) {
    co_return;
}

}  // namespace quillmere::contracts::provider
