#pragma once

#include <curl/curl.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quillmere/net/http.hpp"
#include "quillmere/net/http_client.hpp"
#include "quillmere/net/net_error.hpp"
#include "quillmere/runtime/lanes.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::net::detail {

// One HTTP exchange without redirect handling: what libcurl is asked to do.
struct AttemptSpec {
    std::string method;
    std::string url;
    std::vector<HttpHeader> headers;
    HttpBody body;
    std::optional<HttpAuth> auth;
    std::chrono::milliseconds connect_timeout{15'000};
    std::optional<std::chrono::milliseconds> total_timeout;
    std::optional<std::chrono::milliseconds> read_timeout;
    std::optional<std::uint64_t> max_response_bytes;
    ProxyMode proxy = ProxyMode::FromEnvironment;
    std::vector<std::string> resolve;
    bool repeatable = true;
    std::shared_ptr<std::atomic<std::uint64_t>> received_bytes;
    std::function<void(std::string_view)> body_sink;
};

struct AttemptResult {
    long status = 0;
    std::vector<HttpHeader> headers;
    std::string body;
    std::string effective_url;
    std::optional<std::string> redirect_url;  // absolute target of a Location header
    std::string reason;
};

// The multi handle and the Asio glue around it. Every member is used on `strand()` only.
class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
  public:
    CurlMulti(boost::asio::any_io_executor executor, HttpClientOptions options);
    ~CurlMulti();
    CurlMulti(const CurlMulti&) = delete;
    CurlMulti& operator=(const CurlMulti&) = delete;

    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    const Strand& strand() const { return strand_; }

    // Must be awaited on strand(). Cancelling it removes the transfer from the multi handle.
    runtime::Task<NetResult<AttemptResult>> perform(AttemptSpec spec);

    std::size_t connections_opened() const { return connections_opened_.load(); }

  private:
    struct Watch;
    struct Transfer;

    // What one server (scheme, host and port) takes at once, as its refusals taught this
    // client (429, 503 or a refused connection while others were open): runtime::LaneLimit.
    struct ServerLanes {
        std::size_t open = 0;
        runtime::LaneLimit limit;
        // Transfers waiting for a lane, woken when one frees or the width rises.
        std::vector<boost::asio::steady_timer*> waiting;
    };
    enum class Outcome : std::uint8_t { Passed, Refused, Other };
    static Outcome outcome_of(const NetResult<AttemptResult>& result);
    void release_lane(const std::string& server, Outcome outcome);
    runtime::Task<NetResult<AttemptResult>> perform_on_lane(AttemptSpec spec);

    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void* socketp);
    static int on_timer(CURLM* multi, long timeout_ms, void* userp);
    static int on_close_socket(void* clientp, curl_socket_t fd);

    void watch(curl_socket_t fd, int what);
    void forget(curl_socket_t fd);
    void arm(curl_socket_t fd);
    void on_ready(curl_socket_t fd, std::uint64_t generation, int flag,
                  boost::system::error_code ec);
    void on_timeout();
    void collect_finished();

    // The steps of perform, on the transfer's easy handle: the body taken in (its size), the
    // connection, trust and reading options, the method, the header lines, and the answer of
    // a transfer that ended well.
    static NetResult<curl_off_t> take_body(Transfer& t, HttpBody& body);
    void set_transfer_options(Transfer& t, AttemptSpec& spec);
    static void set_method(Transfer& t, const AttemptSpec& spec, bool has_body,
                           curl_off_t body_size);
    static void set_headers(Transfer& t, const std::vector<HttpHeader>& headers);
    static AttemptResult answer_of(Transfer& t, const AttemptSpec& spec);

    Strand strand_;
    HttpClientOptions options_;
    std::optional<std::string> trust_file_;
    CURLM* multi_ = nullptr;
    curl_slist* connect_to_ = nullptr;
    boost::asio::steady_timer timer_;
    // Whether timer_ has a wait in flight, due at timer_due_.
    bool timer_pending_ = false;
    std::chrono::steady_clock::time_point timer_due_{};
    std::unordered_map<curl_socket_t, std::unique_ptr<Watch>> sockets_;
    std::uint64_t next_generation_ = 0;
    std::atomic<std::size_t> connections_opened_{0};
    std::unordered_map<std::string, ServerLanes> servers_;
};

}  // namespace quillmere::net::detail
