#pragma once

// One signed-in POP3 connection (USER/PASS over implicit TLS, STLS or, where the account allows
// it, plain TCP) and the four exchanges every conversation is made of: one reply line, a command
// with a status line, a command with a multi-line answer, and QUIT. A session belongs to the one
// operation that opened it; it is never stored, pooled or shared, and after any failed exchange
// it is dropped without QUIT because its place in the reply stream is unknown.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quillmere/contracts/support/bytes.hpp"
#include "quillmere/contracts/support/credentials.hpp"
#include "quillmere/imap/endpoint.hpp"
#include "quillmere/imap/transport.hpp"
#include "quillmere/net/tls_stream.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::imap {

struct Pop3Timeouts {
    connection::TransportTimeouts transport{};
    std::chrono::milliseconds command{8'000};     // write, flush and the status line
    std::chrono::milliseconds multiline{30'000};  // longest silence inside a multi-line answer
    std::chrono::milliseconds quit{2'000};
    std::chrono::milliseconds sign_in{20'000};  // connect, greeting, STLS, USER, PASS
    // Reaching and signing in to one candidate while settings are validated.
    std::chrono::milliseconds validation_attempt{8'000};
};

// What every POP3 session and SMTP submission of one account is opened from. Holds the
// password: never logged, never written out.
struct Pop3ConnectionSettings {
    MailEndpoint pop3{};
    MailEndpoint smtp{};
    contracts::support::Credentials credentials{};
    // The account's address: the one envelope sender its submissions may use.
    std::string email{};
};

class Pop3Session {
  public:
    Pop3Session(net::TlsStream stream, Pop3Timeouts timeouts)
        : stream_(std::move(stream)), timeouts_(timeouts) {}
    Pop3Session(Pop3Session&&) noexcept = default;
    Pop3Session& operator=(Pop3Session&&) noexcept = default;

    net::TlsStream& stream() { return stream_; }
    const Pop3Timeouts& timeouts() const { return timeouts_; }

  private:
    net::TlsStream stream_;
    Pop3Timeouts timeouts_;
};

}  // namespace quillmere::imap

namespace quillmere::imap::pop3 {

inline constexpr std::size_t kStatusLineLimit = 8'192;
inline constexpr std::size_t kSmallestLineAllowance = 3;
inline constexpr std::size_t kListingLimit = 16'777'216;   // UIDL and LIST answers
inline constexpr std::size_t kHeaderLimit = 262'144;       // TOP n 0
inline constexpr std::size_t kMessageLimit = 104'857'600;  // RETR

// The next reply line with its line end as received. No deadline of its own.
runtime::Task<Result<std::string>> read_reply(Pop3Session& session, std::size_t limit);

// `text` and CR LF, then the status line; succeeds on "+OK". Under the command deadline.
runtime::Task<Result<void>> command(Pop3Session& session, std::string_view text);

// The answer's data lines, line ends as received, dot-unstuffed, without the status line and
// the terminating "." line. `limit` bounds the whole body. Each read waits at most the
// multi-line deadline.
runtime::Task<Result<contracts::support::Bytes>> multiline_command(Pop3Session& session,
                                                                   std::string text,
                                                                   std::size_t limit);

// Sends QUIT and waits at most the QUIT deadline; the outcome is ignored.
runtime::Task<void> quit(Pop3Session& session);

// Connection, greeting and STLS upgrade, without signing in: the set-up of `connect`, which the
// discovery probe shares. Names are looked up as `resolver` says. No deadline of its own.
runtime::Task<Result<Pop3Session>> open_unauthenticated(MailEndpoint endpoint,
                                                        Pop3Timeouts timeouts,
                                                        net::ResolverOptions resolver = {});

// A signed-in session. No deadline of its own: callers bound it with the sign-in deadline.
runtime::Task<Result<Pop3Session>> connect(Pop3ConnectionSettings settings, Pop3Timeouts timeouts);

// `connect` under the sign-in deadline ("POP3 sign-in timed out").
runtime::Task<Result<Pop3Session>> connect_within(Pop3ConnectionSettings settings,
                                                  Pop3Timeouts timeouts);

// The host as a TLS server name for the STLS upgrade.
Result<std::string> require_tls_hostname(std::string_view host);

}  // namespace quillmere::imap::pop3
