#pragma once

// The access tokens of one Microsoft 365 account: refreshed from the grant in the keychain,
// checked against the account's user through Graph, cached in the core's token state. A
// refresh runs under the grant's own lock (the token state's per-grant lock), so two callers
// of one account make one refresh, while other accounts' requests go on meanwhile.

#include <boost/asio/any_io_executor.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "quillmere/contracts/provider/token_source.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/core/keychain/keychain.hpp"
#include "quillmere/core/microsoft/sign_in_config.hpp"
#include "quillmere/core/oauth/token_state.hpp"
#include "quillmere/runtime/blocking_pool.hpp"

namespace quillmere::core::microsoft {

namespace cp = contracts::provider;

inline constexpr std::string_view kAuthorizationUnavailable =
    "Microsoft authorization temporarily unavailable";

struct MicrosoftTokenSourceFields {
    std::string user_id;
    std::string client_id;
    std::string keychain_target;  // keychain_target(profile key, {client_id, user_id})
    std::shared_ptr<Keychain> keychain;
    std::shared_ptr<oauth::GoogleTokenState> token_state;  // the core's one token state
    runtime::BlockingPool* pool = nullptr;                 // outlives the source
    boost::asio::any_io_executor executor;
    std::shared_ptr<const MicrosoftConfiguration> configuration;
    SignInMode mode = SignInMode::ReadOnly;
};

class MicrosoftTokenSource final : public cp::TokenSource {
  public:
    explicit MicrosoftTokenSource(MicrosoftTokenSourceFields fields) : fields_(std::move(fields)) {}
    const MicrosoftTokenSourceFields& fields() const { return fields_; }

    cp::ProviderTask<std::string> access_token() override;
    runtime::Task<void> discard_token(std::string rejected) override;

  private:
    MicrosoftTokenSourceFields fields_;
};

// The token source's access_token: a cached token while it is fresh, else a refresh. Never
// retries; a temporary failure is Network kAuthorizationUnavailable, a refused grant Auth
// "Sign in required", another user's token Auth "Permission denied".
cp::ProviderTask<std::string> refresh_access_token(const MicrosoftTokenSourceFields& fields);

// Drops the cached token only when it is `rejected`.
void invalidate_cached_token(const MicrosoftTokenSourceFields& fields, std::string_view rejected);

// A CoreError of the credential store as the token source reports it: retryable is Network
// kAuthorizationUnavailable, anything else Auth "Sign in required".
template <class T>
cp::ProviderResult<T> authorization_unavailable_text(std::expected<T, CoreError> result) {
    if (result)
        return std::move(*result);
    if (result.error().retryable)
        return std::unexpected(cp::ProviderError::network(kAuthorizationUnavailable));
    return std::unexpected(cp::ProviderError::auth(cp::AuthKind::SignInRequired));
}

}  // namespace quillmere::core::microsoft
