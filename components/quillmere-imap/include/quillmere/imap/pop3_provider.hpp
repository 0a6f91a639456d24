#pragma once

// The provider of a POP3 account: a read-only source with one folder, "INBOX". Its operations
// take turns on one signed-in session, kept briefly between them with the inventory (UIDL, LIST)
// it read; a listing that must see the maildrop as it is now opens a new one. Every session is
// ended with QUIT. Nothing it sends changes the maildrop.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/model/sync_window.hpp"
#include "quillmere/contracts/provider/account_provider.hpp"
#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/imap/pop3_checkpoint.hpp"
#include "quillmere/imap/pop3_inventory.hpp"
#include "quillmere/imap/pop3_session.hpp"
#include "quillmere/imap/smtp_session.hpp"
#include "quillmere/imap/smtp_submission.hpp"
#include "quillmere/runtime/mutex.hpp"
#include "quillmere/runtime/rw_lock.hpp"

namespace quillmere::imap {

inline constexpr std::size_t kPop3PageSize = 200;
inline constexpr std::size_t kPop3HeaderRequestLimit = 100;

namespace pop3 {

// A signed-in session and the maildrop listing it read, whose message numbers hold for this
// session only.
struct InventoriedSession {
    Pop3Session session;
    Inventory inventory;
    std::uint64_t generation = 0;  // of the provider's settings it was opened with
    // The provider's operations take turns: this one's ends when the session is kept or dropped.
    runtime::MutexGuard turn{};
};

}  // namespace pop3

struct Pop3Options {
    // A migration source needs no outgoing server (see AccountUse).
    AccountUse use = AccountUse::Desktop;
    Pop3Timeouts timeouts{};
    // How long a signed-in session is kept for the next operation. It holds the maildrop open,
    // so it is kept briefly.
    std::chrono::milliseconds idle_session{10'000};
    SmtpOptions smtp{};  // the SMTP test of settings validation, and submissions
    SubmissionTimeouts submission{};
};

class Pop3Provider final : public contracts::provider::AccountProvider,
                           public contracts::provider::MailProvider {
  public:
    template <class T>
    using ProviderTask = contracts::provider::ProviderTask<T>;
    using RemoteRef = contracts::identity::RemoteRef;

    explicit Pop3Provider(contracts::identity::LocalId account_id, Pop3Options options = {});

    contracts::identity::LocalId account_id() const { return account_id_; }
    const Pop3Options& options() const { return options_; }
    // A copy of the stored settings; empty before the first successful connect.
    runtime::Task<std::optional<Pop3ConnectionSettings>> read_connection_settings() const;

    // The session the last operation kept, unless it idled too long or the settings changed
    // since it was opened. With `expired`, one that idled too long is handed over too, flagged,
    // so that it can be ended with QUIT.
    std::optional<pop3::InventoriedSession> take_idle_session(bool* expired = nullptr) const;
    // Waits for the operation that holds the session now to end.
    runtime::Task<runtime::MutexGuard> session_turn() const;
    // Keeps `session` for the next operation; one kept before is dropped.
    void keep_idle_session(pop3::InventoriedSession session) const;
    // Settings changed: no kept session may be lent again.
    void forget_idle_sessions() const;
    std::uint64_t settings_generation() const;
    // The server refused the password of settings `generation` for itself: no later session of
    // this object offers it again until new settings are stored, and each is given `refusal`.
    // A new attempt of the user's is a new provider object.
    void refuse_sign_in(std::uint64_t generation, ProviderError refusal) const;
    std::optional<ProviderError> sign_in_refusal() const;

    // ---- account ----
    contracts::model::AccountKind kind() const override;
    std::optional<std::uint64_t> transfer_counter() const override { return std::nullopt; }
    // QUIT for the kept session.
    runtime::Task<void> end_sessions() override;
    ProviderTask<contracts::provider::ConnectionInfo> connect(
        contracts::support::Credentials credentials,
        contracts::support::AccountSettings settings) override;
    ProviderTask<contracts::support::AccountSettings> validate_settings(
        contracts::support::Credentials credentials,
        contracts::support::AccountSettings settings) override;
    runtime::Task<contracts::provider::CapabilitySet> capabilities() override;
    contracts::provider::MailProvider* as_mail() override { return this; }
    contracts::provider::CalendarProvider* as_calendar() override { return nullptr; }
    contracts::provider::ContactsProvider* as_contacts() override { return nullptr; }
    contracts::provider::TasksProvider* as_tasks() override { return nullptr; }
    contracts::provider::ExtrasProvider* as_extras() override { return nullptr; }

    // ---- mail: reading ----
    ProviderTask<std::optional<std::string>> mailbox_identity() override;
    ProviderTask<std::vector<contracts::support::RemoteFolder>> list_folders() override;
    ProviderTask<contracts::provider::MigrationPage> migration_inventory(
        RemoteRef folder, std::optional<std::string> cursor) override;
    bool supports_snapshot_reconciliation() const override { return false; }
    ProviderTask<contracts::provider::MailDelta> sync_messages(
        RemoteRef folder, std::optional<std::string> checkpoint,
        contracts::model::SyncWindow window) override;
    ProviderTask<contracts::provider::MailDelta> bounded_sync(
        RemoteRef folder, std::optional<std::string> checkpoint,
        contracts::provider::SyncBound bound) override;
    ProviderTask<std::vector<contracts::provider::MessageHeader>> fetch_headers(
        RemoteRef folder, std::vector<RemoteRef> messages) override;
    // Each message's header alone (TOP n 0): a message gone from the maildrop is not named.
    ProviderTask<std::vector<std::optional<contracts::provider::ListedMessage>>> describe_messages(
        std::vector<RemoteRef> messages) override;
    ProviderTask<contracts::support::Bytes> fetch_raw(RemoteRef message) override;
    ProviderTask<contracts::provider::FetchedMessage> fetch_flags(RemoteRef message) override;
    // The session's listing (LIST) gives each message's size before RETR.
    bool sizes_before_bytes() const override { return true; }
    ProviderTask<contracts::provider::FetchedMessage> fetch_flags_within(
        RemoteRef message, std::uint64_t limit) override;

    // ---- mail: refused or local only ----
    ProviderTask<contracts::support::RemoteFolder> create_folder(std::optional<RemoteRef> parent,
                                                                 std::string name) override;
    ProviderTask<void> rename_folder(RemoteRef folder, std::string new_name) override;
    ProviderTask<void> delete_folder(RemoteRef folder) override;
    ProviderTask<contracts::support::Bytes> fetch_partial(RemoteRef message,
                                                          std::string part_id) override;
    ProviderTask<std::unique_ptr<contracts::provider::PushSubscription>> watch(
        contracts::provider::WatchRequest request) override;
    // Checks the references only; nothing reaches the server.
    ProviderTask<void> set_flags(std::vector<RemoteRef> messages,
                                 contracts::model::FlagsPatch patch) override;
    ProviderTask<void> set_keywords(std::vector<RemoteRef> messages,
                                    contracts::provider::KeywordChanges changes) override;
    ProviderTask<void> move_messages(std::vector<RemoteRef> messages, RemoteRef target) override;
    ProviderTask<std::vector<RemoteRef>> copy_messages(std::vector<RemoteRef> messages,
                                                       RemoteRef target) override;
    ProviderTask<void> delete_messages(std::vector<RemoteRef> messages) override;
    ProviderTask<RemoteRef> save_draft(RemoteRef folder, contracts::support::Bytes draft,
                                       std::optional<RemoteRef> replaces) override;
    ProviderTask<contracts::model::SendReceipt> send(contracts::support::Bytes message,
                                                     contracts::model::SmtpEnvelope envelope,
                                                     bool keep_copy) override;
    ProviderTask<std::vector<RemoteRef>> search(
        contracts::provider::SearchRequest request) override;
    ProviderTask<contracts::provider::ImportReceipt> import_message(
        RemoteRef folder, contracts::provider::ImportRequest request) override;

  private:
    // fetch_raw and fetch_flags, refusing a message LIST gives more than `limit` bytes (TooLarge
    // with its size) before RETR.
    ProviderTask<contracts::support::Bytes> read_within(RemoteRef message,
                                                        std::optional<std::uint64_t> limit);
    ProviderTask<contracts::provider::FetchedMessage> flags_within(
        RemoteRef message, std::optional<std::uint64_t> limit);

    contracts::identity::LocalId account_id_;
    Pop3Options options_;
    mutable runtime::RwLock settings_lock_;
    std::optional<Pop3ConnectionSettings> settings_;
    struct Idle {
        pop3::InventoriedSession session;
        std::chrono::steady_clock::time_point since;
    };
    mutable std::mutex idle_mutex_;
    mutable std::optional<Idle> idle_;
    mutable std::uint64_t generation_ = 0;
    mutable std::optional<std::uint64_t> refused_generation_;
    mutable std::optional<ProviderError> refusal_;
    mutable runtime::Mutex session_turn_;
};

}  // namespace quillmere::imap

namespace quillmere::imap::pop3 {

// A signed-in session from the provider's stored settings, under the sign-in deadline; Auth
// "Sign in required" without any connection when the provider never connected.
runtime::Task<Result<Pop3Session>> open_session(const Pop3Provider& provider);

// Fresh: a new session and listing, for what must see the maildrop as it is now (the inventory
// and the listing); a kept session is ended with QUIT first. Reuse: the kept session and its
// listing when there is one (reading messages by unique id).
enum class Listing : std::uint8_t { Fresh, Reuse };
runtime::Task<Result<InventoriedSession>> open_inventoried(const Pop3Provider& provider,
                                                           Listing listing);

// The listing behind sync_messages and bounded_sync.
runtime::Task<Result<contracts::provider::MailDelta>> list_messages(
    const Pop3Provider& provider, contracts::identity::RemoteRef folder,
    std::optional<std::string> checkpoint, ListingBound bound);

// The bound of a mail period at `now`: 00:00 UTC of the day n days back, or none for all mail.
Result<ListingBound> period_bound(contracts::model::SyncWindow window,
                                  contracts::model::Timestamp now);

}  // namespace quillmere::imap::pop3
