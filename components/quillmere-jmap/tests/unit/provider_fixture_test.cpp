#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "jmap_fixture.hpp"
#include "jmap_test_ids.hpp"
#include "provider/jmap_provider.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/contracts/support/content_reader.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/runtime/timeout.hpp"

namespace quillmere::jmap {
namespace {

namespace cp = contracts::provider;
using contracts::identity::RemoteRef;
using cp::ProviderError;

using contracts::identity::LocalId;
using testing::account;

contracts::support::Bytes bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

cp::ImportRequest import_of(std::string_view text) {
    cp::ImportRequest request;
    request.raw = bytes_of(text);
    request.fingerprint = contracts::support::sha256(text);
    request.meta.received_at = std::chrono::sys_days{std::chrono::year{2023} / 1 / 2};
    request.meta.flags.seen = true;
    request.meta.keywords = {"Work"};
    return request;
}

std::string message(int n, std::string_view eol = "\r\n") {
    return fmt::format("Message-ID: <m{}@example.test>{}Subject: test {}{}{}Body {}{}", n, eol, n,
                       eol, eol, n, eol);
}

// A message whose first import the fixture answers with its scenario's fault.
std::string faulted(int n) {
    return "X-Fixture-Fault: yes\r\n" + message(n);
}

class JmapFixtureTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new testing::JmapFixtureServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    // A fresh scenario of the given words, unique per test.
    std::string scenario(const std::string& words) {
        static std::atomic<int> counter{0};
        return words + "-t" + std::to_string(++counter);
    }

    std::shared_ptr<provider::JmapProvider> make(const std::string& name,
                                                 JmapProviderOptions options = {}) {
        auto settings = std::make_shared<contracts::support::AccountSettings>();
        settings->kind = contracts::model::AccountKind::Tarvexo;
        settings->endpoints["jmap_session_url"] = server_->session_url(name);
        return std::make_shared<provider::JmapProvider>(account(1), settings, options);
    }

    cp::ProviderResult<cp::ConnectionInfo> connect(provider::JmapProvider& p,
                                                   const std::string& name) {
        return connect_to(p, server_->session_url(name));
    }
    cp::ProviderResult<cp::ConnectionInfo> connect_to(provider::JmapProvider& p,
                                                      const std::string& url) {
        contracts::support::AccountSettings settings;
        settings.endpoints["jmap_session_url"] = url;
        return rt_.block_on(
            p.connect(contracts::support::Credentials::password("fixture", "secret"), settings));
    }

    // What the fixture's page `what` of a scenario shows (see jmap_fixture.py).
    std::optional<std::string> fetched(const std::string& name, const std::string& what) {
        net::HttpClient http(rt_.executor());
        net::HttpRequest request;
        request.url = server_->base() + "/" + name + "/" + what;
        auto response = rt_.block_on(http.send(request));
        return response ? std::optional(response->body) : std::nullopt;
    }

    // The number of Emails the fixture holds for a scenario.
    int copies(const std::string& name) {
        const auto held = fetched(name, "copies");
        return held ? std::stoi(*held) : -1;
    }

    // From now on the fixture's record of the Email names `size` bytes; its blob stays as it is.
    void claim(const std::string& name, const std::string& id, std::uint64_t size) {
        net::HttpClient http(rt_.executor());
        net::HttpRequest request;
        request.url = server_->base() + "/" + name + "/claim/" + id + "/" + std::to_string(size);
        auto response = rt_.block_on(http.send(request));
        ASSERT_TRUE(response.has_value());
    }

    // The refusals of the scenario's words start now.
    void refuse(const std::string& name) {
        net::HttpClient http(rt_.executor());
        net::HttpRequest request;
        request.url = server_->base() + "/" + name + "/refuse";
        ASSERT_TRUE(rt_.block_on(http.send(request)).has_value());
    }

    // The number of method-call requests the fixture answered for a scenario.
    int requests(const std::string& name) {
        net::HttpClient http(rt_.executor());
        net::HttpRequest request;
        request.url = server_->base() + "/" + name + "/requests";
        auto response = rt_.block_on(http.send(request));
        return response ? std::stoi(response->body) : -1;
    }

    // Imports of `texts` into the Inbox, checked against `candidates`.
    static std::vector<cp::PreparedImport> batch_of(const std::vector<std::string>& texts,
                                                    const std::vector<RemoteRef>& candidates,
                                                    bool may_be_stored = false) {
        std::vector<cp::PreparedImport> out;
        for (const auto& text : texts) {
            auto request = import_of(text);
            request.may_be_stored = may_be_stored;
            out.push_back(cp::PreparedImport{RemoteRef{account(1), "inbox", std::nullopt},
                                             std::move(request), candidates});
        }
        return out;
    }

    // Method names and blob transfers the fixture saw for a scenario.
    std::vector<std::string> log(const std::string& name) {
        net::HttpClient http(rt_.executor());
        net::HttpRequest request;
        request.url = server_->base() + "/" + name + "/log";
        auto response = rt_.block_on(http.send(request));
        std::vector<std::string> lines;
        std::istringstream in(response->body);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // The blob ids of the downloads the fixture served for a scenario, from the `from`th on.
    std::vector<std::string> downloads(const std::string& name, std::size_t from = 0) {
        std::istringstream in(fetched(name, "downloads").value_or(""));
        std::vector<std::string> blobs;
        for (std::string blob; std::getline(in, blob);)
            if (!blob.empty())
                blobs.push_back(blob);
        blobs.erase(blobs.begin(),
                    blobs.begin() + static_cast<std::ptrdiff_t>(std::min(from, blobs.size())));
        return blobs;
    }

    static std::size_t count(const std::vector<std::string>& lines, std::string_view what) {
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), what));
    }

    RemoteRef inbox() const { return RemoteRef{account(1), "inbox", std::nullopt}; }

    // The inbox's inventory page by page until a page fails or `cap` pages came: the failure,
    // if any, and the pages that came before it.
    std::pair<std::optional<ProviderError>, std::size_t> inventory_until_failure(
        provider::JmapProvider& p, std::size_t cap = 100) {
        std::optional<std::string> cursor;
        std::size_t pages = 0;
        do {
            auto page = rt_.block_on(p.migration_inventory(inbox(), cursor));
            if (!page)
                return {page.error(), pages};
            ++pages;
            cursor = page->next;
        } while (cursor && pages < cap);
        return {std::nullopt, pages};
    }

    runtime::Runtime rt_;
    static testing::JmapFixtureServer* server_;
};

testing::JmapFixtureServer* JmapFixtureTest::server_ = nullptr;

// A pause beyond the longest wait is the caller's; one with no Retry-After is waited a few
// growing times before it is.
TEST_F(JmapFixtureTest, ThrottlingCarriesTheServerDelayAndHost) {
    JmapProviderOptions quick;
    quick.refusal_wait = std::chrono::milliseconds(1);
    quick.longest_refusal_wait = std::chrono::milliseconds(1'000);
    const auto name = scenario("throttle");
    auto p = make(name, quick);
    ASSERT_TRUE(connect(*p, name));
    auto folders = rt_.block_on(p->list_folders());
    ASSERT_FALSE(folders);
    const auto* t = folders.error().get_if<ProviderError::Throttled>();
    ASSERT_NE(t, nullptr) << folders.error().message();
    EXPECT_EQ(t->retry_after, std::chrono::seconds(7));
    EXPECT_EQ(t->detail->server, "127.0.0.1");
    EXPECT_EQ(t->detail->http_status, 429);
    EXPECT_TRUE(t->detail->server_delay);

    const auto busy = scenario("unavailable");
    auto q = make(busy, quick);
    ASSERT_TRUE(connect(*q, busy));
    auto refused = rt_.block_on(q->list_folders());
    ASSERT_NE(refused.error().get_if<ProviderError::Throttled>(), nullptr);
    EXPECT_EQ(refused.error().get_if<ProviderError::Throttled>()->retry_after,
              std::chrono::seconds(60));
}

// A server that refuses every Nth request, 503 or 429, with or without Retry-After: the refused
// request alone goes again after a short wait, and every read passes; nothing is held for the
// default pause of an answer that named none.
TEST_F(JmapFixtureTest, ARequestRefusedNowAndThenGoesAgainAlone) {
    JmapProviderOptions quick;
    quick.refusal_wait = std::chrono::milliseconds(5);
    quick.longest_refusal_wait = std::chrono::milliseconds(1'000);
    for (const char* words : {"every3", "every3-as429", "every3-bare", "every2-as429-bare"}) {
        SCOPED_TRACE(words);
        const auto name = scenario(words);
        auto p = make(name, quick);
        ASSERT_TRUE(connect(*p, name));
        std::vector<std::string> texts;
        for (int n = 0; n < 4; ++n)
            texts.push_back(message(200 + n));
        auto imported = rt_.block_on(p->import_batch(batch_of(texts, {inbox()})));
        ASSERT_EQ(imported.size(), texts.size());
        refuse(name);
        const auto started = std::chrono::steady_clock::now();
        auto folders = rt_.block_on(p->list_folders());
        ASSERT_TRUE(folders) << folders.error().message();
        auto [failure, pages] = inventory_until_failure(*p);
        ASSERT_FALSE(failure) << failure->message();
        for (std::size_t i = 0; i < texts.size(); ++i) {
            ASSERT_TRUE(imported[i]) << imported[i].error().message();
            auto raw = rt_.block_on(p->fetch_raw(imported[i]->receipt.remote()));
            ASSERT_TRUE(raw) << i << ": " << raw.error().message();
            EXPECT_EQ(*raw, bytes_of(texts[i]));
        }
        EXPECT_GE(std::stoi(fetched(name, "refusednth").value_or("0")), 3);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30))
            << "no default pause of 60 s was waited";
    }
}

// A pause the server asked for, or a refused password, answers the session's later requests
// of the attempt without sending them: the server sees one request, the read-ahead's calls
// none. The next attempt offers the password again; a pause still running holds on.
TEST_F(JmapFixtureTest, APauseOrARefusedPasswordHoldsTheLaterRequestsOfTheAttempt) {
    struct Case {
        const char* words;
        int sent_in_next_attempt;
        bool next_attempt_works;
    };
    for (const Case c :
         {Case{"pause", 0, false}, Case{"signout", 1, false}, Case{"signoutonce", 1, true}}) {
        SCOPED_TRACE(c.words);
        const auto name = scenario(c.words);
        auto p = make(name);
        ASSERT_TRUE(connect(*p, name));
        refuse(name);
        const int before = requests(name);
        auto first = rt_.block_on(p->list_folders());
        ASSERT_FALSE(first);
        for (int i = 0; i < 3; ++i) {
            auto later = rt_.block_on(p->migration_inventory(inbox(), std::nullopt));
            ASSERT_FALSE(later);
            EXPECT_EQ(later.error().kind(), first.error().kind());
            if (const auto* wait = later.error().get_if<ProviderError::Throttled>()) {
                EXPECT_GT(wait->retry_after, std::chrono::seconds(0));
                EXPECT_LE(wait->retry_after, std::chrono::seconds(30));
                ASSERT_TRUE(wait->detail);
                EXPECT_EQ(wait->detail->http_status, 429);
                EXPECT_TRUE(wait->detail->server_delay);
            }
        }
        EXPECT_EQ(requests(name), before + 1);

        rt_.block_on(p->end_sessions());
        auto next = rt_.block_on(p->list_folders());
        EXPECT_EQ(next.has_value(), c.next_attempt_works);
        if (!next) {
            EXPECT_EQ(next.error().kind(), first.error().kind());
        }
        EXPECT_EQ(requests(name), before + 1 + c.sent_in_next_attempt);
    }
}

TEST_F(JmapFixtureTest, BrokenAnswersAreRefused) {
    const std::pair<std::string, ProviderError> cases[] = {
        {"nomatch", ProviderError::protocol("JMAP response does not match the request")},
        {"empty", ProviderError::protocol("JMAP response does not match the request")},
        {"dupe", ProviderError::protocol("Duplicate JMAP method response")},
        {"badjson", ProviderError::protocol("Server returned invalid JSON")},
        {"deep", ProviderError::protocol("Server returned invalid JSON")},
        {"huge", ProviderError::too_large(4194304)},
    };
    for (const auto& [words, expected] : cases) {
        const auto name = scenario(words);
        auto p = make(name);
        ASSERT_TRUE(connect(*p, name)) << words;
        auto folders = rt_.block_on(p->list_folders());
        ASSERT_FALSE(folders) << words;
        EXPECT_EQ(folders.error(), expected) << words << ": " << folders.error().message();
    }
}

TEST_F(JmapFixtureTest, FailedReconnectKeepsItsReason) {
    // The server's pause of 9 s is beyond the longest wait: the caller's.
    JmapProviderOptions quick;
    quick.longest_refusal_wait = std::chrono::milliseconds(1'000);
    const auto name = scenario("sessionbusy");
    auto p = make(name, quick);
    auto first = connect(*p, name);
    ASSERT_FALSE(first);
    ASSERT_NE(first.error().get_if<ProviderError::Throttled>(), nullptr);
    // Not "Sign in required": the engine would ask the user to sign in again.
    auto later = rt_.block_on(p->list_folders());
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), first.error());

    auto fresh = make(name);
    EXPECT_EQ(rt_.block_on(fresh->list_folders()).error(),
              ProviderError::auth(cp::AuthKind::SignInRequired));
    EXPECT_EQ(rt_.block_on(fresh->connect(contracts::support::Credentials::none(), {})).error(),
              ProviderError::auth(cp::AuthKind::SignInRequired));
}

TEST_F(JmapFixtureTest, ServerLimitsBoundRequests) {
    const auto name = scenario("smalllimits");
    auto p = make(name);
    ASSERT_TRUE(connect(*p, name));
    auto big = rt_.block_on(p->import_message(inbox(), import_of(message(1))));
    ASSERT_FALSE(big);
    // Named by its size and the session's limit, refused unsent.
    EXPECT_EQ(big.error(), ProviderError::too_large(10, message(1).size()));
    EXPECT_EQ(count(log(name), "upload"), 0u);

    std::vector<RemoteRef> five;
    for (int i = 0; i < 5; ++i)
        five.push_back(RemoteRef{account(1), "M" + std::to_string(i), std::nullopt});
    ASSERT_TRUE(rt_.block_on(p->fetch_headers(inbox(), five)));
    EXPECT_EQ(count(log(name), "Email/get"), 3u);
}

// Every template is checked against the session's origin before anything is sent to it.
TEST_F(JmapFixtureTest, EndpointsOfAnotherOriginRefuseTheSession) {
    for (const auto* words : {"foreignupload", "foreigndownload", "foreignevents"}) {
        SCOPED_TRACE(words);
        const auto name = scenario(words);
        auto p = make(name);
        auto connected = connect(*p, name);
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error(),
                  ProviderError::protocol("JMAP endpoints must keep the session's origin"));
        EXPECT_EQ(count(log(name), "upload"), 0u);
    }
}

// The session resource may be reached through a redirect on its own origin over HTTPS; a redirect
// elsewhere is refused before anything, credentials included, is sent there.
TEST_F(JmapFixtureTest, SessionRedirectsStayOnTheSessionOrigin) {
    const auto name = scenario("moved");
    auto p = make(name);
    ASSERT_TRUE(connect_to(*p, server_->base() + "/" + name + "/wellknown"));
    EXPECT_EQ(count(log(name), "session"), 1u);
    auto folders = rt_.block_on(p->list_folders());
    ASSERT_TRUE(folders) << folders.error().message();
    EXPECT_EQ(folders->size(), 2u);

    for (const auto* words : {"redirectaway", "redirecthttp"}) {
        SCOPED_TRACE(words);
        const auto away = scenario(words);
        auto q = make(away);
        auto refused = connect_to(*q, server_->base() + "/" + away + "/wellknown");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), ProviderError::protocol(
                                       "JMAP redirect requires an explicitly configured endpoint"));
        EXPECT_EQ(count(log(away), "wellknown"), 1u);
        EXPECT_EQ(count(log(away), "session"), 0u);
    }
}

TEST_F(JmapFixtureTest, EventStreamDeliversAChange) {
    const auto name = scenario("push");
    auto p = make(name);
    ASSERT_TRUE(connect(*p, name));
    auto subscription = rt_.block_on(p->watch(cp::WatchRequest{{inbox()}}));
    ASSERT_TRUE(subscription);
    auto notice = rt_.block_on((*subscription)->next());
    ASSERT_TRUE(notice) << notice.error().message();
    ASSERT_EQ(notice->folders.size(), 1u);
    EXPECT_EQ(notice->folders[0].remote_id, "inbox");

    const auto quiet = scenario("nopush");
    auto q = make(quiet);
    ASSERT_TRUE(connect(*q, quiet));
    auto none = rt_.block_on(q->watch({}));
    ASSERT_TRUE(none);
    EXPECT_EQ(rt_.block_on((*none)->next()).error().kind(), ProviderError::Kind::Unsupported);
}

// A stream whose every change names another account is not asked in a loop: it pauses between
// requests and ends like an idle stream once the wait is over.
TEST_F(JmapFixtureTest, EventStreamOfOtherAccountsEndsLikeAnIdleOne) {
    const auto name = scenario("otheraccount");
    JmapProviderOptions options;
    options.event_wait = std::chrono::milliseconds(400);
    auto p = make(name, options);
    ASSERT_TRUE(connect(*p, name));
    auto subscription = rt_.block_on(p->watch(cp::WatchRequest{{inbox()}}));
    ASSERT_TRUE(subscription);
    auto notice =
        rt_.block_on(runtime::with_timeout((*subscription)->next(), std::chrono::seconds(30)));
    ASSERT_TRUE(notice) << "next() did not return";
    ASSERT_FALSE(*notice);
    EXPECT_EQ(notice->error(), ProviderError::network("Mail server request timed out"));
    const auto requests = count(log(name), "events");
    EXPECT_GE(requests, 1u);
    EXPECT_LE(requests, 2u);
}

TEST_F(JmapFixtureTest, ImportChecksAndExistingCopies) {
    const auto name = scenario("plain");
    auto p = make(name);
    ASSERT_TRUE(connect(*p, name));

    auto wrong = import_of(message(1));
    wrong.fingerprint[0] ^= 1;
    EXPECT_EQ(rt_.block_on(p->import_message(inbox(), wrong)).error(),
              ProviderError::protocol("Import fingerprint does not match the MIME bytes"));
    EXPECT_EQ(count(log(name), "upload"), 0u);

    auto created = rt_.block_on(p->import_message(inbox(), import_of(message(1))));
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(created->kind(), cp::ImportReceipt::Kind::Created);
    auto again = rt_.block_on(p->import_message(inbox(), import_of(message(1))));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind(), cp::ImportReceipt::Kind::Existing);
    EXPECT_EQ(again->remote(), created->remote());

    auto fetched = rt_.block_on(p->fetch_flags(created->remote()));
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->raw, bytes_of(message(1)));
    EXPECT_TRUE(fetched->flags.seen);
    EXPECT_EQ(fetched->keywords, std::vector<std::string>{"work"});

    // The read-back that verifies a copy: state and folders as read, the bytes only as the
    // size and digest taken while they arrived.
    std::vector<RemoteRef> candidates{inbox(), RemoteRef{account(1), "elsewhere", std::nullopt}};
    auto digested = rt_.block_on(p->fetch_digest_and_headers(created->remote(), candidates));
    ASSERT_TRUE(digested) << digested.error().message();
    EXPECT_EQ(digested->size, message(1).size());
    EXPECT_EQ(digested->digest, contracts::support::sha256(message(1)));
    EXPECT_TRUE(digested->message.raw.empty());
    EXPECT_EQ(digested->message.flags, fetched->flags);
    EXPECT_EQ(digested->message.keywords, fetched->keywords);
    EXPECT_EQ(digested->message.received_at, fetched->received_at);
    EXPECT_EQ(digested->folders, std::vector<RemoteRef>{inbox()});

    auto bare = rt_.block_on(p->import_message(inbox(), import_of(message(2, "\n"))));
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error(), ProviderError::protocol("Server refused the message (invalidEmail: "
                                                    "Message contains bare newlines)"));
}

// The import's own check reads the copy back once, and hands that reading to the caller: per
// message one upload, one request of the Email/import and the Email/get of what it created, and
// one download, on the session signed in once.
TEST_F(JmapFixtureTest, ImportHandsBackTheCopyItsCheckRead) {
    const auto name = scenario("plain");
    auto p = make(name);
    ASSERT_TRUE(connect(*p, name));
    const RemoteRef elsewhere{account(1), "elsewhere", std::nullopt};
    const std::vector<RemoteRef> candidates{inbox(), elsewhere};
    // The log since `from`, in order of sending.
    const auto since = [&](std::size_t from) {
        auto lines = log(name);
        return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(from),
                                        lines.end());
    };
    const std::vector<std::string> one_message = {"upload", "Email/import", "Email/get",
                                                  "download"};

    std::size_t mark = log(name).size();
    for (int n = 70; n < 73; ++n) {
        SCOPED_TRACE(n);
        auto imported =
            rt_.block_on(p->import_and_read_back(inbox(), import_of(message(n)), candidates));
        ASSERT_TRUE(imported) << imported.error().message();
        EXPECT_EQ(imported->receipt.kind(), cp::ImportReceipt::Kind::Created);
        EXPECT_EQ(since(mark), one_message);
        ASSERT_TRUE(imported->copy.has_value());
        EXPECT_EQ(imported->copy->size, message(n).size());
        EXPECT_EQ(imported->copy->digest, contracts::support::sha256(message(n)));
        // The same answer as a read-back of its own.
        auto read =
            rt_.block_on(p->fetch_digest_and_headers(imported->receipt.remote(), candidates));
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(*imported->copy, *read);
        EXPECT_EQ(imported->copy->folders, std::vector<RemoteRef>{inbox()});
        mark = log(name).size();
    }
    EXPECT_EQ(count(log(name), "session"), 1u);

    // A message already held is answered without a copy: the caller reads it itself.
    auto again = rt_.block_on(p->import_and_read_back(inbox(), import_of(message(70)), candidates));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->receipt.kind(), cp::ImportReceipt::Kind::Existing);
    EXPECT_FALSE(again->copy.has_value());
    // (The read along the import finds nothing created.)
    EXPECT_EQ(since(mark), (std::vector<std::string>{"upload", "Email/import", "Email/get"}));

    // A candidate of another account is refused before anything is sent.
    mark = log(name).size();
    const std::vector<RemoteRef> foreign{RemoteRef{account(2), "inbox", std::nullopt}};
    auto refused = rt_.block_on(p->import_and_read_back(inbox(), import_of(message(74)), foreign));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ProviderError::auth(cp::AuthKind::PermissionDenied));
    EXPECT_TRUE(since(mark).empty());
}

// A folder the server will not create fails with the server's own reason. The refusal of that
// one mailbox in the server's answer (a name or place, or the "serverFail" a server gives a
// name it cannot hold) is no sign-in matter and no wait: it comes back the same way every time.
TEST_F(JmapFixtureTest, RefusedFolderCarriesTheServersReason) {
    struct Case {
        const char* words;
        std::string name;
        ProviderError expected;
    };
    const std::vector<Case> cases = {
        {"plain", "A/B",
         ProviderError::protocol("Server refused the folder (serverFail: Invalid mailbox name)")},
        {"refusenames", "A/B",
         ProviderError::protocol("Server refused the folder (invalidProperties: Invalid mailbox "
                                 "name)")},
        {"denyfolders", "Work",
         ProviderError::protocol("Server refused the folder (forbidden: No new folders here)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        const auto name = scenario(c.words);
        auto p = make(name);
        ASSERT_TRUE(connect(*p, name));
        auto created = rt_.block_on(p->create_folder(std::nullopt, c.name));
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), c.expected);
    }
    const auto name = scenario("plain");
    auto p = make(name);
    ASSERT_TRUE(connect(*p, name));
    auto created = rt_.block_on(p->create_folder(inbox(), "Work"));
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(created->name, "Work");
    EXPECT_EQ(created->parent, inbox());
}

// An amendment touches only the memberships it names: a mailbox someone else filed the Email
// in stays, where the exclusive move takes the Email out of it.
TEST_F(JmapFixtureTest, AmendingFoldersKeepsTheOthers) {
    const auto name = scenario("plain");
    auto p = make(name);
    ASSERT_TRUE(connect(*p, name));
    auto work = rt_.block_on(p->create_folder(std::nullopt, "Work"));
    auto keep = rt_.block_on(p->create_folder(std::nullopt, "Keep"));
    auto play = rt_.block_on(p->create_folder(std::nullopt, "Play"));
    ASSERT_TRUE(work && keep && play);
    const std::vector<RemoteRef> all{inbox(), work->remote, keep->remote, play->remote};
    const auto folders_of = [&](const RemoteRef& m) {
        auto read = rt_.block_on(p->fetch_digest_and_headers(m, all));
        EXPECT_TRUE(read) << read.error().message();
        std::set<std::string> held;
        if (read)
            for (const auto& f : read->folders)
                held.insert(f.remote_id);
        return held;
    };
    auto created = rt_.block_on(p->import_message(inbox(), import_of(message(90))));
    ASSERT_TRUE(created) << created.error().message();
    const std::vector<RemoteRef> one{created->remote()};
    ASSERT_TRUE(rt_.block_on(p->copy_messages(one, keep->remote)));

    const std::string in = inbox().remote_id;
    const std::string w = work->remote.remote_id;
    const std::string k = keep->remote.remote_id;
    const std::string pl = play->remote.remote_id;
    struct Case {
        const char* what;
        cp::FolderChanges changes;
        std::set<std::string> held;
    };
    const Case cases[] = {
        {"leave one, enter one", {{inbox()}, {work->remote}}, {k, w}},
        {"a folder both left and entered is entered",
         {{work->remote, keep->remote}, {work->remote, play->remote}},
         {w, pl}},
        {"enter only", {{}, {inbox()}}, {in, w, pl}},
        {"nothing", {}, {in, w, pl}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto amended = rt_.block_on(p->amend_folders(one, c.changes));
        ASSERT_TRUE(amended) << amended.error().message();
        EXPECT_EQ(folders_of(one.front()), c.held);
    }

    // The server keeps an Email in one mailbox at least: leaving them all is its refusal.
    auto emptied = rt_.block_on(p->amend_folders(one, {{inbox(), work->remote, play->remote}, {}}));
    ASSERT_FALSE(emptied);
    EXPECT_EQ(folders_of(one.front()), (std::set<std::string>{in, w, pl}));
    auto unknown = rt_.block_on(p->amend_folders({RemoteRef{account(1), "nowhere", std::nullopt}},
                                                 {{inbox()}, {work->remote}}));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), ProviderError::Kind::NotFound);
}

// A label's keyword moves with its mailbox: taken with the one entered, dropped with the one
// left; every other keyword stays.
TEST_F(JmapFixtureTest, AmendingFoldersTakesAndDropsTheKeywordsThatGoWithThem) {
    const auto name = scenario("plain");
    auto p = make(name);
    ASSERT_TRUE(connect(*p, name));
    auto work = rt_.block_on(p->create_folder(std::nullopt, "Tricky"));
    ASSERT_TRUE(work);
    auto import = import_of(message(92));
    import.meta.keywords = {"Inbox-label", "kept"};
    auto created = rt_.block_on(p->import_message(inbox(), import));
    ASSERT_TRUE(created) << created.error().message();
    const std::vector<RemoteRef> one{created->remote()};

    auto moved = rt_.block_on(
        p->amend_folders(one, {{inbox()}, {work->remote}, {{"Tricky"}, {"Inbox-label"}}}));
    ASSERT_TRUE(moved) << moved.error().message();
    auto read = rt_.block_on(p->fetch_digest_and_headers(one.front(), {inbox(), work->remote}));
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(read->folders.size(), 1u);
    EXPECT_EQ(read->folders.front().remote_id, work->remote.remote_id);
    auto keywords = read->message.keywords;
    std::ranges::sort(keywords);
    EXPECT_EQ(keywords, (std::vector<std::string>{"kept", "tricky"}));
}

// A server that drops a mailbox that is gone from a patch and destroys an Email it leaves in
// none: a move into such a mailbox is refused before the Email leaves the one it is in.
TEST_F(JmapFixtureTest, AmendingIntoAGoneMailboxNeverLeavesTheEmailInNone) {
    const auto name = scenario("plain-dropsunknown");
    auto p = make(name);
    ASSERT_TRUE(connect(*p, name));
    auto created = rt_.block_on(p->import_message(inbox(), import_of(message(91))));
    ASSERT_TRUE(created) << created.error().message();
    const std::vector<RemoteRef> one{created->remote()};
    const RemoteRef gone{account(1), "gone", std::nullopt};

    auto moved = rt_.block_on(p->amend_folders(one, {{inbox()}, {gone}}));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind(), ProviderError::Kind::Protocol);
    auto read = rt_.block_on(p->fetch_digest_and_headers(one.front(), {inbox()}));
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(read->folders.size(), 1u);
    EXPECT_EQ(read->folders.front().remote_id, inbox().remote_id);
}

// The mail account's limits come from the session: the folders one message may be in, its
// keywords, the length of a folder name (refused before anything is sent) and the size of its
// attachments; each refusal at a limit says which.
TEST_F(JmapFixtureTest, SessionLimitsNameTheirRefusals) {
    const auto name = scenario("fewmailboxes");
    auto p = make(name);
    ASSERT_TRUE(connect(*p, name));
    EXPECT_EQ(rt_.block_on(p->folders_per_message()), std::optional<std::size_t>(2));
    EXPECT_EQ(rt_.block_on(p->capabilities()).keyword_limit, std::optional<std::uint32_t>(3));
    auto unlimited = make(scenario("plain"));
    EXPECT_EQ(rt_.block_on(unlimited->folders_per_message()), std::nullopt) << "not connected";

    const auto sets = count(log(name), "Mailbox/set");
    auto long_name = rt_.block_on(p->create_folder(std::nullopt, "Thirteen byte"));
    ASSERT_FALSE(long_name);
    EXPECT_EQ(
        long_name.error(),
        ProviderError::protocol("Server refused the folder (its names hold at most 12 bytes)"));
    EXPECT_EQ(count(log(name), "Mailbox/set"), sets);
    auto work = rt_.block_on(p->create_folder(std::nullopt, "Twelve bytes"));
    ASSERT_TRUE(work) << work.error().message();
    auto play = rt_.block_on(p->create_folder(std::nullopt, "Play"));
    ASSERT_TRUE(play) << play.error().message();

    auto many_keywords = import_of(message(80));
    many_keywords.meta.keywords = {"a", "b", "c"};  // and $seen
    auto large = import_of(message(81) + std::string(200, 'x') + "\r\n");
    const std::pair<cp::ImportRequest, ProviderError> refused[] = {
        {many_keywords, ProviderError::protocol("Mail server holds fewer keywords on a message "
                                                "than it was asked to (tooManyKeywords: Too many "
                                                "keywords)")},
        {large, ProviderError::too_large(200)},
    };
    for (const auto& [request, expected] : refused) {
        auto imported = rt_.block_on(p->import_message(inbox(), request));
        ASSERT_FALSE(imported);
        EXPECT_EQ(imported.error(), expected);
    }

    auto created = rt_.block_on(p->import_message(inbox(), import_of(message(82))));
    ASSERT_TRUE(created) << created.error().message();
    const std::vector<RemoteRef> one{created->remote()};
    ASSERT_TRUE(rt_.block_on(p->copy_messages(one, work->remote)));
    auto third = rt_.block_on(p->copy_messages(one, play->remote));
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error(), ProviderError::protocol("Mail server holds a message in fewer folders "
                                                     "than it was asked to (tooManyMailboxes: Too "
                                                     "many mailboxes)"));
}

// A refusal of one message (its blob, its update) fails that message with the server's reason,
// and the account stays usable; a refusal of the whole API holds for the account.
TEST_F(JmapFixtureTest, RefusalsOfOneMessageFailThatMessageOnly) {
    struct Case {
        const char* words;
        std::function<cp::ProviderResult<void>(provider::JmapProvider&, const RemoteRef&)> act;
        ProviderError expected;
    };
    auto fetch = [this](provider::JmapProvider& p, const RemoteRef& m) -> cp::ProviderResult<void> {
        auto raw = rt_.block_on(p.fetch_raw(m));
        if (!raw)
            return std::unexpected(raw.error());
        return {};
    };
    auto flag = [this](provider::JmapProvider& p, const RemoteRef& m) {
        contracts::model::FlagsPatch seen;
        seen.seen = true;
        return rt_.block_on(p.set_flags({m}, seen));
    };
    const std::vector<Case> cases = {
        {"refuseblobs", fetch,
         ProviderError::refused("Mail server refused this item (HTTP 403, notShared)")},
        // A refusal longer than the small message is judged by its status, in its words.
        {"refuseblobs-longrefusal", fetch,
         ProviderError::refused("Mail server refused this item (HTTP 403, Blob not shared)")},
        {"refuseupdates", flag,
         ProviderError::protocol("Mail server refused this item (forbidden: Shared read-only)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        const auto name = scenario(c.words);
        auto p = make(name);
        ASSERT_TRUE(connect(*p, name));
        auto created = rt_.block_on(p->import_message(inbox(), import_of(message(70))));
        ASSERT_TRUE(created) << created.error().message();
        refuse(name);
        auto refused = c.act(*p, created->remote());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.expected);
        // The account still answers.
        EXPECT_TRUE(rt_.block_on(p->list_folders()));
    }

    {
        // A refused sign-in with a body longer than the message asks to sign in again.
        const auto name = scenario("signoutblobs");
        auto p = make(name);
        ASSERT_TRUE(connect(*p, name));
        auto created = rt_.block_on(p->import_message(inbox(), import_of(message(71))));
        ASSERT_TRUE(created) << created.error().message();
        refuse(name);
        auto refused = fetch(*p, created->remote());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), ProviderError::auth(cp::AuthKind::SignInRequired));
    }

    const auto name = scenario("denyapi");
    auto p = make(name);
    auto connected = connect(*p, name);
    cp::ProviderResult<void> first =
        connected ? cp::ProviderResult<void>{}
                  : cp::ProviderResult<void>(std::unexpected(connected.error()));
    if (first) {
        auto listed = rt_.block_on(p->list_folders());
        if (!listed)
            first = std::unexpected(listed.error());
    }
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), ProviderError::auth(cp::AuthKind::PermissionDenied));
}

// A whole-message read stops at 100 MiB by the server's record of the size, before any byte is
// downloaded. The blob stays small: at the bound the download is made (and finds fewer bytes
// than the record names), beyond it none is.
TEST_F(JmapFixtureTest, RawReadRefusesAMessageRecordedBeyondItsBound) {
    struct Case {
        std::uint64_t recorded;
        ProviderError error;
        std::size_t downloads;
    };
    const std::vector<Case> cases = {
        {104'857'601, ProviderError::too_large(104'857'600), 0},
        {std::uint64_t{1} << 40, ProviderError::too_large(104'857'600), 0},
        {104'857'600,
         ProviderError::protocol("Downloaded message size does not match the server's record"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recorded);
        const auto name = scenario("plain");
        auto p = make(name);
        ASSERT_TRUE(connect(*p, name));
        auto created = rt_.block_on(p->import_message(inbox(), import_of(message(60))));
        ASSERT_TRUE(created) << created.error().message();
        claim(name, created->remote().remote_id, c.recorded);
        const auto before = count(log(name), "download");
        auto raw = rt_.block_on(p->fetch_raw(created->remote()));
        ASSERT_FALSE(raw);
        EXPECT_EQ(raw.error(), c.error);
        EXPECT_EQ(count(log(name), "download") - before, c.downloads);
    }
}

// The server stores the message and closes the kept-alive connection without answering. The
// HTTP layer must not send the import again on a fresh connection: the provider finds the copy
// by its fingerprint instead. The fixture stores every import anew, so a second send shows.
TEST_F(JmapFixtureTest, LostImportAnswerDoesNotDuplicate) {
    const auto name = scenario("lostimport-nodedupe");
    auto p = make(name);
    ASSERT_TRUE(connect(*p, name));
    auto receipt = rt_.block_on(p->import_message(inbox(), import_of(faulted(7))));
    ASSERT_TRUE(receipt) << receipt.error().message();
    EXPECT_EQ(count(log(name), "Email/import"), 1u);
    EXPECT_EQ(copies(name), 1);
    auto page = rt_.block_on(p->migration_inventory(inbox(), std::nullopt));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->items.size(), 1u);
    EXPECT_EQ(page->items[0].remote_id, receipt->remote().remote_id);
}

// Answers that leave the outcome open after the server stored the message: the item's next
// attempt, on a provider object of its own as after a suspension, finds the copy first.
TEST_F(JmapFixtureTest, UnusableImportAnswersAreSettledByFingerprint) {
    struct Case {
        std::string fault;
        std::optional<ProviderError::Kind> first_failure;  // none: settled within the call
    };
    const std::vector<Case> cases = {
        {"lostimport", std::nullopt},
        {"stored500", std::nullopt},
        {"stored503", ProviderError::Kind::Throttled},
        {"storedbadjson", ProviderError::Kind::Protocol},
        {"storedother", ProviderError::Kind::Protocol},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        const auto name = scenario(c.fault + "-nodedupe");
        auto p = make(name);
        ASSERT_TRUE(connect(*p, name));
        // Another message already in the folder: the one a wrong answer may name.
        auto other = rt_.block_on(p->import_message(inbox(), import_of(message(40))));
        ASSERT_TRUE(other) << other.error().message();
        ASSERT_EQ(copies(name), 1);

        auto first = rt_.block_on(p->import_message(inbox(), import_of(faulted(41))));
        if (c.first_failure) {
            ASSERT_FALSE(first);
            EXPECT_EQ(first.error().kind(), *c.first_failure) << first.error().message();
            auto later = make(name);
            ASSERT_TRUE(connect(*later, name));
            const auto imports = count(log(name), "Email/import");
            auto again = rt_.block_on(later->import_message(inbox(), import_of(faulted(41))));
            ASSERT_TRUE(again) << again.error().message();
            EXPECT_EQ(again->kind(), cp::ImportReceipt::Kind::Created);
            EXPECT_EQ(count(log(name), "Email/import"), imports);
            auto stored = rt_.block_on(later->fetch_raw(again->remote()));
            ASSERT_TRUE(stored);
            EXPECT_EQ(*stored, bytes_of(faulted(41)));
        } else {
            ASSERT_TRUE(first) << first.error().message();
        }
        EXPECT_EQ(copies(name), 2);
    }
}

// A process that stopped after its import reached the server leaves nothing in this one's
// memory; the caller's record of an import sent earlier makes the next one look first, on a
// server that would store a second copy.
TEST_F(JmapFixtureTest, ImportMarkedAsMaybeStoredFindsTheEarlierCopy) {
    const auto name = scenario("nodedupe");
    auto stopped = make(name);
    ASSERT_TRUE(connect(*stopped, name));
    auto first = rt_.block_on(stopped->import_message(inbox(), import_of(message(50))));
    ASSERT_TRUE(first) << first.error().message();

    auto resumed = make(name);
    ASSERT_TRUE(connect(*resumed, name));
    auto request = import_of(message(50));
    request.may_be_stored = true;
    const auto imports = count(log(name), "Email/import");
    auto again = rt_.block_on(resumed->import_message(inbox(), request));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->remote().remote_id, first->remote().remote_id);
    EXPECT_EQ(count(log(name), "Email/import"), imports);
    EXPECT_EQ(copies(name), 1);
    // Not found: the marked import stores it.
    auto other = import_of(message(51));
    other.may_be_stored = true;
    auto stored = rt_.block_on(resumed->import_message(inbox(), other));
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(copies(name), 2);
}

// A draft upload whose process stopped after the server stored it: the next attempt, told by
// the outbox that it may be stored, takes that copy on a server that would keep a second one
// (and still replaces the draft it was to replace); an untold one stores the bytes again.
TEST_F(JmapFixtureTest, DraftMarkedAsMaybeStoredFindsTheEarlierCopy) {
    for (const bool marked : {true, false}) {
        SCOPED_TRACE(marked ? "marked" : "not marked");
        const auto name = scenario("nodedupe");
        auto stopped = make(name);
        ASSERT_TRUE(connect(*stopped, name));
        auto older =
            rt_.block_on(stopped->save_draft(inbox(), bytes_of(message(60)), std::nullopt));
        ASSERT_TRUE(older) << older.error().message();
        auto first = rt_.block_on(stopped->save_draft(inbox(), bytes_of(message(61)), *older));
        ASSERT_TRUE(first) << first.error().message();

        auto resumed = make(name);
        ASSERT_TRUE(connect(*resumed, name));
        auto again =
            marked ? rt_.block_on(
                         resumed->save_draft_maybe_stored(inbox(), bytes_of(message(61)), *older))
                   : rt_.block_on(resumed->save_draft(inbox(), bytes_of(message(61)), *older));
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(again->remote_id == first->remote_id, marked);
        EXPECT_EQ(copies(name), marked ? 1 : 2);
    }
}

// A send after the outbound sequence saved its prepared copy in Drafts submits that copy: a
// server that does not deduplicate keeps no second one, in Drafts or anywhere.
TEST_F(JmapFixtureTest, SendSubmitsThePreparedCopy) {
    for (const bool keep_copy : {true, false}) {
        SCOPED_TRACE(keep_copy ? "kept in Sent" : "not kept");
        const auto name = scenario("nodedupe-submission");
        auto p = make(name);
        ASSERT_TRUE(connect(*p, name));
        const std::string text = "From: f@example.test\r\nTo: bob@example.test\r\n" + message(70);
        const std::string digest =
            contracts::support::hex_encode_digest(contracts::support::sha256(text));
        auto prepared = rt_.block_on(p->save_draft(RemoteRef{account(1), "drafts", std::nullopt},
                                                   bytes_of(text), std::nullopt));
        ASSERT_TRUE(prepared) << prepared.error().message();
        auto sent = rt_.block_on(p->send(
            bytes_of(text), {.from = "f@example.test", .to = {"bob@example.test"}}, keep_copy));
        ASSERT_TRUE(sent) << sent.error().message();
        EXPECT_EQ(fetched(name, "submitted"), digest);
        EXPECT_EQ(fetched(name, "placed"), keep_copy ? "Sent " + digest : "");
        if (keep_copy) {
            ASSERT_TRUE(sent->remote);
            EXPECT_EQ(sent->remote->remote_id, prepared->remote_id);
        }
    }
}

// Several imports travel in one request with the read of their records (a reference to the
// import's answer), within the session's limits (the fixture refuses a request or a call above
// them); each answer is the one a lone import would have given. A server that resolves no
// reference gets the records read apart.
TEST_F(JmapFixtureTest, BatchCarriesSeveralImportsPerRequest) {
    struct Case {
        const char* words;
        int messages;
        std::size_t import_calls;
        int requests;  // the imports' and the reads' of the records
    };
    const Case cases[] = {
        {"plain", 3, 1, 1},
        {"plain-noreferences", 3, 1, 2},
        // Two calls a request: an import and its read.
        {"smallbatch", 5, 3, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        const auto name = scenario(c.words);
        auto p = make(name);
        ASSERT_TRUE(connect(*p, name));
        const std::vector<RemoteRef> candidates{inbox(),
                                                RemoteRef{account(1), "elsewhere", std::nullopt}};
        std::vector<std::string> texts;
        for (int n = 0; n < c.messages; ++n)
            texts.push_back(message(100 + n));
        const int before = requests(name);
        auto answers = rt_.block_on(p->import_batch(batch_of(texts, candidates)));
        EXPECT_EQ(requests(name) - before, c.requests);
        const auto lines = log(name);
        EXPECT_EQ(count(lines, "Email/import"), c.import_calls);
        EXPECT_EQ(count(lines, "upload"), texts.size());
        EXPECT_EQ(count(lines, "download"), texts.size());
        ASSERT_EQ(answers.size(), texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(answers[i]) << answers[i].error().message();
            EXPECT_EQ(answers[i]->receipt.kind(), cp::ImportReceipt::Kind::Created);
            ASSERT_TRUE(answers[i]->copy.has_value());
            EXPECT_EQ(answers[i]->copy->digest, contracts::support::sha256(texts[i]));
            auto stored = rt_.block_on(p->fetch_raw(answers[i]->receipt.remote()));
            ASSERT_TRUE(stored) << stored.error().message();
            EXPECT_EQ(*stored, bytes_of(texts[i]));
            auto read =
                rt_.block_on(p->fetch_digest_and_headers(answers[i]->receipt.remote(), candidates));
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_EQ(*answers[i]->copy, *read);
        }
        EXPECT_EQ(copies(name), c.messages);
        // A server that refused the reference is not asked to resolve one again.
        if (std::string_view(c.words).ends_with("noreferences")) {
            const auto sent = log(name).size();
            const int asked = requests(name);
            auto more = rt_.block_on(p->import_batch(batch_of({message(150)}, candidates)));
            ASSERT_TRUE(more.front()) << more.front().error().message();
            const auto lines = log(name);
            std::vector<std::string> since(lines.begin() + static_cast<std::ptrdiff_t>(sent),
                                           lines.end());
            // The read of the record and the download go out together.
            std::ranges::sort(since);
            EXPECT_EQ(since, (std::vector<std::string>{"Email/get", "Email/import", "download",
                                                       "upload"}));
            EXPECT_EQ(requests(name) - asked, 2);
        }
    }
}

// A batch's uploads go out together, as many at once as the server takes (three at most), and
// each import keeps its own message.
TEST_F(JmapFixtureTest, BatchUploadsGoOutTogetherWithinTheServersLimit) {
    struct Case {
        const char* words;
        int peak;
    };
    for (const Case c : {Case{"slowupload", 3}, Case{"slowupload-oneupload", 1}}) {
        SCOPED_TRACE(c.words);
        const auto name = scenario(c.words);
        auto p = make(name);
        ASSERT_TRUE(connect(*p, name));
        std::vector<std::string> texts;
        for (int n = 0; n < 7; ++n)
            texts.push_back(message(160 + n));
        auto answers = rt_.block_on(p->import_batch(batch_of(texts, {inbox()})));
        ASSERT_EQ(answers.size(), texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(answers[i]) << answers[i].error().message();
            ASSERT_TRUE(answers[i]->copy.has_value());
            EXPECT_EQ(answers[i]->copy->digest, contracts::support::sha256(texts[i]));
            auto stored = rt_.block_on(p->fetch_raw(answers[i]->receipt.remote()));
            ASSERT_TRUE(stored) << stored.error().message();
            EXPECT_EQ(*stored, bytes_of(texts[i]));
        }
        EXPECT_EQ(fetched(name, "uploadpeak"), std::to_string(c.peak));
    }
}

// A server that takes fewer uploads at once than its session says refuses the others (503 or a
// refused connection): the uploads go on fewer lanes, down to one, and only a refused one goes
// again. One that refuses every upload fails the batch after a few rounds, with its words; the
// rounds are bounded, whatever the server asks.
TEST_F(JmapFixtureTest, RefusedUploadsGoOnFewerLanesAndOnlyTheyGoAgain) {
    // The server's pause is a second at least; the provider adds next to nothing.
    JmapProviderOptions quick;
    quick.refusal_wait = std::chrono::milliseconds(1);
    quick.longest_refusal_wait = std::chrono::milliseconds(1'000);
    std::vector<std::string> texts;
    for (int n = 0; n < 7; ++n)
        texts.push_back(message(170 + n));
    {
        const auto name = scenario("slowupload-crowded");
        auto p = make(name, quick);
        ASSERT_TRUE(connect(*p, name));
        auto answers = rt_.block_on(p->import_batch(batch_of(texts, {inbox()})));
        ASSERT_EQ(answers.size(), texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i)
            ASSERT_TRUE(answers[i]) << i << ": " << answers[i].error().message();
        EXPECT_EQ(fetched(name, "uploadpeak"), "1");
        EXPECT_NE(fetched(name, "refusedloads"), "0");
        // Each message stored by one upload.
        EXPECT_EQ(count(log(name), "upload"), texts.size());
        EXPECT_EQ(copies(name), static_cast<int>(texts.size()));
    }
    {
        const auto name = scenario("refuseuploads");
        auto p = make(name, quick);
        ASSERT_TRUE(connect(*p, name));
        auto answers = rt_.block_on(p->import_batch(batch_of({texts[0], texts[1]}, {inbox()})));
        ASSERT_EQ(answers.size(), 2u);
        for (const auto& answer : answers) {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(),
                      ProviderError::network("Mail server kept refusing the upload (HTTP 503, "
                                             "Too many connections)"));
        }
        // Five rounds, each sending one or both (the server's pause holds back the other),
        // then nothing more.
        const int refusals = std::stoi(fetched(name, "refusedloads").value_or("0"));
        EXPECT_GE(refusals, 5);
        EXPECT_LE(refusals, 10);
        EXPECT_EQ(count(log(name), "Email/import"), 0u);
    }
}

// The blobs a batch uploaded serve its next try, as long as the import did not answer for them:
// a batch whose import request is refused uploads nothing again when tried in a new attempt.
TEST_F(JmapFixtureTest, UploadedBlobsServeTheBatchsNextTry) {
    const auto name = scenario("signoutonce");
    auto p = make(name);
    ASSERT_TRUE(connect(*p, name));
    refuse(name);
    const std::vector<std::string> texts = {message(180), message(181), message(182)};
    auto refused = rt_.block_on(p->import_batch(batch_of(texts, {inbox()})));
    ASSERT_EQ(refused.size(), texts.size());
    for (const auto& answer : refused) {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind(), ProviderError::Kind::Auth);
    }
    EXPECT_EQ(count(log(name), "upload"), texts.size());
    rt_.block_on(p->end_sessions());
    auto answers = rt_.block_on(p->import_batch(batch_of(texts, {inbox()})));
    for (std::size_t i = 0; i < texts.size(); ++i)
        ASSERT_TRUE(answers[i]) << i << ": " << answers[i].error().message();
    EXPECT_EQ(count(log(name), "upload"), texts.size());
    EXPECT_EQ(copies(name), static_cast<int>(texts.size()));
}

// Bytes handed out in pieces of at most 4 KiB, counting the reads.
class PiecesContent final : public contracts::support::ContentReader {
  public:
    explicit PiecesContent(std::string text) : text_(std::move(text)) {}
    std::uint64_t size() const override { return text_.size(); }
    std::optional<std::size_t> read(std::uint64_t offset, std::span<std::uint8_t> into) override {
        ++reads;
        const auto at = static_cast<std::size_t>(std::min<std::uint64_t>(offset, text_.size()));
        const std::size_t n = std::min({into.size(), std::size_t{4096}, text_.size() - at});
        std::memcpy(into.data(), text_.data() + at, n);
        return n;
    }
    std::string failure() const override { return {}; }
    int reads = 0;

  private:
    std::string text_;
};

// A message handed over as a reader goes up as it is read, in pieces; one whose bytes are not
// those of its fingerprint goes up short of its end and is not imported.
TEST_F(JmapFixtureTest, ContentReadInPiecesIsUploadedOnlyWhenItMatches) {
    const auto name = scenario("plain");
    auto p = make(name);
    ASSERT_TRUE(connect(*p, name));
    std::string large = message(190);
    const auto body = large.find("\r\n\r\n") + 4;
    std::string lines;
    for (int line = 0; line < 4000; ++line)
        lines += fmt::format("line {} of a message read in pieces\r\n", line);
    large.insert(body, lines);
    std::string damaged = message(191);
    const auto fingerprint = contracts::support::sha256(damaged);
    damaged[damaged.size() - 3] ^= 1;

    auto batch = batch_of({large, message(191)}, {inbox()});
    auto streamed = std::make_shared<PiecesContent>(large);
    auto wrong = std::make_shared<PiecesContent>(damaged);
    batch[0].request.raw.clear();
    batch[0].request.content = streamed;
    batch[1].request.raw.clear();
    batch[1].request.content = wrong;
    ASSERT_EQ(batch[1].request.fingerprint, fingerprint);
    auto answers = rt_.block_on(p->import_batch(std::move(batch)));
    ASSERT_EQ(answers.size(), 2u);
    ASSERT_TRUE(answers[0]) << answers[0].error().message();
    EXPECT_GE(streamed->reads, static_cast<int>(large.size() / 4096));
    auto stored = rt_.block_on(p->fetch_raw(answers[0]->receipt.remote()));
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(*stored, bytes_of(large));
    ASSERT_FALSE(answers[1]);
    EXPECT_EQ(answers[1].error(),
              ProviderError::protocol("Content does not match its fingerprint"));
    EXPECT_EQ(copies(name), 1);
}

// What fails for one import of a batch fails that import only, with the text it has alone.
TEST_F(JmapFixtureTest, OneFailedImportOfABatchFailsAlone) {
    const auto name = scenario("smallbatch");
    auto p = make(name);
    ASSERT_TRUE(connect(*p, name));
    ASSERT_TRUE(rt_.block_on(p->import_message(inbox(), import_of(message(120)))));

    auto batch = batch_of(
        {message(121), message(122, "\n"), message(123), message(124), message(120), message(125)},
        {inbox()});
    batch[3].request.fingerprint[0] ^= 1;
    batch[5].candidates = {RemoteRef{account(2), "inbox", std::nullopt}};
    const auto uploads = count(log(name), "upload");
    auto answers = rt_.block_on(p->import_batch(std::move(batch)));
    ASSERT_EQ(answers.size(), 6u);
    for (std::size_t i : {0u, 2u}) {
        ASSERT_TRUE(answers[i]) << i << ": " << answers[i].error().message();
        EXPECT_EQ(answers[i]->receipt.kind(), cp::ImportReceipt::Kind::Created);
        EXPECT_TRUE(answers[i]->copy.has_value());
    }
    EXPECT_EQ(answers[1].error(),
              ProviderError::protocol("Server refused the message (invalidEmail: "
                                      "Message contains bare newlines)"));
    EXPECT_EQ(answers[3].error(),
              ProviderError::protocol("Import fingerprint does not match the MIME bytes"));
    ASSERT_TRUE(answers[4]) << answers[4].error().message();
    EXPECT_EQ(answers[4]->receipt.kind(), cp::ImportReceipt::Kind::Existing);
    EXPECT_EQ(answers[5].error(), ProviderError::auth(cp::AuthKind::PermissionDenied));
    EXPECT_EQ(copies(name), 3);
    EXPECT_EQ(count(log(name), "upload") - uploads, 4u);
}

// A request whose answer is lost or unusable after the server stored what it carried leaves
// every import of it open: each is looked for by its fingerprint before anything is sent again,
// on a server that would store a second copy.
TEST_F(JmapFixtureTest, FailedBatchRequestIsSettledByFingerprint) {
    struct Case {
        std::string words;
        std::size_t import_calls;  // the faulted call stores only its own messages
        bool settled;              // within the call; otherwise by the next attempt
        // Answers of the faulted request (the first) when not settled; those of a request
        // after it are its own.
        std::size_t unanswered = 0;
    };
    const std::vector<Case> cases = {
        {"lostimport", 1, true},
        {"smallbatch-lostimport", 2, true},
        {"storedbadjson", 1, false, 3},
        // Two calls a request: an import of two and its read, then the third message's.
        {"smallbatch-storedbadjson", 2, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        const auto name = scenario(c.words + "-nodedupe");
        auto p = make(name);
        ASSERT_TRUE(connect(*p, name));
        const std::vector<std::string> texts{message(130), faulted(131), message(132)};
        auto answers = rt_.block_on(p->import_batch(batch_of(texts, {inbox()})));
        ASSERT_EQ(answers.size(), 3u);
        if (!c.settled) {
            for (std::size_t i = 0; i < answers.size(); ++i) {
                SCOPED_TRACE(i);
                if (i >= c.unanswered) {
                    EXPECT_TRUE(answers[i]);
                    continue;
                }
                ASSERT_FALSE(answers[i]);
                EXPECT_EQ(answers[i].error().kind(), ProviderError::Kind::Protocol);
            }
            // The next attempt, as after a stop: marked as maybe stored.
            auto later = make(name);
            ASSERT_TRUE(connect(*later, name));
            answers = rt_.block_on(later->import_batch(batch_of(texts, {inbox()}, true)));
        }
        EXPECT_EQ(count(log(name), "Email/import"), c.import_calls);
        ASSERT_EQ(answers.size(), 3u);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            ASSERT_TRUE(answers[i]) << i << ": " << answers[i].error().message();
            auto stored = rt_.block_on(p->fetch_raw(answers[i]->receipt.remote()));
            ASSERT_TRUE(stored) << stored.error().message();
            EXPECT_EQ(*stored, bytes_of(texts[i]));
        }
        EXPECT_EQ(copies(name), 3);
    }
}

// Messages of one size, told apart by their number; `fault` "yes" makes the first import of
// one the scenario's fault.
std::string same_size(int n, std::string_view fault = "off") {
    return fmt::format(
        "X-Fixture-Fault: {}\r\nMessage-ID: <s{:05d}@example.test>\r\nSubject: notice\r\n\r\n"
        "Body {:05d}\r\n",
        fault, n, n);
}

contracts::model::Timestamp at_second(int day, int second) {
    return std::chrono::sys_days{std::chrono::year{2023} / 1 / day} + std::chrono::seconds(second);
}

// Imports of `texts` into `folder`, each arriving at its own time.
std::vector<cp::PreparedImport> timed_batch(
    const std::vector<std::pair<std::string, contracts::model::Timestamp>>& texts,
    const RemoteRef& folder) {
    std::vector<cp::PreparedImport> out;
    for (const auto& [text, at] : texts) {
        auto request = import_of(text);
        request.meta.received_at = at;
        out.push_back(cp::PreparedImport{folder, std::move(request), {folder}});
    }
    return out;
}

// The answer to a request of 50 imports is lost after the server stored them all, in a folder
// of 120 messages of the same size, five of them of the arrival second of one of the batch's:
// one search settles all 50 as stored, no candidate downloaded twice, nothing sent again, at
// any page size of the search.
TEST_F(JmapFixtureTest, LostAnswerToAFullBatchIsSettledByOneSearch) {
    struct Case {
        std::uint32_t page;
        int requests;  // the lost one and the search's pages, each read along with its records
    };
    // 55 candidates: the batch and the five look-alikes.
    for (const Case c : {Case{200, 2}, Case{16, 5}}) {
        SCOPED_TRACE(c.page);
        const auto name = scenario("lostimport-nodedupe");
        auto p = make(name, {.inventory_page = c.page});
        ASSERT_TRUE(connect(*p, name));
        std::vector<std::pair<std::string, contracts::model::Timestamp>> seeds;
        for (int n = 0; n < 115; ++n)
            seeds.emplace_back(same_size(n), at_second(1, n * 60));
        for (int k = 0; k < 5; ++k)
            seeds.emplace_back(same_size(900 + k), at_second(2, k * 10));
        auto seeded = rt_.block_on(p->import_batch(timed_batch(seeds, inbox())));
        for (const auto& answer : seeded)
            ASSERT_TRUE(answer) << answer.error().message();

        std::vector<std::pair<std::string, contracts::model::Timestamp>> texts;
        for (int n = 0; n < 50; ++n)
            texts.emplace_back(same_size(1000 + n, n == 7 ? "yes" : "off"), at_second(2, n));
        const int asked = requests(name);
        const auto imports = count(log(name), "Email/import");
        const auto logged = log(name).size();
        const auto downloaded = downloads(name).size();
        auto answers = rt_.block_on(p->import_batch(timed_batch(texts, inbox())));
        EXPECT_EQ(requests(name) - asked, c.requests);
        EXPECT_EQ(count(log(name), "Email/import") - imports, 1u);
        const auto lines = log(name);
        EXPECT_EQ(
            count({lines.begin() + static_cast<std::ptrdiff_t>(logged), lines.end()}, "upload"),
            50u);
        const auto read = downloads(name, downloaded);
        EXPECT_GE(read.size(), 50u);
        EXPECT_LE(read.size(), 55u);
        EXPECT_EQ(std::set<std::string>(read.begin(), read.end()).size(), read.size());

        ASSERT_EQ(answers.size(), texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(answers[i]) << answers[i].error().message();
            EXPECT_EQ(answers[i]->receipt.kind(), cp::ImportReceipt::Kind::Created);
            ASSERT_TRUE(answers[i]->copy.has_value());
            EXPECT_EQ(answers[i]->copy->digest, contracts::support::sha256(texts[i].first));
            auto stored = rt_.block_on(p->fetch_raw(answers[i]->receipt.remote()));
            ASSERT_TRUE(stored) << stored.error().message();
            EXPECT_EQ(*stored, bytes_of(texts[i].first));
            auto checked =
                rt_.block_on(p->fetch_digest_and_headers(answers[i]->receipt.remote(), {inbox()}));
            ASSERT_TRUE(checked) << checked.error().message();
            EXPECT_EQ(*answers[i]->copy, *checked);
        }
        EXPECT_EQ(copies(name), 170);
    }
}

// 50 probes in a folder of 112 messages of one size and one arrival second (two of them of the
// same bytes) and ten of another size: each probe finds its own copy, two probes of the same
// bytes two copies, and none is found for bytes never stored, for a time the import did not
// set or in another folder. Every blob is downloaded once at most; a server that refuses the
// narrow filter gets one listing, and is not asked by it again.
TEST_F(JmapFixtureTest, FindImportsMatchesEveryProbeOnOneDownloadPerBlob) {
    struct Case {
        const char* words;
        int requests;
        int requests_again;
    };
    for (const Case c : {Case{"nodedupe", 1, 1}, Case{"nodedupe-plainfilter", 3, 1}}) {
        SCOPED_TRACE(c.words);
        const auto name = scenario(c.words);
        auto p = make(name);
        ASSERT_TRUE(connect(*p, name));
        const auto when = at_second(3, 3600);
        std::vector<std::pair<std::string, contracts::model::Timestamp>> seeds;
        for (int n = 0; n < 110; ++n)
            seeds.emplace_back(same_size(n), when);
        seeds.emplace_back(same_size(500), when);
        seeds.emplace_back(same_size(500), when);
        for (int n = 0; n < 10; ++n)
            seeds.emplace_back(message(300 + n), when);
        auto seeded = rt_.block_on(p->import_batch(timed_batch(seeds, inbox())));
        std::vector<std::string> ids;
        for (const auto& answer : seeded) {
            ASSERT_TRUE(answer) << answer.error().message();
            ids.push_back(answer->receipt.remote().remote_id);
        }
        ASSERT_NE(ids[110], ids[111]);

        const RemoteRef trash{account(1), "trash", std::nullopt};
        const auto probe = [&](const std::string& text, contracts::model::Timestamp at,
                               const RemoteRef& folder) {
            return cp::ImportProbe{
                folder, text.size(), contracts::support::sha256(text), at, {inbox(), trash}};
        };
        std::vector<cp::ImportProbe> probes;
        for (int n = 0; n < 46; ++n)
            probes.push_back(probe(same_size(n), when, inbox()));
        probes.push_back(probe(same_size(500), when, inbox()));
        probes.push_back(probe(same_size(500), when, inbox()));
        probes.push_back(probe(same_size(700), when, inbox()));
        probes.push_back(probe(same_size(46), when + std::chrono::seconds(5), inbox()));
        probes.push_back(probe(same_size(47), when, trash));

        const int asked = requests(name);
        const auto downloaded = downloads(name).size();
        auto found = rt_.block_on(p->find_imports(probes));
        ASSERT_TRUE(found) << found.error().message();
        EXPECT_EQ(requests(name) - asked, c.requests);
        const auto read = downloads(name, downloaded);
        // Some probe stays open, so every candidate is read: 111 blobs of that size and second.
        EXPECT_EQ(read.size(), 111u);
        EXPECT_EQ(std::set<std::string>(read.begin(), read.end()).size(), read.size());

        ASSERT_EQ(found->size(), probes.size());
        for (std::size_t i = 0; i < 46; ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE((*found)[i]);
            EXPECT_EQ((*found)[i]->message.remote_id, ids[i]);
            ASSERT_TRUE((*found)[i]->copy);
            auto checked = rt_.block_on(
                p->fetch_digest_and_headers((*found)[i]->message, probes[i].candidates));
            ASSERT_TRUE(checked) << checked.error().message();
            EXPECT_EQ(*(*found)[i]->copy, *checked);
        }
        ASSERT_TRUE((*found)[46] && (*found)[47]);
        EXPECT_EQ((std::set<std::string>{(*found)[46]->message.remote_id,
                                         (*found)[47]->message.remote_id}),
                  (std::set<std::string>{ids[110], ids[111]}));
        for (std::size_t i = 48; i < probes.size(); ++i)
            EXPECT_FALSE((*found)[i]) << i;

        const int before_again = requests(name);
        std::vector<cp::ImportProbe> one{probes.front()};
        auto again = rt_.block_on(p->find_imports(one));
        ASSERT_TRUE(again) << again.error().message();
        ASSERT_TRUE(again->front());
        EXPECT_EQ(again->front()->message.remote_id, ids[0]);
        EXPECT_EQ(requests(name) - before_again, c.requests_again);
    }
}

// The hook of a batch is told, with the batch's indexes, just before each request that may
// store imports goes out, after their uploads; never for imports whose uploads failed, and
// after a lost answer only for those sent again. What it stops fails unsent.
TEST_F(JmapFixtureTest, BeforeSendIsToldJustBeforeEachImportRequest) {
    struct Told {
        std::vector<std::size_t> indexes;
        std::size_t uploads = 0;  // seen by the server by then
        std::size_t imports = 0;

        bool operator==(const Told&) const = default;
    };
    struct Case {
        std::string name;
        std::string words;
        std::vector<std::string> texts;
        bool stop = false;
        std::vector<Told> told;
        std::size_t import_calls = 0;
        std::vector<bool> stored;
    };
    const std::vector<Case> cases = {
        {"a bad message is not told",
         "plain",
         {message(170), message(171), message(172)},
         false,
         {{{0, 2}, 2, 0}},
         1,
         {true, false, true}},
        {"failed uploads",
         "smalllimits",
         {message(173), message(174)},
         false,
         {},
         0,
         {false, false}},
        {"stopped by the hook",
         "plain",
         {message(175), message(176)},
         true,
         {{{0, 1}, 2, 0}},
         0,
         {false, false}},
        {"sent again after a lost answer",
         "lostimport-nodedupe",
         {faulted(177), message(178, "\n")},
         false,
         {{{0, 1}, 2, 0}, {{1}, 2, 1}},
         2,
         {true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto name = scenario(c.words);
        auto p = make(name);
        ASSERT_TRUE(connect(*p, name));
        auto batch = batch_of(c.texts, {inbox()});
        if (c.name == "a bad message is not told")
            batch[1].request.fingerprint[0] ^= 1;
        std::vector<Told> told;
        const ProviderError stop = ProviderError::protocol("Journal write failed");
        cp::BeforeImportSend hook =
            [&](std::vector<std::size_t> indexes) -> runtime::Task<std::optional<ProviderError>> {
            net::HttpClient http(rt_.executor());
            net::HttpRequest request;
            request.url = server_->base() + "/" + name + "/log";
            auto response = co_await http.send(request);
            Told now{std::move(indexes)};
            if (response) {
                std::istringstream in(response->body);
                for (std::string line; std::getline(in, line);) {
                    now.uploads += line == "upload" ? 1 : 0;
                    now.imports += line == "Email/import" ? 1 : 0;
                }
            }
            told.push_back(std::move(now));
            co_return c.stop ? std::optional<ProviderError>(stop) : std::nullopt;
        };
        auto answers = rt_.block_on(p->import_batch(std::move(batch), hook));
        EXPECT_EQ(told, c.told);
        EXPECT_EQ(count(log(name), "Email/import"), c.import_calls);
        ASSERT_EQ(answers.size(), c.stored.size());
        for (std::size_t i = 0; i < answers.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(answers[i].has_value(), c.stored[i]);
            if (c.stop) {
                EXPECT_EQ(answers[i].error(), stop);
            }
        }
        EXPECT_EQ(copies(name), static_cast<int>(std::ranges::count(c.stored, true)));
    }
}

TEST_F(JmapFixtureTest, BusyFolderInventoryEndsAfterBoundedRestarts) {
    const auto name = scenario("busy");
    JmapProviderOptions options;
    options.inventory_page = 1;
    options.inventory_restarts = 2;
    auto p = make(name, options);
    ASSERT_TRUE(connect(*p, name));
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(rt_.block_on(p->import_message(inbox(), import_of(message(10 + i)))));
    const auto [failure, pages] = inventory_until_failure(*p);
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, ProviderError::protocol(
                            "The folder kept changing while it was listed; try again later"));
    EXPECT_EQ(pages, 3u);
}

TEST_F(JmapFixtureTest, InventoryPagesResumeFromTheCursor) {
    const auto name = scenario("paging");
    JmapProviderOptions options;
    options.inventory_page = 2;
    auto p = make(name, options);
    ASSERT_TRUE(connect(*p, name));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(rt_.block_on(p->import_message(inbox(), import_of(message(20 + i)))));
    std::vector<std::string> seen;
    std::optional<std::string> cursor;
    do {
        auto page = rt_.block_on(p->migration_inventory(inbox(), cursor));
        ASSERT_TRUE(page) << page.error().message();
        for (const auto& item : page->items)
            seen.push_back(item.remote_id);
        cursor = page->next;
    } while (cursor);
    EXPECT_EQ(seen.size(), 5u);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 5u);
    EXPECT_EQ(rt_.block_on(p->migration_inventory(inbox(), R"(["other","q1",0])")).error(),
              ProviderError::protocol("Invalid migration cursor"));
}

// A finished listing hands out the Email state taken with its query; handed back, Email/changes
// names what arrived (only what is now in the folder) and counts what left it (moved elsewhere
// or destroyed), with no query. A server that keeps no changes from there (nochanges) has the
// folder listed whole, something counted gone. With smallbatch (two calls a request) the
// memberships are read in a request of their own.
TEST_F(JmapFixtureTest, ChangesCursorReadsOnlyWhatChanged) {
    for (const std::string_view words : {"changes", "changes-smallbatch", "changes-nochanges"}) {
        SCOPED_TRACE(words);
        const bool kept = words != "changes-nochanges";
        const auto name = scenario(std::string(words));
        auto p = make(name);
        ASSERT_TRUE(connect(*p, name));
        const RemoteRef trash{account(1), "trash", std::nullopt};
        const auto imported = [&](const RemoteRef& folder, int n) {
            auto receipt = rt_.block_on(p->import_message(folder, import_of(message(n))));
            EXPECT_TRUE(receipt) << receipt.error().message();
            return receipt ? receipt->remote() : RemoteRef{account(1), "none", std::nullopt};
        };
        const RemoteRef a = imported(inbox(), 60);
        const RemoteRef b = imported(inbox(), 61);
        const RemoteRef c = imported(inbox(), 62);
        auto listed = rt_.block_on(p->migration_inventory(inbox(), std::nullopt));
        ASSERT_TRUE(listed) << listed.error().message();
        ASSERT_EQ(listed->items.size(), 3u);
        ASSERT_FALSE(listed->next);
        ASSERT_TRUE(listed->changes);

        const RemoteRef d = imported(inbox(), 63);
        imported(trash, 64);  // arrived elsewhere: neither listed nor gone
        ASSERT_TRUE(rt_.block_on(p->move_messages({b}, trash)));
        ASSERT_TRUE(rt_.block_on(p->delete_messages_permanently(c)));
        const auto queries = count(log(name), "Email/query");
        auto read = rt_.block_on(p->migration_inventory(inbox(), listed->changes));
        ASSERT_TRUE(read) << read.error().message();
        std::set<std::string> items;
        for (const auto& item : read->items)
            items.insert(item.remote_id);
        EXPECT_FALSE(read->next);
        ASSERT_TRUE(read->changes);
        EXPECT_NE(read->changes, listed->changes);
        if (kept) {
            EXPECT_EQ(items, (std::set<std::string>{d.remote_id}));
            EXPECT_EQ(read->departures, 2u);
            EXPECT_EQ(count(log(name), "Email/query"), queries);
        } else {
            EXPECT_EQ(items, (std::set<std::string>{a.remote_id, d.remote_id}));
            EXPECT_GE(read->departures, 1u);
            EXPECT_EQ(count(log(name), "Email/query"), queries + 1);
        }

        // Nothing since: nothing listed, nothing gone.
        if (kept) {
            auto again = rt_.block_on(p->migration_inventory(inbox(), read->changes));
            ASSERT_TRUE(again) << again.error().message();
            EXPECT_TRUE(again->items.empty());
            EXPECT_EQ(again->departures, 0u);
            EXPECT_EQ(again->changes, read->changes);
        }
        // Another folder's cursor is refused.
        auto other = rt_.block_on(p->migration_inventory(trash, read->changes));
        ASSERT_FALSE(other);
        EXPECT_EQ(other.error(), ProviderError::protocol("Invalid migration cursor"));
    }
}

// Each listed message is named by its listing page: what a move keeps (Message-ID, arrival,
// size) and its subject and sender, the server's control and format characters removed; by
// reference to the query, or in a request of its own where a request holds two calls. Asked
// about afterwards, the same messages are described alike, and one destroyed since not at all.
TEST_F(JmapFixtureTest, ListingAndDescriptionNameEachMessage) {
    const std::string text =
        "From: =?utf-8?q?Ann=E2=80=AE_Lee?= <ann@example.test>\r\nSubject: "
        "=?utf-8?q?Quarterly=1B[31m_report=07?=\r\nMessage-ID: <q1@example.test>\r\n\r\nBody\r\n";
    const std::string plain = "Subject: plain\r\n\r\nNo sender.\r\n";
    const std::string arrival = contracts::json::format_rfc3339(import_of(plain).meta.received_at);
    for (const std::string_view words : {"named", "named-smallbatch"}) {
        SCOPED_TRACE(words);
        const auto name = scenario(std::string(words));
        auto p = make(name);
        ASSERT_TRUE(connect(*p, name));
        auto named = rt_.block_on(p->import_message(inbox(), import_of(text)));
        auto bare = rt_.block_on(p->import_message(inbox(), import_of(plain)));
        ASSERT_TRUE(named && bare);
        auto page = rt_.block_on(p->migration_inventory(inbox(), std::nullopt));
        ASSERT_TRUE(page) << page.error().message();
        ASSERT_EQ(page->items.size(), 2u);
        ASSERT_EQ(page->identities.size(), 2u);
        std::map<std::string, cp::ListedMessage> listed;
        for (std::size_t i = 0; i < page->items.size(); ++i) {
            auto read = cp::read_listed_identity(page->identities[i]);
            ASSERT_TRUE(read) << page->identities[i];
            listed[page->items[i].remote_id] = *read;
        }
        const cp::ListedMessage expected{.message_id = "q1@example.test",
                                         .received = arrival,
                                         .size = text.size(),
                                         .subject = "Quarterly[31m report",
                                         .sender = "Ann Lee <ann@example.test>"};
        EXPECT_EQ(listed[named->remote().remote_id], expected);
        EXPECT_EQ(
            listed[bare->remote().remote_id],
            (cp::ListedMessage{.received = arrival, .size = plain.size(), .subject = "plain"}));

        net::HttpClient http(rt_.executor());
        net::HttpRequest destroy;
        destroy.url = server_->base() + "/" + name + "/destroy/" + bare->remote().remote_id;
        ASSERT_TRUE(rt_.block_on(http.send(destroy)).has_value());
        auto described = rt_.block_on(p->describe_messages({named->remote(), bare->remote()}));
        ASSERT_TRUE(described) << described.error().message();
        ASSERT_EQ(described->size(), 2u);
        EXPECT_EQ((*described)[0], std::optional(expected));
        EXPECT_EQ((*described)[1], std::nullopt);
    }
}

// An inventory whose pages never end, or name the same messages at every position (the third
// such page in a row), fails as a listing that did not end within its bounds; the folder's
// listing starts afresh afterwards.
TEST_F(JmapFixtureTest, InventoryThatDoesNotEndFailsWithinItsBounds) {
    struct Case {
        std::string words;
        std::uint64_t messages;
        std::size_t pages;
    };
    const std::vector<Case> cases = {
        {"hugefolder", 1'000, 4},
        {"hugefolder-claimed", 1'000, 4},
        {"hugefolder-stuck", 1'000'000, net::kStalePages},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        const auto name = scenario(c.words);
        JmapProviderOptions options;
        options.inventory_page = 250;
        options.listing_messages = c.messages;
        auto p = make(name, options);
        ASSERT_TRUE(connect(*p, name));
        for (int round = 0; round < 2; ++round) {
            const auto [failure, pages] = inventory_until_failure(*p);
            ASSERT_TRUE(failure);
            EXPECT_EQ(*failure, ProviderError::protocol(std::string(net::kListingDidNotEnd)));
            EXPECT_EQ(pages, c.pages);
        }
        EXPECT_EQ(count(log(name), "Email/query"), 2 * c.pages + 2);
    }
}

std::set<std::string> ids_of(const std::vector<cp::MessageHeader>& headers) {
    std::set<std::string> out;
    for (const auto& h : headers)
        out.insert(h.remote.remote_id);
    return out;
}

TEST_F(JmapFixtureTest, SyncReportsNewChangedMovedAndDestroyedMessages) {
    const auto name = scenario("sync");
    auto p = make(name);
    ASSERT_TRUE(connect(*p, name));
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        auto r = rt_.block_on(p->import_message(inbox(), import_of(message(30 + i))));
        ASSERT_TRUE(r) << r.error().message();
        ids.push_back(r->remote().remote_id);
    }
    const auto all = contracts::model::SyncWindow::all();
    auto first = rt_.block_on(p->sync_messages(inbox(), std::nullopt, all));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(ids_of(first->envelopes), std::set<std::string>(ids.begin(), ids.end()));
    EXPECT_TRUE(first->removals.empty());
    for (const auto& h : first->envelopes) {
        EXPECT_EQ(h.folder, inbox());
        EXPECT_TRUE(h.flags.seen);
        EXPECT_EQ(h.keywords, std::set<std::string>{"work"});
    }

    auto quiet = rt_.block_on(p->sync_messages(inbox(), first->checkpoint, all));
    ASSERT_TRUE(quiet) << quiet.error().message();
    EXPECT_TRUE(quiet->envelopes.empty());
    EXPECT_TRUE(quiet->removals.empty());

    // A keyword change, a move out, a destruction by another client and a new message.
    cp::KeywordChanges flagged;
    flagged.add = {"$flagged"};
    ASSERT_TRUE(rt_.block_on(p->set_keywords({RemoteRef{account(1), ids[0], {}}}, flagged)));
    ASSERT_TRUE(rt_.block_on(p->delete_messages({RemoteRef{account(1), ids[1], {}}})));
    net::HttpClient http(rt_.executor());
    net::HttpRequest destroy;
    destroy.url = server_->base() + "/" + name + "/destroy/" + ids[2];
    ASSERT_TRUE(rt_.block_on(http.send(destroy)));
    auto added = rt_.block_on(p->import_message(inbox(), import_of(message(33))));
    ASSERT_TRUE(added);

    auto next = rt_.block_on(p->sync_messages(inbox(), quiet->checkpoint, all));
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(ids_of(next->envelopes), (std::set<std::string>{ids[0], added->remote().remote_id}));
    for (const auto& h : next->envelopes) {
        if (h.remote.remote_id == ids[0]) {
            EXPECT_TRUE(h.flags.flagged);
        }
    }
    EXPECT_EQ(std::set<std::string>(next->removals.begin(), next->removals.end()),
              (std::set<std::string>{ids[1], ids[2]}));
    EXPECT_NE(next->checkpoint, quiet->checkpoint);

    // Within the last 30 days: a change to an older message in the folder is neither an
    // envelope nor a removal.
    const auto recent = contracts::model::SyncWindow::last_days(30);
    auto windowed = rt_.block_on(p->sync_messages(inbox(), std::nullopt, recent));
    ASSERT_TRUE(windowed) << windowed.error().message();
    EXPECT_TRUE(windowed->envelopes.empty());
    cp::KeywordChanges unflagged;
    unflagged.remove = {"$flagged"};
    ASSERT_TRUE(rt_.block_on(p->set_keywords({RemoteRef{account(1), ids[0], {}}}, unflagged)));
    auto later = rt_.block_on(p->sync_messages(inbox(), windowed->checkpoint, recent));
    ASSERT_TRUE(later) << later.error().message();
    EXPECT_TRUE(later->envelopes.empty());
    EXPECT_TRUE(later->removals.empty());
}

// Two entries a page: one Email/query serves the whole listing, one Email/changes round is a
// page, the token comes with the last page only, and a cursor whose anchor is gone is Conflict.
TEST_F(JmapFixtureTest, PagedSyncQueriesAheadAndMovesTheTokenWithTheLastPage) {
    const auto name = scenario("sync");
    JmapProviderOptions options;
    options.sync_page = 2;
    auto p = make(name, options);
    ASSERT_TRUE(connect(*p, name));
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        auto r = rt_.block_on(p->import_message(inbox(), import_of(message(60 + i))));
        ASSERT_TRUE(r) << r.error().message();
        ids.push_back(r->remote().remote_id);
    }
    const auto all = contracts::model::SyncWindow::all();
    const auto step = [&](cp::MailProvider& provider, const std::optional<std::string>& token) {
        std::vector<cp::MailDeltaPage> pages;
        std::optional<std::string> cursor;
        do {
            auto page = rt_.block_on(provider.sync_messages_page(inbox(), token, all, cursor));
            EXPECT_TRUE(page) << page.error().message();
            if (!page || pages.size() > 10)
                break;
            EXPECT_EQ(page->delta.checkpoint.empty(), page->next.has_value());
            cursor = page->next;
            pages.push_back(std::move(*page));
        } while (cursor);
        return pages;
    };
    const auto sizes = [](const std::vector<cp::MailDeltaPage>& pages) {
        std::vector<std::size_t> out;
        for (const auto& page : pages)
            out.push_back(page.delta.envelopes.size() + page.delta.removals.size());
        return out;
    };

    auto listing = step(*p, std::nullopt);
    EXPECT_EQ(sizes(listing), (std::vector<std::size_t>{2, 2, 1}));
    std::set<std::string> listed;
    for (const auto& page : listing)
        listed.merge(ids_of(page.delta.envelopes));
    EXPECT_EQ(listed, std::set<std::string>(ids.begin(), ids.end()));
    EXPECT_EQ(count(log(name), "Email/query"), 1u);

    cp::KeywordChanges flagged;
    flagged.add = {"$flagged"};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(rt_.block_on(p->set_keywords({RemoteRef{account(1), ids[i], {}}}, flagged)));
    ASSERT_FALSE(listing.empty());
    auto changes = step(*p, listing.back().delta.checkpoint);
    EXPECT_EQ(sizes(changes), (std::vector<std::size_t>{2, 1}));
    EXPECT_EQ(count(log(name), "Email/changes"), 2u);
    auto quiet = step(*p, changes.back().delta.checkpoint);
    EXPECT_EQ(sizes(quiet), (std::vector<std::size_t>{0}));

    // The listing's first cursor, its anchor destroyed meanwhile (with the rest of its page), on
    // a provider that has not read ahead.
    net::HttpClient http(rt_.executor());
    for (const auto& e : listing[0].delta.envelopes) {
        net::HttpRequest destroy;
        destroy.url = server_->base() + "/" + name + "/destroy/" + e.remote.remote_id;
        ASSERT_TRUE(rt_.block_on(http.send(destroy)));
    }
    auto q = make(name, options);
    ASSERT_TRUE(connect(*q, name));
    auto gone = rt_.block_on(q->sync_messages_page(inbox(), std::nullopt, all, listing[0].next));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), ProviderError::Kind::Conflict);
}

TEST_F(JmapFixtureTest, SyncScopesAndUnusableCheckpoints) {
    const auto name = scenario("nochanges");
    auto p = make(name);
    ASSERT_TRUE(connect(*p, name));
    ASSERT_TRUE(rt_.block_on(p->import_message(inbox(), import_of(message(40)))));
    const auto all = contracts::model::SyncWindow::all();

    // Received in 2023: outside the last 30 days, inside a bound from the end of 2022.
    auto recent = rt_.block_on(
        p->sync_messages(inbox(), std::nullopt, contracts::model::SyncWindow::last_days(30)));
    ASSERT_TRUE(recent) << recent.error().message();
    EXPECT_TRUE(recent->envelopes.empty());
    const cp::SyncBound bound{7, std::chrono::sys_days{std::chrono::year{2022} / 12 / 31}};
    auto bounded = rt_.block_on(p->bounded_sync(inbox(), std::nullopt, bound));
    ASSERT_TRUE(bounded) << bounded.error().message();
    EXPECT_EQ(bounded->envelopes.size(), 1u);
    EXPECT_NE(bounded->checkpoint.find(R"("cutoff":"2022-12-31T00:00:00Z")"), std::string::npos)
        << bounded->checkpoint;

    const auto positive = ProviderError::protocol("Mail period must be positive");
    EXPECT_EQ(rt_.block_on(p->sync_messages(inbox(), std::nullopt,
                                            contracts::model::SyncWindow::last_days(0)))
                  .error(),
              positive);
    EXPECT_EQ(rt_.block_on(p->bounded_sync(inbox(), std::nullopt, cp::SyncBound{0, {}})).error(),
              positive);

    // The server cannot give changes, the token is of another folder, of another scope, or
    // does not read: each is Conflict, so that the caller lists the folder and compares.
    auto first = rt_.block_on(p->sync_messages(inbox(), std::nullopt, all));
    ASSERT_TRUE(first);
    const std::string other_folder = R"({"version":1,"account":"acc","folder":"trash",)"
                                     R"("window":"All","after":null,"query":"q1","email":"e1",)"
                                     R"("cutoff":null})";
    const std::optional<std::string> checkpoints[] = {first->checkpoint, other_folder,
                                                      bounded->checkpoint, "not a token"};
    for (const auto& checkpoint : checkpoints) {
        auto again = rt_.block_on(p->sync_messages(inbox(), checkpoint, all));
        ASSERT_FALSE(again) << *checkpoint;
        EXPECT_EQ(again.error().kind(), ProviderError::Kind::Conflict) << *checkpoint;
    }
}

// A server that claims a huge folder, or pages on without end, ends the listing at its bounds.
TEST_F(JmapFixtureTest, FolderListingIsBoundedByCountAndBytes) {
    struct Case {
        std::string words;
        std::uint64_t messages;
        std::uint64_t mebibytes;
        std::string text;
        std::size_t max_queries;
    };
    const std::vector<Case> cases = {
        {"hugefolder-claimed", 1'000'000, 256, "Mail folder listing exceeds 1000000 messages", 1},
        {"hugefolder", 1'000, 256, "Mail folder listing exceeds 1000 messages", 3},
        {"hugefolder", 1'000'000, 1, "Mail folder listing exceeds 1 MiB", 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto name = scenario(c.words);
        JmapProviderOptions options;
        options.inventory_page = 500;
        options.listing_messages = c.messages;
        options.listing_mebibytes = c.mebibytes;
        auto p = make(name, options);
        ASSERT_TRUE(connect(*p, name));
        auto listed = rt_.block_on(
            p->sync_messages(inbox(), std::nullopt, contracts::model::SyncWindow::all()));
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error(), ProviderError::protocol(c.text));
        EXPECT_LE(count(log(name), "Email/query"), c.max_queries);
    }
}

TEST_F(JmapFixtureTest, SyncOfABusyFolderEndsAfterBoundedRestarts) {
    const auto name = scenario("busy");
    JmapProviderOptions options;
    options.inventory_page = 1;
    options.inventory_restarts = 2;
    auto p = make(name, options);
    ASSERT_TRUE(connect(*p, name));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(rt_.block_on(p->import_message(inbox(), import_of(message(50 + i)))));
    auto listed =
        rt_.block_on(p->sync_messages(inbox(), std::nullopt, contracts::model::SyncWindow::all()));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), ProviderError::protocol(
                                  "The folder kept changing while it was listed; try again later"));
}

}  // namespace
}  // namespace quillmere::jmap
