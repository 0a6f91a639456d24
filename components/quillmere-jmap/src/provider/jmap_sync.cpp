#include <fmt/format.h>

#include "mail/mail_rules.hpp"
#include "provider/jmap_provider.hpp"
#include "provider/message_header.hpp"
#include "wire/sync_tokens.hpp"

namespace quillmere::jmap::provider {

// What a folder's synchronisation covers: the window written into the token, the earliest
// received time listed, and the fixed cut-off of a bounded run.
struct JmapProvider::SyncScope {
    model::SyncWindow window = model::SyncWindow::all();
    std::optional<model::Timestamp> after;
    std::optional<model::Timestamp> cutoff;
};

namespace {

constexpr std::string_view kFolderKeptChanging =
    "The folder kept changing while it was listed; try again later";
// Email/changes rounds per step; what is left is picked up by the next step.
constexpr int kChangeRounds = 10;
// Pages of ids one Email/query of a paged listing asks for.
constexpr std::uint64_t kPagesAhead = 10;

std::unexpected<ProviderError> too_many_messages(std::uint64_t bound) {
    return transport::protocol_failure(
        fmt::format("Mail folder listing exceeds {} messages", bound));
}
std::unexpected<ProviderError> too_many_bytes(std::uint64_t mebibytes) {
    return transport::protocol_failure(
        fmt::format("Mail folder listing exceeds {} MiB", mebibytes));
}

model::Timestamp whole_seconds(model::Timestamp t) {
    return std::chrono::floor<std::chrono::seconds>(t);
}

Json in_scope_filter(const std::string& mailbox, const std::optional<model::Timestamp>& after) {
    Json filter = Json::object({{"inMailbox", mailbox}});
    if (after)
        filter["after"] = mail::json_string_from_display(whole_seconds(*after));
    return filter;
}

bool in_folder(const wire::WireEmail& email, const std::string& mailbox) {
    auto in = email.mailbox_ids.find(mailbox);
    return in != email.mailbox_ids.end() && in->second;
}

bool listed(const wire::WireEmail& email, const std::string& mailbox,
            const std::optional<model::Timestamp>& after) {
    return in_folder(email, mailbox) && (!after || email.received_at >= whole_seconds(*after));
}

ProviderResult<std::string> state_of(const Json& answer, std::string_view member) {
    return transport::require_result_field(answer, member);
}

// The token `checkpoint` holds when it was written for this account, folder, window and cutoff.
std::optional<sync::Token> token_for(const std::optional<std::string>& checkpoint,
                                     const std::string& account, const std::string& folder,
                                     const model::SyncWindow& window,
                                     const std::optional<model::Timestamp>& cutoff) {
    if (!checkpoint)
        return std::nullopt;
    auto decoded = sync::decode_token(*checkpoint);
    if (!decoded || decoded->version != sync::kTokenVersion || decoded->account != account ||
        decoded->folder != folder || !(decoded->window == window) || decoded->cutoff != cutoff)
        return std::nullopt;
    return std::move(*decoded);
}

struct QueryAnswer {
    Json answer;
    std::string state;
    std::uint64_t total = 0;
    std::vector<std::string> ids;
};

// One Email/query of a folder listing; its body is counted into `bytes`, which with the total
// it claims must stay within the listing's bounds.
ProviderTask<QueryAnswer> query_listing(SessionHandle session, Json args,
                                        const JmapProviderOptions& options, std::uint64_t& bytes) {
    auto outcome = co_await transport::send_method(session, "Email/query", {}, std::move(args));
    if (!outcome.answer)
        co_return std::unexpected(outcome.answer.error());
    bytes += outcome.body_bytes;
    if (bytes > options.listing_mebibytes * 1'048'576)
        co_return too_many_bytes(options.listing_mebibytes);
    QueryAnswer out;
    out.answer = std::move(*outcome.answer);
    auto state = state_of(out.answer, "queryState");
    if (!state)
        co_return std::unexpected(state.error());
    out.state = std::move(*state);
    auto total = mail::require_inventory_total(out.answer);
    if (!total)
        co_return std::unexpected(total.error());
    if (*total > options.listing_messages)
        co_return too_many_messages(options.listing_messages);
    out.total = *total;
    auto ids = mail::result_field(out.answer, "ids");
    if (!ids)
        co_return std::unexpected(ids.error());
    out.ids = std::move(*ids);
    co_return out;
}

}  // namespace

ProviderTask<std::vector<wire::WireEmail>> JmapProvider::get_emails(
    SessionHandle session, std::vector<std::string> ids, std::uint64_t byte_budget,
    std::optional<Json> properties) {
    std::vector<wire::WireEmail> out;
    std::uint64_t bytes = 0;
    const std::size_t chunk = std::max<std::uint64_t>(1, session->limits.max_objects_in_get);
    for (std::size_t start = 0; start < ids.size(); start += chunk) {
        Json args = Json::object();
        Json wanted = Json::array();
        for (std::size_t i = start; i < std::min(ids.size(), start + chunk); ++i)
            wanted.push_back(ids[i]);
        args["ids"] = std::move(wanted);
        args["properties"] = properties ? *properties : mail::email_properties();
        auto outcome = co_await transport::send_method(session, "Email/get", {}, std::move(args));
        if (!outcome.answer)
            co_return std::unexpected(outcome.answer.error());
        bytes += outcome.body_bytes;
        if (bytes > byte_budget)
            co_return too_many_bytes(options_.listing_mebibytes);
        auto list = mail::decode_email_list(*outcome.answer);
        if (!list)
            co_return std::unexpected(list.error());
        for (auto& email : *list)
            out.push_back(std::move(email));
    }
    co_return out;
}

// The whole folder within the scope, and a token at the Email state read before the listing:
// whatever changes during the listing is reported again by the next step.
ProviderTask<cp::MailDelta> JmapProvider::list_folder(SessionHandle session, RemoteRef folder,
                                                      SyncScope scope) {
    Json state_args = Json::object();
    state_args["ids"] = Json::array();
    auto before = co_await transport::call_method(session, "Email/get", {}, std::move(state_args));
    if (!before)
        co_return std::unexpected(before.error());
    auto email_state = state_of(*before, "state");
    if (!email_state)
        co_return std::unexpected(email_state.error());

    const auto limit =
        std::min<std::uint64_t>(options_.inventory_page, session->limits.max_objects_in_get);
    std::vector<std::string> ids;
    std::string query_state;
    std::uint32_t restarts = 0;
    std::uint64_t position = 0;
    std::uint64_t bytes = 0;
    const std::uint64_t max_bytes = options_.listing_mebibytes * 1'048'576;
    while (true) {
        Json args = Json::object();
        args["filter"] = in_scope_filter(folder.remote_id, scope.after);
        args["sort"] =
            Json::array({Json::object({{"property", "receivedAt"}, {"isAscending", true}})});
        args["position"] = position;
        args["limit"] = limit;
        args["calculateTotal"] = true;
        auto queried = co_await query_listing(session, std::move(args), options_, bytes);
        if (!queried)
            co_return std::unexpected(queried.error());
        auto& page = queried->ids;
        // A folder that changes under the listing goes on from the same position (repeats are
        // dropped below), a bounded number of times.
        if (position > 0 && queried->state != query_state &&
            ++restarts > options_.inventory_restarts)
            co_return transport::protocol_failure(kFolderKeptChanging);
        query_state = std::move(queried->state);
        if (ids.size() + page.size() > options_.listing_messages)
            co_return too_many_messages(options_.listing_messages);
        for (auto& id : page)
            ids.push_back(std::move(id));
        position += page.size();
        if (position >= queried->total)
            break;
        if (page.empty())
            co_return transport::protocol_failure(kFolderKeptChanging);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (const auto& id : ids)
        if (auto checked = mail::check_remote_id(account_id_, RemoteRef{account_id_, id, {}});
            !checked)
            co_return std::unexpected(checked.error());

    auto emails = co_await get_emails(session, std::move(ids), max_bytes - bytes);
    if (!emails)
        co_return std::unexpected(emails.error());
    cp::MailDelta delta;
    for (const auto& email : *emails)
        if (listed(email, folder.remote_id, scope.after))
            delta.envelopes.push_back(header_of(email, folder, account_id_));

    sync::Token token{sync::kTokenVersion, session->account_id, folder.remote_id, scope.window,
                      scope.after,         query_state,         *email_state,     scope.cutoff};
    auto encoded = sync::encode_token(token);
    if (!encoded)
        co_return std::unexpected(encoded.error());
    delta.checkpoint = std::move(*encoded);
    co_return delta;
}

// Changed and destroyed messages as the folder's changes: a changed message still listed in
// the folder is a whole envelope, one that left it a removal.
ProviderTask<cp::MailDelta> JmapProvider::changed_emails(SessionHandle session, RemoteRef folder,
                                                         SyncScope scope,
                                                         std::set<std::string> changed,
                                                         std::set<std::string> destroyed) {
    for (const auto& id : changed)
        if (auto checked = mail::check_remote_id(account_id_, RemoteRef{account_id_, id, {}});
            !checked)
            co_return std::unexpected(checked.error());
    for (const auto& id : destroyed)
        if (auto checked = mail::check_remote_id(account_id_, RemoteRef{account_id_, id, {}});
            !checked)
            co_return std::unexpected(checked.error());

    std::vector<std::string> wanted(changed.begin(), changed.end());
    auto emails =
        co_await get_emails(session, std::move(wanted), options_.listing_mebibytes * 1'048'576);
    if (!emails)
        co_return std::unexpected(emails.error());
    cp::MailDelta delta;
    std::set<std::string> seen;
    for (const auto& email : *emails) {
        if (!changed.contains(email.id) || !seen.insert(email.id).second)
            continue;
        // A changed message is a whole envelope: it may have just moved into the folder, which
        // a state update alone would not bring to the caller.
        // One still in the folder but older than the period is left as the caller has it.
        if (listed(email, folder.remote_id, scope.after))
            delta.envelopes.push_back(header_of(email, folder, account_id_));
        else if (!in_folder(email, folder.remote_id))
            delta.removals.push_back(email.id);
    }
    // Changed and then destroyed before the read: gone as well.
    for (const auto& id : changed)
        if (!seen.contains(id))
            destroyed.insert(id);
    for (const auto& id : destroyed)
        if (!seen.contains(id))
            delta.removals.push_back(id);

    co_return delta;
}

ProviderTask<cp::MailDelta> JmapProvider::sync_folder(RemoteRef folder,
                                                      std::optional<std::string> checkpoint,
                                                      SyncScope scope) {
    if (auto checked = mail::check_remote_id(account_id_, folder); !checked)
        co_return std::unexpected(checked.error());
    auto handle = co_await session();
    if (!handle)
        co_return std::unexpected(handle.error());
    const SessionHandle s = *handle;

    // A token of another account, folder or scope, or one that does not read, is Conflict, as
    // is a state the server cannot give changes from: the caller lists the folder again and
    // compares it with what it holds, which a listing here could not do (messages destroyed
    // since the token would never be removed).
    auto token = token_for(checkpoint, s->account_id, folder.remote_id, scope.window, scope.cutoff);
    if (checkpoint && !token)
        co_return std::unexpected(ProviderError::conflict());
    if (!token) {
        auto awaited = co_await list_folder(s, folder, scope);
        co_return awaited;
    }

    std::set<std::string> changed;
    std::set<std::string> destroyed;
    std::string state = token->email;
    const auto max_changes = std::min<std::uint64_t>(500, s->limits.max_objects_in_get);
    for (int round = 0; round < kChangeRounds; ++round) {
        Json args = Json::object();
        args["sinceState"] = state;
        args["maxChanges"] = max_changes;
        auto answer = co_await transport::call_method(s, "Email/changes", {}, std::move(args));
        if (!answer) {
            co_return std::unexpected(answer.error());
        }
        auto next = state_of(*answer, "newState");
        if (!next)
            co_return std::unexpected(next.error());
        for (const auto* member : {"created", "updated"}) {
            auto ids = mail::result_field(*answer, member);
            if (!ids)
                co_return std::unexpected(ids.error());
            changed.insert(ids->begin(), ids->end());
        }
        auto gone = mail::result_field(*answer, "destroyed");
        if (!gone)
            co_return std::unexpected(gone.error());
        destroyed.insert(gone->begin(), gone->end());
        const bool more = answer->contains("hasMoreChanges") &&
                          answer->at("hasMoreChanges").is_boolean() &&
                          answer->at("hasMoreChanges").get<bool>();
        if (more && *next == state)
            co_return transport::protocol_failure("JMAP change list does not advance");
        state = *next;
        if (!more)
            break;
    }
    auto delta =
        co_await changed_emails(s, folder, scope, std::move(changed), std::move(destroyed));
    if (!delta)
        co_return std::unexpected(delta.error());

    token->email = state;
    token->after = scope.after;
    auto encoded = sync::encode_token(*token);
    if (!encoded)
        co_return std::unexpected(encoded.error());
    delta->checkpoint = std::move(*encoded);
    co_return delta;
}

ProviderTask<cp::MailDelta> JmapProvider::sync_messages(RemoteRef folder,
                                                        std::optional<std::string> checkpoint,
                                                        model::SyncWindow window) {
    auto start = model::mail_period_start(window, std::chrono::system_clock::now());
    if (!start)
        co_return std::unexpected(start.error());
    SyncScope scope{window, *start, std::nullopt};
    auto awaited = co_await sync_folder(std::move(folder), std::move(checkpoint), scope);
    co_return awaited;
}

ProviderTask<cp::MailDelta> JmapProvider::bounded_sync(RemoteRef folder,
                                                       std::optional<std::string> checkpoint,
                                                       cp::SyncBound bound) {
    if (bound.days == 0 || bound.days > 65535)
        co_return transport::protocol_failure(model::kMailPeriodMustBePositive);
    SyncScope scope{model::SyncWindow::last_days(static_cast<std::uint16_t>(bound.days)),
                    bound.cutoff, bound.cutoff};
    auto awaited = co_await sync_folder(std::move(folder), std::move(checkpoint), scope);
    co_return awaited;
}

// One page of the folder's listing, anchored at the last message of the page before: a message
// that arrives or goes while the pages are read moves no other, and what changes meanwhile is
// reported again by the step after the listing, which begins at the Email state read before it.
ProviderTask<cp::MailDeltaPage> JmapProvider::list_folder_page(
    SessionHandle session, RemoteRef folder, SyncScope scope,
    std::optional<sync::PageCursor> cursor) {
    sync::PageCursor next{.account = session->account_id,
                          .folder = folder.remote_id,
                          .window = scope.window,
                          .after = scope.after,
                          .cutoff = scope.cutoff};
    if (cursor) {
        next = std::move(*cursor);
    } else {
        Json state_args = Json::object();
        state_args["ids"] = Json::array();
        auto before =
            co_await transport::call_method(session, "Email/get", {}, std::move(state_args));
        if (!before)
            co_return std::unexpected(before.error());
        auto email_state = state_of(*before, "state");
        if (!email_state)
            co_return std::unexpected(email_state.error());
        next.email = std::move(*email_state);
    }

    const std::uint64_t limit = page_entries();
    const std::uint64_t max_bytes = options_.listing_mebibytes * 1'048'576;
    std::uint64_t query_bytes = 0;
    // The ids after the anchor, where they start in the query's results, and its totals.
    std::optional<ListedAhead> ahead;
    if (!next.anchor.empty()) {
        std::lock_guard lock(side_mutex_);
        if (listed_ahead_ && listed_ahead_->folder == folder.remote_id &&
            listed_ahead_->email == next.email && listed_ahead_->anchor == next.anchor &&
            listed_ahead_->after == scope.after)
            ahead = std::exchange(listed_ahead_, std::nullopt);
    }
    if (!ahead) {
        const std::uint64_t asked = limit * kPagesAhead;
        Json args = Json::object();
        args["filter"] = in_scope_filter(folder.remote_id, scope.after);
        args["sort"] =
            Json::array({Json::object({{"property", "receivedAt"}, {"isAscending", true}})});
        if (next.anchor.empty()) {
            args["position"] = 0;
        } else {
            args["anchor"] = next.anchor;
            args["anchorOffset"] = 1;
        }
        args["limit"] = asked;
        args["calculateTotal"] = true;
        auto queried = co_await query_listing(session, std::move(args), options_, query_bytes);
        if (!queried)
            co_return std::unexpected(queried.error());
        const Json& answer = queried->answer;
        auto& ids = queried->ids;
        std::uint64_t at = 0;
        if (auto p = answer.find("position"); p != answer.end() && p->is_number_unsigned())
            at = p->get<std::uint64_t>();
        else if (!next.anchor.empty())
            co_return transport::protocol_failure("JMAP query answer has no position");
        if (ids.size() > asked)
            co_return transport::protocol_failure("JMAP query answer exceeds its limit");
        for (const auto& id : ids)
            if (auto checked = mail::check_remote_id(account_id_, RemoteRef{account_id_, id, {}});
                !checked)
                co_return std::unexpected(checked.error());
        ahead = ListedAhead{.folder = folder.remote_id,
                            .email = next.email,
                            .anchor = next.anchor,
                            .after = scope.after,
                            .ids = std::move(ids),
                            .at = at,
                            .total = queried->total,
                            .query_state = std::move(queried->state)};
    }
    // This page's share; the rest waits for the page after it.
    const auto served =
        static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(limit, ahead->ids.size()));
    std::vector<std::string> page_ids(ahead->ids.begin(), ahead->ids.begin() + served);
    ahead->ids.erase(ahead->ids.begin(), ahead->ids.begin() + served);
    const std::uint64_t at = ahead->at;
    const bool last = at + page_ids.size() >= ahead->total;
    if (page_ids.empty() && !last)
        co_return transport::protocol_failure(kFolderKeptChanging);
    if (next.query.empty())
        next.query = ahead->query_state;
    next.position += page_ids.size();
    if (!page_ids.empty())
        next.anchor = page_ids.back();
    if (next.position > options_.listing_messages)
        co_return too_many_messages(options_.listing_messages);
    if (!last && !ahead->ids.empty()) {
        ahead->at += page_ids.size();
        ahead->anchor = next.anchor;
        std::lock_guard lock(side_mutex_);
        listed_ahead_ = std::move(ahead);
    }

    std::vector<std::string> wanted = std::move(page_ids);
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    auto emails = co_await get_emails(session, std::move(wanted), max_bytes - query_bytes);
    if (!emails)
        co_return std::unexpected(emails.error());
    cp::MailDeltaPage page;
    std::set<std::string> seen;
    for (const auto& email : *emails)
        if (listed(email, folder.remote_id, scope.after) && seen.insert(email.id).second)
            page.delta.envelopes.push_back(header_of(email, folder, account_id_));

    if (!last) {
        auto encoded = sync::encode_cursor(next);
        if (!encoded)
            co_return std::unexpected(encoded.error());
        page.next = std::move(*encoded);
        co_return page;
    }
    sync::Token token{sync::kTokenVersion, next.account, folder.remote_id, scope.window,
                      scope.after,         next.query,   next.email,       scope.cutoff};
    auto encoded = sync::encode_token(token);
    if (!encoded)
        co_return std::unexpected(encoded.error());
    page.delta.checkpoint = std::move(*encoded);
    co_return page;
}

// One Email/changes round from where the step stands; the token moves with the round that has
// no more changes after it.
ProviderTask<cp::MailDeltaPage> JmapProvider::changes_page(SessionHandle session, RemoteRef folder,
                                                           SyncScope scope, sync::Token token,
                                                           std::optional<sync::PageCursor> cursor) {
    const std::string state = cursor ? cursor->email : token.email;
    const std::uint64_t limit = page_entries();
    Json args = Json::object();
    args["sinceState"] = state;
    args["maxChanges"] = limit;
    auto answer = co_await transport::call_method(session, "Email/changes", {}, std::move(args));
    if (!answer)
        co_return std::unexpected(answer.error());
    auto reached = state_of(*answer, "newState");
    if (!reached)
        co_return std::unexpected(reached.error());
    std::set<std::string> changed;
    std::size_t entries = 0;
    for (const auto* member : {"created", "updated"}) {
        auto ids = mail::result_field(*answer, member);
        if (!ids)
            co_return std::unexpected(ids.error());
        entries += ids->size();
        changed.insert(ids->begin(), ids->end());
    }
    auto gone = mail::result_field(*answer, "destroyed");
    if (!gone)
        co_return std::unexpected(gone.error());
    entries += gone->size();
    if (entries > limit)
        co_return transport::protocol_failure("JMAP change list exceeds maxChanges");
    std::set<std::string> destroyed(gone->begin(), gone->end());
    const bool more = answer->contains("hasMoreChanges") &&
                      answer->at("hasMoreChanges").is_boolean() &&
                      answer->at("hasMoreChanges").get<bool>();
    if (more && *reached == state)
        co_return transport::protocol_failure("JMAP change list does not advance");

    auto delta =
        co_await changed_emails(session, folder, scope, std::move(changed), std::move(destroyed));
    if (!delta)
        co_return std::unexpected(delta.error());
    cp::MailDeltaPage page{.delta = std::move(*delta), .next = std::nullopt};
    if (more) {
        sync::PageCursor next{.account = token.account,
                              .folder = folder.remote_id,
                              .window = scope.window,
                              .after = scope.after,
                              .cutoff = scope.cutoff,
                              .since = token.email,
                              .email = std::move(*reached)};
        auto encoded = sync::encode_cursor(next);
        if (!encoded)
            co_return std::unexpected(encoded.error());
        page.next = std::move(*encoded);
        co_return page;
    }
    token.email = std::move(*reached);
    token.after = scope.after;
    auto encoded = sync::encode_token(token);
    if (!encoded)
        co_return std::unexpected(encoded.error());
    page.delta.checkpoint = std::move(*encoded);
    co_return page;
}

ProviderTask<cp::MailDeltaPage> JmapProvider::sync_messages_page(
    RemoteRef folder, std::optional<std::string> checkpoint, model::SyncWindow window,
    std::optional<std::string> cursor) {
    if (auto checked = mail::check_remote_id(account_id_, folder); !checked)
        co_return std::unexpected(checked.error());
    auto start = model::mail_period_start(window, std::chrono::system_clock::now());
    if (!start)
        co_return std::unexpected(start.error());
    auto handle = co_await session();
    if (!handle)
        co_return std::unexpected(handle.error());
    const SessionHandle s = *handle;

    // As for a whole step, a token of another account, folder or window is Conflict.
    auto token = token_for(checkpoint, s->account_id, folder.remote_id, window, std::nullopt);
    if (checkpoint && !token)
        co_return std::unexpected(ProviderError::conflict());

    // A cursor is taken only for the step it was written for, and the listing's period stays
    // the one its first page began (the window's start moves with the clock); any other is
    // Conflict, and the caller starts the step again.
    SyncScope scope{window, *start, std::nullopt};
    std::optional<sync::PageCursor> position;
    if (cursor) {
        auto decoded = sync::decode_cursor(*cursor);
        if (!decoded || decoded->version != sync::kTokenVersion ||
            decoded->account != s->account_id || decoded->folder != folder.remote_id ||
            decoded->window != window || decoded->cutoff ||
            decoded->since != (token ? std::optional<std::string>(token->email) : std::nullopt) ||
            (!token && decoded->anchor.empty()))
            co_return std::unexpected(ProviderError::conflict());
        scope.after = decoded->after;
        position = std::move(*decoded);
    }
    if (!token) {
        auto page = co_await list_folder_page(s, std::move(folder), scope, std::move(position));
        co_return page;
    }
    auto page =
        co_await changes_page(s, std::move(folder), scope, std::move(*token), std::move(position));
    co_return page;
}

}  // namespace quillmere::jmap::provider
