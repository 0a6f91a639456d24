/*
 * Chooses how to discover mail settings from the account kind and shapes the finding into a
 * ProbeOutcome. The address is trimmed once, then one road is awaited: the caller's jmap_road, the
 * Exchange lookup or the mail lookup. Kinds without a road are refused before any lookup. The two
 * roads defined here share an absolute deadline and answer any failed lookup with
 * discovery_not_found.
 */
#include "quillmere/core/views/source_discovery.hpp"

#include "quillmere/core/views/discovery.hpp"
#include "quillmere/ews/discovery.hpp"
#include "quillmere/imap/mail_discovery.hpp"

namespace quillmere::core::views {

namespace {

using contracts::model::AccountKind;

constexpr std::string_view kColour = "#0078d4";

// Strips these four ASCII characters at both ends; a string of nothing else becomes empty.
std::string trimmed(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return std::string(s);
}

runtime::Task<ProbeOutcome> exchange_road(std::string email, net::ResolverOptions resolver,
                                          std::chrono::steady_clock::time_point deadline) {
    // `email` is not moved here because the result below needs it again; its last use moves it.
    auto found = co_await ews::discovery::discover_ews_url(email, std::move(resolver), deadline);
    if (!found)
        co_return std::unexpected(discovery_not_found());
    contracts::ipc::ProbeResult result;
    result.kind = AccountKind::ExchangeEws;
    // The kind is held both in the result and in its settings, and the two must agree.
    result.settings.kind = AccountKind::ExchangeEws;
    result.settings.email = email;
    result.settings.display_name = email;
    result.settings.colour = std::string(kColour);
    result.settings.endpoints.emplace("ews_url", std::move(found->url));
    result.suggested_username = std::move(email);
    // This assignment replaces the whole list, so it has to come before the confirmation is
    // appended.
    result.needs = {"password"};
    // As on the mail road: a server that DNS named outside the address's domain gets the
    // password only once the user has confirmed it.
    if (found->needs_server_confirmation)
        result.needs.emplace_back("server_confirmation");
    co_return result;
}

runtime::Task<ProbeOutcome> mail_road(AccountKind kind, std::string email,
                                      net::ResolverOptions resolver,
                                      std::chrono::steady_clock::time_point deadline) {
    // Named: GCC 12 mis-copies brace temporaries in the arguments of an awaited call.
    imap::discovery::DiscoveryConfig config;
    config.resolver = std::move(resolver);
    auto found = co_await imap::discovery::discover_mail_settings(email, kind, config, deadline);
    if (!found)
        co_return std::unexpected(discovery_not_found());
    contracts::ipc::ProbeResult result;
    result.kind = kind;
    // The lookup supplies complete settings and a user name of its own, which may differ from the
    // address, so nothing is filled in by hand as on the Exchange road.
    result.settings = std::move(found->found.settings);
    result.suggested_username = std::move(found->found.suggested_username);
    result.needs = {"password"};
    if (found->needs_server_confirmation)
        result.needs.emplace_back("server_confirmation");
    co_return result;
}

}  // namespace

runtime::Task<ProbeOutcome> discover_source_settings(
    AccountKind kind, std::string email, net::ResolverOptions resolver, JmapRoad jmap_road,
    std::chrono::steady_clock::time_point deadline) {
    email = trimmed(email);
    switch (kind) {
        case AccountKind::Tarvexo:
            // This road receives neither resolver nor deadline, so any limit must be built into
            // the callable. Awaiting it here keeps the callable alive in this frame until its task
            // ends.
            co_return co_await jmap_road(std::move(email));
        case AccountKind::ExchangeEws:
            co_return co_await exchange_road(std::move(email), std::move(resolver), deadline);
        case AccountKind::Imap:
        case AccountKind::Pop3:
            co_return co_await mail_road(kind, std::move(email), std::move(resolver), deadline);
        default:
            co_return std::unexpected(
                from_provider(ProviderError::unsupported(kEnterSourceManually)));
    }
}

}  // namespace quillmere::core::views
