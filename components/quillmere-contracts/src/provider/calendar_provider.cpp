/*
 * The default checked event update ignores its arguments and answers success with an empty
 * optional, which callers can tell from an error.
 */
#include "quillmere/contracts/provider/calendar_provider.hpp"

namespace quillmere::contracts::provider {

ProviderTask<std::optional<RemoteRef>> CalendarProvider::update_event_checked(RemoteRef, RemoteRef,
                                                                              std::string) {
    co_return std::optional<RemoteRef>();
}

}  // namespace quillmere::contracts::provider
