// The operations a read-only POP3 source refuses or answers without the server.

#include "quillmere/imap/pop3_provider.hpp"

namespace quillmere::imap {

namespace provider = contracts::provider;
using contracts::identity::RemoteRef;

// The refusal travels through the task as an ordinary error result, so callers handle it like a
// failed server request. The parameters stay unnamed because the answer does not depend on them,
// and no connection is opened.
provider::ProviderTask<contracts::support::RemoteFolder> Pop3Provider::create_folder(
    std::optional<RemoteRef>, std::string) {
    co_return std::unexpected(ProviderError::unsupported("POP3 server folders"));
}

provider::ProviderTask<void> Pop3Provider::rename_folder(RemoteRef, std::string) {
    co_return std::unexpected(ProviderError::unsupported("POP3 server folders"));
}

provider::ProviderTask<void> Pop3Provider::delete_folder(RemoteRef) {
    co_return std::unexpected(ProviderError::unsupported("POP3 server folders"));
}

provider::ProviderTask<contracts::support::Bytes> Pop3Provider::fetch_partial(RemoteRef,
                                                                              std::string) {
    co_return std::unexpected(ProviderError::unsupported("POP3 partial message retrieval"));
}

provider::ProviderTask<std::unique_ptr<provider::PushSubscription>> Pop3Provider::watch(
    provider::WatchRequest) {
    co_return std::unexpected(ProviderError::unsupported("POP3 push"));
}

// Reports success without storing anything on a server: the patch is unnamed and unread, and only
// the references are checked. An empty list succeeds too.
provider::ProviderTask<void> Pop3Provider::set_flags(std::vector<RemoteRef> messages,
                                                     contracts::model::FlagsPatch) {
    for (const auto& message : messages) {
        // One reference from another account, or one with an empty remote id, fails the whole call
        // with not_found, even when the other references are good. Nothing has been changed by
        // then, so there is nothing to undo.
        if (message.account_id != account_id_ || message.remote_id.empty()) {
            co_return std::unexpected(ProviderError::not_found());
        }
    }
    co_return provider::ProviderResult<void>{};
}

provider::ProviderTask<void> Pop3Provider::set_keywords(std::vector<RemoteRef>,
                                                        provider::KeywordChanges) {
    co_return std::unexpected(ProviderError::unsupported("POP3 server keywords"));
}

provider::ProviderTask<void> Pop3Provider::move_messages(std::vector<RemoteRef>, RemoteRef) {
    co_return std::unexpected(ProviderError::unsupported("POP3 server moves"));
}

provider::ProviderTask<std::vector<RemoteRef>> Pop3Provider::copy_messages(std::vector<RemoteRef>,
                                                                           RemoteRef) {
    co_return std::unexpected(ProviderError::unsupported("POP3 server copies"));
}

provider::ProviderTask<void> Pop3Provider::delete_messages(std::vector<RemoteRef>) {
    co_return std::unexpected(ProviderError::unsupported("POP3 source deletion"));
}

provider::ProviderTask<RemoteRef> Pop3Provider::save_draft(RemoteRef, contracts::support::Bytes,
                                                           std::optional<RemoteRef>) {
    co_return std::unexpected(ProviderError::unsupported("POP3 server drafts"));
}

provider::ProviderTask<std::vector<RemoteRef>> Pop3Provider::search(provider::SearchRequest) {
    co_return std::unexpected(ProviderError::unsupported("POP3 server search"));
}

provider::ProviderTask<provider::ImportReceipt> Pop3Provider::import_message(
    RemoteRef, provider::ImportRequest) {
    co_return std::unexpected(ProviderError::unsupported("POP3 source-only account import"));
}

// Sends through the account's SMTP server and opens no POP3 session. The unnamed last argument has
// no effect on the result.
provider::ProviderTask<contracts::model::SendReceipt> Pop3Provider::send(
    contracts::support::Bytes message, contracts::model::SmtpEnvelope envelope, bool) {
    const auto settings = co_await read_connection_settings();
    // Whatever kept the settings from being read, the caller sees a request to sign in again; the
    // underlying error is not passed on.
    if (!settings) {
        co_return std::unexpected(ProviderError::auth(provider::AuthKind::SignInRequired));
    }
    if (settings->smtp.host.empty()) {  // a migration source stored without one
        co_return std::unexpected(ProviderError::protocol("Missing SMTP server"));
    }
    SubmissionContext context;
    context.smtp = settings->smtp;
    context.credentials = settings->credentials;
    // An account stored without an address leaves the identities list empty instead of adding a
    // blank entry to it.
    if (!settings->email.empty()) {
        context.identities.push_back(settings->email);
    }
    context.options = options_.smtp;
    context.timeouts = options_.submission;
    // A POP3 server has no Sent folder: no copy is kept, whatever the caller asked.
    contracts::model::SendReceipt receipt;
    // The id has to be taken here, while the bytes are still owned by this function: the submit
    // call below moves the message away. The view only borrows those bytes for the call.
    receipt.message_id = mail::message_id_of(
        std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
    auto sent = co_await mail::submit(std::move(context), std::move(message), std::move(envelope));
    // The submission error reaches the caller unchanged, and the receipt prepared above is
    // returned only once the submission has succeeded.
    if (!sent) {
        co_return std::unexpected(sent.error());
    }
    co_return receipt;
}

}  // namespace quillmere::imap
