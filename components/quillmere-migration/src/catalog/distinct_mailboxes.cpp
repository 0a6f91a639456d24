#include "quillmere/migration/catalog/distinct_mailboxes.hpp"

#include "quillmere/contracts/provider/mail_provider.hpp"

namespace quillmere::migration::catalog {

using journal::JournalError;

engine::EngineTask<void> check_distinct_mailboxes(
    contracts::provider::AccountProvider& source,
    contracts::provider::AccountProvider& destination) {
    auto* source_mail = source.as_mail();
    auto* destination_mail = destination.as_mail();
    if (source_mail == nullptr || destination_mail == nullptr)
        co_return std::expected<void, JournalError>{};

    auto source_identity = co_await source_mail->mailbox_identity();
    if (!source_identity)
        co_return std::unexpected(JournalError::provider(std::move(source_identity.error())));
    auto destination_identity = co_await destination_mail->mailbox_identity();
    if (!destination_identity)
        co_return std::unexpected(JournalError::provider(std::move(destination_identity.error())));

    if (*source_identity && *destination_identity && **source_identity == **destination_identity)
        co_return std::unexpected(
            JournalError::message("Source and destination connect to the same server mailbox"));
    co_return std::expected<void, JournalError>{};
}

}  // namespace quillmere::migration::catalog
