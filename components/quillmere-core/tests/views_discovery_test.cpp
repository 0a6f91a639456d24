/*
 * Checks that JMAP discovery keeps to its overall deadline and that two environment variables
 * steer where it looks. The first test points the HTTPS addresses at a local socket that accepts
 * connections but stays silent, so only the deadline can end the search in time. The second sets
 * and clears the variables for each row of a table and reads the options built from them. Those
 * variables belong to the whole process, so they are removed again at the end.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "quillmere/core/views/discovery.hpp"
#include "quillmere/core/views/discovery_settings.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace quillmere::core::views {
namespace {

using namespace std::chrono_literals;

// Compared as a whole error, so a change to the code, the wording or the flag fails the test. The
// timeout and the unusable address both have to end in it.
const CoreError kNotFound = CoreError::make(
    ErrorCode::Unsupported,
    "Not supported: Het Vadudozid JMAP-adres is niet automatisch gevonden. Controleer je "
    "e-mailadres, probeer opnieuw of stel de server handmatig in.",
    false);

// Takes connections into its backlog and never answers: TLS handshakes wait for ever.
class SilentServer {
  public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, so the system picks a free one and test runs side by side do not
        // collide; getsockname then reads it back.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Nobody calls accept. The system itself completes connections into the backlog, so a
        // client connects and then waits for a TLS answer.
        EXPECT_EQ(::listen(fd_, 16), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentServer() { ::close(fd_); }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(JmapDiscoveryDeadline, SilentServersEndInTheNotFoundTextOnTime) {
    SilentServer silent;
    const std::string to = ":127.0.0.1:" + std::to_string(silent.port());
    jmap::discovery::DiscoveryOptions options;
    options.connect_to = {"autoconfig.example.test:443" + to, "example.test:443" + to};
    options.service_url = "https://127.0.0.1:" + std::to_string(silent.port());
    options.name_servers = {{"127.0.0.1", 1}};
    // Every step's own limit lies far beyond the deadline, so that ending inside a margin that
    // holds on a loaded machine proves the deadline and not those limits.
    options.document_timeout = 120s;
    options.srv_timeout = 120s;
    options.dns_query_timeout = 120s;
    runtime::Runtime runtime;
    const auto started = std::chrono::steady_clock::now();
    // The spaces around the address are part of the check: were it refused because of them, the
    // call would return early and miss the 400 ms lower bound below.
    auto found = runtime.block_on(discover_jmap_settings(" heidi@example.test ", options, 400ms));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), kNotFound);
    // The lower bound shows that the search really waited; the upper one is half of the 120 s step
    // limits, so none of those can have ended it.
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 60s);

    // An address that cannot be one is answered at once, without waiting for anything.
    auto invalid = runtime.block_on(discover_jmap_settings("heidi", options, 10s));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), kNotFound);
    runtime.shutdown();
}

TEST(DiscoverySettings, EnvironmentOverridesTheDefaults) {
    struct Case {
        const char* service;
        const char* dns;
        std::string want_service;
        std::optional<std::pair<std::string, int>> want_dns;
    };
    // A null pointer means the variable is unset. An http address or an empty one falls back to
    // the default service. For the name server, brackets around IPv6 are dropped and a missing
    // port becomes 53, while a host name or port 0 leaves the list empty.
    const std::vector<Case> cases = {
        {nullptr, nullptr, std::string(jmap::discovery::kDefaultServiceUrl), std::nullopt},
        {"https://127.0.0.1:8443", "127.0.0.1:19053", "https://127.0.0.1:8443",
         std::pair<std::string, int>{"127.0.0.1", 19053}},
        {"http://plain.example.test", "[::1]:53", std::string(jmap::discovery::kDefaultServiceUrl),
         std::pair<std::string, int>{"::1", 53}},
        {"", "127.0.0.2", std::string(jmap::discovery::kDefaultServiceUrl),
         std::pair<std::string, int>{"127.0.0.2", 53}},
        {nullptr, "dns.example.test:53", std::string(jmap::discovery::kDefaultServiceUrl),
         std::nullopt},
        {nullptr, "127.0.0.1:0", std::string(jmap::discovery::kDefaultServiceUrl), std::nullopt},
    };
    for (const Case& c : cases) {
        // Unsetting matters as much as setting, since a value from the previous row would
        // otherwise still apply.
        c.service ? ::setenv(kAutoconfigServiceSetting, c.service, 1)
                  : ::unsetenv(kAutoconfigServiceSetting);
        c.dns ? ::setenv(kDnsServerSetting, c.dns, 1) : ::unsetenv(kDnsServerSetting);
        auto options = discovery_options_from_environment();
        EXPECT_EQ(options.service_url, c.want_service) << (c.service ? c.service : "-");
        if (c.want_dns) {
            // ASSERT, because the lines below read element 0, which an empty list does not have.
            ASSERT_EQ(options.name_servers.size(), 1u) << c.dns;
            EXPECT_EQ(options.name_servers[0].address, c.want_dns->first);
            EXPECT_EQ(options.name_servers[0].port, c.want_dns->second);
        } else {
            EXPECT_TRUE(options.name_servers.empty()) << (c.dns ? c.dns : "-");
        }
    }
    ::unsetenv(kAutoconfigServiceSetting);
    ::unsetenv(kDnsServerSetting);
}

}  // namespace
}  // namespace quillmere::core::views
