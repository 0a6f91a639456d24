// Connect and settings validation of the POP3 provider.

#include <algorithm>

#include "quillmere/imap/pop3_inventory.hpp"
#include "quillmere/imap/pop3_provider.hpp"
#include "quillmere/imap/transport.hpp"
#include "text/deadline.hpp"

namespace quillmere::imap::pop3_connect_detail {

namespace support = contracts::support;

constexpr std::string_view kNotPop3 = "POP3 provider requires a POP3 account";
constexpr std::string_view kMissingPop3 = "Missing POP3 server";
constexpr std::string_view kMissingSmtp = "Missing SMTP server";
constexpr std::string_view kNoTop = "POP3 header-only TOP retrieval";
constexpr std::string_view kAttemptTimedOut = "Mail connection attempt timed out";
constexpr std::string_view kUnreachable = "Mail server could not be reached";

// The connect of one validation candidate is bounded while it reaches and signs in to the
// server; the trial inventory after it runs under the multi-line deadlines alone, so a large
// maildrop can still be added.
struct SignInLimit {
    // Applies to pop3::connect alone. The message is a view, so its text must last until the
    // attempt has ended; both callers pass constants or literals.
    std::chrono::milliseconds limit;
    std::string_view timed_out;
};

}  // namespace quillmere::imap::pop3_connect_detail

namespace quillmere::imap {

namespace pop3_connect_detail {

// Does the work for both connect and validate_settings. The settings are checked first, then the
// server is tried with a sign-in, an inventory and a TOP command, and only then is slot replaced.
// A failure at any of these steps leaves the earlier settings in place. The provider, lock and
// slot are references and must outlive the task.
runtime::Task<Result<contracts::provider::ConnectionInfo>> connect_account(
    Pop3Provider& provider, runtime::RwLock& lock, std::optional<Pop3ConnectionSettings>& slot,
    contracts::support::Credentials credentials, contracts::support::AccountSettings settings,
    SignInLimit sign_in) {
    if (settings.kind != contracts::model::AccountKind::Pop3) {
        co_return std::unexpected(ProviderError::protocol(kNotPop3));
    }
    const auto pop3_url = lib::lookup_endpoint(settings.endpoints, support::endpoint::kPop3Url);
    if (!pop3_url) {
        co_return std::unexpected(ProviderError::protocol(kMissingPop3));
    }
    auto pop3_endpoint = connection::parse_server_url(*pop3_url, "pop3");
    if (!pop3_endpoint) {
        co_return std::unexpected(pop3_endpoint.error());
    }
    // A migration source may have no outgoing server: its endpoint then stays without a host.
    MailEndpoint smtp_endpoint{};
    const auto smtp_url = lib::lookup_endpoint(settings.endpoints, support::endpoint::kSmtpUrl);
    if (smtp_url) {
        auto parsed = connection::parse_server_url(*smtp_url, "smtp");
        if (!parsed) {
            co_return std::unexpected(parsed.error());
        }
        smtp_endpoint = std::move(*parsed);
    } else if (provider.options().use != AccountUse::MigrationSource) {
        co_return std::unexpected(ProviderError::protocol(kMissingSmtp));
    }
    const bool allow_plain = lib::setting_is_true(
        lib::lookup_endpoint(settings.endpoints, support::endpoint::kAllowUnencrypted));
    // One unencrypted server, incoming or outgoing, is enough to need the account's consent. The
    // test comes before any connection, so no credentials have been sent when it refuses. An
    // absent outgoing server is left out of it.
    if ((pop3_endpoint->security == MailSecurity::Plain ||
         (smtp_url && smtp_endpoint.security == MailSecurity::Plain)) &&
        !allow_plain) {
        co_return std::unexpected(ProviderError::unencrypted_connection("mail"));
    }
    Pop3ConnectionSettings next{*pop3_endpoint, std::move(smtp_endpoint), std::move(credentials),
                                settings.email};

    Pop3Timeouts timeouts = provider.options().timeouts;
    // There are two layers of result: the outer one is empty when the limit ran out, the inner one
    // holds what the connect itself reported.
    auto signed_in = co_await text::within(pop3::connect(next, timeouts), sign_in.limit);
    if (!signed_in) {
        co_return std::unexpected(ProviderError::network(sign_in.timed_out));
    }
    if (!*signed_in) {
        co_return std::unexpected(signed_in->error());
    }
    Pop3Session& session = **signed_in;
    auto inventory = co_await pop3::read_inventory(session);
    if (!inventory) {
        co_return std::unexpected(inventory.error());
    }
    // TOP needs a message number, so an empty maildrop cannot be probed and is accepted without
    // this test.
    if (!inventory->empty()) {
        const auto& first = inventory->begin()->second;
        // The 0 asks for no body lines, so the reply is just the headers of that message.
        auto top = co_await pop3::multiline_command(
            session, "TOP " + std::to_string(first.number) + " 0", pop3::kHeaderLimit);
        if (!top) {
            // A protocol error here is taken to mean that the server has no TOP. As an unsupported
            // error it also makes ends_validation stop the search, while other kinds are passed on
            // as they are.
            if (top.error().kind() == ProviderError::Kind::Protocol) {
                co_return std::unexpected(ProviderError::unsupported(kNoTop));
            }
            co_return std::unexpected(top.error());
        }
    }
    // The trial session is ended here and is not kept for later use.
    co_await pop3::quit(session);
    {
        // The new settings are stored and the idle sessions forgotten under one write guard, so
        // code that takes this lock sees both changes or neither. The enclosing block releases the
        // guard before capabilities() is awaited.
        auto guard = co_await lock.write();
        slot = std::move(next);
        provider.forget_idle_sessions();
    }
    contracts::provider::ConnectionInfo info;
    info.capabilities = co_await provider.capabilities();
    contracts::model::Identity identity;
    identity.name = settings.display_name;
    identity.email = settings.email;
    identity.is_default = true;
    info.identities.push_back(std::move(identity));
    co_return info;
}

// A server that asked to wait was the right one too: another port would not do better.
bool ends_validation(const ProviderError& error) {
    // Other kinds, such as a network error from an attempt that timed out, let the search go on to
    // the next candidate.
    const auto kind = error.kind();
    return kind == ProviderError::Kind::Auth || kind == ProviderError::Kind::Tls ||
           kind == ProviderError::Kind::Unsupported || kind == ProviderError::Kind::Throttled;
}

}  // namespace pop3_connect_detail

using namespace pop3_connect_detail;

contracts::provider::ProviderTask<contracts::provider::ConnectionInfo> Pop3Provider::connect(
    contracts::support::Credentials credentials, contracts::support::AccountSettings settings) {
    // Uses the full sign-in limit, as there is just one server to try.
    co_return co_await connect_account(
        *this, settings_lock_, settings_, std::move(credentials), std::move(settings),
        SignInLimit{options_.timeouts.sign_in, "POP3 sign-in timed out"});
}

// Finds endpoints that work and returns the settings with those written in. Incoming candidates
// are tried one after another, and the outgoing server is tested only once one of them has worked.
// A successful trial goes through connect_account, so it also replaces the provider's stored
// settings, even if the outgoing test then fails.
contracts::provider::ProviderTask<contracts::support::AccountSettings>
Pop3Provider::validate_settings(contracts::support::Credentials credentials,
                                contracts::support::AccountSettings settings) {
    auto out = settings;
    // A migration source keeps an outgoing server only when one was given, checked for its form
    // alone: nothing is sent through it, so it is never contacted.
    const bool sends = options_.use != AccountUse::MigrationSource;
    std::optional<MailEndpoint> outgoing;
    if (sends || connection::names_server(settings, "smtp")) {
        auto smtp = connection::server_endpoint_from_settings(settings, "smtp");
        if (!smtp) {
            co_return std::unexpected(connection::name_server(smtp.error(), ServerRole::Outgoing));
        }
        if (!smtp->candidates.empty()) {
            // The first candidate is provisional. connect_account refuses a sending account
            // without an SMTP URL, so one has to be present during the trials; the tested endpoint
            // replaces it later.
            outgoing = smtp->candidates.front();
            out.endpoints[std::string(support::endpoint::kSmtpUrl)] =
                connection::format_server_url(*outgoing, "smtp");
        }
    } else {
        // Without this a leftover SMTP URL would be parsed by connect_account and could fail the
        // trial.
        out.endpoints.erase(std::string(support::endpoint::kSmtpUrl));
    }
    auto pop3_candidates = connection::server_endpoint_from_settings(settings, "pop3");
    if (!pop3_candidates) {
        co_return std::unexpected(
            connection::name_server(pop3_candidates.error(), ServerRole::Incoming));
    }
    // The password goes out in the clear only where the account opted in, and only after every
    // encrypted candidate failed.
    auto candidates = pop3_candidates->candidates;
    // The order within each group is kept: plain A, StartTls B and StartTls C become B, C, A.
    std::stable_partition(candidates.begin(), candidates.end(),
                          [](const MailEndpoint& e) { return e.security != MailSecurity::Plain; });
    // This is what the caller gets when there are no candidates, since then no attempt replaces
    // it.
    ProviderError last = ProviderError::network(kUnreachable);
    std::optional<MailEndpoint> chosen;
    std::vector<MailEndpoint> failed_upgrades;
    bool tried = false;
    bool reached = false;
    for (const auto& candidate : candidates) {
        // Encrypted candidates come first, so all of them have failed by the time a plain one is
        // met here. If none of them got an answer, the last connection error is returned;
        // otherwise the caller learns that consent is needed.
        if (candidate.security == MailSecurity::Plain && !pop3_candidates->allow_unencrypted) {
            // A server that is simply down is no reason to offer turning encryption off.
            if (tried && !reached) {
                co_return std::unexpected(connection::name_server(last, ServerRole::Incoming));
            }
            co_return std::unexpected(ProviderError::unencrypted_connection("incoming mail"));
        }
        // A server whose STLS failed is not asked again without encryption: that is the
        // downgrade an attacker in the middle would cause.
        const bool after_failed_upgrade =
            candidate.security == MailSecurity::Plain &&
            std::any_of(failed_upgrades.begin(), failed_upgrades.end(), [&](const MailEndpoint& e) {
                // Host and port must both match, so a plain candidate on another port of the same
                // host is still tried.
                return e.host == candidate.host && e.port == candidate.port;
            });
        if (after_failed_upgrade) {
            continue;
        }
        // Each trial starts from a fresh copy of out, so a failed candidate leaves no trace in the
        // result. The credentials are copied rather than moved because the next round and the
        // outgoing test need them again.
        auto trial = out;
        trial.endpoints[std::string(support::endpoint::kPop3Url)] =
            connection::format_server_url(candidate, "pop3");
        // The shorter limit wins: with 10 seconds for an attempt and 30 for sign-in, a candidate
        // gets 10.
        const auto limit =
            std::min(options_.timeouts.validation_attempt, options_.timeouts.sign_in);
        auto connected =
            co_await connect_account(*this, settings_lock_, settings_, credentials,
                                     std::move(trial), SignInLimit{limit, kAttemptTimedOut});
        if (connected) {
            chosen = candidate;
            break;
        }
        if (ends_validation(connected.error())) {
            co_return std::unexpected(
                connection::name_server(connected.error(), ServerRole::Incoming));
        }
        // Recorded for any failure that lets the search continue, not just one in the upgrade step
        // itself.
        if (candidate.security == MailSecurity::StartTls) {
            failed_upgrades.push_back(candidate);
        }
        last = connected.error();
        tried = true;
        // Once one candidate has drawn an answer this stays true, even if later ones draw none.
        reached = reached || !connection::nothing_answered(last);
    }
    if (!chosen) {
        co_return std::unexpected(connection::name_server(last, ServerRole::Incoming));
    }
    auto& endpoints = out.endpoints;
    if (sends) {
        // Starts from the caller's settings, not from out, so the provisional endpoint chosen
        // above does not narrow the search.
        auto tested = co_await connection::test_connection(settings, credentials, options_.smtp);
        if (!tested) {
            co_return std::unexpected(
                connection::name_server(tested.error(), ServerRole::Outgoing));
        }
        outgoing = *tested;
        endpoints[std::string(support::endpoint::kSmtpUrl)] =
            connection::format_server_url(*tested, "smtp");
    }
    // The full URLs take the place of the host entries, so a later connect uses exactly the
    // endpoints that were found.
    endpoints.erase(std::string(support::endpoint::kPop3Host));
    endpoints.erase(std::string(support::endpoint::kSmtpHost));
    endpoints[std::string(support::endpoint::kPop3Url)] =
        connection::format_server_url(*chosen, "pop3");
    // The consent is dropped only when no chosen server is plain. It has to stay otherwise,
    // because connect_account looks for it on every connect and would refuse the account.
    if (chosen->security != MailSecurity::Plain &&
        (!outgoing || outgoing->security != MailSecurity::Plain)) {
        endpoints.erase(std::string(support::endpoint::kAllowUnencrypted));
    }
    co_return out;
}

}  // namespace quillmere::imap
