/*
 * Creates the transport that Google requests are sent through, along with the clock and permit
 * helpers that pace them. build_client checks its inputs and turns exceptions into an error
 * result, so its caller gets either a ready transport or a ProviderError. delay_next_request
 * measures a hold on the transport's own clock, the one pace() also uses for request starts, so
 * both share one time base.
 */
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>

#include "quillmere/gmail/transport.hpp"

namespace quillmere::gmail {

namespace {

class SteadyPacerClock final : public PacerClock {
  public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    runtime::Task<void> wait_until(time_point when) override {
        // A moment already reached completes at once, without arming a timer.
        if (when <= now())
            co_return;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, when);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
};

}  // namespace

std::shared_ptr<PacerClock> steady_pacer_clock() {
    static const auto clock = std::make_shared<SteadyPacerClock>();
    return clock;
}

namespace transport {

// The clock must not be null, as it is read here to make the first request due at once. The read
// goes through clock_ because the parameter is already moved from, so clock_ has to be declared
// before next_request_at_.
GoogleTransport::GoogleTransport(net::HttpClient client, std::shared_ptr<TokenSource> token_source,
                                 GoogleOrigins origins, std::shared_ptr<PacerClock> clock)
    : client_(std::move(client)),
      token_source_(std::move(token_source)),
      origins_(std::move(origins)),
      clock_(std::move(clock)),
      next_request_at_(clock_->now()),
      received_bytes_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

ProviderResult<std::unique_ptr<GoogleTransport>> build_client(
    boost::asio::any_io_executor executor, std::shared_ptr<TokenSource> token_source,
    GoogleOrigins origins, std::shared_ptr<PacerClock> clock) {
    if (!token_source || !clock)
        return std::unexpected(ProviderError::protocol(kCouldNotInitialize));
    try {
        // No User-Agent or other header of the client's own.
        net::HttpClientOptions options;
        options.user_agent.clear();
        net::HttpClient client(std::move(executor), std::move(options));
        return std::make_unique<GoogleTransport>(std::move(client), std::move(token_source),
                                                 std::move(origins), std::move(clock));
    } catch (const std::exception&) {
        return std::unexpected(ProviderError::protocol(kCouldNotInitialize));
    }
}

runtime::Task<runtime::SemaphorePermit> acquire_request_permit(runtime::Semaphore& semaphore) {
    auto permit = co_await semaphore.acquire();
    // The provider's semaphores are never closed.
    co_return std::move(*permit);
}

// A retry_after of 60 seconds holds the transport until 60 seconds from now, with the detail kept
// for the hold.
void delay_next_request(GoogleTransport& transport, const ProviderError::Throttled& wait) {
    transport.hold_until(transport.clock().now() + wait.retry_after, wait.detail);
}

}  // namespace transport
}  // namespace quillmere::gmail
