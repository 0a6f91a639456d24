#include <fmt/format.h>

#include <map>
#include <set>

#include "mail/mail_rules.hpp"
#include "provider/jmap_provider.hpp"
#include "provider/message_parts.hpp"

namespace quillmere::jmap::provider {

namespace {

// Conditions one Email/query of a search carries at most; more probes take more queries.
constexpr std::size_t kConditionsPerQuery = 256;

constexpr std::string_view kSearchKeptChanging =
    "The folder kept changing while it was searched; try again later";

// What a server answers for a filter it cannot run. Any other error fails the search.
bool refuses_filter(const Json& response) {
    const auto answers = response.find("methodResponses");
    if (answers == response.end() || !answers->is_array())
        return false;
    for (const auto& entry : *answers) {
        if (!entry.is_array() || entry.size() != 3 || !entry[0].is_string() ||
            entry[0].get_ref<const std::string&>() != "error" || !entry[2].is_string() ||
            entry[2].get_ref<const std::string&>() != "qm0" || !entry[1].is_object())
            continue;
        const std::string type = entry[1].value("type", "");
        return type == "unsupportedFilter" || type == "invalidArguments" ||
               type == "unsupportedSort";
    }
    return false;
}

// The condition that selects what may be the copy of `probe`. Its bounds are exclusive as the
// standard has them; a server that takes them inclusively (Cyrus 3.6 does, all of them) answers
// a few more candidates, which may_be_copy drops before anything is downloaded.
Json narrow_condition(const CopyProbe& probe) {
    Json condition = Json::object({{"inMailbox", probe.folder.remote_id},
                                   {"minSize", probe.size},
                                   {"maxSize", probe.size + 1}});
    if (probe.received_at) {
        condition["after"] =
            mail::json_string_from_display(*probe.received_at - std::chrono::seconds(1));
        condition["before"] =
            mail::json_string_from_display(*probe.received_at + std::chrono::seconds(1));
    }
    return condition;
}

bool filed_in(const wire::WireEmail& email, const std::string& mailbox) {
    auto it = email.mailbox_ids.find(mailbox);
    return it != email.mailbox_ids.end() && it->second;
}

// Whether the record may be the copy of `probe`: its folder, its size and the arrival time
// its import set.
bool may_be_copy(const wire::WireEmail& email, const CopyProbe& probe) {
    if (email.size != probe.size || !filed_in(email, probe.folder.remote_id))
        return false;
    if (!probe.received_at)
        return true;
    const auto apart = email.received_at > *probe.received_at
                           ? email.received_at - *probe.received_at
                           : *probe.received_at - email.received_at;
    return apart < std::chrono::seconds(1);
}

}  // namespace

model::Timestamp import_arrival(model::Timestamp received_at) {
    return std::chrono::time_point_cast<std::chrono::seconds>(received_at);
}

ProviderTask<std::vector<std::optional<cp::FoundImport>>> JmapProvider::find_imports(
    std::vector<cp::ImportProbe> probes) {
    std::vector<CopyProbe> wanted;
    wanted.reserve(probes.size());
    for (auto& probe : probes) {
        for (const auto& candidate : probe.candidates)
            if (candidate.account_id != account_id_)
                co_return std::unexpected(ProviderError::auth(cp::AuthKind::PermissionDenied));
        wanted.push_back(CopyProbe{std::move(probe.folder), probe.size, probe.digest,
                                   import_arrival(probe.received_at), std::move(probe.candidates)});
    }
    if (wanted.empty())
        co_return std::vector<std::optional<cp::FoundImport>>{};
    auto handle = co_await session();
    if (!handle)
        co_return std::unexpected(handle.error());
    co_return co_await search_copies(*handle, std::move(wanted));
}

// The records of every message the filters select, each once, in the order of the queries:
// one paged query per filter, each page read along by a reference to its ids (or apart, where
// the server resolves none). None when the server refused a filter.
ProviderTask<std::optional<std::vector<wire::WireEmail>>> JmapProvider::query_records(
    SessionHandle session, std::vector<Json> filters) {
    const std::uint64_t limit = std::max<std::uint64_t>(
        1, std::min<std::uint64_t>(options_.inventory_page, session->limits.max_objects_in_get));
    const bool read_along = session->limits.max_calls_in_request >= 2;
    std::vector<wire::WireEmail> out;
    std::set<std::string> seen;
    for (auto& filter : filters) {
        std::uint64_t position = 0;
        std::uint32_t restarts = 0;
        std::string query_state;
        while (true) {
            Json args = Json::object();
            args["filter"] = filter;
            args["sort"] =
                Json::array({Json::object({{"property", "receivedAt"}, {"isAscending", true}})});
            args["position"] = position;
            args["limit"] = limit;
            args["calculateTotal"] = true;
            std::vector<transport::MethodCall> calls;
            calls.push_back(transport::MethodCall{"Email/query", std::move(args)});
            if (read_along) {
                Json get = Json::object();
                get["#ids"] =
                    Json::object({{"resultOf", "qm0"}, {"name", "Email/query"}, {"path", "/ids"}});
                get["properties"] = mail::record_properties();
                calls.push_back(transport::MethodCall{"Email/get", std::move(get)});
            }
            auto sent = co_await transport::send_methods(session, std::move(calls), {});
            if (!sent.response)
                co_return std::unexpected(sent.response.error());
            const auto queried =
                transport::method_outcome(*sent.response, "Email/query", session->account_id, 0);
            if (!queried.answer) {
                if (refuses_filter(*sent.response))
                    co_return std::optional<std::vector<wire::WireEmail>>();
                co_return std::unexpected(queried.answer.error());
            }
            auto state = transport::require_result_field(*queried.answer, "queryState");
            if (!state)
                co_return std::unexpected(state.error());
            auto total = mail::require_inventory_total(*queried.answer);
            if (!total)
                co_return std::unexpected(total.error());
            if (*total > options_.listing_messages)
                co_return transport::protocol_failure(fmt::format(
                    "Mail folder listing exceeds {} messages", options_.listing_messages));
            auto ids = mail::result_field(*queried.answer, "ids");
            if (!ids)
                co_return std::unexpected(ids.error());
            // A folder that changes under the search goes on from the same position (repeats
            // are dropped), a bounded number of times.
            if (position > 0 && *state != query_state && ++restarts > options_.inventory_restarts)
                co_return transport::protocol_failure(kSearchKeptChanging);
            query_state = std::move(*state);
            std::vector<std::string> fresh;
            for (const auto& id : *ids) {
                if (auto checked =
                        mail::check_remote_id(account_id_, RemoteRef{account_id_, id, {}});
                    !checked)
                    co_return std::unexpected(checked.error());
                if (seen.insert(id).second)
                    fresh.push_back(id);
            }
            std::vector<wire::WireEmail> records;
            bool read = false;
            if (read_along) {
                const auto got =
                    transport::method_outcome(*sent.response, "Email/get", session->account_id, 1);
                if (got.answer) {
                    auto list = mail::decode_email_list(*got.answer);
                    if (!list)
                        co_return std::unexpected(list.error());
                    records = std::move(*list);
                    read = true;
                }
            }
            if (!read && !fresh.empty()) {
                auto list =
                    co_await get_emails(session, fresh, std::numeric_limits<std::uint64_t>::max(),
                                        mail::record_properties());
                if (!list)
                    co_return std::unexpected(list.error());
                records = std::move(*list);
            }
            const std::set<std::string> wanted(fresh.begin(), fresh.end());
            for (auto& email : records)
                if (wanted.contains(email.id))
                    out.push_back(std::move(email));
            position += ids->size();
            if (position >= *total)
                break;
            if (ids->empty())
                co_return transport::protocol_failure(kSearchKeptChanging);
        }
    }
    co_return std::optional<std::vector<wire::WireEmail>>(std::move(out));
}

// One search for all of `probes`: the server is asked by the narrowest key it takes (folder,
// exact size and the arrival second, all probes in one filter), or, where it refuses that, each
// probed folder is listed once. Every candidate is downloaded at most once and matched against
// every open probe; a message answers one probe at most, so two probes of the same bytes need
// two copies.
ProviderTask<std::vector<std::optional<cp::FoundImport>>> JmapProvider::search_copies(
    SessionHandle session, std::vector<CopyProbe> probes) {
    std::vector<std::optional<cp::FoundImport>> found(probes.size());
    for (auto& probe : probes) {
        if (auto checked = mail::check_remote_id(account_id_, probe.folder); !checked)
            co_return std::unexpected(checked.error());
        if (probe.received_at)
            probe.received_at = import_arrival(*probe.received_at);
    }
    if (probes.empty())
        co_return found;

    std::optional<std::vector<wire::WireEmail>> records;
    if (!narrow_search_refused_.load()) {
        // Probes of one folder, size and second share a condition.
        std::vector<Json> conditions;
        std::set<std::string> kept;
        for (const auto& probe : probes) {
            Json condition = narrow_condition(probe);
            if (kept.insert(contracts::json::to_text(condition)).second)
                conditions.push_back(std::move(condition));
        }
        std::vector<Json> filters;
        for (std::size_t start = 0; start < conditions.size(); start += kConditionsPerQuery) {
            const std::size_t end = std::min(conditions.size(), start + kConditionsPerQuery);
            if (end - start == 1) {
                filters.push_back(std::move(conditions[start]));
                continue;
            }
            Json any = Json::array();
            for (std::size_t i = start; i < end; ++i)
                any.push_back(std::move(conditions[i]));
            filters.push_back(Json::object({{"operator", "OR"}, {"conditions", std::move(any)}}));
        }
        auto narrow = co_await query_records(session, std::move(filters));
        if (!narrow)
            co_return std::unexpected(narrow.error());
        records = std::move(*narrow);
        if (!records)
            narrow_search_refused_ = true;
    }
    if (!records) {
        std::vector<Json> filters;
        std::set<std::string> folders;
        for (const auto& probe : probes)
            if (folders.insert(probe.folder.remote_id).second)
                filters.push_back(Json::object({{"inMailbox", probe.folder.remote_id}}));
        auto listed = co_await query_records(session, std::move(filters));
        if (!listed)
            co_return std::unexpected(listed.error());
        if (!*listed)
            co_return transport::protocol_failure("JMAP server rejected the operation");
        records = std::move(*listed);
    }

    std::size_t open = probes.size();
    // Messages of one blob hold the same bytes: the blob is downloaded once.
    std::map<std::string, transport::DownloadedDigest> hashed_blobs;
    for (const auto& email : *records) {
        if (open == 0)
            break;
        const auto may_answer = [&](std::size_t i) {
            return !found[i] && may_be_copy(email, probes[i]);
        };
        bool wanted = false;
        for (std::size_t i = 0; i < probes.size() && !wanted; ++i)
            wanted = may_answer(i);
        if (!wanted)
            continue;
        auto known = hashed_blobs.find(email.blob_id);
        if (known == hashed_blobs.end()) {
            auto hashed = co_await stored_digest(session, email.blob_id, email.size);
            if (!hashed) {
                // Gone since the query: it holds no copy any more.
                if (hashed.error().kind() == ProviderError::Kind::NotFound)
                    continue;
                co_return std::unexpected(hashed.error());
            }
            known = hashed_blobs.emplace(email.blob_id, *hashed).first;
        }
        const transport::DownloadedDigest* hashed = &known->second;
        for (std::size_t i = 0; i < probes.size(); ++i) {
            if (!may_answer(i) || hashed->digest != probes[i].digest)
                continue;
            found[i] = cp::FoundImport{
                mail::new_text_entry(account_id_, email.id),
                digest_with_folders(email, *hashed, probes[i].candidates, account_id_)};
            --open;
            break;
        }
    }
    co_return found;
}

}  // namespace quillmere::jmap::provider
