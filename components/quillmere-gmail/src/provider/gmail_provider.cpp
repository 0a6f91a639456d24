#include "quillmere/gmail/gmail_provider.hpp"

#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/gmail/mail.hpp"

namespace quillmere::gmail {

namespace {

using contracts::support::ascii_iequals;

}  // namespace

// ---- label table ----

LabelTable::Writer::Writer(Writer&& other) noexcept
    : guard_(std::move(other.guard_)),
      table_(std::exchange(other.table_, nullptr)),
      done_(other.done_) {}

LabelTable::Writer::~Writer() {
    // Ended while holding the lock without replacing the table: an exception or cancellation.
    if (table_ != nullptr && !done_)
        table_->poisoned_.store(true);
}

void LabelTable::Writer::commit(Map labels) {
    table_->labels_ = std::move(labels);
    table_->loaded_.store(true);
    done_ = true;
    guard_.unlock();
}

runtime::Task<ProviderResult<LabelTable::Reader>> LabelTable::read() {
    if (poisoned())
        co_return std::unexpected(ProviderError::protocol(kLabelsUnavailable));
    auto guard = co_await lock_.read();
    if (poisoned())
        co_return std::unexpected(ProviderError::protocol(kLabelsUnavailable));
    co_return Reader(std::move(guard), &labels_);
}

runtime::Task<ProviderResult<LabelTable::Writer>> LabelTable::write() {
    if (poisoned())
        co_return std::unexpected(ProviderError::protocol(kLabelsUnavailable));
    auto guard = co_await lock_.write();
    if (poisoned())
        co_return std::unexpected(ProviderError::protocol(kLabelsUnavailable));
    co_return Writer(std::move(guard), this);
}

// ---- the object ----

cp::CapabilitySet gmail_capabilities(bool tasks) {
    cp::CapabilitySet set;
    set.mail = true;
    set.mail_import = true;
    set.mail_push = false;
    set.server_threads = true;
    set.server_search = true;
    set.arbitrary_keywords = true;
    set.keyword_limit = 10'000;
    set.max_message_size = kMaxMessageSize;
    set.folder_hierarchy = false;
    set.multi_folder_message = true;
    set.move_within_account = true;
    set.drafts_on_server = true;
    set.sent_on_server = false;
    set.vacation_response = false;
    set.server_rules = false;
    set.shared_mailboxes = false;
    set.calendar = true;
    set.calendar_ical_native = false;
    set.freebusy = false;
    set.scheduling = true;
    set.tasks = tasks;
    set.contacts = true;
    set.directory_search = false;
    set.oauth = true;
    return set;
}

ProviderResult<std::shared_ptr<GmailProvider>> GmailProvider::create(
    boost::asio::any_io_executor executor, LocalId account_id,
    std::shared_ptr<TokenSource> token_source, std::shared_ptr<StateStore> state_store,
    GmailOptions options) {
    if (!state_store)
        return std::unexpected(ProviderError::protocol(transport::kCouldNotInitialize));
    auto built = transport::build_client(std::move(executor), std::move(token_source),
                                         std::move(options.origins), std::move(options.clock));
    if (!built)
        return std::unexpected(std::move(built.error()));
    return std::make_shared<GmailProvider>(std::move(*built), std::move(state_store), account_id);
}

GmailProvider::GmailProvider(std::unique_ptr<transport::GoogleTransport> transport,
                             std::shared_ptr<StateStore> state_store, LocalId account_id)
    : transport_(std::move(transport)),
      state_store_(std::move(state_store)),
      account_id_(account_id) {}

std::optional<std::uint64_t> GmailProvider::transfer_counter() const {
    return transport_->transfer_counter();
}

runtime::Task<void> GmailProvider::end_sessions() {
    transport_->hold().end_attempt();
    transport_->forget_refused_reads();
    transport_->forget_renewals();
    // What the attempt learned of messages goes to the next run; a failed write only costs
    // that run the reads.
    [[maybe_unused]] auto kept = co_await mail::keep_known(*this);
}

void GmailProvider::refuse_raw(const std::string& message_id) const {
    std::lock_guard lock(refused_mutex_);
    refused_raw_.insert(message_id);
}

bool GmailProvider::raw_refused(const std::string& message_id) const {
    std::lock_guard lock(refused_mutex_);
    return refused_raw_.contains(message_id);
}

runtime::Task<cp::CapabilitySet> GmailProvider::capabilities() {
    co_return gmail_capabilities(tasks_enabled_);
}

ProviderTask<cp::ConnectionInfo> GmailProvider::connect(support::Credentials,
                                                        support::AccountSettings settings) {
    std::vector<std::string> path{"profile"};
    transport::QueryPairs none;
    auto profile = co_await transport::send_request(*transport_, transport::GoogleApi::Gmail, "GET",
                                                    std::move(path), std::move(none));
    if (!profile)
        co_return std::unexpected(std::move(profile.error()));
    auto address = lib::required_string_field(*profile, "emailAddress");
    if (!address)
        co_return std::unexpected(std::move(address.error()));
    // Another Google account was signed in than the one that owns this mailbox.
    if (!ascii_iequals(*address, settings.email))
        co_return std::unexpected(ProviderError::auth(cp::AuthKind::PermissionDenied));
    remember_address(*address);
    cp::ConnectionInfo info;
    info.capabilities = gmail_capabilities(tasks_enabled_);
    model::Identity identity;
    identity.name = std::move(settings.display_name);
    identity.email = std::move(settings.email);
    identity.is_default = true;
    info.identities.push_back(std::move(identity));
    co_return info;
}

}  // namespace quillmere::gmail
