// The reader of UID FETCH answers: one record per asked UID, whatever number of responses the
// server split it into. A record that carries the asked data without its UID fails the command,
// as nothing tells whose data it is; an unasked UID's record is another client's news.

#include <fmt/format.h>

#include <unordered_map>

#include "lib/session_impl.hpp"
#include "quillmere/imap/imap_session.hpp"

namespace quillmere::imap {

namespace {

using detail::read_flag_list;
using detail::Status;
using detail::Tokens;
using detail::UidSet;

constexpr std::string_view kFetchWithoutUid = "IMAP server sent a message's data without its UID";

bool read_fetch_items(Tokens& t, FetchRecord& record) {
    if (!t.take('(')) {
        return false;
    }
    while (!t.take(')')) {
        if (t.at_end()) {
            return false;
        }
        if (t.space()) {
            continue;
        }
        auto name = t.atom();
        if (!name) {
            return false;
        }
        std::string key = detail::ascii_upper(*name);
        std::string section;
        bool has_section = false;
        if (t.take('[')) {
            has_section = true;
            std::string_view rest = t.rest();
            const std::size_t close = rest.find(']');
            if (close == std::string_view::npos) {
                return false;
            }
            section = detail::ascii_upper(rest.substr(0, close));
            for (std::size_t i = 0; i <= close; ++i) {
                (void)t.take(rest[i]);
            }
            if (t.take('<')) {
                if (!t.number(UINT64_MAX) || !t.take('>')) {
                    return false;
                }
            }
        }
        if (!t.space()) {
            return false;
        }
        if (key == "UID" && !has_section) {
            auto n = t.number(0xffffffffu);
            if (!n)
                return false;
            record.uid = static_cast<std::uint32_t>(*n);
        } else if (key == "FLAGS" && !has_section) {
            auto flags = read_flag_list(t);
            if (!flags)
                return false;
            record.flags = std::move(*flags);
        } else if (key == "INTERNALDATE" && !has_section) {
            auto s = t.string();
            if (!s)
                return false;
            record.internal_date = std::move(*s);
        } else if (key == "RFC822.SIZE" && !has_section) {
            auto n = t.number(UINT64_MAX);
            if (!n)
                return false;
            record.size = *n;
        } else if ((key == "BODY" && has_section && section.empty()) ||
                   (key == "RFC822" && !has_section)) {
            auto s = t.nbytes();
            if (!s)
                return false;
            record.body = std::move(*s);
        } else if ((key == "BODY" && has_section && section.starts_with("HEADER")) ||
                   (key == "RFC822.HEADER" && !has_section)) {
            auto s = t.nstring();
            if (!s)
                return false;
            record.header = std::move(*s);
        } else if (!t.skip_value()) {
            return false;
        }
    }
    return true;
}

// The members a FETCH command asked for, from its item list.
struct FetchItems {
    bool flags = false;
    bool internal_date = false;
    bool size = false;
    bool body = false;
    bool header = false;

    explicit FetchItems(std::string_view items) {
        const std::string upper = detail::ascii_upper(items);
        const auto has = [&](std::string_view word) {
            return upper.find(word) != std::string::npos;
        };
        flags = has("FLAGS");
        internal_date = has("INTERNALDATE");
        size = has("RFC822.SIZE");
        body = has("BODY[]") || has("BODY.PEEK[]") || has("RFC822 ") || has("RFC822)");
        header = has("[HEADER") || has("RFC822.HEADER");
    }

    // Takes into `into` what `from` brought of the asked members; later answers win, as they
    // are the server's newer word.
    void merge(FetchRecord& into, FetchRecord&& from) const {
        if (flags && from.flags) {
            into.flags = std::move(from.flags);
        }
        if (internal_date && from.internal_date) {
            into.internal_date = std::move(from.internal_date);
        }
        if (size && from.size) {
            into.size = from.size;
        }
        if (body && from.body) {
            into.body = std::move(from.body);
        }
        if (header && from.header) {
            into.header = std::move(from.header);
        }
    }
};

}  // namespace

runtime::Task<Result<std::vector<FetchRecord>>> ImapSession::uid_fetch(
    std::string_view uids, std::string_view items, std::optional<std::size_t> max_literal) {
    if (!detail::valid_uid_set(uids)) {
        impl_->last_failure = ImapFailure::Refused;
        co_return std::unexpected(impl_->error());
    }
    // One record per requested UID, whatever number of FETCH responses the server split it
    // into or added unasked (another client changing flags): those outside the set, and those
    // without a UID that bring flags alone, are not this command's.
    const UidSet requested(uids);
    const FetchItems asked(items);
    std::vector<FetchRecord> records;
    std::unordered_map<std::uint32_t, std::size_t> index;
    bool uidless = false;
    auto done = co_await impl_->run(
        "UID FETCH " + std::string(uids) + " " + std::string(items),
        [&](auto number, std::string_view keyword, Tokens& t) {
            if (!number || keyword != "FETCH") {
                return true;  // EXISTS, EXPUNGE and the like are not this command's
            }
            FetchRecord record;
            record.sequence = static_cast<std::uint32_t>(*number);
            if (!read_fetch_items(t, record))
                return false;
            if (!record.uid &&
                (record.size || record.internal_date || record.body || record.header)) {
                uidless = true;
                return true;
            }
            if (!record.uid || !requested.contains(*record.uid)) {
                return true;
            }
            auto [at, added] = index.try_emplace(*record.uid, records.size());
            if (added) {
                FetchRecord kept;
                kept.sequence = record.sequence;
                kept.uid = record.uid;
                records.push_back(std::move(kept));
            }
            asked.merge(records[at->second], std::move(record));
            return true;
        },
        false, max_literal.value_or(impl_->options.limits.max_response));
    if (!done || done->status != Status::Ok) {
        co_return std::unexpected(impl_->error());
    }
    if (uidless) {
        co_return detail::answer_missing(*impl_, kFetchWithoutUid, done->text);
    }
    co_return records;
}

}  // namespace quillmere::imap
