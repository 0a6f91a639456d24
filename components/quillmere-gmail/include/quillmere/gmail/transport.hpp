#pragma once

// The one way Google code reaches Google: Gmail, Calendar, People and Tasks requests built from
// a method, path segments, query pairs and an optional JSON body, signed with a bearer token,
// paced by Gmail quota cost, bounded, and mapped to ProviderError. Collections are read whole
// by fetch_all_pages.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/contracts/json/value.hpp"
#include "quillmere/contracts/provider/provider_task.hpp"
#include "quillmere/net/http_client.hpp"
#include "quillmere/net/service_call.hpp"
#include "quillmere/net/service_hold.hpp"
#include "quillmere/runtime/semaphore.hpp"

namespace quillmere::gmail {

namespace cp = contracts::provider;
using Json = contracts::json::Value;
using cp::ProviderError;
template <class T>
using ProviderTask = cp::ProviderTask<T>;
template <class T>
using ProviderResult = cp::ProviderResult<T>;

// Bearer tokens of one Google account. Tokens are secrets: implementations never log them or
// put them into an error text.
class TokenSource {
  public:
    virtual ~TokenSource() = default;
    // The token to send now, or the failure that ends the call unchanged.
    virtual ProviderTask<std::string> access_token() = 0;
    // Google refused `rejected` with 401. Completes without a result.
    virtual runtime::Task<void> reject_token(std::string rejected) = 0;
    // Succeeds only when the account's grant reaches the whole mailbox (permanent deletion).
    virtual ProviderTask<void> verify_grant() = 0;
};

// JSON values of one account under text keys (checkpoints, receipts).
class StateStore {
  public:
    virtual ~StateStore() = default;
    // None when nothing is stored under `key`.
    virtual ProviderTask<std::optional<Json>> load(std::string key) = 0;
    // Replaces what is stored under `key`.
    virtual ProviderTask<void> store(std::string key, Json value) = 0;
    // Stores only when nothing is stored under `key`; true when it stored.
    virtual ProviderTask<bool> store_if_absent(std::string key, Json value) = 0;
    // Forgets what is stored under `key`; nothing stored is no failure.
    virtual ProviderTask<void> remove(std::string key) = 0;
};

// The pacer's time. The program's clock is the steady clock; tests drive one by hand.
class PacerClock {
  public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~PacerClock() = default;
    virtual time_point now() const = 0;
    // Completes at `when` or later; at once when it has passed. May be abandoned.
    virtual runtime::Task<void> wait_until(time_point when) = 0;
};

std::shared_ptr<PacerClock> steady_pacer_clock();

namespace transport {

// The four interfaces, in this order.
enum class GoogleApi : std::uint8_t { Gmail, Calendar, People, Tasks };

// The origins ("https://host[:port]") of the four interfaces; Google's published values unless
// the configuration points them elsewhere.
struct GoogleOrigins {
    std::string gmail = "https://gmail.googleapis.com";
    std::string calendar = "https://www.googleapis.com";
    std::string people = "https://people.googleapis.com";
    std::string tasks = "https://tasks.googleapis.com";
};

inline constexpr std::uint64_t kGmailBodyLimit = 67'108'864;
inline constexpr std::uint64_t kOtherBodyLimit = 8'388'608;
inline constexpr std::size_t kErrorBodyLimit = 16'384;
inline constexpr std::size_t kMaxSegmentBytes = 4096;
inline constexpr std::chrono::milliseconds kUnitSpacing{25};
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kRequestTimeout{60};
inline constexpr std::size_t kMaxCollectionItems = 50'000;
inline constexpr std::size_t kMaxPageTokens = 1000;

inline constexpr std::string_view kInvalidApiAddress = "Invalid API address";
inline constexpr std::string_view kInvalidIdentifier = "Invalid Google resource identifier";
inline constexpr std::string_view kInvalidRequest = "Invalid Google request";
inline constexpr std::string_view kRequestFailed = "Google request could not be completed";
inline constexpr std::string_view kIncompleteResponse = "Incomplete Google response";
inline constexpr std::string_view kInvalidJson = "Invalid Google JSON response";
inline constexpr std::string_view kRejected = "Google rejected this operation";
inline constexpr std::string_view kRefused = "Google refused the request";
// The longest message of Google's own shown with its refusal.
inline constexpr std::size_t kShownWords = 200;
inline constexpr std::string_view kReadsRefused = "Google refused to read this account's messages";
inline constexpr std::uint32_t kRefusedReads = 3;
inline constexpr std::uint32_t kTokenRenewals = 2;
inline constexpr std::string_view kNotEnabled =
    "This Google service is not enabled for this Quillmere build";
inline constexpr std::string_view kCouldNotInitialize = "Could not initialize Google HTTPS";
inline constexpr std::string_view kContextChanged = "Google pagination context changed";
inline constexpr std::string_view kTooManyItems =
    "Google collection exceeds the safe synchronization limit";
inline constexpr std::string_view kPagingIncomplete = "Google pagination did not complete";

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Shared by every call of one provider object. Not movable: the calls hold it by reference.
class GoogleTransport {
  public:
    GoogleTransport(net::HttpClient client, std::shared_ptr<TokenSource> token_source,
                    GoogleOrigins origins, std::shared_ptr<PacerClock> clock);
    GoogleTransport(const GoogleTransport&) = delete;
    GoogleTransport& operator=(const GoogleTransport&) = delete;

    net::HttpClient& client() { return client_; }
    TokenSource& token_source() const { return *token_source_; }
    const GoogleOrigins& origins() const { return origins_; }
    PacerClock& clock() const { return *clock_; }
    // One permit; held only while a Gmail call waits for and moves next_request_at.
    runtime::Semaphore& pacing_lock() { return pacing_lock_; }
    // Read and written only under pacing_lock.
    PacerClock::time_point& next_request_at() { return next_request_at_; }
    // The pause the account's last limit asked for, as the answer a Gmail call gets while it
    // lasts: Throttled with the time left and what the server said about it; none once it has
    // passed. Under a lock of its own: an answer moves it while a call waits in the pacer.
    std::optional<ProviderError> paused() const {
        std::lock_guard lock(hold_mutex_);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(held_until_ - clock_->now());
        if (left <= std::chrono::milliseconds::zero())
            return std::nullopt;
        return ProviderError::throttled(left, held_by_);
    }
    void hold_until(PacerClock::time_point until, std::optional<cp::ThrottleDetail> detail) {
        std::lock_guard lock(hold_mutex_);
        if (until <= held_until_)
            return;
        held_until_ = until;
        held_by_ = std::move(detail);
    }
    // Message reads of one form (raw, metadata) refused in a row with a token that the
    // account's profile takes; a read of that form that succeeds, or a new attempt, starts the
    // count again. A message's reads of another form answering says nothing of this one.
    std::uint32_t count_refused_read(const std::string& form) {
        std::lock_guard lock(refusal_mutex_);
        if (form != refused_form_) {
            refused_form_ = form;
            refused_reads_ = 0;
        }
        return ++refused_reads_;
    }
    std::uint32_t refused_reads() const {
        std::lock_guard lock(refusal_mutex_);
        return refused_reads_;
    }
    void forget_refused_reads(const std::string& form) {
        std::lock_guard lock(refusal_mutex_);
        if (form == refused_form_)
            refused_reads_ = 0;
    }
    void forget_refused_reads() {
        std::lock_guard lock(refusal_mutex_);
        refused_reads_ = 0;
    }
    // Tokens refused since the last answer Google took, each counted once however many calls
    // it failed. Calls under way at a refusal would otherwise each renew the token that the one
    // before them had just been given.
    void count_refused_token(const std::string& rejected) {
        std::lock_guard lock(renewal_mutex_);
        if (refused_tokens_.size() <= kTokenRenewals &&
            std::ranges::find(refused_tokens_, rejected) == refused_tokens_.end())
            refused_tokens_.push_back(rejected);
    }
    // Whether a new token would be one more than kTokenRenewals for this refusal.
    bool renewals_spent() const {
        std::lock_guard lock(renewal_mutex_);
        return refused_tokens_.size() > kTokenRenewals;
    }
    void forget_renewals() {
        std::lock_guard lock(renewal_mutex_);
        refused_tokens_.clear();
    }
    // Response-body bytes of successful answers so far; only grows.
    std::uint64_t transfer_counter() const { return received_bytes_->load(); }
    void count_received(std::uint64_t bytes) { received_bytes_->fetch_add(bytes); }
    // The counter itself, for a body sink.
    std::shared_ptr<std::atomic<std::uint64_t>> received_counter() const { return received_bytes_; }
    // Holds a sign-in refused with a renewed token until the attempt ends (end_attempt).
    net::ServiceHold& hold() { return hold_; }
    // Requests other than GET sent so far; only grows.
    std::uint64_t writes() const { return writes_.load(); }
    void count_write() { writes_.fetch_add(1); }

  private:
    net::HttpClient client_;
    std::shared_ptr<TokenSource> token_source_;
    GoogleOrigins origins_;
    std::shared_ptr<PacerClock> clock_;
    runtime::Semaphore pacing_lock_{1};
    PacerClock::time_point next_request_at_;
    mutable std::mutex hold_mutex_;
    PacerClock::time_point held_until_{};
    std::optional<cp::ThrottleDetail> held_by_;
    mutable std::mutex refusal_mutex_;
    std::string refused_form_;
    std::uint32_t refused_reads_ = 0;
    mutable std::mutex renewal_mutex_;
    std::vector<std::string> refused_tokens_;
    std::shared_ptr<std::atomic<std::uint64_t>> received_bytes_;
    net::ServiceHold hold_;
    std::atomic<std::uint64_t> writes_{0};
};

// The transport of one provider: an HTTPS client without proxy, redirects or a User-Agent of
// its own, `next_request_at` = now, counter 0. Protocol kCouldNotInitialize when the client
// cannot be made.
ProviderResult<std::unique_ptr<GoogleTransport>> build_client(
    boost::asio::any_io_executor executor, std::shared_ptr<TokenSource> token_source,
    GoogleOrigins origins = {}, std::shared_ptr<PacerClock> clock = steady_pacer_clock());

// The base address of `api` ("https://gmail.googleapis.com/gmail/v1/users/me/", ...).
std::string api_base(const GoogleOrigins& origins, GoogleApi api);

// The request address: the base without its trailing "/", each segment as one percent-encoded
// path segment, then "?" and the pairs form-encoded (the "?" also when there are none).
ProviderResult<std::string> build_url(const GoogleOrigins& origins, GoogleApi api,
                                      const std::vector<std::string>& path,
                                      const QueryPairs& query);

// The Gmail quota cost of a call, in units of 25 ms of spacing.
std::uint32_t quota_units(std::string_view method, const std::vector<std::string>& path);

// How Google's Retry-After is read: whole seconds with an optional leading "+", or an HTTP date,
// 1 to 3,600 s; 30 when absent or neither.
inline constexpr net::RetryRule kGoogleRetry{.fallback = std::chrono::seconds(30),
                                             .longest = std::chrono::seconds(3600),
                                             .plus_sign = true,
                                             .exact = true};

// The Retry-After delay of a 429 or 5xx answer by kGoogleRetry, a date measured from `now`.
std::chrono::seconds retry_after_delay(
    std::optional<std::string_view> value,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// How long a refusal for the daily quota waits: until the quota can have reset (midnight in
// the Pacific, taken at its later instant, 08:00 UTC), and at least an hour.
std::chrono::seconds daily_quota_wait(std::chrono::system_clock::time_point now);

// True for a refusal that Google answered below 500 (kRefused for a 401 or 403, otherwise
// kRejected, with its status and reason): nothing was made.
bool is_rejection(const ProviderError& error);

// Takes the one permit of `semaphore` (pacing_lock or the provider's write_lock); the permit
// goes back when dropped, also when the waiting operation is abandoned.
runtime::Task<runtime::SemaphorePermit> acquire_request_permit(runtime::Semaphore& semaphore);

// The account's limit `wait` holds its Gmail calls for its delay from now: a call that meets the
// pause, one already waiting in the pacer included, answers it at once with the time left, so
// that its caller's one wait is that pause. Nothing is sent before it has passed.
void delay_next_request(GoogleTransport& transport, const ProviderError::Throttled& wait);

// One call. The answer's JSON, JSON null for an empty successful body, or the ProviderError of
// Google's answer. Only a GET answered 401 is sent a second time, with a new token; answered 401
// again, it is Auth "Sign in required" in Google's words, and every later call of the transport
// answers that at once, asking for no token, until its hold's attempt ends. A Gmail GET of `Item`
// scope answered 401 with the new token too asks the account's profile with it: when that
// answers, the item is refused (ProviderError::refused in Google's words: kRefused, the status,
// Google's reason and message), not the sign-in; otherwise the profile's failure is
// the answer. The kRefusedReads-th message read refused so in a row is the account's: Auth "Sign
// in required" naming Google's refusal, held as above. After the first such refusal a message
// read answered 401 renews no token and is not sent again. A 5xx wait holds no other call; the
// account's limits (429, a throttling 403) hold its following Gmail calls (delay_next_request).
// `answer_limit`: the body's byte bound (0: the interface's own).
ProviderTask<Json> send_request(GoogleTransport& transport, GoogleApi api, std::string method,
                                std::vector<std::string> path, QueryPairs query,
                                std::optional<Json> body = std::nullopt,
                                std::optional<std::string> if_match = std::nullopt,
                                net::RequestScope scope = net::RequestScope::Account,
                                std::uint64_t answer_limit = 0);

struct PagedItems {
    std::vector<Json> items;
    // The context member's value; none when no page carried it.
    std::optional<Json> context;
};

// Takes one page's items (a JSON array, empty for a page without them) and the context member's
// value as read so far; its task runs beside the request for the next page.
using PageTaker = std::function<ProviderTask<void>(Json items, std::optional<Json> context)>;

// Every page of a collection, following nextPageToken: at most 50,000 items and 1,001 pages,
// a token never followed twice, and the context member (when named) equal on every page; each
// page's items are handed to `take` in order while the next page is requested. A failed request
// or bound wins over a failure of `take`, as if every page were read before any was taken: once
// `take` fails, the pages left are still read, but no longer handed on. Answers the context
// member's value (none when no page held it).
ProviderTask<std::optional<Json>> take_pages(GoogleTransport& transport, GoogleApi api,
                                             std::vector<std::string> path, QueryPairs query,
                                             std::string items_member,
                                             std::optional<std::string> context_member,
                                             PageTaker take);

// take_pages gathering every item.
ProviderTask<PagedItems> fetch_all_pages(GoogleTransport& transport, GoogleApi api,
                                         std::vector<std::string> path, QueryPairs query,
                                         std::string items_member,
                                         std::optional<std::string> context_member = std::nullopt);

// fetch_all_pages without a context member; the items only.
ProviderTask<std::vector<Json>> list_collection(GoogleTransport& transport, GoogleApi api,
                                                std::vector<std::string> path, QueryPairs query,
                                                std::string items_member);

// The token source's grant check, its result unchanged.
ProviderTask<void> await_request(GoogleTransport& transport);

}  // namespace transport
}  // namespace quillmere::gmail
