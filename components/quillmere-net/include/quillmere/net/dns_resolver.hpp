#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quillmere/net/net_error.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::net {

struct SrvRecord {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    std::string target;  // fully qualified, with the trailing dot ("mail.example.test.")
    bool operator==(const SrvRecord&) const = default;
};

struct MxRecord {
    std::uint16_t preference = 0;
    std::string exchange;  // fully qualified, with the trailing dot
    bool operator==(const MxRecord&) const = default;
};

struct DnsServer {
    std::string address;  // IPv4 or IPv6 literal
    std::uint16_t port = 53;
};

struct ResolverOptions {
    // Empty: the operating system's configuration (/etc/resolv.conf).
    std::vector<DnsServer> servers;
    std::chrono::milliseconds query_timeout{2'000};  // per attempt
    int attempts = 1;
    // An answer with more records fails with TooLarge rather than being cut short.
    std::size_t max_answers = 256;
};

// SRV, MX and address look-ups through c-ares, driven by the executor. Records come in the order
// of the answer. A name that does not exist (NXDOMAIN) or has no records of the type gives an
// empty list; an unanswered query gives Timeout; a server failure or refusal gives Dns; a
// record whose target is no host name gives Protocol. Each look-up can be abandoned at any
// time, however long the server stays silent; the resolver object stays usable.
class DnsResolver {
  public:
    explicit DnsResolver(boost::asio::any_io_executor executor, ResolverOptions options = {});

    runtime::Task<NetResult<std::vector<SrvRecord>>> srv(std::string name);
    runtime::Task<NetResult<std::vector<MxRecord>>> mx(std::string domain);
    // IPv4 and IPv6 addresses of `host` (the hosts file first, as the system does); a name
    // without any gives Resolve.
    runtime::Task<NetResult<std::vector<boost::asio::ip::address>>> addresses(std::string host);

    const ResolverOptions& options() const { return options_; }
    void set_servers(std::vector<DnsServer> servers) { options_.servers = std::move(servers); }

  private:
    boost::asio::any_io_executor executor_;
    ResolverOptions options_;
};

// Pins for HttpRequest::resolve ("host:port:address") of the host of the http(s) URL `url`,
// looked up through `options`, so that one resolver serves a caller's connections and requests.
// Empty for an address literal, a URL that does not parse, or a name that does not resolve.
runtime::Task<std::vector<std::string>> address_pins(std::string url, ResolverOptions options);

}  // namespace quillmere::net
