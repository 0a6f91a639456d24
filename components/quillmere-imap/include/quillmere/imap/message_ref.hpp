#pragma once

// How an IMAP message is named outside the IMAP layer: ["folder",uidvalidity,uid], the folder
// being its raw (modified UTF-7) name exactly as the server lists it. And the folder-name codec
// between raw names and the text users see.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "quillmere/contracts/json/error.hpp"
#include "quillmere/imap/endpoint.hpp"

namespace quillmere::imap::mail {

struct ImapMessageRef {
    std::string folder;
    std::uint32_t uidvalidity = 0;
    std::uint32_t uid = 0;

    friend bool operator==(const ImapMessageRef&, const ImapMessageRef&) = default;
};

// Compact JSON; never fails. The caller passes names and numbers that came from the server.
std::string encode_message_reference(std::string_view folder, std::uint32_t uidvalidity,
                                     std::uint32_t uid);

// Refuses anything but a valid reference: "Invalid IMAP message reference".
Result<ImapMessageRef> decode_message_reference(std::string_view text);

// A JSON array of one string and two 32-bit integers, values not checked.
std::expected<std::tuple<std::string, std::uint32_t, std::uint32_t>, contracts::json::Error>
parse_reference_triple(std::string_view text);

// Where a finished migration listing of a folder left off, for reading what changed since:
// the folder's UIDVALIDITY, the UIDNEXT below which every message was listed, and how many
// messages the folder held then (below that UIDNEXT). Stored by the caller, so it is text of
// its own: {"folder":"INBOX","uidvalidity":9,"uidnext":452,"messages":449}.
struct InventoryChanges {
    std::string folder;
    std::uint32_t uidvalidity = 0;
    std::uint32_t uidnext = 0;
    std::uint32_t messages = 0;

    friend bool operator==(const InventoryChanges&, const InventoryChanges&) = default;
};

std::string encode_inventory_changes(const InventoryChanges& changes);
// Nothing for any other text (a page cursor among them).
std::optional<InventoryChanges> parse_inventory_changes(std::string_view text);

// One reference per UID, ascending.
std::vector<std::string> collect_message_references(std::string_view folder,
                                                    std::uint32_t uidvalidity,
                                                    std::set<std::uint32_t>::const_iterator first,
                                                    std::set<std::uint32_t>::const_iterator last);
std::vector<std::string> references_for_uid_set(std::string_view folder, std::uint32_t uidvalidity,
                                                const std::set<std::uint32_t>& uids);
std::vector<std::string> uids_to_strings(const std::vector<std::uint32_t>& uids);
// No defined order.
std::vector<std::uint32_t> uid_hash_set_to_vec(const std::unordered_set<std::uint32_t>& uids);

// Modified UTF-7 (IMAP mailbox names), shortest form only: printable ASCII as itself, "&-" for
// "&", one section per run of other characters. Decoding refuses anything else ("Invalid IMAP
// folder encoding"); encoding refuses invalid UTF-8 and control characters ("Invalid folder
// name"), which no raw name can carry.
Result<std::string> decode_folder_name(std::string_view raw);
Result<std::string> encode_folder_name(std::string_view name);
// The decoded name, or for a name that does not decode the raw name itself, every ill-formed
// byte and control character shown as U+FFFD.
std::string folder_display_name(std::string_view raw);

}  // namespace quillmere::imap::mail
