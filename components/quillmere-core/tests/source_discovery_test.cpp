#include "quillmere/core/views/source_discovery.hpp"

#include <gtest/gtest.h>

#include "quillmere/core/views/discovery.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace quillmere::core::views {
namespace {

using namespace std::chrono_literals;
using contracts::model::AccountKind;

class SourceDiscovery : public ::testing::Test {
  protected:
    ProbeOutcome discover(AccountKind kind, std::string email, JmapRoad road = {}) {
        if (!road)
            road = [this](std::string) -> runtime::Task<ProbeOutcome> {
                ++jmap_calls_;
                co_return std::unexpected(discovery_not_found());
            };
        // A name server that never answers: any look-up would hold the call for seconds.
        net::ResolverOptions silent;
        silent.servers = {net::DnsServer{"127.0.0.1", 9}};
        return runtime_.block_on(discover_source_settings(kind, std::move(email), silent,
                                                          std::move(road),
                                                          std::chrono::steady_clock::now() + 12s));
    }
    int jmap_calls_ = 0;
    runtime::Runtime runtime_;
};

TEST_F(SourceDiscovery, KindsWithoutDiscoveryAreRefusedAtOnce) {
    for (AccountKind kind : {AccountKind::Gmail, AccountKind::CalDav, AccountKind::MicrosoftGraph,
                             AccountKind::Local}) {
        const auto start = std::chrono::steady_clock::now();
        auto refused = discover(kind, "ann@example.test");
        // A look-up at the silent name server would take its 2-s limit.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, ErrorCode::Unsupported);
        EXPECT_EQ(refused.error().message, "Not supported: Enter this source server manually");
        EXPECT_FALSE(refused.error().retryable);
    }
    EXPECT_EQ(jmap_calls_, 0);
}

TEST_F(SourceDiscovery, TarvexoGoesToTheDestinationRoadUnchanged) {
    std::string asked;
    auto answer = discover(AccountKind::Tarvexo, "  ann@example.test\t",
                           [&asked](std::string email) -> runtime::Task<ProbeOutcome> {
                               asked = email;
                               contracts::ipc::ProbeResult found;
                               found.kind = AccountKind::Tarvexo;
                               found.needs = {"password"};
                               co_return found;
                           });
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(asked, "ann@example.test");
    EXPECT_EQ(answer->kind, AccountKind::Tarvexo);
}

TEST_F(SourceDiscovery, UnusableAddressesFindNothingWithoutAsking) {
    for (AccountKind kind : {AccountKind::Imap, AccountKind::Pop3, AccountKind::ExchangeEws}) {
        for (const std::string address : {"ann", "ann@@example.test", "a@b@example.test"}) {
            const auto start = std::chrono::steady_clock::now();
            auto none = discover(kind, address);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << address;
            ASSERT_FALSE(none.has_value());
            EXPECT_EQ(none.error(), discovery_not_found());
        }
    }
}

}  // namespace
}  // namespace quillmere::core::views
