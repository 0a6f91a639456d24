/*
 * Reads single messages, header batches and search results from a JMAP account and waits for its
 * push notices. The fetch calls take the handle `session()` holds, which fails rather than
 * connects when there is none, and pass that same handle on to their requests. Those for one
 * message go through `read_message`, which gets the metadata and, if asked, the bytes; the digest
 * path gets metadata alone and then hashes the blob through `stored_digest`. Lists of ids are cut
 * into chunks by the session's object limit. `watch` hands its handle to a subscription that waits
 * on the event stream by itself.
 */
#include "mail/fingerprint.hpp"
#include "mail/mailboxes.hpp"
#include "provider/message_header.hpp"
#include "provider/message_parts.hpp"
#include "quillmere/runtime/timeout.hpp"
#include "wire/text_checks.hpp"

namespace quillmere::jmap::provider {

namespace {

// The bound of a whole-message read.
constexpr std::uint64_t kRawReadLimit = 104'857'600;

// Splits the one keyword map of the email in two: what maps to flags, and the other keywords.
// Callers move `keywords` out of the result, so each builds its own.
model::MessageMeta meta_of(const wire::WireEmail& email) {
    return {email.received_at, mail::flags_from_keywords(email.keywords),
            mail::other_keywords(email.keywords)};
}

// An absent list and an empty one both give an empty vector, so callers can't tell them apart
// afterwards. An address without a name gets an empty name and is kept.
std::vector<model::Address> addresses(const std::optional<std::vector<wire::Address>>& list) {
    std::vector<model::Address> out;
    if (list)
        for (const auto& a : *list)
            out.push_back({a.name.value_or(""), a.email});
    return out;
}

// The map holds a boolean per mailbox id, so being named is not enough: an entry of `false` counts
// as outside, the same as no entry.
bool in_mailbox(const wire::WireEmail& email, const std::string& mailbox) {
    auto it = email.mailbox_ids.find(mailbox);
    return it != email.mailbox_ids.end() && it->second;
}

}  // namespace

// Hashes a stored message without handing its bytes back. A digest is returned only if the hashed
// length equals the size in the email's record: with 5000 recorded and 4096 received it would be
// the digest of a cut message, so that is a protocol failure.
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

// Puts together an answer from metadata already read and a digest already computed; it sends
// nothing. The message's byte content stays empty, and `size` and `digest` stand in for it.
cp::DigestWithFolders digest_with_folders(const wire::WireEmail& email,
                                          const transport::DownloadedDigest& hashed,
                                          const std::vector<RemoteRef>& candidates,
                                          LocalId account) {
    cp::DigestWithFolders out;
    // Folders come back in the candidates' order. A mailbox that holds the message but was not
    // among the candidates is not reported.
    for (const auto& candidate : candidates)
        if (candidate.account_id == account && in_mailbox(email, candidate.remote_id))
            out.folders.push_back(candidate);
    auto meta = meta_of(email);
    out.message = cp::FetchedMessage{{}, meta.received_at, meta.flags, std::move(meta.keywords)};
    out.size = hashed.size;
    out.digest = hashed.digest;
    return out;
}

// Builds the header from one decoded email. `folder` is taken as given, so the caller must have
// made sure the email is in it.
cp::MessageHeader header_of(const wire::WireEmail& email, RemoteRef folder, LocalId account) {
    cp::MessageHeader h{RemoteRef{account, email.id, std::nullopt}, folder};
    // The server gives a list of ids, which may be absent or empty; the first one is used, and
    // with none `message_id` keeps its default.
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
    // The flag is the server's own word and is not derived from the part list below, so it may be
    // set while `attachments` stays empty.
    h.has_attachments = email.has_attachment;
    if (email.attachments)
        h.attachments = mail::attachments_from_parts(*email.attachments);
    return h;
}

// Shared by the fetch calls for one message. The caller passes the session so that this read and
// any download the caller makes afterwards use the same one. Without `with_content` the limit is
// not looked at and `raw` stays empty.
ProviderTask<JmapProvider::StoredMessage> JmapProvider::read_message(SessionHandle session,
                                                                     RemoteRef message,
                                                                     bool with_content,
                                                                     std::uint64_t content_limit) {
    // Checked before a request is built, so a reference the check refuses never reaches the
    // server.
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
    // The answer is searched by id rather than taken at its first entry: a message the server no
    // longer has leaves the list without it, which ends as `not_found`. The pointer refers into
    // `list`, so the email is copied into `stored` before use.
    const wire::WireEmail* found = nullptr;
    for (const auto& email : *list)
        if (email.id == message.remote_id)
            found = &email;
    if (found == nullptr)
        co_return std::unexpected(ProviderError::not_found());
    StoredMessage stored{*found, {}};
    // Judged by the recorded size, before the download starts, so a message over the limit costs
    // no transfer. A size equal to the limit passes.
    if (with_content && stored.email.size > content_limit)
        co_return std::unexpected(ProviderError::too_large(content_limit));
    if (with_content) {
        auto raw = co_await transport::download(session, stored.email.blob_id, "message.eml",
                                                std::string(kMessageType), stored.email.size);
        if (!raw)
            co_return std::unexpected(raw.error());
        // The limit above was judged by the recorded size, so bytes of another length are refused
        // here, and no caller gets a cut or padded message.
        if (raw->size() != stored.email.size)
            co_return transport::protocol_failure(
                "Downloaded message size does not match the server's record");
        stored.raw = std::move(*raw);
    }
    co_return stored;
}

// Returns the message bytes alone, for messages up to `kRawReadLimit`; a larger one fails with
// `too_large` before its download.
ProviderTask<support::Bytes> JmapProvider::fetch_raw(RemoteRef message) {
    auto handle = co_await session();
    if (!handle)
        co_return std::unexpected(handle.error());
    auto stored = co_await read_message(*handle, message, true, kRawReadLimit);
    if (!stored)
        co_return std::unexpected(stored.error());
    co_return std::move(stored->raw);
}

// Downloads one attachment by its part id. The message is read without content first, because the
// blob to fetch is named in its metadata.
ProviderTask<support::Bytes> JmapProvider::fetch_partial(RemoteRef message, std::string part_id) {
    auto handle = co_await session();
    if (!handle)
        co_return std::unexpected(handle.error());
    auto stored = co_await read_message(*handle, message, false);
    if (!stored)
        co_return std::unexpected(stored.error());
    // Parts without a blob id are passed over, as there is nothing to download for them; if no
    // part is left the call ends as `not_found`. Should two parts share the id, the later one is
    // taken.
    std::optional<wire::WirePart> wanted;
    if (stored->email.attachments)
        for (const auto& part : *stored->email.attachments)
            if (part.part_id == part_id && part.blob_id)
                wanted = part;
    if (wanted) {
        // The size argument is the recorded size plus 1 MiB: a part recorded at 3,000,000 bytes is
        // asked for with 4,048,576.
        auto awaited =
            co_await transport::download(*handle, *wanted->blob_id, wanted->name.value_or("part"),
                                         wanted->type, wanted->size + 1024 * 1024);
        co_return awaited;
    }
    co_return std::unexpected(ProviderError::not_found());
}

// Returns the whole message with its received time, flags and keywords, so it costs a full
// download, not just a metadata request.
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

// Like `fetch_flags`, a full download, and adds which of the candidate folders hold the message.
// Both facts come from one `Email/get`, so folders and flags belong to the same state.
ProviderTask<cp::FetchedWithFolders> JmapProvider::fetch_flags_and_headers(
    RemoteRef message, std::vector<RemoteRef> candidates) {
    // One candidate of another account refuses the whole call, before any request, instead of
    // being left out silently.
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

// Gives the same facts as `fetch_flags_and_headers`, with a size and digest in place of the bytes.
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
    // A second request, made with the blob id and size just read; the size is what `stored_digest`
    // holds the download to.
    auto hashed = co_await stored_digest(*handle, stored->email.blob_id, stored->email.size);
    if (!hashed)
        co_return std::unexpected(hashed.error());
    co_return digest_with_folders(stored->email, *hashed, candidates, account_id_);
}

// Returns headers in the order of the server's answers, not of `messages`, and may return fewer
// than asked for, so callers must match them by id. A failed chunk fails the call and drops the
// headers already gathered.
ProviderTask<std::vector<cp::MessageHeader>> JmapProvider::fetch_headers(
    RemoteRef folder, std::vector<RemoteRef> messages) {
    if (auto checked = mail::check_remote_id(account_id_, folder); !checked)
        co_return std::unexpected(checked.error());
    auto handle = co_await session();
    if (!handle)
        co_return std::unexpected(handle.error());
    std::vector<std::string> ids;
    // All references are checked before the first request, so a bad one late in the list doesn't
    // surface after earlier chunks were fetched.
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
        // A message that has left `folder` is dropped here, since `header_of` would otherwise
        // record it under a folder it is no longer in.
        for (const auto& email : *list)
            if (in_mailbox(email, folder.remote_id))
                out.push_back(header_of(email, folder, account_id_));
    }
    co_return out;
}

// The result has one slot per entry of `messages`, in the same order; a message the server did not
// describe leaves its slot empty. Unlike in `fetch_headers`, callers may match by index.
ProviderTask<std::vector<std::optional<cp::ListedMessage>>> JmapProvider::describe_messages(
    std::vector<RemoteRef> messages) {
    std::vector<std::string> ids;
    for (const auto& m : messages) {
        if (auto checked = mail::check_remote_id(account_id_, m); !checked)
            co_return std::unexpected(checked.error());
        ids.push_back(m.remote_id);
    }
    auto handle = co_await session();
    if (!handle)
        co_return std::unexpected(handle.error());
    std::vector<std::optional<cp::ListedMessage>> out(messages.size());
    // At least one, because a limit of zero would keep `start` where it is and the loop would not
    // end.
    const std::size_t chunk = std::max<std::size_t>(1, (*handle)->limits.max_objects_in_get);
    for (std::size_t start = 0; start < ids.size(); start += chunk) {
        // With 1200 ids and a chunk of 500 the ranges are 0 to 500, 500 to 1000 and 1000 to 1200;
        // the minimum keeps the last one inside the list.
        const std::size_t end = std::min(ids.size(), start + chunk);
        Json args = Json::object();
        args["ids"] = mail::json_string_array(
            std::vector<std::string>(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                     ids.begin() + static_cast<std::ptrdiff_t>(end)));
        args["properties"] = mail::listed_properties();
        auto answer = co_await transport::call_method(*handle, "Email/get", {}, std::move(args));
        if (!answer)
            co_return std::unexpected(answer.error());
        auto listed = mail::listed_messages(*answer);
        // Looked up by id because the answer need not follow the order asked. An id given twice
        // fills both of its slots.
        for (std::size_t i = start; i < end; ++i) {
            if (auto found = listed.find(ids[i]); found != listed.end())
                out[i] = found->second;
        }
    }
    co_return out;
}

// Asks for one page of matches in one folder and does not go on to a next page, so matches beyond
// the limit are not returned.
ProviderTask<std::vector<RemoteRef>> JmapProvider::search(cp::SearchRequest request) {
    if (auto checked = mail::check_remote_id(account_id_, request.folder); !checked)
        co_return std::unexpected(checked.error());
    auto handle = co_await session();
    if (!handle)
        co_return std::unexpected(handle.error());
    Json args = Json::object();
    args["filter"] =
        Json::object({{"inMailbox", request.folder.remote_id}, {"text", request.text}});
    // A server limit of 500 gives 500, one of 5000 gives 1000. Staying within the object limit
    // lets the ids found fit a single `Email/get`.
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

// Keeps the session handle it was made with, so a later reconnect of the provider does not move a
// running subscription to the new session.
class EventStreamSubscription final : public cp::PushSubscription {
  public:
    EventStreamSubscription(SessionHandle session, std::vector<RemoteRef> folders)
        : session_(std::move(session)), folders_(std::move(folders)) {}

    // A change of another account tells this one nothing: the stream is opened again after a
    // pause that grows, and the whole wait ends as an idle stream's does, once `event_wait` has
    // passed, so a server announcing only other accounts' changes is not asked in a loop.
    ProviderTask<cp::PushNotice> next() override {
        using clock = std::chrono::steady_clock;
        // Set once per call, so the pauses and repeated streams below share one `event_wait`
        // instead of each starting a new one.
        const auto deadline = clock::now() + session_->options.event_wait;
        auto pause = kFirstPause;
        while (true) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            if (left <= std::chrono::milliseconds::zero())
                co_return std::unexpected(transport::describe_http_failure(
                    net::net_error(net::NetErrorKind::Timeout, "event stream stayed idle").error(),
                    transport::kMaxJsonBody));
            // Given the time left, not the full wait, so a stream opened late in the call still
            // keeps to the deadline.
            auto change = co_await transport::next_state_change(session_, left);
            if (!change)
                co_return std::unexpected(change.error());
            auto account = change->find(session_->account_id);
            // A change of other types in this account is treated like no change. The check doesn't
            // tell which folder was touched, so the notice names all the watched ones.
            if (account != change->end() &&
                (account->second.contains("Email") || account->second.contains("Mailbox")))
                co_return cp::PushNotice{folders_};
            // Pauses run 1, 2, 4, 8, 16 and 32 seconds, then stay at 60. Each is cut to the time
            // left, so the next turn of the loop ends the wait on time.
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

// Checks the folders and needs a session, but opens no stream: that happens in the first `next()`,
// which is also where a failure of the stream shows.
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
