#include "quillmere/net/dns_resolver.hpp"

#include <ares.h>
#include <arpa/nameser.h>
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>

namespace quillmere::net {

namespace asio = boost::asio;

namespace {

void library_init() {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

std::string fully_qualified(const char* name) {
    std::string out = name != nullptr ? name : "";
    if (out.empty() || out.back() != '.')
        out.push_back('.');
    return out;
}

// One query on a channel of its own, so that abandoning it cannot disturb any other look-up.
class Query : public std::enable_shared_from_this<Query> {
  public:
    explicit Query(asio::any_io_executor strand) : strand_(strand), timer_(strand) {}
    ~Query() {
        // Runs the callback with ARES_EDESTRUCTION and closes the sockets (on_socket_state).
        if (channel_ != nullptr)
            ares_destroy(channel_);
        sockets_.clear();
    }

    struct Outcome {
        int status = ARES_SUCCESS;
        std::string answer;
    };

    runtime::Task<Outcome> run(const ResolverOptions& options, std::string name, int type) {
        library_init();
        ares_options opts{};
        opts.timeout = static_cast<int>(options.query_timeout.count());
        opts.tries = std::max(1, options.attempts);
        opts.sock_state_cb = &Query::on_socket_state;
        opts.sock_state_cb_data = this;
        opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
        const int mask =
            ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB | ARES_OPT_FLAGS;
        if (const int rc = ares_init_options(&channel_, &opts, mask); rc != ARES_SUCCESS)
            co_return Outcome{rc, {}};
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
                co_return Outcome{rc, {}};
        }
        asio::steady_timer wake(strand_, asio::steady_timer::time_point::max());
        wake_ = &wake;
        ares_query(channel_, name.c_str(), ns_c_in, type, &Query::on_answer, this);
        schedule_timeout();
        if (!done_)
            co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
        wake_ = nullptr;
        if (!done_)
            co_return Outcome{ARES_ECANCELLED, {}};
        co_return std::move(outcome_);
    }

  private:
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
        std::uint64_t generation;
        bool want_read = false, want_write = false, reading = false, writing = false;
    };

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
        if (ec == asio::error::operation_aborted)
            return;
        auto it = sockets_.find(fd);
        if (it == sockets_.end() || it->second->generation != gen)
            return;
        (read ? it->second->reading : it->second->writing) = false;
        ares_process_fd(channel_, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
        it = sockets_.find(fd);
        if (it != sockets_.end() && it->second->generation == gen)
            arm(fd);
        schedule_timeout();
    }

    void schedule_timeout() {
        if (done_ || channel_ == nullptr)
            return;
        timeval tv{};
        if (ares_timeout(channel_, nullptr, &tv) == nullptr)
            return;
        timer_.expires_after(std::chrono::seconds(tv.tv_sec) +
                             std::chrono::microseconds(tv.tv_usec));
        timer_.async_wait(
            asio::bind_executor(strand_, [weak = weak_from_this()](boost::system::error_code ec) {
                if (ec)
                    return;
                if (auto self = weak.lock()) {
                    ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
                    self->schedule_timeout();
                }
            }));
    }

    asio::any_io_executor strand_;
    ares_channel channel_ = nullptr;
    asio::steady_timer timer_;
    asio::steady_timer* wake_ = nullptr;
    std::map<int, std::unique_ptr<Watch>> sockets_;
    std::uint64_t generation_ = 0;
    bool done_ = false;
    Outcome outcome_;
};

runtime::Task<NetResult<std::string>> lookup(asio::any_io_executor strand, ResolverOptions options,
                                             std::string name, int type) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (name.empty() || name.size() > 253 || name.find('\0') != std::string::npos)
        co_return net_error(NetErrorKind::InvalidRequest, "invalid DNS name");
    auto query = std::make_shared<Query>(strand);
    auto outcome = co_await query->run(options, name, type);
    switch (outcome.status) {
        case ARES_SUCCESS:
            co_return std::move(outcome.answer);
        case ARES_ENODATA:
        case ARES_ENOTFOUND:
            co_return std::string();  // no such name, or no records of this type
        case ARES_ETIMEOUT:
            co_return net_error(NetErrorKind::Timeout,
                                fmt::format("DNS query for {} timed out", name));
        case ARES_ECANCELLED:
        case ARES_EDESTRUCTION:
            co_return net_error(NetErrorKind::Cancelled, "DNS query abandoned");
        case ARES_ECONNREFUSED:  // also what c-ares reports after SERVFAIL or REFUSED from every
                                 // server
        default:
            co_return net_error(NetErrorKind::Dns, fmt::format("DNS query for {} failed: {}", name,
                                                               ares_strerror(outcome.status)));
    }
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
    if (rc == ARES_ENODATA)
        co_return records;
    if (rc != ARES_SUCCESS)
        co_return std::unexpected(parse_failure(rc));
    for (auto* r = head; r != nullptr; r = r->next)
        records.push_back(SrvRecord{r->priority, r->weight, r->port, fully_qualified(r->host)});
    ares_free_data(head);
    if (records.size() > max)
        co_return std::unexpected(too_many(max));
    co_return records;
}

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
    return asio::co_spawn(strand, srv_lookup(strand, options_, std::move(name)),
                          asio::use_awaitable);
}

runtime::Task<NetResult<std::vector<MxRecord>>> DnsResolver::mx(std::string domain) {
    auto strand = asio::make_strand(executor_);
    return asio::co_spawn(strand, mx_lookup(strand, options_, std::move(domain)),
                          asio::use_awaitable);
}

}  // namespace quillmere::net
