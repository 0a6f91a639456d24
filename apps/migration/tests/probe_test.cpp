/*
 * Checks what probe_source_task makes of a discovery result, with a scripted discovery instead of
 * the network. A test sets the result and, where time matters, the delay on discovery_, then calls
 * probe(), which blocks until the task answers. Both settings stay in force until they are
 * changed, so later steps in a test build on earlier ones.
 */
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "quillmere/app/commands/commands.hpp"

namespace quillmere::app::testing {
namespace {

contracts::ipc::ProbeResult found_with(std::map<std::string, std::string> endpoints) {
    contracts::ipc::ProbeResult result;
    result.settings.kind = AccountKind::Imap;
    result.settings.email = "old@example.test";
    result.settings.endpoints = std::move(endpoints);
    return result;
}

class ProbeTest : public ::testing::Test {
  protected:
    MigrationService::Result<contracts::ipc::ProbeResult> probe(
        std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
        return runtime_.block_on(
            probe_source_task(discovery_, "old@example.test", AccountKind::Imap, deadline));
    }
    runtime::Runtime runtime_{runtime::Runtime::Options{2, 2}};
    ScriptedDiscovery discovery_;
};

TEST_F(ProbeTest, EachServiceUrlAlsoGivesItsHost) {
    struct Row {
        std::string key;
        std::string url;
        std::string host_key;
        std::string host;
    };
    // A port written in the URL stays in the host, even 993 for imaps, and an IPv6 address keeps
    // its brackets. For https the default 443 is dropped, while 8443 stays.
    const std::vector<Row> rows = {
        {"imap_url", "imaps://mail.example.test:993", "imap_host", "mail.example.test:993"},
        {"smtp_url", "smtps://smtp.example.test", "smtp_host", "smtp.example.test"},
        {"pop3_url", "pop3s://[2001:db8::1]:995", "pop3_host", "[2001:db8::1]:995"},
        {"imap_url", "imaps://[2001:db8::1]", "imap_host", "[2001:db8::1]"},
        {"ews_url", "https://ews.example.test/EWS/Exchange.asmx", "ews_host", "ews.example.test"},
        {"ews_url", "https://ews.example.test:443/EWS/Exchange.asmx", "ews_host",
         "ews.example.test"},
        {"ews_url", "https://ews.example.test:8443/EWS/Exchange.asmx", "ews_host",
         "ews.example.test:8443"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        // Each row also carries a typed imap_host. In the imap_url rows the host from the URL must
        // win over it.
        discovery_.source = found_with({{row.key, row.url}, {"imap_host", "typed.example.test"}});
        auto result = probe();
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(result->settings.endpoints.at(row.host_key), row.host);
        EXPECT_EQ(result->settings.endpoints.at(row.key), row.url);
    }
}

TEST_F(ProbeTest, UnreadableUrlOrLateDiscoveryIsNotFoundAndOtherResultsPassUnchanged) {
    const auto not_found = core::views::discovery_not_found();
    // The smtp URL is fine, yet the one unreadable URL makes the whole result count as not found.
    discovery_.source =
        found_with({{"smtp_url", "smtps://smtp.example.test"}, {"imap_url", "not a url"}});
    auto unreadable = probe();
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error(), not_found);

    discovery_.source = found_with({{"jmap_session_url", "https://jmap.example.test/s"}});
    // 400 ms is well past the 50 ms deadline of the next probe and well within the five seconds of
    // the one after it.
    discovery_.delay = std::chrono::milliseconds(400);
    auto late = probe(std::chrono::milliseconds(50));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), not_found);
    EXPECT_TRUE(not_found.retryable);

    // Same script, longer deadline: the result comes back equal in full, so no host entry was
    // added for jmap_session_url.
    auto in_time = probe(std::chrono::seconds(5));
    ASSERT_TRUE(in_time.has_value());
    EXPECT_EQ(*in_time, *discovery_.source);

    discovery_.delay = std::chrono::milliseconds(0);
    // An error from discovery itself keeps its own message and is not turned into the not-found
    // one.
    discovery_.source =
        std::unexpected(core::make_error(core::ErrorCode::Network, "offline", true));
    auto failed = probe();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "offline");
}

}  // namespace
}  // namespace quillmere::app::testing
