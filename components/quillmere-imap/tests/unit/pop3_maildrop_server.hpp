#pragma once

// A POP3 server on loopback that serves a maildrop held in memory, one connection after the
// other, for the provider tests that open several sessions. It answers USER, PASS, UIDL, LIST,
// TOP n 0, RETR and QUIT; everything else, DELE included, is answered "-ERR" and recorded. The
// test may change the maildrop or the knobs between (or during) operations.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::imap::testing {

struct DropMessage {
    std::string uidl;
    std::string bytes;
    std::optional<std::uint64_t> listed_size{};  // what LIST claims, when not the real size
};

class Pop3MaildropServer {
  public:
    struct Knobs {
        std::string user = "alice";
        std::string pass = "secret";
        bool refuse_top = false;
        bool silent_quit = false;
        // Answers to the next PASS commands, whatever the password, before it is checked.
        std::deque<std::string> pass_refusals{};
        // Raw listing bodies (data lines with their ends, without the terminator).
        std::optional<std::string> uidl_body{};
        std::optional<std::string> list_body{};
        // Runs (on the server thread, under the lock) before the answer to the n-th UIDL.
        std::function<void(int uidl_count, std::vector<DropMessage>&)> before_uidl{};
    };

    explicit Pop3MaildropServer(std::vector<DropMessage> messages, Knobs knobs)
        : messages_(std::move(messages)), knobs_(std::move(knobs)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    explicit Pop3MaildropServer(std::vector<DropMessage> messages)
        : Pop3MaildropServer(std::move(messages), Knobs{}) {}
    ~Pop3MaildropServer() {
        done_ = true;
        thread_.join();
        ::close(listener_);
    }

    std::uint16_t port() const { return port_; }
    int connections() const { return connections_; }
    // Every command line received, in order, over all connections.
    std::vector<std::string> commands() {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    template <class F>
    void with_maildrop(F&& f) {
        std::lock_guard lock(mutex_);
        f(messages_, knobs_);
    }

  private:
    static std::string stuffed(const std::string& bytes) {
        std::string out;
        std::size_t start = 0;
        while (start < bytes.size()) {
            std::size_t end = bytes.find('\n', start);
            end = end == std::string::npos ? bytes.size() : end + 1;
            if (bytes[start] == '.') {
                out += '.';
            }
            out.append(bytes, start, end - start);
            start = end;
        }
        if (!out.empty() && out.back() != '\n') {
            out += "\r\n";
        }
        return out + ".\r\n";
    }

    static void send_all(int fd, const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
    }

    bool read_line(int fd, std::string& buffer, std::string& line) {
        while (!done_) {
            // A TLS handshake is no command line, though its random bytes may hold a line end.
            if (buffer.starts_with("\x16\x03")) {
                return false;
            }
            const auto nl = buffer.find("\r\n");
            if (nl != std::string::npos) {
                line = buffer.substr(0, nl);
                buffer.erase(0, nl + 2);
                return true;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            char chunk[65536];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return false;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        return false;
    }

    // The answer to one command; empty to say nothing.
    std::string answer(const std::string& line, bool& quit) {
        std::lock_guard lock(mutex_);
        commands_.push_back(line);
        const auto word = line.substr(0, line.find(' '));
        const auto arg = line.size() > word.size() ? line.substr(word.size() + 1) : std::string();
        const auto number = [&]() -> std::optional<std::size_t> {
            const std::size_t n = std::strtoul(arg.c_str(), nullptr, 10);
            if (n == 0 || n > messages_.size()) {
                return std::nullopt;
            }
            return n - 1;
        };
        if (word == "USER") {
            return arg == knobs_.user ? "+OK\r\n" : "-ERR no\r\n";
        }
        if (word == "PASS") {
            if (!knobs_.pass_refusals.empty()) {
                std::string refusal = std::move(knobs_.pass_refusals.front());
                knobs_.pass_refusals.pop_front();
                return refusal + "\r\n";
            }
            return arg == knobs_.pass ? "+OK signed in\r\n" : "-ERR [AUTH] wrong\r\n";
        }
        if (word == "QUIT") {
            // A silent server keeps the connection until the client gives up on it.
            quit = !knobs_.silent_quit;
            return knobs_.silent_quit ? "" : "+OK bye\r\n";
        }
        if (word == "UIDL") {
            ++uidl_count_;
            if (knobs_.before_uidl) {
                knobs_.before_uidl(uidl_count_, messages_);
            }
            if (knobs_.uidl_body) {
                return "+OK\r\n" + *knobs_.uidl_body + ".\r\n";
            }
            std::string out = "+OK\r\n";
            for (std::size_t i = 0; i < messages_.size(); ++i) {
                out += std::to_string(i + 1) + " " + messages_[i].uidl + "\r\n";
            }
            return out + ".\r\n";
        }
        if (word == "LIST") {
            if (knobs_.list_body) {
                return "+OK\r\n" + *knobs_.list_body + ".\r\n";
            }
            std::string out = "+OK\r\n";
            for (std::size_t i = 0; i < messages_.size(); ++i) {
                const auto size = messages_[i].listed_size.value_or(messages_[i].bytes.size());
                out += std::to_string(i + 1) + " " + std::to_string(size) + "\r\n";
            }
            return out + ".\r\n";
        }
        if (word == "TOP" && !knobs_.refuse_top) {
            const auto n = number();
            if (!n || arg.substr(arg.find(' ') + 1) != "0") {
                return "-ERR no such message\r\n";
            }
            const std::string& bytes = messages_[*n].bytes;
            const auto blank = bytes.find("\r\n\r\n");
            return "+OK\r\n" +
                   stuffed(blank == std::string::npos ? bytes : bytes.substr(0, blank + 4));
        }
        if (word == "RETR") {
            const auto n = number();
            if (!n) {
                return "-ERR no such message\r\n";
            }
            return "+OK\r\n" + stuffed(messages_[*n].bytes);
        }
        return "-ERR not here\r\n";
    }

    void serve() {
        while (!done_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            ++connections_;
            send_all(fd, "+OK ready\r\n");
            std::string buffer;
            std::string line;
            bool quit = false;
            while (!quit && read_line(fd, buffer, line)) {
                send_all(fd, answer(line, quit));
            }
            ::close(fd);
        }
    }

    std::mutex mutex_;
    std::vector<DropMessage> messages_;
    Knobs knobs_;
    std::vector<std::string> commands_;
    int uidl_count_ = 0;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> connections_ = 0;
    std::atomic<bool> done_ = false;
    std::thread thread_;
};

}  // namespace quillmere::imap::testing
