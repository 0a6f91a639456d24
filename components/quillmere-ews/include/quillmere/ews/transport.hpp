#pragma once

// The HTTPS transport of one open Exchange session: one SOAP envelope posted to the endpoint,
// the body or a ProviderError back. Basic or NTLM as the server offers, no redirects, every
// transfer bounded in time and size, at most one transfer of a session on the wire at a time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/contracts/provider/provider_task.hpp"
#include "quillmere/net/http.hpp"
#include "quillmere/net/url.hpp"

namespace quillmere::ews::transport {

using contracts::provider::ProviderError;
using contracts::provider::ProviderResult;
using contracts::provider::ProviderTask;

inline constexpr std::uint64_t kMaxResponseBytes = 134'217'728;
inline constexpr std::string_view kEndpointPath = "/EWS/Exchange.asmx";

struct TransportSettings {
    std::chrono::milliseconds connect_timeout{15'000};
    // The whole exchange, authentication round trips included.
    std::chrono::milliseconds transfer_timeout{45'000};
};

namespace detail {
struct Session;
}

// Copies share the session: its lock (one transfer at a time), its connections and its counter.
class EwsTransport {
  public:
    const net::Url& endpoint() const { return endpoint_; }
    const std::string& user_name() const { return user_name_; }
    const TransportSettings& settings() const { return settings_; }

    // Response-body bytes received through this transport and its copies, chunks refused at the
    // bound included. Starts at 0 and only grows.
    std::uint64_t transfer_counter() const;
    // The attempt is over: a refusal of the credentials no longer answers the next request of
    // this transport and its copies.
    void end_attempt() const;

  private:
    friend ProviderResult<EwsTransport> new_client(std::string_view, std::string, std::string,
                                                   TransportSettings);
    friend ProviderTask<std::string> post_soap(EwsTransport, std::shared_ptr<const std::string>);

    EwsTransport() = default;

    net::Url endpoint_;
    std::string user_name_;
    std::string password_;
    TransportSettings settings_;
    std::shared_ptr<detail::Session> session_;
};

// Checks the endpoint (an https URL without credentials, query or fragment whose path is
// /EWS/Exchange.asmx in any letter case) and the credentials; sends nothing.
ProviderResult<EwsTransport> new_client(std::string_view url, std::string user_name,
                                        std::string password, TransportSettings settings = {});

// Up to three attempts for a read-only operation after network failures (250 ms, then 500 ms
// apart); one attempt for everything else. The body as received on success.
ProviderTask<std::string> post_with_retry(const EwsTransport& transport, std::string envelope);

// One transfer, waiting for the session's turn.
ProviderTask<std::string> post_soap(EwsTransport transport,
                                    std::shared_ptr<const std::string> envelope);

// True when the first element in the EWS messages namespace names a read-only operation.
bool is_retryable_operation(std::string_view envelope);

// The error a failed transfer of libcurl result `transport_code` gives.
ProviderError describe_transport_error(int transport_code);
ProviderError prepare_failed_error();

std::optional<std::string> url_host(const EwsTransport& transport);

// Keeps the value of a Retry-After field in `captured`; other fields, a name with anything
// before the colon but the 11 letters, and values that are not UTF-8 are passed over.
void capture_retry_after(const net::HttpHeader& header, std::optional<std::string>& captured);

}  // namespace quillmere::ews::transport
