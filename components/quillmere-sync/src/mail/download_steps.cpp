/*
 * Supplies the store side of downloading message bodies: choosing which to fetch, checking a
 * choice again, and writing or postponing a body. Each coroutine packs copies of its inputs into a
 * lambda and hands it to lib::run_store_step with the context's pool, so the store is used only
 * inside that step. plan_body_batch gives the candidates, body_still_wanted repeats the test for
 * one message, and cache_body or defer_body records the outcome. The context is held by reference
 * and must outlive the coroutine.
 */
#include "quillmere/mime/message.hpp"
#include "quillmere/store/folders.hpp"
#include "quillmere/store/messages/body_cache.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/server_apply.hpp"
#include "quillmere/sync/mail/offline_download.hpp"

namespace quillmere::sync::mail {

namespace {

using contracts::model::AccountKind;

// The listings of these providers carry no attachment list; the parsed one takes its place.
bool lists_attachments_from_body(AccountKind kind) {
    return kind == AccountKind::ExchangeEws || kind == AccountKind::MicrosoftGraph ||
           kind == AccountKind::Gmail;
}

contracts::json::UtcTime utc_now() {
    // The tick of the system clock differs between platforms; the cast gives the fixed type that
    // the window comparison works with.
    return std::chrono::time_point_cast<contracts::json::UtcNanoseconds>(
        std::chrono::system_clock::now());
}

}  // namespace

runtime::Semaphore& download_limiter() {
    // Never deleted, so a permit still held while the process exits has a semaphore to return to.
    // The callers share one set of permits across the process.
    static runtime::Semaphore* limiter = new runtime::Semaphore(kDownloadPermits);
    return *limiter;
}

bool body_wanted(const store::content_cache::MailDownloadPolicy& policy,
                 const store::MessageView& message, contracts::json::UtcTime now) {
    if (policy.download_on_open || message.body_cached)
        return false;
    // A window without a day count has no limit, so a message of any age is wanted.
    const auto days = policy.window.days();
    if (!days)
        return true;
    // With 30 days the cutoff lies 30 * 86,400 = 2,592,000 seconds before now, and a message
    // received exactly then is still wanted. The day count is widened to 64 bits first so that a
    // large one does not overflow the product.
    const auto cutoff = now - std::chrono::seconds(std::int64_t{*days} * 86'400);
    return message.received_at >= cutoff;
}

runtime::Task<SyncResult<bool>> load_download_on_open(const SyncContext& context) {
    auto step = [store = context.store, account = context.account_id]() -> SyncResult<bool> {
        auto policy = store::content_cache::mail_download_policy(store, account);
        if (!policy)
            return std::unexpected(SyncError(std::move(policy.error())));
        return policy->download_on_open;
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

runtime::Task<SyncResult<BodyBatchPlan>> plan_body_batch(const SyncContext& context,
                                                         std::uint32_t limit) {
    auto step = [store = context.store, account = context.account_id,
                 limit]() -> SyncResult<BodyBatchPlan> {
        // Read before the policy and returned even when there is nothing to fetch, so the caller
        // gets the statistics in both cases.
        auto statistics = store::accounts::account_statistics(store, account.value());
        if (!statistics)
            return std::unexpected(SyncError(std::move(statistics.error())));
        auto policy = store::content_cache::mail_download_policy(store, account);
        if (!policy)
            return std::unexpected(SyncError(std::move(policy.error())));
        BodyBatchPlan plan{.statistics = *statistics, .batch = {}};
        // Downloading on open gives a successful plan with an empty batch, not an error.
        if (policy->download_on_open)
            return plan;
        auto batch = store::content_cache::next_body_batch(store, account, limit);
        if (!batch)
            return std::unexpected(SyncError(std::move(batch.error())));
        plan.batch = std::move(*batch);
        return plan;
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

runtime::Task<SyncResult<std::string>> load_folder_path(const SyncContext& context,
                                                        LocalId folder_id) {
    auto step = [store = context.store, folder_id]() -> SyncResult<std::string> {
        auto folder = store::folders::get_folder(store, folder_id.value());
        if (!folder)
            return std::unexpected(SyncError(std::move(folder.error())));
        // The path is a member of a local, so without the explicit move it would be copied.
        return std::move(folder->full_path);
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

runtime::Task<SyncResult<bool>> body_still_wanted(const SyncContext& context, LocalId message_id) {
    auto step = [store = context.store, account = context.account_id,
                 message_id]() -> SyncResult<bool> {
        // Policy, message and clock are all read inside the step, so a setting changed or a body
        // cached since the batch was planned turns the answer to false.
        auto policy = store::content_cache::mail_download_policy(store, account);
        if (!policy)
            return std::unexpected(SyncError(std::move(policy.error())));
        auto message = store::messages::get_message(store, message_id.value());
        if (!message)
            return std::unexpected(SyncError(std::move(message.error())));
        return body_wanted(*policy, *message, utc_now());
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

SyncResult<bool> store_body(const store::Store& store, const store::MessageView& entry,
                            const contracts::support::Bytes& raw) {
    // The remote reference is dereferenced further down, so an entry without one ends here, before
    // the store is read or written.
    if (!entry.remote)
        return std::unexpected(SyncError(store::StoreError::not_found()));
    auto folder = store::folders::get_folder(store, entry.folder_id.value());
    if (!folder)
        return std::unexpected(SyncError(std::move(folder.error())));
    auto index = store::remote::reconcile_search_terms(store, entry.id.value());
    if (!index)
        return std::unexpected(SyncError(std::move(index.error())));
    const contracts::model::MessageMeta meta{
        .received_at = entry.received_at,
        .flags = entry.flags,
        .keywords = std::vector<std::string>(entry.keywords.begin(), entry.keywords.end())};
    auto parsed = mime::parse_message(raw, folder->remote, meta);
    // A message that cannot be parsed is still cached: its raw bytes are stored with an empty
    // search body and without an attachment list.
    index->body = parsed ? std::move(parsed->body_text) : std::string();
    auto settings = store::accounts::account_settings(store, entry.account_id.value());
    if (!settings)
        return std::unexpected(SyncError(std::move(settings.error())));
    // No value and an empty list differ: a parsed message without attachments passes an empty list
    // for the providers chosen below, while the others pass no value.
    std::optional<std::vector<store::records::AttachmentMeta>> attachments;
    if (parsed && lists_attachments_from_body(settings->kind))
        attachments = std::move(parsed->header.attachments);
    auto cached = store::remote::cache_message_body(store, entry.id, *entry.remote, raw, *index,
                                                    attachments, std::nullopt);
    if (!cached)
        return std::unexpected(SyncError(std::move(cached.error())));
    return *cached;
}

runtime::Task<SyncResult<bool>> cache_body(const SyncContext& context, store::MessageView entry,
                                           SharedBytes raw, runtime::SemaphorePermit permit) {
    // The permit travels inside the step, so its slot stays taken while the body is written, and a
    // step dropped before it runs gives the permit back with its captures. Moving the permit out
    // changes a capture, which is why the lambda is mutable.
    auto step = [store = context.store, entry = std::move(entry), raw = std::move(raw),
                 permit = std::move(permit)]() mutable -> SyncResult<bool> {
        // The result is kept until the permit is gone, so a failed write frees the slot just as a
        // successful one does.
        auto stored = store_body(store, entry, *raw);
        // The next download may start while this result travels back.
        { auto released = std::move(permit); }
        return stored;
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

runtime::Task<SyncResult<void>> defer_body(const SyncContext& context, LocalId message_id,
                                           std::uint64_t required_bytes) {
    // The store's result is passed on as it is; unlike in the other steps, no SyncError is built
    // here.
    auto step = [store = context.store, message_id, required_bytes] {
        return store::content_cache::defer_body(store, message_id, required_bytes);
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

}  // namespace quillmere::sync::mail
