#pragma once

#include <cstdint>
#include <optional>

namespace quillmere::contracts::provider {

// What an account's server and provider can do. Members in their declaration (and JSON) order;
// an absent limit means none is declared.
struct CapabilitySet {
    bool mail = false;
    bool mail_import = false;
    bool mail_push = false;
    bool server_threads = false;
    bool server_search = false;
    bool arbitrary_keywords = false;
    std::optional<std::uint32_t> keyword_limit{};
    // Bytes.
    std::optional<std::uint64_t> max_message_size{};
    bool folder_hierarchy = false;
    bool multi_folder_message = false;
    bool move_within_account = false;
    bool drafts_on_server = false;
    // The provider's own send step files the sent copy on the server.
    bool sent_on_server = false;
    bool vacation_response = false;
    bool server_rules = false;
    bool shared_mailboxes = false;
    bool calendar = false;
    bool calendar_ical_native = false;
    bool freebusy = false;
    bool scheduling = false;
    bool tasks = false;
    bool contacts = false;
    bool directory_search = false;
    bool oauth = false;

    friend bool operator==(const CapabilitySet&, const CapabilitySet&) = default;
};

}  // namespace quillmere::contracts::provider
