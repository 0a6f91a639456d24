/*
 * Carries out mail changes as JMAP method calls: flag, keyword, move, copy and trash requests each
 * become one patch that update_emails sends in batches through Email/set. Folder amendments take
 * more steps, since the memberships of each message are read back between entering the new
 * mailboxes and leaving the old ones. Drafts and outgoing mail share another path: the raw bytes
 * and their SHA-256 go to import_blob, and the Email id it yields is then used to retire an older
 * draft or to create a submission. Errors travel back as unexpected values, and a method stops at
 * the first one, so server changes made before it stay in place.
 */
#include "mail/fingerprint.hpp"
#include "mail/mailboxes.hpp"
#include "provider/message_parts.hpp"
#include "quillmere/contracts/support/ascii.hpp"
#include "wire/text_checks.hpp"

namespace quillmere::jmap::provider {

namespace {

// The most envelope recipients send accepts: 1000 pass, 1001 are turned down before a session is
// asked for.
constexpr std::size_t kMaxRecipients = 1000;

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
    // "qm" is the creation id of this submission. The "#qm" references below point back to it, and
    // send looks up the result under the same name, so all of these have to change together.
    args["create"] = Json::object({{"qm", submission}});
    if (keep_copy) {
        Json move = Json::object();
        // Assigning the whole mailboxIds object replaces the membership set, so the message leaves
        // Drafts as it enters Sent. The null on the next line removes the $draft keyword in the
        // same update.
        move["mailboxIds"] = Json::object({{sent_id, true}});
        move["keywords/$draft"] = nullptr;
        args["onSuccessUpdateEmail"] = Json::object({{"#qm", move}});
    } else {
        // The server acts on this only once the submission is created, so a refused submission
        // leaves the stored draft where it is.
        args["onSuccessDestroyEmail"] = Json::array({"#qm"});
    }
    return args;
}

}  // namespace

// Applies one patch to every listed message. All ids are checked before the first call, so a bad
// id changes nothing; a failure in a later batch leaves the earlier batches applied. An empty
// message list succeeds without a call.
ProviderTask<void> JmapProvider::update_emails(SessionHandle session,
                                               std::vector<RemoteRef> messages, Json patch) {
    for (const auto& m : messages)
        if (auto checked = mail::check_remote_id(account_id_, m); !checked)
            co_return checked;
    // The server limits how many objects one Email/set may touch. With a limit of 500 and 1200
    // messages the batches cover indexes 0-499, 500-999 and 1000-1199, the last one cut short by
    // std::min.
    const std::size_t chunk = session->limits.max_objects_in_set;
    for (std::size_t start = 0; start < messages.size(); start += chunk) {
        Json update = Json::object();
        // The patch is copied for each id because later messages need it too. The object is keyed
        // by id, so an id listed twice in a batch is sent once.
        for (std::size_t i = start; i < std::min(messages.size(), start + chunk); ++i)
            update[messages[i].remote_id] = patch;
        Json args = Json::object();
        args["update"] = std::move(update);
        auto answer = co_await transport::call_method(session, "Email/set", {}, std::move(args));
        if (!answer)
            co_return std::unexpected(answer.error());
        // Email/set can answer normally and still refuse single messages, so the outcome of each
        // id in the batch is looked up.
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
    // An unset option leaves its keyword alone, true sets it and false removes it by null. With
    // seen = true and flagged = false the patch is {"keywords/$seen": true, "keywords/$flagged":
    // null}, and the other keywords of the message survive.
    for (const auto& [value, keyword] : changes)
        if (value)
            update["keywords/" + std::string(keyword)] = *value ? Json(true) : Json(nullptr);
    // Reached only with a writable session, so a patch without changes still reports a session
    // that cannot be had.
    if (update.empty())
        co_return ProviderResult<void>{};
    auto awaited = co_await update_emails(*handle, messages, std::move(update));
    co_return awaited;
}

ProviderTask<void> JmapProvider::set_keywords(std::vector<RemoteRef> messages,
                                              cp::KeywordChanges changes) {
    // Keywords are parsed before the session is requested, so one that does not parse fails the
    // whole change with nothing sent.
    Json update = Json::object();
    for (const auto& k : changes.add) {
        auto parsed = mail::parse_keyword(k);
        if (!parsed)
            co_return std::unexpected(parsed.error());
        // Patch keys are JSON Pointers, in which a slash separates levels. A slash inside the
        // keyword itself has to be escaped, or the path would point below another property.
        update["keywords/" + wire::escape_pointer_segment(*parsed)] = true;
    }
    // Removals are written after additions into the same object, so a keyword present in both
    // lists ends up removed.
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
    // The whole membership set is replaced, so the message leaves every other mailbox it was in.
    // copy_messages and amend_folders patch single "mailboxIds/..." paths instead and keep the
    // rest.
    update["mailboxIds"] = Json::object({{target.remote_id, true}});
    auto awaited = co_await update_emails(*handle, messages, std::move(update));
    co_return awaited;
}

// The memberships that change, and only those: the Email keeps every other mailbox, whoever
// filed it there. The new mailboxes are entered first and seen in the Email before the old ones
// are left, so the Email is never in no mailbox: a server may take the entry into a mailbox that
// is gone as done and destroy an Email whose last mailbox is then left in the same patch.
ProviderTask<void> JmapProvider::amend_folders(std::vector<RemoteRef> messages,
                                               cp::FolderChanges changes) {
    Json enter = Json::object();
    for (const auto& folder : changes.leave)
        if (auto checked = mail::check_remote_id(account_id_, folder); !checked)
            co_return checked;
    for (const auto& folder : changes.enter) {
        if (auto checked = mail::check_remote_id(account_id_, folder); !checked)
            co_return checked;
        // The keys serve as a set as well: a folder listed twice is entered once, and the filter
        // on the leave list below looks folders up by this same key.
        enter["mailboxIds/" + wire::escape_pointer_segment(folder.remote_id)] = true;
    }
    // A folder both entered and left counts as entered. With enter {A, B} and leave {B, C} only C
    // is left; otherwise the later patch would take the message out of B again.
    std::erase_if(changes.leave, [&](const RemoteRef& folder) {
        return enter.contains("mailboxIds/" + wire::escape_pointer_segment(folder.remote_id));
    });
    // A label's keyword is taken with its mailbox, and dropped with the one left.
    Json dropped = Json::object();
    for (const auto& k : changes.keywords.add) {
        auto parsed = mail::parse_keyword(k);
        if (!parsed)
            co_return std::unexpected(parsed.error());
        enter["keywords/" + wire::escape_pointer_segment(*parsed)] = true;
    }
    // Removals go into their own object, so they are sent after the enter patch rather than with
    // it. A keyword in both lists is therefore added first and then dropped.
    for (const auto& k : changes.keywords.remove) {
        auto parsed = mail::parse_keyword(k);
        if (!parsed)
            co_return std::unexpected(parsed.error());
        dropped["keywords/" + wire::escape_pointer_segment(*parsed)] = nullptr;
    }
    if (enter.empty() && changes.leave.empty() && dropped.empty())
        co_return ProviderResult<void>{};
    auto handle = co_await writable_session();
    if (!handle)
        co_return std::unexpected(handle.error());
    // Every message enters the new mailboxes before any message leaves an old one. The patch is
    // moved away here, so the later check works from changes.enter.
    if (!enter.empty())
        if (auto entered = co_await update_emails(*handle, messages, std::move(enter)); !entered)
            co_return entered;
    // With no mailbox to leave, no message can end up without one, so the dropped keywords go out
    // as a single batched patch and the reading below is skipped.
    if (changes.leave.empty()) {
        if (dropped.empty())
            co_return ProviderResult<void>{};
        auto awaited = co_await update_emails(*handle, messages, std::move(dropped));
        co_return awaited;
    }
    // Memberships differ between messages, so each is read and patched by itself. An error here
    // ends the loop: messages already handled have left their old mailboxes, and the remaining
    // ones stay in both old and new.
    for (const auto& m : messages) {
        if (auto checked = mail::check_remote_id(account_id_, m); !checked)
            co_return checked;
        Json get = Json::object();
        Json ids = Json::array();
        ids.push_back(m.remote_id);
        Json properties = Json::array();
        properties.push_back("mailboxIds");
        get["ids"] = std::move(ids);
        get["properties"] = std::move(properties);
        auto answer = co_await transport::call_method(*handle, "Email/get", {}, std::move(get));
        if (!answer)
            co_return std::unexpected(answer.error());
        const auto list = answer->find("list");
        if (list == answer->end() || !list->is_array())
            co_return transport::protocol_failure("Malformed JMAP method response");
        // Points into the parsed answer rather than copying, so it is valid only while answer
        // lives. It stays null if the server returned no record with this id and a mailboxIds
        // object, which is reported as not found.
        const Json* boxes = nullptr;
        for (const auto& email : *list)
            if (email.is_object() && email.value("id", Json()) == Json(m.remote_id) &&
                email.contains("mailboxIds") && email["mailboxIds"].is_object())
                boxes = &email["mailboxIds"];
        if (boxes == nullptr)
            co_return std::unexpected(ProviderError::not_found());
        // Only a mailbox present with the value true counts as a membership.
        const auto holds = [&](const RemoteRef& folder) {
            const auto found = boxes->find(folder.remote_id);
            return found != boxes->end() && found->is_boolean() && found->get<bool>();
        };
        // The successful update above is not taken as proof of entry. Unless each new mailbox
        // shows up in the record just read, no old one is left.
        for (const auto& folder : changes.enter)
            if (!holds(folder))
                co_return std::unexpected(ProviderError::refused(
                    "The message did not enter its new mailbox (is it gone?); it keeps its "
                    "mailboxes"));
        // Starts from the keywords to drop, so they travel in the same patch as this message's own
        // mailbox removals.
        Json leave = dropped;
        std::size_t kept = 0;
        // Walks the mailboxes the message is really in, so a folder to leave that it was never in
        // adds nothing to the patch. For a message in {A, B, C} leaving {A, B}, A and B become
        // null and kept is 1; for one in {A, B}, kept is 0 and the change is refused.
        for (const auto& [box, in] : boxes->items()) {
            const bool left = std::ranges::any_of(
                changes.leave, [&](const RemoteRef& folder) { return folder.remote_id == box; });
            if (left)
                leave["mailboxIds/" + wire::escape_pointer_segment(box)] = nullptr;
            else if (in.is_boolean() && in.get<bool>())
                ++kept;
        }
        if (kept == 0)
            co_return std::unexpected(ProviderError::refused(
                "Leaving those mailboxes would leave the message in none; it keeps them"));
        // The message was in none of the mailboxes to leave and no keyword is dropped, so there is
        // nothing to send.
        if (leave.empty())
            continue;
        std::vector<RemoteRef> one{m};
        if (auto left = co_await update_emails(*handle, std::move(one), std::move(leave)); !left)
            co_return left;
    }
    co_return ProviderResult<void>{};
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
    // A path to one membership adds the target and leaves the other mailboxes untouched.
    update["mailboxIds/" + wire::escape_pointer_segment(target.remote_id)] = true;
    auto done = co_await update_emails(*handle, messages, std::move(update));
    if (!done)
        co_return std::unexpected(done.error());
    // One reference per input message, in input order and under the unchanged id. Deleting such a
    // "copy" permanently therefore destroys the original as well.
    std::vector<RemoteRef> copies;
    for (const auto& m : messages)
        copies.push_back(RemoteRef{account_id_, m.remote_id, std::nullopt});
    co_return copies;
}

ProviderTask<void> JmapProvider::delete_messages(std::vector<RemoteRef> messages) {
    auto handle = co_await writable_session();
    if (!handle)
        co_return std::unexpected(handle.error());
    // Trash is found by its role before anything is changed, so an account where the lookup fails
    // keeps its messages as they were.
    auto trash = co_await mail::find_role_mailbox(*handle, account_id_, model::FolderRole::Trash);
    if (!trash)
        co_return std::unexpected(trash.error());
    Json update = Json::object();
    // Replacing the set takes the message out of every other folder, including those it was only
    // copied to.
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
    // Destroying removes the Email from all its mailboxes at once, whichever folder the caller saw
    // it in.
    args["destroy"] = Json::array({message.remote_id});
    auto answer = co_await transport::call_method(*handle, "Email/set", {}, std::move(args));
    if (!answer)
        co_return std::unexpected(answer.error());
    co_return transport::check_set_result(*answer, "destroyed", "notDestroyed", message.remote_id,
                                          false);
}

ProviderTask<RemoteRef> JmapProvider::save_draft(RemoteRef folder, support::Bytes draft,
                                                 std::optional<RemoteRef> replaces) {
    // The final false tells the import that no earlier attempt is known, so it is not asked to
    // look for a stored copy.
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

// Stores the new draft first and destroys the replaced one only afterwards. A failure in between
// leaves both drafts on the server, never neither.
ProviderTask<RemoteRef> JmapProvider::store_draft(RemoteRef folder, support::Bytes draft,
                                                  std::optional<RemoteRef> replaces,
                                                  bool may_be_stored) {
    // Taken before the session and kept in a local until the end, so that storing the new draft
    // and destroying the old one belong to one locked stretch.
    auto writes = co_await lock_writes();
    auto handle = co_await writable_session();
    if (!handle)
        co_return std::unexpected(handle.error());
    if (auto checked = mail::check_remote_id(account_id_, folder); !checked)
        co_return std::unexpected(checked.error());
    if (replaces)
        if (auto checked = mail::check_remote_id(account_id_, *replaces); !checked)
            co_return std::unexpected(checked.error());
    // The bytes are moved into shared, constant storage, and the digest is computed from that
    // storage. draft must not be read after this line.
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
    // The import may hand back the very Email being replaced, for instance when unchanged bytes
    // are found already stored. Destroying it then would delete the only copy, so equal ids skip
    // this step.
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

// Stores the message as a draft, submits that stored Email, then reads it back for the receipt.
// The envelope is validated in full before any request, and both role mailboxes are found before
// the import, so a failure in those steps stores nothing.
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
    // The first identity is the fallback if none carries the envelope's sender address. The
    // comparison ignores ASCII case, and among several matches the last one is used. The envelope
    // keeps its own sender either way.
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
    // The message is still a draft until the server accepts the submission; the success action
    // then clears the keyword or destroys the Email.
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
    // Submission is a separate JMAP capability, so this call names it in addition to its method.
    std::vector<std::string> using_list(1, std::string(transport::kSubmissionCapability));
    auto answer =
        co_await transport::call_method(*handle, "EmailSubmission/set", std::move(using_list),
                                        std::move(args), transport::CallMark::Creates);
    if (!answer) {
        // After a network error the server may or may not have taken the message, and sending
        // again could deliver it twice. The error is therefore turned into a protocol failure that
        // tells the user to look in Sent, instead of being passed on as a network error.
        if (answer.error().kind() == ProviderError::Kind::Network)
            co_return transport::protocol_failure(
                "JMAP submission status is unknown; check Sent before retrying");
        co_return std::unexpected(answer.error());
    }
    if (auto ok = transport::check_set_result(*answer, "created", "notCreated", "qm", false); !ok)
        co_return std::unexpected(ok.error());
    model::SendReceipt receipt;
    RemoteRef sent_ref{account_id_, email_id, std::nullopt};
    // The message is already submitted here, so a failed read does not fail the send; the receipt
    // merely lacks a Message-ID. That can happen when keep_copy is false, as the Email is then
    // destroyed on success.
    auto header = co_await read_message(*handle, std::move(sent_ref), false);
    if (header && header->email.message_id && !header->email.message_id->empty())
        receipt.message_id = header->email.message_id->front();
    // Filing in Sent changes memberships but not the id, so email_id still names the kept copy.
    // Without a copy the receipt carries no remote reference.
    if (keep_copy)
        receipt.remote = RemoteRef{account_id_, email_id, std::nullopt};
    co_return receipt;
}

}  // namespace quillmere::jmap::provider
