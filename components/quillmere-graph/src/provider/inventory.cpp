#include <map>
#include <set>

#include "quillmere/graph/cursor.hpp"
#include "quillmere/graph/graph_provider.hpp"
#include "quillmere/graph/lib.hpp"
#include "quillmere/graph/message_records.hpp"

namespace quillmere::graph {
namespace {

using contracts::json::Value;

constexpr std::string_view kDeltaPageSize = "odata.maxpagesize=200";

// A page of the delta round: its links end in ".../messages/delta", in whatever letter case
// the service writes them.
bool is_delta_page(const net::Url& url) {
    std::string_view path = url.path();
    auto slash = path.rfind('/');
    return slash != std::string_view::npos && lib::ascii_iequals(path.substr(slash + 1), "delta");
}

cp::ProviderResult<std::string> cursor_text(const GraphProvider& provider, const RemoteRef& folder,
                                            const net::Url& url) {
    return write_cursor(Cursor{provider.account_id(), provider.user_id(), folder.remote_id,
                               std::string(url.href())});
}

cp::ProviderResult<void> check_ids(const GraphProvider& provider,
                                   const std::vector<RemoteRef>& messages) {
    if (messages.size() > lib::kPageSize)
        return std::unexpected(lib::invalid_response_error());
    for (const auto& message : messages) {
        if (auto usable = lib::check_reference(provider, message); !usable)
            return usable;
    }
    return {};
}

bool names_id(const Value& body, const std::string& id) {
    auto found = lib::json_str_field(body, "id");
    return found && *found == id;
}

// The folder's message count as the service gives it, which bounds its listing; unknown when
// the folder or its count cannot be read (its first page then tells what the folder is).
ProviderTask<std::optional<std::uint64_t>> folder_items(GraphProvider& provider,
                                                        const RemoteRef& folder) {
    using Result = std::optional<std::uint64_t>;
    auto base = lib::endpoint_url(provider, {"me", "mailFolders", folder.remote_id});
    if (!base)
        co_return std::unexpected(std::move(base.error()));
    auto url = lib::with_query(*base, {{"$select", "totalItemCount"}});
    auto body = co_await lib::get_json(provider, std::move(url));
    if (!body) {
        const auto kind = body.error().kind();
        if (kind == cp::ProviderError::Kind::NotFound || kind == cp::ProviderError::Kind::Protocol)
            co_return Result{};
        co_return std::unexpected(std::move(body.error()));
    }
    auto count = body->is_object() ? body->find("totalItemCount") : body->end();
    if (count == body->end())
        co_return Result{};
    if (count->is_number_unsigned())
        co_return Result{count->get<std::uint64_t>()};
    if (count->is_number_integer() && count->get<std::int64_t>() >= 0)
        co_return Result{static_cast<std::uint64_t>(count->get<std::int64_t>())};
    co_return Result{};
}

}  // namespace

ProviderTask<cp::MigrationPage> GraphProvider::migration_inventory(
    RemoteRef folder, std::optional<std::string> cursor) {
    if (auto usable = lib::check_reference(*this, folder); !usable)
        co_return std::unexpected(std::move(usable.error()));
    auto messages = lib::endpoint_url(*this, {"me", "mailFolders", folder.remote_id, "messages"});
    if (!messages)
        co_return std::unexpected(std::move(messages.error()));

    net::Url page_url =
        lib::with_query(*messages, {{"$top", "200"}, {"$select", lib::kListingFields}});
    if (cursor) {
        auto trusted = trust_cursor(*this, *cursor, folder);
        if (!trusted)
            co_return std::unexpected(std::move(trusted.error()));
        page_url = std::move(*trusted);
    }
    const bool delta = is_delta_page(page_url);
    // A listing this object did not start (a fresh one, or one taken over after a restart) is
    // bounded by what the folder holds now.
    std::optional<std::uint64_t> items;
    if (!cursor || !listing_open(folder.remote_id)) {
        auto counted = co_await folder_items(*this, folder);
        if (!counted)
            co_return std::unexpected(std::move(counted.error()));
        items = *counted;
    }
    if (!listing_asks(folder.remote_id, page_url.href(), !cursor, items,
                      delta ? net::Repeats::MayComeAgain : net::Repeats::GoRound))
        co_return std::unexpected(net::listing_did_not_end());

    auto page = co_await lib::get_json(*this, page_url, delta ? kDeltaPageSize : "");
    if (!page)
        co_return std::unexpected(std::move(page.error()));
    auto value = lib::page_items(*page, lib::kPageSize);
    if (!value)
        co_return std::unexpected(std::move(value.error()));

    cp::MigrationPage out;
    out.items.reserve((*value)->size());
    // Every id the page names, those that left included: the delta round may name a message
    // twice, but pages naming only messages met before in a row end it.
    std::vector<std::string> ids;
    ids.reserve((*value)->size());
    for (const Value& element : **value) {
        auto ref = lib::read_message_ref(*this, element);
        if (!ref)
            co_return std::unexpected(std::move(ref.error()));
        ids.push_back(ref->remote_id);
        // The delta round also names messages that left the folder meanwhile.
        if (delta && element.contains("@removed")) {
            ++out.departures;
            continue;
        }
        out.items.push_back(std::move(*ref));
        out.identities.push_back(lib::listed_identity_of(element));
    }

    auto next = lib::page_link(*this, *page, "@odata.nextLink");
    if (!next)
        co_return std::unexpected(std::move(next.error()));
    // The last page of a listing of several is followed by the delta round over the folder.
    const bool round_follows = !*next && !delta && cursor;
    if (!listing_took(folder.remote_id, page_url.href(), (*value)->size(), ids,
                      *next || round_follows, round_follows))
        co_return std::unexpected(net::listing_did_not_end());
    if (*next) {
        const net::Url& link = **next;
        auto text = cursor_text(*this, folder, link);
        if (!text)
            co_return std::unexpected(std::move(text.error()));
        out.next = std::move(*text);
        co_return out;
    }
    if (delta) {
        // The round's delta link: from it the next round names only what changed since.
        auto link = lib::page_link(*this, *page, "@odata.deltaLink");
        if (!link || !*link)
            co_return std::unexpected(lib::invalid_response_error());
        auto text = cursor_text(*this, folder, **link);
        if (!text)
            co_return std::unexpected(std::move(text.error()));
        out.changes = std::move(*text);
        co_return out;
    }
    // The last page of a listing of several: messages that left the folder between two pages
    // shifted the rest, so one that stayed may be missing. The delta round lists them all.
    if (cursor) {
        auto round =
            lib::endpoint_url(*this, {"me", "mailFolders", folder.remote_id, "messages", "delta"});
        if (!round)
            co_return std::unexpected(std::move(round.error()));
        auto text =
            cursor_text(*this, folder, lib::with_query(*round, {{"$select", lib::kListingFields}}));
        if (!text)
            co_return std::unexpected(std::move(text.error()));
        out.next = std::move(*text);
    }
    co_return out;
}

// One delta round over the folder, every page of it; the checkpoint is the round's delta link
// in a Cursor. The synchronisation window is not sent: a folder's delta has no date bound
// after its first round, so the whole folder is kept in step.
ProviderTask<cp::MailDelta> GraphProvider::sync_messages(RemoteRef folder,
                                                         std::optional<std::string> checkpoint,
                                                         model::SyncWindow) {
    if (!full_access_)
        co_return std::unexpected(cp::ProviderError::unsupported(kReadOnlySource));
    if (auto usable = lib::check_reference(*this, folder); !usable)
        co_return std::unexpected(std::move(usable.error()));
    std::optional<net::Url> next;
    if (checkpoint) {
        auto trusted = trust_cursor(*this, *checkpoint, folder);
        if (!trusted)
            co_return std::unexpected(std::move(trusted.error()));
        next = std::move(*trusted);
    } else {
        auto round =
            lib::endpoint_url(*this, {"me", "mailFolders", folder.remote_id, "messages", "delta"});
        if (!round)
            co_return std::unexpected(std::move(round.error()));
        next = lib::with_query(*round, {{"$select", lib::kMessageFields}});
    }

    // Later entries of a round win: a message is named once in the answer.
    std::map<std::string, std::optional<cp::MessageHeader>> seen;
    std::vector<std::string> order;
    auto take = [&](Value& page) -> cp::ProviderResult<std::vector<std::string>> {
        std::vector<std::string> ids;
        for (const Value& element : page["value"]) {
            auto ref = lib::read_message_ref(*this, element);
            if (!ref || ref->remote_id.size() > lib::kRemoteIdLimit)
                return std::unexpected(lib::invalid_response_error());
            ids.push_back(ref->remote_id);
            std::optional<cp::MessageHeader> header;
            if (!element.contains("@removed")) {
                auto message = lib::read_message(*this, folder, element);
                if (!message && message.error().kind() != cp::ProviderError::Kind::Conflict)
                    return std::unexpected(std::move(message.error()));
                // A message reported in another folder has left this one.
                if (message)
                    header = lib::to_header(std::move(*message));
            }
            if (!seen.contains(ref->remote_id))
                order.push_back(ref->remote_id);
            seen[ref->remote_id] = std::move(header);
        }
        return ids;
    };
    auto last = co_await lib::follow_pages(*this, std::move(*next), kDeltaPageSize, true, take);
    if (!last)
        co_return std::unexpected(std::move(last.error()));

    cp::MailDelta delta;
    for (const auto& id : order) {
        auto& header = seen[id];
        if (header)
            delta.envelopes.push_back(std::move(*header));
        else
            delta.removals.push_back(id);
    }
    auto text = cursor_text(*this, folder, **last);
    if (!text)
        co_return std::unexpected(std::move(text.error()));
    delta.checkpoint = std::move(*text);
    co_return delta;
}

// A read, so a read-only source answers it too: the migration engine places and adopts its
// messages by their headers.
ProviderTask<std::vector<cp::MessageHeader>> GraphProvider::fetch_headers(
    RemoteRef folder, std::vector<RemoteRef> messages) {
    if (auto usable = lib::check_reference(*this, folder); !usable)
        co_return std::unexpected(std::move(usable.error()));
    if (auto usable = check_ids(*this, messages); !usable)
        co_return std::unexpected(std::move(usable.error()));
    std::vector<cp::MessageHeader> out;
    for (const auto& message : messages) {
        auto body = co_await lib::get_message(*this, message.remote_id, lib::kMessageFields);
        if (!body) {
            if (body.error().kind() == cp::ProviderError::Kind::NotFound)
                continue;
            co_return std::unexpected(std::move(body.error()));
        }
        auto parent = lib::json_str_field(*body, "parentFolderId");
        if (!parent || *parent != folder.remote_id)
            continue;  // the message has left the folder
        if (!names_id(*body, message.remote_id))
            co_return std::unexpected(lib::invalid_response_error());
        auto read = lib::read_message(*this, folder, *body);
        if (!read)
            co_return std::unexpected(std::move(read.error()));
        out.push_back(lib::to_header(std::move(*read)));
    }
    co_return out;
}

// A read too: the engine follows a message that left the folder that listed it by where this
// says it is now, and a migration source is signed in read-only.
ProviderTask<std::optional<cp::ReconcileAnswer>> GraphProvider::reconcile_messages(
    cp::ReconcileRequest request) {
    if (request.messages.size() > lib::kPageSize)
        co_return std::unexpected(lib::invalid_response_error());
    std::set<std::string> distinct;
    for (const auto& message : request.messages) {
        if (auto usable = lib::check_reference(*this, message.remote); !usable)
            co_return std::unexpected(std::move(usable.error()));
        if (!distinct.insert(message.remote.remote_id).second)
            co_return std::unexpected(lib::invalid_response_error());
    }
    for (const auto& folder : request.folders) {
        if (auto usable = lib::check_reference(*this, folder); !usable)
            co_return std::unexpected(std::move(usable.error()));
    }
    cp::ReconcileAnswer answer;
    for (const auto& message : request.messages) {
        cp::MessageLocation location{message.remote, {}};
        auto body = co_await lib::get_message(*this, message.remote.remote_id, lib::kMessageFields);
        if (!body) {
            if (body.error().kind() != cp::ProviderError::Kind::NotFound)
                co_return std::unexpected(std::move(body.error()));
            answer.messages.push_back(std::move(location));
            continue;
        }
        if (!names_id(*body, message.remote.remote_id))
            co_return std::unexpected(lib::invalid_response_error());
        auto parent = lib::json_str_field(*body, "parentFolderId");
        const RemoteRef* holder = nullptr;
        for (const auto& folder : request.folders) {
            if (parent && folder.remote_id == *parent) {
                holder = &folder;
                break;
            }
        }
        if (holder == nullptr)
            co_return std::unexpected(cp::ProviderError::conflict());
        auto read = lib::read_message(*this, *holder, *body);
        if (!read)
            co_return std::unexpected(std::move(read.error()));
        location.now_in.push_back(std::move(read->remote));
        answer.messages.push_back(std::move(location));
    }
    co_return answer;
}

}  // namespace quillmere::graph
