/*
 * Signs an IMAP account in, works out which server settings to keep, submits mail and hands out
 * sessions. connect stores the account state once its checks have passed; until then sending and
 * opening a session both end in SignInRequired. validate_settings runs connect once per candidate
 * server, so a successful trial already stores that state. open_session prefers an idle pooled
 * session to a new login and remembers a refused login until the next successful connect. The
 * state is guarded by settings_lock_ and the refusal by refusal_mutex_, and the two are not held
 * together here.
 */
#include "provider/helpers.hpp"
#include "quillmere/imap/imap_provider.hpp"
#include "quillmere/imap/transport.hpp"
#include "text/deadline.hpp"

namespace quillmere::imap {

namespace provider = contracts::provider;
using contracts::support::AccountSettings;
using contracts::support::Credentials;

namespace {

constexpr std::string_view kNoUidPlus =
    "IMAP server must support UIDPLUS for safe per-message deletion";
constexpr std::string_view kCapabilityTimedOut = "IMAP capability check timed out";
constexpr std::string_view kAttemptTimedOut = "Mail connection attempt timed out";
constexpr std::string_view kMissingSmtp = "Missing SMTP server";

// Holds what is reported for every server. move_within_account is left at its default here,
// because connect fills it in from what the server announces; capabilities() returns this set
// without that answer.
provider::CapabilitySet fixed_capabilities() {
    provider::CapabilitySet set;
    set.mail = true;
    set.mail_import = true;
    set.server_search = true;
    set.folder_hierarchy = true;
    set.drafts_on_server = true;
    set.sent_on_server = true;
    return set;
}

// Permission needs the exact text "true". A missing key, "True" or "1" all count as no.
bool allows_unencrypted(const AccountSettings& settings) {
    const auto it = settings.endpoints.find("allow_unencrypted");
    return it != settings.endpoints.end() && it->second == "true";
}

}  // namespace

// The folder operations of the move plans and the purge see the provider through this.
class ImapProvider::Folders final : public folder_actions::FolderHost {
  public:
    explicit Folders(ImapProvider& provider) : provider_(provider) {}
    contracts::identity::LocalId account_id() const override { return provider_.account_id(); }
    runtime::Task<Result<std::vector<contracts::support::RemoteFolder>>> list_folders() override {
        co_return co_await provider_.list_folders();
    }
    runtime::Task<Result<ImapSession>> open_session() override {
        co_return co_await lib::open_session(provider_);
    }

  private:
    // A plain reference back to the provider that owns this object through folders_, so the
    // provider has to stay at the same address for as long as it lives.
    ImapProvider& provider_;
};

ImapProvider::ImapProvider(contracts::identity::LocalId account_id, ImapProviderOptions options)
    : account_id_(account_id),
      options_(std::move(options)),
      folders_(std::make_unique<Folders>(*this)) {}

// Returns a copy made under the read lock. Callers can then wait on the network without holding
// the lock, and a later connect does not change the values they are working with.
runtime::Task<std::optional<ImapAccountState>> ImapProvider::read_state() const {
    auto guard = co_await settings_lock_.read();
    co_return state_;
}

runtime::Task<std::optional<std::string>> ImapProvider::server_host() {
    auto state = co_await read_state();
    if (!state || state->connection.imap_host.empty())
        co_return std::nullopt;
    // Moves out of the local copy; the stored state keeps its host.
    co_return std::move(state->connection.imap_host);
}

contracts::model::AccountKind ImapProvider::kind() const {
    return contracts::model::AccountKind::Imap;
}

runtime::Task<provider::CapabilitySet> ImapProvider::capabilities() {
    co_return fixed_capabilities();
}

// Settings and credentials are checked before any network traffic, then a trial login reads the
// server's capabilities. Each failure returns before the stored state, the session pool and the
// remembered refusal are touched, so an earlier successful connect stays in force. The arguments
// are taken by value because the coroutine needs them after it suspends.
provider::ProviderTask<provider::ConnectionInfo> ImapProvider::connect(Credentials credentials,
                                                                       AccountSettings settings) {
    if (settings.kind != contracts::model::AccountKind::Imap) {
        co_return std::unexpected(
            ProviderError::protocol("IMAP provider requires an IMAP account"));
    }
    const auto* pair = credentials.as_password();
    if (pair == nullptr || pair->username.empty() || pair->password.empty()) {
        co_return std::unexpected(ProviderError::auth(provider::AuthKind::SignInRequired));
    }
    const auto imap_url = settings.endpoints.find("imap_url");
    if (imap_url == settings.endpoints.end()) {
        co_return std::unexpected(ProviderError::protocol("Missing IMAP server"));
    }
    auto imap = connection::parse_server_url(imap_url->second, "imap");
    if (!imap) {
        co_return std::unexpected(imap.error());
    }
    // A migration source may have no outgoing server; it never sends.
    std::optional<MailEndpoint> smtp;
    const auto smtp_url = settings.endpoints.find("smtp_url");
    if (smtp_url != settings.endpoints.end()) {
        auto parsed = connection::parse_server_url(smtp_url->second, "smtp");
        if (!parsed) {
            co_return std::unexpected(parsed.error());
        }
        smtp = std::move(*parsed);
    } else if (options_.use != AccountUse::MigrationSource) {
        co_return std::unexpected(ProviderError::protocol(kMissingSmtp));
    }
    // One plain endpoint is enough to refuse: encrypted IMAP with plain SMTP fails here unless the
    // settings allow it. This has to come before the login, which sends the password.
    if (!allows_unencrypted(settings) && (imap->security == MailSecurity::Plain ||
                                          (smtp && smtp->security == MailSecurity::Plain))) {
        co_return std::unexpected(ProviderError::unencrypted_connection("mail"));
    }
    ImapAccountState state;
    state.connection.username = pair->username;
    state.connection.password = pair->password;
    state.connection.imap_host = imap->host;
    state.connection.imap_port = imap->port;
    state.connection.imap_security = imap->security;
    if (smtp) {
        state.connection.smtp_host = smtp->host;
        state.connection.smtp_port = smtp->port;
        state.connection.smtp_security = smtp->security;
    }
    state.email = settings.email;

    auto session = co_await lib::connect_and_login(state.connection, options_.imap);
    if (!session) {
        co_return std::unexpected(session.error());
    }
    // Two layers can fail: an empty outer value means the time ran out, an inner error means the
    // request itself failed. Each gets its own message.
    auto names = co_await text::within(session->capability(), options_.capability);
    if (!names || !*names) {
        session->close();
        co_return std::unexpected(names ? ProviderError::network(detail::kOperationFailed)
                                        : ProviderError::network(kCapabilityTimedOut));
    }
    // UIDPLUS lets a client expunge chosen UIDs. Plain EXPUNGE removes every message in the folder
    // marked \Deleted, including ones another client marked.
    if (!lib::has_capability(**names, "UIDPLUS")) {
        session->close();
        co_return std::unexpected(ProviderError::unsupported(kNoUidPlus));
    }
    // MOVE is optional, unlike UIDPLUS: without it the account still connects and the result
    // reports false.
    const bool move = lib::has_capability(**names, "MOVE");
    (void)co_await text::within(session->logout(), options_.logout);
    // Runs whether or not the logout succeeded in time. This session served the checks alone and
    // is not put in the pool.
    session->close();
    {
        // State and pool change under one write guard, so read_state cannot hand out the new state
        // before the old sessions are cleared.
        auto guard = co_await settings_lock_.write();
        state_ = std::move(state);
        sessions_.clear();  // signed in with what the account had before
    }
    {
        // This login worked, so a refusal of earlier credentials no longer applies. Left in place,
        // it would make open_session keep failing whenever no idle session is available.
        std::lock_guard lock(refusal_mutex_);
        login_refusal_.reset();
    }
    provider::ConnectionInfo info;
    info.capabilities = fixed_capabilities();
    info.capabilities.move_within_account = move;
    contracts::model::Identity identity;
    identity.name = settings.display_name;
    identity.email = settings.email;
    identity.is_default = true;
    info.identities.push_back(std::move(identity));
    co_return info;
}

// Returns the settings with the servers that worked written in as URLs. The form of both servers
// is checked first, then the incoming candidates are tried in order, and the outgoing server is
// contacted last.
provider::ProviderTask<AccountSettings> ImapProvider::validate_settings(Credentials credentials,
                                                                        AccountSettings settings) {
    // The result is built in this copy. The original stays as given, because the endpoint lookups
    // and the SMTP test below read it.
    AccountSettings working = settings;
    // A migration source keeps an outgoing server only when one was given, checked for its form
    // alone: nothing is sent through it, so it is never contacted.
    const bool sends = options_.use != AccountUse::MigrationSource;
    std::optional<MailEndpoint> outgoing;
    if (sends || connection::names_server(settings, "smtp")) {
        auto given = connection::server_endpoint_from_settings(settings, "smtp");
        if (!given) {
            co_return std::unexpected(connection::name_server(given.error(), ServerRole::Outgoing));
        }
        outgoing = given->candidates.front();
        // Provisional for an account that sends: connect needs an smtp_url to parse, and the
        // tested endpoint replaces it further down. A migration source keeps this first candidate.
        working.endpoints["smtp_url"] = connection::format_server_url(*outgoing, "smtp");
    } else {
        // Without the key, connect leaves the outgoing server empty, which it accepts from a
        // migration source.
        working.endpoints.erase("smtp_url");
    }
    auto incoming = connection::server_endpoint_from_settings(settings, "imap");
    if (!incoming) {
        co_return std::unexpected(connection::name_server(incoming.error(), ServerRole::Incoming));
    }
    std::optional<MailEndpoint> chosen;
    std::optional<ProviderError> last;
    bool reached = false;
    for (const MailEndpoint& candidate : incoming->candidates) {
        // Reaching a plain candidate without permission ends the search. If earlier attempts got
        // no answer, the last of those errors is returned; if one did answer, or the plain
        // candidate comes first, the caller is told about the missing encryption.
        if (candidate.security == MailSecurity::Plain && !incoming->allow_unencrypted) {
            // A server that is simply down is no reason to offer turning encryption off.
            if (last && !reached) {
                co_return std::unexpected(connection::name_server(*last, ServerRole::Incoming));
            }
            co_return std::unexpected(ProviderError::unencrypted_connection("incoming mail"));
        }
        AccountSettings trial = working;
        trial.endpoints["imap_url"] = connection::format_server_url(candidate, "imap");
        // The limit spans the whole of connect, including login, capability check and logout. A
        // timeout moves on to the next candidate and does not count as having reached the server.
        auto attempt = co_await text::within(connect(credentials, std::move(trial)),
                                             options_.validation_attempt);
        if (!attempt) {
            last = ProviderError::network(kAttemptTimedOut);
            continue;
        }
        if (*attempt) {
            chosen = candidate;
            break;
        }
        using Kind = ProviderError::Kind;
        // These kinds end the search. Going on after Auth would send the same refused password
        // again, and going on after Tls could lead to a plain candidate where that is allowed.
        const Kind kind = attempt->error().kind();
        // A server that asked to wait was the right one: another port would not do better.
        if (kind == Kind::Auth || kind == Kind::Tls || kind == Kind::Unsupported ||
            kind == Kind::Throttled) {
            co_return std::unexpected(
                connection::name_server(attempt->error(), ServerRole::Incoming));
        }
        last = attempt->error();
        // Stays true once any attempt got an answer, even if later ones get none.
        reached = reached || !connection::nothing_answered(*last);
    }
    // The fallback error covers an empty candidate list, where no attempt has set last.
    if (!chosen) {
        co_return std::unexpected(connection::name_server(
            last.value_or(ProviderError::network(detail::kOperationFailed)), ServerRole::Incoming));
    }
    if (sends) {
        // Tests the settings as given, not the provisional URL in working, and the endpoint it
        // returns becomes the final one.
        auto smtp = co_await connection::test_connection(settings, credentials, options_.smtp);
        if (!smtp) {
            co_return std::unexpected(connection::name_server(smtp.error(), ServerRole::Outgoing));
        }
        outgoing = *smtp;
        working.endpoints["smtp_url"] = connection::format_server_url(*smtp, "smtp");
    }
    working.endpoints.erase("imap_host");
    working.endpoints.erase("smtp_host");
    working.endpoints["imap_url"] = connection::format_server_url(*chosen, "imap");
    // The permission is dropped once no kept server needs it. Encrypted IMAP with no outgoing
    // server loses it; encrypted IMAP with plain SMTP keeps it, since connect would otherwise
    // refuse the returned settings.
    if (chosen->security != MailSecurity::Plain &&
        (!outgoing || outgoing->security != MailSecurity::Plain)) {
        working.endpoints.erase("allow_unencrypted");
    }
    co_return working;
}

// Errors are returned up to and including the submission. After that the caller gets a receipt in
// every case, and receipt.remote is filled in only when the Sent copy was filed.
provider::ProviderTask<contracts::model::SendReceipt> ImapProvider::send(
    contracts::support::Bytes message, contracts::model::SmtpEnvelope envelope, bool keep_copy) {
    auto state = co_await read_state();
    if (!state) {
        co_return std::unexpected(ProviderError::auth(provider::AuthKind::SignInRequired));
    }
    if (state->connection.smtp_host.empty()) {  // a migration source stored without one
        co_return std::unexpected(ProviderError::protocol(kMissingSmtp));
    }
    SubmissionContext context;
    context.smtp = {state->connection.smtp_host, state->connection.smtp_port,
                    state->connection.smtp_security};
    context.credentials =
        Credentials::password(state->connection.username, state->connection.password);
    if (!state->email.empty()) {
        context.identities.push_back(state->email);
    }
    context.options = options_.smtp;
    context.timeouts = options_.submission;
    contracts::model::SendReceipt receipt;
    // A view into message, so it must be read before the bytes are moved into the import request.
    const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
    receipt.message_id = mail::message_id_of(text);
    auto sent = co_await mail::submit(std::move(context), message, std::move(envelope));
    if (!sent) {
        co_return std::unexpected(sent.error());
    }
    if (!keep_copy) {
        co_return receipt;
    }
    // The message went out: a Sent copy that cannot be filed is not a failure of the send.
    auto folders = co_await list_folders();
    if (!folders) {
        co_return receipt;
    }
    const auto sent_folder = std::find_if(folders->begin(), folders->end(),
                                          [](const contracts::support::RemoteFolder& f) {
                                              return f.role == contracts::model::FolderRole::Sent;
                                          });
    if (sent_folder == folders->end()) {
        co_return receipt;
    }
    provider::ImportRequest request;
    // Must come before the move on the next line, or the hash would be taken of a moved-from
    // buffer.
    request.fingerprint = contracts::support::sha256(message);
    request.raw = std::move(message);
    request.meta.received_at = std::chrono::time_point_cast<contracts::model::Timestamp::duration>(
        std::chrono::system_clock::now());
    request.meta.flags.seen = true;
    auto filed = co_await import_message(sent_folder->remote, std::move(request));
    if (filed) {
        receipt.remote = filed->remote();
    }
    co_return receipt;
}

std::optional<ProviderError> ImapProvider::login_refusal() const {
    std::lock_guard lock(refusal_mutex_);
    return login_refusal_;
}

void ImapProvider::refuse_login(ProviderError refusal) const {
    std::lock_guard lock(refusal_mutex_);
    login_refusal_ = std::move(refusal);
}

// The guard passes to the caller, whose turn lasts until it is released.
runtime::Task<runtime::MutexGuard> ImapProvider::read_turn() const {
    co_return co_await read_lock_.lock();
}

// Logout results are ignored, and each wait is bounded, so a silent server holds this up by at
// most the logout limit per session.
runtime::Task<void> ImapProvider::end_sessions() {
    for (ImapSession& session : sessions_.take_idle(true)) {
        (void)co_await text::within(session.logout(), options_.logout);
    }
}

provider::ProviderTask<std::unique_ptr<provider::PushSubscription>> ImapProvider::watch(
    provider::WatchRequest) {
    co_return std::unexpected(ProviderError::unsupported("IMAP push is not available"));
}

}  // namespace quillmere::imap

namespace quillmere::imap::lib {

// Needs a stored state even when idle sessions exist. Old idle sessions are logged out first, then
// a pooled one is taken, and a new login is the last resort.
runtime::Task<Result<ImapSession>> open_session(const ImapProvider& provider) {
    auto state = co_await provider.read_state();
    if (!state) {
        co_return std::unexpected(
            ProviderError::auth(contracts::provider::AuthKind::SignInRequired));
    }
    for (ImapSession& stale : provider.sessions().take_idle()) {
        (void)co_await text::within(stale.logout(), provider.options().logout);
    }
    if (auto idle = provider.sessions().take()) {
        co_return std::move(*idle);
    }
    // Checked after the pool, so a remembered refusal does not block an idle session that is
    // already signed in. It spares the server repeated logins with a password it has refused.
    if (auto refused = provider.login_refusal()) {
        co_return std::unexpected(std::move(*refused));
    }
    auto session = co_await connect_and_login(state->connection, provider.options().imap);
    if (session) {
        // Ties the new session to the pool that later calls take from.
        session->return_to(provider.sessions());
    } else if (session.error().kind() == ProviderError::Kind::Auth) {
        // The secret itself was refused; a server that asked to wait is asked again.
        provider.refuse_login(session.error());
    }
    co_return session;
}

}  // namespace quillmere::imap::lib

namespace quillmere::imap::mail {

// Pairs a session with the folder's UIDVALIDITY, since UIDs stored earlier are meaningful only
// while that value is unchanged.
runtime::Task<Result<SelectedFolder>> select_folder(const ImapProvider& provider,
                                                    std::string folder, Selection selection) {
    auto session = co_await lib::open_session(provider);
    if (!session) {
        co_return std::unexpected(session.error());
    }
    // Reuse skips the SELECT when the session already has this folder selected. Any other choice
    // selects again, even for the same folder.
    if (auto selected = session->selected_uidvalidity(folder);
        selected && selection == Selection::Reuse) {
        co_return SelectedFolder{std::move(*session), *selected};
    }
    auto validity = co_await session->select(folder);
    if (!validity) {
        // A failed SELECT leaves no folder selected in IMAP, so the session is closed rather than
        // handed on.
        session->close();
        co_return std::unexpected(validity.error());
    }
    co_return SelectedFolder{std::move(*session), *validity};
}

}  // namespace quillmere::imap::mail
