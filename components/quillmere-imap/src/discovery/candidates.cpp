#include <algorithm>

#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/imap/discovery.hpp"
#include "quillmere/net/host_name.hpp"
#include "text/text_rules.hpp"

namespace quillmere::imap::discovery {

namespace {

constexpr std::size_t kMaxMxRecords = 64;
constexpr std::size_t kMaxMxHosts = 2;
constexpr std::size_t kMaxHosts = 6;

struct GroupShape {
    std::string_view scheme;
    std::string_view port;
};
constexpr std::array<GroupShape, 7> kGroups = {{{"imaps", "993"},
                                                {"imap+starttls", "143"},
                                                {"pop3s", "995"},
                                                {"pop3+starttls", "110"},
                                                {"smtps", "465"},
                                                {"smtps", "465"},
                                                {"smtp+starttls", "587"}}};

void add_unique(std::vector<std::string>& hosts, std::string name) {
    if (is_valid_host_name(name) && std::find(hosts.begin(), hosts.end(), name) == hosts.end()) {
        hosts.push_back(std::move(name));
    }
}

}  // namespace

std::array<std::string, 3> autoconfig_urls(std::string_view domain) {
    const std::string d(domain);
    return {"https://autoconfig." + d + "/mail/config-v1.1.xml",
            "https://" + d + "/.well-known/autoconfig/mail/config-v1.1.xml",
            "https://" + d + "/mail/config-v1.1.xml"};
}

bool is_valid_host_name(std::string_view name) {
    return net::is_valid_host_name(name);
}

std::vector<std::string> candidate_hosts(std::string_view domain, std::vector<MxRecord> mx) {
    std::stable_sort(mx.begin(), mx.end(), [](const MxRecord& a, const MxRecord& b) {
        return a.preference < b.preference;
    });
    std::vector<std::string> hosts;
    if (mx.size() <= kMaxMxRecords) {
        for (MxRecord& record : mx) {
            if (hosts.size() >= kMaxMxHosts) {
                break;
            }
            std::string name = contracts::support::ascii_lower(record.exchange);
            while (!name.empty() && name.back() == '.') {
                name.pop_back();
            }
            add_unique(hosts, std::move(name));
        }
    }
    const std::string d(domain);
    for (std::string name : {"mail." + d, "imap." + d, "smtp." + d, d}) {
        add_unique(hosts, std::move(name));
    }
    return hosts;
}

EndpointCandidates candidate_urls(const std::vector<std::string>& hosts) {
    EndpointCandidates out;
    const std::size_t used = std::min(hosts.size(), kMaxHosts);
    for (std::size_t g = 0; g < kGroups.size(); ++g) {
        for (std::size_t h = 0; h < used; ++h) {
            out.groups[g].push_back(std::string(kGroups[g].scheme) + "://" + hosts[h] + ":" +
                                    std::string(kGroups[g].port));
        }
    }
    for (std::size_t h = 0; h < used; ++h) {
        out.groups[6].push_back("smtp+starttls://" + hosts[h] + ":25");
    }
    return out;
}

}  // namespace quillmere::imap::discovery

namespace quillmere::imap::discovery_dns {

std::optional<discovery::DiscoveredSettings> settings_from_endpoints(
    std::string_view address, const std::vector<std::vector<std::string>>& groups,
    std::optional<contracts::model::AccountKind> wanted) {
    using contracts::model::AccountKind;
    std::vector<std::size_t> incoming_groups;
    if (!wanted) {
        incoming_groups = {0, 1, 2, 3};
    } else if (*wanted == AccountKind::Imap) {
        incoming_groups = {0, 1};
    } else {
        incoming_groups = {2, 3};
    }
    const std::string* incoming = nullptr;
    std::size_t incoming_group = 0;
    for (std::size_t g : incoming_groups) {
        if (g < groups.size() && !groups[g].empty()) {
            incoming = &groups[g].front();
            incoming_group = g;
            break;
        }
    }
    if (incoming == nullptr) {
        return std::nullopt;
    }
    const std::string* outgoing = nullptr;
    for (std::size_t g = 4; g < groups.size() && outgoing == nullptr; ++g) {
        if (!groups[g].empty()) {
            outgoing = &groups[g].front();
        }
    }
    if (outgoing == nullptr) {
        return std::nullopt;
    }
    discovery::DiscoveredSettings result;
    auto& s = result.settings;
    const bool imap = incoming_group < 2;
    s.kind = imap ? AccountKind::Imap : AccountKind::Pop3;
    s.email = std::string(address);
    s.display_name = std::string(address);
    s.colour = "#0078d4";
    s.sync_window = contracts::model::SyncWindow::all();
    s.endpoints[imap ? "imap_url" : "pop3_url"] = *incoming;
    s.endpoints["smtp_url"] = *outgoing;
    result.suggested_username = std::string(address);
    return result;
}

}  // namespace quillmere::imap::discovery_dns
