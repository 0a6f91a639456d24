#include "provider/jmap_provider.hpp"

#include <fmt/format.h>

#include <array>

#include "mail/fingerprint.hpp"
#include "mail/mailboxes.hpp"
#include "quillmere/contracts/json/value.hpp"
#include "transport/errors.hpp"
#include "wire/text_checks.hpp"

namespace quillmere::jmap {

contracts::provider::ProviderHandle make_jmap_provider(
    contracts::identity::LocalId account_id,
    std::shared_ptr<const contracts::support::AccountSettings> settings,
    JmapProviderOptions options) {
    return std::make_shared<provider::JmapProvider>(account_id, std::move(settings), options);
}

}  // namespace quillmere::jmap

namespace quillmere::jmap::provider {

namespace {

// Failures that pass by themselves; a reconnect that failed for one of them is not a sign-in
// request.
bool is_passing(const ProviderError& error) {
    return error.kind() == ProviderError::Kind::Network ||
           error.kind() == ProviderError::Kind::Throttled;
}

// A folder the server will not create or rename, with its own reason. The SetError is about
// that one mailbox, in an answer the account gave: a name or place it refuses
// ("invalidProperties", "forbidden", and the "serverFail" some servers give a name they cannot
// hold) is refused the same way at every attempt, so it is no sign-in request and no wait. A
// failure of the whole method, or no answer at all, never reaches here and may pass.
ProviderError folder_refusal(const Json& set_error) {
    std::string reason;
    if (set_error.is_object()) {
        if (auto type = set_error.find("type"); type != set_error.end() && type->is_string())
            reason = type->get<std::string>();
        if (auto text = set_error.find("description"); text != set_error.end() && text->is_string())
            reason += (reason.empty() ? "" : ": ") + text->get<std::string>();
    }
    auto mapped = transport::map_method_error(set_error);
    if (reason.empty())
        return mapped;
    reason = wire::truncate_chars(reason, 200);
    switch (mapped.kind()) {
        case ProviderError::Kind::Network:
        case ProviderError::Kind::Auth:
        case ProviderError::Kind::Protocol:
            return ProviderError::protocol("Server refused the folder (" + reason + ")");
        default:
            return mapped;
    }
}

// The SetError of `id` in the answer's `failures` member, if it names one.
const Json* set_error_of(const Json& answer, std::string_view failures, const std::string& id) {
    if (!answer.is_object())
        return nullptr;
    auto refused = answer.find(std::string(failures));
    if (refused == answer.end() || !refused->is_object() || !refused->contains(id))
        return nullptr;
    return &refused->at(id);
}

// A name longer than the session says the server holds is refused before it is sent.
ProviderResult<void> check_name_size(const transport::ServerLimits& limits, std::string_view name) {
    if (limits.max_size_mailbox_name && name.size() > *limits.max_size_mailbox_name)
        return transport::protocol_failure(
            fmt::format("Server refused the folder (its names hold at most {} bytes)",
                        *limits.max_size_mailbox_name));
    return {};
}

}  // namespace

JmapProvider::JmapProvider(LocalId account_id,
                           std::shared_ptr<const support::AccountSettings> settings,
                           JmapProviderOptions options)
    : account_id_(account_id),
      settings_(std::move(settings)),
      options_(options),
      received_bytes_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

runtime::BlockingPool& JmapProvider::blocking() {
    return options_.blocking != nullptr ? *options_.blocking : mail::default_fingerprint_pool();
}

// Lock order: the write lock before the state lock; the state lock is held only to copy or
// replace the session handle, never across a request.
ProviderTask<SessionHandle> JmapProvider::session() {
    SessionHandle handle;
    {
        auto guard = co_await state_lock_.read();
        handle = session_;
    }
    if (handle)
        co_return handle;
    std::lock_guard lock(side_mutex_);
    if (last_connect_error_)
        co_return std::unexpected(*last_connect_error_);
    co_return std::unexpected(ProviderError::auth(cp::AuthKind::SignInRequired));
}

ProviderTask<SessionHandle> JmapProvider::writable_session() {
    auto handle = co_await session();
    if (!handle)
        co_return handle;
    if ((*handle)->read_only)
        co_return std::unexpected(ProviderError::auth(cp::AuthKind::PermissionDenied));
    co_return handle;
}

runtime::Task<runtime::MutexGuard> JmapProvider::lock_writes() {
    auto awaited = co_await write_lock_.lock();
    co_return awaited;
}

runtime::Task<runtime::WriteGuard> JmapProvider::write_state() {
    auto awaited = co_await state_lock_.write();
    co_return awaited;
}

std::optional<std::uint64_t> JmapProvider::transfer_counter() const {
    return received_bytes_->load(std::memory_order_relaxed);
}

runtime::Task<std::optional<std::string>> JmapProvider::server_host() {
    auto handle = co_await session();
    if (!handle)
        co_return std::nullopt;
    const auto host = (*handle)->api_url.host();
    if (host.empty())
        co_return std::nullopt;
    co_return std::string(host);
}

ProviderTask<cp::ConnectionInfo> JmapProvider::connect(support::Credentials credentials,
                                                       support::AccountSettings settings) {
    if (credentials.kind() == support::Credentials::Kind::None)
        co_return std::unexpected(ProviderError::auth(cp::AuthKind::SignInRequired));
    std::string session_url;
    const std::map<std::string, std::string>* sources[2] = {
        &settings.endpoints, settings_ ? &settings_->endpoints : nullptr};
    for (const auto* endpoints : sources) {
        if (endpoints == nullptr || !session_url.empty())
            continue;
        if (auto url = endpoints->find(std::string(support::endpoint::kJmapSessionUrl));
            url != endpoints->end())
            session_url = url->second;
    }
    if (session_url.empty())
        co_return transport::protocol_failure("JMAP session URL is missing");

    auto writes = co_await lock_writes();
    {
        auto state = co_await write_state();
        session_.reset();
    }
    // Named locals: temporaries of a full expression around co_await are not safe here.
    auto executor = co_await boost::asio::this_coro::executor;
    net::HttpClientOptions http_options;
    http_options.user_agent = "Tarvexo-Vadudozid-Migration/1.0";
    std::shared_ptr<net::HttpClient> http;
    {
        std::lock_guard lock(side_mutex_);
        if (!http_)
            http_ = std::make_shared<net::HttpClient>(executor, http_options);
        http = http_;
    }
    auto fail = [this](ProviderError error) {
        std::lock_guard lock(side_mutex_);
        if (is_passing(error))
            last_connect_error_ = error;
        else
            last_connect_error_.reset();
        return std::unexpected(std::move(error));
    };

    transport::TransportOptions transport_options{
        options_.connect_timeout, options_.call_timeout, options_.transfer_timeout,
        options_.event_wait,      options_.refusal_wait, options_.longest_refusal_wait};
    auto fetched = co_await transport::fetch_session(http, session_url, std::move(credentials),
                                                     transport_options, received_bytes_);
    if (!fetched)
        co_return fail(fetched.error());
    auto identities = co_await mail::load_identities(*fetched);
    if (!identities)
        co_return fail(identities.error());
    auto session = std::make_shared<transport::JmapSession>(**fetched);
    session->identities = std::move(*identities);
    // Address books and task lists live on the DAV side of the same origin. Discovered whatever
    // capabilities the session lists (servers name their contacts capability differently); a
    // server without DAV simply offers neither. What discovery finds on another server is kept
    // to be named; the rest is offered.
    address_books_found_ = false;
    task_lists_found_ = false;
    {
        SessionHandle handle = session;
        collaboration::DavElsewhere elsewhere;
        auto found = co_await collaboration::discover_dav_collections(
            collaboration::dav_connection(*handle), &elsewhere);
        if (found) {
            for (const auto& c : *found) {
                if (c.is_address_book)
                    address_books_found_ = true;
                if (c.is_task_list)
                    task_lists_found_ = true;
            }
            keep_dav_collections(handle, *found, std::move(elsewhere));
        }
    }

    cp::ConnectionInfo info;
    for (const auto& identity : session->identities)
        info.identities.push_back(model::Identity{identity.name, identity.email,
                                                  identity.html_signature, identity.text_signature,
                                                  std::nullopt, false});
    if (!info.identities.empty())
        info.identities.front().is_default = true;
    {
        auto state = co_await write_state();
        session_ = session;
    }
    {
        std::lock_guard lock(side_mutex_);
        last_connect_error_.reset();
    }
    info.capabilities = co_await capabilities();
    co_return info;
}

runtime::Task<void> JmapProvider::end_sessions() {
    auto handle = co_await session();
    if (handle)
        (*handle)->hold->end_attempt();
}

runtime::Task<cp::CapabilitySet> JmapProvider::capabilities() {
    cp::CapabilitySet caps;
    auto handle = co_await session();
    if (!handle)
        co_return caps;
    const auto& s = **handle;
    caps.mail = true;
    caps.mail_import = !s.read_only;
    caps.mail_push = true;
    caps.server_threads = true;
    caps.server_search = true;
    caps.arbitrary_keywords = true;
    caps.max_message_size = s.limits.max_size_upload;
    if (s.limits.max_keywords_per_email)
        caps.keyword_limit = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(*s.limits.max_keywords_per_email, UINT32_MAX));
    caps.folder_hierarchy = true;
    caps.multi_folder_message = true;
    caps.move_within_account = !s.read_only;
    caps.drafts_on_server = !s.read_only;
    caps.sent_on_server = transport::has_capability(s, transport::kSubmissionCapability);
    caps.calendar = transport::has_capability(s, transport::kCalendarsCapability);
    caps.contacts = address_books_found_;
    caps.tasks = task_lists_found_;
    co_return caps;
}

runtime::Task<std::optional<std::size_t>> JmapProvider::folders_per_message() {
    auto handle = co_await session();
    if (!handle || !(*handle)->limits.max_mailboxes_per_email)
        co_return std::nullopt;
    co_return static_cast<std::size_t>(*(*handle)->limits.max_mailboxes_per_email);
}

ProviderTask<std::optional<std::string>> JmapProvider::mailbox_identity() {
    auto handle = co_await session();
    if (!handle)
        co_return std::unexpected(handle.error());
    const auto& s = **handle;
    if (s.account_id.empty())
        co_return transport::protocol_failure("Invalid migration mailbox identity");
    co_return contracts::json::to_text(Json::array({s.api_url.origin(), s.account_id}));
}

ProviderTask<std::vector<support::RemoteFolder>> JmapProvider::list_folders() {
    auto handle = co_await session();
    if (!handle)
        co_return std::unexpected(handle.error());
    auto awaited = co_await mail::list_mailboxes(*handle, account_id_);
    co_return awaited;
}

ProviderTask<support::RemoteFolder> JmapProvider::create_folder(std::optional<RemoteRef> parent,
                                                                std::string name) {
    if (auto valid = mail::validate_folder_name(name); !valid)
        co_return std::unexpected(valid.error());
    if (parent)
        if (auto checked = mail::check_remote_id(account_id_, *parent); !checked)
            co_return std::unexpected(checked.error());
    auto handle = co_await writable_session();
    if (!handle)
        co_return std::unexpected(handle.error());
    if (auto fits = check_name_size((*handle)->limits, name); !fits)
        co_return std::unexpected(fits.error());
    Json create = Json::object();
    create["name"] = name;
    create["parentId"] = parent ? Json(parent->remote_id) : Json(nullptr);
    Json args = Json::object();
    args["create"] = Json::object({{"qm", std::move(create)}});
    auto answer = co_await transport::call_method(*handle, "Mailbox/set", {}, std::move(args),
                                                  transport::CallMark::Creates);
    if (!answer)
        co_return std::unexpected(answer.error());
    if (const Json* refused = set_error_of(*answer, "notCreated", "qm"))
        co_return std::unexpected(folder_refusal(*refused));
    if (auto ok = transport::check_set_result(*answer, "created", "notCreated", "qm", false); !ok)
        co_return std::unexpected(ok.error());
    auto id = transport::require_result_field(answer->at("created").at("qm"), "id");
    if (!id)
        co_return std::unexpected(id.error());
    auto folders = co_await mail::list_mailboxes(*handle, account_id_);
    if (!folders)
        co_return std::unexpected(folders.error());
    for (auto& folder : *folders)
        if (folder.remote.remote_id == *id)
            co_return std::move(folder);
    co_return std::unexpected(ProviderError::not_found());
}

ProviderTask<void> JmapProvider::rename_folder(RemoteRef folder, std::string new_name) {
    if (auto checked = mail::check_remote_id(account_id_, folder); !checked)
        co_return checked;
    if (auto valid = mail::validate_folder_name(new_name); !valid)
        co_return valid;
    auto handle = co_await writable_session();
    if (!handle)
        co_return std::unexpected(handle.error());
    if (auto fits = check_name_size((*handle)->limits, new_name); !fits)
        co_return fits;
    Json args = Json::object();
    args["update"] = Json::object({{folder.remote_id, Json::object({{"name", new_name}})}});
    auto answer = co_await transport::call_method(*handle, "Mailbox/set", {}, std::move(args));
    if (!answer)
        co_return std::unexpected(answer.error());
    if (const Json* refused = set_error_of(*answer, "notUpdated", folder.remote_id);
        refused != nullptr && refused->value("type", "") != "notFound")
        co_return std::unexpected(folder_refusal(*refused));
    co_return transport::check_set_result(*answer, "updated", "notUpdated", folder.remote_id,
                                          false);
}

ProviderTask<void> JmapProvider::delete_folder(RemoteRef folder) {
    if (auto checked = mail::check_remote_id(account_id_, folder); !checked)
        co_return checked;
    auto handle = co_await writable_session();
    if (!handle)
        co_return std::unexpected(handle.error());
    Json args = Json::object();
    args["destroy"] = Json::array({folder.remote_id});
    // The server refuses a folder that still holds messages rather than deleting them.
    args["onDestroyRemoveEmails"] = false;
    auto answer = co_await transport::call_method(*handle, "Mailbox/set", {}, std::move(args));
    if (!answer)
        co_return std::unexpected(answer.error());
    co_return transport::check_set_result(*answer, "destroyed", "notDestroyed", folder.remote_id,
                                          true);
}

namespace {

// Rounds of Email/changes one read from a changes cursor takes before it lists the mailbox
// whole instead: a mailbox that changes that much is read faster from its first page.
constexpr int kInventoryChangeRounds = 10;
constexpr std::array<std::string_view, 2> kChangedPaths = {"/created", "/updated"};

// What changed in one mailbox since an Email state: the ids now in it among those created or
// updated, in the server's order, and how many may have left it (the destroyed ones, and the
// updated ones now elsewhere: whether they were in it before is not told, so a message moved
// out is never missed, at the cost of counting some that were never there).
struct InventoryChangesRead {
    std::vector<std::string> ids;
    std::size_t departures = 0;
    std::string state;
};

// The `properties` of an Email/get that reads one property.
Json only_property(std::string_view name) {
    Json out = Json::array();
    out.push_back(std::string(name));
    return out;
}

// Each id of an Email/get answer's list, and whether it is in `mailbox`.
ProviderResult<void> read_memberships_of(const Json& answer, const std::string& mailbox,
                                         std::map<std::string, bool>& inside) {
    auto list = answer.find("list");
    if (list == answer.end() || !list->is_array())
        return transport::protocol_failure("Malformed JMAP method response");
    for (const auto& email : *list) {
        if (!email.is_object() || !email.contains("id") || !email["id"].is_string())
            return transport::protocol_failure("Malformed JMAP method response");
        const auto boxes = email.find("mailboxIds");
        const bool in = boxes != email.end() && boxes->is_object() && boxes->contains(mailbox) &&
                        (*boxes)[mailbox].is_boolean() && (*boxes)[mailbox].get<bool>();
        inside[email["id"].get<std::string>()] = in;
    }
    return {};
}

// One round's Email/changes; with `along` the Email/get of the memberships of what it names
// created and updated, by reference.
std::vector<transport::MethodCall> changes_request(const std::string& state,
                                                   std::uint64_t max_changes, bool along) {
    std::vector<transport::MethodCall> calls;
    Json args = Json::object();
    args["sinceState"] = state;
    args["maxChanges"] = max_changes;
    calls.push_back(transport::MethodCall{"Email/changes", std::move(args)});
    for (const std::string_view path : kChangedPaths) {
        if (!along)
            break;
        Json get = Json::object();
        get["#ids"] = Json::object(
            {{"resultOf", "qm0"}, {"name", "Email/changes"}, {"path", std::string(path)}});
        get["properties"] = only_property("mailboxIds");
        calls.push_back(transport::MethodCall{"Email/get", std::move(get)});
    }
    return calls;
}

Json memberships_request(const std::vector<std::string>& ids) {
    Json get = Json::object();
    get["ids"] = mail::json_string_array(ids);
    get["properties"] = only_property("mailboxIds");
    return get;
}

// Nothing when the server keeps no changes from `state` (cannotCalculateChanges and the other
// refused states) or they take more than kInventoryChangeRounds rounds.
ProviderTask<std::optional<InventoryChangesRead>> read_inventory_changes(
    SessionHandle session, const std::string& mailbox, std::string state,
    std::uint64_t max_changes) {
    using Read = std::optional<InventoryChangesRead>;
    InventoryChangesRead out;
    std::set<std::string> kept;
    // The memberships in the same request, by reference to the change list, where it may hold
    // three calls.
    const bool along = session->limits.max_calls_in_request >= 3;
    for (int round = 0; round < kInventoryChangeRounds; ++round) {
        auto calls = changes_request(state, max_changes, along);
        auto sent = co_await transport::send_methods(session, std::move(calls), {});
        if (!sent.response)
            co_return std::unexpected(std::move(sent.response.error()));
        auto changes =
            transport::method_outcome(*sent.response, "Email/changes", session->account_id, 0);
        if (!changes.answer) {
            if (changes.answer.error().kind() == ProviderError::Kind::Conflict)
                co_return Read();
            co_return std::unexpected(std::move(changes.answer.error()));
        }
        auto reached = transport::require_result_field(*changes.answer, "newState");
        if (!reached)
            co_return std::unexpected(reached.error());
        auto created = mail::result_field(*changes.answer, "created");
        auto updated = mail::result_field(*changes.answer, "updated");
        auto destroyed = mail::result_field(*changes.answer, "destroyed");
        if (!created || !updated || !destroyed)
            co_return std::unexpected((!created   ? created
                                       : !updated ? updated
                                                  : destroyed)
                                          .error());
        if (created->size() + updated->size() + destroyed->size() > max_changes)
            co_return transport::protocol_failure("JMAP change list exceeds maxChanges");
        std::map<std::string, bool> inside;
        if (along) {
            for (std::size_t at = 1; at <= 2; ++at) {
                auto got =
                    transport::method_outcome(*sent.response, "Email/get", session->account_id, at);
                if (!got.answer)
                    co_return std::unexpected(std::move(got.answer.error()));
                if (auto read = read_memberships_of(*got.answer, mailbox, inside); !read)
                    co_return std::unexpected(read.error());
            }
        } else if (!created->empty() || !updated->empty()) {
            std::vector<std::string> ids = *created;
            ids.insert(ids.end(), updated->begin(), updated->end());
            auto got =
                co_await transport::call_method(session, "Email/get", {}, memberships_request(ids));
            if (!got)
                co_return std::unexpected(std::move(got.error()));
            if (auto read = read_memberships_of(*got, mailbox, inside); !read)
                co_return std::unexpected(read.error());
        }
        const std::array<const std::vector<std::string>*, 2> lists = {&*created, &*updated};
        for (const auto* changed : lists) {
            for (const auto& id : *changed) {
                const auto found = inside.find(id);
                if (found != inside.end() && found->second) {
                    if (kept.insert(id).second)
                        out.ids.push_back(id);
                } else if (changed == lists[1] || found == inside.end()) {
                    ++out.departures;  // elsewhere now, or gone since
                }
            }
        }
        out.departures += destroyed->size();
        const bool more = changes.answer->contains("hasMoreChanges") &&
                          changes.answer->at("hasMoreChanges").is_boolean() &&
                          changes.answer->at("hasMoreChanges").get<bool>();
        if (more && *reached == state)
            co_return transport::protocol_failure("JMAP change list does not advance");
        state = std::move(*reached);
        if (!more) {
            out.state = std::move(state);
            co_return Read(std::move(out));
        }
    }
    co_return Read();
}

}  // namespace

ProviderTask<cp::MigrationPage> JmapProvider::migration_inventory(
    RemoteRef folder, std::optional<std::string> cursor) {
    if (auto checked = mail::check_remote_id(account_id_, folder); !checked)
        co_return std::unexpected(checked.error());
    std::uint64_t position = 0;
    std::optional<std::string> expected_state;
    // Read from a changes cursor but listed whole: what left is not told, so it may be anything.
    std::size_t departures = 0;
    if (auto since = cursor ? mail::decode_inventory_changes(*cursor) : std::nullopt) {
        if (since->mailbox_id != folder.remote_id)
            co_return transport::protocol_failure("Invalid migration cursor");
        auto handle = co_await session();
        if (!handle)
            co_return std::unexpected(handle.error());
        const auto max_changes = std::max<std::uint64_t>(
            1,
            std::min<std::uint64_t>(options_.inventory_page, (*handle)->limits.max_objects_in_get));
        auto read = co_await read_inventory_changes(*handle, folder.remote_id,
                                                    std::move(since->email_state), max_changes);
        if (!read)
            co_return std::unexpected(read.error());
        if (*read) {
            cp::MigrationPage page;
            page.items = mail::collect_id_entries((*read)->ids, account_id_);
            page.departures = (*read)->departures;
            page.changes = mail::encode_inventory_changes({folder.remote_id, (*read)->state});
            co_return page;
        }
        departures = 1;
        cursor.reset();
    }
    if (cursor) {
        auto decoded = mail::decode_inventory_cursor(*cursor);
        if (!decoded)
            co_return std::unexpected(decoded.error());
        if (decoded->mailbox_id != folder.remote_id)
            co_return transport::protocol_failure("Invalid migration cursor");
        position = decoded->position;
        expected_state = decoded->query_state;
    }
    const std::string asked = cursor.value_or("");
    const net::PageBounds bounds{.elements = options_.listing_messages};
    {
        std::lock_guard lock(side_mutex_);
        if (!cursor)
            inventory_trails_.erase(folder.remote_id);
        if (!inventory_trails_.try_emplace(folder.remote_id, bounds, net::Repeats::MayComeAgain)
                 .first->second.may_ask(asked))
            co_return std::unexpected(net::listing_did_not_end());
    }
    auto handle = co_await session();
    if (!handle)
        co_return std::unexpected(handle.error());
    const auto limit =
        std::min<std::uint64_t>(options_.inventory_page, (*handle)->limits.max_objects_in_get);
    Json args = Json::object();
    args["filter"] = Json::object({{"inMailbox", folder.remote_id}});
    args["sort"] = Json::array({Json::object({{"property", "receivedAt"}, {"isAscending", true}})});
    args["position"] = position;
    args["limit"] = limit;
    args["calculateTotal"] = true;
    // The account's Email state, taken before the query sees the mailbox: what changes after
    // it is what Email/changes names from the last page's state on.
    Json state_args = Json::object({{"ids", Json::array()}, {"properties", only_property("id")}});
    std::vector<transport::MethodCall> calls;
    std::optional<Json> before;
    const bool along = (*handle)->limits.max_calls_in_request >= 2;
    if (along) {
        calls.push_back(transport::MethodCall{"Email/get", std::move(state_args)});
    } else {
        auto got = co_await transport::call_method(*handle, "Email/get", {}, std::move(state_args));
        if (!got)
            co_return std::unexpected(got.error());
        before = std::move(*got);
    }
    calls.push_back(transport::MethodCall{"Email/query", std::move(args)});
    // What names each listed message, by reference to the query where the request holds a
    // third call, else asked after it.
    const bool named_along = (*handle)->limits.max_calls_in_request >= 3;
    if (named_along) {
        Json get = Json::object();
        get["#ids"] =
            Json::object({{"resultOf", "qm1"}, {"name", "Email/query"}, {"path", "/ids"}});
        get["properties"] = mail::listed_properties();
        calls.push_back(transport::MethodCall{"Email/get", std::move(get)});
    }
    auto sent = co_await transport::send_methods(*handle, std::move(calls), {});
    if (!sent.response)
        co_return std::unexpected(std::move(sent.response.error()));
    auto answer = transport::method_outcome(*sent.response, "Email/query", (*handle)->account_id,
                                            along ? 1 : 0)
                      .answer;
    if (!answer)
        co_return std::unexpected(answer.error());
    if (along) {
        auto got =
            transport::method_outcome(*sent.response, "Email/get", (*handle)->account_id, 0).answer;
        if (!got)
            co_return std::unexpected(got.error());
        before = std::move(*got);
    }
    auto email_state = transport::require_result_field(*before, "state");
    if (!email_state)
        co_return std::unexpected(email_state.error());
    auto state = transport::require_result_field(*answer, "queryState");
    if (!state)
        co_return std::unexpected(state.error());
    auto total = mail::require_inventory_total(*answer);
    if (!total)
        co_return std::unexpected(total.error());
    auto ids = mail::result_field(*answer, "ids");
    if (!ids)
        co_return std::unexpected(ids.error());
    for (const auto& id : *ids)
        if (auto checked = mail::check_remote_id(account_id_, RemoteRef{account_id_, id, {}});
            !checked)
            co_return std::unexpected(checked.error());

    // A busy folder changes its query state between pages. The listing goes on from the same
    // position (the engine keeps items by id, so a repeat is harmless), but only a bounded number
    // of times: a folder that never settles fails instead of paging forever.
    {
        std::lock_guard lock(side_mutex_);
        auto& restarts = inventory_restarts_[folder.remote_id];
        if (!cursor)
            restarts = 0;
        else if (expected_state && *expected_state != *state &&
                 ++restarts > options_.inventory_restarts)
            co_return transport::protocol_failure(
                "The folder kept changing while it was listed; try again later");
    }
    const std::uint64_t next = position + ids->size();
    if (ids->empty() && next < *total)
        co_return transport::protocol_failure(
            "The folder kept changing while it was listed; try again later");
    {
        // Positions only grow, so the bounds and a page naming the very ids of the one before
        // (a server that pays no heed to the position) end a listing that does not.
        std::lock_guard lock(side_mutex_);
        auto& trail =
            inventory_trails_.try_emplace(folder.remote_id, bounds, net::Repeats::MayComeAgain)
                .first->second;
        const bool more = next < *total;
        const bool kept = trail.ask(asked) && trail.take(ids->size(), *ids, more);
        if (!kept || !more)
            inventory_trails_.erase(folder.remote_id);
        if (!kept)
            co_return std::unexpected(net::listing_did_not_end());
    }
    // A server that resolves no reference is asked again with the ids.
    std::optional<Json> named;
    if (named_along) {
        auto got =
            transport::method_outcome(*sent.response, "Email/get", (*handle)->account_id, 2).answer;
        if (got)
            named = std::move(*got);
    }
    if (!named && !ids->empty()) {
        Json get = Json::object();
        get["ids"] = mail::json_string_array(*ids);
        get["properties"] = mail::listed_properties();
        auto got = co_await transport::call_method(*handle, "Email/get", {}, std::move(get));
        if (!got)
            co_return std::unexpected(got.error());
        named = std::move(*got);
    }
    // A message gone since the query names nothing.
    const auto listed =
        named ? mail::listed_messages(*named) : std::map<std::string, cp::ListedMessage>();
    cp::MigrationPage page;
    page.items = mail::collect_id_entries(*ids, account_id_);
    for (const auto& id : *ids) {
        const auto found = listed.find(id);
        page.identities.push_back(found == listed.end() ? std::string()
                                                        : cp::listed_identity(found->second));
    }
    page.next = mail::encode_inventory_cursor(next < *total, folder.remote_id, *state, next);
    if (!page.next)
        page.changes = mail::encode_inventory_changes({folder.remote_id, std::move(*email_state)});
    page.departures = departures;
    co_return page;
}

}  // namespace quillmere::jmap::provider
