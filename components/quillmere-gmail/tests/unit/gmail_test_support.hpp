/*
 * Lets a test run a GmailProvider against the fixture's server and then check both what it
 * returned and what it asked for. GmailTest owns the runtime and hands the same token source,
 * state store and clock to each provider it makes, so a second provider sees what the first one
 * stored. A test usually loads a scenario, makes a provider, drives its tasks through run, and
 * reads the log. The helpers split and body_of turn log entries into values that can be compared,
 * while the in-memory doubles count calls and can be told to fail.
 */
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "google_fixture.hpp"
#include "quillmere/gmail/gmail_provider.hpp"
#include "quillmere/gmail/transport.hpp"

namespace quillmere::gmail::testing {

// Hands out "token-1", "token-2", ... and records the rejected ones.
class CountingTokens final : public TokenSource {
  public:
    ProviderTask<std::string> access_token() override {
        std::lock_guard guard(mutex_);
        // Checked before the counter moves, so a refused call uses up no number: issued() counts
        // only tokens handed out.
        if (failure_)
            co_return std::unexpected(*failure_);
        co_return "token-" + std::to_string(++issued_);
    }
    runtime::Task<void> reject_token(std::string rejected) override {
        std::lock_guard guard(mutex_);
        rejected_.push_back(std::move(rejected));
        co_return;
    }
    ProviderTask<void> verify_grant() override {
        std::lock_guard guard(mutex_);
        // Counted before the refusal is looked at, so grant_checks() includes refused checks.
        ++grant_checks_;
        if (grant_refusal_)
            co_return std::unexpected(*grant_refusal_);
        co_return ProviderResult<void>{};
    }
    // The error stays set and answers each later access_token call; no member clears it.
    void fail_with(ProviderError error) { failure_ = std::move(error); }
    void refuse_grant(ProviderError error) { grant_refusal_ = std::move(error); }
    int issued() const {
        std::lock_guard guard(mutex_);
        return issued_;
    }
    int grant_checks() const {
        std::lock_guard guard(mutex_);
        return grant_checks_;
    }
    std::vector<std::string> rejected() const {
        std::lock_guard guard(mutex_);
        return rejected_;
    }

  private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex mutex_;
    int issued_ = 0;
    int grant_checks_ = 0;
    std::vector<std::string> rejected_;
    std::optional<ProviderError> failure_;
    std::optional<ProviderError> grant_refusal_;
};

// A state store in memory with a real insert-if-absent; counts its calls.
class MemoryState final : public StateStore {
  public:
    ProviderTask<std::optional<Json>> load(std::string key) override {
        std::lock_guard guard(mutex_);
        ++loads_;
        // The hook runs after the count and before the failure check and the lookup, so it also
        // sees loads that fail. The mutex is not recursive: a hook that calls put or values on
        // this store would lock it twice.
        if (load_hook_)
            load_hook_(key);
        if (failure_)
            co_return std::unexpected(*failure_);
        auto found = values_.find(key);
        // An absent key is a success holding an empty optional, distinct from the error that
        // fail_with sets.
        if (found == values_.end())
            co_return std::optional<Json>();
        co_return std::optional<Json>(found->second);
    }
    ProviderTask<void> store(std::string key, Json value) override {
        std::lock_guard guard(mutex_);
        ++stores_;
        if (failure_)
            co_return std::unexpected(*failure_);
        values_[std::move(key)] = std::move(value);
        co_return ProviderResult<void>{};
    }
    ProviderTask<bool> store_if_absent(std::string key, Json value) override {
        std::lock_guard guard(mutex_);
        ++stores_;
        if (failure_)
            co_return std::unexpected(*failure_);
        // emplace leaves an existing value alone and reports false. With "k" already holding 1,
        // storing 2 returns false and "k" still holds 1.
        co_return values_.emplace(std::move(key), std::move(value)).second;
    }
    ProviderTask<void> remove(std::string key) override {
        std::lock_guard guard(mutex_);
        ++stores_;
        if (failure_)
            co_return std::unexpected(*failure_);
        // Erasing an absent key does nothing and still succeeds.
        values_.erase(key);
        co_return ProviderResult<void>{};
    }
    void fail_with(ProviderError error) { failure_ = std::move(error); }
    // Called with each loaded key, under the store's lock.
    void on_load(std::function<void(const std::string&)> hook) { load_hook_ = std::move(hook); }
    // Seeds a value directly: it adds nothing to stores() and works even while fail_with is in
    // force.
    void put(std::string key, Json value) {
        std::lock_guard guard(mutex_);
        values_[std::move(key)] = std::move(value);
    }
    std::map<std::string, Json> values() const {
        std::lock_guard guard(mutex_);
        return values_;
    }
    int loads() const { return loads_; }
    int stores() const { return stores_; }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, Json> values_;
    std::optional<ProviderError> failure_;
    std::function<void(const std::string&)> load_hook_;
    int loads_ = 0;
    int stores_ = 0;
};

// Time that moves only when a call waits for it: a wait until a later instant jumps there at
// once. Every wait is recorded.
class ManualClock final : public PacerClock {
  public:
    ManualClock() : now_(time_point{} + std::chrono::hours(1)) {}
    time_point now() const override {
        std::lock_guard guard(mutex_);
        return now_;
    }
    runtime::Task<void> wait_until(time_point when) override {
        std::lock_guard guard(mutex_);
        waits_.push_back(when);
        // Time never runs backwards here. From 1h, a wait until 1h+5s moves the clock to 1h+5s; a
        // following wait until 1h+2s is recorded but changes nothing.
        if (when > now_)
            now_ = when;
        co_return;
    }
    void advance(std::chrono::milliseconds by) {
        std::lock_guard guard(mutex_);
        now_ += by;
    }
    std::vector<time_point> waits() const {
        std::lock_guard guard(mutex_);
        return waits_;
    }

  private:
    mutable std::mutex mutex_;
    time_point now_;
    std::vector<time_point> waits_;
};

// Google's refusal of a call the token's scopes do not reach, in the fixture's words.
inline ProviderError scope_refused() {
    return ProviderError::auth(cp::AuthKind::PermissionDenied,
                               "Google refused the request (HTTP 403, insufficientPermissions): "
                               "Request had insufficient authentication scopes.");
}

// ---- the fixture's log ----

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Undoes form encoding: "a+b%20c" becomes "a b c". A '%' with fewer than two characters after it
// is kept as it stands, and std::stoi throws if no hex digit follows.
inline std::string decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The path and the decoded query pairs of a logged request.
inline std::pair<std::string, Pairs> split(const Json& request) {
    // A copy that outlives the loop, since the views below point into it.
    const std::string target = request["target"];
    const auto mark = target.find('?');
    Pairs pairs;
    std::string_view query =
        mark == std::string::npos ? "" : std::string_view(target).substr(mark + 1);
    // Pairs are cut at '&' and '=' before decoding, so an encoded "%26" inside a value does not
    // split it. "a=1&b" gives {"a","1"} and {"b",""}; repeated names stay, in request order.
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        pairs.emplace_back(decode(pair.substr(0, eq)),
                           eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1)));
        query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    }
    return {decode(target.substr(0, mark)), pairs};
}

// The JSON body of a logged request.
inline Json body_of(const Json& request) {
    // The log holds the body as a string of JSON text, so it needs a parse of its own.
    return contracts::json::parse_value(request["body"].get<std::string>()).value();
}

// One fixed id, so that refs built in tests name the account the provider was created for.
inline LocalId account() {
    return LocalId::from_row_id(7).value();
}

// One fixture for the whole binary: starting it (a CA and a Python server) is the slow part.
class GmailTest : public ::testing::Test {
  protected:
    // GoogleTest calls this once before the first test of a suite. The fixture comes first because
    // the environment variable points at its CA file; teardown goes in reverse.
    static void SetUpTestSuite() {
        fixture_ = new GoogleFixture();
        trust_ = new net::testing::ScopedEnv("SSL_CERT_FILE", fixture_->ca().ca_file.string());
    }
    static void TearDownTestSuite() {
        delete trust_;
        delete fixture_;
    }
    // Stops the runtime while the tokens, state and clock still exist: declared after rt_, they
    // are destroyed before it. A derived class that overrides this must call it.
    void TearDown() override { rt_.shutdown(); }

    // All four origins are the one fixture server, so its log covers the requests to each.
    transport::GoogleOrigins origins() const {
        const std::string& o = fixture_->origin();
        return {o, o, o, o};
    }

    // Reads tokens_ and state_ at the time of the call. Calling it again acts as a restart over
    // the same stored state; replacing state_ first gives a provider with nothing stored.
    std::shared_ptr<GmailProvider> provider(std::shared_ptr<PacerClock> clock = nullptr) {
        GmailOptions options{.origins = origins(),
                             .clock = clock ? clock : std::shared_ptr<PacerClock>(clock_)};
        auto made = GmailProvider::create(rt_.executor(), account(), tokens_, state_, options);
        EXPECT_TRUE(made);
        return made.value();
    }

    void scenario(const Json& value) { fixture_->scenario(rt_, value); }
    void change(const Json& changes) { fixture_->change(rt_, changes); }
    // Scripted answers added to the running scenario; the log starts again.
    void script(const Json& answers) { fixture_->script(rt_, answers); }
    Json log() { return fixture_->log(rt_); }

    // Blocks the test thread until the task finishes and returns its result.
    template <class T>
    T run(runtime::Task<T> task) {
        return rt_.block_on(std::move(task));
    }

    static GoogleFixture* fixture_;
    static net::testing::ScopedEnv* trust_;
    runtime::Runtime rt_;
    std::shared_ptr<CountingTokens> tokens_ = std::make_shared<CountingTokens>();
    std::shared_ptr<MemoryState> state_ = std::make_shared<MemoryState>();
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

}  // namespace quillmere::gmail::testing
