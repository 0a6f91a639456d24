/*
 * Gives the tests connections to two running servers, a way to write past the code under test, and
 * clean-up afterwards. SetUp reads where the servers are, joins their CA certificates into one
 * file and makes the HTTP client that the sessions share. raw() and run() both drive the fixture's
 * own runtime and block until the work is done. Collections made through make_cyrus_collection are
 * noted in a list, which TearDown deletes from the server.
 */
#pragma once

// The DAV side of sessions on the real DAV servers: Cyrus (the destination, user frank) and
// Radicale (the source, user alice). Radicale has no JMAP, so its session is made here with the
// server's origin as the API URL; that is all the DAV side takes from a session.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "collaboration/dav_connection.hpp"
#include "fixture_support.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace quillmere::jmap::collaboration::testing {

using namespace ::quillmere::dav::lib;

// Fixed for the life of the process, so a name built twice in one test comes out the same, while
// another run gets a different one. It joins the process id and the clock's milliseconds modulo
// 100000000: pid 4242 at 1700000012345 gives "4242-12345".
inline const std::string& run_tag() {
    static const std::string tag =
        std::to_string(::getpid()) + "-" +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() %
                       100000000);
    return tag;
}

// Gives a failed assertion something to print: the stored text for a Protocol error, the general
// message for any other kind.
inline std::string error_text(const ProviderError& error) {
    if (const auto* p = error.get_if<ProviderError::Protocol>())
        return p->text;
    return error.message();
}

class DavPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cyrus_ = net::testing::read_peer_env("cyrus");
        radicale_ = net::testing::read_peer_env("radicale");
        // Both servers are required even by a test that uses one. The skip leaves SetUp at once
        // and the test body does not run; TearDown still does, but finds `made_` empty and sends
        // nothing.
        if (!cyrus_ || !radicale_)
            GTEST_SKIP() << "cyrus or radicale peer is not running";
        // One trust file for both throw-away CAs.
        bundle_ = std::filesystem::path(dir_.path()) / "cas.pem";
        std::ofstream out(bundle_);
        for (const auto* env : {&*cyrus_, &*radicale_}) {
            std::ifstream in(env->at("CA_FILE"));
            // The extra newline keeps the last line of one certificate file from running into the
            // first line of the next.
            out << in.rdbuf() << "\n";
        }
        // Closing writes out what is still buffered, so the bundle is complete before its path is
        // made known.
        out.close();
        // Set before the HTTP client is made, so that a client reading the variable at
        // construction already finds the bundle.
        trust_ = std::make_unique<net::testing::ScopedEnv>("SSL_CERT_FILE", bundle_.string());
        http_ = std::make_shared<net::HttpClient>(rt_.executor());
    }

    // Each call makes a session of its own with its own byte counter; only the HTTP client is
    // shared. A test can therefore call cyrus() again to play a second client.
    ConnectionHandle session_on(const std::string& api_url, const std::string& user,
                                const std::string& password) {
        transport::JmapSession s;
        s.account_id = user;
        s.api_url = *net::Url::parse(api_url);
        s.http = http_;
        s.credentials = contracts::support::Credentials::password(user, password);
        s.received_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
        return dav_connection(s);
    }
    ConnectionHandle cyrus() {
        return session_on(cyrus_->at("JMAP_SESSION_URL"), "frank", cyrus_->at("FRANK_PASS"));
    }
    ConnectionHandle radicale() {
        return session_on(radicale_->at("BASE_URL") + "/", "alice", radicale_->at("ALICE_PASS"));
    }

    // A raw request on a session (another client's write, a new collection).
    net::HttpResponse raw(const ConnectionHandle& connection, std::string method, std::string url,
                          std::vector<net::HttpHeader> headers = {},
                          std::optional<std::string> body = std::nullopt) {
        DavRequest request;
        request.method = std::move(method);
        request.url = *net::Url::parse(url);
        request.headers = std::move(headers);
        request.body = std::move(body);
        // Takes the same send() path and credentials as the session it is given, but adds no
        // conditions: an If-Match or If-None-Match is there only if the caller put it in
        // `headers`.
        auto response = rt_.block_on(send(connection, std::move(request)));
        EXPECT_TRUE(response) << (response ? "" : error_text(response.error()));
        // A transport failure is recorded by the EXPECT above and the test goes on with a default
        // response; an HTTP error status is not a failure here, so callers check the status
        // themselves.
        return response ? *response : net::HttpResponse{};
    }

    // A fresh collection of frank's on Cyrus, removed again after the test.
    std::string make_cyrus_collection(ResourceKind kind, const std::string& name) {
        const std::string base = cyrus_->at("BASE_URL");
        std::string url;
        // An address book is made with an extended MKCOL that states its resource type, a task
        // list with MKCALENDAR limited to VTODO. The name goes into both the URL and the XML as it
        // is, so it must hold no slash, space or markup character. The URL ends in a slash because
        // tests append resource names to it.
        if (kind == ResourceKind::AddressBook) {
            url = base + "/dav/addressbooks/user/frank/" + name + "/";
            auto r = raw(cyrus(), "MKCOL", url, {{"Content-Type", "application/xml"}},
                         "<D:mkcol xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\">"
                         "<D:set><D:prop><D:resourcetype><D:collection/><C:addressbook/>"
                         "</D:resourcetype><D:displayname>" +
                             name + "</D:displayname></D:prop></D:set></D:mkcol>");
            EXPECT_EQ(r.status, 201) << r.body;
        } else {
            url = base + "/dav/calendars/user/frank/" + name + "/";
            auto r = raw(cyrus(), "MKCALENDAR", url, {{"Content-Type", "application/xml"}},
                         "<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
                         "<D:set><D:prop><D:displayname>" +
                             name +
                             "</D:displayname><C:supported-calendar-component-set>"
                             "<C:comp name=\"VTODO\"/></C:supported-calendar-component-set>"
                             "</D:prop></D:set></C:mkcalendar>");
            EXPECT_EQ(r.status, 201) << r.body;
        }
        // Noted even when the status check failed, since EXPECT does not return; TearDown then
        // tries the delete anyway.
        made_.push_back(url);
        return url;
    }

    void TearDown() override {
        // The status of the DELETE is not looked at, so a collection that is already gone does not
        // fail the test.
        for (const auto& url : made_)
            raw(cyrus(), "DELETE", url);
    }

    template <class T>
    T run(runtime::Task<T> task) {
        return rt_.block_on(std::move(task));
    }

    // The order of the members matters, because they are destroyed from the last to the first: the
    // HTTP client goes before the runtime whose executor it uses, and the directory with the
    // certificate bundle goes after both.
    net::testing::TempDir dir_;
    std::optional<std::map<std::string, std::string>> cyrus_;
    std::optional<std::map<std::string, std::string>> radicale_;
    std::filesystem::path bundle_;
    std::unique_ptr<net::testing::ScopedEnv> trust_;
    runtime::Runtime rt_;
    std::shared_ptr<net::HttpClient> http_;
    std::vector<std::string> made_;
};

// The whole name is put in the family part of N, followed by four empty parts. Nothing is escaped,
// so uid and name must be free of commas, semicolons, backslashes and line breaks. Equal arguments
// give equal bytes, which the repeated create in the tests relies on.
inline std::string card(const std::string& uid, const std::string& name,
                        const std::string& version = "3.0") {
    return "BEGIN:VCARD\r\nVERSION:" + version + "\r\nUID:" + uid + "\r\nFN:" + name +
           "\r\nN:" + name + ";;;;\r\nEND:VCARD\r\n";
}

// DTSTAMP is a constant and not the current time, so here too equal arguments give equal bytes.
inline std::string todo(const std::string& uid, const std::string& summary) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillmere "
           "tests//NL\r\nBEGIN:VTODO\r\nUID:" +
           uid + "\r\nDTSTAMP:20240101T090000Z\r\nSUMMARY:" + summary +
           "\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
}

}  // namespace quillmere::jmap::collaboration::testing
