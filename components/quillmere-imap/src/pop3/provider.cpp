#include <algorithm>

#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/support/char_classes.hpp"
#include "quillmere/contracts/support/utf8.hpp"
#include "quillmere/imap/pop3_inventory.hpp"
#include "quillmere/imap/pop3_provider.hpp"
#include "quillmere/mime/message.hpp"

namespace quillmere::imap::pop3_provider_detail {

using contracts::identity::RemoteRef;
using contracts::provider::AuthKind;
namespace provider = contracts::provider;

constexpr std::string_view kSizeDiffers = "POP3 message size differs from its inventory";
constexpr std::string_view kHeaderPageLimit = "POP3 header request exceeds its page limit";

ProviderError sign_in_required() {
    return ProviderError::auth(AuthKind::SignInRequired);
}

contracts::model::Timestamp now_utc() {
    return std::chrono::time_point_cast<contracts::json::UtcNanoseconds>(
        std::chrono::system_clock::now());
}

bool is_own_message(const Pop3Provider& p, const RemoteRef& message) {
    return message.account_id == p.account_id() && !message.remote_id.empty();
}

RemoteRef inbox_of(const Pop3Provider& p) {
    return RemoteRef{p.account_id(), std::string(pop3::kInbox), std::nullopt};
}

std::string_view as_text(const contracts::support::Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The header block (before the first blank line) as UTF-8, invalid sequences replaced.
std::optional<std::string> header_block(std::string_view message) {
    const auto blank = message.find("\r\n\r\n");
    if (message.size() < 4 || blank == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view block = message.substr(0, blank);
    std::string out;
    out.reserve(block.size());
    for (std::size_t i = 0; i < block.size();) {
        if (auto seq = contracts::support::decode_utf8_at(block, i)) {
            out.append(block.substr(i, seq->length));
            i += seq->length;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

}  // namespace quillmere::imap::pop3_provider_detail

namespace quillmere::imap {

using namespace pop3_provider_detail;

Pop3Provider::Pop3Provider(contracts::identity::LocalId account_id, Pop3Options options)
    : account_id_(account_id), options_(std::move(options)) {}

runtime::Task<std::optional<Pop3ConnectionSettings>> Pop3Provider::read_connection_settings()
    const {
    auto guard = co_await settings_lock_.read();
    co_return settings_;
}

std::optional<pop3::InventoriedSession> Pop3Provider::take_idle_session(bool* expired) const {
    std::optional<Idle> idle;
    {
        std::lock_guard lock(idle_mutex_);
        idle.swap(idle_);
        if (!idle || idle->session.generation != generation_) {
            return std::nullopt;  // dropped here, outside the lock
        }
    }
    const bool stale = std::chrono::steady_clock::now() - idle->since > options_.idle_session;
    if (expired != nullptr) {
        *expired = stale;
    } else if (stale) {
        return std::nullopt;
    }
    return std::move(idle->session);
}

runtime::Task<runtime::MutexGuard> Pop3Provider::session_turn() const {
    co_return co_await session_turn_.lock();
}

void Pop3Provider::keep_idle_session(pop3::InventoriedSession session) const {
    // The turn ends once the session is in place, so that the next operation finds it.
    runtime::MutexGuard turn = std::move(session.turn);
    std::optional<Idle> older;
    std::lock_guard lock(idle_mutex_);
    if (session.generation != generation_) {
        return;
    }
    older.swap(idle_);
    idle_.emplace(Idle{std::move(session), std::chrono::steady_clock::now()});
}

runtime::Task<void> Pop3Provider::end_sessions() {
    auto turn = co_await session_turn();
    bool expired = false;
    if (auto kept = take_idle_session(&expired)) {
        co_await pop3::quit(kept->session);
    }
}

void Pop3Provider::forget_idle_sessions() const {
    std::optional<Idle> idle;
    std::lock_guard lock(idle_mutex_);
    ++generation_;
    idle.swap(idle_);
}

std::uint64_t Pop3Provider::settings_generation() const {
    std::lock_guard lock(idle_mutex_);
    return generation_;
}

void Pop3Provider::refuse_sign_in(std::uint64_t generation, ProviderError refusal) const {
    std::lock_guard lock(idle_mutex_);
    refused_generation_ = generation;
    refusal_ = std::move(refusal);
}

std::optional<ProviderError> Pop3Provider::sign_in_refusal() const {
    std::lock_guard lock(idle_mutex_);
    if (refused_generation_ != generation_) {
        return std::nullopt;
    }
    return refusal_;
}

contracts::model::AccountKind Pop3Provider::kind() const {
    return contracts::model::AccountKind::Pop3;
}

runtime::Task<provider::CapabilitySet> Pop3Provider::capabilities() {
    provider::CapabilitySet set;
    set.mail = true;
    set.max_message_size = pop3::kMessageLimit;
    co_return set;
}

provider::ProviderTask<std::optional<std::string>> Pop3Provider::mailbox_identity() {
    auto settings = co_await read_connection_settings();
    if (!settings) {
        co_return std::optional<std::string>();
    }
    const auto* password = settings->credentials.as_password();
    if (password == nullptr) {
        co_return std::optional<std::string>();
    }
    co_return std::optional<std::string>("pop3:" + settings->pop3.host + ":" +
                                         std::to_string(settings->pop3.port) + ":" +
                                         password->username);
}

provider::ProviderTask<std::vector<contracts::support::RemoteFolder>> Pop3Provider::list_folders() {
    contracts::support::RemoteFolder inbox{.remote = inbox_of(*this),
                                           .name = "Inbox",
                                           .full_path = "Inbox",
                                           .role = contracts::model::FolderRole::Inbox,
                                           .is_subscribed = true};
    co_return std::vector<contracts::support::RemoteFolder>{std::move(inbox)};
}

provider::ProviderTask<provider::MigrationPage> Pop3Provider::migration_inventory(
    RemoteRef folder, std::optional<std::string> cursor) {
    if (folder.account_id != account_id_ || folder.remote_id != pop3::kInbox) {
        co_return std::unexpected(ProviderError::not_found());
    }
    std::optional<std::array<std::string, 3>> position;
    if (cursor) {
        position = pop3::parse_cursor(*cursor);
        if (!position) {
            co_return std::unexpected(ProviderError::conflict());
        }
    }
    // A page sees the maildrop as it is now: a POP3 session keeps the listing it signed in to,
    // and the cursor must notice every change since the page before.
    auto opened = co_await pop3::open_inventoried(*this, pop3::Listing::Fresh);
    if (!opened) {
        co_return std::unexpected(opened.error());
    }
    auto signature = pop3::inventory_signature(opened->inventory);
    const pop3::Inventory inventory_copy = opened->inventory;
    const pop3::Inventory* inventory = &inventory_copy;
    keep_idle_session(std::move(*opened));
    if (!signature) {
        co_return std::unexpected(signature.error());
    }
    auto start = inventory->begin();
    if (position) {
        if ((*position)[0] != pop3::kInbox || (*position)[1] != *signature) {
            co_return std::unexpected(ProviderError::conflict());
        }
        start = inventory->upper_bound((*position)[2]);
    }
    provider::MigrationPage page;
    for (auto it = start; it != inventory->end(); ++it) {
        if (page.items.size() == kPop3PageSize) {
            page.next = pop3::encode_cursor(pop3::kInbox, *signature, page.items.back().remote_id);
            break;
        }
        page.items.push_back(RemoteRef{account_id_, it->first, std::nullopt});
    }
    co_return page;
}

provider::ProviderTask<contracts::support::Bytes> Pop3Provider::fetch_raw(RemoteRef message) {
    auto raw = co_await read_within(std::move(message), std::nullopt);
    co_return raw;
}

provider::ProviderTask<contracts::support::Bytes> Pop3Provider::read_within(
    RemoteRef message, std::optional<std::uint64_t> limit) {
    if (!is_own_message(*this, message)) {
        co_return std::unexpected(ProviderError::not_found());
    }
    auto opened = co_await pop3::open_inventoried(*this, pop3::Listing::Reuse);
    if (!opened) {
        co_return std::unexpected(opened.error());
    }
    const auto entry = opened->inventory.find(message.remote_id);
    if (entry == opened->inventory.end()) {
        keep_idle_session(std::move(*opened));
        co_return std::unexpected(ProviderError::not_found());
    }
    const pop3::InventoryEntry listed = entry->second;
    if (limit && listed.size > *limit) {
        keep_idle_session(std::move(*opened));
        co_return std::unexpected(ProviderError::too_large(*limit, listed.size));
    }
    if (listed.size > pop3::kMessageLimit) {
        keep_idle_session(std::move(*opened));
        co_return std::unexpected(ProviderError::too_large(pop3::kMessageLimit));
    }
    auto data = co_await pop3::multiline_command(
        opened->session, "RETR " + std::to_string(listed.number), pop3::kMessageLimit);
    if (!data) {
        co_return std::unexpected(data.error());
    }
    keep_idle_session(std::move(*opened));
    // A message whose last line has no line break reaches us with the CRLF the server had to
    // put before the terminating "." line; LIST counts the stored bytes without it.
    constexpr std::string_view kAddedEnd = "\r\n";
    if (data->size() == listed.size + kAddedEnd.size() && as_text(*data).ends_with(kAddedEnd)) {
        data->resize(listed.size);
    }
    if (data->size() != listed.size) {
        co_return std::unexpected(ProviderError::protocol(kSizeDiffers));
    }
    co_return std::move(*data);
}

provider::ProviderTask<provider::FetchedMessage> Pop3Provider::fetch_flags(RemoteRef message) {
    auto fetched = co_await flags_within(std::move(message), std::nullopt);
    co_return fetched;
}

provider::ProviderTask<provider::FetchedMessage> Pop3Provider::fetch_flags_within(
    RemoteRef message, std::uint64_t limit) {
    auto fetched = co_await flags_within(std::move(message), limit);
    co_return fetched;
}

provider::ProviderTask<provider::FetchedMessage> Pop3Provider::flags_within(
    RemoteRef message, std::optional<std::uint64_t> limit) {
    auto raw = co_await read_within(std::move(message), limit);
    if (!raw) {
        co_return std::unexpected(raw.error());
    }
    const auto now = now_utc();
    contracts::model::MessageMeta meta;
    meta.received_at = now;
    auto summary = mime::parse_message(*raw, inbox_of(*this), meta);
    if (!summary) {
        co_return std::unexpected(summary.error());
    }
    const auto block = header_block(as_text(*raw));
    provider::FetchedMessage fetched;
    const auto header_text = block ? std::optional<std::string_view>(*block) : std::nullopt;
    fetched.received_at = pop3::message_date(header_text, summary->header.sent_at, now);
    fetched.arrival_known = pop3::tells_arrival(header_text, summary->header.sent_at);
    fetched.raw = std::move(*raw);
    co_return fetched;
}

provider::ProviderTask<std::vector<provider::MessageHeader>> Pop3Provider::fetch_headers(
    RemoteRef folder, std::vector<RemoteRef> messages) {
    if (folder.account_id != account_id_ || folder.remote_id.empty()) {
        co_return std::unexpected(ProviderError::not_found());
    }
    if (messages.size() > kPop3HeaderRequestLimit) {
        co_return std::unexpected(ProviderError::protocol(kHeaderPageLimit));
    }
    auto opened = co_await pop3::open_inventoried(*this, pop3::Listing::Reuse);
    if (!opened) {
        co_return std::unexpected(opened.error());
    }
    Pop3Session* session = &opened->session;
    const pop3::Inventory* inventory = &opened->inventory;
    std::vector<provider::MessageHeader> headers;
    for (const auto& message : messages) {
        // A message of another account, or no longer in the maildrop, has no header.
        const auto entry = message.account_id == account_id_ ? inventory->find(message.remote_id)
                                                             : inventory->end();
        if (entry == inventory->end()) {
            continue;
        }
        auto header =
            co_await pop3::fetch_header_summary(*session, account_id_, entry->first, entry->second);
        if (!header) {
            co_return std::unexpected(header.error());
        }
        header->folder = folder;
        headers.push_back(std::move(*header));
    }
    keep_idle_session(std::move(*opened));
    co_return headers;
}

provider::ProviderTask<std::vector<std::optional<provider::ListedMessage>>>
Pop3Provider::describe_messages(std::vector<RemoteRef> messages) {
    std::vector<std::optional<provider::ListedMessage>> out(messages.size());
    for (std::size_t start = 0; start < messages.size(); start += kPop3HeaderRequestLimit) {
        const std::size_t end = std::min(messages.size(), start + kPop3HeaderRequestLimit);
        std::vector<RemoteRef> part(messages.begin() + static_cast<std::ptrdiff_t>(start),
                                    messages.begin() + static_cast<std::ptrdiff_t>(end));
        auto headers = co_await fetch_headers(inbox_of(*this), std::move(part));
        if (!headers) {
            co_return std::unexpected(headers.error());
        }
        for (const auto& header : *headers) {
            for (std::size_t i = start; i < end; ++i) {
                if (out[i] || messages[i].remote_id != header.remote.remote_id) {
                    continue;
                }
                provider::ListedMessage listed;
                listed.subject = contracts::support::shown_text(header.subject);
                if (!header.from.empty()) {
                    listed.sender = provider::listed_sender(header.from.front().name.value_or(""),
                                                            header.from.front().email);
                }
                // A time of reading names nothing.
                if (header.arrival_known) {
                    listed.received = contracts::json::format_rfc3339(header.received_at);
                }
                listed.size = header.size;
                out[i] = std::move(listed);
            }
        }
    }
    co_return out;
}

provider::ProviderTask<provider::MailDelta> Pop3Provider::sync_messages(
    RemoteRef folder, std::optional<std::string> checkpoint, contracts::model::SyncWindow window) {
    auto bound = pop3::period_bound(window, now_utc());
    if (!bound) {
        co_return std::unexpected(bound.error());
    }
    co_return co_await pop3::list_messages(*this, std::move(folder), std::move(checkpoint), *bound);
}

provider::ProviderTask<provider::MailDelta> Pop3Provider::bounded_sync(
    RemoteRef folder, std::optional<std::string> checkpoint, provider::SyncBound bound) {
    // The checkpoint keeps a 16-bit day count; a longer period is all mail in practice.
    pop3::ListingBound listing;
    listing.cutoff = bound.cutoff;
    listing.days = static_cast<std::uint16_t>(std::min<std::uint32_t>(bound.days, 65'535));
    co_return co_await pop3::list_messages(*this, std::move(folder), std::move(checkpoint),
                                           listing);
}

}  // namespace quillmere::imap

namespace quillmere::imap::pop3 {

using namespace pop3_provider_detail;

runtime::Task<Result<Pop3Session>> open_session(const Pop3Provider& provider) {
    const std::uint64_t generation = provider.settings_generation();
    auto settings = co_await provider.read_connection_settings();
    if (!settings) {
        co_return std::unexpected(sign_in_required());
    }
    if (auto refused = provider.sign_in_refusal()) {
        co_return std::unexpected(std::move(*refused));
    }
    auto session = co_await connect_within(std::move(*settings), provider.options().timeouts);
    if (!session && session.error().kind() == ProviderError::Kind::Auth) {
        // The secret itself was refused; a server that asked to wait is asked again.
        provider.refuse_sign_in(generation, session.error());
    }
    co_return session;
}

runtime::Task<Result<InventoriedSession>> open_inventoried(const Pop3Provider& provider,
                                                           Listing listing) {
    auto turn = co_await provider.session_turn();
    bool expired = false;
    if (auto kept = provider.take_idle_session(&expired)) {
        if (listing == Listing::Reuse && !expired) {
            kept->turn = std::move(turn);
            co_return std::move(*kept);
        }
        co_await quit(kept->session);
    }
    const std::uint64_t generation = provider.settings_generation();
    auto session = co_await open_session(provider);
    if (!session) {
        co_return std::unexpected(session.error());
    }
    auto inventory = co_await read_inventory(*session);
    if (!inventory) {
        co_return std::unexpected(inventory.error());
    }
    co_return InventoriedSession{std::move(*session), std::move(*inventory), generation,
                                 std::move(turn)};
}

Result<ListingBound> period_bound(contracts::model::SyncWindow window,
                                  contracts::model::Timestamp now) {
    ListingBound bound;
    if (window.is_all()) {
        return bound;
    }
    const std::uint16_t days = *window.days();
    if (days == 0) {
        return std::unexpected(
            ProviderError::protocol(contracts::model::kMailPeriodMustBePositive));
    }
    const auto back = now - std::chrono::seconds(std::int64_t{days} * 86'400);
    bound.cutoff = std::chrono::floor<std::chrono::days>(back);
    bound.days = days;
    return bound;
}

runtime::Task<Result<contracts::provider::MailDelta>> list_messages(
    const Pop3Provider& provider, contracts::identity::RemoteRef folder,
    std::optional<std::string> checkpoint_text, ListingBound bound) {
    if (folder.account_id != provider.account_id() || folder.remote_id != kInbox) {
        co_return std::unexpected(ProviderError::not_found());
    }
    std::optional<Checkpoint> checkpoint;
    if (checkpoint_text) {
        if (checkpoint_text->size() > kMaxCheckpointText) {
            co_return std::unexpected(ProviderError::conflict());
        }
        checkpoint = parse_checkpoint(*checkpoint_text);
        if (!checkpoint) {
            co_return std::unexpected(ProviderError::conflict());
        }
    }
    if (checkpoint_mismatch(checkpoint, bound)) {
        co_return std::unexpected(ProviderError::conflict());
    }
    auto opened = co_await open_inventoried(provider, Listing::Fresh);
    if (!opened) {
        co_return std::unexpected(opened.error());
    }
    Pop3Session* session = &opened->session;
    const Inventory* inventory = &opened->inventory;
    auto signature = inventory_signature(*inventory);
    if (!signature) {
        co_return std::unexpected(signature.error());
    }
    std::optional<std::string> resume;
    if (checkpoint && checkpoint->signature == *signature) {
        resume = checkpoint->after;
    }
    auto it = resume ? inventory->upper_bound(*resume) : inventory->begin();
    contracts::provider::MailDelta delta;
    std::optional<std::string> last;
    for (; it != inventory->end(); ++it) {
        auto header =
            co_await fetch_header_summary(*session, provider.account_id(), it->first, it->second);
        if (!header) {
            co_return std::unexpected(header.error());
        }
        last = it->first;
        if (bound.cutoff && header->received_at < *bound.cutoff) {
            continue;
        }
        delta.envelopes.push_back(std::move(*header));
    }
    provider.keep_idle_session(std::move(*opened));
    Checkpoint next;
    next.folder = std::string(kInbox);
    next.signature = std::move(*signature);
    next.after = last ? last : resume;
    if (bound.cutoff) {
        next.days = bound.days;
        next.cutoff = bound.cutoff;
    }
    delta.checkpoint = encode_checkpoint(next);
    co_return delta;
}

}  // namespace quillmere::imap::pop3
