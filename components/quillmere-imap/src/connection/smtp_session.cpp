/*
 * Carries an SMTP conversation from the TCP connection through TLS, greeting, EHLO and sign-in to
 * single commands, the message body and QUIT. The protocol is strictly one request, one reply, so
 * each step reads its whole reply before the next is sent; a reply left unread would be taken for
 * the answer to a later command. Inside, failures are SmtpFailure values, which map_smtp_error
 * turns into the errors users see. Once a session is handed out, a broken exchange closes it for
 * good. The connection test runs the same opening against each candidate endpoint in turn.
 */
#include "quillmere/imap/smtp_session.hpp"

#include <boost/asio/this_coro.hpp>

#include "connection/sasl.hpp"
#include "quillmere/contracts/support/base64.hpp"
#include "quillmere/runtime/timeout.hpp"
#include "text/deadline.hpp"

namespace quillmere::imap {

namespace {

// Together these limits bound how much a server can make the client hold for one reply.
constexpr std::size_t kMaxReplyLine = 4096;
constexpr std::size_t kMaxReplyLines = 256;

using SmtpStep = std::expected<SmtpReply, SmtpFailure>;

// Changes ASCII letters only, whatever the locale. Server keywords are compared in upper case.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Only 2xx counts. The intermediate 334 of a sign-in exchange is not success.
bool positive(const SmtpReply& r) {
    return r.code >= 200 && r.code < 300;
}

// A reply as the user may read it: its code and lines joined by spaces, printable ASCII only,
// at most 200 bytes.
std::string reply_text(const SmtpReply& r) {
    constexpr std::size_t kLongest = 200;
    std::string out = std::to_string(r.code);
    for (const std::string& line : r.lines) {
        out.push_back(' ');
        for (const char c : line)
            if (c >= 0x20 && c < 0x7F)
                out.push_back(c);
    }
    while (out.ends_with(' '))
        out.pop_back();
    // Only single-byte characters are left by now, so the cut cannot split one.
    if (out.size() > kLongest)
        out.resize(kLongest);
    return out;
}

}  // namespace

// State shared by the opening steps and the finished session. `extensions` and `mechanisms`
// describe the latest EHLO answer, in upper case.
struct SmtpSession::Impl {
    net::TlsStream stream;
    SmtpOptions options;
    std::set<std::string> extensions;
    std::set<std::string> mechanisms;
    // The server's own words when it refused sign-in (SmtpFailure::Refused).
    std::string refusal;
    // Goes from true to false once and is never set back; a closed session cannot be reopened.
    bool open = true;

    Impl(net::TlsStream s, SmtpOptions o) : stream(std::move(s)), options(std::move(o)) {}

    // May be called repeatedly. Failure paths, quit and the destructor all end here, and the
    // stream is closed just once.
    void shut() {
        if (open) {
            stream.close();
            open = false;
        }
    }

    // Collects lines until one has a space, or nothing, after its code. "250-host" followed by
    // "250 SIZE" gives code 250 with the lines "host" and "SIZE". Anything malformed ends in an
    // error, since the position in the conversation is then unknown.
    runtime::Task<SmtpStep> read_reply() {
        SmtpReply reply;
        while (true) {
            if (reply.lines.size() >= kMaxReplyLines) {
                co_return std::unexpected(SmtpFailure::Other);
            }
            auto line = co_await stream.read_line(kMaxReplyLine);
            if (!line || line->size() < 3) {
                co_return std::unexpected(SmtpFailure::Other);
            }
            int code = 0;
            for (int i = 0; i < 3; ++i) {
                const char c = (*line)[static_cast<std::size_t>(i)];
                if (c < '0' || c > '9')
                    co_return std::unexpected(SmtpFailure::Other);
                code = code * 10 + (c - '0');
            }
            // The lines of one reply must carry the same code; a change means that the replies no
            // longer match the commands.
            if (reply.code != 0 && reply.code != code) {
                co_return std::unexpected(SmtpFailure::Other);
            }
            reply.code = code;
            // A bare code such as "250" counts as a final line with empty text.
            const char separator = line->size() > 3 ? (*line)[3] : ' ';
            if (separator != ' ' && separator != '-') {
                co_return std::unexpected(SmtpFailure::Other);
            }
            reply.lines.push_back(line->size() > 4 ? line->substr(4) : std::string());
            if (separator == ' ') {
                co_return reply;
            }
        }
    }

    // Adds the line end itself, so `line` must not contain one. A refusal by the server is still a
    // reply and not an error here; callers look at the code.
    runtime::Task<SmtpStep> send(std::string line) {
        line += "\r\n";
        if (auto written = co_await stream.write(std::move(line)); !written) {
            co_return std::unexpected(SmtpFailure::Other);
        }
        co_return co_await read_reply();
    }

    runtime::Task<std::expected<void, SmtpFailure>> ehlo() {
        auto reply = co_await send("EHLO localhost");
        if (!reply || !positive(*reply)) {
            co_return std::unexpected(SmtpFailure::Other);
        }
        // An earlier answer must not linger: what was offered before TLS need not hold after it.
        extensions.clear();
        mechanisms.clear();
        // The first line is the server's greeting, not an extension.
        for (std::size_t i = 1; i < reply->lines.size(); ++i) {
            const std::string line = upper(reply->lines[i]);
            const std::size_t space = line.find(' ');
            const std::string keyword = line.substr(0, space);
            extensions.insert(keyword);
            if (keyword == "AUTH" && space != std::string::npos) {
                std::size_t pos = space + 1;
                // Splits the rest of the line at spaces. From "AUTH PLAIN LOGIN" it takes "PLAIN"
                // at position 5 and "LOGIN" at 11, where no further space is found and the rest of
                // the line is used. Doubled spaces give empty names, which are skipped.
                while (pos < line.size()) {
                    const std::size_t next = line.find(' ', pos);
                    const std::string mechanism = line.substr(pos, next - pos);
                    if (!mechanism.empty())
                        mechanisms.insert(mechanism);
                    if (next == std::string::npos)
                        break;
                    pos = next + 1;
                }
            }
        }
        co_return std::expected<void, SmtpFailure>{};
    }

    // A certificate failure is kept apart from other handshake failures, because it must reach the
    // user as such and must stop the connection test.
    runtime::Task<std::expected<void, SmtpFailure>> upgrade(std::string_view host) {
        if (!connection::valid_tls_server_name(host)) {
            co_return std::unexpected(SmtpFailure::Other);
        }
        auto shaken = co_await stream.start_tls();
        if (!shaken) {
            co_return std::unexpected(shaken.error().kind == net::NetErrorKind::Certificate
                                          ? SmtpFailure::Certificate
                                          : SmtpFailure::Other);
        }
        co_return std::expected<void, SmtpFailure>{};
    }

    // One mechanism's exchange: the final reply, or nothing when the mechanism could not be
    // carried out (the exchange was cancelled and nothing is remembered).
    runtime::Task<std::expected<std::optional<SmtpReply>, SmtpFailure>> try_mechanism(
        std::string_view mechanism, const std::string& user, const std::string& password,
        std::string_view host) {
        using Out = std::expected<std::optional<SmtpReply>, SmtpFailure>;
        const auto b64 = [](std::string_view s) { return contracts::support::base64_encode(s); };
        // Trailing "=" is removed before a decode that forbids padding, so challenges with and
        // without padding are both accepted.
        const auto unb64 = [](std::string_view s) {
            while (s.ends_with('='))
                s.remove_suffix(1);
            return contracts::support::base64_decode_text(
                s, {.padding = contracts::support::Base64Padding::Forbidden});
        };
        // These helper coroutines refer to locals of this frame, so each must be awaited before
        // the frame ends, as is done throughout.
        auto step = [&](std::string line) -> runtime::Task<SmtpStep> {
            co_return co_await send(line);
        };
        // "*" ends an exchange the client cannot or will not carry on; the server's answer to
        // it is read and the mechanism counts as not carried out.
        auto cancel = [&]() -> runtime::Task<Out> {
            auto reply = co_await step("*");
            if (!reply)
                co_return std::unexpected(reply.error());
            co_return Out(std::nullopt);
        };
        // The reply that should end the exchange: a further challenge there is unexpected, and
        // left unanswered it would take the next command for its answer.
        auto final_reply = [&](SmtpStep reply) -> runtime::Task<Out> {
            if (!reply)
                co_return std::unexpected(reply.error());
            if (reply->code == 334)
                co_return co_await cancel();
            co_return Out(*reply);
        };
        if (mechanism == "PLAIN") {
            std::string initial;
            // The first field, the identity to act as, stays empty. User "ann" with password "pw"
            // gives 7 bytes before encoding: zero, 3 letters, zero, 2 letters.
            initial += '\0';
            initial += user;
            initial += '\0';
            initial += password;
            auto reply = co_await step("AUTH PLAIN " + b64(initial));
            co_return co_await final_reply(std::move(reply));
        }
        // The prompts' texts are ignored and only code 334 matters: user name first, then
        // password. Any other code is already the server's verdict and is returned for
        // authenticate to judge.
        if (mechanism == "LOGIN") {
            auto reply = co_await step("AUTH LOGIN");
            if (!reply)
                co_return std::unexpected(reply.error());
            if (reply->code != 334)
                co_return Out(*reply);
            reply = co_await step(b64(user));
            if (!reply)
                co_return std::unexpected(reply.error());
            if (reply->code != 334)
                co_return Out(*reply);
            reply = co_await step(b64(password));
            co_return co_await final_reply(std::move(reply));
        }
        // Gives nothing when the reply is not a challenge or its first line is not valid base64;
        // the callers then cancel or fail.
        auto challenge_of = [&](const SmtpReply& r) {
            return r.code == 334 && !r.lines.empty() ? unb64(r.lines.front()) : std::nullopt;
        };
        if (mechanism == "CRAM-MD5") {
            auto reply = co_await step("AUTH CRAM-MD5");
            if (!reply)
                co_return std::unexpected(reply.error());
            if (reply->code != 334)
                co_return Out(*reply);
            auto challenge = challenge_of(*reply);
            if (!challenge)
                co_return co_await cancel();
            reply = co_await step(b64(detail::cram_md5_response(*challenge, user, password)));
            co_return co_await final_reply(std::move(reply));
        }
        if (mechanism == "DIGEST-MD5") {
            auto reply = co_await step("AUTH DIGEST-MD5");
            if (!reply)
                co_return std::unexpected(reply.error());
            if (reply->code != 334)
                co_return Out(*reply);
            auto challenge = challenge_of(*reply);
            // One value for the whole exchange: the response and the expected proof must be
            // computed from the same client nonce.
            const std::string cnonce = options.digest_cnonce.value_or(detail::random_cnonce());
            const std::string uri = "smtp/" + std::string(host);
            auto response =
                challenge ? detail::digest_md5_response(*challenge, user, password, uri, cnonce)
                          : std::nullopt;
            if (!response)
                co_return co_await cancel();
            reply = co_await step(b64(*response));
            if (!reply)
                co_return std::unexpected(reply.error());
            // The server proves that it knows the password too, before it may accept. One that
            // cannot, or accepts without proof, is not the server the account means: the
            // exchange is cancelled and sign-in fails.
            if (positive(*reply))
                co_return std::unexpected(SmtpFailure::ServerProof);
            // A refusal at this point, such as 535, goes back as the outcome, so it is classified
            // like that of the other mechanisms.
            if (reply->code != 334)
                co_return Out(*reply);
            auto proof = challenge_of(*reply);
            auto rspauth = proof ? detail::digest_md5_directive(*proof, "rspauth") : std::nullopt;
            // A missing proof and a wrong one are treated alike. `challenge` is certain to hold a
            // value here, since a response was made from it.
            if (!rspauth ||
                *rspauth != detail::digest_md5_rspauth(*challenge, user, password, uri, cnonce)) {
                // A failure while cancelling is reported in place of the proof failure. Either way
                // an error is returned, not an empty outcome, so authenticate stops and does not
                // offer the password to this server through another mechanism.
                auto cancelled = co_await cancel();
                if (!cancelled)
                    co_return cancelled;
                co_return std::unexpected(SmtpFailure::ServerProof);
            }
            // An empty line acknowledges the proof; only then does the server send its final
            // verdict.
            reply = co_await step("");
            co_return co_await final_reply(std::move(reply));
        }
        // An unknown name sends nothing, and the caller moves on to its next mechanism.
        co_return Out(std::nullopt);
    }

    // Tries the mechanisms in the order of the options, not the server's, and skips those the
    // server did not list. Names in the options must be in upper case to match. The reply code
    // decides whether to stop, go on or report a refusal.
    runtime::Task<std::expected<void, SmtpFailure>> authenticate(const std::string& user,
                                                                 const std::string& password,
                                                                 std::string_view host) {
        bool refused = false;
        for (const std::string& mechanism : options.mechanisms) {
            if (!mechanisms.contains(mechanism)) {
                continue;
            }
            auto outcome = co_await try_mechanism(mechanism, user, password, host);
            if (!outcome) {
                co_return std::unexpected(outcome.error());
            }
            // The exchange was cancelled or never begun, so the connection is still usable for the
            // next mechanism.
            if (!*outcome) {
                continue;
            }
            const int code = (*outcome)->code;
            if (positive(**outcome)) {
                co_return std::expected<void, SmtpFailure>{};
            }
            // A 4xx says nothing about the password; asking for it again would be wrong.
            if (code >= 400 && code < 500) {
                co_return std::unexpected(SmtpFailure::Temporary);
            }
            // The server turns the session away whatever the mechanism; its reply says why.
            if (code == 554) {
                refusal = reply_text(**outcome);
                co_return std::unexpected(SmtpFailure::Refused);
            }
            // Other codes, such as 504, concern the mechanism rather than the password; they leave
            // `refused` as it is.
            if (code != 535 && code != 534) {
                continue;
            }
            refused = true;
            // 535 rejects the credentials, so trying them again by other means is pointless. 534
            // rejects the mechanism as too weak, so a later one may still succeed.
            if (code == 535) {
                break;
            }
        }
        // One 534 is enough for a sign-in failure, even if later mechanisms end in 504. If no
        // mechanism was refused this way, the user learns that none was usable.
        co_return std::unexpected(refused ? SmtpFailure::AuthFailed : SmtpFailure::NoMechanism);
    }
};

SmtpSession::SmtpSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the class, because destroying the Impl behind the pointer needs its
// full definition.
SmtpSession::SmtpSession(SmtpSession&&) noexcept = default;
SmtpSession& SmtpSession::operator=(SmtpSession&&) noexcept = default;
SmtpSession::~SmtpSession() {
    // A session that was moved from holds no Impl. Its other methods must not be called, as they
    // use the pointer unchecked.
    if (impl_)
        impl_->shut();
}

// Keywords without their parameters, for instance "SIZE". The reference is valid only while the
// session's Impl lives.
const std::set<std::string>& SmtpSession::extensions() const {
    return impl_->extensions;
}

runtime::Task<Result<SmtpReply>> SmtpSession::command(std::string line) {
    // A line end inside the text would make two commands, and the second reply would then be taken
    // for the answer to the next command. Such a line is refused without being sent, and the
    // session stays open.
    if (!impl_->open || line.find_first_of("\r\n") != std::string::npos) {
        co_return std::unexpected(connection::map_smtp_error(SmtpFailure::Other));
    }
    auto reply = co_await impl_->send(std::move(line));
    // Only a failed write or an unusable reply gets here. A 4xx or 5xx reply is returned as a
    // result and leaves the session open.
    if (!reply) {
        impl_->shut();
        co_return std::unexpected(connection::map_smtp_error(reply.error()));
    }
    co_return std::move(*reply);
}

// Sends `body` as it stands, so line ends, doubled dots and the final "." line must already be in
// place. Each block has its own time limit, so a long message may take longer in total than
// `block`.
runtime::Task<Result<SmtpReply>> SmtpSession::send_data(std::string body,
                                                        std::chrono::milliseconds block,
                                                        std::chrono::milliseconds termination) {
    constexpr std::size_t kBlock = 64 * 1024;
    auto failed = [this] {
        impl_->shut();
        return std::unexpected(connection::map_smtp_error(SmtpFailure::Other));
    };
    if (!impl_->open) {
        co_return failed();
    }
    impl_->stream.set_io_timeout(block);
    // A body of 150,000 bytes goes out as two blocks of 65,536 and one of 18,928.
    for (std::size_t at = 0; at < body.size(); at += kBlock) {
        std::string piece = body.substr(at, kBlock);
        if (auto written = co_await impl_->stream.write(std::move(piece)); !written) {
            co_return failed();
        }
    }
    // The server may take long to accept a complete message, so its answer gets a separate limit.
    impl_->stream.set_io_timeout(termination);
    auto reply = co_await impl_->read_reply();
    // Restored before the result is looked at, so later commands run under the usual limit again.
    impl_->stream.set_io_timeout(impl_->options.client);
    if (!reply) {
        co_return failed();
    }
    co_return std::move(*reply);
}

// Asks politely, waits no longer than `deadline` for the answer and ignores it, because nothing
// depends on it any more. The stream is closed in any case.
runtime::Task<void> SmtpSession::quit(std::chrono::milliseconds deadline) {
    if (impl_->open) {
        (void)co_await runtime::with_timeout(impl_->send("QUIT"), deadline);
    }
    impl_->shut();
}

void SmtpSession::close() {
    impl_->shut();
}

}  // namespace quillmere::imap

namespace quillmere::imap::connection {

namespace {

constexpr std::string_view kSmtpCertificate =
    "Check the SMTP hostname and certificate. Encryption was not disabled.";
constexpr std::string_view kSmtpFailed =
    "SMTP connection failed. Check the hostname, encryption support and network connection.";
constexpr std::string_view kSmtpTemporary =
    "The SMTP server is temporarily unavailable; try again later";
constexpr std::string_view kSmtpSignInTimedOut = "SMTP sign-in timed out";
constexpr std::string_view kAttemptTimedOut = "Mail connection attempt timed out";
constexpr std::string_view kSmtpServerProof =
    "The SMTP server could not prove that it knows the password";
constexpr std::string_view kSmtpRefused = "The SMTP server refused sign-in";

// Takes the steps in the order SMTP requires and returns a session only after sign-in. Each
// failure after the connection goes through `fail`, which closes the stream first.
runtime::Task<Result<SmtpSession>> open_steps(MailEndpoint endpoint, std::string user,
                                              std::string password, SmtpOptions options) {
    using Out = Result<SmtpSession>;
    // The opening's own deadline must fire first; each read only backs it up.
    auto stream = co_await connect_tcp(endpoint.host, endpoint.port, options.transport,
                                       options.client + std::chrono::seconds(1));
    if (!stream) {
        co_return std::unexpected(map_smtp_error(SmtpFailure::Unreachable));
    }
    auto impl = std::make_unique<SmtpSession::Impl>(std::move(*stream), options);
    // For a refusal, the server's own words are added to the fixed text, since they may say what
    // the user has to change.
    auto fail = [&](SmtpFailure f) {
        impl->shut();
        if (f == SmtpFailure::Refused && !impl->refusal.empty())
            return Out(std::unexpected(
                ProviderError::auth(contracts::provider::AuthKind::PermissionDenied,
                                    std::string(kSmtpRefused) + ": " + impl->refusal)));
        return Out(std::unexpected(map_smtp_error(f)));
    };
    // With TLS from the start, the server sends its greeting only after the handshake.
    if (endpoint.security == MailSecurity::Tls) {
        if (auto up = co_await impl->upgrade(endpoint.host); !up)
            co_return fail(up.error());
    }
    // Must be read before EHLO is sent, or the greeting would be taken for the EHLO answer.
    auto greeting = co_await impl->read_reply();
    if (!greeting || !positive(*greeting))
        co_return fail(SmtpFailure::Other);
    if (auto hello = co_await impl->ehlo(); !hello)
        co_return fail(hello.error());
    if (endpoint.security == MailSecurity::StartTls) {
        // A server that does not offer STARTTLS ends the attempt; it never carries on unencrypted.
        if (!impl->extensions.contains("STARTTLS"))
            co_return fail(SmtpFailure::Other);
        auto ready = co_await impl->send("STARTTLS");
        if (!ready || !positive(*ready))
            co_return fail(SmtpFailure::Other);
        if (auto up = co_await impl->upgrade(endpoint.host); !up)
            co_return fail(up.error());
        // The first answer no longer counts under TLS. Many servers list their sign-in mechanisms
        // only now.
        if (auto hello = co_await impl->ehlo(); !hello)
            co_return fail(hello.error());
    }
    if (auto signed_in = co_await impl->authenticate(user, password, endpoint.host); !signed_in) {
        co_return fail(signed_in.error());
    }
    // Takes back the extra second given to the stream for the opening.
    impl->stream.set_io_timeout(options.client);
    co_return SmtpSession(std::move(impl));
}

}  // namespace

// The kind chosen here also steers test_connection: authentication, TLS and unsupported errors end
// the test, while network errors let it go on to the next candidate. A temporary refusal is a
// network error and therefore does not end it.
ProviderError map_smtp_error(SmtpFailure failure) {
    switch (failure) {
        case SmtpFailure::Certificate:
            return ProviderError::tls(kSmtpCertificate);
        case SmtpFailure::AuthFailed:
            return ProviderError::auth(contracts::provider::AuthKind::SignInRequired);
        case SmtpFailure::NoMechanism:
            return ProviderError::unsupported("SMTP server authentication method");
        case SmtpFailure::Temporary:
            return ProviderError::network(kSmtpTemporary);
        case SmtpFailure::Unreachable:
            return ProviderError::network(kServerUnreachable);
        case SmtpFailure::ServerProof:
            return ProviderError::auth(contracts::provider::AuthKind::SignInRequired,
                                       kSmtpServerProof);
        case SmtpFailure::Refused:
            return ProviderError::auth(contracts::provider::AuthKind::PermissionDenied,
                                       kSmtpRefused);
        case SmtpFailure::Other:
            break;
    }
    return ProviderError::network(kSmtpFailed);
}

runtime::Task<Result<SmtpSession>> open_smtp_session(MailEndpoint endpoint,
                                                     contracts::support::Credentials credentials,
                                                     SmtpOptions options) {
    // Points into `credentials`, which lives in this coroutine's frame until it ends. Credentials
    // of another kind are refused before any connection is made.
    const auto* pair = credentials.as_password();
    if (pair == nullptr) {
        co_return std::unexpected(
            ProviderError::auth(contracts::provider::AuthKind::SignInRequired));
    }
    // Read before `endpoint` and `options` are moved into the steps below.
    const bool plain = endpoint.security == MailSecurity::Plain;
    const auto deadline = options.client;
    auto opened = co_await text::within(
        open_steps(std::move(endpoint), pair->username, pair->password, std::move(options)),
        deadline);
    // The outer result tells whether the deadline passed, the inner one how the opening went. On
    // an encrypted endpoint a timeout gets the general text, which also points to encryption
    // support, as a mismatch there can show up as silence.
    if (!opened) {
        co_return std::unexpected(plain ? ProviderError::network(kSmtpSignInTimedOut)
                                        : map_smtp_error(SmtpFailure::Other));
    }
    if (!*opened) {
        co_return std::unexpected(std::move(opened->error()));
    }
    co_return std::move(**opened);
}

// Returns the first candidate that signs in, so the caller learns which port and security work.
// For a host without a port that means 465 with TLS, then 587 and 25 with STARTTLS, then 25
// unencrypted if permitted. No message is sent.
runtime::Task<Result<MailEndpoint>> test_connection(contracts::support::AccountSettings settings,
                                                    contracts::support::Credentials credentials,
                                                    SmtpOptions options) {
    auto endpoints = server_endpoint_from_settings(settings, "smtp");
    if (!endpoints) {
        co_return std::unexpected(endpoints.error());
    }
    std::optional<ProviderError> last;
    // Becomes true once a failure shows that some server answered. Only then is missing encryption
    // a plausible cause.
    bool reached = false;
    for (const MailEndpoint& candidate : endpoints->candidates) {
        if (candidate.security == MailSecurity::Plain && !endpoints->allow_unencrypted) {
            // A server that is simply down is no reason to offer turning encryption off.
            if (last && !reached) {
                co_return std::unexpected(*last);
            }
            co_return std::unexpected(ProviderError::unencrypted_connection("SMTP"));
        }
        auto attempt = co_await text::within(open_smtp_session(candidate, credentials, options),
                                             options.attempt);
        // A timed-out attempt does not count as reached, so on its own it does not lead to the
        // offer of an unencrypted connection.
        if (!attempt) {
            last = ProviderError::network(kAttemptTimedOut);
            continue;
        }
        if (*attempt) {
            co_await (*attempt)->quit(options.quit);
            co_return candidate;
        }
        const auto kind = (*attempt).error().kind();
        using Kind = ProviderError::Kind;
        // These failures come from a server that did answer, and another port would not cure them.
        // Going on after a certificate failure could also end on a candidate with less protection.
        if (kind == Kind::Auth || kind == Kind::Tls || kind == Kind::Unsupported) {
            co_return std::unexpected((*attempt).error());
        }
        last = (*attempt).error();
        reached = reached || !nothing_answered(*last);
    }
    // `last` is empty only when there was no candidate at all.
    co_return std::unexpected(last.value_or(map_smtp_error(SmtpFailure::Other)));
}

}  // namespace quillmere::imap::connection

namespace quillmere::imap::lib {
// Tests for absence only; an empty string passes and is left for URL parsing to refuse.
Result<std::string> require_smtp_server(const std::optional<std::string>& smtp_url) {
    if (!smtp_url) {
        return std::unexpected(ProviderError::protocol("Missing SMTP server"));
    }
    return *smtp_url;
}
}  // namespace quillmere::imap::lib

namespace quillmere::imap::mail {
// Appends without checking, so order and repeated keywords are kept as given.
void push_smtp_parameter(SmtpParameters& parameters, std::string keyword, std::string value) {
    parameters.emplace_back(std::move(keyword), std::move(value));
}
}  // namespace quillmere::imap::mail
