#include <set>

#include "quillmere/gmail/lib.hpp"
#include "quillmere/gmail/mail.hpp"

// What a migration learned of messages, carried from one run to the next: trusted only as far
// as the mailbox history since says nothing of them.

namespace quillmere::gmail::mail {

namespace {

using transport::GoogleApi;

constexpr std::string_view kKnownKey = "mail-known";
// The state store's bound on a value is 8 MiB: the record stays well inside it.
constexpr std::size_t kKnownBytes = 6 * 1024 * 1024;
constexpr std::size_t kLookPage = 500;
// More history than this since what is known: reading the messages again is cheaper.
constexpr std::size_t kLookPages = 20;

// The messages a history answer names; none when a record names one without its id, which
// cannot be told from one that names nothing.
std::optional<std::set<std::string>> named_by(const Json& answer) {
    std::set<std::string> named;
    for (const Json& record : lib::array_elements(answer, "history")) {
        for (const Json& message : lib::array_elements(record, "messages")) {
            auto id = lib::required_string_field(message, "id");
            if (!id)
                return std::nullopt;
            named.insert(std::move(*id));
        }
        for (const char* kind :
             {"messagesAdded", "labelsAdded", "labelsRemoved", "messagesDeleted"}) {
            for (const Json& change : lib::array_elements(record, kind)) {
                if (!change.is_object() || !change.contains("message"))
                    return std::nullopt;
                auto id = lib::required_string_field(change["message"], "id");
                if (!id)
                    return std::nullopt;
                named.insert(std::move(*id));
            }
        }
    }
    return named;
}

// The history since the oldest id anything is known through, page by page: what it names goes,
// the rest is vouched for through the history id it ends at. Anything it cannot tell (a history
// no longer kept, too long, unreadable, or a request that failed) leaves nothing known.
ProviderTask<void> look_at_history(const GmailProvider& provider) {
    const MetadataMemo& memo = provider.metadata_memo();
    const auto from = memo.known_from();
    if (!from)
        co_return ProviderResult<void>{};
    std::set<std::string> named;
    std::string token;
    std::string through;
    for (std::size_t pages = 0;; ++pages) {
        if (pages == kLookPages) {
            memo.forget_known();
            co_return ProviderResult<void>{};
        }
        std::vector<std::string> path{"history"};
        transport::QueryPairs query{{"startHistoryId", std::to_string(*from)},
                                    {"maxResults", std::to_string(kLookPage)}};
        if (!token.empty())
            query.emplace_back("pageToken", token);
        auto answer = co_await transport::send_request(provider.transport(), GoogleApi::Gmail,
                                                       "GET", std::move(path), std::move(query));
        if (!answer && answer.error().kind() == ProviderError::Kind::NotFound) {
            memo.forget_known();
            co_return ProviderResult<void>{};
        }
        // The transport has had its second look: the reads that follow tell instead, and no
        // later read waits for another look that may fail the same way.
        if (!answer) {
            memo.forget_known();
            co_return std::unexpected(std::move(answer.error()));
        }
        auto page = answer->is_object() ? named_by(*answer) : std::nullopt;
        if (!page) {
            memo.forget_known();
            co_return ProviderResult<void>{};
        }
        named.merge(*page);
        through = lib::string_field(*answer, "historyId");
        std::string next = lib::string_field(*answer, "nextPageToken");
        if (next.empty())
            break;
        if (next == token) {
            memo.forget_known();
            co_return ProviderResult<void>{};
        }
        token = std::move(next);
    }
    const auto ended = MetadataMemo::history_number(through);
    if (!ended || *ended < *from) {
        memo.forget_known();
        co_return ProviderResult<void>{};
    }
    memo.vouch(named, *from, *ended, provider.transport().clock().now());
    co_return ProviderResult<void>{};
}

}  // namespace

ProviderTask<void> carry_known(const GmailProvider& provider, const std::string& history) {
    const MetadataMemo& memo = provider.metadata_memo();
    const auto at = MetadataMemo::history_number(history);
    if (!at) {
        memo.forget_known();
        co_return ProviderResult<void>{};
    }
    auto permit = co_await transport::acquire_request_permit(provider.history_look());
    // An unreadable or missing record leaves nothing known: the messages are read.
    if (memo.take_load()) {
        auto stored = co_await provider.state_store().load(std::string(kKnownKey));
        if (stored && *stored)
            memo.load_known(**stored);
    }
    memo.note_history(*at);
    const auto from = memo.known_from();
    if (!from)
        co_return ProviderResult<void>{};
    // A history behind what is known is another mailbox's, or one restored: nothing of it holds.
    if (*from > *at) {
        memo.forget_known();
        co_return ProviderResult<void>{};
    }
    if (*from == *at) {
        memo.vouch({}, *at, *at, provider.transport().clock().now());
        co_return ProviderResult<void>{};
    }
    co_return co_await look_at_history(provider);
}

ProviderTask<void> keep_known(const GmailProvider& provider) {
    auto record = provider.metadata_memo().known_record(kKnownBytes);
    if (!record)
        co_return ProviderResult<void>{};
    co_return co_await provider.state_store().store(std::string(kKnownKey), std::move(*record));
}

ProviderTask<void> vouch_again(const GmailProvider& provider, const std::string& message_id) {
    auto permit = co_await transport::acquire_request_permit(provider.history_look());
    const auto now = provider.transport().clock().now();
    if (provider.metadata_memo().known_unchecked(message_id, now)) {
        co_return co_await look_at_history(provider);
    }
    co_return ProviderResult<void>{};
}

}  // namespace quillmere::gmail::mail
