// The mail road of source discovery: SRV proposals, the autoconfiguration document, then the
// guessed hosts, each proposal confirmed by probes before it is offered.
#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <variant>

#include "quillmere/imap/mail_discovery.hpp"
#include "quillmere/net/domain_scope.hpp"
#include "quillmere/net/url.hpp"
#include "quillmere/runtime/timeout.hpp"
#include "quillmere/runtime/watch.hpp"

namespace quillmere::imap::discovery {

namespace {

using namespace std::chrono_literals;
using contracts::model::AccountKind;

constexpr auto kMailRoadLimit = 22'000ms;

// What the fetch has answered: nothing while it runs, then the proposal or none.
using FetchAnswer = std::optional<std::optional<DiscoveredSettings>>;
using Groups = std::vector<std::vector<std::string>>;

std::string_view trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

std::vector<std::string> endpoint_values(const DiscoveredSettings& proposal) {
    std::vector<std::string> values;
    for (const auto& [key, value] : proposal.settings.endpoints)
        values.push_back(value);
    return values;
}

bool all_confirmed(const std::vector<std::string>& urls, const std::set<std::string>& confirmed) {
    return std::all_of(urls.begin(), urls.end(),
                       [&](const std::string& url) { return confirmed.contains(url); });
}

// Whether a host of the proposal lies outside `domain`.
bool names_outside(const DiscoveredSettings& proposal, std::string_view domain) {
    for (const auto& [key, value] : proposal.settings.endpoints) {
        auto url = net::Url::parse(value);
        if (!url || !net::host_within_domain(url->host(), domain))
            return true;
    }
    return false;
}

void cut_to(Groups& groups, const std::set<std::string>& confirmed) {
    for (auto& group : groups)
        std::erase_if(group, [&](const std::string& url) { return !confirmed.contains(url); });
}

struct Road {
    std::string address;
    std::string domain;
    AccountKind kind = AccountKind::Imap;
    DiscoveryConfig config;
    Clock::time_point deadline;

    runtime::Task<std::set<std::string>> probe(std::vector<std::string> urls) const {
        co_return co_await discovery_probe::probe_endpoints(std::move(urls), config);
    }

    MailProposal from_dns(DiscoveredSettings found) const {
        const bool outside = names_outside(found, domain);
        return MailProposal{std::move(found), outside};
    }

    runtime::Task<std::optional<MailProposal>> steps(
        runtime::WatchReceiver<FetchAnswer> fetched) const {
        auto srv = co_await discovery_dns::discover_by_srv(domain, config, deadline);
        Groups srv_groups(srv.groups.begin(), srv.groups.end());

        // SRV, first pass: the proposal SRV makes, when both its endpoints answer.
        std::vector<std::string> probed;
        auto first = discovery_dns::settings_from_endpoints(address, srv_groups, kind);
        if (first)
            probed = endpoint_values(*first);
        auto confirmed = co_await probe(probed);
        if (first && all_confirmed(probed, confirmed))
            co_return from_dns(std::move(*first));

        // SRV, second pass: every other SRV URL, then the choice among those that answered.
        std::vector<std::string> rest;
        for (const auto& group : srv_groups)
            for (const auto& url : group)
                if (std::find(probed.begin(), probed.end(), url) == probed.end() &&
                    std::find(rest.begin(), rest.end(), url) == rest.end())
                    rest.push_back(url);
        confirmed.merge(co_await probe(std::move(rest)));
        cut_to(srv_groups, confirmed);
        if (auto second = discovery_dns::settings_from_endpoints(address, srv_groups, kind))
            co_return from_dns(std::move(*second));

        // The document, fetched once from the start; used only when all its endpoints answer.
        while (!fetched.borrow()) {
            if (!co_await fetched.changed())
                break;
        }
        if (auto answer = fetched.borrow(); answer && *answer) {
            const auto document = **answer;
            auto urls = endpoint_values(document);
            if (all_confirmed(urls, co_await probe(urls)))
                co_return MailProposal{document, false};
        }

        // The guessed hosts, for the requested protocol only.
        auto candidates = candidate_urls(srv.hosts);
        Groups guessed(candidates.groups.begin(), candidates.groups.end());
        for (std::size_t skip : kind == AccountKind::Pop3 ? std::array<std::size_t, 2>{0, 1}
                                                          : std::array<std::size_t, 2>{2, 3})
            guessed[skip].clear();
        std::vector<std::string> urls;
        for (const auto& group : guessed)
            urls.insert(urls.end(), group.begin(), group.end());
        cut_to(guessed, co_await probe(std::move(urls)));
        if (auto third = discovery_dns::settings_from_endpoints(address, guessed, kind))
            co_return from_dns(std::move(*third));
        co_return std::nullopt;
    }

    // The fetch, running beside the steps from the start; its answer goes to `slot`, then it
    // waits until the steps end.
    runtime::Task<void> fetch(runtime::WatchSender<FetchAnswer> slot) const {
        auto answer = co_await fetch_autoconfig(address, domain, kind, config, deadline);
        slot.send(FetchAnswer(std::move(answer)));
        co_await runtime::until_cancelled();
    }

    runtime::Task<std::optional<MailProposal>> run() const {
        using namespace boost::asio::experimental::awaitable_operators;
        auto [slot, fetched] = runtime::watch<FetchAnswer>(std::nullopt);
        auto outcome = co_await (fetch(std::move(slot)) || steps(std::move(fetched)));
        if (outcome.index() != 1)
            co_return std::nullopt;
        co_return std::get<1>(std::move(outcome));
    }
};

}  // namespace

runtime::Task<std::optional<MailProposal>> discover_mail_settings(std::string address,
                                                                  AccountKind kind,
                                                                  DiscoveryConfig config,
                                                                  Clock::time_point deadline) {
    if (kind != AccountKind::Imap && kind != AccountKind::Pop3)
        co_return std::nullopt;
    const std::string trimmed(trim(address));
    const auto domain = split_email_address(trimmed);
    if (!domain)
        co_return std::nullopt;
    // One budget: the caller's, never more than the mail road's own.
    deadline = std::min(deadline, Clock::now() + kMailRoadLimit);
    Road road;
    road.address = trimmed;
    road.domain = std::string(*domain);
    road.kind = kind;
    road.config = std::move(config);
    road.deadline = deadline;
    auto found = co_await runtime::with_timeout(road.run(), time_left(deadline, kMailRoadLimit));
    if (!found || !*found || found->value().found.settings.kind != kind)
        co_return std::nullopt;
    co_return std::move(*found);
}

}  // namespace quillmere::imap::discovery
