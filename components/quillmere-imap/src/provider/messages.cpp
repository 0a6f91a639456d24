#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "provider/helpers.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/provider/listed_message.hpp"
#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/imap/imap_provider.hpp"
#include "quillmere/imap/message_ref.hpp"
#include "quillmere/mime/attachments.hpp"
#include "quillmere/mime/message.hpp"
#include "text/text_rules.hpp"

namespace quillmere::imap {

namespace provider = contracts::provider;
using contracts::support::Bytes;

namespace {

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The record of `uid` among a FETCH answer; the first one that carries it.
const FetchRecord* record_of(const std::vector<FetchRecord>& records, std::uint32_t uid) {
    for (const FetchRecord& r : records) {
        if (r.uid && *r.uid == uid)
            return &r;
    }
    return nullptr;
}

// Arrival time of a message being read for a copy: INTERNALDATE, else the Date header; a
// message never silently gets the time it was read.
Result<contracts::model::Timestamp> arrival_time(const FetchRecord& record, const Bytes& raw,
                                                 const contracts::identity::RemoteRef& folder) {
    if (record.internal_date) {
        if (auto parsed = mail::parse_internal_date(*record.internal_date))
            return *parsed;
    }
    contracts::model::MessageMeta meta;
    meta.received_at = detail::now_utc();
    auto summary = mime::parse_message(raw, folder, meta);
    if (summary && summary->header.sent_at)
        return *summary->header.sent_at;
    return std::unexpected(ProviderError::protocol("IMAP message has no readable arrival date"));
}

// What a listing page reads of each message: enough to know it again after a move (a move
// gives it a new UID) and to name it when it is found nowhere any more. The fields' first bytes
// only: a server that sends more than asked passes the listing's bound.
constexpr std::string_view kListingItems =
    "(UID RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID SUBJECT FROM)]<0.65536>)";
static_assert(kListingFieldsLimit == 65536);

// "1:3,7" of ascending UIDs.
std::string uid_set(const std::vector<std::uint32_t>& uids) {
    std::string set;
    for (std::size_t i = 0; i < uids.size();) {
        std::size_t end = i;
        while (end + 1 < uids.size() && uids[end + 1] == uids[end] + 1)
            ++end;
        if (!set.empty())
            set += ',';
        set += std::to_string(uids[i]);
        if (end > i)
            set += ':' + std::to_string(uids[end]);
        i = end + 1;
    }
    return set;
}

std::string listed_identity_of(const FetchRecord& record) {
    provider::ListedMessage listed;
    listed.size = record.size.value_or(0);
    // Only a date read as one is shown; the server's text is not.
    if (record.internal_date) {
        if (auto parsed = mail::parse_internal_date(*record.internal_date)) {
            listed.received = contracts::json::format_rfc3339(*parsed);
        }
    }
    // The fields alone: a whole reading of each listed header costs more than the listing.
    if (record.header) {
        const auto* first = reinterpret_cast<const std::uint8_t*>(record.header->data());
        if (auto fields = mime::read_identity_fields({first, record.header->size()})) {
            listed.message_id = fields->message_id.value_or(std::string());
            listed.subject = text::shown_text(fields->subject);
            if (!fields->from.empty()) {
                const auto& from = fields->from.front();
                listed.sender = provider::listed_sender(from.name.value_or(""), from.email);
            }
        }
    }
    return provider::listed_identity(listed);
}

}  // namespace

Result<mail::ImapMessageRef> detail::own_message(const ImapProvider& provider,
                                                 const contracts::identity::RemoteRef& message) {
    if (auto ok = folder_actions::validate_folder_reference(provider.account_id(), message); !ok)
        return std::unexpected(ok.error());
    return mail::decode_message_reference(message.remote_id);
}

// A server that drops lines never shrinks a folder: what two answers leave out is gone only
// when the server's searches no longer name it.
runtime::Task<Result<detail::Looked>> detail::fetch_looked(ImapSession& session,
                                                           const std::vector<std::uint32_t>& uids,
                                                           std::string_view items,
                                                           std::optional<std::size_t> max_literal) {
    Looked looked;
    std::vector<std::uint32_t> missing = uids;
    for (int look = 0; look < 2 && !missing.empty(); ++look) {
        auto answer = co_await session.uid_fetch(uid_set(missing), items, max_literal);
        if (!answer) {
            co_return std::unexpected(std::move(answer.error()));
        }
        std::erase_if(missing, [&](std::uint32_t uid) { return record_of(*answer, uid); });
        std::move(answer->begin(), answer->end(), std::back_inserter(looked.records));
    }
    if (missing.empty()) {
        co_return looked;
    }
    auto named = co_await session.uid_search("UID " + uid_set(missing));
    if (!named) {
        co_return std::unexpected(std::move(named.error()));
    }
    std::sort(named->begin(), named->end());
    const auto in = [](const std::vector<std::uint32_t>& sorted, std::uint32_t uid) {
        return std::binary_search(sorted.begin(), sorted.end(), uid);
    };
    std::vector<std::uint32_t> unnamed;
    for (std::uint32_t uid : missing) {
        (in(*named, uid) ? looked.left_out : unnamed).push_back(uid);
    }
    if (!unnamed.empty()) {
        // A search that leaves a message out is no word that it left: the search of every
        // message is, as it is held to the folder's count.
        auto every = co_await session.uid_search("ALL");
        if (!every) {
            co_return std::unexpected(std::move(every.error()));
        }
        std::sort(every->begin(), every->end());
        for (std::uint32_t uid : unnamed) {
            if (in(*every, uid)) {
                looked.left_out.push_back(uid);
            }
        }
        std::sort(looked.left_out.begin(), looked.left_out.end());
    }
    co_return looked;
}

runtime::Task<Result<std::vector<FetchRecord>>> detail::fetch_each(
    ImapSession& session, const std::vector<std::uint32_t>& uids, std::string_view items,
    std::optional<std::size_t> max_literal) {
    auto looked = co_await fetch_looked(session, uids, items, max_literal);
    if (!looked) {
        co_return std::unexpected(std::move(looked.error()));
    }
    if (!looked->left_out.empty()) {
        co_return std::unexpected(ProviderError::protocol(fmt::format(
            "IMAP server twice left {} of the folder's messages out of its answer while its "
            "search still names them",
            looked->left_out.size())));
    }
    co_return std::move(looked->records);
}

provider::ProviderTask<provider::MigrationPage> ImapProvider::migration_inventory(
    RemoteRef folder, std::optional<std::string> cursor) {
    if (auto ok = folder_actions::validate_folder_reference(account_id_, folder); !ok) {
        co_return std::unexpected(ok.error());
    }
    // A changes cursor: what arrived since the listing that handed it out ended.
    std::optional<mail::InventoryChanges> since;
    std::optional<std::tuple<std::string, std::uint32_t, std::uint32_t>> position;
    if (cursor) {
        since = mail::parse_inventory_changes(*cursor);
        if (since && since->folder != folder.remote_id) {
            co_return std::unexpected(ProviderError::conflict());
        }
        if (!since) {
            auto triple = mail::parse_reference_triple(*cursor);
            if (!triple) {
                co_return std::unexpected(ProviderError::conflict());
            }
            position = std::move(*triple);
        }
    }
    auto turn = co_await read_turn();
    // One STATUS tells whether anything arrived or left: a move gives the message a new UID at
    // or above UIDNEXT in its new folder, so UIDNEXT and MESSAGES decide, and the folder is
    // selected and searched only above the old UIDNEXT when something arrived.
    std::size_t departures = 0;
    if (since) {
        auto session = co_await lib::open_session(*this);
        if (!session) {
            co_return std::unexpected(session.error());
        }
        auto status = co_await session->status(folder.remote_id);
        session->close();
        if (!status) {
            co_return std::unexpected(std::move(status.error()));
        }
        if (status->uidvalidity && *status->uidvalidity != since->uidvalidity) {
            // Every UID changed: the folder is listed whole, none of what was listed is left.
            departures = since->messages;
            since.reset();
        } else if (status->uidvalidity && status->uidnext == since->uidnext && status->messages &&
                   *status->messages <= since->messages) {
            provider::MigrationPage page;
            page.departures = since->messages - *status->messages;
            since->messages = *status->messages;
            page.changes = mail::encode_inventory_changes(*since);
            co_return page;
        }
    }
    // One whole search per listing: its UIDs above the first page are kept for the pages that
    // follow, each of which asks the server only about its own range, so that what was
    // expunged since is left out; those pages keep the session's selection. The last page
    // selects and searches to the end, so what arrived since is listed too. A resumed or
    // interrupted listing starts again from its cursor.
    std::shared_ptr<const mail::InventoryProgress> progress;
    if (position) {
        progress = take_inventory(*cursor);
    }
    const auto window_after = [&](std::uint32_t after) {
        const auto first = std::upper_bound(progress->uids.begin(), progress->uids.end(), after);
        return static_cast<std::size_t>(progress->uids.end() - first) > kInventoryPageSize
                   ? std::optional<std::uint32_t>(first[kInventoryPageSize - 1])
                   : std::nullopt;
    };
    const bool within_snapshot = progress && progress->folder == folder.remote_id &&
                                 window_after(std::get<2>(*position)).has_value();
    auto selected = co_await mail::select_folder(
        *this, folder.remote_id, within_snapshot ? mail::Selection::Reuse : mail::Selection::Fresh);
    if (!selected) {
        co_return std::unexpected(selected.error());
    }
    // What this SELECT found, when it was sent now.
    const auto at_select =
        within_snapshot ? std::nullopt : selected->session.selected_status(folder.remote_id);
    std::uint32_t lower = 0;
    if (position) {
        if (std::get<0>(*position) != folder.remote_id ||
            std::get<1>(*position) != selected->uidvalidity) {
            selected->session.close();
            co_return std::unexpected(ProviderError::conflict());
        }
        lower = std::get<2>(*position);
    }
    if (since && since->uidvalidity != selected->uidvalidity) {
        departures = since->messages;
        since.reset();
    }
    if (since) {
        lower = since->uidnext - 1;
    }
    if (progress &&
        (progress->folder != folder.remote_id || progress->validity != selected->uidvalidity)) {
        progress.reset();
    }
    // A window's search is checked against what the whole search named in its range: what it
    // leaves out is fetched all the same, and gone only as the fetch finds (fetch_looked).
    const std::optional<std::uint32_t> window = progress ? window_after(lower) : std::nullopt;
    const bool windowed = window.has_value();
    const std::uint32_t last = window.value_or(0);
    std::string range = "UID " + std::to_string(lower + 1) + ":";
    range += windowed ? std::to_string(last) : std::string("*");
    Result<std::vector<std::uint32_t>> uids;
    if (lower < UINT32_MAX) {  // past the highest UID there is nothing to search
        uids = co_await selected->session.uid_search_compact(range);
    }
    if (!uids) {
        selected->session.close();
        co_return std::unexpected(std::move(uids.error()));
    }
    // "n:*" names the highest UID even when it is below n.
    std::erase_if(*uids,
                  [&](std::uint32_t uid) { return uid <= lower || (windowed && uid > last); });
    std::sort(uids->begin(), uids->end());
    uids->erase(std::unique(uids->begin(), uids->end()), uids->end());
    std::vector<std::uint32_t> kept;
    if (progress) {
        const auto first = std::upper_bound(progress->uids.begin(), progress->uids.end(), lower);
        const auto end =
            windowed ? std::upper_bound(first, progress->uids.end(), last) : progress->uids.end();
        std::set_union(uids->begin(), uids->end(), first, end, std::back_inserter(kept));
    } else {
        kept = std::move(*uids);
    }
    const bool more = windowed || kept.size() > kInventoryPageSize;
    if (!windowed && more) {
        auto whole = std::make_shared<mail::InventoryProgress>();
        whole->folder = folder.remote_id;
        whole->validity = selected->uidvalidity;
        whole->uids = kept;
        whole->from_start = lower == 0;
        progress = std::move(whole);
    }
    provider::MigrationPage page;
    page.departures = departures;
    if (since && at_select && at_select->messages) {
        // Gone since: what the folder held then, plus what arrived before this SELECT, less what
        // it holds now.
        const auto arrived = static_cast<std::size_t>(std::count_if(
            kept.begin(), kept.end(),
            [&](std::uint32_t uid) { return !at_select->uidnext || uid < *at_select->uidnext; }));
        const std::size_t held = since->messages + arrived;
        page.departures = held > *at_select->messages ? held - *at_select->messages : 0;
    } else if (since) {
        page.departures = 1;  // not told: something may have left
    } else if (position && !more && at_select && at_select->messages) {
        // The last page of a listing over several: gone since its first page is what that
        // page's search found plus what arrived, less what the folder holds now. A listing
        // resumed without that search is not told.
        if (progress && progress->from_start && !progress->uids.empty()) {
            const std::uint32_t top = progress->uids.back();
            const auto arrived = static_cast<std::size_t>(
                std::count_if(kept.begin(), kept.end(), [&](std::uint32_t uid) {
                    return uid > top && (!at_select->uidnext || uid < *at_select->uidnext);
                }));
            const std::size_t held = progress->uids.size() + arrived;
            page.departures += held > *at_select->messages ? held - *at_select->messages : 0;
        } else {
            page.departures = std::max<std::size_t>(page.departures, 1);
        }
    }
    if (kept.size() > kInventoryPageSize) {
        kept.resize(kInventoryPageSize);
    }
    detail::Looked listed;
    if (!kept.empty()) {
        auto records = co_await detail::fetch_looked(selected->session, kept, kListingItems,
                                                     kListingFieldsLimit);
        if (!records) {
            selected->session.close();
            co_return std::unexpected(std::move(records.error()));
        }
        listed = std::move(*records);
    }
    selected->session.close();
    if (more) {
        page.next =
            mail::encode_message_reference(folder.remote_id, selected->uidvalidity, kept.back());
        keep_inventory(*page.next, std::move(progress));
    } else if (at_select && at_select->messages) {
        // Everything below this SELECT's UIDNEXT was listed (what arrived after it has a UID
        // at or above it, whether the search saw it or not).
        const std::uint32_t highest = std::max(lower, kept.empty() ? 0u : kept.back());
        const std::uint32_t uidnext =
            at_select->uidnext.value_or(highest < UINT32_MAX ? highest + 1 : highest);
        page.changes = mail::encode_inventory_changes(
            {folder.remote_id, selected->uidvalidity, uidnext, *at_select->messages});
    }
    for (std::uint32_t uid : kept) {
        // A record left out at every look, or without what names the message, still lists the
        // message: reading it is one more look, which copies it or fails it by name. One that
        // no answer brought and no search names any more was expunged since.
        const FetchRecord* record = record_of(listed.records, uid);
        const bool left_out =
            std::binary_search(listed.left_out.begin(), listed.left_out.end(), uid);
        if (record == nullptr && !left_out) {
            continue;
        }
        page.items.push_back(
            RemoteRef{account_id_,
                      mail::encode_message_reference(folder.remote_id, selected->uidvalidity, uid),
                      std::nullopt});
        const bool whole = record != nullptr && record->size && record->internal_date &&
                           record->header && *record->size <= kMessageReadLimit;
        page.identities.push_back(whole ? listed_identity_of(*record) : std::string());
    }
    co_return page;
}

namespace {

// True when the server lists no mailbox of exactly this name.
runtime::Task<Result<bool>> folder_is_gone(const ImapProvider& provider, const std::string& raw) {
    auto session = co_await lib::open_session(provider);
    if (!session) {
        co_return std::unexpected(session.error());
    }
    auto entries = co_await session->list(std::nullopt, ListPattern::mailbox(raw));
    session->close();
    if (!entries) {
        co_return std::unexpected(std::move(entries.error()));
    }
    co_return std::none_of(entries->begin(), entries->end(),
                           [&](const ListEntry& e) { return e.name == raw; });
}

}  // namespace

provider::ProviderTask<Bytes> ImapProvider::fetch_raw(RemoteRef message) {
    auto ref = detail::own_message(*this, message);
    if (!ref) {
        co_return std::unexpected(ref.error());
    }
    auto turn = co_await read_turn();
    auto selected = co_await mail::select_folder(*this, ref->folder, mail::Selection::Reuse);
    if (!selected) {
        // Not every server names a missing mailbox in its refusal: a message whose folder is
        // gone (renamed or deleted) is not found rather than a failure.
        if (selected.error().kind() == ProviderError::Kind::Protocol) {
            auto gone = co_await folder_is_gone(*this, ref->folder);
            if (gone && *gone)
                co_return std::unexpected(ProviderError::not_found());
        }
        co_return std::unexpected(selected.error());
    }
    if (selected->uidvalidity != ref->uidvalidity) {
        selected->session.close();
        co_return std::unexpected(ProviderError::not_found());
    }
    auto body = co_await mail::fetch_body(selected->session, ref->folder, ref->uid);
    selected->session.close();
    co_return body;
}

provider::ProviderTask<Bytes> ImapProvider::fetch_partial(RemoteRef message, std::string part_id) {
    auto raw = co_await fetch_raw(std::move(message));
    if (!raw) {
        co_return std::unexpected(raw.error());
    }
    auto part = mime::extract_part(*raw, part_id);
    if (!part) {
        co_return std::unexpected(part.error());
    }
    co_return Bytes((*part)->begin(), (*part)->end());
}

// One session and one FETCH for the bytes and their state together: what is read is one
// consistent view of the message.
provider::ProviderTask<provider::FetchedMessage> ImapProvider::fetch_flags(RemoteRef message) {
    auto ref = detail::own_message(*this, message);
    if (!ref) {
        co_return std::unexpected(ref.error());
    }
    auto turn = co_await read_turn();
    auto selected = co_await mail::select_folder(*this, ref->folder, mail::Selection::Reuse);
    if (!selected) {
        co_return std::unexpected(selected.error());
    }
    if (selected->uidvalidity != ref->uidvalidity) {
        selected->session.close();
        co_return std::unexpected(ProviderError::not_found());
    }
    auto read = co_await mail::read_message(selected->session, ref->folder, ref->uid,
                                            "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])");
    selected->session.close();
    if (!read) {
        co_return std::unexpected(std::move(read.error()));
    }
    FetchRecord* record = &read->record;
    provider::FetchedMessage fetched;
    auto [flags, keywords] = mail::flags_to_message_state(*record);
    fetched.flags = flags;
    fetched.keywords = std::move(keywords);
    fetched.raw = std::move(*record->body);
    const RemoteRef folder{account_id_, ref->folder, std::nullopt};
    auto received = arrival_time(*record, fetched.raw, folder);
    if (!received) {
        co_return std::unexpected(received.error());
    }
    fetched.received_at = *received;
    if (read->note) {
        fetched.notes.push_back(std::move(*read->note));
    }
    co_return fetched;
}

provider::ProviderTask<provider::ImportReceipt> ImapProvider::import_message(
    RemoteRef folder, provider::ImportRequest request) {
    if (auto ok = folder_actions::validate_folder_reference(account_id_, folder); !ok) {
        co_return std::unexpected(ok.error());
    }
    if (request.raw.size() > kImportLimit) {
        co_return std::unexpected(ProviderError::too_large(kImportLimit));
    }
    if (contracts::support::sha256(request.raw) != request.fingerprint) {
        co_return std::unexpected(
            ProviderError::protocol("Import fingerprint does not match MIME bytes"));
    }
    auto flags = mail::append_flags(request.meta);
    auto guard = co_await import_lock_.lock();
    const std::uint64_t size = request.raw.size();
    auto first =
        co_await mail::find_by_fingerprint(*this, folder.remote_id, size, request.fingerprint);
    if (!first) {
        co_return std::unexpected(first.error());
    }
    if (first->result == mail::FingerprintSearch::Found) {
        co_return provider::ImportReceipt::existing(
            RemoteRef{account_id_, first->reference, std::nullopt});
    }
    if (first->result == mail::FingerprintSearch::TooMany) {
        co_return std::unexpected(ProviderError::protocol(
            "Too many IMAP fingerprint candidates; import was not attempted"));
    }
    auto session = co_await lib::open_session(*this);
    if (!session) {
        co_return std::unexpected(session.error());
    }
    if (!flags) {
        session->close();
        co_return std::unexpected(flags.error());
    }
    const std::string date = mail::format_internal_date(request.meta.received_at);
    std::string bytes(detail::as_text(request.raw));
    request.raw = Bytes();
    auto appended = co_await session->append(folder.remote_id, *flags, date, std::move(bytes));
    if (!appended) {
        session->close();
        co_return std::unexpected(std::move(appended.error()));
    }
    // A UIDVALIDITY that is not the folder's names no message of it: found by fingerprint.
    if (appended->uid && appended->uidvalidity && *appended->uidvalidity == first->uidvalidity) {
        session->close();
        co_return provider::ImportReceipt::created(
            RemoteRef{account_id_,
                      mail::encode_message_reference(folder.remote_id, *appended->uidvalidity,
                                                     *appended->uid),
                      std::nullopt});
    }
    // No usable APPENDUID: the stored copy is found by its fingerprint.
    session->close();
    auto second =
        co_await mail::find_by_fingerprint(*this, folder.remote_id, size, request.fingerprint);
    if (!second) {
        co_return std::unexpected(second.error());
    }
    if (second->result == mail::FingerprintSearch::Found) {
        co_return provider::ImportReceipt::created(
            RemoteRef{account_id_, second->reference, std::nullopt});
    }
    if (second->result == mail::FingerprintSearch::TooMany) {
        co_return std::unexpected(ProviderError::protocol(
            "Too many IMAP fingerprint candidates; the stored copy could not be identified"));
    }
    co_return std::unexpected(
        ProviderError::protocol("IMAP APPEND succeeded but the message was not found"));
}

}  // namespace quillmere::imap

namespace quillmere::imap::mail {

runtime::Task<Result<ReadMessage>> read_message(ImapSession& session, std::string_view folder,
                                                std::uint32_t uid, std::string_view items) {
    const std::vector<std::uint32_t> one{uid};
    auto looked = co_await detail::fetch_looked(session, one, items, kMessageReadLimit);
    if (!looked) {
        co_return std::unexpected(std::move(looked.error()));
    }
    if (!looked->left_out.empty()) {
        co_return std::unexpected(ProviderError::protocol(fmt::format(
            "IMAP server left message UID {} of folder \"{}\" out of every answer, although "
            "its searches still name it",
            uid, folder)));
    }
    FetchRecord* record = nullptr;
    for (FetchRecord& r : looked->records) {
        if (r.uid && *r.uid == uid && r.body) {
            record = &r;
            break;
        }
    }
    if (record == nullptr) {
        co_return std::unexpected(record_of(looked->records, uid)
                                      ? ProviderError::protocol("IMAP server omitted MIME body")
                                      : ProviderError::not_found());
    }
    ReadMessage read{std::move(*record), std::nullopt};
    const auto differs = [](const FetchRecord& r) { return r.size && *r.size != r.body->size(); };
    if (!differs(read.record)) {
        co_return read;
    }
    // A body of another length than the size the server lists was cut or padded on its way,
    // or the size is the server's estimate: read once more, and copied with a word if so again.
    auto again = co_await session.uid_fetch(std::to_string(uid), items, kMessageReadLimit);
    if (!again) {
        co_return std::unexpected(std::move(again.error()));
    }
    for (FetchRecord& r : *again) {
        if (r.uid && *r.uid == uid && r.body) {
            read.record = std::move(r);
            break;
        }
    }
    if (differs(read.record)) {
        read.note = fmt::format(
            "IMAP server gave message UID {} of folder \"{}\" as {} bytes, twice, while it lists "
            "its size as {} bytes; it was copied as given",
            uid, folder, read.record.body->size(), *read.record.size);
    }
    co_return read;
}

runtime::Task<Result<Bytes>> fetch_body(ImapSession& session, std::string_view folder,
                                        std::uint32_t uid) {
    auto read = co_await read_message(session, folder, uid, "(UID RFC822.SIZE BODY.PEEK[])");
    if (!read) {
        co_return std::unexpected(std::move(read.error()));
    }
    co_return std::move(*read->record.body);
}

std::pair<contracts::model::Flags, std::vector<std::string>> flags_to_message_state(
    const FetchRecord& record) {
    contracts::model::Flags flags;
    std::vector<std::string> keywords;
    if (!record.flags)
        return {flags, keywords};
    auto lower = [](std::string_view s) { return contracts::support::ascii_lower(s); };
    for (const std::string& flag : *record.flags) {
        if (flag == "\\Seen")
            flags.seen = true;
        else if (flag == "\\Answered")
            flags.answered = true;
        else if (flag == "\\Flagged")
            flags.flagged = true;
        else if (flag == "\\Deleted")
            flags.deleted = true;
        else if (flag == "\\Draft")
            flags.draft = true;
        else if (flag == "\\Recent" || flag == "\\*")
            continue;
        else if (lower(flag) == "$junk")
            flags.junk = true;
        else if (lower(flag) == "$forwarded")
            flags.forwarded = true;
        else
            keywords.push_back(flag);
    }
    return {flags, keywords};
}

std::optional<contracts::model::Timestamp> parse_internal_date(std::string_view text) {
    // " 7-Mar-2024 09:05:00 +0000" (day may be space-padded) or "07-Mar-2024 ..."
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > 2)
        return std::nullopt;
    auto digits = [](std::string_view s, int& out) {
        if (s.empty())
            return false;
        out = 0;
        for (char c : s) {
            if (c < '0' || c > '9')
                return false;
            out = out * 10 + (c - '0');
        }
        return true;
    };
    int day = 0;
    if (!digits(text.substr(0, dash), day))
        return std::nullopt;
    text.remove_prefix(dash + 1);
    // "Mar-2024 09:05:00 +0000"
    if (text.size() != 23 || text[3] != '-' || text[8] != ' ' || text[11] != ':' ||
        text[14] != ':' || text[17] != ' ' || (text[18] != '+' && text[18] != '-'))
        return std::nullopt;
    int month = 0;
    while (month < 12 && text.substr(0, 3) != kMonths[static_cast<std::size_t>(month)])
        ++month;
    int year = 0, hour = 0, minute = 0, second = 0, off_h = 0, off_m = 0;
    if (month == 12 || !digits(text.substr(4, 4), year) || !digits(text.substr(9, 2), hour) ||
        !digits(text.substr(12, 2), minute) || !digits(text.substr(15, 2), second) ||
        !digits(text.substr(19, 2), off_h) || !digits(text.substr(21, 2), off_m))
        return std::nullopt;
    using namespace std::chrono;
    const year_month_day date{std::chrono::year(year), std::chrono::month(month + 1),
                              std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok() || hour > 23 || minute > 59 || second > 60 || off_m > 59)
        return std::nullopt;
    auto t = sys_days(date) + hours(hour) + minutes(minute) + seconds(std::min(second, 59));
    const auto offset = hours(off_h) + minutes(off_m);
    t = text[18] == '+' ? t - offset : t + offset;
    return time_point_cast<contracts::model::Timestamp::duration>(t);
}

std::string format_internal_date(contracts::model::Timestamp time) {
    using namespace std::chrono;
    const auto secs = floor<seconds>(time);
    const auto days = floor<std::chrono::days>(secs);
    const year_month_day date(days);
    const hh_mm_ss<seconds> clock(secs - days);
    char out[40];
    std::snprintf(
        out, sizeof out, "%02u-%s-%04d %02d:%02d:%02d +0000", static_cast<unsigned>(date.day()),
        kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
        static_cast<int>(clock.seconds().count()));
    return out;
}

bool valid_keyword(std::string_view keyword) {
    if (keyword.empty() || keyword.size() > 64)
        return false;
    return std::all_of(keyword.begin(), keyword.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '$' || c == '_' || c == '-';
    });
}

Result<std::vector<std::string>> append_flags(const contracts::model::MessageMeta& meta) {
    std::vector<std::string> out;
    const auto& f = meta.flags;
    if (f.seen)
        out.emplace_back("\\Seen");
    if (f.answered)
        out.emplace_back("\\Answered");
    if (f.flagged)
        out.emplace_back("\\Flagged");
    if (f.draft)
        out.emplace_back("\\Draft");
    if (f.forwarded)
        out.emplace_back("$Forwarded");
    if (f.junk)
        out.emplace_back("$Junk");
    for (const std::string& keyword : meta.keywords) {
        if (!valid_keyword(keyword))
            return std::unexpected(ProviderError::protocol("Invalid IMAP keyword"));
        out.push_back(keyword);
    }
    return out;
}

runtime::Task<Result<FingerprintOutcome>> find_by_fingerprint(
    const ImapProvider& provider, std::string folder, std::uint64_t size,
    contracts::support::Digest fingerprint) {
    auto selected = co_await select_folder(provider, folder);
    if (!selected) {
        co_return std::unexpected(selected.error());
    }
    ImapSession& session = selected->session;
    auto uids = co_await session.uid_search("ALL");
    if (!uids) {
        session.close();
        co_return std::unexpected(std::move(uids.error()));
    }
    std::sort(uids->begin(), uids->end());
    uids->erase(std::unique(uids->begin(), uids->end()), uids->end());
    std::size_t candidates = 0;
    for (std::size_t at = 0; at < uids->size(); at += kSizeQueryUids) {
        const std::size_t end = std::min(uids->size(), at + kSizeQueryUids);
        const std::vector<std::uint32_t> chunk(uids->begin() + static_cast<std::ptrdiff_t>(at),
                                               uids->begin() + static_cast<std::ptrdiff_t>(end));
        // A size left out could be the copy's: that is no answer, not a message unlike it.
        auto records =
            co_await detail::fetch_each(session, chunk, "(UID RFC822.SIZE)", std::nullopt);
        if (!records) {
            session.close();
            co_return std::unexpected(std::move(records.error()));
        }
        for (const FetchRecord& r : *records) {
            if (!r.size) {
                session.close();
                co_return std::unexpected(
                    ProviderError::protocol("IMAP server left a message's size out of its answer"));
            }
            if (*r.size != size)
                continue;
            if (++candidates > kFingerprintCandidates) {
                session.close();
                co_return FingerprintOutcome{FingerprintSearch::TooMany, {}, selected->uidvalidity};
            }
            if (!r.uid) {
                session.close();
                co_return std::unexpected(ProviderError::protocol("IMAP server omitted UID"));
            }
            auto body = co_await fetch_body(session, folder, *r.uid);
            if (!body) {
                session.close();
                co_return std::unexpected(body.error());
            }
            if (contracts::support::sha256(*body) == fingerprint) {
                session.close();
                co_return FingerprintOutcome{
                    FingerprintSearch::Found,
                    encode_message_reference(folder, selected->uidvalidity, *r.uid),
                    selected->uidvalidity};
            }
        }
    }
    session.close();
    co_return FingerprintOutcome{FingerprintSearch::None, {}, selected->uidvalidity};
}

}  // namespace quillmere::imap::mail
