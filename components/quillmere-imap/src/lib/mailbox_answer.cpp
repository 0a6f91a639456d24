// The readers of the answers about mailboxes: SELECT, STATUS and LIST.

#include <fmt/format.h>

#include <algorithm>

#include "lib/session_impl.hpp"
#include "quillmere/imap/imap_session.hpp"

namespace quillmere::imap {

namespace {

using detail::code_number;
using detail::Command;
using detail::read_code;
using detail::read_flag_list;
using detail::Status;
using detail::Tokens;
using detail::uidvalidity_in;

constexpr std::string_view kNoUidValidity = "IMAP server did not provide UIDVALIDITY";
constexpr std::string_view kListWithoutFolders =
    "IMAP server named no folder, not even INBOX, in its list of every folder";

std::string too_many_folders(std::size_t bound) {
    return fmt::format(
        "IMAP server listed more than {} folders, more than this client takes in of one account",
        bound);
}

// A list is held to two bounds, the number of entries and the bytes they hold, because a few
// entries can still carry very long names. Each bound has its own message, so the error tells
// which one was reached.
std::string too_long_list(std::size_t bound) {
    return fmt::format(
        "IMAP server sent a list of folders longer than {} bytes, more than this client takes "
        "in of one account",
        bound);
}

}  // namespace

// Sends SELECT, gathers UIDVALIDITY, UIDNEXT and the message count from the answer's lines, and
// records the folder as selected only once they pass the checks. Each failure after that point
// shuts the session, the refused name included. `folder` is a view that is read again after the
// command has been awaited, so the caller keeps its text alive until the task ends.
runtime::Task<Result<std::uint32_t>> ImapSession::select(std::string_view folder) {
    Command select("SELECT ");
    if (!select.string(folder)) {
        impl_->last_failure = ImapFailure::Refused;
        impl_->shut();
        co_return std::unexpected(impl_->error());
    }
    // Cleared before the command goes out: a SELECT that fails leaves no mailbox selected, so the
    // old folder's name and count must not outlive the attempt.
    impl_->selected.reset();
    impl_->exists.reset();
    std::optional<std::uint32_t> uidvalidity;
    MailboxStatus status;
    auto done = co_await impl_->run(
        std::move(select), [&](auto number, std::string_view keyword, Tokens& t) {
            // An OK line without a number may carry a code in brackets; each such line gives one
            // code, hence the `else if`. A later line with the same code replaces the earlier
            // value.
            if (!number && keyword == "OK") {
                const std::string code = read_code(t);
                if (auto v = uidvalidity_in(code)) {
                    uidvalidity = v;
                } else if (auto next = code_number(code, "UIDNEXT ")) {
                    status.uidnext = next;
                }
            } else if (number && keyword == "EXISTS" && *number <= 0xffffffffu) {
                // A count beyond 32 bits is passed over, which leaves `messages` empty rather than
                // cut short.
                status.messages = static_cast<std::uint32_t>(*number);
            }
            return true;
        });
    if (!done || done->status != Status::Ok) {
        impl_->shut();
        co_return std::unexpected(impl_->error());
    }
    // A UIDVALIDITY found in an earlier line wins; the code of the completion line is read only
    // when there was none.
    if (!uidvalidity) {
        uidvalidity = uidvalidity_in(done->code);
    }
    if (!uidvalidity) {
        impl_->shut();
        co_return std::unexpected(ProviderError::protocol(kNoUidValidity));
    }
    // Both are non-zero numbers: a zero names no UID of the folder, and taken it would.
    if (*uidvalidity == 0 || status.uidnext == 0u) {
        // A UIDNEXT the server left out does not come here, since an empty optional is not equal
        // to 0. Only UIDVALIDITY is required; UIDNEXT may stay empty in the stored status.
        impl_->shut();
        co_return std::unexpected(ProviderError::protocol(
            fmt::format("IMAP server gave folder \"{}\" a {} of 0, which names no message", folder,
                        *uidvalidity == 0 ? "UIDVALIDITY" : "UIDNEXT")));
    }
    // Set together and only on success, so that the name, its UIDVALIDITY and its status describe
    // the same SELECT. `status` compares its folder with this name.
    impl_->selected = std::string(folder);
    impl_->selected_validity = *uidvalidity;
    status.uidvalidity = uidvalidity;
    impl_->selected_status = status;
    co_return *uidvalidity;
}

// Asks for a folder's counts without selecting it. Unlike `select`, it does not call `shut` on
// failure. `folder` is compared while the answer is read, so its text has to outlive the task.
runtime::Task<Result<MailboxStatus>> ImapSession::status(std::string_view folder) {
    Command command("STATUS ");
    if (!command.string(folder)) {
        impl_->last_failure = ImapFailure::Refused;
        co_return std::unexpected(impl_->error());
    }
    command += " (UIDNEXT MESSAGES UIDVALIDITY)";
    // A server may answer STATUS of the selected mailbox from the session's view, which takes
    // in what other sessions added only when it is brought up to date: a NOOP first.
    if (impl_->selected && *impl_->selected == folder) {
        if (auto noop = co_await impl_->simple("NOOP"); !noop) {
            co_return std::unexpected(impl_->error());
        }
    }
    // Stays empty until a line for the asked folder is read, which tells an answer that never came
    // from one that lacks a count.
    std::optional<MailboxStatus> answer;
    auto done = co_await impl_->run(
        std::move(command), [&](auto number, std::string_view keyword, Tokens& t) {
            if (number || keyword != "STATUS") {
                return true;
            }
            // Only the asked mailbox's answer counts; INBOX is named in any case.
            auto name = t.astring();
            if (!name || !t.space() || !t.take('('))
                return false;
            // Both names have to be INBOX once upper-cased: asked for "Inbox" and answered "INBOX"
            // is a match, while other names must be equal byte for byte.
            const bool inbox =
                detail::ascii_upper(*name) == "INBOX" && detail::ascii_upper(folder) == "INBOX";
            MailboxStatus status;
            while (!t.take(')')) {
                if (t.space())
                    continue;
                auto item = t.atom();
                if (!item || !t.space())
                    return false;
                // Read at full 64-bit width so that a large value of an item not used here does
                // not end the parse.
                auto value = t.number(UINT64_MAX);
                if (!value)
                    return false;
                const std::string key = detail::ascii_upper(*item);
                // 4294967295 is kept; 4294967296 becomes an empty value, and the check after the
                // command then treats that item as left out.
                const auto small = *value <= 0xffffffffu
                                       ? std::optional(static_cast<std::uint32_t>(*value))
                                       : std::nullopt;
                if (key == "MESSAGES")
                    status.messages = small;
                else if (key == "UIDNEXT")
                    status.uidnext = small;
                else if (key == "UIDVALIDITY")
                    status.uidvalidity = small;
            }
            if (!answer && (*name == folder || inbox))
                answer = status;
            return true;
        });
    if (!done || done->status != Status::Ok) {
        co_return std::unexpected(impl_->error());
    }
    if (!answer) {
        co_return detail::answer_missing(
            *impl_, "IMAP server ended STATUS without the folder's status", done->text);
    }
    // Each was asked for; a value beyond 32 bits is none.
    if (!answer->messages || !answer->uidnext || !answer->uidvalidity) {
        co_return detail::answer_missing(
            *impl_, "IMAP server left out a count of the folder's status", done->text);
    }
    // MESSAGES is not tested here, since 0 is a true count for an empty folder.
    if (*answer->uidnext == 0 || *answer->uidvalidity == 0) {
        co_return detail::answer_missing(
            *impl_,
            fmt::format("IMAP server gave folder \"{}\" a {} of 0, which names no message", folder,
                        *answer->uidvalidity == 0 ? "UIDVALIDITY" : "UIDNEXT"),
            done->text);
    }
    co_return *answer;
}

// Builds LIST from an optional reference and pattern, then turns each LIST line into an entry
// while counting against both bounds. A missing reference or pattern is sent as an empty quoted
// string.
runtime::Task<Result<std::vector<ListEntry>>> ImapSession::list(
    std::optional<std::string_view> reference, std::optional<ListPattern> pattern) {
    Command list("LIST ");
    bool sendable = list.string(reference.value_or(""));
    list += " ";
    if (!pattern) {
        list += "\"\"";
    } else if (pattern->quoted()) {
        sendable = sendable && list.string(pattern->text());
    } else {
        // An unquoted pattern goes out exactly as `text()` gives it, so `*` reaches the server
        // bare.
        list += pattern->text();
    }
    if (!sendable) {
        impl_->last_failure = ImapFailure::Refused;
        co_return std::unexpected(impl_->error());
    }
    // Counted as each entry comes: a server that never ends its list is cut at the bound
    // rather than read on, since the bytes it sends move the command's deadline on.
    const ImapLimits& limits = impl_->options.limits;
    std::vector<ListEntry> entries;
    std::size_t bytes = 0;
    std::optional<std::string> beyond;
    auto done = co_await impl_->run(
        std::move(list),
        [&](auto number, std::string_view keyword, Tokens& t) {
            if (number || keyword != "LIST") {
                return true;
            }
            // Tested before the line is parsed: with a bound of 3, the fourth LIST line ends the
            // reading and three entries are held.
            if (entries.size() >= limits.max_list_folders) {
                beyond = too_many_folders(limits.max_list_folders);
                return false;
            }
            ListEntry entry;
            auto attributes = read_flag_list(t);
            if (!attributes || !t.space())
                return false;
            entry.attributes = std::move(*attributes);
            // Two levels of absence: an empty outer value is a parse failure, while NIL is a valid
            // answer that leaves the entry without a delimiter.
            auto delimiter = t.nstring();
            if (!delimiter || !t.space())
                return false;
            entry.delimiter = std::move(*delimiter);
            auto name = t.astring();
            if (!name)
                return false;
            entry.name = std::move(*name);
            // Counts the text kept, not the line as sent: a folder "Work" with delimiter "/" and
            // no attributes adds 5, and a NIL delimiter adds nothing.
            bytes += entry.name.size() + entry.delimiter.value_or("").size();
            for (const std::string& a : entry.attributes) {
                bytes += a.size();
            }
            if (bytes > limits.max_list_bytes) {
                beyond = too_long_list(limits.max_list_bytes);
                return false;
            }
            entries.push_back(std::move(entry));
            return true;
        },
        false, std::min(limits.max_line, limits.max_list_bytes));
    // `read_response` sets `passed_bound` when the bound given for literals is what cut the
    // response off, and leaves it alone when the general response limit did. Only the first case
    // is reported as a list that is too long.
    if (!done && impl_->last_failure == ImapFailure::TooLarge && impl_->passed_bound) {
        beyond = too_long_list(limits.max_list_bytes);
    }
    // Looked at before `done`, so that the message naming the bound is returned in place of the
    // general error.
    if (beyond) {
        impl_->last_failure = ImapFailure::Unreadable;  // not a session to lend again
        co_return std::unexpected(ProviderError::protocol(*beyond));
    }
    if (!done || done->status != Status::Ok) {
        co_return std::unexpected(impl_->error());
    }
    // Every account holds INBOX: a list of every folder naming none left its lines out.
    if (entries.empty() && !reference && pattern && !pattern->quoted() && pattern->text() == "*") {
        // Only a bare `*` without a reference is held to this; an empty result for a narrower
        // pattern is returned as a valid answer.
        co_return detail::answer_missing(*impl_, kListWithoutFolders, done->text);
    }
    co_return entries;
}

}  // namespace quillmere::imap
