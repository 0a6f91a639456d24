#pragma once

// One signed-in IMAP connection. The session owns its stream; commands run one at a time, each
// after the previous one's tagged completion, and every wait has a deadline: the sign-in steps
// their own, every later command an inactivity deadline on each read and write and an overall
// one. Every line and every response is bounded. Arguments go as quoted strings, or as literals
// where they hold 8-bit bytes; the password always as a literal. A session belongs to one task
// and is never shared.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/support/bytes.hpp"
#include "quillmere/imap/endpoint.hpp"
#include "quillmere/imap/transport.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::imap {

// What opens IMAP sessions and SMTP submissions for one account. Holds the password: never
// logged, never written out.
struct ImapConnectionSettings {
    std::string username;
    std::string password;
    std::string imap_host;
    std::uint16_t imap_port = 0;
    MailSecurity imap_security = MailSecurity::Tls;
    std::string smtp_host;
    std::uint16_t smtp_port = 0;
    MailSecurity smtp_security = MailSecurity::Tls;
};

// The most UIDs one search may name: what one folder's listing takes in, whatever count the
// server announced for the folder (8 MB of UIDs).
inline constexpr std::size_t kSearchUidLimit = 2'000'000;
// The most folders one LIST answer may name, and the most bytes their names, delimiters and
// attributes may take together: what this client takes in of one account's folders, whatever
// the server keeps sending.
inline constexpr std::size_t kListFolderLimit = 100'000;
inline constexpr std::size_t kListBytesLimit = 16u << 20;

struct ImapLimits {
    // One line of a response, literals excluded; also the most a literal of any answer but
    // FETCH data may hold (a mailbox name, say).
    std::size_t max_line = 64u << 20;
    std::size_t max_response = 512u << 20;  // one whole response, literals included
    std::size_t max_search_uids = kSearchUidLimit;
    std::size_t max_list_folders = kListFolderLimit;
    std::size_t max_list_bytes = kListBytesLimit;
};

struct ImapTimeouts {
    connection::TransportTimeouts transport{};
    std::chrono::milliseconds starttls{15'000};
    std::chrono::milliseconds login{20'000};
    // Longest silence of the server while a command after sign-in waits on it.
    std::chrono::milliseconds command{60'000};
    // Longest a whole command may take, however steadily the server keeps sending: this long,
    // plus a second for every `steady_rate` bytes that crossed the wire either way. A server
    // that trickles bytes cannot hold a command for ever, a large message at a fair pace is
    // never cut.
    std::chrono::milliseconds command_total{600'000};
    std::size_t steady_rate = 16 * 1024;  // bytes per second
};

struct ImapOptions {
    ImapTimeouts timeouts{};
    ImapLimits limits{};
};

// Why the last command failed, for callers whose outcome depends on it. Each command reports a
// failed command as a provider error by this and the response code: Network only for Closed and
// Timeout (and the server's UNAVAILABLE or INUSE); NONEXISTENT and TRYCREATE NotFound,
// ALREADYEXISTS Conflict, any other refusal Protocol.
enum class ImapFailure : std::uint8_t {
    No,          // tagged NO
    Bad,         // tagged BAD
    Closed,      // connection lost, or the server said BYE
    Timeout,     // the server stayed silent past the deadline
    TooLarge,    // a line or response beyond the bounds
    Unreadable,  // a response that does not parse
    Refused,     // an argument that cannot be sent (CR or LF); nothing was sent
};

// The LIST pattern: a wildcard pattern sent as it stands (only list characters), or a mailbox
// name, always quoted. Neither may hold CR or LF.
class ListPattern {
  public:
    static std::optional<ListPattern> wildcard(std::string_view pattern);
    static ListPattern mailbox(std::string name) { return ListPattern(std::move(name), true); }
    const std::string& text() const { return text_; }
    bool quoted() const { return quoted_; }

  private:
    ListPattern(std::string text, bool quoted) : text_(std::move(text)), quoted_(quoted) {}
    std::string text_;
    bool quoted_;
};

struct ListEntry {
    std::string name;                      // raw, as the server wrote it
    std::optional<std::string> delimiter;  // absent for NIL
    std::vector<std::string> attributes;   // as written, "\HasNoChildren"
};

// One FETCH response. Members the server did not send are absent.
struct FetchRecord {
    std::uint32_t sequence = 0;
    std::optional<std::uint32_t> uid;
    std::optional<std::vector<std::string>> flags;
    std::optional<std::string> internal_date;       // as sent, "17-Jul-1996 02:44:25 -0700"
    std::optional<std::uint64_t> size;              // RFC822.SIZE
    std::optional<contracts::support::Bytes> body;  // BODY[], the literal's buffer as read
    std::optional<std::string> header;              // BODY[HEADER...] or RFC822.HEADER
};

// What STATUS or SELECT tells of a mailbox; absent what the server did not say.
struct MailboxStatus {
    std::optional<std::uint32_t> messages;  // MESSAGES, or EXISTS of a SELECT
    std::optional<std::uint32_t> uidnext;
    std::optional<std::uint32_t> uidvalidity;

    friend bool operator==(const MailboxStatus&, const MailboxStatus&) = default;
};

struct AppendOutcome {
    std::optional<std::uint32_t> uidvalidity;  // from APPENDUID, when the server sent it
    std::optional<std::uint32_t> uid;
};

class ImapSessionPool;

class ImapSession {
  public:
    ImapSession(ImapSession&&) noexcept;
    ImapSession& operator=(ImapSession&&) noexcept;
    ~ImapSession();

    // The capability names, exactly as written (case kept); compare them with
    // lib::has_capability, as their case carries no meaning.
    runtime::Task<Result<std::set<std::string>>> capability();
    // SELECT; the folder's UIDVALIDITY. A failure closes the session.
    runtime::Task<Result<std::uint32_t>> select(std::string_view folder);
    // STATUS (UIDNEXT MESSAGES UIDVALIDITY) of a mailbox, selected or not (the selected one
    // after a NOOP, so that its answer counts what other sessions did); the selection stays.
    // An answer without the mailbox's STATUS line or one of the three is a protocol error.
    runtime::Task<Result<MailboxStatus>> status(std::string_view folder);
    // LIST with the reference quoted ("" when absent) and the pattern ("" when absent).
    runtime::Task<Result<std::vector<ListEntry>>> list(std::optional<std::string_view> reference,
                                                       std::optional<ListPattern> pattern);
    // `criteria` is this library's own text ("ALL", "SINCE 1-Jan-2024"). Every search reads
    // one answer: the plain SEARCH line or an ESEARCH of its own (an ESEARCH correlated to
    // another tag is passed over). It fails with a protocol error when the server ends the
    // command with no answer, when the answer names more UIDs than the limits' search bound,
    // and when a search that names the highest message ("ALL", "UID n:*") names none while the
    // selected folder holds messages.
    runtime::Task<Result<std::vector<std::uint32_t>>> uid_search(std::string_view criteria);
    // The same UIDs as `uid_search`, answered as a compact set (RETURN (ALL)) where the server
    // offers ESEARCH after sign-in, so that a long run of UIDs costs a few bytes; a session whose
    // server rejects RETURN searches plainly from then on.
    runtime::Task<Result<std::vector<std::uint32_t>>> uid_search_compact(std::string_view criteria);
    // TEXT search: quoted when ASCII, else CHARSET UTF-8 with the text as a literal; an empty
    // answer is one the server gave.
    runtime::Task<Result<std::vector<std::uint32_t>>> uid_search_text(std::string text);
    // `uids` is a UID set ("1,5,9", "1:*"); `items` this library's own text. A literal larger
    // than `max_literal` is refused as it is announced, before its bytes are read: TooLarge
    // with that bound, and the session closed; so is a response carrying more than that bound
    // and 64 KiB in all (a quoted string in a literal's place), so that each record stays
    // within it. The records are of asked UIDs only; one that
    // brings more than flags without its UID fails the command with a protocol error. A UID
    // the server did not answer for has no record: the caller tells whether it is gone.
    runtime::Task<Result<std::vector<FetchRecord>>> uid_fetch(
        std::string_view uids, std::string_view items,
        std::optional<std::size_t> max_literal = std::nullopt);
    runtime::Task<Result<void>> uid_store(std::string_view uids, std::string_view item);
    // The message numbers the server reported expunged.
    runtime::Task<Result<std::vector<std::uint32_t>>> uid_expunge(std::string_view uids);
    runtime::Task<Result<void>> create(std::string_view name);
    runtime::Task<Result<void>> delete_mailbox(std::string_view name);
    runtime::Task<Result<void>> rename(std::string_view from, std::string_view to);
    // A lost or unreadable answer is the unknown-outcome text: the message may or may not have
    // been stored. A tagged NO or BAD means it was not.
    runtime::Task<Result<AppendOutcome>> append(std::string_view folder,
                                                const std::vector<std::string>& flags,
                                                std::optional<std::string_view> internal_date,
                                                std::string message);
    runtime::Task<Result<void>> logout();

    // Capabilities the server announced before sign-in.
    const std::set<std::string>& capabilities_before_login() const;
    std::optional<ImapFailure> last_failure() const;
    bool is_open() const;
    // Ends the session's use by its operation. A session lent by a pool goes back to it when it
    // is open and its last command succeeded; any other is closed.
    void close();
    // From now on close() hands the session back to `pool` instead of closing it.
    void return_to(ImapSessionPool& pool);
    // The UIDVALIDITY of `folder` when this session has it selected.
    std::optional<std::uint32_t> selected_uidvalidity(std::string_view folder) const;
    // What the SELECT of `folder` that this session holds reported (EXISTS, UIDNEXT,
    // UIDVALIDITY); EXISTS and EXPUNGE of later commands are not counted in.
    std::optional<MailboxStatus> selected_status(std::string_view folder) const;
    // The count of `folder` while this session has it selected: what SELECT announced, plus
    // what an EXISTS raised it to since, less what EXPUNGE and VANISHED removed. An EXISTS
    // that lowers it fails its command with a protocol error naming both figures.
    std::optional<std::uint64_t> message_count(std::string_view folder) const;

    struct Impl;
    explicit ImapSession(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

// Signed-in sessions kept between the operations of one provider, so that a page or a batch of
// operations signs in once rather than once per operation. Only sessions that are open and whose
// last command succeeded come back; one idle for longer than `idle` is closed instead of lent.
class ImapSessionPool {
  public:
    explicit ImapSessionPool(std::size_t capacity = 4,
                             std::chrono::milliseconds idle = std::chrono::seconds(30));
    ~ImapSessionPool();
    ImapSessionPool(const ImapSessionPool&) = delete;
    ImapSessionPool& operator=(const ImapSessionPool&) = delete;

    // The most recently returned idle session; none when there is none.
    std::optional<ImapSession> take();
    // The idle sessions that idled too long (with `all`, every idle one), for their LOGOUT.
    std::vector<ImapSession> take_idle(bool all = false);
    // Closes every idle session; sessions on loan are closed when they come back.
    void clear();

    struct State;

  private:
    std::shared_ptr<State> state_;
    friend class ImapSession;
};

}  // namespace quillmere::imap

namespace quillmere::imap::lib {

// TCP, then TLS or STARTTLS as the settings say, then LOGIN. Plain endpoints are the caller's
// to refuse before this is called.
runtime::Task<Result<ImapSession>> connect_and_login(const ImapConnectionSettings& settings,
                                                     ImapOptions options = {});

// The IMAP quoted form: backslashes doubled, then quotes escaped; nothing for CR or LF.
std::optional<std::string> quote(std::string_view argument);

// Whether `names` holds the capability `name`, ASCII case ignored.
bool has_capability(const std::set<std::string>& names, std::string_view name);

// The UIDs of an ESEARCH answer's ALL, from the text after "ESEARCH"
// (` (TAG "A1") UID ALL 1:3,7`), in the order the set names them; none without ALL. A set
// naming more than `bound` UIDs (counted before one is kept), one that is not a set of UIDs,
// and a COUNT that is not the set's are protocol errors.
Result<std::vector<std::uint32_t>> read_esearch_all(std::string_view data, std::size_t bound);

}  // namespace quillmere::imap::lib
