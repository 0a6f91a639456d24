#pragma once

// The small HTTP/1.1 server on this machine that receives the browser's redirect at the end of
// a sign-in. One component with two parameter sets: Google's redirect names 127.0.0.1,
// Microsoft's names localhost and the listener then holds [::1] on the same port as well, so a
// browser that tries ::1 first finds this listener and no other program. Connections are
// served one after another: each gets one request head (at most 8,192 bytes within 2 seconds),
// one fixed plain-text reply (within 1 second) and is closed. Anything but an acceptable
// callback of this attempt is answered 400 and listening goes on.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quillmere/core/core_error.hpp"
#include "quillmere/core/google_oauth/callback_query.hpp"
#include "quillmere/core/oauth/attempt_secrets.hpp"
#include "quillmere/core/oauth/clock.hpp"
#include "quillmere/os/secret.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::core::oauth {

using google_oauth::CallbackQuery;

inline constexpr std::size_t kMaxRequestHead = 8192;
inline constexpr std::size_t kReadChunk = 1024;
inline constexpr int kListenBacklog = 128;
inline constexpr std::chrono::seconds kRequestTime{2};
inline constexpr std::chrono::seconds kReplyTime{1};
inline constexpr std::string_view kInvalidCallbackBody = "Invalid sign-in callback.";

// What tells the two sign-ins' listeners apart.
struct CallbackParameters {
    std::string redirect_host;  // written in the redirect URI and expected in Host
    std::string path;
    std::string success_body;
    CallbackQuery (*query_check)(std::string_view url, std::string_view expected_state);
    bool hold_ipv6;          // also listen on [::1] at the same port
    CoreError bind_failure;  // the socket could not be bound
    CoreError invalid;       // port unreadable, redirect URI unparsable, accept failed
};

// "http://127.0.0.1:{port}/oauth/google/callback"
CallbackParameters google_callback();
// "http://localhost:{port}/microsoft-callback"
CallbackParameters microsoft_callback();

// 127.0.0.0/8 and exactly ::1.
bool is_loopback_peer(const boost::asio::ip::address& peer);

struct ListenerOptions {
    std::shared_ptr<MonotonicClock> clock = steady_clock();
    std::function<bool(const boost::asio::ip::address&)> peer_allowed = is_loopback_peer;
};

// The reply a connection gets: 200 with `success_body` for a callback, else 400.
std::string callback_reply(bool accepted, std::string_view success_body);

class LoopbackListener {
  public:
    // Binds 127.0.0.1 on a port the system chooses (and [::1] on it where the parameters ask
    // and IPv6 loopback exists; a port taken there gives a new pair, a few times).
    static std::expected<LoopbackListener, CoreError> bind(boost::asio::any_io_executor executor,
                                                           CallbackParameters parameters,
                                                           ListenerOptions options = {});

    LoopbackListener(LoopbackListener&&) noexcept;
    LoopbackListener& operator=(LoopbackListener&&) noexcept;
    ~LoopbackListener();

    std::uint16_t port() const;
    const std::string& redirect_uri() const;
    // Whether [::1] is held too.
    bool holds_ipv6() const;

    // Serves connections until one carries an acceptable callback of `expected_state`, then
    // closes the sockets and returns Code or Denied (never Invalid). An accept failure ends the
    // wait with the parameters' `invalid` error, and so does the listener's end while it waits.
    runtime::Task<std::expected<CallbackQuery, CoreError>> wait_for_callback(
        os::Secret expected_state);

    // Stops listening; pending connections are refused.
    void close();

  private:
    struct State;
    explicit LoopbackListener(std::unique_ptr<State> state);
    static runtime::Task<std::expected<CallbackQuery, CoreError>> wait_with(
        std::shared_ptr<State> state, os::Secret expected_state);
    // Shared with a wait in progress, which may still resume after the listener is gone.
    std::shared_ptr<State> state_;
};

// What an attempt holds before the browser opens: its secrets, then its bound listener.
struct SignInAttempt {
    AttemptSecrets secrets;
    LoopbackListener listener;
};

// Makes the secrets first, so a failing generator ends the attempt before anything is bound
// (with the parameters' `invalid` error); then binds the listener.
std::expected<SignInAttempt, CoreError> begin_attempt(boost::asio::any_io_executor executor,
                                                      CallbackParameters parameters,
                                                      const RandomSource& random = {},
                                                      ListenerOptions options = {});

}  // namespace quillmere::core::oauth

namespace quillmere::core::microsoft {

inline constexpr std::chrono::seconds kSignInWait{300};

// The wait for the Microsoft callback, bounded by a deadline 300 seconds from this call; none
// once the deadline has passed (the wait is then abandoned).
runtime::Task<std::optional<std::expected<google_oauth::CallbackQuery, CoreError>>>
sign_in_deadline(runtime::Task<std::expected<google_oauth::CallbackQuery, CoreError>> wait,
                 std::shared_ptr<oauth::MonotonicClock> clock = oauth::steady_clock());

}  // namespace quillmere::core::microsoft
