// The text a migration listing keeps of a message whose id a move replaces
// (MigrationPage::identities): what the move keeps, to know the message again under its new
// id, and what names it to the user when it is found nowhere any more.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::contracts::provider {

struct ListedMessage {
    // The Message-ID header as written; empty when the message has none, and such a message
    // is never known again by its listed text alone.
    std::string message_id{};
    // The arrival time as the source words it.
    std::string received{};
    // The size the source reports; the same message reports the same size in each folder.
    std::uint64_t size = 0;
    // For naming only: the decoded subject and the first sender.
    std::string subject{};
    std::string sender{};

    friend bool operator==(const ListedMessage&, const ListedMessage&) = default;
};

// One line per field; line breaks inside a field become spaces. Two listings of one message
// give the same text.
std::string listed_identity(const ListedMessage& message);

// The fields back; nullopt for a text written otherwise (by an older listing).
std::optional<ListedMessage> read_listed_identity(std::string_view text);

// A sender as a listing names it: "Name <address>", or the address alone where it has no name,
// each cleaned as a server's header text is (support::shown_text).
std::string listed_sender(std::string_view name, std::string_view address);

// The message as a user knows it: "\"<subject>\", from <sender>, received <arrival>".
std::string listed_name(const ListedMessage& message);

}  // namespace quillmere::contracts::provider
