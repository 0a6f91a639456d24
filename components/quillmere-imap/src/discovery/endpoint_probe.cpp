// Probes of candidate mail endpoints: connect, set up encryption, run the smallest exchange that
// shows a server of the URL's protocol. Never signs in; IMAP and SMTP read through a byte budget.
#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <charconv>

#include "quillmere/imap/mail_discovery.hpp"
#include "quillmere/imap/pop3_session.hpp"
#include "quillmere/imap/smtp_session.hpp"
#include "quillmere/imap/transport.hpp"
#include "quillmere/runtime/timeout.hpp"

namespace quillmere::imap::discovery_probe {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNotEncrypted = "Discovery requires an encrypted mail endpoint";
constexpr std::string_view kImapStartTls = "IMAP STARTTLS is unavailable";
constexpr std::string_view kImapCapability = "Endpoint did not answer IMAP CAPABILITY";
constexpr std::string_view kSmtpNotReady = "SMTP service is not ready";
constexpr std::string_view kSmtpStartTls = "SMTP STARTTLS is unavailable";
constexpr std::string_view kSmtpNoAuth =
    "SMTP endpoint does not advertise authenticated submission";
constexpr std::string_view kPop3Refused = "POP3 server does not support the requested operation";
constexpr std::string_view kPop3Invalid = "Invalid POP3 response";

constexpr auto kSmtpCommandLimit = 3'000ms;
// Named, not braced at the call: GCC 12 mis-copies brace temporaries into coroutine frames.
constexpr connection::TransportTimeouts kTransport{};
const Pop3Timeouts kPop3Timeouts{};
// Every read is bounded by the budget; lines by the same figure.
constexpr std::size_t kLineLimit = kProbeReadBudget;

struct Scheme {
    std::string_view name;
    std::string_view protocol;
};

constexpr std::array<Scheme, 6> kSchemes{{
    {"imaps", "imap"},
    {"imap+starttls", "imap"},
    {"pop3s", "pop3"},
    {"pop3+starttls", "pop3"},
    {"smtps", "smtp"},
    {"smtp+starttls", "smtp"},
}};

net::StreamOptions budgeted_options(const discovery::DiscoveryConfig& config) {
    net::StreamOptions options;
    options.connect_timeout = 15'000ms;
    options.handshake_timeout = 15'000ms;
    options.io_timeout = 15'000ms;  // the scheduler's 3 s ends a probe long before
    options.resolver = config.resolver;
    options.read_budget = kProbeReadBudget;
    return options;
}

// The literal announced at the end of an IMAP line ("{12}" or "{12+}"), if any.
std::optional<std::size_t> literal_size(std::string_view line) {
    if (!line.ends_with('}'))
        return std::nullopt;
    const auto open = line.rfind('{');
    if (open == std::string_view::npos)
        return std::nullopt;
    std::string_view digits = line.substr(open + 1, line.size() - open - 2);
    if (digits.ends_with('+'))
        digits.remove_suffix(1);
    std::size_t size = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return size;
}

// Sends `command` at once (a greeting not yet read is taken as an untagged response) and reads
// until its tagged completion; true for a tagged OK. Untagged lines and literals are skipped.
runtime::Task<bool> imap_tagged_ok(net::TlsStream& stream, std::string command) {
    if (!co_await stream.write("p1 " + command + "\r\n"))
        co_return false;
    for (;;) {
        auto line = co_await stream.read_line(kLineLimit);
        if (!line)
            co_return false;
        while (auto size = literal_size(*line)) {
            if (*size > kProbeReadBudget || !co_await stream.read_exact(*size))
                co_return false;
            line = co_await stream.read_line(kLineLimit);
            if (!line)
                co_return false;
        }
        if (line->starts_with("p1 ")) {
            const std::string_view status = std::string_view(*line).substr(3);
            co_return status.size() >= 2 &&
                std::toupper(static_cast<unsigned char>(status[0])) == 'O' &&
                std::toupper(static_cast<unsigned char>(status[1])) == 'K' &&
                (status.size() == 2 || status[2] == ' ');
        }
    }
}

runtime::Task<Result<void>> probe_imap(const MailEndpoint& endpoint,
                                       const discovery::DiscoveryConfig& config) {
    auto stream = co_await connection::connect_tcp_with(endpoint.host, endpoint.port,
                                                        budgeted_options(config));
    if (!stream)
        co_return std::unexpected(stream.error());
    if (endpoint.security == MailSecurity::StartTls &&
        !co_await imap_tagged_ok(*stream, "STARTTLS"))
        co_return std::unexpected(ProviderError::protocol(kImapStartTls));
    if (auto shaken = co_await connection::connect_tls(*stream, endpoint.host, kTransport); !shaken)
        co_return std::unexpected(shaken.error());
    if (!co_await imap_tagged_ok(*stream, "CAPABILITY"))
        co_return std::unexpected(ProviderError::protocol(kImapCapability));
    co_return Result<void>{};
}

runtime::Task<Result<void>> probe_pop3(const MailEndpoint& endpoint,
                                       const discovery::DiscoveryConfig& config) {
    auto session = co_await pop3::open_unauthenticated(endpoint, kPop3Timeouts, config.resolver);
    if (!session)
        co_return std::unexpected(session.error());
    // QUIT's status decides; command() itself refuses "-ERR" in the words of the Part's table.
    auto quit = co_await pop3::command(*session, "QUIT");
    session->stream().close();
    co_return quit;
}

struct SmtpReplyLine {
    int code = 0;
    std::vector<std::string> lines;
};

// One SMTP reply (continuation lines included). Nothing for a broken or unreadable reply.
runtime::Task<std::optional<SmtpReplyLine>> read_smtp_reply(net::TlsStream& stream) {
    SmtpReplyLine reply;
    for (;;) {
        auto line = co_await stream.read_line(kLineLimit);
        if (!line || line->size() < 3 || !std::isdigit(static_cast<unsigned char>((*line)[0])) ||
            !std::isdigit(static_cast<unsigned char>((*line)[1])) ||
            !std::isdigit(static_cast<unsigned char>((*line)[2])))
            co_return std::nullopt;
        const int code = std::stoi(line->substr(0, 3));
        if (reply.code != 0 && code != reply.code)
            co_return std::nullopt;
        reply.code = code;
        const bool more = line->size() > 3 && (*line)[3] == '-';
        reply.lines.push_back(line->size() > 4 ? line->substr(4) : std::string());
        if (!more)
            co_return reply;
    }
}

runtime::Task<std::optional<SmtpReplyLine>> smtp_command(net::TlsStream& stream, std::string line) {
    auto exchange = [](net::TlsStream& s,
                       std::string text) -> runtime::Task<std::optional<SmtpReplyLine>> {
        if (!co_await s.write(text + "\r\n"))
            co_return std::nullopt;
        co_return co_await read_smtp_reply(s);
    };
    auto done =
        co_await runtime::with_timeout(exchange(stream, std::move(line)), kSmtpCommandLimit);
    if (!done)
        co_return std::nullopt;
    co_return std::move(*done);
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool offers(const SmtpReplyLine& ehlo, std::string_view keyword) {
    return std::any_of(ehlo.lines.begin(), ehlo.lines.end(),
                       [&](const std::string& l) { return upper(l) == keyword; });
}

bool offers_password_mechanism(const SmtpReplyLine& ehlo) {
    for (const auto& line : ehlo.lines) {
        const std::string text = upper(line);
        if (!text.starts_with("AUTH ") && !text.starts_with("AUTH="))
            continue;
        std::string_view rest = std::string_view(text).substr(5);
        while (!rest.empty()) {
            const auto space = rest.find(' ');
            const std::string_view word = rest.substr(0, space);
            if (word == "PLAIN" || word == "LOGIN" || word == "CRAM-MD5" || word == "DIGEST-MD5")
                return true;
            if (space == std::string_view::npos)
                break;
            rest.remove_prefix(space + 1);
        }
    }
    return false;
}

bool positive(const std::optional<SmtpReplyLine>& reply) {
    return reply && reply->code >= 200 && reply->code <= 299;
}

runtime::Task<Result<void>> probe_smtp(const MailEndpoint& endpoint,
                                       const discovery::DiscoveryConfig& config) {
    const ProviderError failed =
        connection::map_smtp_error(SmtpFailure::Other);  // the probe neither signs in nor fails TLS
    auto stream = co_await connection::connect_tcp_with(endpoint.host, endpoint.port,
                                                        budgeted_options(config));
    if (!stream)
        co_return std::unexpected(stream.error());
    if (endpoint.security == MailSecurity::Tls) {
        if (auto shaken = co_await connection::connect_tls(*stream, endpoint.host, kTransport);
            !shaken)
            co_return std::unexpected(shaken.error());
        auto greeting = co_await read_smtp_reply(*stream);
        if (!greeting)
            co_return std::unexpected(failed);
        if (!positive(greeting))
            co_return std::unexpected(ProviderError::protocol(kSmtpNotReady));
    } else {
        auto greeting = co_await read_smtp_reply(*stream);
        if (!greeting)
            co_return std::unexpected(failed);
        if (!positive(greeting))
            co_return std::unexpected(ProviderError::protocol(kSmtpNotReady));
        auto plain_ehlo = co_await smtp_command(*stream, "EHLO localhost");
        if (!plain_ehlo || !positive(plain_ehlo))
            co_return std::unexpected(failed);
        if (!offers(*plain_ehlo, "STARTTLS"))
            co_return std::unexpected(ProviderError::protocol(kSmtpStartTls));
        auto starttls = co_await smtp_command(*stream, "STARTTLS");
        if (!starttls)
            co_return std::unexpected(failed);
        if (!positive(starttls))
            co_return std::unexpected(ProviderError::protocol(kSmtpNotReady));
        if (auto shaken = co_await connection::connect_tls(*stream, endpoint.host, kTransport);
            !shaken)
            co_return std::unexpected(shaken.error());
    }
    auto ehlo = co_await smtp_command(*stream, "EHLO localhost");
    if (!ehlo || !positive(ehlo))
        co_return std::unexpected(failed);
    const bool authenticated = offers_password_mechanism(*ehlo);
    (void)co_await smtp_command(*stream, "QUIT");
    if (!authenticated)
        co_return std::unexpected(ProviderError::protocol(kSmtpNoAuth));
    co_return Result<void>{};
}

}  // namespace

runtime::Task<Result<void>> probe_endpoint(std::string url, discovery::DiscoveryConfig config) {
    const auto separator = url.find("://");
    const Scheme* scheme = nullptr;
    if (separator != std::string::npos) {
        const std::string_view name = std::string_view(url).substr(0, separator);
        for (const auto& s : kSchemes)
            if (s.name == name)
                scheme = &s;
    }
    if (scheme == nullptr)
        co_return std::unexpected(ProviderError::protocol(kNotEncrypted));
    auto endpoint = connection::parse_server_url(url, scheme->protocol);
    if (!endpoint)
        co_return std::unexpected(endpoint.error());
    if (scheme->protocol == "imap")
        co_return co_await probe_imap(*endpoint, config);
    if (scheme->protocol == "pop3")
        co_return co_await probe_pop3(*endpoint, config);
    co_return co_await probe_smtp(*endpoint, config);
}

runtime::Task<std::set<std::string>> probe_endpoints(std::vector<std::string> urls, Probe probe) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::set<std::string> confirmed;
    if (urls.size() > kProbeInputLimit)
        co_return confirmed;
    const std::set<std::string> ordered(urls.begin(), urls.end());
    auto next = ordered.begin();
    // Sixteen lanes take the URLs in order; a lane starts its next probe when one ends.
    auto lane = [&]() -> runtime::Task<void> {
        while (next != ordered.end()) {
            const std::string url = *next++;
            auto outcome = co_await runtime::with_timeout(probe(url), kProbeLimit);
            if (outcome && *outcome)
                confirmed.insert(url);
        }
    };
    co_await (lane() && lane() && lane() && lane() && lane() && lane() && lane() && lane() &&
              lane() && lane() && lane() && lane() && lane() && lane() && lane() && lane());
    co_return confirmed;
}

runtime::Task<std::set<std::string>> probe_endpoints(std::vector<std::string> urls,
                                                     discovery::DiscoveryConfig config) {
    Probe probe = [config](std::string url) { return probe_endpoint(std::move(url), config); };
    co_return co_await probe_endpoints(std::move(urls), std::move(probe));
}

}  // namespace quillmere::imap::discovery_probe
