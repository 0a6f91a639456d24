/*
 * Reads the source messages that follow the current item before their turn and leaves the results
 * in a shared read-ahead store. sources_to_read_ahead picks the messages from the journal and
 * claims them; read_ahead then takes those claims and works through them in lanes. Both of its
 * branches hand the claim back through the store's finish, either directly when there is no room
 * or through the Claim that read_one holds. Failures are not returned to the caller: a throttled
 * or not-found answer is kept with its time, other errors leave nothing kept.
 */
#include "engine/read_ahead.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/runtime/lanes.hpp"

namespace quillmere::migration::engine {

namespace {

// Ends the claim of a reading however its task ends, cancellation included.
class Claim {
  public:
    Claim(SourceReadAhead& store, model::RemoteRef source)
        : store_(store), source_(std::move(source)) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    // At most one of the two results is set. Both are empty when the source has no mail side, the
    // read failed in another way, or the task was destroyed while waiting.
    ~Claim() { store_.finish(source_, std::move(read_), std::move(refused_), refused_at_); }

    const model::RemoteRef& source() const { return source_; }
    void keep(contracts::provider::FetchedMessage read) { read_ = std::move(read); }
    void keep_refused(contracts::provider::ProviderError error, std::int64_t at) {
        refused_ = std::move(error);
        refused_at_ = at;
    }

  private:
    // Stays valid because read_one holds the store by shared_ptr as a coroutine parameter, which
    // outlives its locals.
    SourceReadAhead& store_;
    model::RemoteRef source_;
    std::optional<contracts::provider::FetchedMessage> read_;
    std::optional<contracts::provider::ProviderError> refused_;
    std::int64_t refused_at_ = 0;
};

// A message larger than `limit` (the destination's) is left unread for its own turn, which
// fails it.
runtime::Task<void> read_one(std::shared_ptr<contracts::provider::AccountProvider> source,
                             std::shared_ptr<SourceReadAhead> store,
                             std::shared_ptr<EngineClock> clock, model::RemoteRef message,
                             std::optional<std::uint64_t> limit) {
    // Made before the first exit, so that even the return without a mail provider ends the claim.
    // The message is moved in here; later calls must use claim.source().
    Claim claim(*store, std::move(message));
    auto* mail = source->as_mail();
    if (!mail)
        co_return;
    contracts::provider::ProviderResult<contracts::provider::FetchedMessage> read;
    if (limit)
        read = co_await mail->fetch_flags_within(claim.source(), *limit);
    else
        read = co_await mail->fetch_flags(claim.source());
    // A pause runs from the answer that asked for it.
    if (read)
        claim.keep(std::move(*read));
    else if (read.error().kind() == contracts::provider::ProviderError::Kind::Throttled ||
             read.error().kind() == contracts::provider::ProviderError::Kind::NotFound)
        claim.keep_refused(std::move(read.error()), clock->now_seconds());
}

}  // namespace

std::uint64_t listed_size_bound(const contracts::provider::MailProvider& source,
                                std::uint64_t limit) {
    if (source.listed_sizes_exact())
        return limit;
    // A limit of 10 gives 20; above half the range the doubling would wrap to a small bound, so it
    // stops at the maximum.
    return limit > UINT64_MAX / 2 ? UINT64_MAX : limit * 2;
}

runtime::Task<std::vector<model::RemoteRef>> sources_to_read_ahead(
    const EngineContext& context, const std::string& run_id, std::string current_key,
    model::RemoteRef current, std::optional<journal::WorkFilter> filter) {
    auto* mail = context.source->as_mail();
    if (!context.read_ahead || mail == nullptr)
        co_return std::vector<model::RemoteRef>{};
    std::optional<std::uint64_t> within;
    // Without a destination maximum, within stays empty and the journal query gets no size bound.
    if (const auto caps = co_await context.destination->capabilities(); caps.max_message_size)
        within = listed_size_bound(*mail, *caps.max_message_size);
    auto next = co_await context.journal.unread_mail_after(
        run_id, std::move(current_key), SourceReadAhead::kItems, std::move(filter), within);
    if (!next)
        co_return std::vector<model::RemoteRef>{};
    co_return context.read_ahead->claim(current, std::move(*next));
}

runtime::Task<void> read_ahead(const EngineContext& context,
                               std::vector<model::RemoteRef> sources) {
    auto* mail = context.source->as_mail();
    std::optional<std::uint64_t> limit;
    // The limit here is the destination's own, not the doubled listing bound; it stays empty for
    // other sources, whose messages are then fetched without one.
    if (mail && mail->sizes_before_bytes()) {
        const auto caps = co_await context.destination->capabilities();
        limit = caps.max_message_size;
    }
    // Three readings at a time.
    auto one = [&context, &sources, limit](std::size_t i, bool first) -> runtime::Task<void> {
        // Released unread: its own turn, or a later claim, reads it.
        if (!first && !context.read_ahead->room())
            context.read_ahead->finish(sources[i], std::nullopt);
        else
            co_await read_one(context.source, context.read_ahead, context.clock,
                              std::move(sources[i]), limit);
    };
    // Awaited here because the lambda refers to sources, which lives in this coroutine's frame.
    co_await runtime::in_lanes(sources.size(), 3, one);
}

}  // namespace quillmere::migration::engine
