/*
 * Keeps JSON checkpoints in the provider's state store, one record per scope, under tokens made
 * from the checkpoint's own content. Saving replaces the record with the new checkpoint and, if a
 * previous token is given, the one it names, so older tokens stop resolving. Loading checks the
 * token's form before it touches the store.
 */
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/gmail/lib.hpp"

namespace quillmere::gmail::lib {

namespace {

// 67 is the three characters of `g1:` plus the 64 hex digits of a SHA-256 digest.
bool token_form(std::string_view token) {
    if (token.size() != 67 || !token.starts_with("g1:"))
        return false;
    for (const char c : token.substr(3)) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return false;
    }
    return true;
}

}  // namespace

std::string checkpoint_key(std::string_view scope) {
    return "checkpoints:" +
           contracts::support::hex_encode_digest(contracts::support::sha256(scope));
}

ProviderTask<std::optional<Json>> load_checkpoint(const GmailProvider& provider, std::string scope,
                                                  std::optional<std::string> token) {
    // No token is a success without a checkpoint, unlike a token that is not found, which is an
    // error.
    if (!token)
        co_return std::optional<Json>();
    if (!token_form(*token))
        co_return std::unexpected(ProviderError::protocol(kInvalidCheckpoint));
    auto record = co_await provider.state_store().load(checkpoint_key(scope));
    if (!record)
        co_return std::unexpected(std::move(record.error()));
    if (!*record || !(*record)->is_object())
        co_return std::unexpected(ProviderError::protocol(kCheckpointMissing));
    const auto member = (*record)->find(*token);
    if (member == (*record)->end())
        co_return std::unexpected(ProviderError::protocol(kCheckpointMissing));
    co_return std::optional<Json>(*member);
}

ProviderTask<std::string> save_checkpoint(const GmailProvider& provider, std::string scope,
                                          Json checkpoint,
                                          std::optional<std::string> previous_token) {
    std::string text;
    try {
        // Sorted members make equal content give equal text, and so the same token, whatever order
        // the members were added in.
        text = contracts::json::to_text(checkpoint, contracts::json::MemberOrder::Sorted);
    } catch (const std::exception&) {
        co_return std::unexpected(ProviderError::protocol(kInvalidCheckpoint));
    }
    std::string token =
        "g1:" + contracts::support::hex_encode_digest(contracts::support::sha256(text));
    Json record = Json::object();
    if (previous_token) {
        auto previous = co_await load_checkpoint(provider, scope, previous_token);
        if (!previous)
            co_return std::unexpected(std::move(previous.error()));
        // The inner optional is set here, because loading with a token answers either a checkpoint
        // or an error. An unknown previous token has thus already ended the save, before anything
        // is stored.
        record[*previous_token] = std::move(**previous);
    }
    record[token] = std::move(checkpoint);
    auto stored = co_await provider.state_store().store(checkpoint_key(scope), std::move(record));
    if (!stored)
        co_return std::unexpected(std::move(stored.error()));
    co_return token;
}

}  // namespace quillmere::gmail::lib
