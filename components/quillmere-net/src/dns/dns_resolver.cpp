/*
 * Runs SRV, MX and address look-ups through c-ares as coroutines. Each look-up has its own strand
 * and its own Query, which watches the c-ares sockets and timeouts with Asio and feeds events back
 * until an answer callback stores the outcome and wakes the waiting coroutine. Record answers are
 * then parsed, their targets checked as host names and their count held to max_answers. A name
 * without records gives an empty list for SRV and MX, but a Resolve error for addresses.
 */
#include "quillmere/net/dns_resolver.hpp"

#include <ares.h>
#include <arpa/nameser.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "quillmere/runtime/spawn_on.hpp"

namespace quillmere::net {

namespace asio = boost::asio;

namespace {

// Look-ups can start on several threads at once, and ares_library_init must not run concurrently
// with itself; call_once makes later callers wait for the first.
void library_init() {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// Gives every name exactly one form, with the trailing dot: "mx.example.org" gains it,
// "mx.example.org." stays as it is. A null or empty name becomes ".", which is_host_name accepts
// as "no service".
std::string fully_qualified(const char* name) {
    std::string out = name != nullptr ? name : "";
    if (out.empty() || out.back() != '.')
        out.push_back('.');
    return out;
}

// A target as a host name: labels of letters, digits, hyphens and underscores (service labels),
// so no escape that c-ares writes for other bytes gets through. "." alone says "no service".
bool is_host_name(const std::string& fqdn) {
    if (fqdn == ".")
        return true;
    // 254 is the 253 characters valid_query_name allows plus the trailing dot.
    if (fqdn.size() < 2 || fqdn.size() > 254 || fqdn.back() != '.')
        return false;
    std::size_t label = 0;
    // The loop stops before the final dot, so the last label is judged by the return below: "a.."
    // leaves it with length 0 and is refused there, while "a..b." already fails inside the loop.
    for (std::size_t i = 0; i + 1 < fqdn.size(); ++i) {
        const auto c = static_cast<unsigned char>(fqdn[i]);
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        // The ASCII test comes first because isalnum depends on the locale for higher bytes. The
        // label counter is raised last, so the 64th character of a label is the one that fails.
        if (c > 0x7f || !(std::isalnum(c) != 0 || c == '-' || c == '_') || ++label > 63)
            return false;
    }
    return label > 0;
}

// One query on a channel of its own, so that abandoning it cannot disturb any other look-up.
class Query : public std::enable_shared_from_this<Query> {
  public:
    explicit Query(asio::any_io_executor strand) : strand_(strand), timer_(strand) {}
    // The channel goes first, while the other members are still alive: the callbacks it triggers
    // write outcome_ and erase entries of sockets_.
    ~Query() {
        // Runs the callback with ARES_EDESTRUCTION and closes the sockets (on_socket_state).
        if (channel_ != nullptr)
            ares_destroy(channel_);
        sockets_.clear();
    }

    // A record query fills `answer` with the raw DNS message, to be parsed by the caller; an
    // address query fills `addresses` and leaves `answer` empty.
    struct Outcome {
        int status = ARES_SUCCESS;
        std::string answer;
        std::vector<asio::ip::address> addresses;
    };

    // A record query of `type` (ns_t_srv, ns_t_mx).
    runtime::Task<Outcome> run(const ResolverOptions& options, std::string name, int type) {
        // NOSEARCH keeps the local search domains from being appended, so the name is asked for as
        // given; NOALIASES ignores the HOSTALIASES file.
        return run_with(options, ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES,
                        [name = std::move(name), type](ares_channel channel, Query* self) {
                            ares_query(channel, name.c_str(), ns_c_in, type, &Query::on_answer,
                                       self);
                        });
    }

    // The IPv4 and IPv6 addresses of `host`, from the hosts file or DNS as the system does.
    runtime::Task<Outcome> run_addresses(const ResolverOptions& options, std::string host) {
        // NOSEARCH is left out here, so a short host name can still be completed with the
        // configured search domains.
        return run_with(options, ARES_FLAG_NOALIASES,
                        [host = std::move(host)](ares_channel channel, Query* self) {
                            ares_addrinfo_hints hints{};
                            hints.ai_family = AF_UNSPEC;
                            hints.ai_socktype = SOCK_STREAM;
                            ares_getaddrinfo(channel, host.c_str(), nullptr, &hints,
                                             &Query::on_addresses, self);
                        });
    }

  private:
    // Sets up the channel, starts the query and sleeps until a callback reports the result. The
    // caller must keep both this Query and `options` alive until the task ends, since the frame
    // holds only a pointer and a reference to them.
    runtime::Task<Outcome> run_with(const ResolverOptions& options, int flags,
                                    std::function<void(ares_channel, Query*)> start) {
        library_init();
        ares_options opts{};
        opts.timeout = static_cast<int>(options.query_timeout.count());
        // An attempts value of 0 or less still gives one try.
        opts.tries = std::max(1, options.attempts);
        opts.sock_state_cb = &Query::on_socket_state;
        opts.sock_state_cb_data = this;
        opts.flags = flags;
        // c-ares reads only the fields whose bit is set here, and TIMEOUTMS makes it take the
        // timeout as milliseconds instead of seconds.
        const int mask =
            ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB | ARES_OPT_FLAGS;
        if (const int rc = ares_init_options(&channel_, &opts, mask); rc != ARES_SUCCESS)
            co_return Outcome{rc, {}, {}};
        if (!options.servers.empty()) {
            std::string csv;
            for (const auto& s : options.servers) {
                if (!csv.empty())
                    csv += ',';
                csv += s.address.find(':') != std::string::npos
                           ? fmt::format("[{}]:{}", s.address, s.port)
                           : fmt::format("{}:{}", s.address, s.port);
            }
            if (const int rc = ares_set_servers_ports_csv(channel_, csv.c_str());
                rc != ARES_SUCCESS)
                co_return Outcome{rc, {}, {}};
        }
        // Serves as an event, not a clock: it never expires by itself, and the answer callbacks
        // wake the coroutine by cancelling it.
        asio::steady_timer wake(strand_, asio::steady_timer::time_point::max());
        // The frame (and `wake`) may be destroyed here with the io_context while c-ares still
        // holds the query; its destruction callback must not reach the dead timer.
        struct Unhook {
            asio::steady_timer*& wake;
            ~Unhook() { wake = nullptr; }
        } unhook{wake_};
        // Must be set before start, as the callback may run inside it. `unhook` is declared after
        // `wake`, so it clears the pointer before the timer is destroyed.
        wake_ = &wake;
        start(channel_, this);
        schedule_timeout();
        // c-ares may answer within start itself, for instance from the hosts file. The cancel then
        // found no waiter, and waiting now would never end. as_tuple makes the aborted wait a
        // value instead of an exception.
        if (!done_)
            co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
        // Woken without an answer, so the coroutine itself was cancelled; query_failure turns this
        // status into a Cancelled error.
        if (!done_)
            co_return Outcome{ARES_ECANCELLED, {}, {}};
        co_return std::move(outcome_);
    }

    // Asio's view of one c-ares socket. The want flags hold what c-ares last asked for, the
    // reading and writing flags whether a wait is already outstanding in that direction.
    struct Watch {
        explicit Watch(asio::any_io_executor ex, int fd, std::uint64_t gen)
            : descriptor(ex), generation(gen) {
            boost::system::error_code ec;
            descriptor.assign(fd, ec);
        }
        ~Watch() {
            // c-ares owns and closes the socket.
            if (descriptor.is_open())
                descriptor.release();
        }
        asio::posix::stream_descriptor descriptor;
        // Tells apart two sockets that were given the same descriptor number one after the other.
        std::uint64_t generation;
        bool want_read = false, want_write = false, reading = false, writing = false;
    };

    // The answer buffer belongs to c-ares and is valid only during the callback, so it is copied.
    // wake_ is null once the waiting frame is gone, as when ares_destroy ends an abandoned query.
    static void on_answer(void* arg, int status, int, unsigned char* answer, int length) {
        auto* self = static_cast<Query*>(arg);
        self->done_ = true;
        self->outcome_.status = status;
        if (answer != nullptr && length > 0)
            self->outcome_.answer.assign(reinterpret_cast<const char*>(answer),
                                         static_cast<std::size_t>(length));
        if (self->wake_ != nullptr)
            self->wake_->cancel();
    }

    // Unlike the buffer of on_answer, `result` is owned by the callback and must be freed here,
    // after the addresses are copied out.
    static void on_addresses(void* arg, int status, int, ares_addrinfo* result) {
        auto* self = static_cast<Query*>(arg);
        self->done_ = true;
        self->outcome_.status = status;
        for (auto* node = result != nullptr ? result->nodes : nullptr; node != nullptr;
             node = node->ai_next) {
            if (node->ai_family == AF_INET) {
                const auto* in = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
                asio::ip::address_v4::bytes_type bytes;
                // Both sides hold the address in network byte order, so the bytes are copied
                // without swapping.
                std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
                self->outcome_.addresses.emplace_back(asio::ip::address_v4(bytes));
            } else if (node->ai_family == AF_INET6) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
                asio::ip::address_v6::bytes_type bytes;
                std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
                // A link-local address cannot be connected to without its scope id.
                self->outcome_.addresses.emplace_back(
                    asio::ip::address_v6(bytes, in6->sin6_scope_id));
            }
        }
        if (result != nullptr)
            ares_freeaddrinfo(result);
        if (self->wake_ != nullptr)
            self->wake_->cancel();
    }

    // Called by c-ares whenever its interest in a socket changes. Neither direction wanted means
    // the socket is about to be closed, so its Watch must go before the number can be reused.
    static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
        auto* self = static_cast<Query*>(data);
        if (!readable && !writable) {
            self->sockets_.erase(fd);
            return;
        }
        auto& w = self->sockets_[fd];
        if (!w)
            w = std::make_unique<Watch>(self->strand_, fd, ++self->generation_);
        w->want_read = readable != 0;
        w->want_write = writable != 0;
        self->arm(fd);
    }

    // Starts at most one wait per direction. An Asio wait fires once, so on_ready calls this again
    // for as long as c-ares wants the socket.
    void arm(int fd) {
        auto it = sockets_.find(fd);
        if (it == sockets_.end())
            return;
        Watch& w = *it->second;
        auto handler = [this, fd, gen = w.generation](bool read) {
            return asio::bind_executor(
                strand_, [weak = weak_from_this(), fd, gen, read](boost::system::error_code ec) {
                    if (auto self = weak.lock())
                        self->on_ready(fd, gen, read, ec);
                });
        };
        if (w.want_read && !w.reading) {
            w.reading = true;
            w.descriptor.async_wait(asio::posix::descriptor_base::wait_read, handler(true));
        }
        if (w.want_write && !w.writing) {
            w.writing = true;
            w.descriptor.async_wait(asio::posix::descriptor_base::wait_write, handler(false));
        }
    }

    void on_ready(int fd, std::uint64_t gen, bool read, boost::system::error_code ec) {
        // Releasing a descriptor aborts its waits. Other errors go on to c-ares, which meets them
        // on the socket itself.
        if (ec == asio::error::operation_aborted)
            return;
        auto it = sockets_.find(fd);
        // If descriptor 7 is closed and opened again, its generation rises from 1 to 2, and a late
        // handler still carrying 1 is dropped here.
        if (it == sockets_.end() || it->second->generation != gen)
            return;
        (read ? it->second->reading : it->second->writing) = false;
        // Processing may close this socket or open others and so change sockets_ through
        // on_socket_state; `it` may dangle afterwards, hence the new look-up below.
        ares_process_fd(channel_, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
        it = sockets_.find(fd);
        if (it != sockets_.end() && it->second->generation == gen)
            arm(fd);
        schedule_timeout();
    }

    // Has to run after each step that can change the pending queries, because c-ares has no timer
    // of its own and notices a lost reply only when it is called.
    void schedule_timeout() {
        if (done_ || channel_ == nullptr)
            return;
        timeval tv{};
        // A null result means that no query is waiting for a timeout.
        if (ares_timeout(channel_, nullptr, &tv) == nullptr)
            return;
        // Setting a new expiry cancels the earlier wait, whose handler then returns on its error,
        // so a single wait stays current.
        timer_.expires_after(std::chrono::seconds(tv.tv_sec) +
                             std::chrono::microseconds(tv.tv_usec));
        timer_.async_wait(
            asio::bind_executor(strand_, [weak = weak_from_this()](boost::system::error_code ec) {
                if (ec)
                    return;
                if (auto self = weak.lock()) {
                    // With no socket given, c-ares only handles expired timeouts: it sends the
                    // next try or reports ARES_ETIMEOUT through the callback.
                    ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
                    self->schedule_timeout();
                }
            }));
    }

    asio::any_io_executor strand_;
    ares_channel channel_ = nullptr;
    asio::steady_timer timer_;
    // Points into the frame of run_with and is null whenever that frame is not there to be woken.
    asio::steady_timer* wake_ = nullptr;
    std::map<int, std::unique_ptr<Watch>> sockets_;
    std::uint64_t generation_ = 0;
    // Never reset, so a Query serves a single look-up.
    bool done_ = false;
    Outcome outcome_;
};

// Names reach c-ares as C strings, so an embedded NUL would silently cut the name short and query
// a different one.
bool valid_query_name(const std::string& name) {
    return !name.empty() && name.size() <= 253 && name.find('\0') == std::string::npos;
}

// A failed query's status as an error; nothing when it means "no records".
std::optional<NetError> query_failure(int status, const std::string& name) {
    // ENODATA (the name has no records of this type) and ENOTFOUND (no such name) are valid
    // answers; each caller decides what an empty result means.
    switch (status) {
        case ARES_SUCCESS:
        case ARES_ENODATA:
        case ARES_ENOTFOUND:
            return std::nullopt;
        case ARES_ETIMEOUT:
            return NetError{NetErrorKind::Timeout, fmt::format("DNS query for {} timed out", name)};
        case ARES_ECANCELLED:
        case ARES_EDESTRUCTION:
            return NetError{NetErrorKind::Cancelled, "DNS query abandoned"};
        case ARES_ECONNREFUSED:  // also what c-ares reports after SERVFAIL or REFUSED from every
                                 // server
        default:
            return NetError{NetErrorKind::Dns, fmt::format("DNS query for {} failed: {}", name,
                                                           ares_strerror(status))};
    }
}

// Returns the raw DNS message, or an empty string when there is nothing to parse.
runtime::Task<NetResult<std::string>> lookup(asio::any_io_executor strand, ResolverOptions options,
                                             std::string name, int type) {
    // Keeps later awaits in this coroutine from throwing once it is cancelled, so the cancellation
    // can be returned as a NetError.
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!valid_query_name(name))
        co_return net_error(NetErrorKind::InvalidRequest, "invalid DNS name");
    // Must be a shared_ptr, since the handlers use weak_from_this. Handlers lock it only while
    // they run, so leaving this coroutine ends the query and closes its channel.
    auto query = std::make_shared<Query>(strand);
    auto outcome = co_await query->run(options, name, type);
    if (auto failure = query_failure(outcome.status, name))
        co_return std::unexpected(std::move(*failure));
    if (outcome.status != ARES_SUCCESS)
        co_return std::string();  // no such name, or no records of this type
    co_return std::move(outcome.answer);
}

runtime::Task<NetResult<std::vector<asio::ip::address>>> address_lookup(
    asio::any_io_executor strand, ResolverOptions options, std::string host) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!valid_query_name(host))
        co_return net_error(NetErrorKind::InvalidRequest, "invalid host name");
    auto query = std::make_shared<Query>(strand);
    auto outcome = co_await query->run_addresses(options, host);
    if (auto failure = query_failure(outcome.status, host))
        co_return std::unexpected(std::move(*failure));
    // Covers a name that does not exist, one without addresses and a success that listed none: a
    // caller asking for addresses cannot go on with an empty list.
    if (outcome.addresses.empty())
        co_return net_error(NetErrorKind::Resolve, fmt::format("could not resolve {}", host));
    co_return std::move(outcome.addresses);
}

// {:?} quotes the target and escapes its control characters, so bytes from the network do not
// reach a log raw.
NetError bad_target(const std::string& target) {
    return NetError{NetErrorKind::Protocol,
                    fmt::format("malformed DNS answer: {:?} is no host name", target)};
}

NetError parse_failure(int rc) {
    return NetError{NetErrorKind::Protocol,
                    fmt::format("malformed DNS answer: {}", ares_strerror(rc))};
}

NetError too_many(std::size_t max) {
    return NetError{NetErrorKind::TooLarge,
                    fmt::format("DNS answer holds more than {} records", max)};
}

runtime::Task<NetResult<std::vector<SrvRecord>>> srv_lookup(asio::any_io_executor strand,
                                                            ResolverOptions options,
                                                            std::string name) {
    // Read before `options` is moved into lookup.
    const std::size_t max = options.max_answers;
    auto answer = co_await lookup(strand, std::move(options), std::move(name), ns_t_srv);
    if (!answer)
        co_return std::unexpected(answer.error());
    std::vector<SrvRecord> records;
    if (answer->empty())
        co_return records;
    ares_srv_reply* head = nullptr;
    const int rc = ares_parse_srv_reply(reinterpret_cast<const unsigned char*>(answer->data()),
                                        static_cast<int>(answer->size()), &head);
    // A well-formed message without SRV records counts as "no records", not as a malformed answer.
    if (rc == ARES_ENODATA)
        co_return records;
    if (rc != ARES_SUCCESS)
        co_return std::unexpected(parse_failure(rc));
    // Records keep the order in which c-ares lists them; nothing here sorts by priority or weight.
    for (auto* r = head; r != nullptr; r = r->next)
        records.push_back(SrvRecord{r->priority, r->weight, r->port, fully_qualified(r->host)});
    // The records own copies of the names by now, so the list is freed before the checks below,
    // which may return early.
    ares_free_data(head);
    // One malformed target fails the whole answer instead of being skipped.
    for (const auto& record : records)
        if (!is_host_name(record.target))
            co_return std::unexpected(bad_target(record.target));
    // Too many records are an error, not a shortened list: with max_answers at 10, ten pass and
    // eleven fail.
    if (records.size() > max)
        co_return std::unexpected(too_many(max));
    co_return records;
}

// Follows the same steps as srv_lookup; an exchange of "." passes the name check and is returned
// as a record, leaving its meaning to the caller.
runtime::Task<NetResult<std::vector<MxRecord>>> mx_lookup(asio::any_io_executor strand,
                                                          ResolverOptions options,
                                                          std::string name) {
    const std::size_t max = options.max_answers;
    auto answer = co_await lookup(strand, std::move(options), std::move(name), ns_t_mx);
    if (!answer)
        co_return std::unexpected(answer.error());
    std::vector<MxRecord> records;
    if (answer->empty())
        co_return records;
    ares_mx_reply* head = nullptr;
    const int rc = ares_parse_mx_reply(reinterpret_cast<const unsigned char*>(answer->data()),
                                       static_cast<int>(answer->size()), &head);
    if (rc == ARES_ENODATA)
        co_return records;
    if (rc != ARES_SUCCESS)
        co_return std::unexpected(parse_failure(rc));
    for (auto* r = head; r != nullptr; r = r->next)
        records.push_back(MxRecord{r->priority, fully_qualified(r->host)});
    ares_free_data(head);
    for (const auto& record : records)
        if (!is_host_name(record.exchange))
            co_return std::unexpected(bad_target(record.exchange));
    if (records.size() > max)
        co_return std::unexpected(too_many(max));
    co_return records;
}

}  // namespace

DnsResolver::DnsResolver(asio::any_io_executor executor, ResolverOptions options)
    : executor_(std::move(executor)), options_(std::move(options)) {}

runtime::Task<NetResult<std::vector<SrvRecord>>> DnsResolver::srv(std::string name) {
    // A strand per look-up: its c-ares channel is touched from that strand only.
    auto strand = asio::make_strand(executor_);
    // The strand goes in twice: spawn_on runs the coroutine on it, and the Query binds its socket
    // and timer handlers to it, so no member needs a lock. `options_` is copied, so the look-up
    // does not refer back to this object.
    return runtime::spawn_on(strand, srv_lookup(strand, options_, std::move(name)));
}

runtime::Task<NetResult<std::vector<asio::ip::address>>> DnsResolver::addresses(std::string host) {
    auto strand = asio::make_strand(executor_);
    return runtime::spawn_on(strand, address_lookup(strand, options_, std::move(host)));
}

runtime::Task<NetResult<std::vector<MxRecord>>> DnsResolver::mx(std::string domain) {
    auto strand = asio::make_strand(executor_);
    return runtime::spawn_on(strand, mx_lookup(strand, options_, std::move(domain)));
}

}  // namespace quillmere::net
