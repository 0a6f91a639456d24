/*
 * Changes messages on an IMAP account and lists what has changed in a folder since a checkpoint.
 * Flag changes and removals go by UID, so they first compare the folder's UIDVALIDITY with the
 * message's reference. Copies and drafts are stored through import_message, and a move is a copy
 * followed by a permanent removal. A listing takes a snapshot of the folder's UIDs, compares it
 * with the caller's checkpoint and reports the result page by page; the cursor carries the
 * snapshot from page to page. The provider also keeps one unfinished listing and one inventory
 * behind a mutex, to be picked up by their cursors.
 */
#include <algorithm>
#include <iterator>
#include <utility>

#include "provider/helpers.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/imap/imap_provider.hpp"
#include "quillmere/imap/message_ref.hpp"
#include "quillmere/mime/message.hpp"

namespace quillmere::imap {

namespace provider = contracts::provider;
using contracts::model::FolderRole;
using contracts::support::Bytes;

namespace {

// The number of UIDs handed to one fetch_each call. It splits the work inside a page and does not
// affect where a page ends.
constexpr std::size_t kListingPage = 100;
// A header's first bytes only: a server that sends more than asked passes the read's bound.
constexpr std::string_view kHeaderItems =
    "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER]<0.262144>)";
// Ties the byte count written in the item text to the read bound: changing one without the other
// stops the build.
static_assert(kHeaderReadLimit == 262144);

// A message's folder selected, its UIDVALIDITY checked against the reference.
runtime::Task<Result<mail::SelectedFolder>> open_message_folder(const ImapProvider& provider,
                                                                const mail::ImapMessageRef& ref) {
    auto selected = co_await mail::select_folder(provider, ref.folder, mail::Selection::Reuse);
    if (!selected) {
        co_return std::unexpected(selected.error());
    }
    // A UID names a message only together with its UIDVALIDITY. Once that has changed, the same
    // number can belong to a different message, so acting on it could alter or remove the wrong
    // one. On success the session stays open and the caller closes it.
    if (selected->uidvalidity != ref.uidvalidity) {
        selected->session.close();
        co_return std::unexpected(ProviderError::conflict());
    }
    co_return std::move(*selected);
}

std::string search_date(contracts::model::Timestamp t) {
    // "%d-%b-%Y" of the date part
    const std::string full = mail::format_internal_date(t);
    // The formatted text has the date, a space and then the time; a SEARCH date takes only the
    // part before that space.
    return full.substr(0, full.find(' '));
}

}  // namespace

// Headers come back in the order of the references, but the result can be shorter than the
// request: messages of another account, folder or UIDVALIDITY are passed over, and so are those
// the server no longer returns. A reference that cannot be decoded fails the whole call.
provider::ProviderTask<std::vector<provider::MessageHeader>> ImapProvider::fetch_headers(
    RemoteRef folder, std::vector<RemoteRef> messages) {
    if (auto ok = folder_actions::validate_folder_reference(account_id_, folder); !ok) {
        co_return std::unexpected(ok.error());
    }
    auto selected = co_await mail::select_folder(*this, folder.remote_id, mail::Selection::Reuse);
    if (!selected) {
        co_return std::unexpected(selected.error());
    }
    std::vector<provider::MessageHeader> headers;
    for (const RemoteRef& message : messages) {
        if (message.account_id != account_id_) {
            continue;
        }
        auto ref = mail::decode_message_reference(message.remote_id);
        if (!ref) {
            selected->session.close();
            co_return std::unexpected(ref.error());
        }
        // A stale reference is skipped here, while the changing operations answer it with a
        // conflict. Fetching its UID anyway could return the header of an unrelated message.
        if (ref->folder != folder.remote_id || ref->uidvalidity != selected->uidvalidity) {
            continue;
        }
        const std::vector<std::uint32_t> one{ref->uid};
        auto records =
            co_await detail::fetch_each(selected->session, one, kHeaderItems, kHeaderReadLimit);
        if (!records) {
            selected->session.close();
            co_return std::unexpected(std::move(records.error()));
        }
        for (const FetchRecord& r : *records) {
            // A server may send FETCH data nobody asked for, such as another message's new flags,
            // so records for other UIDs are ignored.
            if (!r.uid || *r.uid != ref->uid)
                continue;
            if (!r.header) {
                selected->session.close();
                co_return std::unexpected(
                    ProviderError::protocol("IMAP server omitted message headers"));
            }
            auto [flags, keywords] = mail::flags_to_message_state(r);
            contracts::model::MessageMeta meta;
            meta.flags = flags;
            meta.keywords = keywords;
            // The arrival time is settled in steps: the current time as a placeholder, then
            // INTERNALDATE if it parses, and after parsing the Date header if INTERNALDATE was
            // unusable.
            meta.received_at = detail::now_utc();
            const auto parsed_date =
                r.internal_date ? mail::parse_internal_date(*r.internal_date) : std::nullopt;
            if (parsed_date)
                meta.received_at = *parsed_date;
            // Only header bytes are parsed, so the size cannot be taken from them; it is filled in
            // below from the size the server reports.
            const Bytes header_bytes(r.header->begin(), r.header->end());
            auto summary = mime::parse_message(header_bytes, folder, meta);
            if (!summary) {
                selected->session.close();
                co_return std::unexpected(summary.error());
            }
            if (!r.size) {
                selected->session.close();
                co_return std::unexpected(
                    ProviderError::protocol("IMAP server omitted message size"));
            }
            // Limited to the case without a parsed INTERNALDATE, because the Date header is
            // written by the sender and must not replace the server's arrival time.
            if (!parsed_date && summary->header.sent_at)
                summary->header.received_at = *summary->header.sent_at;
            // The caller's own reference text is put back, so the caller can match each header to
            // its request by plain comparison.
            summary->header.remote = RemoteRef{account_id_, message.remote_id, std::nullopt};
            summary->header.size = *r.size;
            headers.push_back(std::move(summary->header));
            // The first matching record settles the message, so a repeated record for the same UID
            // does not add a second header.
            break;
        }
    }
    selected->session.close();
    co_return headers;
}

// Works message by message and stops at the first failure, leaving earlier changes in place.
// Adding or removing a flag twice has the same effect as once, so the whole call can be repeated
// after an error.
provider::ProviderTask<void> ImapProvider::set_flags(std::vector<RemoteRef> messages,
                                                     contracts::model::FlagsPatch patch) {
    // An unset value leaves the flag as it is, true adds it and false removes it. The names
    // starting with a backslash are IMAP system flags; the two with a dollar sign are keywords
    // stored by the same command.
    const std::vector<std::pair<std::optional<bool>, std::string_view>> changes = {
        {patch.seen, "\\Seen"},   {patch.flagged, "\\Flagged"}, {patch.answered, "\\Answered"},
        {patch.draft, "\\Draft"}, {patch.deleted, "\\Deleted"}, {patch.forwarded, "$Forwarded"},
        {patch.junk, "$Junk"},
    };
    for (const RemoteRef& message : messages) {
        auto ref = detail::own_message(*this, message);
        if (!ref) {
            co_return std::unexpected(ref.error());
        }
        auto selected = co_await open_message_folder(*this, *ref);
        if (!selected) {
            co_return std::unexpected(selected.error());
        }
        for (const auto& [change, flag] : changes) {
            if (!change)
                continue;
            // With seen set to false the item is "-FLAGS.SILENT (\Seen)". Plus and minus change
            // only the named flag, where a bare FLAGS would replace the whole set, and SILENT asks
            // the server not to send the new flags back.
            const std::string item =
                std::string(*change ? "+" : "-") + "FLAGS.SILENT (" + std::string(flag) + ")";
            if (auto stored = co_await selected->session.uid_store(std::to_string(ref->uid), item);
                !stored) {
                selected->session.close();
                co_return std::unexpected(std::move(stored.error()));
            }
        }
        selected->session.close();
    }
    co_return Result<void>{};
}

// The keywords in both lists are checked before the first folder is selected, so an invalid one
// fails the call with nothing changed. A failure later on leaves the messages already handled as
// they are.
provider::ProviderTask<void> ImapProvider::set_keywords(std::vector<RemoteRef> messages,
                                                        provider::KeywordChanges changes) {
    for (const auto* list : {&changes.add, &changes.remove}) {
        for (const std::string& k : *list) {
            // The names go into the STORE item without quoting, so they have to be valid as they
            // stand.
            if (!mail::valid_keyword(k)) {
                co_return std::unexpected(ProviderError::protocol("Invalid IMAP keyword"));
            }
        }
    }
    // Puts a space between names and none at the ends: the two names a and b become "a b", and an
    // empty list gives an empty text.
    auto joined = [](const std::vector<std::string>& list) {
        std::string out;
        for (const std::string& k : list)
            out += (out.empty() ? "" : " ") + k;
        return out;
    };
    for (const RemoteRef& message : messages) {
        auto ref = detail::own_message(*this, message);
        if (!ref) {
            co_return std::unexpected(ref.error());
        }
        auto selected = co_await open_message_folder(*this, *ref);
        if (!selected) {
            co_return std::unexpected(selected.error());
        }
        // Additions are sent before removals, so a keyword present in both lists ends up removed.
        for (const auto& [sign, list] :
             {std::pair<const char*, const std::vector<std::string>*>{"+", &changes.add},
              std::pair<const char*, const std::vector<std::string>*>{"-", &changes.remove}}) {
            // An empty list would send a STORE with empty parentheses, a command that changes
            // nothing.
            if (list->empty())
                continue;
            const std::string item = std::string(sign) + "FLAGS.SILENT (" + joined(*list) + ")";
            if (auto stored = co_await selected->session.uid_store(std::to_string(ref->uid), item);
                !stored) {
                selected->session.close();
                co_return std::unexpected(std::move(stored.error()));
            }
        }
        selected->session.close();
    }
    co_return Result<void>{};
}

// Each message is fetched and then stored again in the target through import_message, which
// supplies the new reference. The results are in the order of the input. If one message fails, the
// copies made before it stay in the target, but their references are not returned.
provider::ProviderTask<std::vector<contracts::identity::RemoteRef>> ImapProvider::copy_messages(
    std::vector<RemoteRef> messages, RemoteRef target) {
    if (auto ok = folder_actions::validate_folder_reference(account_id_, target); !ok) {
        co_return std::unexpected(ok.error());
    }
    std::vector<RemoteRef> copies;
    for (RemoteRef& message : messages) {
        auto fetched = co_await fetch_flags(std::move(message));
        if (!fetched) {
            co_return std::unexpected(fetched.error());
        }
        provider::ImportRequest request;
        // The hash has to be taken before the next line moves the bytes out of the fetched
        // message.
        request.fingerprint = contracts::support::sha256(fetched->raw);
        request.raw = std::move(fetched->raw);
        // The arrival time, flags and keywords are carried over, so the copy does not look like
        // newly arrived mail.
        request.meta.received_at = fetched->received_at;
        request.meta.flags = fetched->flags;
        request.meta.keywords = std::move(fetched->keywords);
        auto stored = co_await import_message(target, std::move(request));
        if (!stored) {
            co_return std::unexpected(stored.error());
        }
        copies.push_back(stored->remote());
    }
    co_return copies;
}

// Copies all messages before removing any, so a failed copy leaves every original in its folder.
// If a removal fails afterwards, some messages exist in both folders. An empty list passes through
// both steps and succeeds.
provider::ProviderTask<void> ImapProvider::move_messages(std::vector<RemoteRef> messages,
                                                         RemoteRef target) {
    if (auto ok = folder_actions::validate_folder_reference(account_id_, target); !ok) {
        co_return std::unexpected(ok.error());
    }
    // This loop also checks each reference before anything is copied, so a bad one is found while
    // nothing has changed yet.
    std::size_t in_target = 0;
    for (const RemoteRef& message : messages) {
        auto ref = detail::own_message(*this, message);
        if (!ref) {
            co_return std::unexpected(ref.error());
        }
        in_target += ref->folder == target.remote_id ? 1 : 0;
    }
    if (in_target > 0) {
        // If three of three messages are already in the target there is nothing to do and the call
        // succeeds. If one of three is, the call is refused, because going on would copy that
        // message into its own folder and remove the original.
        if (in_target == messages.size()) {
            co_return Result<void>{};
        }
        co_return std::unexpected(ProviderError::protocol(
            "Cannot mix messages already in the target folder with other folders"));
    }
    // The list is passed as a copy because the originals are needed again for the removal below.
    auto copies = co_await copy_messages(messages, target);
    if (!copies) {
        co_return std::unexpected(copies.error());
    }
    co_return co_await remove_permanently(std::move(messages));
}

// Deleting means moving to Trash. Messages that are already there are left alone and the call
// succeeds, because move_messages treats the target folder that way; removing them for good is a
// separate call.
provider::ProviderTask<void> ImapProvider::delete_messages(std::vector<RemoteRef> messages) {
    auto folders = co_await list_folders();
    if (!folders) {
        co_return std::unexpected(folders.error());
    }
    // The folder is found by its role, since its name differs between servers and languages. If
    // several folders have that role, the first one listed is used.
    const auto trash = std::find_if(folders->begin(), folders->end(),
                                    [](const auto& f) { return f.role == FolderRole::Trash; });
    // Without a Trash folder the call is refused and the messages stay where they are, instead of
    // being removed for good.
    if (trash == folders->end()) {
        co_return std::unexpected(ProviderError::protocol("This IMAP account has no Trash folder"));
    }
    co_return co_await move_messages(std::move(messages), trash->remote);
}

// Drafts are removed outright and do not pass through Trash.
provider::ProviderTask<void> ImapProvider::discard_drafts(std::vector<RemoteRef> drafts) {
    co_return co_await remove_permanently(std::move(drafts));
}

provider::ProviderTask<void> ImapProvider::delete_messages_permanently(RemoteRef message) {
    std::vector<RemoteRef> one{std::move(message)};
    co_return co_await remove_permanently(std::move(one));
}

// Marks each message as deleted and expunges it by its UID, one message at a time. Other messages
// in the folder that carry the deleted mark are not touched. The first failure ends the call, and
// messages removed before it stay removed.
runtime::Task<Result<void>> ImapProvider::remove_permanently(std::vector<RemoteRef> messages) {
    for (const RemoteRef& message : messages) {
        auto ref = detail::own_message(*this, message);
        if (!ref) {
            co_return std::unexpected(ref.error());
        }
        auto selected = co_await open_message_folder(*this, *ref);
        if (!selected) {
            co_return std::unexpected(selected.error());
        }
        const std::string uid = std::to_string(ref->uid);
        // UID EXPUNGE removes only messages that carry this flag, so the mark must be stored
        // first. If the expunge then fails, the message remains in the folder with the mark set.
        auto stored = co_await selected->session.uid_store(uid, "+FLAGS.SILENT (\\Deleted)");
        if (!stored) {
            selected->session.close();
            co_return std::unexpected(std::move(stored.error()));
        }
        auto expunged = co_await selected->session.uid_expunge(uid);
        // Closed before the result is examined, so the success and the failure path both leave the
        // session closed.
        selected->session.close();
        if (!expunged) {
            co_return std::unexpected(std::move(expunged.error()));
        }
    }
    co_return Result<void>{};
}

// Stores the new draft before removing the one it replaces, so a failed save leaves the old
// version in place.
provider::ProviderTask<contracts::identity::RemoteRef> ImapProvider::save_draft(
    RemoteRef folder, Bytes draft, std::optional<RemoteRef> replaces) {
    provider::ImportRequest request;
    // Hashed before the next line moves the draft into the request.
    request.fingerprint = contracts::support::sha256(draft);
    request.raw = std::move(draft);
    request.meta.received_at = detail::now_utc();
    request.meta.flags.draft = true;
    auto stored = co_await import_message(std::move(folder), std::move(request));
    if (!stored) {
        co_return std::unexpected(stored.error());
    }
    // If the import returns the reference that was to be replaced, removing it would delete the
    // draft just saved, so the removal is skipped.
    if (replaces && *replaces != stored->remote()) {
        std::vector<RemoteRef> old{std::move(*replaces)};
        if (auto removed = co_await remove_permanently(std::move(old)); !removed) {
            // The new draft is already stored at this point. The error means that the old version
            // may still be in the folder beside it, and the new reference is not returned.
            co_return std::unexpected(removed.error());
        }
    }
    co_return stored->remote();
}

// Searches one folder by text and returns references with the highest UID first, which puts the
// messages added last at the top.
provider::ProviderTask<std::vector<contracts::identity::RemoteRef>> ImapProvider::search(
    provider::SearchRequest request) {
    if (auto ok = folder_actions::validate_folder_reference(account_id_, request.folder); !ok) {
        co_return std::unexpected(ok.error());
    }
    std::string text = std::move(request.text);
    // These characters would end or escape a quoted string, or break the command line, so each
    // becomes a space: a search for a"b looks for a b.
    for (char& c : text) {
        if (c == '\r' || c == '\n' || c == '"' || c == '\\')
            c = ' ';
    }
    auto selected = co_await mail::select_folder(*this, request.folder.remote_id);
    if (!selected) {
        co_return std::unexpected(selected.error());
    }
    auto uids = co_await selected->session.uid_search_text(std::move(text));
    // The session is no longer needed once the UIDs are here. The selected folder's UIDVALIDITY is
    // a plain value and is still read below.
    selected->session.close();
    if (!uids) {
        co_return std::unexpected(std::move(uids.error()));
    }
    std::sort(uids->begin(), uids->end(), std::greater<>());
    // unique drops only neighbouring duplicates, so the sort must come first: 3, 7, 3, 9 becomes
    // 9, 7, 3.
    uids->erase(std::unique(uids->begin(), uids->end()), uids->end());
    std::vector<RemoteRef> found;
    for (std::uint32_t uid : *uids) {
        found.push_back(RemoteRef{
            account_id_,
            mail::encode_message_reference(request.folder.remote_id, selected->uidvalidity, uid),
            std::nullopt});
    }
    co_return found;
}

namespace {

// The bound of the account's mail period; "Mail period must be positive" for a window of 0 days.
Result<mail::ListingBound> window_bound(contracts::model::SyncWindow window) {
    mail::ListingBound bound;
    // A window of all mail gives a bound without a cutoff, which the listing code takes as no
    // limit.
    if (window.is_all())
        return bound;
    const std::uint16_t days = *window.days();
    if (days == 0)
        return std::unexpected(
            ProviderError::protocol(contracts::model::kMailPeriodMustBePositive));
    // Rounding down to midnight UTC includes the whole first day: 30 days back from 31 March 15:20
    // is 1 March 00:00. It also gives each page asked for on the same day the same cutoff, which a
    // stored cursor is compared with.
    const auto back = detail::now_utc() - std::chrono::seconds(std::int64_t{days} * 86'400);
    bound.cutoff = std::chrono::time_point_cast<contracts::model::Timestamp::duration>(
        std::chrono::floor<std::chrono::days>(back));
    bound.days = days;
    return bound;
}

}  // namespace

// Returns the whole listing in one delta, however many pages it takes inside. An invalid period is
// refused before the server is contacted.
provider::ProviderTask<provider::MailDelta> ImapProvider::sync_messages(
    RemoteRef folder, std::optional<std::string> checkpoint, contracts::model::SyncWindow window) {
    auto bound = window_bound(window);
    if (!bound)
        co_return std::unexpected(bound.error());
    co_return co_await mail::list_messages(*this, std::move(folder), std::move(checkpoint), *bound);
}

// Returns one page of the listing. To go on, the caller passes the cursor from the page before
// together with the same folder, checkpoint and window; a cursor that does not fit them is
// answered with a conflict.
provider::ProviderTask<provider::MailDeltaPage> ImapProvider::sync_messages_page(
    RemoteRef folder, std::optional<std::string> checkpoint, contracts::model::SyncWindow window,
    std::optional<std::string> cursor) {
    auto bound = window_bound(window);
    if (!bound)
        co_return std::unexpected(bound.error());
    co_return co_await mail::list_messages_page(*this, std::move(folder), std::move(checkpoint),
                                                *bound, std::move(cursor),
                                                provider::kSyncPageEntries);
}

// Takes a cutoff the caller has already worked out, so window_bound's rounding and its check for
// zero days do not apply here.
provider::ProviderTask<provider::MailDelta> ImapProvider::bounded_sync(
    RemoteRef folder, std::optional<std::string> checkpoint, provider::SyncBound bound) {
    mail::ListingBound listing;
    listing.cutoff = bound.cutoff;
    // The checkpoint keeps a 16-bit day count; a longer period is all mail in practice.
    listing.days = static_cast<std::uint16_t>(std::min<std::uint32_t>(bound.days, 65'535));
    co_return co_await mail::list_messages(*this, std::move(folder), std::move(checkpoint),
                                           listing);
}

}  // namespace quillmere::imap

namespace quillmere::imap::mail {

namespace {

// "<reported>:<new>:<folder bytes>:<folder><snapshot checkpoint>": how many of the step's
// messages the earlier pages reported, how many of them all are new (a check that the pages
// share the caller's checkpoint), the folder, and its UIDs as the first page found them.
struct ListingCursor {
    std::size_t reported = 0;
    std::size_t added = 0;
    std::string folder;
    std::string snapshot;
};

// With 500 reported, 620 new and the folder INBOX the cursor begins "500:620:5:INBOX", and the
// snapshot follows directly. The folder's length in bytes is written first because its name may
// itself contain a colon.
std::string write_cursor(const ListingCursor& cursor) {
    return std::to_string(cursor.reported) + ":" + std::to_string(cursor.added) + ":" +
           std::to_string(cursor.folder.size()) + ":" + cursor.folder + cursor.snapshot;
}

// Reads one number and removes it and its colon from the front of the text, so calls in a row read
// the fields in turn. On failure the text is left as it was.
std::optional<std::size_t> read_count(std::string_view& text) {
    const auto colon = text.find(':');
    // An empty field is refused, and so is one of more than 19 digits: the largest 19-digit number
    // still fits in 64 bits, so the sum below cannot overflow there.
    if (colon == std::string_view::npos || colon == 0 || colon > 19)
        return std::nullopt;
    std::size_t n = 0;
    for (char c : text.substr(0, colon)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    text.remove_prefix(colon + 1);
    return n;
}

// Each count is read only if the one before it was good, because read_count moves the text
// forward. What follows the folder is taken as the snapshot without looking inside it;
// begin_listing parses that part.
std::optional<ListingCursor> read_cursor(std::string_view text) {
    ListingCursor cursor;
    const auto reported = read_count(text);
    const auto added = reported ? read_count(text) : std::nullopt;
    const auto folder_bytes = added ? read_count(text) : std::nullopt;
    // The length comes from the cursor text and is checked against what is left before the folder
    // is cut out, so a folder cannot come out shorter than its stated length.
    if (!folder_bytes || *folder_bytes > text.size())
        return std::nullopt;
    cursor.reported = *reported;
    cursor.added = *added;
    cursor.folder = std::string(text.substr(0, *folder_bytes));
    cursor.snapshot = std::string(text.substr(*folder_bytes));
    return cursor;
}

// Where the listing starts and which messages it reports: from the caller's checkpoint and
// bound, before any server request.
struct ListingPlan {
    std::optional<Checkpoint> checkpoint;
    // Messages that arrived before this time are left out of the report. No value means no limit.
    std::optional<UtcTime> cutoff;
    // The date the server search starts from. It stays where the first bounded listing put it,
    // while the cutoff moves forward with later listings.
    std::optional<UtcTime> anchor;
    // Used as it stands when there is no anchor, which makes the search return the whole folder.
    std::string criterion = "ALL";
};

Result<ListingPlan> plan_listing(const std::optional<std::string>& checkpoint_text,
                                 const contracts::identity::RemoteRef& folder,
                                 const ListingBound& bound) {
    ListingPlan plan;
    if (checkpoint_text) {
        auto parsed = parse_checkpoint(*checkpoint_text);
        if (parsed)
            parsed = expand_checkpoint_uids(std::move(*parsed));
        // A checkpoint that cannot be parsed or expanded is reported as a conflict, the same
        // answer as for one that does not fit the request.
        if (!parsed)
            return std::unexpected(ProviderError::conflict());
        plan.checkpoint = std::move(*parsed);
    }
    const std::optional<UtcTime> bound_cutoff =
        bound.cutoff
            ? std::optional<UtcTime>(std::chrono::time_point_cast<UtcTime::duration>(*bound.cutoff))
            : std::nullopt;
    const auto& checkpoint = plan.checkpoint;
    // A bounded listing may go on only for the same day count and folder, and its cutoff may not
    // move back: the earlier snapshot does not cover older mail. With a checkpoint cutoff of 1
    // March and a new one of 3 March, the cutoff becomes 3 March and the anchor stays. Messages
    // that merely aged past the cutoff are still found and so are not reported as removed.
    if (checkpoint && bound_cutoff) {
        if (checkpoint->days != std::optional<std::uint16_t>(bound.days) ||
            checkpoint->folder != std::optional<std::string>(folder.remote_id) ||
            !checkpoint->cutoff || !checkpoint->anchor || *bound_cutoff < *checkpoint->cutoff)
            return std::unexpected(ProviderError::conflict());
        plan.cutoff = bound_cutoff;
        plan.anchor = checkpoint->anchor;
    } else if (checkpoint) {
        // A checkpoint with a day count covers only part of the folder, so it cannot be the base
        // for a listing without a limit.
        if (checkpoint->days)
            return std::unexpected(ProviderError::conflict());
        plan.anchor = checkpoint->anchor;
    } else {
        // A first listing starts with the anchor on the cutoff. Without a limit both stay empty
        // and the search asks for all messages.
        plan.cutoff = bound_cutoff;
        plan.anchor = bound_cutoff;
    }
    if (plan.anchor) {
        // SINCE compares calendar dates and ignores the time and zone, so the search starts one
        // day early to catch messages near midnight: an anchor on 10 March searches from 9 March.
        // The exact cutoff is applied to each message later.
        const auto day = std::chrono::floor<std::chrono::days>(*plan.anchor) - std::chrono::days(1);
        if (std::chrono::year_month_day(day).year() < std::chrono::year(1))
            return std::unexpected(ProviderError::protocol("Invalid mail cutoff"));
        plan.criterion =
            "SINCE " +
            search_date(std::chrono::time_point_cast<contracts::model::Timestamp::duration>(day));
    }
    return plan;
}

}  // namespace

// Runs the paged listing to its end and joins the pages. An error on a later page discards what
// was collected, so the caller keeps its old checkpoint and can start again from it.
runtime::Task<Result<contracts::provider::MailDelta>> list_messages(
    const ImapProvider& provider, contracts::identity::RemoteRef folder,
    std::optional<std::string> checkpoint_text, ListingBound bound) {
    contracts::provider::MailDelta delta;
    std::optional<std::string> cursor;
    for (;;) {
        // The folder, checkpoint and bound are passed as copies because the next round needs them
        // unchanged; only the cursor is used up.
        auto page = co_await list_messages_page(provider, folder, checkpoint_text, bound,
                                                std::move(cursor), kCheckpointUidsWithoutDays);
        if (!page)
            co_return std::unexpected(std::move(page.error()));
        auto& part = page->delta;
        std::ranges::move(part.envelopes, std::back_inserter(delta.envelopes));
        std::ranges::move(part.updates, std::back_inserter(delta.updates));
        std::ranges::move(part.removals, std::back_inserter(delta.removals));
        if (!page->next) {
            // Only the last page has a checkpoint, and it stands for the whole snapshot, so it is
            // valid only together with the parts of all the pages.
            delta.checkpoint = std::move(part.checkpoint);
            co_return delta;
        }
        cursor = std::move(page->next);
    }
}

// What a paged listing works through, worked out by its first page (or by the first page a
// later run asks with a stored cursor) from the caller's checkpoint and the snapshot.
struct ListingProgress {
    std::string folder;
    // Compared with the caller's text when the listing is resumed, because the kept results are
    // differences from this one checkpoint.
    std::optional<std::string> checkpoint_text;
    // The cursor that goes on with this listing.
    std::string next_cursor;
    // The UIDVALIDITY under which the UIDs below have a meaning; a page is refused if the folder
    // no longer has it.
    std::uint32_t validity = 0;
    std::optional<UtcTime> cutoff;
    // The snapshot written as a checkpoint: the checkpoint after the last page.
    std::string snapshot_text;
    // The step's messages in reporting order: new ones, then known ones.
    std::vector<std::uint32_t> added;
    // Messages the caller's checkpoint already named. They are asked only for flags and date, not
    // for headers.
    std::vector<std::uint32_t> known;
    // Worked out at the start but handed over only with the last page.
    std::vector<std::string> removals;
    // The position of the next page, counted through the new messages and on into the known ones.
    std::size_t reported = 0;
};

namespace {

// The listing's progress from the caller's checkpoint, bound and cursor, with the folder
// selected; Conflict for a cursor that does not go with them.
runtime::Task<Result<std::pair<std::shared_ptr<ListingProgress>, SelectedFolder>>> begin_listing(
    const ImapProvider& provider, const contracts::identity::RemoteRef& folder,
    const std::optional<std::string>& checkpoint_text, const ListingBound& bound,
    const std::optional<std::string>& cursor_text) {
    auto plan = plan_listing(checkpoint_text, folder, bound);
    if (!plan)
        co_return std::unexpected(plan.error());
    const std::optional<Checkpoint>& checkpoint = plan->checkpoint;
    const std::optional<UtcTime>& cutoff = plan->cutoff;
    std::optional<ListingCursor> cursor;
    std::optional<Checkpoint> snapshot;
    if (cursor_text) {
        cursor = read_cursor(*cursor_text);
        // A cursor for another folder is not parsed any further. The snapshot stays empty, and the
        // test below answers with a conflict.
        if (cursor && cursor->folder == folder.remote_id) {
            snapshot = parse_checkpoint(cursor->snapshot);
            if (snapshot)
                snapshot = expand_checkpoint_uids(std::move(*snapshot));
        }
        // The snapshot must be the one this checkpoint and bound begin.
        const auto days = cutoff ? std::optional<std::uint16_t>(bound.days) : std::nullopt;
        // A cursor is written only after at least one message was reported and while some are
        // left. For a snapshot of 250 UIDs the count must therefore lie between 1 and 249.
        if (!snapshot || snapshot->anchor != plan->anchor || snapshot->cutoff != cutoff ||
            snapshot->days != days || cursor->reported == 0 ||
            cursor->reported >= snapshot->uids.size()) {
            co_return std::unexpected(ProviderError::conflict());
        }
    }
    auto selected = co_await select_folder(provider, folder.remote_id);
    if (!selected) {
        co_return std::unexpected(selected.error());
    }
    ImapSession& session = selected->session;
    const std::uint32_t validity = selected->uidvalidity;
    // The snapshot's UIDs were read under another UIDVALIDITY and no longer identify the same
    // messages, so the listing cannot go on from them.
    if (snapshot && snapshot->validity != validity) {
        session.close();
        co_return std::unexpected(ProviderError::conflict());
    }
    // Only a listing without a cursor asks the server for UIDs. Later pages use the snapshot from
    // the cursor, so mail that arrives in between does not shift the positions the pages count by.
    if (!snapshot) {
        auto found = co_await session.uid_search(plan->criterion);
        if (!found) {
            co_return std::unexpected(std::move(found.error()));
        }
        snapshot.emplace();
        // The set puts the UIDs in ascending order and drops repeats. Every run that starts from
        // the same snapshot then counts the same positions.
        snapshot->uids = std::set<std::uint32_t>(found->begin(), found->end());
        const std::size_t limit = cutoff ? kCheckpointUidsWithDays : kCheckpointUidsWithoutDays;
        if (snapshot->uids.size() > limit) {
            co_return std::unexpected(ProviderError::protocol(
                "Mail inventory exceeds its limit; choose a shorter history period"));
        }
        snapshot->validity = validity;
        // The day count is what plan_listing later uses to tell a bounded checkpoint from one
        // without a limit, so it is written only when there is a cutoff.
        if (cutoff) {
            snapshot->days = bound.days;
            snapshot->folder = folder.remote_id;
        }
        snapshot->anchor = plan->anchor;
        snapshot->cutoff = cutoff;
    }
    auto progress = std::make_shared<ListingProgress>();
    progress->folder = folder.remote_id;
    progress->checkpoint_text = checkpoint_text;
    progress->validity = validity;
    progress->cutoff = cutoff;
    progress->reported = cursor ? cursor->reported : 0;
    const std::set<std::uint32_t>& current = snapshot->uids;
    // Left empty when the UIDVALIDITY has changed, so that old numbers are not matched with new
    // messages and everything counts as new.
    std::set<std::uint32_t> old;
    if (checkpoint && checkpoint->validity == validity)
        old = checkpoint->uids;
    // With 1, 2 and 4 in the checkpoint and 2, 4 and 7 in the folder now, 7 is new, 2 and 4 are
    // known, and 1 is found as removed below.
    for (std::uint32_t uid : current)
        (old.contains(uid) ? progress->known : progress->added).push_back(uid);
    // The number of new messages depends on the checkpoint. A different number means that the
    // cursor came from a listing with another one, and its position would then skip or repeat
    // messages.
    if (cursor && cursor->added != progress->added.size()) {
        session.close();
        co_return std::unexpected(ProviderError::conflict());
    }
    if (checkpoint && checkpoint->validity != validity) {
        // After a change of UIDVALIDITY all earlier messages are reported as removed, under the
        // old value, because that is what the caller's stored references contain.
        progress->removals =
            references_for_uid_set(folder.remote_id, checkpoint->validity, checkpoint->uids);
    } else if (checkpoint) {
        std::set<std::uint32_t> gone;
        // set_difference needs both ranges sorted, which the sets guarantee.
        std::set_difference(old.begin(), old.end(), current.begin(), current.end(),
                            std::inserter(gone, gone.end()));
        progress->removals = references_for_uid_set(folder.remote_id, validity, gone);
    }
    // The snapshot is moved away here, and the current set refers into it, so that set must not be
    // used after this line.
    auto written = write_checkpoint(std::move(*snapshot));
    if (!written) {
        session.close();
        co_return std::unexpected(written.error());
    }
    progress->snapshot_text = std::move(*written);
    // The session goes to the caller open and with the folder selected; the caller fetches over it
    // and closes it.
    co_return std::pair{std::move(progress), std::move(*selected)};
}

}  // namespace

runtime::Task<Result<contracts::provider::MailDeltaPage>> list_messages_page(
    const ImapProvider& provider, contracts::identity::RemoteRef folder,
    std::optional<std::string> checkpoint_text, ListingBound bound,
    std::optional<std::string> cursor_text, std::size_t page_entries) {
    using contracts::identity::RemoteRef;
    // Checked before take_listing, so a bad folder reference does not use up the kept listing.
    if (auto ok = folder_actions::validate_folder_reference(provider.account_id(), folder); !ok) {
        co_return std::unexpected(ok.error());
    }
    // The page after the one this provider answered last goes on with what that one worked out.
    std::shared_ptr<ListingProgress> progress;
    if (cursor_text)
        progress = provider.take_listing(*cursor_text);
    // The cursor text does not contain the checkpoint, so both are compared here. On a mismatch
    // the kept listing is dropped and begin_listing judges the cursor from its text.
    if (progress &&
        (progress->folder != folder.remote_id || progress->checkpoint_text != checkpoint_text))
        progress.reset();
    std::optional<SelectedFolder> selected;
    if (progress) {
        // A session that still has the folder selected keeps its UIDVALIDITY: a server that
        // cannot keep it ends the session.
        auto reselected = co_await select_folder(provider, folder.remote_id, Selection::Reuse);
        if (!reselected) {
            co_return std::unexpected(reselected.error());
        }
        if (reselected->uidvalidity != progress->validity) {
            reselected->session.close();
            co_return std::unexpected(ProviderError::conflict());
        }
        selected = std::move(*reselected);
    } else {
        // Reached for a first page, and for a cursor whose listing is no longer kept, as after a
        // restart. The cursor holds enough to work the listing out again.
        auto begun = co_await begin_listing(provider, folder, checkpoint_text, bound, cursor_text);
        if (!begun) {
            co_return std::unexpected(begun.error());
        }
        progress = std::move(begun->first);
        selected = std::move(begun->second);
    }
    ImapSession& session = selected->session;
    const std::uint32_t validity = progress->validity;
    const std::optional<UtcTime>& cutoff = progress->cutoff;
    const std::vector<std::uint32_t>& added = progress->added;
    const std::vector<std::uint32_t>& known = progress->known;
    const std::size_t total = added.size() + known.size();
    const std::size_t from = progress->reported;
    // At least one message is taken even for a page size of 0, so that each page moves the listing
    // forward. With 250 in total, 100 reported and a page size of 100, this page ends at 200.
    const std::size_t to = std::min(total, from + std::max<std::size_t>(page_entries, 1));

    contracts::provider::MailDeltaPage page;
    auto& delta = page.delta;
    // These two sets are compared after the fetches, to find messages that were asked for but
    // never answered.
    std::set<std::uint32_t> asked;
    std::set<std::uint32_t> seen;
    // New and known messages form one row of positions, and one page can cross from the first list
    // into the second.
    for (const bool headers : {true, false}) {
        const std::vector<std::uint32_t>& uids = headers ? added : known;
        const std::size_t offset = headers ? 0 : added.size();
        // The clamp cuts the page's range to this list and turns it into indexes. With 620 new and
        // 300 known messages, a page from 500 to 920 takes 500 to 620 of the new ones and 0 to 300
        // of the known ones. A list the page does not touch gives an empty range.
        const std::size_t first = std::clamp(from, offset, offset + uids.size()) - offset;
        const std::size_t last = std::clamp(to, offset, offset + uids.size()) - offset;
        for (std::size_t at = first; at < last; at += kListingPage) {
            const std::size_t end = std::min(last, at + kListingPage);
            const std::set<std::uint32_t> chunk(uids.begin() + static_cast<std::ptrdiff_t>(at),
                                                uids.begin() + static_cast<std::ptrdiff_t>(end));
            asked.insert(chunk.begin(), chunk.end());
            // Headers are fetched only for new messages. The known ones need their flags, and
            // their date for the cutoff test.
            auto records = co_await detail::fetch_each(
                session, std::vector<std::uint32_t>(chunk.begin(), chunk.end()),
                headers ? kHeaderItems : "(UID FLAGS INTERNALDATE)", kHeaderReadLimit);
            if (!records) {
                co_return std::unexpected(std::move(records.error()));
            }
            for (const FetchRecord& r : *records) {
                if (!r.uid) {
                    co_return std::unexpected(ProviderError::protocol("IMAP server omitted UID"));
                }
                // An unknown UID ends the listing, because the page could no longer be trusted to
                // match the snapshot's positions.
                if (!chunk.contains(*r.uid)) {
                    co_return std::unexpected(
                        ProviderError::protocol("IMAP returned an unrequested message"));
                }
                // Noted before the cutoff tests, so a message left out for its age still counts as
                // answered and does not look expunged.
                seen.insert(*r.uid);
                auto received =
                    r.internal_date ? parse_internal_date(*r.internal_date) : std::nullopt;
                const RemoteRef remote{provider.account_id(),
                                       encode_message_reference(folder.remote_id, validity, *r.uid),
                                       std::nullopt};
                auto [flags, keywords] = flags_to_message_state(r);
                if (!headers) {
                    // The date matters only for the cutoff. Without a limit, a known message's
                    // flags are reported even if its date is missing.
                    if (!received && cutoff) {
                        co_return std::unexpected(
                            ProviderError::protocol("IMAP server omitted a valid INTERNALDATE"));
                    }
                    // Not reported as removed either: the message still exists on the server and
                    // stays in the snapshot.
                    if (received && cutoff && *received < *cutoff)
                        continue;
                    delta.updates.push_back({remote, std::move(keywords), flags});
                    continue;
                }
                if (!r.header) {
                    co_return std::unexpected(
                        ProviderError::protocol("IMAP server omitted message headers"));
                }
                contracts::model::MessageMeta meta;
                // The current time is only a placeholder for the parser. If INTERNALDATE is
                // missing, the Date header replaces it below or the listing fails.
                meta.received_at = received.value_or(detail::now_utc());
                meta.flags = flags;
                meta.keywords = keywords;
                const contracts::support::Bytes header_bytes(r.header->begin(), r.header->end());
                auto summary = mime::parse_message(header_bytes, folder, meta);
                if (!summary) {
                    co_return std::unexpected(summary.error());
                }
                // Without INTERNALDATE the Date header tells the arrival; without either the
                // message cannot be placed in time.
                if (!received) {
                    if (!summary->header.sent_at) {
                        co_return std::unexpected(
                            ProviderError::protocol("IMAP server omitted a valid INTERNALDATE"));
                    }
                    received = *summary->header.sent_at;
                    summary->header.received_at = *received;
                }
                // The search started a day before the anchor, and the cutoff may have moved on
                // since, so older messages are expected here and are dropped.
                if (cutoff && *received < *cutoff)
                    continue;
                if (!r.size) {
                    co_return std::unexpected(
                        ProviderError::protocol("IMAP server omitted message size"));
                }
                summary->header.remote = remote;
                summary->header.size = *r.size;
                delta.envelopes.push_back(std::move(summary->header));
            }
        }
    }
    session.close();
    // A listing in one page is one moment of the folder. Over several pages, a message the
    // snapshot names and the server no longer has was expunged since: the next checkpoint still
    // names it, so the next listing reports it removed.
    const bool paged = cursor_text || to < total;
    // A listing answered whole in one page must cover every UID it asked for; a gap means that the
    // folder changed during the fetch, and the caller gets a conflict instead of an incomplete
    // result.
    if (seen != asked && !paged) {
        co_return std::unexpected(ProviderError::conflict());
    }
    if (to < total) {
        // The position is stored both in the kept progress and in the cursor. The progress saves
        // the next page from repeating the work, and the cursor alone is enough if the progress is
        // gone.
        progress->reported = to;
        progress->next_cursor = write_cursor({.reported = to,
                                              .added = added.size(),
                                              .folder = folder.remote_id,
                                              .snapshot = progress->snapshot_text});
        // Copied before the progress is moved into the provider on the next line. This page's
        // checkpoint stays empty, so a caller cannot take an unfinished listing for a complete
        // one.
        page.next = progress->next_cursor;
        provider.keep_listing(std::move(progress));
        co_return page;
    }
    // Removals and the checkpoint come with the last page only, once the other pages have been
    // answered.
    delta.removals = std::move(progress->removals);
    delta.checkpoint = std::move(progress->snapshot_text);
    co_return page;
}

}  // namespace quillmere::imap::mail

namespace quillmere::imap {

// Hands the listing over and clears the slot under one lock. Two calls with the same cursor
// therefore cannot share one progress, which the page code changes; the second gets null and
// starts from the cursor's text.
std::shared_ptr<mail::ListingProgress> ImapProvider::take_listing(std::string_view cursor) const {
    const std::lock_guard lock(listing_mutex_);
    if (!listing_ || listing_->next_cursor != cursor)
        return nullptr;
    return std::exchange(listing_, nullptr);
}

// There is one slot, so keeping a listing replaces the one before it. The replaced listing's
// cursor can still be continued, at the cost of working out its differences again.
void ImapProvider::keep_listing(std::shared_ptr<mail::ListingProgress> listing) const {
    const std::lock_guard lock(listing_mutex_);
    listing_ = std::move(listing);
}

std::shared_ptr<const mail::InventoryProgress> ImapProvider::take_inventory(
    std::string_view cursor) const {
    const std::lock_guard lock(listing_mutex_);
    // The cursor is stored beside the inventory and compared here. A request with another cursor
    // gets null and leaves the kept inventory in place.
    if (!inventory_ || inventory_cursor_ != cursor)
        return nullptr;
    // Cleared together with the inventory, so that no cursor remains for a slot that is already
    // empty.
    inventory_cursor_.clear();
    return std::exchange(inventory_, nullptr);
}

// The cursor and the inventory are replaced under one lock, so take_inventory cannot see the
// cursor of one with the contents of another.
void ImapProvider::keep_inventory(std::string cursor,
                                  std::shared_ptr<const mail::InventoryProgress> inventory) const {
    const std::lock_guard lock(listing_mutex_);
    inventory_cursor_ = std::move(cursor);
    inventory_ = std::move(inventory);
}

}  // namespace quillmere::imap
