#include "quillmere/gmail/gmail_provider.hpp"

// The slots that the Gmail mail source, the mail writes and the calendar, contacts and tasks
// operations fill. Until each lands it answers Unsupported naming the operation, touching no
// server. Slots whose interface has a default body keep it (they are not overridden).

namespace quillmere::gmail {

namespace {

std::unexpected<ProviderError> not_built(std::string_view operation) {
    return std::unexpected(ProviderError::unsupported("Gmail " + std::string(operation)));
}

}  // namespace

ProviderTask<cp::MailDelta> GmailProvider::sync_messages(RemoteRef, std::optional<std::string>,
                                                         model::SyncWindow) {
    co_return not_built("sync_messages");
}

ProviderTask<std::vector<cp::MessageHeader>> GmailProvider::fetch_headers(RemoteRef,
                                                                          std::vector<RemoteRef>) {
    co_return not_built("fetch_headers");
}

ProviderTask<std::unique_ptr<cp::PushSubscription>> GmailProvider::watch(cp::WatchRequest) {
    co_return not_built("watch");
}

ProviderTask<void> GmailProvider::set_flags(std::vector<RemoteRef>, model::FlagsPatch) {
    co_return not_built("set_flags");
}

ProviderTask<void> GmailProvider::delete_messages(std::vector<RemoteRef>) {
    co_return not_built("delete_messages");
}

ProviderTask<RemoteRef> GmailProvider::save_draft(RemoteRef, support::Bytes,
                                                  std::optional<RemoteRef>) {
    co_return not_built("save_draft");
}

ProviderTask<model::SendReceipt> GmailProvider::send(support::Bytes, model::SmtpEnvelope, bool) {
    co_return not_built("send");
}

ProviderTask<std::vector<RemoteRef>> GmailProvider::search(cp::SearchRequest) {
    co_return not_built("search");
}

ProviderTask<cp::ImportReceipt> GmailProvider::import_message(RemoteRef, cp::ImportRequest) {
    co_return not_built("import_message");
}

}  // namespace quillmere::gmail
