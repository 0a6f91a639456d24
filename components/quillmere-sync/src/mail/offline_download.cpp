/*
 * Fetches raw messages from the mail provider and puts them in the local cache, one batch per
 * call, publishing progress along the way. A batch is planned from the store, stripped of the ids
 * in left_out, and worked through one message at a time: check, wait for a permit, fetch, cache. A
 * failure that concerns one message alone adds it to left_out and the loop moves on; other errors
 * end the call. The set belongs to the caller, so what was given up on carries over when the same
 * set is passed again.
 */
#include "quillmere/sync/mail/offline_download.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quillmere::sync::mail {

namespace {

using contracts::provider::ProviderError;
using store::StoreErrorKind;

// Errors tied to the one message, so the batch can go on without it. Other provider errors end the
// batch in download_bodies.
bool unobtainable(const ProviderError& error) {
    return error.kind() == ProviderError::Kind::NotFound ||
           error.kind() == ProviderError::Kind::TooLarge;
}

// A message deleted locally since the planning, or whose search terms cannot be read: the
// same failure would come back in every later batch.
bool unstorable(const SyncError& error) {
    // Null when the error did not come from the store; such an error is not held against the
    // message.
    const auto* store = error.store_error();
    return store && (store->is(StoreErrorKind::NotFound) || store->is(StoreErrorKind::Conflict));
}

// Gives up on one message for the rest of the actor's life; its size is recorded where a
// cache budget keeps such records.
runtime::Task<SyncResult<void>> leave_out(const SyncContext& context,
                                          std::set<std::int64_t>& left_out,
                                          const store::MessageView& entry, std::uint64_t size) {
    // The id goes in before the suspension, so the message stays left out even if defer_body then
    // fails.
    left_out.insert(entry.id.value());
    co_return co_await defer_body(context, entry.id, size);
}

}  // namespace

void publish_download_progress(const actor::StatusSender& status, std::string_view folder_path,
                               std::uint64_t done, std::uint64_t total) {
    // Starts from a copy of the current status, so fields not set here keep their values.
    actor::SyncStatus next = status.borrow();
    next.status = "syncing";
    next.detail = fmt::format("Downloading {}: {} of {} known messages available offline",
                              folder_path, done, total);
    if (total > 0) {
        // 50 of 200 gives 0.25. The cap matters because total stays fixed while done grows: 5 of 4
        // would otherwise give 1.25.
        next.progress = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
    } else {
        next.progress.reset();
    }
    status.send(std::move(next));
}

// The reference parameters are used across suspensions, so the caller must keep them alive until
// the task ends.
runtime::Task<SyncResult<std::uint64_t>> download_bodies(const SyncContext& context,
                                                         const actor::StatusSender& status,
                                                         std::uint32_t batch,
                                                         std::set<std::int64_t>& left_out) {
    // Room for the messages passed over, so a batch still holds `batch` others.
    const std::uint32_t limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        std::uint64_t{batch} + left_out.size(), store::content_cache::kMaxBodyBatch));
    // With batch 10 and 3 ids left out the plan asks for 13, so 10 remain even if those 3 come
    // back, as long as kMaxBodyBatch allows 13.
    auto planned = co_await plan_body_batch(context, limit);
    if (!planned)
        co_return std::unexpected(std::move(planned.error()));
    // Negative counts become 0 first; cast straight to unsigned they would turn into huge numbers.
    const std::uint64_t total =
        static_cast<std::uint64_t>(std::max<std::int64_t>(planned->statistics.message_count, 0));
    std::uint64_t done =
        static_cast<std::uint64_t>(std::max<std::int64_t>(planned->statistics.cached_count, 0));
    std::vector<store::MessageView> entries;
    for (auto& entry : planned->batch) {
        if (entries.size() == batch)
            break;
        if (!left_out.contains(entry.id.value()))
            entries.push_back(std::move(entry));
    }

    std::uint64_t worked = 0;
    for (auto& entry : entries) {
        auto path = co_await load_folder_path(context, entry.folder_id);
        if (!path)
            co_return std::unexpected(std::move(path.error()));
        publish_download_progress(status, *path, done, total);
        // Counted before the outcome is known, so messages that end up left out count as worked
        // too.
        ++worked;
        // Not fetched at all: the listed size is already over the limit.
        if (!entry.remote || entry.size > kMaxOfflineBody) {
            if (auto r = co_await leave_out(context, left_out, entry, entry.size); !r)
                co_return std::unexpected(std::move(r.error()));
            continue;
        }

        auto permit = co_await download_limiter().acquire();
        if (!permit)
            co_return std::unexpected(SyncError::worker_stopped());
        // Asked after the permit is granted, since the wait may be long and the answer could
        // change meanwhile.
        auto wanted = co_await body_still_wanted(context, entry.id);
        if (!wanted && unstorable(wanted.error())) {
            if (auto r = co_await leave_out(context, left_out, entry, entry.size); !r)
                co_return std::unexpected(std::move(r.error()));
            continue;
        }
        if (!wanted)
            co_return std::unexpected(std::move(wanted.error()));
        // Ends the whole batch with 0, even if earlier messages in it were stored.
        if (!*wanted)
            co_return std::uint64_t{0};

        auto* mail = context.provider->as_mail();
        if (mail == nullptr)
            co_return std::unexpected(
                SyncError(ProviderError::unsupported("Mail synchronization")));
        // A copy goes to the provider, because entry is still needed whole by leave_out and
        // cache_body.
        contracts::identity::RemoteRef remote = *entry.remote;
        auto fetching = mail->fetch_raw(std::move(remote));
        auto fetched = co_await std::move(fetching);
        if (!fetched && unobtainable(fetched.error())) {
            if (auto r = co_await leave_out(context, left_out, entry, entry.size); !r)
                co_return std::unexpected(std::move(r.error()));
            continue;
        }
        if (!fetched)
            co_return std::unexpected(SyncError(std::move(fetched.error())));
        // Read before the bytes are moved away below. The real size can differ from the listed
        // one, so the limit is tested again and this size is the one recorded.
        const std::uint64_t size = fetched->size();
        if (size > kMaxOfflineBody) {
            if (auto r = co_await leave_out(context, left_out, entry, size); !r)
                co_return std::unexpected(std::move(r.error()));
            continue;
        }

        auto raw = std::make_shared<const contracts::support::Bytes>(std::move(*fetched));
        const LocalId id = entry.id;
        // cache_body consumes this copy; entry itself must survive for leave_out if the store
        // refuses the body.
        auto kept = entry;
        auto cached =
            co_await cache_body(context, std::move(kept), std::move(raw), std::move(*permit));
        if (!cached) {
            const auto* store_error = cached.error().store_error();
            // A full cache is not the message's fault: its size is recorded but its id stays out
            // of left_out, and the batch stops with 0.
            if (store_error && store_error->is(StoreErrorKind::CacheLimit)) {
                if (auto r = co_await defer_body(context, id, size); !r)
                    co_return std::unexpected(std::move(r.error()));
                co_return std::uint64_t{0};
            }
            if (unstorable(cached.error())) {
                if (auto r = co_await leave_out(context, left_out, entry, size); !r)
                    co_return std::unexpected(std::move(r.error()));
                continue;
            }
            co_return std::unexpected(std::move(cached.error()));
        }
        if (*cached)
            ++done;
        publish_download_progress(status, *path, done, total);
    }
    co_return worked;
}

}  // namespace quillmere::sync::mail
