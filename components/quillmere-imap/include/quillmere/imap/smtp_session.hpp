#pragma once

// The SMTP submission client: a signed-in session to one endpoint (implicit TLS, STARTTLS, or
// plain where the account allows it) and the connection test over an account's candidates.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quillmere/contracts/support/credentials.hpp"
#include "quillmere/imap/endpoint.hpp"
#include "quillmere/imap/transport.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::imap {

struct SmtpOptions {
    connection::TransportTimeouts transport{};
    // The client's time-out: the whole opening of a session, and each later command.
    std::chrono::milliseconds client{8'000};
    std::chrono::milliseconds attempt{8'000};  // one candidate of the connection test
    std::chrono::milliseconds quit{2'000};
    // The mechanisms tried, in this order, among those the server offers.
    std::vector<std::string> mechanisms{"PLAIN", "LOGIN", "DIGEST-MD5", "CRAM-MD5"};
    // The DIGEST-MD5 client nonce; drawn at random when absent.
    std::optional<std::string> digest_cnonce{};
};

struct SmtpReply {
    int code = 0;
    std::vector<std::string> lines;  // text after the code and separator
};

class SmtpSession {
  public:
    SmtpSession(SmtpSession&&) noexcept;
    SmtpSession& operator=(SmtpSession&&) noexcept;
    ~SmtpSession();

    // EHLO keywords of the signed-in session, upper case ("SIZE", "8BITMIME").
    const std::set<std::string>& extensions() const;
    // One command line (without CRLF) and its reply, under the client's time-out.
    runtime::Task<Result<SmtpReply>> command(std::string line);
    // Writes a prepared DATA body (stuffed and terminated) in blocks, each allowed `block` of
    // silence, then waits up to `termination` for the final reply; the client's time-out
    // applies again afterwards. A failure closes the session.
    runtime::Task<Result<SmtpReply>> send_data(std::string body, std::chrono::milliseconds block,
                                               std::chrono::milliseconds termination);
    // QUIT and its reply; the connection is closed whatever the outcome.
    runtime::Task<void> quit(std::chrono::milliseconds deadline);
    void close();

    struct Impl;
    explicit SmtpSession(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

// What the SMTP client reports, before it becomes a ProviderError.
enum class SmtpFailure : std::uint8_t {
    Certificate,  // the server's certificate was refused
    AuthFailed,   // a mechanism was refused and none succeeded
    NoMechanism,  // the server offers none of PLAIN, LOGIN, DIGEST-MD5, CRAM-MD5
    Temporary,    // the server answered sign-in with a transient (4xx) reply
    Unreachable,  // no server answered the connection
    ServerProof,  // DIGEST-MD5: the server's proof of the password was wrong or missing
    Refused,      // the server refused sign-in itself (554 to AUTH)
    Other,        // connection, TLS, replies, time-out
};

}  // namespace quillmere::imap

namespace quillmere::imap::connection {

ProviderError map_smtp_error(SmtpFailure failure);

runtime::Task<Result<SmtpSession>> open_smtp_session(MailEndpoint endpoint,
                                                     contracts::support::Credentials credentials,
                                                     SmtpOptions options = {});

// The first candidate of the account's SMTP settings at which a session signs in.
runtime::Task<Result<MailEndpoint>> test_connection(contracts::support::AccountSettings settings,
                                                    contracts::support::Credentials credentials,
                                                    SmtpOptions options = {});

}  // namespace quillmere::imap::connection

namespace quillmere::imap::lib {
Result<std::string> require_smtp_server(const std::optional<std::string>& smtp_url);
}

namespace quillmere::imap::mail {
using SmtpParameters = std::vector<std::pair<std::string, std::string>>;
void push_smtp_parameter(SmtpParameters& parameters, std::string keyword, std::string value);
}  // namespace quillmere::imap::mail
