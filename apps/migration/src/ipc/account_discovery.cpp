#include "quillmere/app/ipc/account_discovery.hpp"

#include "quillmere/core/views/discovery.hpp"

namespace quillmere::app::ipc {

namespace {

class AccountDiscovery final : public Discovery {
  public:
    explicit AccountDiscovery(jmap::discovery::DiscoveryOptions options)
        : options_(std::move(options)) {}

    runtime::Task<ProbeOutcome> jmap_settings(std::string email) override {
        co_return co_await core::views::discover_jmap_settings(std::move(email), options_);
    }
    runtime::Task<ProbeOutcome> source_settings(std::string email,
                                                contracts::model::AccountKind kind) override {
        if (kind != contracts::model::AccountKind::Tarvexo)
            co_return std::unexpected(core::views::discovery_not_found());
        co_return co_await core::views::discover_jmap_settings(std::move(email), options_);
    }

  private:
    const jmap::discovery::DiscoveryOptions options_;
};

}  // namespace

std::shared_ptr<Discovery> account_discovery(jmap::discovery::DiscoveryOptions options) {
    return std::make_shared<AccountDiscovery>(std::move(options));
}

}  // namespace quillmere::app::ipc
