#pragma once

// A scripted mail server on loopback for the protocol tests: one connection, a table of steps
// ("S:" lines it sends, "C:" lines it expects from the client, raw bytes, silence, close). What
// the client sent that the script did not expect is kept for the test to check.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::imap::testing {

struct Step {
    enum Kind { Send, Expect, Raw, Silence, Close, Pause } kind;
    std::string text;
};

inline Step S(std::string line) {
    return {Step::Send, std::move(line)};
}
inline Step C(std::string line) {
    return {Step::Expect, std::move(line)};
}
inline Step raw(std::string bytes) {
    return {Step::Raw, std::move(bytes)};
}
// Says nothing more and waits (at most 10 s) for the client to close.
inline Step silence() {
    return {Step::Silence, {}};
}
inline Step close_connection() {
    return {Step::Close, {}};
}
// Waits before the next step, as a server sending at a slow but steady pace.
inline Step pause(std::chrono::milliseconds wait) {
    return {Step::Pause, std::to_string(wait.count())};
}

// Several connections served one after another, each with its own script.
struct InSequence {
    std::vector<std::vector<Step>> scripts;
};

class ScriptServer {
  public:
    explicit ScriptServer(std::vector<Step> script)
        : ScriptServer(InSequence{{std::move(script)}}) {}
    explicit ScriptServer(InSequence sequence) : scripts_(std::move(sequence.scripts)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptServer() {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

    // Empty when the client sent exactly the expected lines, in order, and the script ran out.
    std::string problems() {
        if (thread_.joinable())
            thread_.join();
        std::lock_guard lock(mutex_);
        return problems_;
    }
    // Whether the client had closed the connection when the script ended or stalled.
    bool client_closed() {
        std::lock_guard lock(mutex_);
        return client_closed_;
    }

  private:
    void note(const std::string& p) {
        std::lock_guard lock(mutex_);
        problems_ += p + "\n";
    }

    // A line from the client without CRLF; false on close or after 10 s.
    bool read_line(int fd, std::string& buffer, std::string& line) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (true) {
            const auto nl = buffer.find("\r\n");
            if (nl != std::string::npos) {
                line = buffer.substr(0, nl);
                buffer.erase(0, nl + 2);
                return true;
            }
            pollfd p{fd, POLLIN, 0};
            if (std::chrono::steady_clock::now() > until || ::poll(&p, 1, 100) < 0) {
                return false;
            }
            if (p.revents == 0) {
                continue;
            }
            char chunk[65536];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                std::lock_guard lock(mutex_);
                client_closed_ = true;
                return false;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void send_all(int fd, const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
    }

    void serve() {
        for (std::size_t i = 0; i < scripts_.size(); ++i) {
            if (!serve_one(scripts_[i])) {
                note("no connection " + std::to_string(i + 1));
                return;
            }
        }
    }

    // False when no client connected within 10 s.
    bool serve_one(const std::vector<Step>& script) {
        pollfd p{listener_, POLLIN, 0};
        for (int i = 0; i < 100 && !done_; ++i) {
            if (::poll(&p, 1, 100) > 0)
                break;
        }
        if (p.revents == 0) {
            return false;
        }
        const int fd = ::accept(listener_, nullptr, nullptr);
        std::string buffer;
        for (const Step& step : script) {
            if (step.kind == Step::Send) {
                send_all(fd, step.text + "\r\n");
            } else if (step.kind == Step::Raw) {
                send_all(fd, step.text);
            } else if (step.kind == Step::Close) {
                break;
            } else if (step.kind == Step::Pause) {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(step.text)));
            } else if (step.kind == Step::Silence) {
                std::string ignored;
                while (read_line(fd, buffer, ignored)) {
                }
                break;
            } else {
                std::string line;
                if (!read_line(fd, buffer, line)) {
                    note("expected '" + step.text + "', got nothing");
                    break;
                }
                if (line != step.text) {
                    note("expected '" + step.text + "', got '" + line + "'");
                    break;
                }
            }
        }
        ::close(fd);
        return true;
    }

    std::vector<std::vector<Step>> scripts_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::string problems_;
    bool client_closed_ = false;
    volatile bool done_ = false;
};

}  // namespace quillmere::imap::testing
