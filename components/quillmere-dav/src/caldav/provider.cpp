/*
 * Sets up the connection of a CalDAV account and answers what the account can do and which
 * calendars it has. connect checks the settings, builds a connection and runs discovery on it, and
 * stores it for the other methods only when that finds an event calendar. The mutex guards the
 * stored connection and the list of calendars on other servers; it is held for short copies and
 * moves and released before any suspension. Until connect succeeds, methods that need the server
 * return SignInRequired.
 */
#include <boost/asio/this_coro.hpp>

#include "caldav/caldav.hpp"
#include "quillmere/dav/caldav_provider.hpp"

namespace quillmere::dav {

namespace cp = contracts::provider;
using cp::AuthKind;
using cp::ProviderError;

namespace {

std::unexpected<ProviderError> sign_in_required() {
    return std::unexpected(ProviderError::auth(AuthKind::SignInRequired));
}

cp::CapabilitySet caldav_capabilities() {
    cp::CapabilitySet set;
    set.calendar = true;
    set.calendar_ical_native = true;
    return set;
}

}  // namespace

CalDavProvider::CalDavProvider(LocalId account_id, CalDavOptions options)
    : account_id_(account_id), options_(options) {}

contracts::model::AccountKind CalDavProvider::kind() const {
    return contracts::model::AccountKind::CalDav;
}

runtime::Task<cp::CapabilitySet> CalDavProvider::capabilities() {
    co_return caldav_capabilities();
}

// Returns a copy of the shared handle, so an operation under way keeps its connection alive even
// when connect replaces or clears the stored one.
ProviderResult<lib::ConnectionHandle> CalDavProvider::current_connection() const {
    std::lock_guard lock(mutex_);
    if (!connection_)
        return sign_in_required();
    return connection_;
}

void CalDavProvider::store_connection(lib::ConnectionHandle connection) {
    std::lock_guard lock(mutex_);
    connection_ = std::move(connection);
}

ProviderTask<cp::ConnectionInfo> CalDavProvider::connect(
    contracts::support::Credentials credentials, contracts::support::AccountSettings settings) {
    // Cleared before the first check, so a failed attempt leaves the account unconnected instead
    // of still using the earlier settings.
    store_connection(nullptr);
    if (settings.kind != contracts::model::AccountKind::CalDav)
        co_return std::unexpected(ProviderError::protocol("Expected CalDAV account"));
    auto configured =
        settings.endpoints.find(std::string(contracts::support::endpoint::kCaldavUrl));
    if (configured == settings.endpoints.end())
        co_return std::unexpected(ProviderError::protocol("CalDAV URL is required"));
    auto base = net::Url::parse(configured->second);
    if (!base)
        co_return std::unexpected(ProviderError::protocol("Invalid CalDAV URL"));
    // Basic authorization sends the password in a form that can be read back, hence HTTPS. User
    // name and password must come from the credentials, and a query or fragment has no place in
    // the base that later references are checked against.
    if (base->scheme() != "https" || base->host().empty() || !base->username().empty() ||
        !base->password().empty() || base->query() || base->fragment())
        co_return std::unexpected(
            ProviderError::protocol("CalDAV needs a plain HTTPS URL without credentials"));
    // The pointer leads into the credentials parameter, which lives in the coroutine frame and so
    // outlasts the suspension below.
    const auto* password = credentials.as_password();
    if (password == nullptr || password->username.empty() || password->password.empty())
        co_return sign_in_required();

    // Named locals: temporaries of a full expression around co_await are not safe here.
    auto executor = co_await boost::asio::this_coro::executor;
    net::HttpClientOptions http_options;
    // No User-Agent of its own.
    http_options.user_agent.clear();
    auto connection = std::make_shared<lib::DavConnection>();
    connection->base_url = std::move(*base);
    connection->client = std::make_shared<net::HttpClient>(executor, http_options);
    connection->credentials = {lib::basic_authorization(password->username, password->password)};
    connection->connect_timeout = options_.connect_timeout;
    connection->total_timeout = options_.request_timeout;
    connection->profile = &lib::kCalDavProfile;
    lib::ConnectionHandle handle = connection;

    // Discovery doubles as the test of address and password. No list for calendars elsewhere is
    // passed, so an account that has calendars on other servers alone ends as unsupported.
    auto calendars = co_await lib::discover_calendars(handle);
    if (!calendars)
        co_return std::unexpected(calendars.error());
    if (calendars->empty())
        co_return std::unexpected(
            ProviderError::unsupported("No VEVENT calendars at the CalDAV URL"));
    store_connection(handle);
    auto capabilities_now = co_await capabilities();
    co_return cp::ConnectionInfo{capabilities_now, {}};
}

// Gives the calendars of the configured server and stores those found on others for
// calendars_elsewhere. A failed discovery returns early and leaves the stored list as it was.
ProviderTask<std::vector<RemoteCalendar>> CalDavProvider::list_calendars() {
    auto connection = current_connection();
    if (!connection)
        co_return std::unexpected(connection.error());
    std::vector<lib::DavCalendar> foreign;
    auto calendars = co_await lib::discover_calendars(*connection, &foreign);
    if (!calendars)
        co_return std::unexpected(calendars.error());
    auto record = [this](const lib::DavCalendar& c, bool first) {
        return RemoteCalendar{.name = c.display_name,
                              .colour = {},
                              .remote = lib::make_remote_ref(account_id_, c.href, std::nullopt),
                              .is_default = first,
                              .can_write = c.can_write,
                              .is_shared = false,
                              .owner = std::nullopt};
    };
    std::vector<RemoteCalendar> out;
    out.reserve(calendars->size());
    // The argument is evaluated before the push, so the first calendar becomes the default.
    // Discovery sorts by href, so that is the one with the lowest href, not a choice made by the
    // server.
    for (const auto& c : *calendars)
        out.push_back(record(c, out.empty()));
    std::vector<RemoteCalendar> elsewhere;
    for (const auto& c : foreign)
        elsewhere.push_back(record(c, false));
    {
        // The new list is built outside the lock, then replaces the old one in a single step.
        std::lock_guard lock(mutex_);
        elsewhere_ = std::move(elsewhere);
    }
    co_return out;
}

// Returns a copy, which a later list_calendars cannot change under the caller. It is empty until a
// listing has found such a calendar.
std::vector<RemoteCalendar> CalDavProvider::calendars_elsewhere() const {
    std::lock_guard lock(mutex_);
    return elsewhere_;
}

// Refused without a request, in line with save_event and delete_event, which turn down scheduling
// messages.
ProviderTask<void> CalDavProvider::reply_to_invitation(RemoteRef, cp::ParticipationStatus,
                                                       std::optional<std::string>) {
    co_return std::unexpected(ProviderError::unsupported("CalDAV invitation response"));
}

ProviderTask<std::vector<cp::FreeBusy>> CalDavProvider::free_busy(std::vector<std::string>,
                                                                  cp::TimeRange) {
    co_return std::unexpected(ProviderError::unsupported("CalDAV free-busy"));
}

}  // namespace quillmere::dav
