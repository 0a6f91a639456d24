#include "http/curl_multi.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "http/curl_errors.hpp"
#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/net/service_call.hpp"
#include "quillmere/net/traffic.hpp"
#include "quillmere/net/trust.hpp"
#include "quillmere/net/url.hpp"

namespace quillmere::net::detail {

namespace asio = boost::asio;

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

using contracts::support::ascii_iequals;

// Whether a Content-Length value declares more than `limit` bytes; one that is not a number is
// left to the body's own count.
bool declared_over(std::string_view value, std::uint64_t limit) {
    std::uint64_t declared = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), declared);
    if (ec == std::errc::result_out_of_range)
        return true;
    return ec == std::errc() && end == value.data() + value.size() && declared > limit;
}

// The server a transfer's lane is counted against: its URL's origin, the URL itself when it
// has none (perform refuses it soon after anyway).
std::string server_of(const std::string& url) {
    auto parsed = Url::parse(url);
    return parsed ? parsed->origin() : url;
}

// The read time-out of one transfer: armed once the connection is up, it ends the wait of
// perform() when nothing has arrived for `limit`. Shared with its timer's handler, which may
// run after the transfer is gone.
struct SilenceWatch {
    explicit SilenceWatch(asio::any_io_executor strand, std::chrono::milliseconds limit)
        : timer(std::move(strand)), limit(limit) {}

    asio::steady_timer timer;
    std::chrono::milliseconds limit;
    std::chrono::steady_clock::time_point heard{};
    bool armed = false;
    bool silent = false;
    bool finished = false;
    asio::steady_timer* wake = nullptr;

    static void arm(const std::shared_ptr<SilenceWatch>& self) {
        self->timer.expires_at(self->heard + self->limit);
        self->timer.async_wait([self](boost::system::error_code ec) {
            if (ec || self->finished)
                return;
            if (std::chrono::steady_clock::now() - self->heard < self->limit) {
                arm(self);
                return;
            }
            self->silent = true;
            if (self->wake != nullptr)
                self->wake->cancel();
        });
    }
    void hear(const std::shared_ptr<SilenceWatch>& self) {
        heard = std::chrono::steady_clock::now();
        if (!armed) {
            armed = true;
            arm(self);
        }
    }
};

}  // namespace

struct CurlMulti::Watch {
    Watch(const Strand& strand, curl_socket_t fd, std::uint64_t gen)
        : descriptor(strand), generation(gen) {
        boost::system::error_code ec;
        descriptor.assign(fd, ec);
        ok = !ec;
    }
    ~Watch() {
        // The socket belongs to libcurl: never let the descriptor close it.
        if (descriptor.is_open())
            descriptor.release();
    }
    asio::posix::stream_descriptor descriptor;
    std::uint64_t generation;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool ok = false;
};

struct CurlMulti::Transfer {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    bool attached = false;
    curl_slist* header_list = nullptr;
    curl_slist* resolve_list = nullptr;

    std::string body_bytes;
    SharedBodyBytes body_shared;
    std::string_view body;  // of body_bytes or body_shared
    std::size_t body_offset = 0;
    std::FILE* body_file = nullptr;
    contracts::support::SharedContentReader body_reader;

    std::uint64_t max_bytes = UINT64_MAX;
    std::shared_ptr<std::atomic<std::uint64_t>> received;
    std::function<void(std::string_view)> sink;
    std::uint64_t sunk = 0;
    bool overflow = false;
    // An error answer's body was cut at kErrorBodyBytes.
    bool cut = false;
    // HEAD: the answer's Content-Length is that of a body never sent.
    bool head_only = false;
    bool repeatable = true;
    // Whether a response began after the body was last read: only then is a rewind the server
    // asking for the body again rather than libcurl repeating a request that went unanswered.
    bool answered_since_sent = true;
    AttemptResult result;
    char errbuf[CURL_ERROR_SIZE] = {};

    bool done = false;
    CURLcode code = CURLE_OK;
    asio::steady_timer* wake = nullptr;
    std::shared_ptr<SilenceWatch> silence;

    void heard() {
        if (silence)
            silence->hear(silence);
    }
    // The connection is up and the request about to go out: the read time-out starts.
    static int on_connected(void* p, char*, char*, int, int) {
        static_cast<Transfer*>(p)->heard();
        return CURL_PREREQFUNC_OK;
    }

    ~Transfer() {
        if (attached)
            curl_multi_remove_handle(multi, easy);
        if (easy != nullptr)
            curl_easy_cleanup(easy);
        if (header_list != nullptr)
            curl_slist_free_all(header_list);
        if (resolve_list != nullptr)
            curl_slist_free_all(resolve_list);
        if (body_file != nullptr)
            std::fclose(body_file);
    }

    static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* p) {
        auto* t = static_cast<Transfer*>(p);
        const std::size_t n = size * count;
        t->heard();
        count_traffic(n);
        if (t->received)
            t->received->fetch_add(n);
        if (!t->success()) {
            // An error answer is judged by its status: its body is read up to a bound of ours,
            // whatever the bound of a successful one, and the rest left unread.
            const std::size_t room = kErrorBodyBytes - t->result.body.size();
            t->result.body.append(data, std::min(n, room));
            if (n <= room)
                return n;
            t->cut = true;
            return 0;
        }
        if (t->sink) {
            if (t->sunk + n > t->max_bytes) {
                t->overflow = true;
                return 0;
            }
            t->sunk += n;
            t->sink(std::string_view(data, n));
            return n;
        }
        if (t->result.body.size() + n > t->max_bytes) {
            t->overflow = true;
            return 0;  // makes libcurl stop reading this response
        }
        t->result.body.append(data, n);
        return n;
    }

    bool success() const {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        return status >= 200 && status < 300;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* p) {
        auto* t = static_cast<Transfer*>(p);
        const std::size_t n = size * count;
        t->heard();
        std::string_view line(data, n);
        if (line == "\r\n" || line == "\n") {
            // The head is whole: a successful body declared larger than its bound is refused
            // before any of it is read.
            if (t->max_bytes != UINT64_MAX && !t->head_only && t->success())
                for (const auto& h : t->result.headers)
                    if (ascii_iequals(h.name, "Content-Length") &&
                        declared_over(h.value, t->max_bytes)) {
                        t->overflow = true;
                        return 0;
                    }
            return n;
        }
        if (line.starts_with("HTTP/")) {
            t->answered_since_sent = true;
            // A new response begins (100 Continue, an authentication round): keep only the last.
            t->result.headers.clear();
            t->result.reason.clear();
            // "HTTP/1.1 503 Service Unavailable": the text after the code, when there is one.
            const auto code = line.find(' ');
            const auto text = code == std::string_view::npos ? code : line.find(' ', code + 1);
            if (text != std::string_view::npos)
                t->result.reason = std::string(trim(line.substr(text + 1)));
            return n;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return n;
        if (t->result.headers.size() >= 1000) {
            t->overflow = true;
            return 0;
        }
        // The name is kept as sent: white space before the colon makes a field that is not
        // the one named (a server must not send it, a client must not read it as that field).
        t->result.headers.push_back(HttpHeader{std::string(line.substr(0, colon)),
                                               std::string(trim(line.substr(colon + 1)))});
        return n;
    }

    static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* p) {
        auto* t = static_cast<Transfer*>(p);
        const std::size_t capacity = size * count;
        if (t->body_reader) {
            auto got = t->body_reader->read(
                t->body_offset, std::span(reinterpret_cast<std::uint8_t*>(buffer), capacity));
            if (!got)
                return CURL_READFUNC_ABORT;
            t->body_offset += *got;
            if (*got > 0)
                t->answered_since_sent = false;
            count_traffic(*got);
            return *got;
        }
        if (t->body_file != nullptr) {
            const std::size_t got = std::fread(buffer, 1, capacity, t->body_file);
            if (got == 0 && std::ferror(t->body_file))
                return CURL_READFUNC_ABORT;
            if (got > 0)
                t->answered_since_sent = false;
            count_traffic(got);
            return got;
        }
        const std::size_t n = std::min(capacity, t->body.size() - t->body_offset);
        std::memcpy(buffer, t->body.data() + t->body_offset, n);
        t->body_offset += n;
        if (n > 0)
            t->answered_since_sent = false;
        count_traffic(n);
        return n;
    }

    // libcurl rewinds the body to send it again: after an answer that asks for it, or to retry
    // on a fresh connection after a reused one died unanswered. A request that is not
    // repeatable fails in the second case with a rewind error.
    static int on_seek(void* p, curl_off_t offset, int origin) {
        auto* t = static_cast<Transfer*>(p);
        if ((!t->repeatable && !t->answered_since_sent) || origin != SEEK_SET || offset < 0)
            return CURL_SEEKFUNC_CANTSEEK;
        if (t->body_file != nullptr)
            return fseeko(t->body_file, offset, SEEK_SET) == 0 ? CURL_SEEKFUNC_OK
                                                               : CURL_SEEKFUNC_FAIL;
        if (t->body_reader) {
            if (static_cast<std::uint64_t>(offset) > t->body_reader->size())
                return CURL_SEEKFUNC_FAIL;
            t->body_offset = static_cast<std::size_t>(offset);
            return CURL_SEEKFUNC_OK;
        }
        if (static_cast<std::size_t>(offset) > t->body.size())
            return CURL_SEEKFUNC_FAIL;
        t->body_offset = static_cast<std::size_t>(offset);
        return CURL_SEEKFUNC_OK;
    }
};

CurlMulti::CurlMulti(asio::any_io_executor executor, HttpClientOptions options)
    : strand_(asio::make_strand(executor)),
      options_(std::move(options)),
      trust_file_(trust_file_from_environment()),
      timer_(strand_) {
    global_init();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS,
                      static_cast<long>(options_.max_cached_connections));
    // One transfer at a time on a connection. On a shared HTTP/2 connection a transfer whose
    // upload waits for the server's flow-control window keeps libcurl asking for writability it
    // cannot use: the socket is always writable, so the glue spins until the server reads on.
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    for (const std::string& entry : options_.connect_to)
        connect_to_ = curl_slist_append(connect_to_, entry.c_str());
}

CurlMulti::~CurlMulti() {
    // Closes the cached connections through on_close_socket, which still finds sockets_.
    if (multi_ != nullptr)
        curl_multi_cleanup(multi_);
    sockets_.clear();
    curl_slist_free_all(connect_to_);
}

int CurlMulti::on_socket(CURL*, curl_socket_t fd, int what, void* userp, void* socketp) {
    auto* self = static_cast<CurlMulti*>(userp);
    if (what == CURL_POLL_REMOVE) {
        self->forget(fd);
        return 0;
    }
    // libcurl hands back the pointer we assigned; none means a socket new to us, so an entry
    // under the same number belongs to a closed predecessor and must not be reused.
    auto it = self->sockets_.find(fd);
    if (it != self->sockets_.end() && it->second.get() != socketp)
        self->sockets_.erase(it);
    self->watch(fd, what);
    return 0;
}

int CurlMulti::on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<CurlMulti*>(userp);
    if (timeout_ms < 0) {
        self->timer_pending_ = false;
        self->timer_.cancel();
        return 0;
    }
    // libcurl asks again on nearly every call. A wait due no later than the new time stays:
    // firing early costs one call that asks for the rest, while cancelling and arming anew
    // costs a wake-up each time.
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (self->timer_pending_ && self->timer_due_ <= due)
        return 0;
    self->timer_pending_ = true;
    self->timer_due_ = due;
    self->timer_.expires_at(due);
    self->timer_.async_wait(asio::bind_executor(
        self->strand_, [weak = self->weak_from_this()](boost::system::error_code ec) {
            if (ec)
                return;
            if (auto me = weak.lock()) {
                me->timer_pending_ = false;
                me->on_timeout();
            }
        }));
    return 0;
}

int CurlMulti::on_close_socket(void* clientp, curl_socket_t fd) {
    static_cast<CurlMulti*>(clientp)->forget(fd);
    return ::close(fd);
}

void CurlMulti::watch(curl_socket_t fd, int what) {
    auto& slot = sockets_[fd];
    if (!slot) {
        slot = std::make_unique<Watch>(strand_, fd, ++next_generation_);
        curl_multi_assign(multi_, fd, slot.get());
    }
    slot->want = what;
    arm(fd);
}

void CurlMulti::forget(curl_socket_t fd) {
    sockets_.erase(fd);
}

void CurlMulti::arm(curl_socket_t fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end())
        return;
    Watch& w = *it->second;
    if (!w.ok) {
        // Could not register the descriptor: let libcurl find out by itself on its next call.
        asio::post(strand_, [weak = weak_from_this(), fd, gen = w.generation] {
            if (auto me = weak.lock())
                me->on_ready(fd, gen, CURL_CSELECT_ERR, {});
        });
        return;
    }
    auto handler = [this, fd](int flag) {
        return asio::bind_executor(strand_,
                                   [weak = weak_from_this(), fd, flag,
                                    gen = sockets_[fd]->generation](boost::system::error_code ec) {
                                       if (auto me = weak.lock())
                                           me->on_ready(fd, gen, flag, ec);
                                   });
    };
    if ((w.want & CURL_POLL_IN) != 0 && !w.reading) {
        w.reading = true;
        w.descriptor.async_wait(asio::posix::descriptor_base::wait_read, handler(CURL_CSELECT_IN));
    }
    if ((w.want & CURL_POLL_OUT) != 0 && !w.writing) {
        w.writing = true;
        w.descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                handler(CURL_CSELECT_OUT));
    }
}

void CurlMulti::on_ready(curl_socket_t fd, std::uint64_t generation, int flag,
                         boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted)
        return;
    auto it = sockets_.find(fd);
    if (it == sockets_.end() || it->second->generation != generation)
        return;
    if (flag == CURL_CSELECT_IN)
        it->second->reading = false;
    if (flag == CURL_CSELECT_OUT)
        it->second->writing = false;
    int running = 0;
    curl_multi_socket_action(multi_, fd, ec ? CURL_CSELECT_ERR : flag, &running);
    collect_finished();
    it = sockets_.find(fd);
    if (it != sockets_.end() && it->second->generation == generation)
        arm(fd);
}

void CurlMulti::on_timeout() {
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    collect_finished();
}

void CurlMulti::collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE)
            continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        const CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi_, msg->easy_handle);
        if (t == nullptr)
            continue;
        t->attached = false;
        t->done = true;
        t->code = code;
        long connects = 0;
        curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &connects);
        connections_opened_ += static_cast<std::size_t>(std::max(0L, connects));
        if (t->wake != nullptr)
            t->wake->cancel();
    }
}

namespace {

bool is_token(std::string_view s) {
    if (s.empty())
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f && std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
    });
}

}  // namespace

NetResult<curl_off_t> CurlMulti::take_body(Transfer& t, HttpBody& body) {
    curl_off_t body_size = 0;
    if (auto* bytes = std::get_if<std::string>(&body)) {
        t.body_bytes = std::move(*bytes);
        t.body = t.body_bytes;
        body_size = static_cast<curl_off_t>(t.body.size());
    } else if (auto* shared = std::get_if<SharedBodyBytes>(&body)) {
        if (!*shared)
            return net_error(NetErrorKind::InvalidRequest, "request body missing");
        t.body_shared = *shared;
        t.body = std::string_view(reinterpret_cast<const char*>(t.body_shared->data()),
                                  t.body_shared->size());
        body_size = static_cast<curl_off_t>(t.body.size());
    } else if (auto* reader = std::get_if<contracts::support::SharedContentReader>(&body)) {
        if (!*reader)
            return net_error(NetErrorKind::InvalidRequest, "request body missing");
        t.body_reader = *reader;
        body_size = static_cast<curl_off_t>(t.body_reader->size());
    } else if (auto* path = std::get_if<std::filesystem::path>(&body)) {
        t.body_file = std::fopen(path->c_str(), "rb");
        std::error_code ec;
        const auto size = std::filesystem::file_size(*path, ec);
        if (t.body_file == nullptr || ec)
            return net_error(NetErrorKind::InvalidRequest,
                             fmt::format("cannot read request body file {}", path->string()));
        body_size = static_cast<curl_off_t>(size);
    }
    return body_size;
}

void CurlMulti::set_transfer_options(Transfer& t, AttemptSpec& spec) {
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_URL, spec.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    if (!options_.user_agent.empty())
        curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
    if (connect_to_ != nullptr)
        curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to_);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlMulti::on_close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(spec.connect_timeout.count()));
    if (spec.total_timeout)
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(std::max<std::int64_t>(1, spec.total_timeout->count())));

    // Verification is never switched off; only the trust store can be named.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (trust_file_) {
        curl_easy_setopt(e, CURLOPT_CAINFO, trust_file_->c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    if (spec.proxy == ProxyMode::None)
        curl_easy_setopt(e, CURLOPT_PROXY, "");
    if (!spec.resolve.empty()) {
        for (const auto& entry : spec.resolve)
            t.resolve_list = curl_slist_append(t.resolve_list, entry.c_str());
        curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolve_list);
    }

    if (spec.read_timeout) {
        t.silence = std::make_shared<SilenceWatch>(strand_, *spec.read_timeout);
        curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
        curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    }
    if (options_.max_cached_connections == 0)
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);

    // Not libcurl's own bound, which refuses an error answer as well before its status is read.
    if (spec.max_response_bytes)
        t.max_bytes = *spec.max_response_bytes;
    t.received = std::move(spec.received_bytes);
    t.sink = std::move(spec.body_sink);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);

    if (spec.auth) {
        const unsigned long schemes = spec.auth->scheme == HttpAuth::Scheme::Ntlm ? CURLAUTH_NTLM
                                      : spec.auth->scheme == HttpAuth::Scheme::Basic
                                          ? CURLAUTH_BASIC
                                          : CURLAUTH_BASIC | CURLAUTH_NTLM;
        curl_easy_setopt(e, CURLOPT_HTTPAUTH, schemes);
        curl_easy_setopt(e, CURLOPT_USERNAME, spec.auth->user.c_str());
        curl_easy_setopt(e, CURLOPT_PASSWORD, spec.auth->password.c_str());
    }
}

void CurlMulti::set_method(Transfer& t, const AttemptSpec& spec, bool has_body,
                           curl_off_t body_size) {
    CURL* e = t.easy;
    if (spec.method == "GET" && !has_body) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (spec.method == "HEAD" && !has_body) {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        t.head_only = true;
    } else if (has_body || spec.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read);
        curl_easy_setopt(e, CURLOPT_READDATA, &t);
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, body_size);
        if (spec.method != "POST")
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, spec.method.c_str());
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, spec.method.c_str());
    }

    // libcurl sends a request again on a fresh connection when a reused one dies unanswered;
    // the rewind refusal above stops that only for a request with a body. One without a body
    // that must reach the server at most once gets a connection of its own, which is never
    // retried.
    if (!spec.repeatable && !has_body)
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
}

void CurlMulti::set_headers(Transfer& t, const std::vector<HttpHeader>& headers) {
    bool caller_sets_expect = false;
    for (const auto& h : headers) {
        caller_sets_expect = caller_sets_expect || ascii_iequals(h.name, "Expect");
        const std::string line = h.value.empty()
                                     ? h.name + ";"
                                     : h.name + ": " + h.value;  // "Name;" sends an empty value
        t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    // No 100-continue round trip: every body is small enough or streamed anyway.
    if (!caller_sets_expect)
        t.header_list = curl_slist_append(t.header_list, "Expect:");
    curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.header_list);
}

AttemptResult CurlMulti::answer_of(Transfer& t, const AttemptSpec& spec) {
    CURL* e = t.easy;
    AttemptResult result = std::move(t.result);
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &result.status);
    char* url = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &url);
    result.effective_url = url != nullptr ? url : spec.url;
    char* target = nullptr;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &target);
    if (target != nullptr)
        result.redirect_url = std::string(target);
    return result;
}

CurlMulti::Outcome CurlMulti::outcome_of(const NetResult<AttemptResult>& result) {
    // A connection refused, or dropped before any answer, is a refusal for the number open.
    if (!result)
        return result.error().kind == NetErrorKind::Connect || dropped_unanswered(result.error())
                   ? Outcome::Refused
                   : Outcome::Other;
    if (result->status == 429 || result->status == 503)
        return Outcome::Refused;
    return result->status >= 200 && result->status < 400 ? Outcome::Passed : Outcome::Other;
}

void CurlMulti::release_lane(const std::string& server, Outcome outcome) {
    ServerLanes& lanes = servers_[server];
    --lanes.open;
    const auto now = std::chrono::steady_clock::now();
    if (outcome == Outcome::Refused)
        lanes.limit.refused(lanes.open, now);
    else if (outcome == Outcome::Passed)
        lanes.limit.passed(now);
    for (auto* waiting : lanes.waiting)
        waiting->cancel();
}

runtime::Task<NetResult<AttemptResult>> CurlMulti::perform(AttemptSpec spec) {
    co_await asio::this_coro::throw_if_cancelled(false);
    const std::string server = server_of(spec.url);
    auto cancelled = co_await asio::this_coro::cancellation_state;
    {
        ServerLanes& lanes = servers_[server];
        while (lanes.limit.width() != 0 && lanes.open >= lanes.limit.width()) {
            if (cancelled.cancelled() != asio::cancellation_type::none)
                co_return net_error(NetErrorKind::Cancelled, "request abandoned");
            asio::steady_timer free(strand_, asio::steady_timer::time_point::max());
            lanes.waiting.push_back(&free);
            co_await free.async_wait(asio::as_tuple(asio::use_awaitable));
            std::erase(lanes.waiting, &free);
        }
        ++lanes.open;
    }
    // Given back however the transfer ends, abandoned included.
    struct Lane {
        CurlMulti* multi;
        const std::string& server;
        Outcome outcome = Outcome::Other;
        ~Lane() { multi->release_lane(server, outcome); }
    } lane{this, server};
    auto result = co_await perform_on_lane(std::move(spec));
    lane.outcome = outcome_of(result);
    co_return result;
}

runtime::Task<NetResult<AttemptResult>> CurlMulti::perform_on_lane(AttemptSpec spec) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!is_token(spec.method))
        co_return net_error(NetErrorKind::InvalidRequest, "invalid HTTP method");
    for (const auto& h : spec.headers)
        if (!is_token(h.name) || !header_safe(h.value))
            co_return net_error(NetErrorKind::InvalidRequest,
                                fmt::format("invalid header {:?}", h.name));

    auto t = std::make_unique<Transfer>();
    t->multi = multi_;
    t->repeatable = spec.repeatable;
    t->easy = curl_easy_init();
    if (t->easy == nullptr)
        co_return net_error(NetErrorKind::Io, "curl_easy_init failed");
    CURL* e = t->easy;

    const bool has_body = !std::holds_alternative<std::monostate>(spec.body);
    auto body_size = take_body(*t, spec.body);
    if (!body_size)
        co_return std::unexpected(std::move(body_size.error()));
    set_transfer_options(*t, spec);
    set_method(*t, spec, has_body, *body_size);
    set_headers(*t, spec.headers);

    asio::steady_timer wake(strand_, asio::steady_timer::time_point::max());
    t->wake = &wake;
    if (t->silence)
        t->silence->wake = &wake;
    if (curl_multi_add_handle(multi_, e) != CURLM_OK)
        co_return net_error(NetErrorKind::Io, "curl_multi_add_handle failed");
    t->attached = true;

    // Woken by collect_finished (done), by the read time-out or by the caller's cancellation
    // (not done). A cancellation that arrived before this wait began would never reach the
    // timer: look for it first.
    auto cancelled = co_await asio::this_coro::cancellation_state;
    if (cancelled.cancelled() == asio::cancellation_type::none)
        co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    t->wake = nullptr;
    if (t->silence) {
        t->silence->finished = true;
        t->silence->wake = nullptr;
        t->silence->timer.cancel();
    }
    if (!t->done) {
        // ~Transfer removes the handle from the multi handle.
        if (t->silence && t->silence->silent)
            co_return net_error(NetErrorKind::Timeout,
                                fmt::format("no answer for {} ms", t->silence->limit.count()));
        co_return net_error(NetErrorKind::Cancelled, "request abandoned");
    }

    if (t->overflow || t->code == CURLE_FILESIZE_EXCEEDED)
        co_return net_error(NetErrorKind::TooLarge,
                            fmt::format("response larger than {} bytes", t->max_bytes));
    if (t->code != CURLE_OK && !(t->cut && t->code == CURLE_WRITE_ERROR))
        co_return std::unexpected(curl_error(t->code, t->errbuf));

    co_return answer_of(*t, spec);
}

}  // namespace quillmere::net::detail
