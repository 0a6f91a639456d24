#pragma once

// The state of one signed-in connection and the command runner over it, shared by the session's
// commands (imap_session.cpp), its response reader (response_reader.cpp) and the pool that keeps
// it between operations (session_pool.cpp).

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/imap_response.hpp"
#include "quillmere/imap/imap_session.hpp"

namespace quillmere::imap::detail {

inline constexpr std::size_t kLiteralChunk = 64 * 1024;
// A tagged NO without a response code that says more.
inline constexpr std::string_view kRefused = "IMAP server refused the operation";
// What a response whose literals are bounded may carry besides one literal of that bound.
inline constexpr std::size_t kBeyondLiteral = 64 * 1024;

enum class Status : std::uint8_t { Ok, No, Bad };

struct Completion {
    Status status = Status::Ok;
    std::string code;  // inside the brackets, "APPENDUID 7 42"; empty when none
    std::string text;  // the words after the code, as the server sent them
};

template <class T>
using Step = std::expected<T, ImapFailure>;

// A command's text with the literals it carries. `lines[0]` goes first and ends in the first
// literal's announcement; after the server's "+" for literal i come its bytes and `lines[i+1]`.
struct Command {
    std::vector<std::string> lines{std::string()};
    std::vector<std::string> literals;

    Command() = default;
    Command(std::string text) : lines{std::move(text)} {}    // NOLINT(google-explicit-constructor)
    Command(const char* text) : lines{std::string(text)} {}  // NOLINT(google-explicit-constructor)

    Command& operator+=(std::string_view text) {
        lines.back() += text;
        return *this;
    }
    void literal(std::string bytes) {
        lines.back() += "{" + std::to_string(bytes.size()) + "}";
        literals.push_back(std::move(bytes));
        lines.emplace_back();
    }
    // A string argument: quoted when it is 7-bit, a literal when it holds 8-bit bytes, which a
    // quoted string cannot carry. False, and nothing added, for CR, LF or NUL, which neither
    // form carries.
    bool string(std::string_view argument) {
        if (argument.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
            return false;
        }
        const bool eight_bit = std::any_of(argument.begin(), argument.end(), [](char c) {
            return static_cast<unsigned char>(c) >= 0x80;
        });
        if (eight_bit) {
            literal(std::string(argument));
        } else {
            lines.back() += *lib::quote(argument);
        }
        return true;
    }
    std::size_t literal_bytes() const {
        std::size_t n = 0;
        for (const std::string& l : literals) {
            n += l.size();
        }
        return n;
    }
};

// Called with each untagged response the command may collect: its number ("* 5 FETCH"), its
// keyword in upper case, and the tokens after the keyword and its space. False: unreadable.
using Untagged =
    std::function<bool(std::optional<std::uint64_t> number, std::string_view keyword, Tokens&)>;

ImapFailure failure_of(const net::NetError& e);

// The readers shared by the answers of several commands (imap_session.cpp).
bool valid_uid_set(std::string_view uids);
// "(\\Seen \\Flagged)" of FLAGS or of a LIST answer's attributes.
std::optional<std::vector<std::string>> read_flag_list(Tokens& t);
// The response code at the tokens' position: "[CODE args]" without the brackets.
std::string read_code(Tokens& t);
// The number of a response code "KEY n" ("UIDVALIDITY 9" with key "UIDVALIDITY ").
std::optional<std::uint32_t> code_number(std::string_view code, std::string_view key);
std::optional<std::uint32_t> uidvalidity_in(std::string_view code);
// One range of a UID set, low <= high whichever order it was written in ("9:5" is 5:9).
struct UidRange {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
};
// The ranges of a set of UIDs ("1,5:9,20:*"), the one reader of every set a server or this
// program writes. `*` (the largest UID, as UINT32_MAX) only where `star` allows it; nothing for
// text that is no set: an empty part, a number of 0 or past 2^32-1, anything but digits.
std::optional<std::vector<UidRange>> uid_ranges(std::string_view set, bool star = false);
// The number of UIDs a set of them names ("1,5:9" names 6); nothing for text that is no set.
std::optional<std::uint64_t> uid_set_size(std::string_view set);

// The UIDs of a UID set ("1,5:9,20:*"); `*` is the largest UID. Text that is no set holds none.
class UidSet {
  public:
    explicit UidSet(std::string_view text);
    bool contains(std::uint32_t uid) const;
    // The set names `*`, whose UID only the server knows.
    bool open() const { return open_; }

  private:
    std::vector<UidRange> ranges_;
    bool open_ = false;
};
// A failure of a command whose answer is not what it asked for: the server's own words of its
// completion follow ours, cleaned. The session is not lent again.
std::unexpected<ProviderError> answer_missing(ImapSession::Impl& impl, std::string_view what,
                                              std::string_view said);

// The provider error of a failed command, by why it failed and its response code.
ProviderError command_error(ImapFailure failure, std::string_view code, std::size_t limit);

}  // namespace quillmere::imap::detail

namespace quillmere::imap {

struct ImapSession::Impl {
    net::TlsStream stream;
    ImapOptions options;
    unsigned counter = 0;
    bool open = true;
    std::optional<ImapFailure> last_failure;
    std::string last_code;  // response code of the last tagged NO or BAD
    // The bound the last command's TooLarge passed, when it was not the response bound.
    std::optional<std::size_t> passed_bound;
    std::set<std::string> pre_login_capabilities;
    std::optional<std::set<std::string>> login_capabilities;  // as the server named them then
    std::optional<std::string> selected;  // the folder a successful SELECT chose
    std::uint32_t selected_validity = 0;
    // The message count of the selected folder: what SELECT announced, plus what an EXISTS
    // raised it to, less what EXPUNGE or VANISHED removed.
    std::optional<std::uint64_t> exists;
    // The failure of the last command when its answer broke a rule of the protocol that the
    // failure's kind alone does not tell (a count lowered without an expunge).
    std::optional<ProviderError> answer_error;
    // The server rejected RETURN (ALL) as invalid once: this session searches plainly.
    bool esearch_refused = false;
    std::string tag;                  // of the command now running, or the last one
    MailboxStatus selected_status{};  // as that SELECT reported it
    std::weak_ptr<ImapSessionPool::State> pool;
    std::uint64_t pool_generation = 0;
    // When the command now running must be done; moved on by the bytes it carries.
    std::chrono::steady_clock::time_point deadline{};

    Impl(net::TlsStream s, ImapOptions o) : stream(std::move(s)), options(o) {}

    // More time for the command now running, for `bytes` that crossed the wire.
    void allow(std::size_t bytes) {
        const std::size_t rate = std::max<std::size_t>(options.timeouts.steady_rate, 1);
        deadline += std::chrono::milliseconds(bytes / rate * 1000 + bytes % rate * 1000 / rate);
        stream.set_deadline(deadline);
    }

    // The command's deadline on the stream's own timer, which cuts every read and write at it;
    // lifted again when the command ends, so that nothing else (a handshake, a pool's idle
    // session) inherits it.
    struct Armed {
        Impl& impl;
        explicit Armed(Impl& i) : impl(i) {
            impl.deadline = std::chrono::steady_clock::now() + impl.options.timeouts.command_total;
            impl.stream.set_deadline(impl.deadline);
        }
        Armed(const Armed&) = delete;
        Armed& operator=(const Armed&) = delete;
        ~Armed() { impl.stream.set_deadline(std::nullopt); }
    };

    bool expired() const { return deadline <= std::chrono::steady_clock::now(); }

    // One write of the stream; the stream cuts it at the command's deadline. The reads of a
    // response, one per line, check `expired` and await the stream themselves.
    template <class T>
    runtime::Task<net::NetResult<T>> timed(runtime::Task<net::NetResult<T>> op) {
        if (expired()) {
            co_return net::net_error(net::NetErrorKind::Timeout, "command deadline passed");
        }
        co_return co_await std::move(op);
    }

    // The provider error of the last failed command.
    ProviderError error() const {
        if (answer_error) {
            return *answer_error;
        }
        return detail::command_error(last_failure.value_or(ImapFailure::Closed), last_code,
                                     passed_bound.value_or(options.limits.max_response));
    }

    std::string next_tag() {
        counter = (counter + 1) % 10000;
        return fmt::format("A{:04}", counter);
    }

    void shut() {
        if (open) {
            stream.close();
            open = false;
        }
    }

    // The connection and its protocol state in a new object; this one is left closed.
    std::unique_ptr<Impl> detach() {
        auto moved = std::make_unique<Impl>(std::move(stream), options);
        moved->counter = counter;
        moved->pre_login_capabilities = std::move(pre_login_capabilities);
        moved->login_capabilities = std::move(login_capabilities);
        moved->selected = std::move(selected);
        moved->selected_validity = selected_validity;
        moved->exists = exists;
        moved->esearch_refused = esearch_refused;
        moved->selected_status = selected_status;
        moved->pool = pool;
        moved->pool_generation = pool_generation;
        open = false;
        selected.reset();
        return moved;
    }

    std::unexpected<ImapFailure> fail(ImapFailure f) {
        last_failure = f;
        if (f != ImapFailure::No && f != ImapFailure::Bad && f != ImapFailure::Refused) {
            shut();  // the stream's place in the protocol is unknown
        }
        return std::unexpected(f);
    }

    // The response reader (response_reader.cpp).
    runtime::Task<detail::Step<contracts::support::Bytes>> read_literal(std::size_t size);
    runtime::Task<detail::Step<detail::RawResponse>> read_response(
        std::optional<std::size_t> literal_bound);

    // Writes one command and reads up to its tagged completion. Each literal is a synchronizing
    // one: its bytes follow the server's "+". The whole exchange has the command's deadline.
    // The answer's literals are bounded by `literal_bound`, else by the line bound.
    runtime::Task<detail::Step<detail::Completion>> run(
        detail::Command command, const detail::Untagged& untagged, bool bye_expected = false,
        std::optional<std::size_t> literal_bound = {});
    // A command whose only answer is its completion; OK or the failure.
    runtime::Task<detail::Step<void>> simple(detail::Command command);
    runtime::Task<detail::Step<std::set<std::string>>> capability_step();
};

}  // namespace quillmere::imap
