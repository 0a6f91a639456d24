/*
 * Runs the operations of the shared double that do more than return a fixed refusal. Those that
 * log write their entry before they pick success or failure, so a failed call still appears in
 * calls(). The bodies are coroutines that start when awaited, so a task that is created and then
 * dropped leaves no trace in the log or the counters.
 */
#include "provider_doubles.hpp"

#include <fmt/format.h>

namespace quillmere::contracts::provider::testing {

namespace {

// Joins remote ids for a log entry: refs a and b give "a,b", and an empty list gives an empty
// string. Accounts and revisions are left out.
std::string ids(const std::vector<RemoteRef>& refs) {
    std::string out;
    for (const RemoteRef& r : refs) {
        if (!out.empty()) {
            out += ",";
        }
        out += r.remote_id;
    }
    return out;
}

}  // namespace

// The bare std::unexpected converts to an expected of whatever value type, so one helper serves
// operations with different results.
std::unexpected<ProviderError> stub() {
    return std::unexpected(ProviderError::unsupported("test double"));
}

ProviderTask<ConnectionInfo> DoubleBase::connect(support::Credentials credentials,
                                                 support::AccountSettings settings) {
    // Null when the credentials hold no password, which logs as "-". Only the username is logged,
    // not the password itself.
    const auto* password = credentials.as_password();
    log(fmt::format("connect:{}:{}", password ? password->username : "-", settings.email));
    if (connect_error) {
        co_return std::unexpected(*connect_error);
    }
    co_return ConnectionInfo{};
}

runtime::Task<CapabilitySet> DoubleBase::capabilities() {
    co_return CapabilitySet{};
}

ProviderTask<std::vector<MessageHeader>> DoubleBase::fetch_headers(
    RemoteRef folder, std::vector<RemoteRef> messages) {
    log(fmt::format("fetch_headers:{}:{}", folder.remote_id, ids(messages)));
    if (failing_folder == folder.remote_id) {
        co_return std::unexpected(ProviderError::network("headers"));
    }
    std::vector<MessageHeader> headers;
    // A folder outside the set yields an empty list as a success, not an error.
    if (holding.contains(folder.remote_id)) {
        for (const RemoteRef& message : messages) {
            MessageHeader header{.remote = message, .folder = folder};
            // The server's revision differs from the caller's: matching ignores revisions.
            header.remote.remote_rev = "server-rev";
            header.folder.remote_rev = "server-rev";
            headers.push_back(header);
            // A second header for the same folder must add nothing.
            headers.push_back(std::move(header));
        }
    }
    co_return headers;
}

ProviderTask<support::Bytes> DoubleBase::fetch_raw(RemoteRef message) {
    // Counted before the wait but logged after it, so a fetch abandoned while waiting raises
    // session_uses and adds no log entry.
    ++session_uses;
    if (raw_delay.count() > 0) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, raw_delay);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    log("fetch_raw:" + message.remote_id);
    co_return support::Bytes{'m'};
}

ProviderTask<void> DoubleBase::move_messages(std::vector<RemoteRef> messages, RemoteRef target) {
    log(fmt::format("move_messages:{}->{}", ids(messages), target.remote_id));
    co_return std::expected<void, ProviderError>();
}

ProviderTask<void> DoubleBase::delete_messages(std::vector<RemoteRef> messages) {
    log("delete_messages:" + ids(messages));
    if (messages.empty()) {
        co_return std::unexpected(ProviderError::not_found());
    }
    co_return std::expected<void, ProviderError>();
}

ProviderTask<FetchedMessage> DoubleBase::fetch_flags(RemoteRef message) {
    log("fetch_flags:" + message.remote_id);
    if (fetch_flags_error) {
        co_return std::unexpected(*fetch_flags_error);
    }
    co_return FetchedMessage{.raw = support::Bytes{'m'}, .flags = model::Flags{.seen = true}};
}

ProviderTask<std::string> DoubleBase::get_event(RemoteRef event) {
    ++session_uses;
    log("get_event:" + event.remote_id);
    co_return std::string("BEGIN:VCALENDAR");
}

}  // namespace quillmere::contracts::provider::testing
