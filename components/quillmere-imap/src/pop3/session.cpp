/*
 * Opens POP3 connections, signs in and exchanges commands, turning transport failures and server
 * answers into ProviderError values. connect_within puts one deadline around connect, which opens
 * the session and then sends USER and PASS. Later requests go through command or
 * multiline_command, and both get their lines from read_reply. The session's stream is the shared
 * state, and multiline_command changes its read timeout while an answer arrives. Replies carry no
 * tag, so an exchange must be finished before the next command is sent on the same session.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/contracts/support/char_classes.hpp"
#include "quillmere/imap/pop3_session.hpp"
#include "quillmere/runtime/timeout.hpp"
#include "text/deadline.hpp"
#include "text/text_rules.hpp"

namespace quillmere::imap::pop3 {

namespace {

constexpr std::string_view kInterrupted = "POP3 connection interrupted";
constexpr std::string_view kServerClosed = "POP3 server closed the connection";
constexpr std::string_view kCommandFailed = "POP3 command failed";
constexpr std::string_view kInvalidResponse = "Invalid POP3 response";
constexpr std::string_view kRefused = "POP3 server does not support the requested operation";
constexpr std::string_view kCommandTimedOut = "POP3 command timed out";
constexpr std::string_view kResponseTimedOut = "POP3 response timed out";
constexpr std::string_view kInvalidGreeting = "Invalid POP3 greeting";
constexpr std::string_view kDataBeforeTls = "Unexpected POP3 data before TLS upgrade";
constexpr std::string_view kInvalidTlsName = "Invalid POP3 TLS hostname";
constexpr std::string_view kStlsCertificate =
    "Check the POP3 hostname and certificate. Encryption was not disabled.";
constexpr std::string_view kStlsFailed = "POP3 TLS negotiation failed";
constexpr std::string_view kInvalidCredentials = "Enter a valid POP3 username and password";
constexpr std::string_view kSignInTimedOut = "POP3 sign-in timed out";
constexpr std::string_view kLongStatusLine =
    "POP3 server sent a status line longer than 8192 bytes";

// substr clamps the count to the text's length, so a text shorter than the prefix compares unequal
// instead of reading past its end.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

using contracts::support::has_control;

// What an -ERR to USER or PASS means, by its response code; "SYS/TEMP/X" is read as SYS/TEMP.
// The server's word for a passing condition is waited out and tried again under the back-off;
// a refusal of the secret asks the user, and so does an -ERR with any other code or none.
struct SignInRefusal {
    std::string_view code;
    // Only Throttled changes the outcome in refusal_of. The AUTH row ends in the same sign-in
    // request as a code the table does not list.
    ProviderError::Kind kind;  // Throttled or Auth
};
constexpr std::array<SignInRefusal, 4> kSignInRefusals = {{
    {"SYS/TEMP", ProviderError::Kind::Throttled},
    {"IN-USE", ProviderError::Kind::Throttled},
    {"LOGIN-DELAY", ProviderError::Kind::Throttled},
    {"AUTH", ProviderError::Kind::Auth},
}};
constexpr std::chrono::seconds kSignInRetryAfter{30};

// Only the server's code is upper-cased, so the table's names must be written in capitals. The
// name must end where the code ends or at a slash: "sys/temp/disk" matches SYS/TEMP, but
// "SYS/TEMPORARY" does not.
bool names_code(std::string_view code, std::string_view name) {
    return code.size() >= name.size() &&
           std::equal(name.begin(), name.end(), code.begin(),
                      [](char a, char b) { return a == contracts::support::ascii_upper(b); }) &&
           (code.size() == name.size() || code[name.size()] == '/');
}

// `rest`: what followed "-ERR", line end included.
ProviderError refusal_of(std::string_view rest) {
    while (rest.starts_with(' ')) {
        rest.remove_prefix(1);
    }
    // Stays empty when the answer has no complete bracketed code, and an empty code matches no
    // table row. For " [IN-USE] Mailbox locked" the code is IN-USE, and the result is a throttled
    // error with a 30 second wait.
    std::string_view code;
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        if (close != std::string_view::npos) {
            // The opening bracket is at index 0, so the code's length is one less than the index
            // of the closing one: in "[AUTH] no" the closing bracket is at 5 and the code has 4
            // characters. An unclosed bracket leaves the text whole, to be shown as the server's
            // words.
            code = rest.substr(1, close - 1);
            rest.remove_prefix(close + 1);
        }
    }
    const auto* found =
        std::find_if(kSignInRefusals.begin(), kSignInRefusals.end(),
                     [&](const SignInRefusal& r) { return names_code(code, r.code); });
    if (found != kSignInRefusals.end() && found->kind == ProviderError::Kind::Throttled) {
        return ProviderError::throttled(kSignInRetryAfter);
    }
    const std::string said = text::server_words(rest);
    const auto kind = contracts::provider::AuthKind::SignInRequired;
    // With no words left to quote, the plain sign-in error is used, so the user does not see a
    // sentence that ends after "answered:".
    if (said.empty()) {
        return ProviderError::auth(kind);
    }
    return ProviderError::auth(kind, fmt::format("{}. The POP3 server answered: {}",
                                                 contracts::provider::auth_kind_text(kind), said));
}

// Turns a reply's first line into success or an error. The command's text is needed because the
// same -ERR means a sign-in refusal after USER or PASS and an unsupported operation after other
// commands.
Result<void> judge_status(std::string_view command_text, std::string_view line) {
    if (line.size() < 3) {
        return std::unexpected(ProviderError::protocol(kInvalidResponse));
    }
    if (starts_with(line, "+OK")) {
        return {};
    }
    if (line.size() > 3 && starts_with(line, "-ERR")) {
        // The space in each prefix limits the match to the verb followed by an argument. For other
        // commands the server's own words are dropped and a fixed text is returned.
        if (command_text.size() >= 5 &&
            (starts_with(command_text, "USER ") || starts_with(command_text, "PASS "))) {
            return std::unexpected(refusal_of(line.substr(4)));
        }
        return std::unexpected(ProviderError::protocol(kRefused));
    }
    return std::unexpected(ProviderError::protocol(kInvalidResponse));
}

// A status line: the greeting or a command's first reply line. One beyond its bound is a server
// fault, not a message too large.
runtime::Task<Result<std::string>> read_status_line(Pop3Session& session) {
    auto line = co_await read_reply(session, kStatusLineLimit);
    // read_reply builds its error from the limit it is given, so this equality picks out the
    // overlong line and lets network errors pass through unchanged.
    if (!line && line.error() == ProviderError::too_large(kStatusLineLimit)) {
        co_return std::unexpected(ProviderError::protocol(kLongStatusLine));
    }
    co_return line;
}

// The text is held by value because it is needed again after the reply arrives, to judge it. The
// error for a failed write has a fixed text, so a PASS command's secret does not end up in it.
runtime::Task<Result<void>> command_exchange(Pop3Session& session, std::string text) {
    auto written = co_await session.stream().write(text + "\r\n");
    if (!written) {
        co_return std::unexpected(ProviderError::network(kCommandFailed));
    }
    auto line = co_await read_status_line(session);
    if (!line) {
        co_return std::unexpected(line.error());
    }
    co_return judge_status(text, *line);
}

// The status line is read under the command deadline, then body lines are collected with their
// line ends until a line holding a single dot. A failure midway leaves the rest of the answer
// unread, so the session must not be used for another command after it.
runtime::Task<Result<contracts::support::Bytes>> multiline_exchange(Pop3Session& session,
                                                                    std::string text,
                                                                    std::size_t limit) {
    if (auto status = co_await command(session, text); !status) {
        co_return std::unexpected(status.error());
    }
    contracts::support::Bytes body;
    for (;;) {
        // Once the body has reached its limit nothing is left for data, but the closing dot line
        // still has to be read. The allowance therefore has a floor, and the size check below is
        // what holds the body to the limit.
        const std::size_t left = body.size() >= limit ? 0 : limit - body.size();
        auto line = co_await read_reply(session, std::max(left, kSmallestLineAllowance));
        if (!line) {
            co_return std::unexpected(line.error());
        }
        std::string_view data = *line;
        // The end must be tested before the dot is stripped: a message line that is a single dot
        // arrives as two dots and would otherwise end the body early.
        if (data == ".\r\n" || data == ".\n") {
            co_return body;
        }
        // The server doubles a dot that starts a line, so "..hidden" is stored as ".hidden".
        if (data.size() >= 2 && starts_with(data, "..")) {
            data.remove_prefix(1);
        }
        // Checked before the insert, so the body does not grow beyond the limit. A body of exactly
        // the limit is accepted.
        if (body.size() + data.size() > limit) {
            co_return std::unexpected(ProviderError::too_large(limit));
        }
        body.insert(body.end(), data.begin(), data.end());
    }
}

// Must run right after the +OK to STLS, before anything else is read or written. On an error the
// caller gives up the session instead of going on unencrypted.
runtime::Task<Result<void>> upgrade_after_stls(net::TlsStream& stream, std::string_view host) {
    // Bytes already in the buffer arrived in clear text before the handshake. Kept, they would
    // later be read as if they had come over the encrypted connection.
    if (stream.buffered() != 0) {
        co_return std::unexpected(ProviderError::protocol(kDataBeforeTls));
    }
    if (auto name = require_tls_hostname(host); !name) {
        co_return std::unexpected(name.error());
    }
    auto shaken = co_await stream.start_tls();
    if (!shaken) {
        // A certificate failure gets its own error because the user can act on it by checking the
        // hostname; other handshake failures count as network trouble.
        if (shaken.error().kind == net::NetErrorKind::Certificate) {
            co_return std::unexpected(ProviderError::tls(kStlsCertificate));
        }
        co_return std::unexpected(ProviderError::network(kStlsFailed));
    }
    co_return Result<void>{};
}

runtime::Task<Result<void>> sign_in(Pop3Session& session,
                                    const contracts::support::Credentials& credentials) {
    const auto* password = credentials.as_password();
    if (password == nullptr) {
        co_return std::unexpected(
            ProviderError::auth(contracts::provider::AuthKind::SignInRequired));
    }
    // A line break inside either value would end the command early and make the rest a second
    // command, so control characters are refused before anything is sent.
    if (password->username.empty() || password->password.empty() ||
        has_control(password->username) || has_control(password->password)) {
        co_return std::unexpected(ProviderError::protocol(kInvalidCredentials));
    }
    if (auto user = co_await command(session, "USER " + password->username); !user) {
        co_return user;
    }
    // PASS goes out only after USER was accepted, so a refused user name never puts the password
    // on the wire.
    co_return co_await command(session, "PASS " + password->password);
}

}  // namespace

// Reads one raw line, line end included, and translates the stream's error kinds. Only the
// overlong line becomes too_large; kinds not listed here are reported as an interrupted
// connection.
runtime::Task<Result<std::string>> read_reply(Pop3Session& session, std::size_t limit) {
    auto line = co_await session.stream().read_raw_line(limit);
    if (line) {
        co_return std::move(*line);
    }
    switch (line.error().kind) {
        case net::NetErrorKind::TooLarge:
            co_return std::unexpected(ProviderError::too_large(limit));
        case net::NetErrorKind::Closed:
            co_return std::unexpected(ProviderError::network(kServerClosed));
        case net::NetErrorKind::Timeout:
            co_return std::unexpected(ProviderError::network(kResponseTimedOut));
        default:
            co_return std::unexpected(ProviderError::network(kInterrupted));
    }
}

runtime::Task<Result<void>> command(Pop3Session& session, std::string_view text) {
    // Two results are nested here: the outer one is empty when the deadline passed, the inner one
    // is what the exchange returned. The text is copied into a string that the exchange owns.
    // After a timeout the reply may still arrive, so the next command could read it as its own.
    auto done = co_await text::within(command_exchange(session, std::string(text)),
                                      session.timeouts().command);
    if (!done) {
        co_return std::unexpected(ProviderError::network(kCommandTimedOut));
    }
    co_return std::move(*done);
}

// The multi-line deadline bounds each wait for the server, not the whole answer: a long answer
// that keeps arriving is never cut, a server that stops sending is.
runtime::Task<Result<contracts::support::Bytes>> multiline_command(Pop3Session& session,
                                                                   std::string text,
                                                                   std::size_t limit) {
    session.stream().set_io_timeout(session.timeouts().multiline);
    auto done = co_await multiline_exchange(session, std::move(text), limit);
    // Failures come back inside the result, so this line also runs after a failed answer. The
    // value is the one open_unauthenticated set, which puts the command deadlines back in charge.
    session.stream().set_io_timeout(session.timeouts().multiline + session.timeouts().sign_in);
    co_return done;
}

// The outcome of QUIT is ignored and the stream is closed either way. The quit deadline surrounds
// the command's own, so the shorter of the two ends the wait.
runtime::Task<void> quit(Pop3Session& session) {
    (void)co_await text::within(command(session, "QUIT"), session.timeouts().quit);
    session.stream().close();
}

Result<std::string> require_tls_hostname(std::string_view host) {
    if (!connection::valid_tls_server_name(host)) {
        return std::unexpected(ProviderError::protocol(kInvalidTlsName));
    }
    return std::string(host);
}

// Returns a session that has been greeted and, if the settings ask for it, encrypted, but not
// signed in. No credentials are passed in, so none can be sent from here.
runtime::Task<Result<Pop3Session>> open_unauthenticated(MailEndpoint endpoint,
                                                        Pop3Timeouts timeouts,
                                                        net::ResolverOptions resolver) {
    // The stream's own per-read deadline stays out of the way of the exchanges' deadlines.
    net::StreamOptions options;
    options.connect_timeout = timeouts.transport.connect;
    options.handshake_timeout = timeouts.transport.handshake;
    options.io_timeout = timeouts.multiline + timeouts.sign_in;
    options.resolver = std::move(resolver);
    auto stream = co_await connection::connect_tcp_with(endpoint.host, endpoint.port, options);
    if (!stream) {
        co_return std::unexpected(stream.error());
    }
    // With direct TLS the handshake comes before the greeting, because the server speaks only once
    // the connection is encrypted. With StartTls the greeting and STLS travel in clear text and
    // the handshake follows.
    if (endpoint.security == MailSecurity::Tls) {
        auto shaken = co_await connection::connect_tls(*stream, endpoint.host, timeouts.transport);
        if (!shaken) {
            co_return std::unexpected(shaken.error());
        }
    }
    Pop3Session session(std::move(*stream), timeouts);
    auto greeting = co_await read_status_line(session);
    if (!greeting) {
        co_return std::unexpected(greeting.error());
    }
    if (!starts_with(*greeting, "+OK")) {
        co_return std::unexpected(ProviderError::protocol(kInvalidGreeting));
    }
    if (endpoint.security == MailSecurity::StartTls) {
        // A server that refuses STLS ends the attempt here. Going on would let connect send the
        // password unencrypted.
        if (auto stls = co_await command(session, "STLS"); !stls) {
            co_return std::unexpected(stls.error());
        }
        if (auto upgraded = co_await upgrade_after_stls(session.stream(), endpoint.host);
            !upgraded) {
            co_return std::unexpected(upgraded.error());
        }
    }
    co_return std::move(session);
}

// Signs in only after open_unauthenticated has returned, so the security the settings ask for is
// in place before USER is sent. It has no overall deadline; connect_within adds that.
runtime::Task<Result<Pop3Session>> connect(Pop3ConnectionSettings settings, Pop3Timeouts timeouts) {
    auto session = co_await open_unauthenticated(settings.pop3, timeouts);
    if (!session) {
        co_return std::unexpected(session.error());
    }
    if (auto signed_in = co_await sign_in(*session, settings.credentials); !signed_in) {
        co_return std::unexpected(signed_in.error());
    }
    co_return std::move(*session);
}

runtime::Task<Result<Pop3Session>> connect_within(Pop3ConnectionSettings settings,
                                                  Pop3Timeouts timeouts) {
    // One deadline covers the connection, the handshake, the greeting and both sign-in commands
    // together. The shorter limits inside still apply, so one stalled step can fail earlier with
    // its own message.
    auto done = co_await text::within(connect(std::move(settings), timeouts), timeouts.sign_in);
    if (!done) {
        co_return std::unexpected(ProviderError::network(kSignInTimedOut));
    }
    co_return std::move(*done);
}

}  // namespace quillmere::imap::pop3
