#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <unordered_map>

#include "mail/fingerprint.hpp"
#include "mail/mailboxes.hpp"
#include "mail/uncertain_imports.hpp"
#include "provider/jmap_provider.hpp"
#include "provider/message_header.hpp"
#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/runtime/timeout.hpp"
#include "wire/text_checks.hpp"

namespace quillmere::jmap::provider {

// Arguments of awaited coroutine calls are built as named values first: GCC 12 mis-copies
// brace-initialised aggregates into a coroutine frame (the copy's string is later freed twice).

struct JmapProvider::StoredMessage {
    wire::WireEmail email;
    support::Bytes raw;
};

namespace {

constexpr std::string_view kMessageType = "message/rfc822";
constexpr std::size_t kMaxRecipients = 1000;
// The bound of a whole-message read.
constexpr std::uint64_t kRawReadLimit = 104'857'600;

model::MessageMeta meta_of(const wire::WireEmail& email) {
    return {email.received_at, mail::flags_from_keywords(email.keywords),
            mail::other_keywords(email.keywords)};
}

std::vector<model::Address> addresses(const std::optional<std::vector<wire::Address>>& list) {
    std::vector<model::Address> out;
    if (list)
        for (const auto& a : *list)
            out.push_back({a.name.value_or(""), a.email});
    return out;
}

bool in_mailbox(const wire::WireEmail& email, const std::string& mailbox) {
    auto it = email.mailbox_ids.find(mailbox);
    return it != email.mailbox_ids.end() && it->second;
}

// The text of an import refusal: the server's own reason where it gave one, so that a message
// the server cannot take fails with something the user can act on.
ProviderError import_refusal(const Json& set_error) {
    auto mapped = transport::map_method_error(set_error);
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

// The EmailSubmission/set arguments: submit the stored draft and, on success, file it in Sent
// or destroy it.
Json submission_arguments(const std::string& identity_id, const std::string& email_id,
                          const model::SmtpEnvelope& envelope, bool keep_copy,
                          const std::string& sent_id) {
    Json rcpt = Json::array();
    for (const auto& to : envelope.to)
        rcpt.push_back(Json::object({{"email", to}}));
    Json submission = Json::object();
    submission["identityId"] = identity_id;
    submission["emailId"] = email_id;
    submission["envelope"] =
        Json::object({{"mailFrom", Json::object({{"email", envelope.from}})}, {"rcptTo", rcpt}});
    Json args = Json::object();
    args["create"] = Json::object({{"qm", submission}});
    if (keep_copy) {
        Json move = Json::object();
        move["mailboxIds"] = Json::object({{sent_id, true}});
        move["keywords/$draft"] = nullptr;
        args["onSuccessUpdateEmail"] = Json::object({{"#qm", move}});
    } else {
        args["onSuccessDestroyEmail"] = Json::array({"#qm"});
    }
    return args;
}

// The size and SHA-256 of a stored message, hashed as its bytes arrive (never held whole).
ProviderTask<transport::DownloadedDigest> stored_digest(SessionHandle session, std::string blob_id,
                                                        std::uint64_t size) {
    auto hashed = co_await transport::download_digest(session, std::move(blob_id), "message.eml",
                                                      std::string(kMessageType), size);
    if (!hashed)
        co_return std::unexpected(hashed.error());
    if (hashed->size != size)
        co_return transport::protocol_failure(
            "Downloaded message size does not match the server's record");
    co_return *hashed;
}

// What fetch_digest_and_headers answers for `email`, read with `hashed` as its bytes.
cp::DigestWithFolders digest_with_folders(const wire::WireEmail& email,
                                          const transport::DownloadedDigest& hashed,
                                          const std::vector<RemoteRef>& candidates,
                                          LocalId account) {
    cp::DigestWithFolders out;
    for (const auto& candidate : candidates)
        if (candidate.account_id == account && in_mailbox(email, candidate.remote_id))
            out.folders.push_back(candidate);
    auto meta = meta_of(email);
    out.message = cp::FetchedMessage{{}, meta.received_at, meta.flags, std::move(meta.keywords)};
    out.size = hashed.size;
    out.digest = hashed.digest;
    return out;
}

}  // namespace

cp::MessageHeader header_of(const wire::WireEmail& email, RemoteRef folder, LocalId account) {
    cp::MessageHeader h{RemoteRef{account, email.id, std::nullopt}, folder};
    if (email.message_id && !email.message_id->empty())
        h.message_id = email.message_id->front();
    h.thread_id = email.thread_id;
    h.size = email.size;
    h.received_at = email.received_at;
    h.sent_at = email.sent_at;
    h.from = addresses(email.from);
    h.to = addresses(email.to);
    h.cc = addresses(email.cc);
    h.bcc = addresses(email.bcc);
    h.reply_to = addresses(email.reply_to);
    h.subject = email.subject.value_or("");
    h.snippet = email.preview;
    h.flags = mail::flags_from_keywords(email.keywords);
    for (auto& k : mail::other_keywords(email.keywords))
        h.keywords.insert(std::move(k));
    h.has_attachments = email.has_attachment;
    if (email.attachments)
        h.attachments = mail::attachments_from_parts(*email.attachments);
    return h;
}

ProviderTask<JmapProvider::StoredMessage> JmapProvider::read_message(SessionHandle session,
                                                                     RemoteRef message,
                                                                     bool with_content,
                                                                     std::uint64_t content_limit) {
    if (auto checked = mail::check_remote_id(account_id_, message); !checked)
        co_return std::unexpected(checked.error());
    Json args = Json::object();
    args["ids"] = Json::array({message.remote_id});
    args["properties"] = mail::email_properties();
    auto answer = co_await transport::call_method(session, "Email/get", {}, std::move(args));
    if (!answer)
        co_return std::unexpected(answer.error());
    auto list = mail::decode_email_list(*answer);
    if (!list)
        co_return std::unexpected(list.error());
    const wire::WireEmail* found = nullptr;
    for (const auto& email : *list)
        if (email.id == message.remote_id)
            found = &email;
    if (found == nullptr)
        co_return std::unexpected(ProviderError::not_found());
    StoredMessage stored{*found, {}};
    if (with_content && stored.email.size > content_limit)
        co_return std::unexpected(ProviderError::too_large(content_limit));
    if (with_content) {
        auto raw = co_await transport::download(session, stored.email.blob_id, "message.eml",
                                                std::string(kMessageType), stored.email.size);
        if (!raw)
            co_return std::unexpected(raw.error());
        if (raw->size() != stored.email.size)
            co_return transport::protocol_failure(
                "Downloaded message size does not match the server's record");
        stored.raw = std::move(*raw);
    }
    co_return stored;
}

ProviderTask<support::Bytes> JmapProvider::fetch_raw(RemoteRef message) {
    auto handle = co_await session();
    if (!handle)
        co_return std::unexpected(handle.error());
    auto stored = co_await read_message(*handle, message, true, kRawReadLimit);
    if (!stored)
        co_return std::unexpected(stored.error());
    co_return std::move(stored->raw);
}

ProviderTask<support::Bytes> JmapProvider::fetch_partial(RemoteRef message, std::string part_id) {
    auto handle = co_await session();
    if (!handle)
        co_return std::unexpected(handle.error());
    auto stored = co_await read_message(*handle, message, false);
    if (!stored)
        co_return std::unexpected(stored.error());
    std::optional<wire::WirePart> wanted;
    if (stored->email.attachments)
        for (const auto& part : *stored->email.attachments)
            if (part.part_id == part_id && part.blob_id)
                wanted = part;
    if (wanted) {
        auto awaited =
            co_await transport::download(*handle, *wanted->blob_id, wanted->name.value_or("part"),
                                         wanted->type, wanted->size + 1024 * 1024);
        co_return awaited;
    }
    co_return std::unexpected(ProviderError::not_found());
}

ProviderTask<cp::FetchedMessage> JmapProvider::fetch_flags(RemoteRef message) {
    auto handle = co_await session();
    if (!handle)
        co_return std::unexpected(handle.error());
    auto stored = co_await read_message(*handle, message, true);
    if (!stored)
        co_return std::unexpected(stored.error());
    auto meta = meta_of(stored->email);
    co_return cp::FetchedMessage{std::move(stored->raw), meta.received_at, meta.flags,
                                 std::move(meta.keywords)};
}

ProviderTask<cp::FetchedWithFolders> JmapProvider::fetch_flags_and_headers(
    RemoteRef message, std::vector<RemoteRef> candidates) {
    for (const auto& candidate : candidates)
        if (candidate.account_id != message.account_id)
            co_return std::unexpected(ProviderError::auth(cp::AuthKind::PermissionDenied));
    auto handle = co_await session();
    if (!handle)
        co_return std::unexpected(handle.error());
    auto stored = co_await read_message(*handle, message, true);
    if (!stored)
        co_return std::unexpected(stored.error());
    cp::FetchedWithFolders out;
    for (const auto& candidate : candidates)
        if (candidate.account_id == account_id_ && in_mailbox(stored->email, candidate.remote_id))
            out.folders.push_back(candidate);
    auto meta = meta_of(stored->email);
    out.message = cp::FetchedMessage{std::move(stored->raw), meta.received_at, meta.flags,
                                     std::move(meta.keywords)};
    co_return out;
}

ProviderTask<cp::DigestWithFolders> JmapProvider::fetch_digest_and_headers(
    RemoteRef message, std::vector<RemoteRef> candidates) {
    for (const auto& candidate : candidates)
        if (candidate.account_id != message.account_id)
            co_return std::unexpected(ProviderError::auth(cp::AuthKind::PermissionDenied));
    auto handle = co_await session();
    if (!handle)
        co_return std::unexpected(handle.error());
    auto stored = co_await read_message(*handle, message, false);
    if (!stored)
        co_return std::unexpected(stored.error());
    auto hashed = co_await stored_digest(*handle, stored->email.blob_id, stored->email.size);
    if (!hashed)
        co_return std::unexpected(hashed.error());
    co_return digest_with_folders(stored->email, *hashed, candidates, account_id_);
}

ProviderTask<std::vector<cp::MessageHeader>> JmapProvider::fetch_headers(
    RemoteRef folder, std::vector<RemoteRef> messages) {
    if (auto checked = mail::check_remote_id(account_id_, folder); !checked)
        co_return std::unexpected(checked.error());
    auto handle = co_await session();
    if (!handle)
        co_return std::unexpected(handle.error());
    std::vector<std::string> ids;
    for (const auto& m : messages) {
        if (auto checked = mail::check_remote_id(account_id_, m); !checked)
            co_return std::unexpected(checked.error());
        ids.push_back(m.remote_id);
    }
    std::vector<cp::MessageHeader> out;
    const std::size_t chunk = (*handle)->limits.max_objects_in_get;
    for (std::size_t start = 0; start < ids.size(); start += chunk) {
        std::vector<std::string> part(
            ids.begin() + static_cast<std::ptrdiff_t>(start),
            ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + chunk)));
        Json args = Json::object();
        args["ids"] = mail::json_string_array(part);
        args["properties"] = mail::email_properties();
        auto answer = co_await transport::call_method(*handle, "Email/get", {}, std::move(args));
        if (!answer)
            co_return std::unexpected(answer.error());
        auto list = mail::decode_email_list(*answer);
        if (!list)
            co_return std::unexpected(list.error());
        for (const auto& email : *list)
            if (in_mailbox(email, folder.remote_id))
                out.push_back(header_of(email, folder, account_id_));
    }
    co_return out;
}

ProviderTask<std::optional<RemoteRef>> JmapProvider::find_by_fingerprint(
    SessionHandle session, RemoteRef folder, std::uint64_t size, const support::Digest& digest) {
    Json args = Json::object();
    args["filter"] =
        Json::object({{"inMailbox", folder.remote_id}, {"minSize", size}, {"maxSize", size + 1}});
    args["limit"] = options_.fingerprint_candidates + 1;
    auto answer = co_await transport::call_method(session, "Email/query", {}, std::move(args));
    if (!answer)
        co_return std::unexpected(answer.error());
    auto ids = mail::result_field(*answer, "ids");
    if (!ids)
        co_return std::unexpected(ids.error());
    if (ids->size() > options_.fingerprint_candidates)
        co_return transport::protocol_failure(
            "Too many fingerprint candidates; import was not attempted");
    for (const auto& id : *ids) {
        RemoteRef candidate{account_id_, id, std::nullopt};
        auto stored = co_await read_message(session, std::move(candidate), false);
        if (!stored)
            co_return std::unexpected(stored.error());
        auto hashed = co_await stored_digest(session, stored->email.blob_id, stored->email.size);
        if (!hashed)
            co_return std::unexpected(hashed.error());
        if (hashed->digest == digest)
            co_return RemoteRef{account_id_, id, std::nullopt};
    }
    co_return std::optional<RemoteRef>();
}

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
    if (uncertain.contains(key)) {
        auto found = co_await find_by_fingerprint(session, folder, raw.size(), digest);
        if (!found)
            co_return std::unexpected(found.error());
        if (*found) {
            uncertain.remove(key);
            co_return Answer{cp::ImportReceipt::created(std::move(**found))};
        }
    }

    auto blob = co_await transport::upload(session, shared_raw, std::string(kMessageType));
    if (!blob)
        co_return std::unexpected(blob.error());
    Json email = Json::object();
    email["blobId"] = blob->blob_id;
    email["mailboxIds"] = Json::object({{folder.remote_id, true}});
    email["keywords"] = std::move(keywords);
    email["receivedAt"] = mail::json_string_from_display(
        std::chrono::time_point_cast<std::chrono::seconds>(received_at));
    Json args = Json::object();
    args["emails"] = Json::object({{"qm", email}});

    // Until a usable answer says otherwise, the message may be stored.
    uncertain.add(key);
    auto outcome = co_await transport::send_method(session, "Email/import", {}, args,
                                                   transport::CallMark::Creates);
    if (!outcome.answer && !outcome.outcome_known &&
        outcome.answer.error().kind() == ProviderError::Kind::Network) {
        // The answer was lost: look for the message before sending it again.
        auto found = co_await find_by_fingerprint(session, folder, raw.size(), digest);
        if (!found)
            co_return std::unexpected(found.error());
        if (*found) {
            uncertain.remove(key);
            co_return Answer{cp::ImportReceipt::created(std::move(**found))};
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
        co_return std::unexpected(import_refusal(error));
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
// nothing for an import whose answer named no blob.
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

}  // namespace

runtime::Task<std::vector<ProviderResult<cp::ImportReadBack>>> JmapProvider::import_batch(
    std::vector<cp::PreparedImport> imports) {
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
    std::vector<BatchedImport*> uploaded;
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto& item = items[i];
        if (item.answer)
            continue;
        cp::ImportRequest& request = imports[i].request;
        auto raw = std::make_shared<const support::Bytes>(std::move(request.raw));
        item.size = raw->size();
        item.digest = contracts::support::sha256(std::span<const std::uint8_t>(*raw));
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
        item.key = mail::UncertainImports::Key{
            account_id_.value(), session->api_url.origin() + " " + session->account_id,
            item.folder.remote_id, item.digest};
        // An earlier attempt may have stored these bytes without a usable answer, in this
        // process or, as the caller's records say, in one that stopped: look for that copy
        // before sending them again.
        if (request.may_be_stored)
            uncertain.add(item.key);
        if (uncertain.contains(item.key)) {
            auto found = co_await find_by_fingerprint(session, item.folder, item.size, item.digest);
            if (!found) {
                item.fail(found.error());
                continue;
            }
            if (*found) {
                uncertain.remove(item.key);
                item.succeed(cp::ImportReadBack{cp::ImportReceipt::created(std::move(**found))});
                continue;
            }
        }
        auto blob = co_await transport::upload(session, raw, std::string(kMessageType));
        if (!blob) {
            item.fail(blob.error());
            continue;
        }
        item.email = Json::object();
        item.email["blobId"] = blob->blob_id;
        item.email["mailboxIds"] = Json::object({{item.folder.remote_id, true}});
        item.email["keywords"] = std::move(*keywords);
        item.email["receivedAt"] = mail::json_string_from_display(
            std::chrono::time_point_cast<std::chrono::seconds>(request.meta.received_at));
        uploaded.push_back(&item);
    }
    const std::size_t per_request = imports_per_request(
        session->limits, reads_along(session->limits) && !reads_along_refused_.load());
    for (std::size_t start = 0; start < uploaded.size(); start += per_request) {
        std::vector<BatchedImport*> part(
            uploaded.begin() + static_cast<std::ptrdiff_t>(start),
            uploaded.begin() +
                static_cast<std::ptrdiff_t>(std::min(uploaded.size(), start + per_request)));
        co_await import_uploaded(session, std::move(part));
    }
    for (auto& item : items)
        answers.push_back(std::move(*item.answer));
    co_return answers;
}

runtime::Task<void> JmapProvider::import_uploaded(SessionHandle session,
                                                  std::vector<BatchedImport*> part) {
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
            get["properties"] = mail::email_properties();
            calls.push_back(transport::MethodCall{"Email/get", std::move(get)});
        }
        return calls;
    };
    const std::size_t calls_per_import = read_along ? 2 : 1;
    // Until a usable answer says otherwise, every message of the request may be stored.
    for (auto* item : part)
        uncertain.add(item->key);
    auto sent = co_await transport::send_methods(session, import_calls(part), {},
                                                 transport::CallMark::Creates);
    if (!sent.response && !sent.outcome_known &&
        sent.response.error().kind() == ProviderError::Kind::Network) {
        // The answer was lost: look for each message before sending the rest again.
        std::vector<BatchedImport*> again;
        for (auto* item : part) {
            auto found =
                co_await find_by_fingerprint(session, item->folder, item->size, item->digest);
            if (!found) {
                item->fail(found.error());
            } else if (*found) {
                uncertain.remove(item->key);
                item->succeed(cp::ImportReadBack{cp::ImportReceipt::created(std::move(**found))});
            } else {
                again.push_back(item);
            }
        }
        part = std::move(again);
        if (part.empty())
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
        if (auto failed = answer.find("notCreated");
            failed != answer.end() && failed->is_object() && failed->contains(cid)) {
            const Json& error = failed->at(cid);
            uncertain.remove(item->key);
            if (error.is_object() && error.value("type", "") == "alreadyExists") {
                auto existing = transport::require_result_field(error, "existingId");
                if (!existing)
                    item->fail(existing.error());
                else
                    item->succeed(cp::ImportReadBack{
                        cp::ImportReceipt::existing(mail::new_text_entry(account_id_, *existing))});
                continue;
            }
            item->fail(import_refusal(error));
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
            get_emails(session, std::move(ids), std::numeric_limits<std::uint64_t>::max());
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

ProviderTask<void> JmapProvider::update_emails(SessionHandle session,
                                               std::vector<RemoteRef> messages, Json patch) {
    for (const auto& m : messages)
        if (auto checked = mail::check_remote_id(account_id_, m); !checked)
            co_return checked;
    const std::size_t chunk = session->limits.max_objects_in_set;
    for (std::size_t start = 0; start < messages.size(); start += chunk) {
        Json update = Json::object();
        for (std::size_t i = start; i < std::min(messages.size(), start + chunk); ++i)
            update[messages[i].remote_id] = patch;
        Json args = Json::object();
        args["update"] = std::move(update);
        auto answer = co_await transport::call_method(session, "Email/set", {}, std::move(args));
        if (!answer)
            co_return std::unexpected(answer.error());
        for (std::size_t i = start; i < std::min(messages.size(), start + chunk); ++i)
            if (auto ok = transport::check_set_result(*answer, "updated", "notUpdated",
                                                      messages[i].remote_id, false);
                !ok)
                co_return ok;
    }
    co_return ProviderResult<void>{};
}

ProviderTask<void> JmapProvider::set_flags(std::vector<RemoteRef> messages,
                                           model::FlagsPatch patch) {
    auto handle = co_await writable_session();
    if (!handle)
        co_return std::unexpected(handle.error());
    const std::pair<std::optional<bool>, std::string_view> changes[] = {
        {patch.seen, "$seen"},         {patch.flagged, "$flagged"},
        {patch.answered, "$answered"}, {patch.forwarded, "$forwarded"},
        {patch.draft, "$draft"},       {patch.deleted, "$qm_deleted"},
        {patch.junk, "$junk"},
    };
    Json update = Json::object();
    for (const auto& [value, keyword] : changes)
        if (value)
            update["keywords/" + std::string(keyword)] = *value ? Json(true) : Json(nullptr);
    if (update.empty())
        co_return ProviderResult<void>{};
    auto awaited = co_await update_emails(*handle, messages, std::move(update));
    co_return awaited;
}

ProviderTask<void> JmapProvider::set_keywords(std::vector<RemoteRef> messages,
                                              cp::KeywordChanges changes) {
    Json update = Json::object();
    for (const auto& k : changes.add) {
        auto parsed = mail::parse_keyword(k);
        if (!parsed)
            co_return std::unexpected(parsed.error());
        update["keywords/" + wire::escape_pointer_segment(*parsed)] = true;
    }
    for (const auto& k : changes.remove) {
        auto parsed = mail::parse_keyword(k);
        if (!parsed)
            co_return std::unexpected(parsed.error());
        update["keywords/" + wire::escape_pointer_segment(*parsed)] = nullptr;
    }
    auto handle = co_await writable_session();
    if (!handle)
        co_return std::unexpected(handle.error());
    if (update.empty())
        co_return ProviderResult<void>{};
    auto awaited = co_await update_emails(*handle, messages, std::move(update));
    co_return awaited;
}

ProviderTask<void> JmapProvider::move_messages(std::vector<RemoteRef> messages, RemoteRef target) {
    if (auto checked = mail::check_remote_id(account_id_, target); !checked)
        co_return checked;
    auto handle = co_await writable_session();
    if (!handle)
        co_return std::unexpected(handle.error());
    Json update = Json::object();
    update["mailboxIds"] = Json::object({{target.remote_id, true}});
    auto awaited = co_await update_emails(*handle, messages, std::move(update));
    co_return awaited;
}

ProviderTask<std::vector<RemoteRef>> JmapProvider::copy_messages(std::vector<RemoteRef> messages,
                                                                 RemoteRef target) {
    if (auto checked = mail::check_remote_id(account_id_, target); !checked)
        co_return std::unexpected(checked.error());
    auto handle = co_await writable_session();
    if (!handle)
        co_return std::unexpected(handle.error());
    // A JMAP message sits in several mailboxes at once: the copy is the same message.
    Json update = Json::object();
    update["mailboxIds/" + wire::escape_pointer_segment(target.remote_id)] = true;
    auto done = co_await update_emails(*handle, messages, std::move(update));
    if (!done)
        co_return std::unexpected(done.error());
    std::vector<RemoteRef> copies;
    for (const auto& m : messages)
        copies.push_back(RemoteRef{account_id_, m.remote_id, std::nullopt});
    co_return copies;
}

ProviderTask<void> JmapProvider::delete_messages(std::vector<RemoteRef> messages) {
    auto handle = co_await writable_session();
    if (!handle)
        co_return std::unexpected(handle.error());
    auto trash = co_await mail::find_role_mailbox(*handle, account_id_, model::FolderRole::Trash);
    if (!trash)
        co_return std::unexpected(trash.error());
    Json update = Json::object();
    update["mailboxIds"] = Json::object({{trash->remote_id, true}});
    auto awaited = co_await update_emails(*handle, messages, std::move(update));
    co_return awaited;
}

// delete_messages only moves to Trash; a permanent deletion destroys the Email.
ProviderTask<void> JmapProvider::delete_messages_permanently(RemoteRef message) {
    if (auto checked = mail::check_remote_id(account_id_, message); !checked)
        co_return checked;
    auto handle = co_await writable_session();
    if (!handle)
        co_return std::unexpected(handle.error());
    Json args = Json::object();
    args["destroy"] = Json::array({message.remote_id});
    auto answer = co_await transport::call_method(*handle, "Email/set", {}, std::move(args));
    if (!answer)
        co_return std::unexpected(answer.error());
    co_return transport::check_set_result(*answer, "destroyed", "notDestroyed", message.remote_id,
                                          false);
}

ProviderTask<RemoteRef> JmapProvider::save_draft(RemoteRef folder, support::Bytes draft,
                                                 std::optional<RemoteRef> replaces) {
    auto saved =
        co_await store_draft(std::move(folder), std::move(draft), std::move(replaces), false);
    co_return saved;
}

// The caller's records say an earlier attempt may have stored these bytes; a server that does
// not deduplicate would keep a second draft, so the import looks for that copy first.
ProviderTask<RemoteRef> JmapProvider::save_draft_maybe_stored(RemoteRef folder,
                                                              support::Bytes draft,
                                                              std::optional<RemoteRef> replaces) {
    auto saved =
        co_await store_draft(std::move(folder), std::move(draft), std::move(replaces), true);
    co_return saved;
}

ProviderTask<RemoteRef> JmapProvider::store_draft(RemoteRef folder, support::Bytes draft,
                                                  std::optional<RemoteRef> replaces,
                                                  bool may_be_stored) {
    auto writes = co_await lock_writes();
    auto handle = co_await writable_session();
    if (!handle)
        co_return std::unexpected(handle.error());
    if (auto checked = mail::check_remote_id(account_id_, folder); !checked)
        co_return std::unexpected(checked.error());
    if (replaces)
        if (auto checked = mail::check_remote_id(account_id_, *replaces); !checked)
            co_return std::unexpected(checked.error());
    auto raw = std::make_shared<const support::Bytes>(std::move(draft));
    const std::optional<support::Digest> digest =
        contracts::support::sha256(std::span<const std::uint8_t>(*raw));
    model::Flags flags;
    flags.draft = true;
    flags.seen = true;
    auto keywords = mail::build_keywords({}, flags);
    auto receipt = co_await import_blob(*handle, folder, std::move(*keywords),
                                        std::chrono::system_clock::now(), mail::SharedBytes(raw),
                                        *digest, may_be_stored);
    if (!receipt)
        co_return std::unexpected(receipt.error());
    if (replaces && replaces->remote_id != receipt->receipt.remote().remote_id) {
        Json args = Json::object();
        args["destroy"] = Json::array({replaces->remote_id});
        auto answer = co_await transport::call_method(*handle, "Email/set", {}, std::move(args));
        if (!answer)
            co_return std::unexpected(answer.error());
        // Gone already (an attempt that stopped after destroying it, or removed on the server):
        // the draft is replaced all the same.
        if (auto ok = transport::check_set_result(*answer, "destroyed", "notDestroyed",
                                                  replaces->remote_id, true);
            !ok)
            co_return std::unexpected(ok.error());
    }
    co_return receipt->receipt.remote();
}

ProviderTask<model::SendReceipt> JmapProvider::send(support::Bytes message,
                                                    model::SmtpEnvelope envelope, bool keep_copy) {
    if (envelope.to.empty() || envelope.to.size() > kMaxRecipients ||
        !mail::is_valid_envelope_address(envelope.from))
        co_return transport::protocol_failure("Invalid send envelope");
    for (const auto& rcpt : envelope.to)
        if (!mail::is_valid_envelope_address(rcpt))
            co_return transport::protocol_failure("Invalid send envelope");
    auto handle = co_await writable_session();
    if (!handle)
        co_return std::unexpected(handle.error());
    auto identities = co_await mail::load_identities(*handle);
    if (!identities)
        co_return std::unexpected(identities.error());
    if (identities->empty())
        co_return std::unexpected(ProviderError::unsupported("JMAP submission"));
    const wire::WireIdentity* identity = &identities->front();
    for (const auto& candidate : *identities)
        if (contracts::support::ascii_iequals(candidate.email, envelope.from))
            identity = &candidate;
    auto drafts = co_await mail::find_role_mailbox(*handle, account_id_, model::FolderRole::Drafts);
    if (!drafts)
        co_return std::unexpected(drafts.error());
    auto sent = co_await mail::find_role_mailbox(*handle, account_id_, model::FolderRole::Sent);
    if (!sent)
        co_return std::unexpected(sent.error());

    auto raw = std::make_shared<const support::Bytes>(std::move(message));
    const std::optional<support::Digest> digest =
        contracts::support::sha256(std::span<const std::uint8_t>(*raw));
    model::Flags flags;
    flags.seen = true;
    flags.draft = true;
    auto keywords = mail::build_keywords({}, flags);
    // The outbound send saved these bytes in Drafts as its prepared copy a moment ago: a server
    // that does not deduplicate would keep a second one there, so that copy is the one sent.
    auto stored = co_await import_blob(*handle, *drafts, std::move(*keywords),
                                       std::chrono::system_clock::now(), mail::SharedBytes(raw),
                                       *digest, true);
    if (!stored)
        co_return std::unexpected(stored.error());
    const std::string email_id = stored->receipt.remote().remote_id;

    Json args = submission_arguments(identity->id, email_id, envelope, keep_copy, sent->remote_id);
    std::vector<std::string> using_list(1, std::string(transport::kSubmissionCapability));
    auto answer =
        co_await transport::call_method(*handle, "EmailSubmission/set", std::move(using_list),
                                        std::move(args), transport::CallMark::Creates);
    if (!answer) {
        if (answer.error().kind() == ProviderError::Kind::Network)
            co_return transport::protocol_failure(
                "JMAP submission status is unknown; check Sent before retrying");
        co_return std::unexpected(answer.error());
    }
    if (auto ok = transport::check_set_result(*answer, "created", "notCreated", "qm", false); !ok)
        co_return std::unexpected(ok.error());
    model::SendReceipt receipt;
    RemoteRef sent_ref{account_id_, email_id, std::nullopt};
    auto header = co_await read_message(*handle, std::move(sent_ref), false);
    if (header && header->email.message_id && !header->email.message_id->empty())
        receipt.message_id = header->email.message_id->front();
    if (keep_copy)
        receipt.remote = RemoteRef{account_id_, email_id, std::nullopt};
    co_return receipt;
}

ProviderTask<std::vector<RemoteRef>> JmapProvider::search(cp::SearchRequest request) {
    if (auto checked = mail::check_remote_id(account_id_, request.folder); !checked)
        co_return std::unexpected(checked.error());
    auto handle = co_await session();
    if (!handle)
        co_return std::unexpected(handle.error());
    Json args = Json::object();
    args["filter"] =
        Json::object({{"inMailbox", request.folder.remote_id}, {"text", request.text}});
    args["limit"] = std::min<std::uint64_t>(1000, (*handle)->limits.max_objects_in_get);
    auto answer = co_await transport::call_method(*handle, "Email/query", {}, std::move(args));
    if (!answer)
        co_return std::unexpected(answer.error());
    auto ids = mail::result_field(*answer, "ids");
    if (!ids)
        co_return std::unexpected(ids.error());
    co_return mail::collect_id_entries(*ids, account_id_);
}

namespace {

class EventStreamSubscription final : public cp::PushSubscription {
  public:
    EventStreamSubscription(SessionHandle session, std::vector<RemoteRef> folders)
        : session_(std::move(session)), folders_(std::move(folders)) {}

    // A change of another account tells this one nothing: the stream is opened again after a
    // pause that grows, and the whole wait ends as an idle stream's does, once `event_wait` has
    // passed, so a server announcing only other accounts' changes is not asked in a loop.
    ProviderTask<cp::PushNotice> next() override {
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + session_->options.event_wait;
        auto pause = kFirstPause;
        while (true) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            if (left <= std::chrono::milliseconds::zero())
                co_return std::unexpected(transport::describe_http_failure(
                    net::net_error(net::NetErrorKind::Timeout, "event stream stayed idle").error(),
                    transport::kMaxJsonBody));
            auto change = co_await transport::next_state_change(session_, left);
            if (!change)
                co_return std::unexpected(change.error());
            auto account = change->find(session_->account_id);
            if (account != change->end() &&
                (account->second.contains("Email") || account->second.contains("Mailbox")))
                co_return cp::PushNotice{folders_};
            co_await runtime::sleep(std::min<clock::duration>(pause, deadline - clock::now()));
            pause = std::min(pause * 2, kLongestPause);
        }
    }

  private:
    static constexpr std::chrono::milliseconds kFirstPause{1'000};
    static constexpr std::chrono::milliseconds kLongestPause{60'000};

    SessionHandle session_;
    std::vector<RemoteRef> folders_;
};

}  // namespace

ProviderTask<std::unique_ptr<cp::PushSubscription>> JmapProvider::watch(cp::WatchRequest request) {
    for (const auto& folder : request.folders)
        if (auto checked = mail::check_remote_id(account_id_, folder); !checked)
            co_return std::unexpected(checked.error());
    auto handle = co_await session();
    if (!handle)
        co_return std::unexpected(handle.error());
    co_return std::unique_ptr<cp::PushSubscription>(
        std::make_unique<EventStreamSubscription>(*handle, std::move(request.folders)));
}

}  // namespace quillmere::jmap::provider
