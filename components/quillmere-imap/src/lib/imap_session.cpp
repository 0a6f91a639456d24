/*
 * Drives an IMAP connection from the TCP connect through sign-in to single commands and logout.
 * Each command goes through Impl::run, which writes it, feeds literals when the server asks for
 * them, passes untagged data to the caller's handler and returns at the tagged line. Run records
 * why a command failed in the shared Impl, and the public methods build their error from that
 * record, so it must be read before another command starts. The same Impl holds the selected
 * folder and its message count, which run keeps current from untagged lines. Helpers above it
 * parse UID sets, flag lists and response codes.
 */
#include "quillmere/imap/imap_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <type_traits>
#include <unordered_map>

#include "lib/session_impl.hpp"
#include "quillmere/runtime/timeout.hpp"
#include "text/text_rules.hpp"

namespace quillmere::imap {

namespace {

using contracts::support::Bytes;
using detail::Command;
using detail::Completion;
using detail::failure_of;
using detail::kLiteralChunk;
using detail::RawResponse;
using detail::Status;
using detail::Step;
using detail::Tokens;
using detail::Untagged;

// Used for a lost or silent connection and also for the server's own UNAVAILABLE and INUSE, so
// that callers see both as the same network error.
constexpr std::string_view kOperationFailed =
    "IMAP operation failed; check the account connection and retry";
constexpr std::string_view kStartTlsTimedOut = "IMAP STARTTLS timed out";
constexpr std::string_view kStartTlsUnavailable = "IMAP STARTTLS is unavailable";
constexpr std::string_view kLoginTimedOut = "IMAP sign-in timed out";
constexpr std::string_view kLoginFailed =
    "IMAP sign-in could not be completed. Check server and network settings.";

constexpr std::string_view kUnreadable = "IMAP server sent a response that cannot be read";
constexpr std::string_view kRefusedArgument =
    "IMAP command cannot be sent: an argument holds a line break or an invalid flag";
constexpr std::string_view kRejected = "IMAP server rejected the command as invalid";
constexpr std::string_view kNoPermission = "IMAP server denied permission for the operation";
constexpr std::string_view kOverQuota = "IMAP account is over its storage quota";

}  // namespace

namespace detail {

// Looks at the characters only, which is enough to keep spaces and line breaks out of the command
// line; uid_ranges does the actual parsing. 1:3,7 and 5:* pass, while an empty set is refused.
bool valid_uid_set(std::string_view uids) {
    if (uids.empty()) {
        return false;
    }
    for (char c : uids) {
        if (!((c >= '0' && c <= '9') || c == ',' || c == ':' || c == '*')) {
            return false;
        }
    }
    return true;
}

// An empty list "()" gives an empty vector, which is different from nothing: nothing means the
// list did not open, did not close or held something that is not a flag.
std::optional<std::vector<std::string>> read_flag_list(Tokens& t) {
    if (!t.take('(')) {
        return std::nullopt;
    }
    std::vector<std::string> flags;
    while (!t.take(')')) {
        if (t.at_end()) {
            return std::nullopt;
        }
        if (t.space()) {
            continue;
        }
        auto f = t.flag();
        if (!f) {
            return std::nullopt;
        }
        flags.push_back(std::move(*f));
    }
    return flags;
}

// The response code at the tokens' position: "[CODE args]" without the brackets.
std::string read_code(Tokens& t) {
    if (!t.take('[')) {
        return {};
    }
    // Only the opening bracket is consumed; the code is copied out of the remaining text and the
    // position stays just behind that bracket. A code without a closing bracket reads as empty.
    std::string_view rest = t.rest();
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) {
        return {};
    }
    return std::string(rest.substr(0, close));
}

// The number of a response code "KEY n" ("UIDVALIDITY 9" with key "UIDVALIDITY ").
std::optional<std::uint32_t> code_number(std::string_view code, std::string_view key) {
    // Only the code is put in upper case, so key must already be upper case. It also carries its
    // trailing space, so that a longer word starting with the same letters does not match.
    if (detail::ascii_upper(code.substr(0, key.size())) != key) {
        return std::nullopt;
    }
    RawResponse r{std::string(code.substr(key.size())), {}};
    Tokens t(r);
    auto n = t.number(0xffffffffu);
    // The number must fill the rest of the code: "UIDVALIDITY 9" gives 9, but "UIDVALIDITY 9x"
    // gives nothing.
    if (!n || !t.at_end()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*n);
}

std::optional<std::uint32_t> uidvalidity_in(std::string_view code) {
    return code_number(code, "UIDVALIDITY ");
}

// Parses a comma-separated set into ranges with the lower end first, in the order given: "7:3,9"
// becomes 3 to 7 and 9 to 9. With star set, "*" stands for the largest 32-bit number, so "10:*"
// covers 10 and up. One bad or empty part voids the whole set, and so does an empty set.
std::optional<std::vector<UidRange>> uid_ranges(std::string_view set, bool star) {
    const auto number = [star](std::string_view text) -> std::optional<std::uint32_t> {
        if (star && text == "*")
            return UINT32_MAX;
        // Ten digits are enough for any 32-bit number and cannot overflow the 64-bit sum, so the
        // range test can wait until after the loop.
        if (text.empty() || text.size() > 10)
            return std::nullopt;
        std::uint64_t n = 0;
        for (char c : text) {
            if (c < '0' || c > '9')
                return std::nullopt;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        // Zero is refused because it is not a valid UID.
        if (n == 0 || n > UINT32_MAX)
            return std::nullopt;
        return static_cast<std::uint32_t>(n);
    };
    std::vector<UidRange> ranges;
    while (true) {
        const std::size_t comma = set.find(',');
        const std::string_view part = set.substr(0, comma);
        const std::size_t colon = part.find(':');
        const auto a = number(part.substr(0, colon));
        // A part without a colon is a range of one, with both ends the same number.
        const auto b = colon == std::string_view::npos ? a : number(part.substr(colon + 1));
        if (!a || !b)
            return std::nullopt;
        ranges.push_back({std::min(*a, *b), std::max(*a, *b)});
        if (comma == std::string_view::npos)
            return ranges;
        set.remove_prefix(comma + 1);
    }
}

std::optional<std::uint64_t> uid_set_size(std::string_view set) {
    const auto ranges = uid_ranges(set);
    if (!ranges)
        return std::nullopt;
    std::uint64_t size = 0;
    // Both ends are included, so "3:5,9" counts 3 + 1 = 4. The arithmetic is 64-bit because the
    // sum over several ranges may pass 32 bits.
    for (const auto& r : *ranges)
        size += std::uint64_t{r.high} - r.low + 1;
    return size;
}

// Text that does not parse leaves the set without ranges, so contains() answers false for every
// UID. open_ records that a "*" was present, which the ranges alone cannot tell from the number
// 4294967295.
UidSet::UidSet(std::string_view text) {
    if (auto ranges = uid_ranges(text, true)) {
        ranges_ = std::move(*ranges);
        open_ = text.find('*') != std::string_view::npos;
    }
}

bool UidSet::contains(std::uint32_t uid) const {
    return std::any_of(ranges_.begin(), ranges_.end(),
                       [&](const auto& r) { return uid >= r.low && uid <= r.high; });
}

}  // namespace detail

namespace {

// The human text of a response after its bracketed code, if any.
std::string words_after_code(std::string_view rest) {
    // "[ALERT] Disk full" gives "Disk full". If the bracket does not close, no text can be told
    // apart from the code, and the result is empty.
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        rest = close == std::string_view::npos ? std::string_view() : rest.substr(close + 1);
    }
    while (rest.starts_with(' ')) {
        rest.remove_prefix(1);
    }
    return std::string(rest);
}

// The first word of a response code, upper case: "NONEXISTENT" of "[NONEXISTENT]".
std::string code_name(std::string_view code) {
    return detail::ascii_upper(code.substr(0, code.find(' ')));
}

}  // namespace

namespace detail {

// Everything except a timeout and an oversized read counts as a closed connection, including kinds
// of error added later.
ImapFailure failure_of(const net::NetError& e) {
    switch (e.kind) {
        case net::NetErrorKind::Timeout:
            return ImapFailure::Timeout;
        case net::NetErrorKind::TooLarge:
            return ImapFailure::TooLarge;
        default:
            return ImapFailure::Closed;
    }
}

// What a failed command means to the caller. Only a lost or silent connection is worth
// retrying as it stands; a refusal the server gave with a reason is reported by that reason,
// since sending the same command again gets the same answer. UNAVAILABLE and INUSE are the
// server's own word for a passing condition.
ProviderError command_error(ImapFailure failure, std::string_view code, std::size_t limit) {
    switch (failure) {
        case ImapFailure::Closed:
        case ImapFailure::Timeout:
            return ProviderError::network(kOperationFailed);
        case ImapFailure::TooLarge:
            return ProviderError::too_large(limit);
        case ImapFailure::Unreadable:
            return ProviderError::protocol(kUnreadable);
        case ImapFailure::Refused:
            return ProviderError::protocol(kRefusedArgument);
        case ImapFailure::Bad:
            return ProviderError::protocol(kRejected);
        case ImapFailure::No:
            break;
    }
    // The codes are compared by their upper-case first word, so arguments after the name do not
    // matter. A code not listed here, or none, ends in the general refusal at the bottom.
    const std::string name = code_name(code);
    if (name == "NONEXISTENT" || name == "TRYCREATE") {
        return ProviderError::not_found();
    }
    if (name == "ALREADYEXISTS") {
        return ProviderError::conflict();
    }
    if (name == "NOPERM") {
        return ProviderError::protocol(kNoPermission);
    }
    if (name == "OVERQUOTA") {
        return ProviderError::protocol(kOverQuota);
    }
    if (name == "UNAVAILABLE" || name == "INUSE") {
        return ProviderError::network(kOperationFailed);
    }
    return ProviderError::protocol(kRefused);
}

std::unexpected<ProviderError> answer_missing(ImapSession::Impl& impl, std::string_view what,
                                              std::string_view said) {
    // Set even when the command itself ended in OK, because an answer that lacks what was asked
    // for makes the session's state doubtful.
    impl.last_failure = ImapFailure::Unreadable;  // not a session to lend again
    const std::string words = text::server_words(said);
    if (words.empty()) {
        return std::unexpected(ProviderError::protocol(std::string(what)));
    }
    return std::unexpected(
        ProviderError::protocol(fmt::format("{}. The IMAP server answered: {}", what, words)));
}

}  // namespace detail

// Sends one command and reads until its tagged line. A NO or BAD comes back as a Completion, not
// as a failed Step, so callers must check the status as well; a failed Step means the exchange
// itself broke down. untagged is held by reference and must live until the task ends, which a
// lambda written inside the co_await expression does. bye_expected is for LOGOUT, where a BYE
// comes before the tagged line.
runtime::Task<Step<Completion>> ImapSession::Impl::run(Command command, const Untagged& untagged,
                                                       bool bye_expected,
                                                       std::optional<std::size_t> literal_bound) {
    if (!open) {
        last_failure = ImapFailure::Closed;
        co_return std::unexpected(ImapFailure::Closed);
    }
    // These fields describe the latest command only. Left uncleared, an earlier refusal could be
    // reported for a command that failed for another reason.
    last_failure.reset();
    last_code.clear();
    passed_bound.reset();
    answer_error.reset();
    // The count an EXISTS lowered from and to, without an expunge.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> lowered;
    const Armed armed(*this);
    allow(command.literal_bytes());
    tag = next_tag();
    if (auto written = co_await timed(stream.write(tag + " " + command.lines[0] + "\r\n"));
        !written) {
        co_return fail(failure_of(written.error()));
    }
    std::size_t sent = 0;
    while (true) {
        // Only FETCH data brings literals larger than a line.
        auto response = co_await read_response(literal_bound.value_or(options.limits.max_line));
        if (!response) {
            co_return fail(response.error());
        }
        Tokens t(*response);
        if (t.take('+')) {
            // The server asked for more than the command holds. The indexing below needs one more
            // line than there are literals: lines[0], literal 0, lines[1], and so on.
            if (sent == command.literals.size()) {
                co_return fail(ImapFailure::Unreadable);
            }
            // In pieces, each allowed the inactivity deadline of its own, so that a large
            // message on a slow link is not cut while it flows; what follows is a write of
            // its own, so that the message is never copied whole.
            std::string bytes = std::move(command.literals[sent]);
            for (std::size_t at = 0; at < bytes.size(); at += kLiteralChunk) {
                // A literal that fits in one piece is moved instead of copied. A longer one is cut
                // by substr, which shortens the last piece by itself: two and a half chunks make
                // three writes.
                std::string piece = bytes.size() <= kLiteralChunk ? std::move(bytes)
                                                                  : bytes.substr(at, kLiteralChunk);
                if (auto written = co_await timed(stream.write(std::move(piece))); !written) {
                    co_return fail(failure_of(written.error()));
                }
            }
            ++sent;
            // The rest of the command follows the literal directly. When the literal was the last
            // argument this may be just the line end, which is still needed to finish the command.
            if (auto written = co_await timed(stream.write(command.lines[sent] + "\r\n"));
                !written) {
                co_return fail(failure_of(written.error()));
            }
            continue;
        }
        if (t.take('*')) {
            if (!t.space()) {
                co_return fail(ImapFailure::Unreadable);
            }
            // Splits the two shapes of untagged line: "* 23 EXISTS" carries a number before its
            // keyword, "* CAPABILITY ..." does not. When there is no number the position has not
            // moved, so the keyword is read from the same place.
            std::optional<std::uint64_t> number = t.number(0xffffffffu);
            if (number && !t.space()) {
                co_return fail(ImapFailure::Unreadable);
            }
            auto word = t.atom();
            if (!word) {
                co_return fail(ImapFailure::Unreadable);
            }
            const std::string keyword = detail::ascii_upper(*word);
            if (!number && keyword == "BYE") {
                if (bye_expected) {
                    // Reading goes on, since the tagged line still follows the BYE.
                    continue;
                }
                co_return fail(ImapFailure::Closed);
            }
            // The count only grows by EXISTS and shrinks by EXPUNGE or VANISHED; an EXISTS
            // below it says messages left that no expunge named, which the protocol forbids.
            if (number && keyword == "EXISTS") {
                if (exists && *number < *exists) {
                    // Only the first drop is kept, and exists stays at its old value. With 10
                    // messages known, "* 8 EXISTS" records 10 and 8. The command is still read to
                    // its tagged line, where the drop becomes the error, together with the
                    // server's closing words.
                    if (!lowered) {
                        lowered.emplace(*exists, *number);
                    }
                } else {
                    exists = *number;
                }
            } else if (number && keyword == "EXPUNGE" && exists && *exists > 0) {
                // The count is unsigned, so the test above for more than zero keeps it from
                // wrapping.
                --*exists;
            } else if (!number && keyword == "VANISHED" && exists) {
                // VANISHED (EARLIER) tells of what left before, already out of the count.
                std::string_view set = t.rest();
                while (set.starts_with(' ')) {
                    set.remove_prefix(1);
                }
                if (!set.starts_with('(')) {
                    // Unlike EXPUNGE, one VANISHED line can name many messages: "5:7,12" takes 4
                    // off the count. The subtraction is capped at the current count, so it stops
                    // at zero.
                    const auto gone = detail::uid_set_size(set);
                    if (!gone) {
                        co_return fail(ImapFailure::Unreadable);
                    }
                    *exists -= std::min(*exists, *gone);
                }
            }
            (void)t.space();
            // The handler runs after the count is updated and gets the tokens just behind the
            // keyword. Returning false says the data could not be read and ends the command; lines
            // it does not care about must return true.
            if (untagged && !untagged(number, keyword, t)) {
                co_return fail(ImapFailure::Unreadable);
            }
            continue;
        }
        auto got_tag = t.atom();
        // A single command is in progress at a time, so a line that is neither a continuation nor
        // untagged must carry this command's tag.
        if (!got_tag || *got_tag != tag || !t.space()) {
            co_return fail(ImapFailure::Unreadable);
        }
        auto word = t.atom();
        if (!word) {
            co_return fail(ImapFailure::Unreadable);
        }
        const std::string status = detail::ascii_upper(*word);
        Completion done;
        if (status == "OK") {
            done.status = Status::Ok;
        } else if (status == "NO") {
            done.status = Status::No;
        } else if (status == "BAD") {
            done.status = Status::Bad;
        } else {
            co_return fail(ImapFailure::Unreadable);
        }
        (void)t.space();
        // Taken before read_code, which moves the position past the opening bracket;
        // words_after_code needs that bracket to find where the code ends. "[UIDVALIDITY 9] done"
        // gives the code "UIDVALIDITY 9" and the text "done".
        const std::string_view resp_text = t.rest();
        done.code = read_code(t);
        done.text = words_after_code(resp_text);
        if (lowered) {
            // This turns even a tagged OK into a failure, since the message count can no longer be
            // relied on. answer_missing has already set last_failure, and the full message waits
            // in answer_error.
            answer_error = detail::answer_missing(
                               *this,
                               fmt::format("IMAP server lowered the count of folder \"{}\" from "
                                           "{} to {} messages without expunging any",
                                           selected.value_or(""), lowered->first, lowered->second),
                               done.text)
                               .error();
            co_return std::unexpected(ImapFailure::Unreadable);
        }
        if (done.status == Status::No) {
            last_failure = ImapFailure::No;
            last_code = done.code;
        } else if (done.status == Status::Bad) {
            last_failure = ImapFailure::Bad;
            last_code = done.code;
        }
        co_return done;
    }
}

runtime::Task<Step<void>> ImapSession::Impl::simple(Command command) {
    auto done = co_await run(std::move(command), {});
    if (!done) {
        co_return std::unexpected(done.error());
    }
    // Folds NO and BAD into a failed Step, for commands whose only result is that they worked. Run
    // has already stored the failure and its code.
    if (done->status != Status::Ok) {
        co_return std::unexpected(done->status == Status::No ? ImapFailure::No : ImapFailure::Bad);
    }
    co_return Step<void>{};
}

runtime::Task<Step<std::set<std::string>>> ImapSession::Impl::capability_step() {
    std::set<std::string> caps;
    // The handler adds the names of every CAPABILITY line to one set, spelled as the server sent
    // them, and lets other untagged lines pass. The names count only if the command then ends in
    // OK.
    auto done = co_await run("CAPABILITY", [&](auto number, std::string_view keyword, Tokens& t) {
        if (number || keyword != "CAPABILITY") {
            return true;
        }
        while (!t.at_end()) {
            if (t.space())
                continue;
            auto name = t.flag();
            if (!name)
                return false;
            caps.insert(std::move(*name));
        }
        return true;
    });
    if (!done) {
        co_return std::unexpected(done.error());
    }
    if (done->status != Status::Ok) {
        co_return std::unexpected(done->status == Status::No ? ImapFailure::No : ImapFailure::Bad);
    }
    co_return caps;
}

namespace {

template <class T>
Result<T> as_result(const ImapSession::Impl& impl, Step<T> step) {
    // The failure inside the step is dropped in favour of impl.error(), which can draw on what run
    // recorded. impl is a reference, so that record is read after the command has finished.
    if (!step) {
        return std::unexpected(impl.error());
    }
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*step);
    }
}

// The names of a capability list ("IMAP4rev1 ESEARCH").
std::set<std::string> capability_names(std::string_view text) {
    std::set<std::string> names;
    while (!text.empty()) {
        const std::size_t space = text.find(' ');
        // A space at the very front means a leading or doubled space, which would otherwise add an
        // empty name.
        if (space != 0) {
            names.emplace(text.substr(0, space));
        }
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    }
    return names;
}

// The STARTTLS exchange on a fresh client over the plain stream; the greeting is skipped.
runtime::Task<Step<void>> starttls_exchange(ImapSession::Impl& client) {
    co_return co_await client.simple("STARTTLS");
}

// What a tagged NO to LOGIN means, by its response code. The server's word for a passing
// condition is waited out and tried again under the back-off; a refusal of the secret asks the
// user, and so does a NO with any other code or none.
struct LoginRefusal {
    std::string_view code;
    ProviderError::Kind kind;  // Throttled or Auth
};
// Looked up with the upper-cased first word of the code, so the names here must be in upper case.
constexpr std::array<LoginRefusal, 6> kLoginRefusals = {{
    {"UNAVAILABLE", ProviderError::Kind::Throttled},
    {"SERVERBUG", ProviderError::Kind::Throttled},
    {"INUSE", ProviderError::Kind::Throttled},
    {"AUTHENTICATIONFAILED", ProviderError::Kind::Auth},
    {"AUTHORIZATIONFAILED", ProviderError::Kind::Auth},
    {"EXPIRED", ProviderError::Kind::Auth},
}};
// The wait handed to the caller with a throttled sign-in.
constexpr std::chrono::seconds kLoginRetryAfter{30};

ProviderError login_refusal(const Completion& done) {
    const std::string name = code_name(done.code);
    const auto* found = std::find_if(kLoginRefusals.begin(), kLoginRefusals.end(),
                                     [&](const LoginRefusal& r) { return r.code == name; });
    // Only a Throttled row returns here. The other rows and a code that is not found go on to the
    // sign-in request below, which adds the server's words when there are any.
    if (found != kLoginRefusals.end() && found->kind == ProviderError::Kind::Throttled) {
        return ProviderError::throttled(kLoginRetryAfter);
    }
    const std::string said = text::server_words(done.text);
    const auto kind = contracts::provider::AuthKind::SignInRequired;
    if (said.empty()) {
        return ProviderError::auth(kind);
    }
    return ProviderError::auth(kind, fmt::format("{}. The IMAP server answered: {}",
                                                 contracts::provider::auth_kind_text(kind), said));
}

runtime::Task<Result<void>> login_exchange(ImapSession::Impl& client, std::string user,
                                           std::string password) {
    // Every failure except a tagged NO is reported this way, so that a broken exchange does not
    // ask the user for a new password.
    const auto failed = [] { return std::unexpected(ProviderError::network(kLoginFailed)); };
    // The password always as a literal: no quoting rule of the server's can then change it,
    // and 8-bit bytes are carried as they are. A user name with 8-bit bytes is one too.
    Command login("LOGIN ");
    // Both arguments are checked before anything is sent and before the password is moved away.
    // The explicit length 3 is needed: without it the view would end at the zero byte and a
    // password containing one would pass.
    if (!login.string(user) ||
        password.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        co_return failed();
    }
    login += " ";
    login.literal(std::move(password));
    // The capability list first, so that a server which disabled LOGIN never sees the password.
    auto caps = co_await client.capability_step();
    if (!caps) {
        co_return failed();
    }
    // Stored before LOGIN runs, because servers may announce a different list once the user is
    // signed in.
    client.pre_login_capabilities = *caps;
    if (lib::has_capability(*caps, "LOGINDISABLED")) {
        co_return failed();
    }
    std::set<std::string> announced;
    auto done = co_await client.run(std::move(login),
                                    [&](auto number, std::string_view keyword, Tokens& t) {
                                        if (!number && keyword == "CAPABILITY") {
                                            announced = capability_names(t.rest());
                                        }
                                        return true;
                                    });
    if (!done) {
        co_return failed();
    }
    // A list inside the tagged OK replaces one from an untagged line. The prefix "CAPABILITY " is
    // 11 characters long, so "CAPABILITY IMAP4rev1 IDLE" leaves the names IMAP4rev1 and IDLE.
    if (done->status == Status::Ok && detail::ascii_upper(done->code).starts_with("CAPABILITY ")) {
        announced = capability_names(std::string_view(done->code).substr(11));
    }
    // Many servers announce nothing at sign-in; login_capabilities then keeps its previous state
    // instead of becoming an empty list.
    if (!announced.empty()) {
        client.login_capabilities = std::move(announced);
    }
    if (done->status == Status::No) {
        co_return std::unexpected(login_refusal(*done));
    }
    if (done->status != Status::Ok) {
        co_return failed();
    }
    co_return Result<void>{};
}

}  // namespace

// Allows the two wildcards and "]" on top of atom characters, so nothing in the pattern can end
// the argument early. "Work/%" is accepted; "My Mail/%" is refused for its space, and bytes
// outside ASCII are refused as well.
std::optional<ListPattern> ListPattern::wildcard(std::string_view pattern) {
    if (pattern.empty()) {
        return std::nullopt;
    }
    for (char c : pattern) {
        if (!detail::is_atom_char(c) && c != '*' && c != '%' && c != ']') {
            return std::nullopt;
        }
    }
    return ListPattern(std::string(pattern), false);
}

ImapSession::ImapSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ImapSession::ImapSession(ImapSession&&) noexcept = default;
ImapSession& ImapSession::operator=(ImapSession&&) noexcept = default;
ImapSession::~ImapSession() {
    // A session that was moved from has no Impl left to shut.
    if (impl_) {
        impl_->shut();
    }
}

// Needs a session that still owns its Impl, as does last_failure(); is_open() and the folder
// getters below also answer for one that was moved from.
const std::set<std::string>& ImapSession::capabilities_before_login() const {
    return impl_->pre_login_capabilities;
}
std::optional<ImapFailure> ImapSession::last_failure() const {
    return impl_->last_failure;
}
bool ImapSession::is_open() const {
    return impl_ && impl_->open;
}
// Answers only for the folder selected now, compared byte for byte, so a different spelling of the
// same folder gives nothing. message_count and selected_status follow the same rule.
std::optional<std::uint32_t> ImapSession::selected_uidvalidity(std::string_view folder) const {
    if (impl_ && impl_->open && impl_->selected && *impl_->selected == folder) {
        return impl_->selected_validity;
    }
    return std::nullopt;
}
std::optional<std::uint64_t> ImapSession::message_count(std::string_view folder) const {
    if (impl_ && impl_->open && impl_->selected && *impl_->selected == folder) {
        // This is the running count that run adjusts on EXISTS, EXPUNGE and VANISHED, so it can
        // change with any command.
        return impl_->exists;
    }
    return std::nullopt;
}
std::optional<MailboxStatus> ImapSession::selected_status(std::string_view folder) const {
    if (impl_ && impl_->open && impl_->selected && *impl_->selected == folder) {
        return impl_->selected_status;
    }
    return std::nullopt;
}

runtime::Task<Result<std::set<std::string>>> ImapSession::capability() {
    co_return as_result(*impl_, co_await impl_->capability_step());
}

runtime::Task<Result<void>> ImapSession::uid_store(std::string_view uids, std::string_view item) {
    if (!detail::valid_uid_set(uids)) {
        // Nothing has been sent at this point. The failure is set by hand because error() reads it
        // and run, which normally sets it, was not reached.
        impl_->last_failure = ImapFailure::Refused;
        co_return std::unexpected(impl_->error());
    }
    auto done = co_await impl_->run("UID STORE " + std::string(uids) + " " + std::string(item), {});
    if (!done || done->status != Status::Ok) {
        co_return std::unexpected(impl_->error());
    }
    co_return Result<void>{};
}

// The result holds message sequence numbers, not UIDs, in the order the server sent them. Each is
// counted after the removals before it, so expunging messages 3 and 4 may be reported as 3 and 3.
runtime::Task<Result<std::vector<std::uint32_t>>> ImapSession::uid_expunge(std::string_view uids) {
    if (!detail::valid_uid_set(uids)) {
        impl_->last_failure = ImapFailure::Refused;
        co_return std::unexpected(impl_->error());
    }
    std::vector<std::uint32_t> expunged;
    auto done = co_await impl_->run("UID EXPUNGE " + std::string(uids),
                                    [&](auto number, std::string_view keyword, Tokens&) {
                                        if (number && keyword == "EXPUNGE") {
                                            expunged.push_back(static_cast<std::uint32_t>(*number));
                                        }
                                        return true;
                                    });
    if (!done || done->status != Status::Ok) {
        co_return std::unexpected(impl_->error());
    }
    co_return expunged;
}

// The selection is dropped before the command goes out, so the folder getters return nothing
// afterwards even if the server refuses. A name that cannot be sent leaves the selection as it
// was.
runtime::Task<Result<void>> ImapSession::create(std::string_view name) {
    Command create("CREATE ");
    if (!create.string(name)) {
        impl_->last_failure = ImapFailure::Refused;
        co_return std::unexpected(impl_->error());
    }
    impl_->selected.reset();  // the selected folder may be the one changed
    co_return as_result(*impl_, co_await impl_->simple(std::move(create)));
}

runtime::Task<Result<void>> ImapSession::delete_mailbox(std::string_view name) {
    Command remove("DELETE ");
    if (!remove.string(name)) {
        impl_->last_failure = ImapFailure::Refused;
        co_return std::unexpected(impl_->error());
    }
    impl_->selected.reset();  // the selected folder may be the one changed
    co_return as_result(*impl_, co_await impl_->simple(std::move(remove)));
}

runtime::Task<Result<void>> ImapSession::rename(std::string_view from, std::string_view to) {
    Command rename("RENAME ");
    bool sendable = rename.string(from);
    rename += " ";
    // Both names must be sendable before anything goes out; if the first is not, the second is not
    // even tried.
    if (!sendable || !rename.string(to)) {
        impl_->last_failure = ImapFailure::Refused;
        co_return std::unexpected(impl_->error());
    }
    impl_->selected.reset();  // the selected folder may be the one changed
    co_return as_result(*impl_, co_await impl_->simple(std::move(rename)));
}

runtime::Task<Result<void>> ImapSession::logout() {
    auto done = co_await impl_->run("LOGOUT", {}, true);
    // The connection is shut whatever the answer was, so the session is finished even when logout
    // reports an error.
    impl_->shut();
    if (!done || done->status != Status::Ok) {
        co_return std::unexpected(impl_->error());
    }
    co_return Result<void>{};
}

}  // namespace quillmere::imap

namespace quillmere::imap::lib {

// Wraps the argument in quotes and puts a backslash before each quote or backslash, so a"b becomes
// "a\"b". A line break cannot stand in a quoted string, so an argument with one gives nothing.
std::optional<std::string> quote(std::string_view argument) {
    std::string out = "\"";
    for (char c : argument) {
        if (c == '\r' || c == '\n') {
            return std::nullopt;
        }
        if (c == '\\' || c == '"') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
    return out;
}

bool has_capability(const std::set<std::string>& names, std::string_view name) {
    const std::string wanted = detail::ascii_upper(name);
    // Compares each name in turn, because the set is ordered by exact spelling and a lookup for
    // IDLE would miss a server's "Idle".
    return std::any_of(names.begin(), names.end(), [&](const std::string& held) {
        return detail::ascii_upper(held) == wanted;
    });
}

// The steps run in a fixed order: TCP, the STARTTLS exchange if asked for, the TLS handshake
// unless the connection is plain, then sign-in. A session is returned only after all of them
// succeed. settings is held by reference and must outlive the task, while options is a copy that
// timeouts can point into.
runtime::Task<Result<ImapSession>> connect_and_login(const ImapConnectionSettings& settings,
                                                     ImapOptions options) {
    const ImapTimeouts& timeouts = options.timeouts;
    auto stream = co_await connection::connect_tcp(settings.imap_host, settings.imap_port,
                                                   timeouts.transport, timeouts.command);
    if (!stream) {
        co_return std::unexpected(stream.error());
    }
    auto client = std::make_unique<ImapSession::Impl>(std::move(*stream), options);
    if (settings.imap_security == MailSecurity::StartTls) {
        // The step's own deadline must fire first; each read only backs it up.
        client->stream.set_io_timeout(timeouts.starttls + std::chrono::seconds(1));
        auto exchanged =
            co_await runtime::with_timeout(starttls_exchange(*client), timeouts.starttls);
        // Two layers of result: the outer one is empty when the deadline passed, the inner one
        // when the exchange failed. The outer one therefore selects the message below.
        if (!exchanged || !*exchanged) {
            client->shut();
            co_return std::unexpected(
                ProviderError::network(exchanged ? kStartTlsUnavailable : kStartTlsTimedOut));
        }
        client->counter = 0;  // a fresh client over the upgraded stream
    }
    // STARTTLS and TLS from the start share this handshake, which must come before login_exchange
    // so that the password travels encrypted.
    if (settings.imap_security != MailSecurity::Plain) {
        auto shaken = co_await connection::connect_tls(client->stream, settings.imap_host,
                                                       timeouts.transport);
        if (!shaken) {
            client->open = false;
            co_return std::unexpected(shaken.error());
        }
    }
    // The sign-in deadline governs its reads; later commands get the inactivity deadline.
    client->stream.set_io_timeout(timeouts.login + std::chrono::seconds(1));
    auto signed_in = co_await runtime::with_timeout(
        login_exchange(*client, settings.username, settings.password), timeouts.login);
    if (!signed_in || !*signed_in) {
        client->shut();
        // If the exchange finished in time its own error is kept, so a throttled or rejected
        // sign-in stays distinct from a timeout.
        co_return std::unexpected(signed_in ? signed_in->error()
                                            : ProviderError::network(kLoginTimedOut));
    }
    client->stream.set_io_timeout(timeouts.command);
    co_return ImapSession(std::move(client));
}

}  // namespace quillmere::imap::lib
