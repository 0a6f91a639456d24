// Event and task fixtures through a real CalDAV server: stored with PUT, read back with GET,
// and the read-back judged by the same readers the migration verification uses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "ical_test_support.hpp"
#include "peer_support.hpp"
#include "quillmere/ical/comparison.hpp"
#include "quillmere/ical/task.hpp"
#include "quillmere/net/http_client.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace quillmere::ical {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

class CyrusCalDavTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_ = net::testing::require_peer("cyrus");
        ASSERT_FALSE(env_.empty());
        trust_.emplace("SSL_CERT_FILE", env_.at("CA_FILE"));
        client_.emplace(runtime_.executor());
        calendar_url_ = env_.at("CALDAV_HOME_URL") + env_.at("ALICE_USER") + "/ical-" +
                        std::to_string(::getpid()) + "-" +
                        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() %
                                       1'000'000) +
                        "/";
        auto made = send(request("MKCALENDAR", calendar_url_));
        ASSERT_TRUE(made.has_value()) << made.error().message;
        ASSERT_EQ(made->status, 201) << made->body;
    }
    void TearDown() override {
        if (client_ && !calendar_url_.empty())
            send(request("DELETE", calendar_url_));
    }

    net::HttpRequest request(std::string method, std::string url) const {
        net::HttpRequest r;
        r.method = std::move(method);
        r.url = std::move(url);
        r.auth = net::HttpAuth{net::HttpAuth::Scheme::Basic, env_.at("ALICE_USER"),
                               env_.at("ALICE_PASS")};
        r.total_timeout = 30s;
        return r;
    }
    net::NetResult<net::HttpResponse> send(net::HttpRequest r) {
        return runtime_.block_on(client_->send(std::move(r)));
    }

    // PUT as a new resource; the status, and the body read back when it was stored.
    std::pair<int, std::string> store(const std::string& name, const std::string& text) {
        auto put = request("PUT", calendar_url_ + name);
        put.headers = {{"Content-Type", "text/calendar; charset=utf-8"}, {"If-None-Match", "*"}};
        put.body = text;
        auto stored = send(std::move(put));
        EXPECT_TRUE(stored.has_value()) << stored.error().message;
        if (!stored || stored->status >= 300)
            return {stored ? stored->status : 0, ""};
        auto got = send(request("GET", calendar_url_ + name));
        EXPECT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(got->status, 200);
        return {stored->status, got ? got->body : ""};
    }

    std::map<std::string, std::string> env_;
    std::optional<net::testing::ScopedEnv> trust_;
    runtime::Runtime runtime_;
    std::optional<net::HttpClient> client_;
    std::string calendar_url_;
};

TEST_F(CyrusCalDavTest, EventFixturesReadBackEquivalent) {
    const struct {
        const char* file;
        // The server's answer to the PUT.
        int status;
        // What the comparison answers for the read-back (when stored).
        bool equivalent;
    } cases[] = {
        {"series-override-exdate.ics", 201, true},
        // One resource per UID on this server.
        {"floating-utc-tzid.ics", 403, false},
        {"tzid-quoted-windows.ics", 201, true},
        {"vtimezone-display-name.ics", 201, true},
        {"vtimezone-custom-utc.ics", 201, true},
        {"vtimezone-london-rule.ics", 201, true},
        {"dst-gap-berlin.ics", 201, true},
        {"dst-overlap-berlin.ics", 201, true},
        // The server refuses a timed event without DTEND or DURATION.
        {"fold-tab.ics", 403, false},
        {"fold-mid-utf8.ics", 403, false},
        {"mixed-line-endings.ics", 201, true},
        // ... and an event with two ORGANIZER properties.
        {"attendees-rfc6868.ics", 403, false},
        // The server writes TRIGGER;VALUE=DURATION:-PT0S back as TRIGGER:PT0S, a preserved line
        // of the source that the copy no longer holds.
        {"alarms.ics", 201, false},
        {"meeting-lines.ics", 201, true},
        {"attach-inline.ics", 201, true},
        {"all-day-multi.ics", 403, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string text = fixture(c.file);
        auto [status, back] = store(c.file, text);
        EXPECT_EQ(status, c.status);
        if (status >= 300)
            continue;
        auto same = transfer::event_model_from_resource(text, back);
        ASSERT_TRUE(same.has_value()) << describe(same.error()) << "\n" << back;
        EXPECT_EQ(*same, c.equivalent) << back;
    }
}

TEST_F(CyrusCalDavTest, TaskFixturesReadBackAsTheSameTask) {
    for (const char* file : {"todo-completed.ics", "todo-windows-due.ics"}) {
        SCOPED_TRACE(file);
        const std::string text = fixture(file);
        auto [status, back] = store(file, text);
        ASSERT_EQ(status, 201);
        auto sent = transfer::parse_task(text);
        auto read = transfer::parse_task(back);
        ASSERT_TRUE(sent.has_value());
        ASSERT_TRUE(read.has_value()) << describe(read.error()) << "\n" << back;
        EXPECT_EQ(*read, *sent) << back;
    }
}

}  // namespace
}  // namespace quillmere::ical
