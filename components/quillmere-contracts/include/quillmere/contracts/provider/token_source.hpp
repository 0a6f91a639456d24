#pragma once

// What a provider that signs its requests with OAuth bearer tokens is handed by the core: the
// source of its access tokens and, for providers that keep synchronisation state of their own,
// a per-account key and value store. Both are shared handles: the provider and every operation
// still running hold them.

#include <memory>
#include <optional>
#include <string>

#include "quillmere/contracts/provider/provider_task.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::contracts::provider {

// Tokens are secrets: implementations never log them or put them into an error text.
class TokenSource {
  public:
    virtual ~TokenSource() = default;

    // The bearer token to send now. Implementations never retry and never open a browser: a
    // temporary failure is Network, one that needs a new sign-in is Auth.
    virtual ProviderTask<std::string> access_token() = 0;

    // The service refused `rejected` (HTTP 401): forget it, but only when it is the token held
    // now, so that a newer one fetched meanwhile stays. Cannot fail.
    virtual runtime::Task<void> discard_token(std::string rejected) = 0;

  protected:
    TokenSource() = default;
    TokenSource(const TokenSource&) = delete;
    TokenSource& operator=(const TokenSource&) = delete;
};

// One token that never changes: access_token answers it, discard_token does nothing. A service
// that refuses it keeps refusing it.
class FixedTokenSource final : public TokenSource {
  public:
    explicit FixedTokenSource(std::string token) : token_(std::move(token)) {}
    ProviderTask<std::string> access_token() override;
    runtime::Task<void> discard_token(std::string rejected) override;

  private:
    std::string token_;
};

// Values kept per account under text keys, as JSON text.
class StateStore {
  public:
    virtual ~StateStore() = default;
    // None when nothing is stored under `key`.
    virtual ProviderTask<std::optional<std::string>> read_state(std::string key) = 0;
    // Stores `value_json`, replacing an earlier value.
    virtual ProviderTask<void> write_state(std::string key, std::string value_json) = 0;
    // Stores `value_json` only when nothing is stored under `key`; true when it was stored.
    virtual ProviderTask<bool> insert_state(std::string key, std::string value_json) = 0;

  protected:
    StateStore() = default;
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;
};

}  // namespace quillmere::contracts::provider
