// The reader of UID SEARCH answers, for every search the session makes: the plain SEARCH line
// or an ESEARCH of this command's own, bounded by the client's own figure before a UID is kept.
// A search ended without its answer fails; so does one of every message from some UID on that
// names none while the folder holds messages.

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "lib/session_impl.hpp"
#include "quillmere/imap/imap_session.hpp"

namespace quillmere::imap {

namespace {

using detail::Command;
using detail::RawResponse;
using detail::Status;
using detail::Tokens;

constexpr std::string_view kBadSearchSet = "IMAP server sent a search result that is not a UID set";
constexpr std::string_view kSearchWithoutResult = "IMAP server ended the search without its result";

std::string too_many(std::size_t bound) {
    return fmt::format(
        "IMAP server sent a search result naming more than {} messages, more than this client "
        "lists of one folder",
        bound);
}

enum class Correlation : std::uint8_t { Own, Foreign, Unreadable };

// Whose answer an ESEARCH is, by its correlator `(TAG "A0003")`: one without a correlator is
// the command's own. The tokens stop after the correlator.
Correlation esearch_correlation(Tokens& t, std::string_view tag) {
    if (!t.take('(')) {
        return Correlation::Own;
    }
    auto name = t.atom();
    if (!name || detail::ascii_upper(*name) != "TAG" || !t.space()) {
        return Correlation::Unreadable;
    }
    auto named = t.string();
    if (!named || !t.take(')')) {
        return Correlation::Unreadable;
    }
    return *named == tag ? Correlation::Own : Correlation::Foreign;
}

// Whether a search by `criteria` names at least one message of any folder that holds one:
// "ALL", and "UID n:*", since `*` is the highest UID even when it is below n.
bool names_the_highest(std::string_view criteria) {
    if (criteria == "ALL") {
        return true;
    }
    if (!criteria.starts_with("UID ") || !criteria.ends_with(":*")) {
        return false;
    }
    const std::string_view from = criteria.substr(4, criteria.size() - 6);
    return !from.empty() &&
           std::all_of(from.begin(), from.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a search by `criteria` names every message of the folder.
bool names_every(std::string_view criteria) {
    return criteria == "ALL" || criteria == "UID 1:*";
}

// The UIDs of the folder as its FETCH answers name them: the second look of a search of every
// message that named fewer than the folder's count. Bounded as a search's answer is.
runtime::Task<Result<std::vector<std::uint32_t>>> fetched_uids(ImapSession::Impl& impl) {
    const std::size_t bound = impl.options.limits.max_search_uids;
    std::vector<std::uint32_t> uids;
    bool beyond = false;
    auto done = co_await impl.run(
        "UID FETCH 1:* (UID)", [&](auto number, std::string_view keyword, Tokens& t) {
            if (!number || keyword != "FETCH") {
                return true;
            }
            const std::string_view items = t.rest();
            const std::size_t at = detail::ascii_upper(items).find("UID ");
            if (at == std::string_view::npos) {
                return true;
            }
            RawResponse r{std::string(items.substr(at + 4)), {}};
            Tokens n(r);
            auto uid = n.number(0xffffffffu);
            if (!uid || *uid == 0) {
                return false;
            }
            if (uids.size() >= bound) {
                beyond = true;
            } else {
                uids.push_back(static_cast<std::uint32_t>(*uid));
            }
            return true;
        });
    if (!done || done->status != Status::Ok) {
        co_return std::unexpected(impl.error());
    }
    if (beyond) {
        impl.last_failure = ImapFailure::Unreadable;
        co_return std::unexpected(ProviderError::protocol(too_many(bound)));
    }
    co_return uids;
}

// A UID SEARCH whose answer is an ESEARCH of its own or a plain SEARCH, by `criteria` (empty
// for a search of text). A search that names the highest message and names none in a folder
// that holds messages fails; one of every message that names fewer than the folder's count is
// looked at a second way, and fails with both figures when that finds no more. A search of
// given UIDs that names another fails.
runtime::Task<Result<std::vector<std::uint32_t>>> search_answer(ImapSession::Impl& impl,
                                                                Command command,
                                                                std::string_view criteria) {
    const bool whole = names_the_highest(criteria);
    const std::size_t bound = impl.options.limits.max_search_uids;
    std::optional<Result<std::vector<std::uint32_t>>> esearch;
    std::optional<std::vector<std::uint32_t>> plain;
    bool beyond = false;
    auto done = co_await impl.run(
        std::move(command), [&](auto number, std::string_view keyword, Tokens& t) {
            if (number) {
                return true;
            }
            if (keyword == "ESEARCH") {
                const Correlation whose = esearch_correlation(t, impl.tag);
                if (whose == Correlation::Own && !esearch) {
                    esearch = lib::read_esearch_all(t.rest(), bound);
                }
                return whose != Correlation::Unreadable;
            }
            if (keyword != "SEARCH") {
                return true;
            }
            if (!plain) {
                plain.emplace();
            }
            while (!t.at_end()) {
                if (t.space())
                    continue;
                auto n = t.number(0xffffffffu);
                if (!n || *n == 0)
                    return false;
                if (plain->size() >= bound) {
                    beyond = true;
                } else if (!beyond) {
                    plain->push_back(static_cast<std::uint32_t>(*n));
                }
            }
            return true;
        });
    if (!done || done->status != Status::Ok) {
        co_return std::unexpected(impl.error());
    }
    const auto failed = [&](ProviderError error) {
        impl.last_failure = ImapFailure::Unreadable;  // not a session to lend again
        return std::unexpected(std::move(error));
    };
    std::vector<std::uint32_t> uids;
    if (esearch) {
        if (!*esearch) {
            co_return failed(std::move(esearch->error()));
        }
        uids = std::move(**esearch);
    } else if (beyond) {
        co_return failed(ProviderError::protocol(too_many(bound)));
    } else if (plain) {
        uids = std::move(*plain);
    } else {
        co_return detail::answer_missing(impl, kSearchWithoutResult, done->text);
    }
    // The count is the folder's after every EXISTS and EXPUNGE up to the completion.
    if (whole && uids.empty() && impl.exists.value_or(0) > 0) {
        co_return detail::answer_missing(
            impl,
            fmt::format("IMAP server named no message in a search of a folder that holds {}",
                        *impl.exists),
            done->text);
    }
    if (criteria.starts_with("UID ") && detail::valid_uid_set(criteria.substr(4))) {
        const detail::UidSet asked(criteria.substr(4));
        const std::uint32_t highest =
            uids.empty() ? 0 : *std::max_element(uids.begin(), uids.end());
        for (std::uint32_t uid : uids) {
            // "n:*" names the highest UID even when it is below n.
            if (!asked.contains(uid) && !(asked.open() && uid == highest)) {
                co_return detail::answer_missing(
                    impl,
                    fmt::format("IMAP server named UID {} in a search of UIDs {}, which does not "
                                "hold it",
                                uid, criteria.substr(4)),
                    done->text);
            }
        }
    }
    // A UID named twice is one message of the count.
    const auto distinct = [](std::vector<std::uint32_t> named) {
        std::sort(named.begin(), named.end());
        return static_cast<std::size_t>(std::unique(named.begin(), named.end()) - named.begin());
    };
    if (names_every(criteria) && distinct(uids) < impl.exists.value_or(0)) {
        const std::size_t searched = distinct(uids);
        auto fetched = co_await fetched_uids(impl);
        if (!fetched) {
            co_return std::unexpected(std::move(fetched.error()));
        }
        uids.insert(uids.end(), fetched->begin(), fetched->end());
        std::sort(uids.begin(), uids.end());
        uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
        // The count after the second look: what was expunged meanwhile is out of it.
        const auto now = impl.exists.value_or(0);
        if (uids.size() < now) {
            impl.last_failure = ImapFailure::Unreadable;  // not a session to lend again
            co_return std::unexpected(ProviderError::protocol(fmt::format(
                "IMAP server named {} messages in a search of every message of folder \"{}\", "
                "which its count says holds {}; asked for every UID, it named {}",
                searched, impl.selected.value_or(""), now, uids.size())));
        }
    }
    co_return uids;
}

}  // namespace

runtime::Task<Result<std::vector<std::uint32_t>>> ImapSession::uid_search(
    std::string_view criteria) {
    co_return co_await search_answer(*impl_, "UID SEARCH " + std::string(criteria), criteria);
}

runtime::Task<Result<std::vector<std::uint32_t>>> ImapSession::uid_search_compact(
    std::string_view criteria) {
    // Servers may name other capabilities once signed in; those they named then count.
    const auto& names = impl_->login_capabilities.value_or(impl_->pre_login_capabilities);
    if (lib::has_capability(names, "ESEARCH") && !impl_->esearch_refused) {
        auto compact = co_await search_answer(
            *impl_, "UID SEARCH RETURN (ALL) " + std::string(criteria), criteria);
        if (compact || impl_->last_failure != ImapFailure::Bad) {
            co_return compact;
        }
        // Offered but rejected: the plain search, which every server answers.
        impl_->esearch_refused = true;
    }
    co_return co_await search_answer(*impl_, "UID SEARCH " + std::string(criteria), criteria);
}

runtime::Task<Result<std::vector<std::uint32_t>>> ImapSession::uid_search_text(std::string text) {
    const bool ascii = std::all_of(text.begin(), text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        auto quoted = lib::quote(text);
        if (!quoted) {
            impl_->last_failure = ImapFailure::Refused;
            co_return std::unexpected(impl_->error());
        }
        co_return co_await search_answer(*impl_, "UID SEARCH TEXT " + *quoted, {});
    }
    if (text.find_first_of("\r\n") != std::string::npos) {
        impl_->last_failure = ImapFailure::Refused;
        co_return std::unexpected(impl_->error());
    }
    Command command("UID SEARCH CHARSET UTF-8 TEXT ");
    command.literal(std::move(text));
    co_return co_await search_answer(*impl_, std::move(command), {});
}

}  // namespace quillmere::imap

namespace quillmere::imap::lib {

Result<std::vector<std::uint32_t>> read_esearch_all(std::string_view data, std::size_t bound) {
    const auto bad = [] { return std::unexpected(ProviderError::protocol(kBadSearchSet)); };
    // The words of the answer; the correlator's parenthesis is one word, its tag read over.
    std::vector<std::string_view> words;
    while (!data.empty()) {
        if (data.front() == ' ') {
            data.remove_prefix(1);
            continue;
        }
        std::size_t end = data.front() == '(' ? data.find(')') : data.find(' ');
        if (data.front() == '(') {
            if (end == std::string_view::npos)
                return bad();
            ++end;
        }
        words.push_back(data.substr(0, end));
        data = end == std::string_view::npos ? std::string_view() : data.substr(end);
    }
    const auto number = [](std::string_view text) -> std::optional<std::uint32_t> {
        std::uint64_t n = 0;
        if (text.empty() || text.size() > 10)
            return std::nullopt;
        for (char c : text) {
            if (c < '0' || c > '9')
                return std::nullopt;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (n > UINT32_MAX)
            return std::nullopt;
        return static_cast<std::uint32_t>(n);
    };
    std::size_t at = 0;
    if (at < words.size() && words[at].front() == '(') {
        ++at;
    }
    const bool uid = at < words.size() && detail::ascii_upper(words[at]) == "UID";
    at += uid ? 1 : 0;
    std::vector<std::uint32_t> uids;
    std::optional<std::uint32_t> count;
    for (; at + 1 < words.size(); at += 2) {
        const std::string name = detail::ascii_upper(words[at]);
        if (name == "COUNT") {
            count = number(words[at + 1]);
            if (!count)
                return bad();
            continue;
        }
        if (name != "ALL") {
            continue;  // MIN, MAX: not asked for, nothing of the set
        }
        // Message numbers in place of UIDs would list other messages.
        if (!uid) {
            return bad();
        }
        const auto ranges = detail::uid_ranges(words[at + 1]);
        if (!ranges)
            return bad();
        for (const auto& [low, high] : *ranges) {
            // Counted before a UID of it is kept.
            if (high - low >= bound - std::min(bound, uids.size()))
                return std::unexpected(ProviderError::protocol(too_many(bound)));
            for (std::uint64_t u = low; u <= high; ++u) {
                uids.push_back(static_cast<std::uint32_t>(u));
            }
        }
    }
    if (at < words.size()) {
        return bad();  // a name without its value
    }
    // A count beside a set it does not match, or a count of messages without their set.
    if (count && *count != uids.size()) {
        return bad();
    }
    return uids;
}

}  // namespace quillmere::imap::lib
