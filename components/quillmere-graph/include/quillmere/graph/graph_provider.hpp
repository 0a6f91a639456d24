#pragma once

// The provider of a Microsoft 365 mailbox reached through Microsoft Graph. Built by the core
// for one account with the account's token source; it keeps no connection state and signs
// every request with a token from that source. The read-only form (the only one this
// application opens) offers the mail interface alone and refuses every change before any
// request is made. The full-access form also changes mail, sends drafts and reads and writes
// calendars; its writes keep their progress in the account's state store.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/provider/account_provider.hpp"
#include "quillmere/contracts/provider/calendar_provider.hpp"
#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/contracts/provider/token_source.hpp"
#include "quillmere/net/http_client.hpp"
#include "quillmere/net/page_follower.hpp"
#include "quillmere/net/service_hold.hpp"
#include "quillmere/net/url.hpp"
#include "quillmere/runtime/mutex.hpp"
#include "quillmere/runtime/semaphore.hpp"

namespace quillmere::graph {

namespace cp = contracts::provider;
namespace support = contracts::support;
namespace model = contracts::model;
using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
template <class T>
using ProviderTask = cp::ProviderTask<T>;

inline constexpr std::string_view kInvalidGraphResponse =
    "Invalid Microsoft Graph response or continuation";
inline constexpr std::string_view kReadOnlySource = "Read-only Microsoft migration source";

inline constexpr std::chrono::seconds kGraphConnectTimeout{10};
inline constexpr std::chrono::seconds kGraphRequestTimeout{90};
// Requests in flight at once per mailbox; the service refuses more with 429.
inline constexpr std::size_t kMailboxConcurrency = 4;

struct GraphOptions {
    // The service root of API version v1.0; its path ends in "/v1.0/". Tests point it at a
    // loopback fixture.
    std::string service_root = "https://graph.microsoft.com/v1.0/";
};

class GraphProvider final : public cp::AccountProvider,
                            public cp::MailProvider,
                            public cp::CalendarProvider {
  public:
    // The read-only migration source. `user_id` may be empty (the sign-in's profile read).
    // Protocol kInvalidGraphResponse when the HTTP client or the service root cannot be made.
    static cp::ProviderResult<std::shared_ptr<GraphProvider>> create(
        boost::asio::any_io_executor executor, LocalId account_id, std::string user_id,
        std::shared_ptr<cp::TokenSource> tokens, GraphOptions options = {});
    // The same with full access: mail changes, submission and calendars.
    static cp::ProviderResult<std::shared_ptr<GraphProvider>> new_full_access(
        boost::asio::any_io_executor executor, LocalId account_id, std::string user_id,
        std::shared_ptr<cp::TokenSource> tokens, GraphOptions options = {});
    // Sets the state store, releasing an earlier one.
    static std::shared_ptr<GraphProvider> with_state_store(std::shared_ptr<GraphProvider> provider,
                                                           std::shared_ptr<cp::StateStore> store);

    // ---- members the request functions read ----
    net::HttpClient& http() { return http_; }
    const net::Url& base_url() const { return base_url_; }
    LocalId account_id() const { return account_id_; }
    const std::string& user_id() const { return user_id_; }
    cp::TokenSource& tokens() const { return *tokens_; }
    bool full_access() const { return full_access_; }
    const std::shared_ptr<cp::StateStore>& state_store() const { return state_store_; }
    // Bounds the requests in flight for this mailbox; shared by the provider objects of one
    // mailbox.
    runtime::Semaphore& in_flight() const { return *in_flight_; }

    // "graph:" followed by the user id.
    std::string mailbox_identity_text() const { return "graph:" + user_id_; }
    cp::CapabilitySet capability_set() const;

    // ---- account ----
    model::AccountKind kind() const override { return model::AccountKind::MicrosoftGraph; }
    // The signed-in user must be this provider's user and own the settings' address (ASCII
    // letter case aside); then the mail folders must answer. One identity, as Graph wrote the
    // address.
    ProviderTask<cp::ConnectionInfo> connect(support::Credentials credentials,
                                             support::AccountSettings settings) override;
    runtime::Task<cp::CapabilitySet> capabilities() override;
    // No connection is kept; the attempt's refused sign-in stops holding the next one.
    runtime::Task<void> end_sessions() override;
    cp::MailProvider* as_mail() override { return this; }
    cp::CalendarProvider* as_calendar() override { return full_access_ ? this : nullptr; }
    cp::ContactsProvider* as_contacts() override { return nullptr; }
    cp::TasksProvider* as_tasks() override { return nullptr; }
    cp::ExtrasProvider* as_extras() override { return nullptr; }

    // ---- mail ----
    ProviderTask<std::optional<std::string>> mailbox_identity() override;
    // The whole folder tree: the roles of the six well-known folders, then the tree breadth
    // first, page by page. Only the error on any failure, never a partial list.
    ProviderTask<std::vector<support::RemoteFolder>> list_folders() override;
    ProviderTask<support::RemoteFolder> create_folder(std::optional<RemoteRef> parent,
                                                      std::string name) override;
    ProviderTask<void> rename_folder(RemoteRef folder, std::string new_name) override;
    ProviderTask<void> delete_folder(RemoteRef folder) override;
    // One page of a folder's message ids with a Cursor for the next. A listing of more than
    // one page is followed by a delta round over the folder, so that a message that stayed is
    // listed even when others moved out between two pages (the journal drops repeats).
    ProviderTask<cp::MigrationPage> migration_inventory(RemoteRef folder,
                                                        std::optional<std::string> cursor) override;
    bool supports_snapshot_reconciliation() const override { return true; }
    // Full access only (a read-only source is never synchronised): one delta round over the
    // folder, every page of it, the checkpoint holding the round's delta link.
    ProviderTask<cp::MailDelta> sync_messages(RemoteRef folder,
                                              std::optional<std::string> checkpoint,
                                              model::SyncWindow window) override;
    // With or without full access (a read); a message gone or in another folder gives no
    // header.
    ProviderTask<std::vector<cp::MessageHeader>> fetch_headers(
        RemoteRef folder, std::vector<RemoteRef> messages) override;
    // With or without full access (a read of each message by its id): where each is now among
    // `folders`, none when it is gone, Conflict when it is in a folder not given.
    ProviderTask<std::optional<cp::ReconcileAnswer>> reconcile_messages(
        cp::ReconcileRequest request) override;
    // The message's MIME as Graph generates it, at most 104,857,600 bytes.
    ProviderTask<support::Bytes> fetch_raw(RemoteRef message) override;
    ProviderTask<support::Bytes> fetch_partial(RemoteRef message, std::string part_id) override;
    ProviderTask<std::unique_ptr<cp::PushSubscription>> watch(cp::WatchRequest request) override;
    ProviderTask<void> set_flags(std::vector<RemoteRef> messages, model::FlagsPatch patch) override;
    ProviderTask<void> set_keywords(std::vector<RemoteRef> messages,
                                    cp::KeywordChanges changes) override;
    ProviderTask<void> move_messages(std::vector<RemoteRef> messages, RemoteRef target) override;
    ProviderTask<std::vector<RemoteRef>> copy_messages(std::vector<RemoteRef> messages,
                                                       RemoteRef target) override;
    // Into Deleted Items.
    ProviderTask<void> delete_messages(std::vector<RemoteRef> messages) override;
    // Unsupported "Microsoft permanent deletion" when `permanently`.
    ProviderTask<void> delete_messages(std::vector<RemoteRef> messages, bool permanently);
    ProviderTask<void> discard_drafts(std::vector<RemoteRef> drafts) override;
    ProviderTask<void> delete_messages_permanently(RemoteRef message) override;
    // Uploads the MIME bytes into `folder` and records the draft under "draft:" and the bytes'
    // digest; the same bytes again answer the recorded draft. `replaces` is discarded once the
    // new draft is recorded.
    ProviderTask<RemoteRef> save_draft(RemoteRef folder, support::Bytes draft,
                                       std::optional<RemoteRef> replaces) override;
    // Sends the draft saved from exactly these bytes, once: the "submission:" record refuses a
    // second send of bytes whose first send began (Conflict), unless the service certainly
    // refused that one.
    ProviderTask<model::SendReceipt> send(support::Bytes message, model::SmtpEnvelope envelope,
                                          bool keep_copy) override;
    ProviderTask<std::vector<RemoteRef>> search(cp::SearchRequest request) override;
    // State, content, state again: the content with the first state when both reads agree,
    // Conflict when the message changed meanwhile.
    ProviderTask<cp::FetchedMessage> fetch_flags(RemoteRef message) override;
    ProviderTask<cp::ImportReceipt> import_message(RemoteRef folder,
                                                   cp::ImportRequest request) override;

    // ---- calendars (full access only) ----
    ProviderTask<std::vector<cp::RemoteCalendar>> list_calendars() override;
    // The default calendar (once this object listed calendars) through the calendarView delta;
    // every other calendar by re-reading the window. A cursor is continued on the road that
    // made it.
    ProviderTask<cp::ItemChanges<cp::RemoteEvent>> list_events(
        RemoteRef calendar, std::optional<std::string> checkpoint, cp::TimeRange range) override;
    ProviderTask<std::string> get_event(RemoteRef event) override;
    ProviderTask<RemoteRef> save_event(RemoteRef calendar, std::string ical,
                                       std::optional<RemoteRef> existing, bool notify) override;
    ProviderTask<void> delete_event(RemoteRef event, bool notify) override;
    ProviderTask<void> reply_to_invitation(RemoteRef event, cp::ParticipationStatus response,
                                           std::optional<std::string> comment) override;
    ProviderTask<std::vector<cp::FreeBusy>> free_busy(std::vector<std::string> participants,
                                                      cp::TimeRange range) override;
    ProviderTask<std::string> export_event(RemoteRef event) override;
    ProviderTask<cp::ImportReceipt> import_event(RemoteRef calendar, std::string ical,
                                                 std::string uid) override;

    // The default calendar's id as the last calendar listing found it.
    std::optional<std::string> default_calendar() const;
    runtime::Mutex& submission_lock() { return submission_lock_; }
    // A pause the service asked for, or a refused sign-in, for every later request of the
    // attempt.
    net::ServiceHold& hold() { return hold_; }

    // Whether this object holds the trail of a migration listing of `folder`.
    bool listing_open(const std::string& folder);
    // The trail of a folder's migration listing, which reads one page a call: `fresh` starts it
    // anew. A trail started here is bounded by the folder's `items` as the service counts them
    // (unknown: bounds far above the largest mailboxes), and takes repeats as `repeats` says
    // (a listing taken over in its change round). False when asking `link` again ends the
    // pages in a row that bring nothing new; see net::PageTrail.
    bool listing_asks(const std::string& folder, const std::string& link, bool fresh,
                      std::optional<std::uint64_t> items, net::Repeats repeats);
    // The page of `link` came; see net::PageTrail::take. With `new_pass` the pages that follow
    // list the folder's messages again, as a change round that may name one twice. A listing
    // whose last page came is forgotten.
    bool listing_took(const std::string& folder, const std::string& link, std::size_t elements,
                      std::span<const std::string> ids, bool more, bool new_pass);

    GraphProvider(net::HttpClient http, net::Url base_url, LocalId account_id, std::string user_id,
                  std::shared_ptr<cp::TokenSource> tokens, bool full_access,
                  std::shared_ptr<runtime::Semaphore> in_flight);

  private:
    net::HttpClient http_;
    net::Url base_url_;
    LocalId account_id_;
    std::string user_id_;
    std::shared_ptr<cp::TokenSource> tokens_;
    bool full_access_ = false;
    std::shared_ptr<cp::StateStore> state_store_;
    std::shared_ptr<runtime::Semaphore> in_flight_;
    runtime::Mutex submission_lock_;
    net::ServiceHold hold_;
    std::mutex listings_mutex_;
    std::map<std::string, net::PageTrail> listings_;
    std::map<std::string, std::string> last_taken_;  // per folder, the page taken last
    mutable std::shared_mutex default_calendar_mutex_;
    std::optional<std::string> default_calendar_;
};

}  // namespace quillmere::graph
