#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/graph/graph_provider.hpp"
#include "quillmere/graph/lib.hpp"

namespace quillmere::graph {
namespace {

using contracts::json::Value;

// The snapshot's state members from the first state read.
cp::ProviderResult<cp::FetchedMessage> snapshot_of(const Value& state) {
    cp::FetchedMessage out;
    auto categories = state.find("categories");
    if (categories == state.end() || !categories->is_array())
        return std::unexpected(lib::invalid_response_error());
    for (const Value& category : *categories) {
        if (!category.is_string())
            return std::unexpected(lib::invalid_response_error());
        out.keywords.push_back(category.get<std::string>());
    }
    auto received = state.find("receivedDateTime");
    if (received == state.end() || !received->is_string())
        return std::unexpected(lib::invalid_response_error());
    auto instant = contracts::json::parse_rfc3339(received->get_ref<const std::string&>());
    if (!instant)
        return std::unexpected(lib::invalid_response_error());
    out.received_at = *instant;
    auto read = state.find("isRead");
    auto draft = state.find("isDraft");
    if (read == state.end() || !read->is_boolean() || draft == state.end() || !draft->is_boolean())
        return std::unexpected(lib::invalid_response_error());
    out.flags.seen = read->get<bool>();
    out.flags.draft = draft->get<bool>();
    if (auto flag = state.find("flag"); flag != state.end() && flag->is_object()) {
        auto status = flag->find("flagStatus");
        out.flags.flagged = status != flag->end() && status->is_string() &&
                            status->get_ref<const std::string&>() == "flagged";
    }
    return out;
}

// JSON equality, member order aside.
bool same_state(const Value& a, const Value& b) {
    auto unordered = [](const Value& v) {
        return nlohmann::json::parse(
            v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    };
    return unordered(a) == unordered(b);
}

}  // namespace

ProviderTask<support::Bytes> GraphProvider::fetch_raw(RemoteRef message) {
    if (auto usable = lib::check_reference(*this, message); !usable)
        co_return std::unexpected(std::move(usable.error()));
    auto url = lib::endpoint_url(*this, {"me", "messages", message.remote_id, "$value"});
    if (!url)
        co_return std::unexpected(std::move(url.error()));
    auto body = co_await lib::send(*this, std::move(*url), lib::kRawMessageLimit, {},
                                   net::RequestScope::Item);
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    co_return support::Bytes(body->begin(), body->end());
}

ProviderTask<cp::FetchedMessage> GraphProvider::fetch_flags(RemoteRef message) {
    if (auto usable = lib::check_reference(*this, message); !usable)
        co_return std::unexpected(std::move(usable.error()));
    // A message that changes while it is read (its state differs on the two sides of the
    // content) is read again, a bounded number of times.
    constexpr int kReadAttempts = 5;
    for (int attempt = 1;; ++attempt) {
        auto before = co_await lib::message_url(*this, message.remote_id);
        if (!before)
            co_return std::unexpected(std::move(before.error()));
        auto raw = co_await fetch_raw(message);
        if (!raw)
            co_return std::unexpected(std::move(raw.error()));
        auto after = co_await lib::message_url(*this, message.remote_id);
        if (!after)
            co_return std::unexpected(std::move(after.error()));

        auto key_before = lib::json_str_field(*before, "changeKey");
        auto key_after = lib::json_str_field(*after, "changeKey");
        if (!key_before || !key_after)
            co_return std::unexpected(lib::invalid_response_error());
        // Read state, flag and categories change without a new change key: the whole state
        // must be the same on both sides of the content.
        if (*key_before != *key_after || !same_state(*before, *after)) {
            if (attempt == kReadAttempts)
                co_return std::unexpected(cp::ProviderError::conflict());
            continue;
        }

        auto snapshot = snapshot_of(*before);
        if (!snapshot)
            co_return std::unexpected(std::move(snapshot.error()));
        snapshot->raw = std::move(*raw);
        // The same change key on both sides of the content: the revision of these bytes.
        snapshot->revision = std::move(*key_before);
        co_return std::move(*snapshot);
    }
}

}  // namespace quillmere::graph
