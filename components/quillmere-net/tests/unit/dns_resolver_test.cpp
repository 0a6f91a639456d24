/*
 * Tests DnsResolver against a local DNS fixture server whose names each trigger one behaviour,
 * such as silence, a server failure or too many answers. The server is started once for the suite
 * and shared, while each test has its own runtime and builds its own resolver, usually pointed at
 * the fixture's port. Look-ups run to completion through block_on, except in the tear-down test,
 * which drives an io_context by hand to stop it in mid-query.
 */
#include "quillmere/net/dns_resolver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>

#include "fixture_support.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/runtime/timeout.hpp"

namespace quillmere::net {
namespace {

using namespace std::chrono_literals;

class DnsResolverTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new testing::DnsFixtureServer(); }
    // Deleted by hand because a static raw pointer has no owner to do it; clearing it leaves
    // nothing dangling if the suite is set up again.
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // The limit is a parameter because tests that wait for silence want it short, while tests that
    // abandon a look-up want it longer than their own wait.
    ResolverOptions options(std::chrono::milliseconds timeout = 2000ms) const {
        ResolverOptions o;
        o.servers = {DnsServer{"127.0.0.1", server_->port()}};
        o.query_timeout = timeout;
        return o;
    }
    static testing::DnsFixtureServer* server_;
    runtime::Runtime runtime_;
};

testing::DnsFixtureServer* DnsResolverTest::server_ = nullptr;

TEST_F(DnsResolverTest, SrvAndMxRecordsInAnswerOrder) {
    DnsResolver resolver(runtime_.executor(), options());
    auto srv = runtime_.block_on(resolver.srv("_imaps._tcp.test.example"));
    ASSERT_TRUE(srv.has_value()) << srv.error().message;
    EXPECT_EQ(*srv, (std::vector<SrvRecord>{{0, 1, 993, "mail.test.example."},
                                            {10, 5, 143, "mail2.test.example."}}));
    auto mx = runtime_.block_on(resolver.mx("test.example"));
    ASSERT_TRUE(mx.has_value()) << mx.error().message;
    // Preference 20 stands before 10: the resolver keeps the order of the answer and leaves
    // sorting to its caller.
    EXPECT_EQ(
        *mx, (std::vector<MxRecord>{
                 {20, "mx2.test.example."}, {10, "mx1.test.example."}, {10, "mx3.test.example."}}));
}

TEST_F(DnsResolverTest, MissingNamesAndEmptyAnswersGiveNoRecords) {
    DnsResolver resolver(runtime_.executor(), options());
    // One name does not exist, the other exists without records of the type asked for; both must
    // give success with an empty list.
    for (const std::string name : {"missing.test.example", "nodata.test.example"}) {
        SCOPED_TRACE(name);
        auto srv = runtime_.block_on(resolver.srv(name));
        ASSERT_TRUE(srv.has_value()) << srv.error().message;
        EXPECT_TRUE(srv->empty());
        auto mx = runtime_.block_on(resolver.mx(name));
        ASSERT_TRUE(mx.has_value());
        EXPECT_TRUE(mx->empty());
    }
}

TEST_F(DnsResolverTest, FailuresAreClassified) {
    DnsResolver resolver(runtime_.executor(), options(300ms));
    const auto start = std::chrono::steady_clock::now();
    auto silent = runtime_.block_on(resolver.srv("silent.test.example"));
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error().kind, NetErrorKind::Timeout);
    // Well above the 300ms limit to allow for a slow machine, yet low enough to catch a limit that
    // is not applied.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    auto servfail = runtime_.block_on(resolver.mx("fail.test.example"));
    ASSERT_FALSE(servfail.has_value());
    EXPECT_EQ(servfail.error().kind, NetErrorKind::Dns);

    // 300 letters without a dot exceed the DNS limits of 63 bytes for a label and 255 for a name,
    // so no valid query can be built.
    auto invalid = runtime_.block_on(resolver.mx(std::string(300, 'a')));
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().kind, NetErrorKind::InvalidRequest);
}

TEST_F(DnsResolverTest, AnswersOverTheBoundAreRefused) {
    auto bounded = options();
    // The fixture answers with 70 records. A bound of 64 must refuse the whole answer instead of
    // returning the first 64.
    bounded.max_answers = 64;
    DnsResolver resolver(runtime_.executor(), bounded);
    auto many = runtime_.block_on(resolver.mx("many.test.example"));
    ASSERT_FALSE(many.has_value());
    EXPECT_EQ(many.error().kind, NetErrorKind::TooLarge);

    // With the default bound the same 70 records pass, which shows that the refusal came from the
    // bound alone.
    resolver = DnsResolver(runtime_.executor(), options());
    auto all = runtime_.block_on(resolver.mx("many.test.example"));
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->size(), 70u);
}

TEST_F(DnsResolverTest, AbandonedLookupLeavesTheResolverUsable) {
    DnsResolver resolver(runtime_.executor(), options(5000ms));
    // The outer 100ms ends long before the resolver's own 5000ms, so it is the abandonment that
    // stops this look-up.
    auto abandoned =
        runtime_.block_on(runtime::with_timeout(resolver.srv("silent.test.example"), 100ms));
    EXPECT_FALSE(abandoned.has_value());
    auto srv = runtime_.block_on(resolver.srv("_imaps._tcp.test.example"));
    ASSERT_TRUE(srv.has_value());
    EXPECT_EQ(srv->size(), 2u);
}

TEST_F(DnsResolverTest, TargetsThatAreNoHostNamesAreRefused) {
    // One SRV target with a space, one MX exchange with a byte c-ares writes as an escape.
    DnsResolver resolver(runtime_.executor(), options());
    auto srv = runtime_.block_on(resolver.srv("_imaps._tcp.bad.test.example"));
    ASSERT_FALSE(srv.has_value());
    EXPECT_EQ(srv.error().kind, NetErrorKind::Protocol) << srv.error().message;
    auto mx = runtime_.block_on(resolver.mx("bad.test.example"));
    ASSERT_FALSE(mx.has_value());
    EXPECT_EQ(mx.error().kind, NetErrorKind::Protocol) << mx.error().message;
}

TEST_F(DnsResolverTest, AddressesFromTheHostsFileOrTheServer) {
    DnsResolver resolver(runtime_.executor(), options(300ms));
    auto local = runtime_.block_on(resolver.addresses("localhost"));
    ASSERT_TRUE(local.has_value()) << local.error().message;
    // Searched for instead of compared, since localhost may also resolve to ::1.
    EXPECT_NE(std::find(local->begin(), local->end(), boost::asio::ip::make_address("127.0.0.1")),
              local->end());
    auto missing = runtime_.block_on(resolver.addresses("missing.test.example"));
    ASSERT_FALSE(missing.has_value());
    // Unlike srv and mx, an address look-up treats a missing name as an error.
    EXPECT_EQ(missing.error().kind, NetErrorKind::Resolve);
    auto silent = runtime_.block_on(resolver.addresses("silent.test.example"));
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error().kind, NetErrorKind::Timeout);
}

TEST_F(DnsResolverTest, ContextTornDownMidLookupIsClean) {
    // The look-up's frame goes with the io_context while c-ares still holds the query; the
    // sanitizers check that nothing reaches freed memory on the way.
    for (const bool addresses : {false, true}) {
        SCOPED_TRACE(addresses);
        std::atomic<bool> finished{false};
        // The closure is declared outside the block below because the coroutine reads its captures
        // through it and must not outlive it.
        auto lookup = [&finished, addresses](DnsResolver& resolver) -> runtime::Task<void> {
            if (addresses)
                (void)co_await resolver.addresses("silent.test.example");
            else
                (void)co_await resolver.srv("silent.test.example");
            // Reached only if the look-up returns, so it must still be false after the tear-down.
            finished = true;
        };
        {
            boost::asio::io_context io;
            // Declared after io and so destroyed before it: the resolver goes first with its query
            // pending, then the context with the suspended coroutine.
            DnsResolver resolver(io.get_executor(), options(5000ms));
            boost::asio::co_spawn(io, lookup(resolver), boost::asio::detached);
            // 100ms is enough to send the query and far less than the 5000ms limit, so the look-up
            // is still waiting when the block ends.
            io.run_for(100ms);
        }
        EXPECT_FALSE(finished.load());
    }
}

TEST_F(DnsResolverTest, ServersCanBeChanged) {
    DnsResolver resolver(runtime_.executor(), options(300ms));
    resolver.set_servers({DnsServer{"127.0.0.1", 1}});
    auto nothing = runtime_.block_on(resolver.srv("_imaps._tcp.test.example"));
    // The kind of error is left open, because a port without a server may show up as a refusal or
    // as a time-out.
    ASSERT_FALSE(nothing.has_value());
    resolver.set_servers({DnsServer{"127.0.0.1", server_->port()}});
    auto back = runtime_.block_on(resolver.srv("_imaps._tcp.test.example"));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(back->size(), 2u);
}

}  // namespace
}  // namespace quillmere::net
