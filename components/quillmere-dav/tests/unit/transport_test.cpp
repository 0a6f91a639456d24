#include <gtest/gtest.h>

#include <sstream>

#include "fixture_support.hpp"
#include "quillmere/dav/connection.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace quillmere::dav::lib {
namespace {

using contracts::provider::AuthKind;

class DavTransportServer {
  public:
    DavTransportServer() : ca_(net::testing::make_test_ca(dir_.path(), "davtransport")) {
        const auto ports = dir_.path() / "ports";
        const auto log = dir_.path() / "server.log";
        child_ = net::testing::Child(
            {"/usr/bin/python3", "-I", "-B",
             std::string(QUILLMERE_DAV_FIXTURE_DIR) + "/dav_transport_fixture.py", "--cert",
             ca_.server_cert.string(), "--key", ca_.server_key.string(), "--port-file",
             ports.string()},
            log);
        std::istringstream in(net::testing::wait_for_file(ports, child_, log));
        in >> port_ >> other_port_;
        trust_ = std::make_unique<net::testing::ScopedEnv>("SSL_CERT_FILE", ca_.ca_file.string());
    }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    int other_port() const { return other_port_; }

  private:
    net::testing::TempDir dir_;
    net::testing::TestCa ca_;
    net::testing::Child child_;
    std::unique_ptr<net::testing::ScopedEnv> trust_;
    int port_ = 0;
    int other_port_ = 0;
};

std::string text_of(const ProviderError& error) {
    if (const auto* p = error.get_if<ProviderError::Protocol>())
        return p->text;
    if (const auto* n = error.get_if<ProviderError::Network>())
        return n->text;
    return error.message();
}

class DavTransport : public ::testing::Test {
  protected:
    void SetUp() override {
        auto c = std::make_shared<DavConnection>();
        c->base_url = *net::Url::parse(server_.base() + "/dav/");
        // A CalDAV connection's client sends no User-Agent of its own.
        net::HttpClientOptions options;
        options.user_agent.clear();
        c->client = std::make_shared<net::HttpClient>(rt_.executor(), options);
        c->credentials = {{"Authorization", "Basic YWxpY2U6c2VjcmV0"}};
        c->profile = &kCalDavProfile;
        connection_ = c;
    }

    ProviderResult<net::HttpResponse> send_to(std::string path, std::string method = "GET",
                                              std::optional<std::string> body = std::nullopt,
                                              std::vector<net::HttpHeader> headers = {}) {
        DavRequest request;
        request.method = std::move(method);
        request.url = *net::Url::parse(path, connection_->base_url);
        request.headers = std::move(headers);
        request.body = std::move(body);
        request.redirects = kCalDavProfile.request_redirects;
        return rt_.block_on(send(connection_, std::move(request)));
    }
    std::vector<std::string> log() {
        net::HttpRequest request;
        request.url = server_.base() + "/log";
        auto response = rt_.block_on(connection_->client->send(std::move(request)));
        EXPECT_TRUE(response);
        std::vector<std::string> lines;
        std::istringstream in(response ? response->body : "");
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && !line.ends_with(" GET /log"))
                lines.push_back(line);
        return lines;
    }

    DavTransportServer server_;
    runtime::Runtime rt_;
    std::shared_ptr<DavConnection> connection_;
};

TEST_F(DavTransport, RedirectsRepeatTheRequestOnTheOriginOnly) {
    const std::vector<net::HttpHeader> headers{{"Depth", "1"}, {"Content-Type", "application/xml"}};
    auto moved = send_to("/moved-slash", "PROPFIND", "<x/>", headers);
    ASSERT_TRUE(moved) << text_of(moved.error());
    EXPECT_EQ(moved->status, 207);
    // Same method, credentials first and the caller's headers in order, same body.
    const auto& echo = moved->body;
    EXPECT_TRUE(echo.starts_with("PROPFIND /moved-slash/\n")) << echo;
    const auto auth = echo.find("Authorization: Basic YWxpY2U6c2VjcmV0\n");
    const auto depth = echo.find("Depth: 1\n");
    const auto type = echo.find("Content-Type: application/xml\n");
    EXPECT_LT(auth, depth);
    EXPECT_LT(depth, type);
    EXPECT_NE(type, std::string::npos);
    EXPECT_TRUE(echo.ends_with("\n\n<x/>")) << echo;
    EXPECT_EQ(echo.find("User-Agent"), std::string::npos) << echo;

    auto three = send_to("/hop/3/a");
    ASSERT_TRUE(three) << text_of(three.error());
    EXPECT_TRUE(three->body.starts_with("GET /hop/0/a\n"));
    EXPECT_NE(three->body.find("Authorization: Basic"), std::string::npos);

    const auto main = server_.base();
    const auto other = "https://127.0.0.1:" + std::to_string(server_.other_port());
    struct Refusal {
        std::string path;
        std::string method;
        std::string text;
    };
    const Refusal refusals[] = {
        {"/hop/4/a", "GET", "Too many CalDAV redirects"},
        {"/not-modified", "GET", "CalDAV redirect lacks location"},
        {"/see-other", "PUT", "CalDAV server rejected the request"},
        {"/to/" + other + "/dav/", "GET", "CalDAV returned an untrusted URL"},
        {"/to/http:%2F%2F127.0.0.1:1%2Fdav%2F", "GET", "CalDAV returned an untrusted URL"},
        {"/to/%2Fdav%2Fx%3Fq=1", "GET", "CalDAV returned an untrusted URL"},
        {"/to/%2Fdav%2Fx%23top", "GET", "CalDAV returned an untrusted URL"},
        {"/to/https:%2F%2Falice@127.0.0.1" + main.substr(main.rfind(':')) + "%2Fdav%2F", "GET",
         "CalDAV returned an untrusted URL"},
        {"/to/%2Fdav%2Fa%252Fb", "GET", "CalDAV returned an untrusted URL"},
        {"/to/%2Fdav%2Fa%252fb", "GET", "CalDAV returned an untrusted URL"},
    };
    for (const auto& r : refusals) {
        auto answer = send_to(r.path, r.method, r.method == "PUT" ? "BEGIN" : "");
        ASSERT_FALSE(answer) << r.path;
        EXPECT_EQ(text_of(answer.error()), r.text) << r.path;
    }
    // Four requests each for three redirects and for four; nothing reached the other origin.
    std::size_t hops = 0;
    for (const auto& line : log()) {
        EXPECT_FALSE(line.starts_with(std::to_string(server_.other_port()) + " ")) << line;
        hops += line.find(" /hop/") != std::string::npos && line.find("/a") != std::string::npos;
    }
    EXPECT_EQ(hops, 4u + 4u);

    // A 303 turns into a GET only when the request was one; an encoded space passes.
    auto see_other = send_to("/see-other");
    ASSERT_TRUE(see_other);
    EXPECT_TRUE(see_other->body.starts_with("GET /echo\n"));
    auto spaced = send_to("/to/%2Fdav%2Fa%2520b");
    ASSERT_TRUE(spaced) << text_of(spaced.error());
    EXPECT_TRUE(spaced->body.starts_with("GET /dav/a%20b\n"));

    DavRequest away;
    away.method = "GET";
    away.url = *net::Url::parse(other + "/dav/");
    auto left = rt_.block_on(send(connection_, std::move(away)));
    ASSERT_FALSE(left);
    EXPECT_EQ(text_of(left.error()), "CalDAV request left configured origin");
}

TEST_F(DavTransport, StatusesAndBodyBound) {
    struct Case {
        std::string path;
        std::optional<ProviderError> error;  // none: the body is read
    };
    const Case cases[] = {
        {"/status/207", std::nullopt},
        {"/size/4194304", std::nullopt},
        {"/size/4194305", ProviderError::too_large(4'194'304)},
        {"/declared", ProviderError::too_large(4'194'304)},
        {"/status/401", ProviderError::auth(AuthKind::SignInRequired)},
        {"/status/403", ProviderError::auth(AuthKind::PermissionDenied)},
        {"/status/404", ProviderError::not_found()},
        {"/status/412", ProviderError::conflict()},
        {"/status/500", ProviderError::protocol("CalDAV server rejected the request")},
        {"/status/409", ProviderError::protocol("CalDAV server rejected the request")},
    };
    for (const auto& c : cases) {
        auto response = send_to(c.path);
        ProviderResult<std::string> body =
            response ? read_response(*connection_, *response)
                     : ProviderResult<std::string>(std::unexpected(response.error()));
        if (!c.error) {
            ASSERT_TRUE(body) << c.path << ": " << text_of(body.error());
            if (c.path.starts_with("/size/")) {
                EXPECT_EQ(body->size(), 4'194'304u);
            }
        } else {
            ASSERT_FALSE(body) << c.path;
            EXPECT_EQ(body.error(), *c.error) << c.path << ": " << text_of(body.error());
        }
    }
}

TEST_F(DavTransport, SilenceEndsInTheTimeOutText) {
    auto quick = std::make_shared<DavConnection>(*connection_);
    quick->total_timeout = std::chrono::milliseconds(300);
    DavRequest request;
    request.method = "GET";
    request.url = *net::Url::parse(server_.base() + "/silent");
    auto answer = rt_.block_on(send(quick, std::move(request)));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), ProviderError::network("CalDAV request timed out"));
}

}  // namespace
}  // namespace quillmere::dav::lib
