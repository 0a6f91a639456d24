/*
 * Turns an account's kind into the provider object for it, or into an unsupported error when no
 * branch matches. Every route ends in the four-argument build_provider: the three-argument form
 * fills in Desktop, and the factory class fills in the purpose it was created with. The purpose
 * affects only the IMAP and POP3 providers, and the settings are passed on only to the JMAP one.
 */
#include "quillmere/core/accounts/provider_factory.hpp"

#include "quillmere/dav/caldav_provider.hpp"
#include "quillmere/ews/provider.hpp"
#include "quillmere/imap/imap_provider.hpp"
#include "quillmere/imap/pop3_provider.hpp"
#include "quillmere/jmap/jmap_provider.hpp"

namespace quillmere::core::accounts {

namespace {

class PasswordProviderFactory final : public ProviderFactory {
  public:
    explicit PasswordProviderFactory(AccountPurpose purpose) : purpose_(purpose) {}
    std::expected<ProviderHandle, CoreError> build_provider(LocalId account_id,
                                                            SharedSettings settings,
                                                            AccountKind kind) override {
        // The qualifier is needed: the bare name would find this member, which hides the free
        // functions and takes no purpose.
        return accounts::build_provider(account_id, std::move(settings), kind, purpose_);
    }

  private:
    AccountPurpose purpose_;
};

}  // namespace

std::expected<ProviderHandle, CoreError> build_provider(LocalId account_id, SharedSettings settings,
                                                        AccountKind kind) {
    return build_provider(account_id, std::move(settings), kind, AccountPurpose::Desktop);
}

std::expected<ProviderHandle, CoreError> build_provider(LocalId account_id, SharedSettings settings,
                                                        AccountKind kind, AccountPurpose purpose) {
    // Any purpose other than Migration counts as Desktop, so a new purpose gets desktop behaviour
    // until it is mapped here.
    const imap::AccountUse use = purpose == AccountPurpose::Migration
                                     ? imap::AccountUse::MigrationSource
                                     : imap::AccountUse::Desktop;
    // The kinds are tested in turn and the first match returns; a kind that passes all the tests
    // is refused below.
    if (kind == AccountKind::Tarvexo)
        return jmap::make_jmap_provider(account_id, std::move(settings));
    if (kind == AccountKind::Imap)
        return std::make_shared<imap::ImapProvider>(account_id,
                                                    imap::ImapProviderOptions{.use = use});
    if (kind == AccountKind::Pop3)
        return std::make_shared<imap::Pop3Provider>(account_id, imap::Pop3Options{.use = use});
    if (kind == AccountKind::CalDav)
        return std::make_shared<dav::CalDavProvider>(account_id);
    if (kind == AccountKind::ExchangeEws)
        return std::make_shared<ews::provider::EwsProvider>(account_id);
    // Each provider adds its kind here as it lands. Gmail, MicrosoftGraph and Local stay
    // refused: they are built by the sign-in code and the local provider.
    return std::unexpected(from_provider(ProviderError::unsupported(kProviderNotImplemented)));
}

std::shared_ptr<ProviderFactory> default_provider_factory(AccountPurpose purpose) {
    return std::make_shared<PasswordProviderFactory>(purpose);
}

}  // namespace quillmere::core::accounts
