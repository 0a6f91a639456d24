// Source discovery against the real peers: dnsmasq names the scenario domains, the scenario hosts
// forward to Dovecot and the submission sink, stay silent, or answer HTTPS as Exchange
// endpoints and document servers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "peer_env.hpp"
#include "quillmere/core/views/discovery.hpp"
#include "quillmere/core/views/source_discovery.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/runtime/timeout.hpp"

namespace quillmere::core::views {
namespace {

using namespace std::chrono_literals;
using contracts::model::AccountKind;
using Clock = std::chrono::steady_clock;
using imap::testing::peer_env;

// The scenario server's listener counts ("127.0.0.3:993" -> accepted, open); POST resets.
nlohmann::json listener_counts(const std::string& port, bool reset = false) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        ADD_FAILURE() << "scenario control port does not answer";
        return {};
    }
    const std::string request = std::string(reset ? "POST" : "GET") +
                                " /counts HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                                "Connection: close\r\n\r\n";
    (void)::write(fd, request.data(), request.size());
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    const auto body = answer.find("\r\n\r\n");
    return body == std::string::npos
               ? nlohmann::json{}
               : nlohmann::json::parse(answer.substr(body + 4), nullptr, false);
}

class SourceDiscoveryPeer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // One bundle: the forwarded TLS ends at Dovecot and the sink, HTTPS at the scenario host.
        quillmere::testing::trust_ca_bundle(
            "qcore-ca-", {peer_env("dovecot")["CA_FILE"], peer_env("smtp")["CA_FILE"],
                          peer_env("scenario")["CA_FILE"]});
    }
    void SetUp() override {
        auto dns = peer_env("dns");
        resolver_.servers = {
            net::DnsServer{dns["HOST"], static_cast<std::uint16_t>(std::stoi(dns["DNS_PORT"]))}};
        scenario_ = peer_env("scenario");
    }

    ProbeOutcome discover(AccountKind kind, std::string email,
                          Clock::duration budget = std::chrono::seconds(12)) {
        JmapRoad road = [](std::string) -> runtime::Task<ProbeOutcome> {
            co_return std::unexpected(discovery_not_found());
        };
        const auto deadline = Clock::now() + budget;
        return runtime_.block_on(
            discover_source_settings(kind, std::move(email), resolver_, road, deadline));
    }

    net::ResolverOptions resolver_;
    std::map<std::string, std::string> scenario_;
    runtime::Runtime runtime_;
};

constexpr std::string_view kNotFound =
    "Account settings could not be detected. Enter the incoming and outgoing server hostnames "
    "below.";

struct Row {
    AccountKind kind;
    std::string address;
    std::map<std::string, std::string> endpoints;  // empty: DiscoveryNotFound
    std::string username;
    std::vector<std::string> needs;
};

TEST_F(SourceDiscoveryPeer, ScenarioTable) {
    const std::vector<std::string> password = {"password"};
    const std::vector<std::string> confirm = {"password", "server_confirmation"};
    const std::vector<Row> rows = {
        // Full SRV: the implicit-TLS servers of each protocol.
        {AccountKind::Imap,
         "ann@example.test",
         {{"imap_url", "imaps://mail.example.test:19993"},
          {"smtp_url", "smtps://mail.example.test:19465"}},
         "ann@example.test",
         password},
        {AccountKind::Pop3,
         "ann@example.test",
         {{"pop3_url", "pop3s://mail.example.test:19995"},
          {"smtp_url", "smtps://mail.example.test:19465"}},
         "ann@example.test",
         password},
        // SRV for IMAP only: the document's servers and user name, both answering.
        {AccountKind::Imap,
         "ann@srvdoc.example.test",
         {{"imap_url", "imaps://imap.srvdoc.example.test:993"},
          {"smtp_url", "smtps://smtp.srvdoc.example.test:465"}},
         "ann",
         password},
        // The document's SMTP server is silent: the document is dropped, the guessed hosts
        // decide.
        {AccountKind::Imap,
         "ann@srvdoc2.example.test",
         {{"imap_url", "imaps://imap.srvdoc2.example.test:993"},
          {"smtp_url", "smtps://imap.srvdoc2.example.test:465"}},
         "ann@srvdoc2.example.test",
         password},
        // Neither: the MX host before "mail.", imaps before STARTTLS, 587 before 25 (465 shut on
        // both hosts).
        {AccountKind::Imap,
         "ann@guess.example.test",
         {{"imap_url", "imaps://mx.guess.example.test:993"},
          {"smtp_url", "smtp+starttls://mx.guess.example.test:587"}},
         "ann@guess.example.test",
         password},
        // The first SRV choice is down; the next priority answers.
        {AccountKind::Imap,
         "ann@weights.example.test",
         {{"imap_url", "imaps://mail.weights.example.test:993"},
          {"smtp_url", "smtps://mail.weights.example.test:465"}},
         "ann@weights.example.test",
         password},
        // Servers of another domain, named by SRV or MX: kept, and the user confirms them.
        {AccountKind::Imap,
         "ann@foreign.example.test",
         {{"imap_url", "imaps://mail.example.test:19993"},
          {"smtp_url", "smtps://mail.example.test:19465"}},
         "ann@foreign.example.test",
         confirm},
        {AccountKind::Imap,
         "ann@mxforeign.example.test",
         {{"imap_url", "imaps://mx.guess.example.test:993"},
          {"smtp_url", "smtp+starttls://mx.guess.example.test:587"}},
         "ann@mxforeign.example.test",
         confirm},
        // Nothing answers; 65 SRV records are not chosen from; the root target is no service.
        {AccountKind::Imap, "ann@nothing.example.test", {}, "", {}},
        {AccountKind::Imap, "ann@many.example.test", {}, "", {}},
        {AccountKind::Imap, "ann@root.example.test", {}, "", {}},
        // Exchange: a 401 with a password scheme gives the endpoint; Bearer alone, 200 and a
        // redirect do not; a silent candidate is left for the next.
        // The SRV targets lie outside the addresses' domains: the user confirms the server
        // before the password goes there.
        {AccountKind::ExchangeEws,
         "ann@ntlm.example.test",
         {{"ews_url", "https://ews-ntlm.example.test:19444/EWS/Exchange.asmx"}},
         "ann@ntlm.example.test",
         confirm},
        {AccountKind::ExchangeEws,
         "ann@both.example.test",
         {{"ews_url", "https://ews-both.example.test:19444/EWS/Exchange.asmx"}},
         "ann@both.example.test",
         confirm},
        {AccountKind::ExchangeEws, "ann@bearer.example.test", {}, "", {}},
        {AccountKind::ExchangeEws, "ann@ok.example.test", {}, "", {}},
        {AccountKind::ExchangeEws, "ann@redirect.example.test", {}, "", {}},
        {AccountKind::ExchangeEws,
         "ann@silentews.example.test",
         {{"ews_url", "https://ews-ntlm.example.test:19444/EWS/Exchange.asmx"}},
         "ann@silentews.example.test",
         confirm},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address + " as " +
                     std::string(contracts::model::account_kind_name(row.kind)));
        const auto start = Clock::now();
        auto found = discover(row.kind, row.address);
        EXPECT_LT(Clock::now() - start, 12s + 500ms);
        if (row.endpoints.empty()) {
            ASSERT_FALSE(found.has_value()) << found->settings.endpoints.begin()->second;
            EXPECT_EQ(found.error().code, ErrorCode::DiscoveryNotFound);
            EXPECT_EQ(found.error().message, kNotFound);
            continue;
        }
        ASSERT_TRUE(found.has_value()) << found.error().message;
        EXPECT_EQ(found->kind, row.kind);
        EXPECT_EQ(found->settings.endpoints, row.endpoints);
        EXPECT_EQ(found->suggested_username, row.username);
        EXPECT_EQ(found->needs, row.needs);
    }
}

TEST_F(SourceDiscoveryPeer, SilentCandidateIsLeftAfterFiveSeconds) {
    const auto start = Clock::now();
    auto found = discover(AccountKind::ExchangeEws, "ann@silentews.example.test");
    ASSERT_TRUE(found.has_value());
    EXPECT_GE(Clock::now() - start, 5s);
}

TEST_F(SourceDiscoveryPeer, Pop3ProbesNoImapServer) {
    listener_counts(scenario_["CONTROL_PORT"], true);
    auto found = discover(AccountKind::Pop3, "ann@guess.example.test");
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_EQ(found->settings.endpoints.at("pop3_url"), "pop3s://mx.guess.example.test:995");
    const auto counts = listener_counts(scenario_["CONTROL_PORT"]);
    for (const char* listener :
         {"127.0.0.3:993", "127.0.0.3:143", "127.0.0.4:993", "127.0.0.4:143"}) {
        SCOPED_TRACE(listener);
        EXPECT_EQ(counts[listener]["accepted"], 0);
    }
    EXPECT_GT(counts["127.0.0.3:995"]["accepted"], 0);
}

TEST_F(SourceDiscoveryPeer, EverythingSilentEndsWithinTheOneBudget) {
    // Silent SRV targets and MX hosts, and a document that trickles in a byte at a time.
    const auto start = Clock::now();
    auto found = discover(AccountKind::Imap, "ann@silent.example.test");
    const auto took = Clock::now() - start;
    EXPECT_LT(took, 12s + 500ms);
    EXPECT_GT(took, 2s);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().code, ErrorCode::DiscoveryNotFound);
}

TEST_F(SourceDiscoveryPeer, SilentNameServerEndsWithinTheOneBudget) {
    // A UDP socket that reads nothing back: every query waits for its own time limit. Their sum
    // lies beyond the default budget, so a short budget ending well before that sum (with the
    // margin a loaded machine needs) proves the budget.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t size = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
    resolver_.servers = {net::DnsServer{"127.0.0.1", ntohs(at.sin_port)}};
    for (AccountKind kind : {AccountKind::Imap, AccountKind::ExchangeEws}) {
        const auto start = Clock::now();
        auto found = discover(kind, "ann@example.test", 3s);
        EXPECT_LT(Clock::now() - start, 12s);
        EXPECT_FALSE(found.has_value());
    }
    ::close(fd);
}

TEST_F(SourceDiscoveryPeer, DroppedMidProbeLeavesNoConnectionOpen) {
    listener_counts(scenario_["CONTROL_PORT"], true);
    JmapRoad road = [](std::string) -> runtime::Task<ProbeOutcome> {
        co_return std::unexpected(discovery_not_found());
    };
    // Dropped well inside the budget, late enough for a loaded machine to reach the hosts.
    auto dropped = runtime_.block_on(
        runtime::with_timeout(discover_source_settings(AccountKind::Imap, "ann@silent.example.test",
                                                       resolver_, road, Clock::now() + 12s),
                              5s));
    EXPECT_FALSE(dropped.has_value());  // abandoned while its probes were waiting
    auto open = [&] {
        int total = 0, accepted = 0;
        const auto counts = listener_counts(scenario_["CONTROL_PORT"]);
        for (const auto& [listener, entry] : counts.items()) {
            if (listener.starts_with("127.0.0.6:") || listener.starts_with("https:")) {
                total += entry["open"].get<int>();
                accepted += entry["accepted"].get<int>();
            }
        }
        return std::pair{total, accepted};
    };
    EXPECT_GT(open().second, 0);  // the probes had reached the silent hosts
    // The servers see each close a moment later; a loaded machine takes its time.
    const auto until = Clock::now() + 60s;
    while (open().first != 0 && Clock::now() < until)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(open().first, 0) << listener_counts(scenario_["CONTROL_PORT"]).dump();
}

}  // namespace
}  // namespace quillmere::core::views
