#pragma once

// What a POP3 maildrop holds, rebuilt from its two listings (UIDL and LIST) on every session,
// and the texts built from it: the signature that tells whether the set of unique ids changed,
// the cursor of the paged migration inventory, and the header summary of one message.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/model/timestamp.hpp"
#include "quillmere/contracts/provider/mail_records.hpp"
#include "quillmere/imap/pop3_session.hpp"

namespace quillmere::imap::pop3 {

inline constexpr std::size_t kMaxInventoryEntries = 100'000;
inline constexpr std::size_t kMaxUidLength = 70;
inline constexpr std::string_view kInbox = "INBOX";

struct InventoryEntry {
    std::uint32_t number = 0;  // valid in the session that listed it only
    std::uint64_t size = 0;    // as LIST reports it

    friend bool operator==(const InventoryEntry&, const InventoryEntry&) = default;
};

// Keyed by unique id in byte order (a prefix sorts before the longer id).
using Inventory = std::map<std::string, InventoryEntry>;

// Joins the two answers; LIST is judged first, so its fault is the one reported.
Result<Inventory> parse_inventory(std::string_view uidl_body, std::string_view list_body);

// UIDL, then LIST, on the session.
runtime::Task<Result<Inventory>> read_inventory(Pop3Session& session);

// The compact JSON array of the ids as strings.
std::string encode_uidl_list(std::span<const std::string> uids);
// SHA-256 of the id list text, 64 lower-case hex digits.
Result<std::string> inventory_signature(const Inventory& inventory);

std::string encode_cursor(std::string_view folder, std::string_view signature,
                          std::string_view uid);
// A JSON array of exactly three strings and nothing after it but white space.
std::optional<std::array<std::string, 3>> parse_cursor(std::string_view text);

// The date after the last ";" of the topmost Received header that has a readable one.
std::optional<contracts::model::Timestamp> received_date_from_headers(std::string_view header);

// The receive time of a message: its Received date, else its Date header, else `now`.
contracts::model::Timestamp message_date(std::optional<std::string_view> header_text,
                                         std::optional<contracts::model::Timestamp> sent_at,
                                         contracts::model::Timestamp now);
// Whether message_date finds a time in the message rather than taking `now`.
bool tells_arrival(std::optional<std::string_view> header_text,
                   std::optional<contracts::model::Timestamp> sent_at);

// "TOP n 0" and the header facts of one message, dated by message_date.
runtime::Task<Result<contracts::provider::MessageHeader>> fetch_header_summary(
    Pop3Session& session, contracts::identity::LocalId account, std::string uid,
    InventoryEntry entry);

}  // namespace quillmere::imap::pop3
