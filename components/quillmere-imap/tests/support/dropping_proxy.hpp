/*
 * Server bytes are cut into whole responses, and a callback decides for each one whether the
 * client gets it. The constructor opens the listener and starts an acceptor thread, which gives
 * each client a pump with its own upstream connection. In a pump, response_end finds where the
 * first buffered response ends, then the rule is asked, and a kept response goes on unchanged. The
 * stop flag, checked between polls of at most 100 ms, is how the destructor ends the threads.
 */
#pragma once

// A loopback proxy in front of a plain IMAP port that leaves out the server responses a rule
// picks, as a faulty middlebox would. Each response is read whole, its literals included,
// before the rule sees it; what the client sends passes as it is. One thread per connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::imap::testing {

class DroppingProxy {
  public:
    // True: the response (CRLF and literals included) is not passed on.
    using Rule = std::function<bool(const std::string& response)>;

    DroppingProxy(std::uint16_t upstream, Rule rule) : upstream_(upstream), rule_(std::move(rule)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Port 0 asks the kernel for a free port; getsockname below reads back the one it chose.
        sockaddr_in addr = loopback(0);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~DroppingProxy() {
        // The order matters: the flag ends the loops, joining the acceptor first means pumps_ can
        // no longer grow while it is walked, and the listener is closed only when no thread polls
        // it.
        done_ = true;
        acceptor_.join();
        for (std::thread& t : pumps_)
            t.join();
        ::close(listener_);
    }
    // The threads hold this, so the object must stay at one address.
    DroppingProxy(const DroppingProxy&) = delete;
    DroppingProxy& operator=(const DroppingProxy&) = delete;

    std::uint16_t port() const { return port_; }
    std::size_t dropped() const { return dropped_; }

  private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        return addr;
    }

    void accept_loop() {
        while (!done_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client >= 0)
                pumps_.emplace_back([this, client] { pump(client); });
        }
    }

    static bool send_all(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
            // could end the test process.
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // The length of the first whole response in `buffer`, literals included; none while
    // it is still arriving.
    static std::optional<std::size_t> response_end(const std::string& buffer) {
        std::size_t at = 0;
        while (true) {
            const std::size_t nl = buffer.find("\r\n", at);
            if (nl == std::string::npos)
                return std::nullopt;
            std::size_t close = nl;
            // A line ending in {n} announces n bytes that may hold CRLF themselves, so the search
            // resumes behind them. In "* 1 FETCH (BODY[] {5}\r\nhello)\r\n" the first CRLF is at
            // 21, at becomes 21 + 2 + 5 = 28, the next CRLF is at 29 and the result is 31.
            if (close > at && buffer[close - 1] == '}') {
                const std::size_t open = buffer.rfind('{', close);
                // A brace before at belongs to an earlier line or literal and does not count.
                if (open != std::string::npos && open >= at) {
                    const std::size_t size = std::stoul(buffer.substr(open + 1, close - open - 1));
                    at = nl + 2 + size;
                    if (at > buffer.size())
                        return std::nullopt;
                    continue;
                }
            }
            return nl + 2;
        }
    }

    void pump(int client) {
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = loopback(upstream_);
        if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(server);
            ::close(client);
            return;
        }
        std::string from_server;
        bool open = true;
        while (open && !done_) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(p, 2, 100) <= 0)
                continue;
            char chunk[65536];
            if (p[0].revents != 0) {
                const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
                open = n > 0 && send_all(server, chunk, static_cast<std::size_t>(n));
            }
            if (open && p[1].revents != 0) {
                const ssize_t n = ::recv(server, chunk, sizeof chunk, 0);
                open = n > 0;
                if (open)
                    from_server.append(chunk, static_cast<std::size_t>(n));
                // One read may complete several responses or none; an unfinished tail stays in
                // from_server for the next read.
                while (open) {
                    const auto end = response_end(from_server);
                    if (!end)
                        break;
                    const std::string response = from_server.substr(0, *end);
                    from_server.erase(0, *end);
                    if (rule_(response)) {
                        // Counted before any later response is sent, so a client that has seen a
                        // later one on this connection finds the drop in the count.
                        ++dropped_;
                        continue;
                    }
                    open = send_all(client, response.data(), response.size());
                }
            }
        }
        ::close(server);
        ::close(client);
    }

    std::uint16_t upstream_;
    // Called from the pump threads, so a rule that keeps state across connections has to guard it
    // itself.
    Rule rule_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<std::size_t> dropped_{0};
    std::thread acceptor_;
    std::vector<std::thread> pumps_;  // touched by the acceptor alone until it is joined
};

}  // namespace quillmere::imap::testing
