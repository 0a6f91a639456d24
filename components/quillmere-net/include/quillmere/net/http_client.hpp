#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "quillmere/net/http.hpp"
#include "quillmere/net/net_error.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::net {

namespace detail {
class CurlMulti;
}

struct HttpClientOptions {
    // 0: every connection is closed after its request, none is kept for reuse.
    std::size_t max_cached_connections = 16;
    // Empty: no User-Agent header is sent.
    std::string user_agent = "quillmere-net";
    // "HOST:PORT:ADDRESS:PORT" entries: a request for HOST:PORT connects to ADDRESS:PORT while
    // the URL, the Host header and the certificate check keep HOST. Empty in the program; tests
    // reach servers of test domains on loopback with it.
    std::vector<std::string> connect_to;
};

// An HTTP client on one libcurl multi handle driven by the executor. Requests share the
// connection cache, so keep-alive connections are reused between them. Copies share the same
// multi handle. Certificates are always verified against the trust store of
// `trust_file_from_environment`, read when the client is made.
//
// `send` is lazy: nothing happens until it is awaited. Abandoning it (cancellation, a lost race in
// a timeout) removes the transfer from the multi handle and leaves the client usable. The client
// may be destroyed while requests are in flight; they finish on their own.
class HttpClient {
  public:
    explicit HttpClient(boost::asio::any_io_executor executor, HttpClientOptions options = {});

    runtime::Task<NetResult<HttpResponse>> send(HttpRequest request);

    // Connections the client opened so far (for reuse checks and diagnostics).
    std::size_t connections_opened() const;

  private:
    std::shared_ptr<detail::CurlMulti> multi_;
};

}  // namespace quillmere::net
