#include <algorithm>

#include "quillmere/gmail/labels.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/gmail/mail.hpp"
#include "quillmere/gmail/messages.hpp"
#include "quillmere/gmail/sync.hpp"

namespace quillmere::gmail {

namespace mail {

namespace {

using transport::GoogleApi;
using namespace std::chrono_literals;

constexpr std::int64_t kDaySeconds = 86'400;

std::unexpected<ProviderError> sync_failure(ProviderError error) {
    return std::unexpected(std::move(error));
}

std::int64_t unix_seconds(model::Timestamp instant) {
    return static_cast<std::int64_t>(
        std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count());
}

// Gmail no longer has the history asked for, or has more of it than one listing may read:
// either way only a new baseline can carry on.
bool history_unusable(const ProviderError& error) {
    if (error.kind() == ProviderError::Kind::NotFound)
        return true;
    const auto* protocol = error.get_if<ProviderError::Protocol>();
    return protocol != nullptr && (protocol->text == transport::kTooManyItems ||
                                   protocol->text == transport::kPagingIncomplete);
}

// Step 12: one page of the folder listing; its ids join `next.ids` and are the ones to read.
ProviderTask<std::vector<std::string>> baseline_page(const GmailProvider& provider,
                                                     Checkpoint& next) {
    transport::QueryPairs query{{"maxResults", std::to_string(kSyncPageIds)},
                                {"includeSpamTrash", "true"}};
    const std::string& id = next.folder;
    if (id != kAllMail)
        query.emplace_back("labelIds", id);
    std::string q =
        (id == "SPAM" || id == "TRASH" || id == kAnyMail) ? "" : std::string(kOutsideTrashAndSpam);
    if (next.after)
        q += " after:" + std::to_string(*next.after);
    if (!q.empty())
        query.emplace_back("q", std::move(q));
    if (next.page)
        query.emplace_back("pageToken", *next.page);
    std::vector<std::string> path{"messages"};
    auto answer = co_await transport::send_request(provider.transport(), GoogleApi::Gmail, "GET",
                                                   std::move(path), std::move(query));
    if (!answer)
        co_return sync_failure(std::move(answer.error()));
    const auto entries = lib::array_elements(*answer, "messages");
    if (entries.size() > kMaxSyncPageEntries)
        co_return sync_failure(ProviderError::protocol(kOversizedSyncPage));
    std::vector<std::string> ids;
    ids.reserve(entries.size());
    for (const Json& entry : entries) {
        auto entry_id = lib::required_string_field(entry, "id");
        if (!entry_id)
            co_return sync_failure(ProviderError::protocol(lib::kIncompleteResponse));
        next.ids.insert(*entry_id);
        ids.push_back(std::move(*entry_id));
    }
    if (next.ids.size() > kMaxKnownIds)
        co_return sync_failure(ProviderError::protocol(kFolderTooLarge));
    std::string token = lib::string_field(*answer, "nextPageToken");
    if (!token.empty() && next.page == token)
        co_return sync_failure(ProviderError::protocol(kPagingStuck));
    next.page = token.empty() ? std::nullopt : std::optional(std::move(token));
    next.scanning = next.page.has_value();
    co_return ids;
}

// Step 9's history listing: the ids of every message a record names, ascending.
ProviderTask<IdSet> changed_ids(const GmailProvider& provider, const std::string& since) {
    std::vector<std::string> path{"history"};
    transport::QueryPairs query{{"startHistoryId", since}, {"maxResults", "500"}};
    auto records = co_await transport::list_collection(
        provider.transport(), GoogleApi::Gmail, std::move(path), std::move(query), "history");
    if (!records)
        co_return sync_failure(std::move(records.error()));
    IdSet changed;
    for (const Json& record : *records) {
        if (!record.is_object())
            continue;
        const auto messages = record.find("messages");
        if (messages == record.end() || !messages->is_array())
            continue;
        for (const Json& message : *messages) {
            auto id = lib::required_string_field(message, "id");
            if (!id)
                co_return sync_failure(ProviderError::protocol(lib::kIncompleteResponse));
            changed.insert(std::move(*id));
        }
    }
    co_return changed;
}

}  // namespace

ProviderTask<MailSyncPage> synchronize(const GmailProvider& provider, RemoteRef folder,
                                       std::optional<std::string> token,
                                       std::optional<model::Timestamp> cutoff,
                                       model::SyncWindow window, model::Timestamp now) {
    if (auto checked = lib::check_resource_reference(provider, folder); !checked)
        co_return sync_failure(std::move(checked.error()));
    if (window.days() == std::uint16_t{0})
        co_return sync_failure(ProviderError::protocol(model::kMailPeriodMustBePositive));
    const std::string kind = cutoff ? "mail-bounded" : "mail";
    const std::string& folder_id = folder.remote_id;
    const std::string scope = kind + ":" + folder_id;
    const std::string baseline_key = kind + "-baseline:" + folder_id;

    auto loaded = co_await lib::load_checkpoint(provider, scope, token);
    if (!loaded)
        co_return sync_failure(std::move(loaded.error()));
    std::optional<Checkpoint> kept;
    if (*loaded) {
        auto read = read_checkpoint(**loaded);
        if (!read)
            co_return sync_failure(std::move(read.error()));
        if (cutoff && bounded_conflict(*read, folder_id, window, *cutoff))
            co_return sync_failure(ProviderError::conflict());
        if (checkpoint_reusable(*read, folder_id, window))
            kept = std::move(*read);
    }

    std::vector<std::string> profile_path{"profile"};
    auto profile = co_await transport::send_request(provider.transport(), GoogleApi::Gmail, "GET",
                                                    std::move(profile_path), {});
    if (!profile)
        co_return sync_failure(std::move(profile.error()));
    auto current = lib::required_string_field(*profile, "historyId");
    if (!current)
        co_return sync_failure(ProviderError::protocol(lib::kIncompleteResponse));

    if (kept && !kept->scanning && kept->history == *current) {
        MailSyncPage unchanged;
        unchanged.checkpoint = *token;
        co_return unchanged;
    }

    // Step 10: the record of a new baseline or of a history cycle.
    auto new_record = [&](IdSet old_ids, bool scanning) {
        Checkpoint record;
        record.folder = folder_id;
        record.history = *current;
        record.window = window.days();
        record.scanning = scanning;
        record.old_ids = std::move(old_ids);
        record.cutoff = cutoff;
        if (cutoff) {
            record.after = kept && kept->after ? *kept->after : unix_seconds(*cutoff) - 1;
        } else if (window.days()) {
            record.after =
                unix_seconds(now) - static_cast<std::int64_t>(*window.days()) * kDaySeconds;
        }
        return record;
    };

    Checkpoint next;
    std::vector<std::string> to_read;
    bool baseline = false;
    if (!kept) {
        auto stored = co_await provider.state_store().load(baseline_key);
        if (!stored)
            co_return sync_failure(std::move(stored.error()));
        auto old_ids = read_baseline(*stored);
        if (!old_ids)
            co_return sync_failure(std::move(old_ids.error()));
        next = new_record(std::move(*old_ids), true);
        baseline = true;
    } else if (kept->scanning) {
        next = *kept;
        next.scanning = true;
        next.window = window.days();
        next.cutoff = cutoff;
        baseline = true;
    } else {
        if (auto stored =
                co_await provider.state_store().store(baseline_key, write_baseline(kept->ids));
            !stored)
            co_return sync_failure(std::move(stored.error()));
        auto changed = co_await changed_ids(provider, kept->history);
        if (!changed && history_unusable(changed.error())) {
            next = new_record(kept->ids, true);
            baseline = true;
        } else if (!changed) {
            co_return sync_failure(std::move(changed.error()));
        } else {
            next = new_record(kept->ids, false);
            next.ids = next.old_ids;
            to_read.assign(changed->begin(), changed->end());
        }
    }
    if (baseline) {
        auto page = co_await baseline_page(provider, next);
        if (!page)
            co_return sync_failure(std::move(page.error()));
        to_read = std::move(*page);
    }

    // Keywords come from the label table: a provider that never listed labels reads them once.
    if (!to_read.empty() && !provider.label_table().loaded()) {
        if (auto labels = co_await load_labels(provider); !labels)
            co_return sync_failure(std::move(labels.error()));
    }
    std::optional<model::Timestamp> window_start = cutoff;
    if (!cutoff && window.days())
        window_start =
            now - std::chrono::seconds(static_cast<std::int64_t>(*window.days()) * kDaySeconds);
    MailSyncPage result;
    for (const std::string& id : to_read) {
        auto resource = co_await fetch_metadata(provider, id, "metadata");
        if (!resource && resource.error().kind() == ProviderError::Kind::NotFound) {
            next.ids.erase(id);
            continue;
        }
        if (!resource)
            co_return sync_failure(std::move(resource.error()));
        if (!message_in_folder(*resource, folder_id)) {
            next.ids.erase(id);
            continue;
        }
        auto summary = co_await parse_message_resource(provider, std::move(*resource), folder);
        if (!summary)
            co_return sync_failure(std::move(summary.error()));
        cp::MessageHeader& header = summary->header;
        if (window_start && header.received_at < *window_start && !next.old_ids.contains(id)) {
            next.ids.erase(id);
            continue;
        }
        next.ids.insert(id);
        if (next.ids.size() > kMaxKnownIds)
            co_return sync_failure(ProviderError::protocol(kFolderTooLarge));
        if (!cutoff || header.received_at >= *cutoff)
            result.envelopes.push_back(std::move(header));
    }

    if (!next.scanning) {
        for (const std::string& id : next.old_ids) {
            if (!next.ids.contains(id))
                result.removals.push_back(id);
        }
        IdSet known = next.old_ids;
        known.insert(next.ids.begin(), next.ids.end());
        if (auto stored =
                co_await provider.state_store().store(baseline_key, write_baseline(known));
            !stored)
            co_return sync_failure(std::move(stored.error()));
        next.old_ids.clear();
    }
    auto written = write_checkpoint(next);
    if (!written)
        co_return sync_failure(std::move(written.error()));
    auto saved = co_await lib::save_checkpoint(provider, scope, std::move(*written), token);
    if (!saved)
        co_return sync_failure(std::move(saved.error()));
    result.checkpoint = std::move(*saved);
    co_return result;
}

}  // namespace mail

namespace {

model::Timestamp sync_now() {
    return std::chrono::time_point_cast<contracts::json::UtcNanoseconds>(
        std::chrono::system_clock::now());
}

}  // namespace

ProviderTask<cp::MailDelta> GmailProvider::sync_messages(RemoteRef folder,
                                                         std::optional<std::string> checkpoint,
                                                         model::SyncWindow window) {
    co_return co_await mail::synchronize(*this, std::move(folder), std::move(checkpoint),
                                         std::nullopt, window, sync_now());
}

ProviderTask<cp::MailDelta> GmailProvider::bounded_sync(RemoteRef folder,
                                                        std::optional<std::string> checkpoint,
                                                        cp::SyncBound bound) {
    if (bound.days == 0)
        co_return std::unexpected(ProviderError::protocol(model::kMailPeriodMustBePositive));
    // The window is kept as 16 bits; 65,535 days already reach before any mail.
    const auto days = static_cast<std::uint16_t>(std::min<std::uint32_t>(bound.days, 65'535));
    co_return co_await mail::synchronize(*this, std::move(folder), std::move(checkpoint),
                                         bound.cutoff, model::SyncWindow::last_days(days),
                                         sync_now());
}

}  // namespace quillmere::gmail
