#pragma once

// The positions the Tarvexo kind hands back with a page of results and reads again on the next
// call: the mail sync token, the calendar sync token and the DAV checkpoint (quillmere-dav's).
// Each is a compact JSON text written by this program only; reading is lenient about member
// order and unknown members, strict about duplicates, missing members and types.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/model/sync_window.hpp"
#include "quillmere/contracts/model/timestamp.hpp"
#include "quillmere/contracts/provider/provider_error.hpp"
#include "quillmere/dav/checkpoint.hpp"

namespace quillmere::jmap::wire {

using contracts::provider::ProviderError;

// A SyncWindow at the reader's position: "All", {"All":null} or {"Days":n} with n in 0..65535.
std::expected<contracts::model::SyncWindow, contracts::json::Error> deserialize_sync_window(
    contracts::json::Reader& reader);

// Member kinds of the positions.
struct TextSet {  // array of strings; repeats collapse
    static std::expected<std::set<std::string>, contracts::json::Error> read(
        contracts::json::Reader& reader);
    static void write(contracts::json::Writer& writer, const std::set<std::string>& values);
};
struct Version {  // integer literal 0..255
    static std::expected<std::uint8_t, contracts::json::Error> read(
        contracts::json::Reader& reader);
    static void write(contracts::json::Writer& writer, std::uint8_t version);
};

}  // namespace quillmere::jmap::wire

namespace quillmere::jmap::sync {

inline constexpr std::uint8_t kTokenVersion = 1;

// Where the bounded mail synchronisation of one folder stands.
struct Token {
    std::uint8_t version = kTokenVersion;
    std::string account;
    std::string folder;
    contracts::model::SyncWindow window = contracts::model::SyncWindow::all();
    std::optional<contracts::model::Timestamp> after;
    std::string query;
    std::string email;
    std::optional<contracts::model::Timestamp> cutoff;

    friend bool operator==(const Token&, const Token&) = default;
};

// Protocol "Cannot encode JMAP sync token" when a text is not UTF-8.
std::expected<std::string, wire::ProviderError> encode_token(const Token& token);
std::expected<Token, contracts::json::Error> decode_token(std::string_view text);

// Where a paged step of one folder's synchronisation goes on: the step's scope as in its token;
// for a listing (no `since`) the Email state read before it, the query state of its first page,
// how many messages the earlier pages named and the last of them; for changes, the Email state
// the step began from (`since`) and the one it has reached (`email`).
struct PageCursor {
    std::uint8_t version = kTokenVersion;
    std::string account{};
    std::string folder{};
    contracts::model::SyncWindow window = contracts::model::SyncWindow::all();
    std::optional<contracts::model::Timestamp> after{};
    std::optional<contracts::model::Timestamp> cutoff{};
    std::optional<std::string> since{};
    std::string email{};
    std::string query{};
    std::uint64_t position = 0;
    std::string anchor{};

    friend bool operator==(const PageCursor&, const PageCursor&) = default;
};

// Protocol "Cannot encode JMAP sync token" when a text is not UTF-8.
std::expected<std::string, wire::ProviderError> encode_cursor(const PageCursor& cursor);
std::expected<PageCursor, contracts::json::Error> decode_cursor(std::string_view text);

}  // namespace quillmere::jmap::sync

namespace quillmere::jmap::calendar_sync {

inline constexpr std::uint8_t kTokenVersion = 2;

// Where the synchronisation of one calendar stands: its period, state and the ids seen.
struct Token {
    std::uint8_t version = kTokenVersion;
    std::string account;
    std::string calendar;
    contracts::model::Timestamp from;
    contracts::model::Timestamp to;
    std::string state;
    std::set<std::string> ids;

    friend bool operator==(const Token&, const Token&) = default;
};

// Protocol "Cannot encode calendar checkpoint" when a text is not UTF-8.
std::expected<std::string, wire::ProviderError> encode_token(const Token& token);
std::expected<Token, contracts::json::Error> decode_token(std::string_view text);

}  // namespace quillmere::jmap::calendar_sync
