#pragma once

#include <string>

#include "quillmere/contracts/provider/item_records.hpp"
#include "quillmere/contracts/provider/provider_task.hpp"

namespace quillmere::contracts::provider {

// Account-level extras of a mailbox, reached through AccountProvider::as_extras.
class ExtrasProvider {
  public:
    virtual ~ExtrasProvider() = default;

    virtual ProviderTask<AutomaticReplies> get_automatic_replies() = 0;
    virtual ProviderTask<void> set_automatic_replies(AutomaticReplies settings) = 0;
    // The mailbox's server rules as a Sieve script.
    virtual ProviderTask<std::string> get_rules() = 0;
    virtual ProviderTask<void> set_rules(std::string script) = 0;
    virtual ProviderTask<std::string> meeting_link(MeetingLinkRequest meeting) = 0;

  protected:
    ExtrasProvider() = default;
    ExtrasProvider(const ExtrasProvider&) = delete;
    ExtrasProvider& operator=(const ExtrasProvider&) = delete;
};

}  // namespace quillmere::contracts::provider
