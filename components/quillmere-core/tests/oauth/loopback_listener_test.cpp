/*
 * Drives the loopback listener over real TCP connections and compares both the exact reply bytes
 * and the result of the pending wait. Most tests call start(), which binds a listener, spawns its
 * wait on the runtime and routes the result into a future. The test thread then talks to it
 * through blocking clients, reads the reply and looks at the future afterwards. The silent-peer
 * limit and the sign-in deadline run on a ManualClock, so the tests reach them by advancing it.
 * The listener must stay where it is while a wait holds a pointer to it, and one test drops it on
 * purpose to see the wait end.
 */
#include "quillmere/core/oauth/loopback_listener.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "quillmere/runtime/runtime.hpp"
#include "support/manual_clock.hpp"

namespace quillmere::core::oauth {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::ManualClock;
using Q = CallbackQuery;
using Waited = std::expected<CallbackQuery, CoreError>;

constexpr std::string_view kState = "st4te-of-this-attempt_22";
// Sent in the query just as it stands, slash and tilde included, and expected back from the wait
// unchanged.
constexpr std::string_view kCode = "4/0Ab-code_of.the~attempt";

// Builds the complete reply, because the tests compare whole strings: header order, spelling and
// the closing blank line all count. Content-Length follows the body, so "Invalid sign-in
// callback." gives 25.
std::string reply(std::string_view status, std::string_view body) {
    return "HTTP/1.1 " + std::string(status) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
           "Content-Security-Policy: default-src 'none'\r\nConnection: close\r\n\r\n" +
           std::string(body);
}

const std::string kBadRequest = reply("400 Bad Request", "Invalid sign-in callback.");
const std::string kGoogleOk =
    reply("200 OK", "Google sign-in response received. Return to Quillmere.");
const std::string kMicrosoftOk =
    reply("200 OK", "Microsoft sign-in response received. Return to the app.");

// One client connection from the test thread: sends `bytes`, reads until the listener closes.
class Client {
  public:
    // `remote` selects IPv4 or IPv6. `local` sets the source address, for tests in which the
    // listener's view of its peer matters.
    explicit Client(std::uint16_t port, asio::ip::address remote = asio::ip::address_v4::loopback(),
                    std::optional<asio::ip::address> local = std::nullopt)
        : socket_(io_) {
        socket_.open(remote.is_v4() ? tcp::v4() : tcp::v6());
        timeval limit{20, 0};  // a hung listener fails the test instead of stalling it
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // Binding has to come before connecting to fix the address the listener sees. Port 0
        // leaves the choice of source port to the system.
        if (local)
            socket_.bind(tcp::endpoint(*local, 0));
        // This overload throws boost::system::system_error when the connection is refused, which
        // the test of a closed listener relies on.
        socket_.connect(tcp::endpoint(remote, port));
    }
    void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
    // Reads up to the end of the stream. That end arrives through `ec` instead of as an exception,
    // and the bytes received before it are kept, so a peer that closes without replying yields an
    // empty string.
    std::string answer() {
        std::string got;
        boost::system::error_code ec;
        asio::read(socket_, asio::dynamic_buffer(got), ec);
        return got;
    }

  private:
    // Must stay above socket_, which is constructed from it and has to be destroyed first.
    asio::io_context io_;
    tcp::socket socket_;
};

// What one provider's listener is expected to use and answer, so that the same checks can run
// against both.
struct Set {
    const char* name;
    CallbackParameters (*parameters)();
    std::string path;
    std::string host;  // without the port
    const std::string* ok;
};

// The two differ in more than the path: Google's redirect uses the literal address and Microsoft's
// the name localhost. The table below swaps them to show that one is not accepted for the other.
const Set kGoogle{"google", &google_callback, "/oauth/google/callback", "127.0.0.1", &kGoogleOk};
const Set kMicrosoft{"microsoft", &microsoft_callback, "/microsoft-callback", "localhost",
                     &kMicrosoftOk};

// State comes first and code second. Rows below cut the target at "?" or "&code", so they depend
// on this layout.
std::string callback_target(const Set& set) {
    return set.path + "?state=" + std::string(kState) + "&code=" + std::string(kCode);
}

// `host_line` comes without a line ending, while `extra` must bring "\r\n" after each of its
// lines. The last "\r\n" here is the blank line that ends the head.
std::string request(std::string_view target, std::string_view host_line,
                    std::string_view extra = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\n" + std::string(host_line) + "\r\n" +
           std::string(extra) + "\r\n";
}

class ListenerTest : public ::testing::Test {
  protected:
    // Can be called again within a test once the previous wait has ended. Each call replaces the
    // port, the Host line and the future, while clock_ is shared by all of them. An ASSERT that
    // fails in here leaves start() but not the test that called it.
    void start(const Set& set, ListenerOptions options = {}) {
        options.clock = clock_;
        auto bound = LoopbackListener::bind(rt_.executor(), set.parameters(), std::move(options));
        ASSERT_TRUE(bound) << bound.error().message;
        listener_.emplace(std::move(*bound));
        port_ = listener_->port();
        host_line_ = "Host: " + set.host + ":" + std::to_string(port_);
        auto done = std::make_shared<std::promise<Waited>>();
        outcome_ = done->get_future();
        // Taken after the move into listener_, because the spawned wait goes on using this
        // address. listener_ must not be reset or moved before that wait has ended.
        LoopbackListener* listener = &*listener_;
        rt_.spawn([](LoopbackListener* l,
                     std::shared_ptr<std::promise<Waited>> p) -> runtime::Task<void> {
            p->set_value(co_await l->wait_for_callback(os::Secret(kState)));
        }(listener, done));
    }

    // Uses a new connection for each request and returns once the listener has closed it.
    std::string exchange(std::string_view bytes) {
        Client client(port_);
        client.send(bytes);
        return client.answer();
    }

    // Polls without consuming the result. It must come before outcome(), whose get() leaves the
    // future invalid.
    bool still_waiting() {
        return outcome_.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
    }

    // Call once per start(), since get() takes the result out of the future.
    Waited outcome() {
        EXPECT_EQ(outcome_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return outcome_.get();
    }

    void TearDown() override { rt_.shutdown(); }

    // Declared first and so destroyed last, after the listener that was bound to its executor.
    runtime::Runtime rt_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::optional<LoopbackListener> listener_;
    std::uint16_t port_ = 0;
    std::string host_line_;
    std::future<Waited> outcome_;
};

TEST_F(ListenerTest, RedirectUrisAndPorts) {
    start(kGoogle);
    EXPECT_EQ(listener_->redirect_uri(),
              "http://127.0.0.1:" + std::to_string(port_) + "/oauth/google/callback");
    // Google's redirect names an IPv4 address, so no IPv6 socket is held for it.
    EXPECT_FALSE(listener_->holds_ipv6());
    // Bound while the first listener is still open, so two sign-ins can be under way side by side,
    // each with its own port in its URI.
    auto microsoft = LoopbackListener::bind(rt_.executor(), microsoft_callback());
    ASSERT_TRUE(microsoft);
    EXPECT_EQ(microsoft->redirect_uri(),
              "http://localhost:" + std::to_string(microsoft->port()) + "/microsoft-callback");
}

// Each row on a fresh listener: the bytes, the whole reply, and whether the listener still
// waits, shown by a correct callback that then succeeds.
TEST_F(ListenerTest, EdgeCasesOfOneRequestHead) {
    struct Row {
        const char* name;
        const Set* set;
        // Builds the bytes from the port's Host line and the callback target.
        std::function<std::string(const std::string& host, const std::string& target)> bytes;
        bool accepted;
    };
    // Measures the request with an empty X-Pad value, then fills the value with the missing bytes.
    // With kGoogle and a five-digit port the bare request is 133 bytes, so a total of 8,192 needs
    // 8,059 letters. `total` must not be smaller than the bare request, or the unsigned
    // subtraction wraps.
    auto pad_to = [](std::size_t total, const std::string& host, const std::string& target) {
        const std::string bare = request(target, host, "X-Pad: \r\n");
        std::string head =
            request(target, host, "X-Pad: " + std::string(total - bare.size(), 'p') + "\r\n");
        return head;
    };
    // `h` is the full Host line. h.substr(h.rfind(':')) keeps ":port", so a row with the wrong
    // host still names the right port; substr(5) drops "Host:" and substr(6) also drops the space.
    // The rows show where matching is loose and where it is exact: header names may be in any
    // letter case and dot segments are resolved, but host, path, method and version must match
    // letter for letter. The size limit falls between 8,192 and 8,193 bytes.
    const std::vector<Row> rows = {
        {"the real callback", &kGoogle, [](auto& h, auto& t) { return request(t, h); }, true},
        {"the real callback", &kMicrosoft, [](auto& h, auto& t) { return request(t, h); }, true},
        {"head of 8,192 bytes", &kGoogle, [&](auto& h, auto& t) { return pad_to(8192, h, t); },
         true},
        {"head of 8,193 bytes", &kGoogle, [&](auto& h, auto& t) { return pad_to(8193, h, t); },
         false},
        {"8,193 bytes and no blank line", &kMicrosoft,
         [](auto&, auto&) { return std::string(8193, 'G'); }, false},
        {"the other sign-in's Host", &kGoogle,
         [](auto& h, auto& t) { return request(t, "Host: localhost" + h.substr(h.rfind(':'))); },
         false},
        {"the other sign-in's Host", &kMicrosoft,
         [](auto& h, auto& t) { return request(t, "Host: 127.0.0.1" + h.substr(h.rfind(':'))); },
         false},
        {"LOCALHOST", &kMicrosoft,
         [](auto& h, auto& t) { return request(t, "Host: LOCALHOST" + h.substr(h.rfind(':'))); },
         false},
        {"header name in capitals", &kMicrosoft,
         [](auto& h, auto& t) { return request(t, "HOST:" + h.substr(5)); }, true},
        {"value padded with white space", &kGoogle,
         [](auto& h, auto& t) { return request(t, "Host: \t" + h.substr(6) + " "); }, true},
        {"two Host lines", &kGoogle, [](auto& h, auto& t) { return request(t, h, h + "\r\n"); },
         false},
        {"no Host", &kGoogle, [](auto&, auto& t) { return request(t, "Accept: */*"); }, false},
        {"space before the colon", &kMicrosoft,
         [](auto& h, auto& t) { return request(t, "Host :" + h.substr(5)); }, false},
        {"a header line without a colon", &kGoogle,
         [](auto& h, auto& t) { return request(t, h, "Broken\r\n"); }, false},
        {"POST", &kGoogle,
         [](auto& h, auto& t) { return "POST " + t + " HTTP/1.1\r\n" + h + "\r\n\r\n"; }, false},
        {"get", &kMicrosoft,
         [](auto& h, auto& t) { return "get " + t + " HTTP/1.1\r\n" + h + "\r\n\r\n"; }, false},
        {"HTTP/1.0", &kGoogle,
         [](auto& h, auto& t) { return "GET " + t + " HTTP/1.0\r\n" + h + "\r\n\r\n"; }, false},
        {"http/1.1", &kMicrosoft,
         [](auto& h, auto& t) { return "GET " + t + " http/1.1\r\n" + h + "\r\n\r\n"; }, false},
        {"two spaces", &kGoogle,
         [](auto& h, auto& t) { return "GET  " + t + " HTTP/1.1\r\n" + h + "\r\n\r\n"; }, false},
        {"a space after the version", &kMicrosoft,
         [](auto& h, auto& t) { return "GET " + t + " HTTP/1.1 \r\n" + h + "\r\n\r\n"; }, false},
        {"Content-Length 0", &kGoogle,
         [](auto& h, auto& t) { return request(t, h, "Content-Length: 0\r\n"); }, true},
        {"Content-Length 5 and its body", &kMicrosoft,
         [](auto& h, auto& t) { return request(t, h, "Content-Length: 5\r\n") + "hello"; }, false},
        {"Transfer-Encoding", &kGoogle,
         [](auto& h, auto& t) { return request(t, h, "transfer-encoding: chunked\r\n"); }, false},
        {"a dot segment", &kGoogle, [](auto& h, auto& t) { return request("/." + t, h); }, true},
        {"a dot-dot segment", &kMicrosoft, [](auto& h, auto& t) { return request("/x/.." + t, h); },
         true},
        {"a // target", &kGoogle, [](auto& h, auto& t) { return request("/" + t, h); }, false},
        {"a /\\ target", &kMicrosoft,
         [](auto& h, auto& t) { return request("/\\evil.example" + t, h); }, false},
        {"a fragment", &kGoogle, [](auto& h, auto& t) { return request(t + "#top", h); }, false},
        {"a trailing slash", &kMicrosoft,
         [](auto& h, auto& t) {
             // The query is kept whole, so the slash after the path is the one difference from a
             // correct callback.
             return request("/microsoft-callback/" + t.substr(t.find('?')), h);
         },
         false},
        {"path in other letter case", &kMicrosoft,
         [](auto& h, auto& t) { return request("/Microsoft-Callback" + t.substr(t.find('?')), h); },
         false},
        {"state off by one character", &kGoogle,
         [](auto& h, auto& t) {
             std::string target = t;
             // Index 2 of "st4te" is the 4, so the state becomes "st5te..." with its length
             // unchanged and can fail on its value alone.
             target[target.find("st4te") + 2] = '5';
             return request(target, h);
         },
         false},
        {"state twice", &kMicrosoft,
         [](auto& h, auto& t) { return request(t + "&state=" + std::string(kState), h); }, false},
        {"the site icon", &kGoogle, [](auto& h, auto&) { return request("/favicon.ico", h); },
         false},
        {"bytes after the head", &kGoogle,
         [](auto& h, auto& t) { return request(t, h) + request(t, h); }, false},
        {"invalid UTF-8", &kMicrosoft,
         [](auto& h, auto& t) { return request(t, h, "X-Name: \xc3\x28\r\n"); }, false},
        {"a code with a space", &kGoogle,
         [](auto& h, auto& t) { return request(t.substr(0, t.find("&code")) + "&code=a+b", h); },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.set->name) + ": " + row.name);
        start(*row.set);
        const std::string target = callback_target(*row.set);
        EXPECT_EQ(exchange(row.bytes(host_line_, target)),
                  row.accepted ? *row.set->ok : kBadRequest);
        // A refused request must not use up the attempt: the future is still pending, and a
        // correct callback on a new connection gets the success page.
        if (!row.accepted) {
            EXPECT_TRUE(still_waiting());
            EXPECT_EQ(exchange(request(target, host_line_)), *row.set->ok);
        }
        EXPECT_EQ(outcome(), Waited(Q{Q::Code{std::string(kCode)}}));
        // The future becomes ready inside the spawned task, which may still be finishing at this
        // point, so an empty task is run through the runtime before the listener goes.
        rt_.block_on([]() -> runtime::Task<void> { co_return; }());
        listener_.reset();
    }
}

TEST_F(ListenerTest, RefusalIsAnsweredAndEndsTheWait) {
    for (const Set* set : {&kGoogle, &kMicrosoft}) {
        SCOPED_TRACE(set->name);
        start(*set);
        // A refusal with the right state gets the same page as a success, since that text says no
        // more than that a response was received. The difference shows in the outcome, which is
        // Denied.
        EXPECT_EQ(
            exchange(request(set->path + "?state=" + std::string(kState) + "&error=access_denied",
                             host_line_)),
            *set->ok);
        EXPECT_EQ(outcome(), Waited(Q{Q::Denied{}}));
        // Once the wait has returned the listener is closed: nothing is accepted any more.
        EXPECT_THROW(Client{port_}, boost::system::system_error);
        listener_.reset();
    }
}

// A caller that gives up drops the listener while its wait is still pending, before or after
// the wait's first step.
TEST_F(ListenerTest, ListenerDroppedWhileWaitingEndsTheWait) {
    for (const Set* set : {&kGoogle, &kMicrosoft}) {
        // Without the pause the listener may be gone before the wait takes its first step; with
        // it, the wait has 50 ms to reach the point of accepting. Both must end in the same error.
        for (const bool settled : {false, true}) {
            SCOPED_TRACE(std::string(set->name) + (settled ? ", waiting" : ", not started"));
            ListenerOptions options;
            options.clock = clock_;
            auto bound = LoopbackListener::bind(rt_.executor(), set->parameters(), options);
            ASSERT_TRUE(bound) << bound.error().message;
            std::optional<LoopbackListener> listener(std::move(*bound));
            auto done = std::make_shared<std::promise<Waited>>();
            auto waited = done->get_future();
            // wait_for_callback is called here, on the test thread, while the listener still
            // exists, and the task it returns is what the coroutine receives. Calling it inside
            // the coroutine could reach for a listener already destroyed.
            rt_.spawn([](runtime::Task<Waited> wait,
                         std::shared_ptr<std::promise<Waited>> p) -> runtime::Task<void> {
                p->set_value(co_await std::move(wait));
            }(listener->wait_for_callback(os::Secret(kState)), done));
            if (settled)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // Destroying the listener has to complete the wait with the provider's `invalid`
            // error. A wait left pending would run into the 20-second bound below.
            listener.reset();
            ASSERT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            const Waited outcome = waited.get();
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), set->parameters().invalid);
        }
    }
}

TEST_F(ListenerTest, SilentConnectionGetsItsAnswerAfterTwoSeconds) {
    start(kGoogle);
    // Connects and sends nothing. It has to connect before `queued`, so that the listener takes it
    // first.
    Client silent(port_);
    // Queued behind the silent one in the accept queue.
    Client queued(port_);
    queued.send(request(callback_target(kGoogle), host_line_));

    // Polls for up to 10 seconds (2,000 times 5 ms) until the listener has a timer on the clock.
    // Time advanced before that would not count towards the limit.
    for (int i = 0; i < 2000 && clock_->waiting() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(clock_->waiting(), 1U) << "the listener waits for the silent peer";
    // Together the two steps make exactly 2,000 ms. The silent peer then gets the 400 reply, and
    // the valid request behind it is still served, so one idle connection delays a sign-in without
    // ending it.
    clock_->advance(std::chrono::milliseconds(1999));
    EXPECT_TRUE(still_waiting());
    clock_->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(silent.answer(), kBadRequest);
    EXPECT_EQ(queued.answer(), kGoogleOk);
    EXPECT_EQ(outcome(), Waited(Q{Q::Code{std::string(kCode)}}));
}

TEST_F(ListenerTest, PeersOutsideTheCheckAreClosedWithoutAByte) {
    const auto foreign = asio::ip::make_address("127.0.0.3");
    ListenerOptions options;
    // 127.0.0.3 stands for a peer that is not on this machine.
    options.peer_allowed = [foreign](const asio::ip::address& peer) {
        return peer != foreign && is_loopback_peer(peer);
    };
    start(kGoogle, std::move(options));
    const std::string callback = request(callback_target(kGoogle), host_line_);

    Client outsider(port_, asio::ip::address_v4::loopback(), foreign);
    outsider.send(callback);
    // The request was complete and correct, so the empty answer shows that the address alone
    // decides, and that such a peer does not even get the 400 reply.
    EXPECT_EQ(outsider.answer(), "");
    EXPECT_TRUE(still_waiting());

    Client other_loopback(port_, asio::ip::address_v4::loopback(),
                          asio::ip::make_address("127.0.0.2"));
    other_loopback.send(callback);
    EXPECT_EQ(other_loopback.answer(), kGoogleOk);
    EXPECT_EQ(outcome(), Waited(Q{Q::Code{std::string(kCode)}}));
}

TEST_F(ListenerTest, MicrosoftListenerAnswersOnIpv6LoopbackToo) {
    start(kMicrosoft);
    if (!listener_->holds_ipv6())
        GTEST_SKIP() << "no IPv6 loopback here";
    // Uses the same port number as IPv4, since the redirect URI carries a single port and a
    // browser may resolve localhost to either address.
    Client ipv6(port_, asio::ip::address_v6::loopback());
    ipv6.send(request(callback_target(kMicrosoft), host_line_));
    EXPECT_EQ(ipv6.answer(), kMicrosoftOk);
    EXPECT_EQ(outcome(), Waited(Q{Q::Code{std::string(kCode)}}));
}

TEST(LoopbackPeerTest, OnlyThisMachine) {
    struct Case {
        const char* address;
        bool allowed;
    };
    for (const Case& c : std::initializer_list<Case>{{"127.0.0.1", true},
                                                     {"127.255.255.254", true},
                                                     {"::1", true},
                                                     {"128.0.0.1", false},
                                                     {"10.0.0.7", false},
                                                     {"::ffff:127.0.0.1", false},
                                                     {"::2", false}})
        EXPECT_EQ(is_loopback_peer(asio::ip::make_address(c.address)), c.allowed) << c.address;
}

TEST(SignInDeadlineTest, BoundsTheWaitFromTheCall) {
    runtime::Runtime rt;
    auto clock = std::make_shared<ManualClock>();
    // Bound without the manual clock, so the sign-in deadline is what puts a timer on `clock`.
    auto bound = LoopbackListener::bind(rt.executor(), microsoft_callback());
    ASSERT_TRUE(bound);
    LoopbackListener listener = std::move(*bound);
    auto done = std::make_shared<std::promise<bool>>();
    auto timed_out = done->get_future();
    rt.spawn([](LoopbackListener* l, std::shared_ptr<ManualClock> c,
                std::shared_ptr<std::promise<bool>> p) -> runtime::Task<void> {
        auto bounded = microsoft::sign_in_deadline(l->wait_for_callback(os::Secret(kState)), c);
        auto result = co_await std::move(bounded);
        // No client connects in this test, so a result without a value is taken to mean that the
        // deadline ended the wait.
        p->set_value(!result.has_value());
    }(&listener, clock, done));
    for (int i = 0; i < 2000 && clock->waiting() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The limit is 300 seconds: at 299 the wait must still be pending, and one more second ends
    // it. The 50 ms of real time give a deadline that fires too early a chance to show.
    clock->advance(std::chrono::seconds(299));
    EXPECT_EQ(timed_out.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    clock->advance(std::chrono::seconds(1));
    ASSERT_EQ(timed_out.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(timed_out.get());
    // The coroutine points at `listener`, a local destroyed before `rt`, so the runtime is stopped
    // while both still exist.
    rt.shutdown();
}

TEST(BeginAttemptTest, SecretsComeBeforeTheListener) {
    runtime::Runtime rt;
    // Reports failure and leaves the bytes untouched. begin_attempt must then return the
    // provider's `invalid` error instead of going on with secrets that were never filled.
    auto failing = [](std::span<unsigned char>) { return false; };
    auto refused = begin_attempt(rt.executor(), google_callback(), failing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), google_callback().invalid);
    auto begun = begin_attempt(rt.executor(), microsoft_callback());
    ASSERT_TRUE(begun);
    EXPECT_EQ(begun->secrets.state.size(), 22U);
    EXPECT_NE(begun->listener.port(), 0);
}

}  // namespace
}  // namespace quillmere::core::oauth
