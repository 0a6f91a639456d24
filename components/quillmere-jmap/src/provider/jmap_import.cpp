#include <fmt/format.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <unordered_map>

#include "mail/fingerprint.hpp"
#include "mail/mailboxes.hpp"
#include "mail/uncertain_imports.hpp"
#include "provider/message_parts.hpp"
#include "quillmere/runtime/lanes.hpp"
#include "quillmere/runtime/timeout.hpp"
#include "wire/text_checks.hpp"

namespace quillmere::jmap::provider {

namespace {

// The text of an import refusal: the server's own reason where it gave one, so that a message
// the server cannot take fails with something the user can act on. A message refused as too
// large is named by the limit of the session it goes beyond, where there is one.
ProviderError import_refusal(const Json& set_error, std::uint64_t size,
                             const transport::ServerLimits& limits) {
    auto mapped = transport::map_method_error(set_error);
    if (transport::is_limit_refusal(set_error)) {
        const auto& attachments = limits.max_size_attachments_per_email;
        if (set_error.value("type", "") == "tooLarge" && attachments && size > *attachments)
            return ProviderError::too_large(*attachments);
        return mapped;
    }
    if (mapped.kind() != ProviderError::Kind::Protocol || !set_error.is_object())
        return mapped;
    std::string reason;
    if (auto type = set_error.find("type"); type != set_error.end() && type->is_string())
        reason = type->get<std::string>();
    if (auto text = set_error.find("description"); text != set_error.end() && text->is_string())
        reason += (reason.empty() ? "" : ": ") + text->get<std::string>();
    if (reason.empty())
        return mapped;
    return ProviderError::protocol("Server refused the message (" +
                                   wire::truncate_chars(reason, 200) + ")");
}

}  // namespace

ProviderTask<cp::ImportReadBack> JmapProvider::import_blob(
    SessionHandle session, RemoteRef folder, Json keywords, model::Timestamp received_at,
    mail::SharedBytes shared_raw, support::Digest digest, bool may_be_stored,
    std::vector<RemoteRef> candidates) {
    using Answer = cp::ImportReadBack;
    const support::Bytes& raw = *shared_raw;
    auto& uncertain = mail::UncertainImports::shared();
    const mail::UncertainImports::Key key{account_id_.value(),
                                          session->api_url.origin() + " " + session->account_id,
                                          folder.remote_id, digest};
    // An earlier attempt may have stored these bytes without a usable answer, in this process
    // or, as the caller's records say, in one that stopped: look for that copy before sending
    // them again.
    if (may_be_stored)
        uncertain.add(key);
    // The copy of these bytes in the folder, if any: by its arrival time where it is the one
    // this import sets, otherwise by its size and bytes alone.
    const auto find_copy = [&](std::optional<model::Timestamp> arrival)
        -> ProviderTask<std::optional<cp::FoundImport>> {
        std::vector<CopyProbe> probes;
        probes.push_back(CopyProbe{folder, raw.size(), digest, arrival, candidates});
        auto found = co_await search_copies(session, std::move(probes));
        if (!found)
            co_return std::unexpected(found.error());
        co_return std::move(found->front());
    };
    if (uncertain.contains(key)) {
        // An earlier attempt set an arrival time of its own.
        auto found = co_await find_copy(std::nullopt);
        if (!found)
            co_return std::unexpected(found.error());
        if (*found) {
            uncertain.remove(key);
            co_return Answer{cp::ImportReceipt::created(std::move((*found)->message)),
                             std::move((*found)->copy)};
        }
    }

    auto blob = co_await transport::upload(session, shared_raw, std::string(kMessageType));
    if (!blob)
        co_return std::unexpected(blob.error());
    Json email = Json::object();
    email["blobId"] = blob->blob_id;
    email["mailboxIds"] = Json::object({{folder.remote_id, true}});
    email["keywords"] = std::move(keywords);
    email["receivedAt"] = mail::json_string_from_display(import_arrival(received_at));
    Json args = Json::object();
    args["emails"] = Json::object({{"qm", email}});

    // Until a usable answer says otherwise, the message may be stored.
    uncertain.add(key);
    auto outcome = co_await transport::send_method(session, "Email/import", {}, args,
                                                   transport::CallMark::Creates);
    if (!outcome.answer && !outcome.outcome_known &&
        outcome.answer.error().kind() == ProviderError::Kind::Network) {
        // The answer was lost: look for the message before sending it again.
        auto found = co_await find_copy(import_arrival(received_at));
        if (!found)
            co_return std::unexpected(found.error());
        if (*found) {
            uncertain.remove(key);
            co_return Answer{cp::ImportReceipt::created(std::move((*found)->message)),
                             std::move((*found)->copy)};
        }
        outcome = co_await transport::send_method(session, "Email/import", {}, args,
                                                  transport::CallMark::Creates);
    }
    if (!outcome.answer) {
        if (outcome.outcome_known)
            uncertain.remove(key);
        co_return std::unexpected(outcome.answer.error());
    }
    const Json& answer = *outcome.answer;
    if (auto failed = answer.find("notCreated");
        failed != answer.end() && failed->is_object() && failed->contains("qm")) {
        const Json& error = failed->at("qm");
        uncertain.remove(key);
        if (error.is_object() && error.value("type", "") == "alreadyExists") {
            auto existing = transport::require_result_field(error, "existingId");
            if (!existing)
                co_return std::unexpected(existing.error());
            co_return Answer{
                cp::ImportReceipt::existing(mail::new_text_entry(account_id_, *existing))};
        }
        co_return std::unexpected(import_refusal(error, raw.size(), session->limits));
    }
    // From here on the server said it stored something: whatever fails leaves the outcome open.
    auto created = mail::require_created_import(answer);
    if (!created)
        co_return std::unexpected(created.error());
    auto id = transport::require_result_field(*created, "id");
    if (!id)
        co_return std::unexpected(id.error());
    // Read the stored bytes back: the copy must be exactly what was handed in. The answer names
    // the stored blob, so it is downloaded while the copy's record is read; a record that names
    // another blob is the one believed.
    RemoteRef created_ref{account_id_, *id, std::nullopt};
    const auto answered_blob = created->find("blobId");
    const auto answered_size = created->find("size");
    std::optional<ProviderResult<StoredMessage>> stored;
    std::optional<ProviderResult<transport::DownloadedDigest>> hashed;
    if (answered_blob != created->end() && answered_blob->is_string() &&
        answered_size != created->end() && answered_size->is_number_unsigned()) {
        using namespace boost::asio::experimental::awaitable_operators;
        const std::string blob_id = answered_blob->get<std::string>();
        const std::uint64_t size = answered_size->get<std::uint64_t>();
        auto record = read_message(session, std::move(created_ref), false);
        auto bytes = stored_digest(session, blob_id, size);
        auto both = co_await (std::move(record) && std::move(bytes));
        stored = std::move(std::get<0>(both));
        if (*stored && (*stored)->email.blob_id == blob_id && (*stored)->email.size == size)
            hashed = std::move(std::get<1>(both));
    } else {
        stored = co_await read_message(session, std::move(created_ref), false);
    }
    if (!*stored)
        co_return std::unexpected(stored->error());
    if (!hashed)
        hashed = co_await stored_digest(session, (*stored)->email.blob_id, (*stored)->email.size);
    if (!*hashed)
        co_return std::unexpected(hashed->error());
    if ((*hashed)->digest != digest)
        co_return transport::protocol_failure("Stored message does not match the imported bytes");
    uncertain.remove(key);
    co_return Answer{cp::ImportReceipt::created(mail::new_text_entry(account_id_, *id)),
                     digest_with_folders((*stored)->email, **hashed, candidates, account_id_)};
}

ProviderTask<cp::ImportReceipt> JmapProvider::import_message(RemoteRef folder,
                                                             cp::ImportRequest request) {
    auto imported = co_await import_and_read_back(std::move(folder), std::move(request), {});
    if (!imported)
        co_return std::unexpected(imported.error());
    co_return std::move(imported->receipt);
}

ProviderTask<cp::ImportReadBack> JmapProvider::import_and_read_back(
    RemoteRef folder, cp::ImportRequest request, std::vector<RemoteRef> candidates) {
    std::vector<cp::PreparedImport> one;
    one.push_back(cp::PreparedImport{std::move(folder), std::move(request), std::move(candidates)});
    auto answers = co_await import_batch(std::move(one));
    co_return std::move(answers.front());
}

// One import of a batch on its way: what it sends and, once known, its answer.
struct JmapProvider::BatchedImport {
    explicit BatchedImport(RemoteRef into) : folder(std::move(into)) {}

    RemoteRef folder;
    std::vector<RemoteRef> candidates;
    std::uint64_t size = 0;
    support::Digest digest{};
    // The arrival time the import sets.
    model::Timestamp received_at{};
    // The Email/import entry, sent once the bytes are uploaded.
    Json email;
    mail::UncertainImports::Key key;
    // What the import's answer names.
    std::string created_id;
    std::optional<std::string> answered_blob;
    std::uint64_t answered_size = 0;
    std::optional<ProviderResult<cp::ImportReadBack>> answer;

    void fail(ProviderError error) {
        answer = ProviderResult<cp::ImportReadBack>(std::unexpected(std::move(error)));
    }
    void succeed(cp::ImportReadBack read_back) { answer = std::move(read_back); }
};

namespace {

// Imports in one call at most, whatever the server allows: a call's answer and its records stay
// well within the largest answer read.
constexpr std::uint64_t kMostImportsPerCall = 50;
// An upper bound of what one import adds to a request (its entry and its share of the get).
constexpr std::uint64_t kImportEntryBytes = 2048;

std::string creation_id(std::size_t index) {
    return fmt::format("qm{}", index);
}

// Whether each Email/import call of a request is followed by the Email/get of what it created
// (a back-reference to its answer): the request has room for both, and one get reads a call's
// worth.
bool reads_along(const transport::ServerLimits& limits) {
    return limits.max_calls_in_request >= 2;
}

std::size_t imports_per_call(const transport::ServerLimits& limits, bool read_along) {
    std::uint64_t per_call = std::max<std::uint64_t>(1, limits.max_objects_in_set);
    if (read_along)
        per_call = std::min<std::uint64_t>(per_call,
                                           std::max<std::uint64_t>(1, limits.max_objects_in_get));
    return static_cast<std::size_t>(std::min<std::uint64_t>(per_call, kMostImportsPerCall));
}

std::size_t imports_per_request(const transport::ServerLimits& limits, bool read_along) {
    const std::uint64_t calls = std::max<std::uint64_t>(1, limits.max_calls_in_request);
    const std::uint64_t per_call = imports_per_call(limits, read_along);
    const std::uint64_t by_calls = per_call * (read_along ? calls / 2 : calls);
    // What one import adds to the request's text, with room for the rest of it.
    const std::uint64_t by_size =
        std::max<std::uint64_t>(1, limits.max_size_request / kImportEntryBytes / 2);
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min(by_calls, by_size)));
}

// The downloads of the blobs the import answers named, in their order, hashed as they arrive;
// nothing for an import whose answer named no blob. One at a time: they share one HTTP/2
// connection, on which Cyrus serves streams of several at once many times slower.
runtime::Task<std::vector<std::optional<ProviderResult<transport::DownloadedDigest>>>>
digest_answered(SessionHandle session, std::vector<std::pair<std::string, std::uint64_t>> blobs) {
    std::vector<std::optional<ProviderResult<transport::DownloadedDigest>>> out;
    for (auto& [blob, size] : blobs) {
        if (blob.empty()) {
            out.emplace_back();
            continue;
        }
        out.emplace_back(co_await stored_digest(session, std::move(blob), size));
    }
    co_return out;
}

// Rounds of uploads refused for their number, none passing, after which they fail.
constexpr int kFruitlessRounds = 5;

// Awaits `body(i)` for every i in [0, count) on up to `uploads.width()` lanes at once (at most
// runtime::kMostLanes), each lane taking the next index in turn; a lane beyond the width, as
// refusals lower it, takes no more.
template <class Body>
runtime::Task<void> in_upload_lanes(std::size_t count, const transport::ParallelUploads& uploads,
                                    Body& body) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::atomic<std::size_t> next{0};
    const auto lane = [&](std::size_t k) -> runtime::Task<void> {
        while (k < uploads.width()) {
            const std::size_t i = next.fetch_add(1);
            if (i >= count)
                break;
            co_await body(i);
        }
    };
    const std::size_t lanes =
        std::clamp<std::size_t>(std::min(uploads.width(), count), 1, runtime::kMostLanes);
    if (count == 0)
        co_return;
    if (lanes == 1)
        co_await lane(0);
    else if (lanes == 2)
        co_await (lane(0) && lane(1));
    else
        co_await (lane(0) && lane(1) && lane(2));
}

// Sends every upload of `uploads` without a blob yet. One that the server refuses for the
// uploads open at once lowers the width and goes again, alone of its round, after the server's
// pause (a little more, drawn anew); a round in which none passed waits longer each time and, the
// fifth, fails what is left with the server's words. A pause longer than the longest wait is the
// caller's: those uploads fail with it.
template <class Upload>
runtime::Task<void> upload_all(const SessionHandle& session, std::vector<Upload>& uploads) {
    using std::chrono::milliseconds;
    auto& width = *session->uploads;
    const auto& options = session->options;
    std::vector<std::size_t> waiting;
    for (std::size_t i = 0; i < uploads.size(); ++i)
        if (!uploads[i].blob)
            waiting.push_back(i);
    std::vector<transport::UploadRefusal> refusals(uploads.size());
    std::vector<std::string> words(uploads.size());
    int fruitless = 0;
    while (!waiting.empty()) {
        auto send_one = [&](std::size_t j) -> runtime::Task<void> {
            auto& upload = uploads[waiting[j]];
            // Apart, not in one conditional: GCC 12 destroys what a co_await inside one built
            // twice.
            transport::UploadAttempt attempt;
            if (upload.content)
                attempt = co_await transport::try_upload(session, upload.content,
                                                         std::string(kMessageType));
            else
                attempt =
                    co_await transport::try_upload(session, upload.raw, std::string(kMessageType));
            if (attempt.refusal == transport::UploadRefusal::Crowded)
                width.refused();
            else if (attempt.blob)
                width.passed();
            refusals[waiting[j]] = attempt.refusal;
            words[waiting[j]] = std::move(attempt.words);
            upload.blob = std::move(attempt.blob);
        };
        co_await in_upload_lanes(waiting.size(), width, send_one);
        std::vector<std::size_t> again;
        bool passed = false;
        milliseconds pause{0};
        std::string said;
        for (const std::size_t i : waiting) {
            auto& upload = uploads[i];
            if (*upload.blob) {
                passed = true;
                width.keep_blob(upload.item->digest, (*upload.blob)->blob_id);
                upload.raw.reset();
                upload.content.reset();
                continue;
            }
            if (refusals[i] == transport::UploadRefusal::None) {
                upload.raw.reset();
                upload.content.reset();
                continue;
            }
            // Only a pause the server asked for (Retry-After) is taken as said; without one the
            // throttle's wait is our default for a whole run, so the upload goes again after ours.
            if (const auto* throttled =
                    upload.blob->error().template get_if<ProviderError::Throttled>())
                pause = std::max(pause, throttled->detail && throttled->detail->server_delay
                                            ? throttled->retry_after
                                            : options.refusal_wait);
            if (said.empty())
                said = words[i];
            again.push_back(i);
        }
        if (again.empty())
            break;
        fruitless = passed ? 0 : fruitless + 1;
        if (pause > options.longest_refusal_wait)
            break;
        if (fruitless >= kFruitlessRounds) {
            const std::string text = said.empty()
                                         ? std::string("Mail server kept refusing the upload")
                                         : "Mail server kept refusing the upload (" + said + ")";
            for (const std::size_t i : again)
                uploads[i].blob = std::unexpected(ProviderError::network(text));
            break;
        }
        if (fruitless > 0) {
            const milliseconds grown = options.refusal_wait * (1 << std::min(fruitless - 1, 20));
            pause = std::max(pause, std::min(grown, options.longest_refusal_wait));
        }
        if (pause > milliseconds::zero())
            co_await runtime::sleep(transport::jittered(pause));
        waiting = std::move(again);
    }
}

}  // namespace

runtime::Task<std::vector<ProviderResult<cp::ImportReadBack>>> JmapProvider::import_batch(
    std::vector<cp::PreparedImport> imports, cp::BeforeImportSend before_send) {
    std::vector<BatchedImport> items;
    items.reserve(imports.size());
    for (auto& one : imports) {
        items.emplace_back(std::move(one.folder));
        for (const auto& candidate : one.candidates)
            if (candidate.account_id != account_id_)
                items.back().fail(ProviderError::auth(cp::AuthKind::PermissionDenied));
    }
    std::vector<ProviderResult<cp::ImportReadBack>> answers;
    answers.reserve(items.size());
    auto writes = co_await lock_writes();
    auto handle = co_await writable_session();
    if (!handle) {
        for (auto& item : items)
            answers.push_back(
                item.answer ? std::move(*item.answer)
                            : ProviderResult<cp::ImportReadBack>(std::unexpected(handle.error())));
        co_return answers;
    }
    const SessionHandle session = *handle;
    auto& uncertain = mail::UncertainImports::shared();
    // What goes up, in the batch's order, with its import entry but the blob.
    struct Upload {
        BatchedImport* item;
        std::shared_ptr<const support::Bytes> raw;
        // Instead of `raw`: read in pieces as it goes up, its digest checked on the way.
        support::SharedContentReader content;
        Json entry;
        std::optional<ProviderResult<transport::UploadedBlob>> blob;
    };
    std::vector<Upload> uploads;
    // Those an earlier attempt may have stored, looked for together before anything is sent.
    std::vector<std::size_t> uncertain_uploads;
    std::vector<CopyProbe> probes;
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto& item = items[i];
        if (item.answer)
            continue;
        cp::ImportRequest& request = imports[i].request;
        auto raw = std::make_shared<const support::Bytes>(std::move(request.raw));
        support::SharedContentReader content;
        if (request.content) {
            // Its digest is known only once it is read, as it goes up: the upload withholds its
            // last piece unless it matches, and nothing is imported from a blob that failed.
            item.size = request.content->size();
            item.digest = request.fingerprint;
            content = support::checked_content(std::move(request.content), request.fingerprint);
        } else {
            item.size = raw->size();
            item.digest = contracts::support::sha256(std::span<const std::uint8_t>(*raw));
        }
        if (item.digest != request.fingerprint) {
            item.fail(ProviderError::protocol("Import fingerprint does not match the MIME bytes"));
            continue;
        }
        if (auto checked = mail::check_remote_id(account_id_, item.folder); !checked) {
            item.fail(checked.error());
            continue;
        }
        auto keywords = mail::build_keywords(request.meta.keywords, request.meta.flags);
        if (!keywords) {
            item.fail(keywords.error());
            continue;
        }
        item.candidates = std::move(imports[i].candidates);
        item.received_at = import_arrival(request.meta.received_at);
        item.key = mail::UncertainImports::Key{
            account_id_.value(), session->api_url.origin() + " " + session->account_id,
            item.folder.remote_id, item.digest};
        // An earlier attempt may have stored these bytes without a usable answer, in this
        // process or, as the caller's records say, in one that stopped: look for that copy
        // before sending them again.
        if (request.may_be_stored)
            uncertain.add(item.key);
        if (uncertain.contains(item.key)) {
            uncertain_uploads.push_back(uploads.size());
            probes.push_back(
                CopyProbe{item.folder, item.size, item.digest, item.received_at, item.candidates});
        }
        Json entry = Json::object();
        entry["mailboxIds"] = Json::object({{item.folder.remote_id, true}});
        entry["keywords"] = std::move(*keywords);
        entry["receivedAt"] = mail::json_string_from_display(item.received_at);
        uploads.push_back(
            Upload{&item, std::move(raw), std::move(content), std::move(entry), std::nullopt});
    }
    if (!probes.empty()) {
        auto found = co_await search_copies(session, std::move(probes));
        for (std::size_t j = 0; j < uncertain_uploads.size(); ++j) {
            auto& item = *uploads[uncertain_uploads[j]].item;
            if (!found) {
                item.fail(found.error());
            } else if (auto& copy = (*found)[j]) {
                uncertain.remove(item.key);
                item.succeed(cp::ImportReadBack{
                    cp::ImportReceipt::created(std::move(copy->message)), std::move(copy->copy)});
            }
        }
        std::erase_if(uploads,
                      [](const Upload& upload) { return upload.item->answer.has_value(); });
    }
    // As many uploads at once as the server takes now, so that neither side waits on one
    // message's round trip; a blob an earlier try of the batch uploaded goes again as it is.
    for (auto& upload : uploads)
        if (auto kept = session->uploads->kept_blob(upload.item->digest)) {
            upload.blob = transport::UploadedBlob{std::move(*kept), upload.item->size};
            upload.raw.reset();
            upload.content.reset();
        }
    co_await upload_all(session, uploads);
    std::vector<BatchedImport*> uploaded;
    for (auto& upload : uploads) {
        auto& item = *upload.item;
        if (!*upload.blob) {
            item.fail(upload.blob->error());
            continue;
        }
        item.email = std::move(upload.entry);
        item.email["blobId"] = (*upload.blob)->blob_id;
        uploaded.push_back(&item);
    }
    // The caller's hook, told the indexes in the batch of what a request carries.
    BeforeBatchSend tell;
    if (before_send)
        tell = [&before_send, &items](const std::vector<BatchedImport*>& part)
            -> runtime::Task<std::optional<ProviderError>> {
            std::vector<std::size_t> indexes;
            for (const auto* item : part)
                indexes.push_back(static_cast<std::size_t>(item - items.data()));
            co_return co_await before_send(std::move(indexes));
        };
    const std::size_t per_request = imports_per_request(
        session->limits, reads_along(session->limits) && !reads_along_refused_.load());
    for (std::size_t start = 0; start < uploaded.size(); start += per_request) {
        std::vector<BatchedImport*> part(
            uploaded.begin() + static_cast<std::ptrdiff_t>(start),
            uploaded.begin() +
                static_cast<std::ptrdiff_t>(std::min(uploaded.size(), start + per_request)));
        co_await import_uploaded(session, std::move(part), tell);
    }
    for (auto& item : items)
        answers.push_back(std::move(*item.answer));
    co_return answers;
}

runtime::Task<void> JmapProvider::import_uploaded(SessionHandle session,
                                                  std::vector<BatchedImport*> part,
                                                  const BeforeBatchSend& tell) {
    auto& uncertain = mail::UncertainImports::shared();
    const transport::ServerLimits& limits = session->limits;
    const bool read_along = reads_along(limits) && !reads_along_refused_.load();
    const std::size_t per_call = imports_per_call(limits, read_along);
    // The Email/import calls of one request, `per_call` emails each, creation ids numbered
    // across the request; each followed by the Email/get of what it created, when the request
    // has room for both.
    const auto import_calls = [per_call, read_along](const std::vector<BatchedImport*>& items) {
        std::vector<transport::MethodCall> calls;
        for (std::size_t start = 0; start < items.size(); start += per_call) {
            Json emails = Json::object();
            for (std::size_t j = start; j < std::min(items.size(), start + per_call); ++j)
                emails[creation_id(j)] = items[j]->email;
            Json args = Json::object();
            args["emails"] = std::move(emails);
            const std::string import_id = fmt::format("qm{}", calls.size());
            calls.push_back(transport::MethodCall{"Email/import", std::move(args)});
            if (!read_along)
                continue;
            Json get = Json::object();
            get["#ids"] = Json::object(
                {{"resultOf", import_id}, {"name", "Email/import"}, {"path", "/created/*/id"}});
            get["properties"] = mail::record_properties();
            calls.push_back(transport::MethodCall{"Email/get", std::move(get)});
        }
        return calls;
    };
    const std::size_t calls_per_import = read_along ? 2 : 1;
    // What the caller's hook stops fails unsent; true when the request may go.
    const auto may_send = [&tell](const std::vector<BatchedImport*>& items) -> runtime::Task<bool> {
        if (!tell)
            co_return true;
        auto stopped = co_await tell(items);
        if (!stopped)
            co_return true;
        for (auto* item : items)
            item->fail(*stopped);
        co_return false;
    };
    const bool may = co_await may_send(part);
    if (!may)
        co_return;
    // Until a usable answer says otherwise, every message of the request may be stored.
    for (auto* item : part)
        uncertain.add(item->key);
    auto sent = co_await transport::send_methods(session, import_calls(part), {},
                                                 transport::CallMark::Creates);
    if (!sent.response && !sent.outcome_known &&
        sent.response.error().kind() == ProviderError::Kind::Network) {
        // The answer was lost: look for all of the request's messages at once, by the arrival
        // time the request set, before sending the rest again.
        std::vector<CopyProbe> probes;
        for (const auto* item : part)
            probes.push_back(CopyProbe{item->folder, item->size, item->digest, item->received_at,
                                       item->candidates});
        auto found = co_await search_copies(session, std::move(probes));
        if (!found) {
            for (auto* item : part)
                item->fail(found.error());
            co_return;
        }
        std::vector<BatchedImport*> again;
        for (std::size_t j = 0; j < part.size(); ++j) {
            auto* item = part[j];
            if (auto& copy = (*found)[j]) {
                uncertain.remove(item->key);
                item->succeed(cp::ImportReadBack{
                    cp::ImportReceipt::created(std::move(copy->message)), std::move(copy->copy)});
            } else {
                again.push_back(item);
            }
        }
        part = std::move(again);
        if (part.empty())
            co_return;
        const bool may_again = co_await may_send(part);
        if (!may_again)
            co_return;
        sent = co_await transport::send_methods(session, import_calls(part), {},
                                                transport::CallMark::Creates);
    }
    if (!sent.response) {
        for (auto* item : part) {
            if (sent.outcome_known)
                uncertain.remove(item->key);
            item->fail(sent.response.error());
        }
        co_return;
    }
    std::vector<BatchedImport*> created;
    for (std::size_t j = 0; j < part.size(); ++j) {
        auto* item = part[j];
        const auto outcome = transport::method_outcome(
            *sent.response, "Email/import", session->account_id, j / per_call * calls_per_import);
        if (!outcome.answer) {
            if (outcome.outcome_known)
                uncertain.remove(item->key);
            item->fail(outcome.answer.error());
            continue;
        }
        const Json& answer = *outcome.answer;
        const std::string cid = creation_id(j);
        // Answered: the blob is the message's now, or of no use to another try.
        session->uploads->forget_blob(item->digest);
        if (auto failed = answer.find("notCreated");
            failed != answer.end() && failed->is_object() && failed->contains(cid)) {
            const Json& error = failed->at(cid);
            uncertain.remove(item->key);
            // A kept blob the server dropped meanwhile: the next try uploads it again.
            if (error.is_object() && error.value("type", "") == "blobNotFound") {
                item->fail(
                    ProviderError::network("Mail server no longer holds the uploaded message"));
                continue;
            }
            if (error.is_object() && error.value("type", "") == "alreadyExists") {
                auto existing = transport::require_result_field(error, "existingId");
                if (!existing)
                    item->fail(existing.error());
                else
                    item->succeed(cp::ImportReadBack{
                        cp::ImportReceipt::existing(mail::new_text_entry(account_id_, *existing))});
                continue;
            }
            item->fail(import_refusal(error, item->size, session->limits));
            continue;
        }
        // From here on the server said it stored something: whatever fails leaves the outcome
        // open.
        auto record = mail::require_created_import(answer, cid);
        if (!record) {
            item->fail(record.error());
            continue;
        }
        auto id = transport::require_result_field(*record, "id");
        if (!id) {
            item->fail(id.error());
            continue;
        }
        if (auto checked =
                mail::check_remote_id(account_id_, RemoteRef{account_id_, *id, std::nullopt});
            !checked) {
            item->fail(checked.error());
            continue;
        }
        item->created_id = std::move(*id);
        const auto blob = record->find("blobId");
        const auto size = record->find("size");
        if (blob != record->end() && blob->is_string() && size != record->end() &&
            size->is_number_unsigned()) {
            item->answered_blob = blob->get<std::string>();
            item->answered_size = size->get<std::uint64_t>();
        }
        created.push_back(item);
    }
    // The records the request read along; one it could not read (the server resolved no
    // reference, say) is read on its own below.
    std::vector<wire::WireEmail> records;
    for (std::size_t call = 1;
         read_along && call < calls_per_import * ((part.size() + per_call - 1) / per_call);
         call += calls_per_import) {
        const auto outcome =
            transport::method_outcome(*sent.response, "Email/get", session->account_id, call);
        if (!outcome.answer) {
            // A server that resolves no reference to an import's answer (one that takes "*"
            // over a list only, say) is not asked again; a get after a failed import, or after
            // one that created nothing to refer to, says nothing of that.
            const auto imported = transport::method_outcome(*sent.response, "Email/import",
                                                            session->account_id, call - 1);
            if (imported.answer) {
                const auto created = imported.answer->find("created");
                if (created != imported.answer->end() && created->is_object() && !created->empty())
                    reads_along_refused_ = true;
            }
            continue;
        }
        auto list = mail::decode_email_list(*outcome.answer);
        if (!list)
            continue;
        for (auto& email : *list)
            records.push_back(std::move(email));
    }
    if (!created.empty())
        co_await read_back_created(std::move(session), std::move(created), std::move(records));
}

// Reads the stored bytes back: each copy must be exactly what was handed in. The answers name
// the stored blobs, so they are downloaded while the copies' records are read; a record that
// names another blob is the one believed.
runtime::Task<void> JmapProvider::read_back_created(SessionHandle session,
                                                    std::vector<BatchedImport*> created,
                                                    std::vector<wire::WireEmail> known) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto& uncertain = mail::UncertainImports::shared();
    std::unordered_map<std::string, const wire::WireEmail*> by_id;
    for (const auto& email : known)
        by_id.emplace(email.id, &email);
    std::vector<std::string> ids;
    std::vector<std::pair<std::string, std::uint64_t>> blobs;
    for (const auto* item : created) {
        if (!by_id.contains(item->created_id))
            ids.push_back(item->created_id);
        blobs.emplace_back(item->answered_blob.value_or(""), item->answered_size);
    }
    ProviderResult<std::vector<wire::WireEmail>> emails{std::vector<wire::WireEmail>{}};
    std::vector<std::optional<ProviderResult<transport::DownloadedDigest>>> answered;
    if (ids.empty()) {
        answered = co_await digest_answered(session, std::move(blobs));
    } else {
        auto records =
            get_emails(session, std::move(ids), std::numeric_limits<std::uint64_t>::max(),
                       mail::record_properties());
        auto bytes = digest_answered(session, std::move(blobs));
        auto both = co_await (std::move(records) && std::move(bytes));
        emails = std::move(std::get<0>(both));
        answered = std::move(std::get<1>(both));
    }
    if (emails)
        for (const auto& email : *emails)
            by_id.emplace(email.id, &email);
    for (std::size_t i = 0; i < created.size(); ++i) {
        auto* item = created[i];
        const auto found = by_id.find(item->created_id);
        if (found == by_id.end() && !emails) {
            item->fail(emails.error());
            continue;
        }
        const wire::WireEmail* email = found == by_id.end() ? nullptr : found->second;
        if (email == nullptr) {
            item->fail(ProviderError::not_found());
            continue;
        }
        std::optional<ProviderResult<transport::DownloadedDigest>> hashed;
        if (item->answered_blob && email->blob_id == *item->answered_blob &&
            email->size == item->answered_size)
            hashed = std::move(answered[i]);
        if (!hashed)
            hashed = co_await stored_digest(session, email->blob_id, email->size);
        if (!*hashed) {
            item->fail(hashed->error());
            continue;
        }
        if ((*hashed)->digest != item->digest) {
            item->fail(ProviderError::protocol("Stored message does not match the imported bytes"));
            continue;
        }
        uncertain.remove(item->key);
        item->succeed(cp::ImportReadBack{
            cp::ImportReceipt::created(mail::new_text_entry(account_id_, item->created_id)),
            digest_with_folders(*email, **hashed, item->candidates, account_id_)});
    }
}

}  // namespace quillmere::jmap::provider
