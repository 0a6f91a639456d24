#include <gmime/gmime.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <vector>

#include "quillmere/contracts/json/reader.hpp"
#include "quillmere/contracts/json/writer.hpp"
#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/contracts/support/utf8.hpp"
#include "quillmere/imap/pop3_inventory.hpp"
#include "quillmere/mime/message.hpp"

namespace quillmere::imap::pop3 {

namespace {

constexpr std::string_view kInvalidInventory = "Invalid POP3 inventory";
constexpr std::string_view kInvalidUidlInventory = "Invalid POP3 UIDL inventory";
constexpr std::string_view kInvalidIndex = "Invalid POP3 message index";
constexpr std::string_view kInvalidSize = "Invalid POP3 message size";
constexpr std::string_view kDuplicateEntry = "Duplicate POP3 inventory entry";
constexpr std::string_view kExtraListField = "POP3 LIST line has more than a number and a size";
constexpr std::string_view kInvalidUidl = "Invalid POP3 UIDL";
constexpr std::string_view kDuplicateUidl = "Duplicate POP3 UIDL";
constexpr std::string_view kChanged = "POP3 inventory changed during retrieval";
constexpr std::string_view kTooMany = "POP3 inventory exceeds its bounded source limit";

ProviderError protocol(std::string_view text) {
    return ProviderError::protocol(text);
}

// Byte length of the white-space character at `i` (ASCII and Unicode White_Space), or 0.
std::size_t white_space_at(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
        return 1;
    }
    if (c < 0x80) {
        return 0;
    }
    const auto seq = contracts::support::decode_utf8_at(text, i);
    if (!seq) {
        return 0;
    }
    const char32_t cp = seq->code_point;
    const bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
                       cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
    return space ? seq->length : 0;
}

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        if (const std::size_t w = white_space_at(line, i); w != 0) {
            i += w;
            continue;
        }
        const std::size_t start = i;
        while (i < line.size() && white_space_at(line, i) == 0) {
            ++i;
        }
        fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// Lines split at line feeds, a CR before each removed; a last line without a line feed counts.
std::vector<std::string_view> lines_of(std::string_view body) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < body.size()) {
        const std::size_t newline = body.find('\n', start);
        const bool ended = newline != std::string_view::npos;
        std::string_view line = body.substr(start, (ended ? newline : body.size()) - start);
        if (ended && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        start = ended ? newline + 1 : body.size();
    }
    return lines;
}

// Digits only, one leading plus sign tolerated.
template <class T>
std::optional<T> decimal(std::string_view field) {
    if (!field.empty() && field.front() == '+') {
        field.remove_prefix(1);
    }
    if (field.empty()) {
        return std::nullopt;
    }
    for (char c : field) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    T value{};
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc() || end != field.data() + field.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::uint32_t> message_number(const std::vector<std::string_view>& fields) {
    if (fields.empty()) {
        return std::nullopt;
    }
    const auto n = decimal<std::uint32_t>(fields[0]);
    if (!n || *n == 0) {
        return std::nullopt;
    }
    return n;
}

bool valid_uid(std::string_view uid) {
    if (uid.empty() || uid.size() > kMaxUidLength) {
        return false;
    }
    for (char c : uid) {
        if (c < 0x21 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

std::string as_text(const contracts::support::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

contracts::model::Timestamp now_utc() {
    return std::chrono::time_point_cast<contracts::json::UtcNanoseconds>(
        std::chrono::system_clock::now());
}

using contracts::support::ascii_lower;

std::string_view trim(std::string_view text) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// A numeric zone of 24 hours or more ("+2400"), which GMime would read as UTC.
bool has_day_long_zone(std::string_view text) {
    for (std::size_t i = 0; i + 5 <= text.size(); ++i) {
        const bool starts_token = i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t';
        const bool ends_token =
            i + 5 == text.size() || text[i + 5] == ' ' || text[i + 5] == '\t' || text[i + 5] == '(';
        if (!starts_token || !ends_token || (text[i] != '+' && text[i] != '-')) {
            continue;
        }
        const auto digits = text.substr(i + 1, 4);
        if (std::all_of(digits.begin(), digits.end(),
                        [](char c) { return c >= '0' && c <= '9'; }) &&
            (digits[0] - '0') * 10 + (digits[1] - '0') >= 24) {
            return true;
        }
    }
    return false;
}

// RFC 2822 date-time (obsolete forms included) through GMime, zone under 24 hours.
std::optional<contracts::model::Timestamp> rfc2822_date(std::string_view text) {
    if (has_day_long_zone(text)) {
        return std::nullopt;
    }
    const std::string owned(text);
    GDateTime* date = g_mime_utils_header_decode_date(owned.c_str());
    if (date == nullptr) {
        return std::nullopt;
    }
    const GTimeSpan offset = g_date_time_get_utc_offset(date);
    const gint64 seconds = g_date_time_to_unix(date);
    const gint micro = g_date_time_get_microsecond(date);
    g_date_time_unref(date);
    if (offset >= G_TIME_SPAN_DAY || offset <= -G_TIME_SPAN_DAY) {
        return std::nullopt;
    }
    return contracts::model::Timestamp(std::chrono::seconds(seconds)) +
           std::chrono::microseconds(micro);
}

}  // namespace

Result<Inventory> parse_inventory(std::string_view uidl_body, std::string_view list_body) {
    if (!contracts::support::valid_utf8(list_body)) {
        return std::unexpected(protocol(kInvalidInventory));
    }
    std::map<std::uint32_t, std::uint64_t> sizes;
    for (std::string_view line : lines_of(list_body)) {
        const auto fields = fields_of(line);
        const auto number = message_number(fields);
        if (!number) {
            return std::unexpected(protocol(kInvalidIndex));
        }
        const auto size = fields.size() >= 2 ? decimal<std::uint64_t>(fields[1]) : std::nullopt;
        if (!size) {
            return std::unexpected(protocol(kInvalidSize));
        }
        if (fields.size() > 2) {
            return std::unexpected(protocol(kExtraListField));
        }
        if (!sizes.emplace(*number, *size).second) {
            return std::unexpected(protocol(kDuplicateEntry));
        }
    }
    if (!contracts::support::valid_utf8(uidl_body)) {
        return std::unexpected(protocol(kInvalidUidlInventory));
    }
    Inventory inventory;
    std::set<std::uint32_t> numbers_seen;
    for (std::string_view line : lines_of(uidl_body)) {
        const auto fields = fields_of(line);
        const auto number = message_number(fields);
        if (!number) {
            return std::unexpected(protocol(kInvalidIndex));
        }
        // A third field is a unique id with white space in it, which no valid one holds.
        if (fields.size() != 2 || !valid_uid(fields[1])) {
            return std::unexpected(protocol(kInvalidUidl));
        }
        const auto listed = sizes.find(*number);
        if (listed == sizes.end()) {
            return std::unexpected(protocol(kChanged));
        }
        const std::string uid(fields[1]);
        if (inventory.contains(uid) || !numbers_seen.insert(*number).second) {
            return std::unexpected(protocol(kDuplicateUidl));
        }
        if (inventory.size() >= kMaxInventoryEntries) {
            return std::unexpected(protocol(kTooMany));
        }
        inventory.emplace(uid, InventoryEntry{*number, listed->second});
    }
    if (inventory.size() != sizes.size()) {
        return std::unexpected(protocol(kChanged));
    }
    return inventory;
}

runtime::Task<Result<Inventory>> read_inventory(Pop3Session& session) {
    auto uidl = co_await multiline_command(session, "UIDL", kListingLimit);
    if (!uidl) {
        co_return std::unexpected(uidl.error());
    }
    auto list = co_await multiline_command(session, "LIST", kListingLimit);
    if (!list) {
        co_return std::unexpected(list.error());
    }
    co_return parse_inventory(as_text(*uidl), as_text(*list));
}

std::string encode_uidl_list(std::span<const std::string> uids) {
    contracts::json::Writer writer;
    writer.begin_array();
    for (const auto& uid : uids) {
        writer.string(uid);
    }
    writer.end_array();
    return writer.take();
}

Result<std::string> inventory_signature(const Inventory& inventory) {
    std::vector<std::string> uids;
    uids.reserve(inventory.size());
    for (const auto& [uid, entry] : inventory) {
        uids.push_back(uid);
    }
    return contracts::support::hex_encode_digest(
        contracts::support::sha256(encode_uidl_list(uids)));
}

std::string encode_cursor(std::string_view folder, std::string_view signature,
                          std::string_view uid) {
    contracts::json::Writer writer;
    writer.begin_array();
    writer.string(folder);
    writer.string(signature);
    writer.string(uid);
    writer.end_array();
    return writer.take();
}

std::optional<std::array<std::string, 3>> parse_cursor(std::string_view text) {
    contracts::json::Reader reader(text);
    if (!reader.begin_array()) {
        return std::nullopt;
    }
    std::array<std::string, 3> parts;
    for (auto& part : parts) {
        auto more = reader.next_element();
        if (!more || !*more) {
            return std::nullopt;
        }
        auto value = reader.read_string();
        if (!value) {
            return std::nullopt;
        }
        part = std::move(*value);
    }
    if (!reader.end_array() || !reader.finish()) {
        return std::nullopt;
    }
    return parts;
}

std::optional<contracts::model::Timestamp> received_date_from_headers(std::string_view header) {
    std::vector<std::string_view> lines = lines_of(header);
    lines.emplace_back();
    std::string current;
    bool have_current = false;
    for (std::string_view line : lines) {
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            current += ' ';
            current += trim(line);
            continue;
        }
        if (have_current) {
            const std::string lower = ascii_lower(current);
            if (lower.size() >= 9 && lower.starts_with("received:")) {
                const auto semicolon = current.rfind(';');
                if (semicolon != std::string::npos) {
                    if (auto date =
                            rfc2822_date(trim(std::string_view(current).substr(semicolon + 1)))) {
                        return date;
                    }
                }
            }
        }
        current.assign(line);
        have_current = true;
    }
    return std::nullopt;
}

contracts::model::Timestamp message_date(std::optional<std::string_view> header_text,
                                         std::optional<contracts::model::Timestamp> sent_at,
                                         contracts::model::Timestamp now) {
    if (header_text) {
        if (auto received = received_date_from_headers(*header_text)) {
            return *received;
        }
    }
    return sent_at.value_or(now);
}

bool tells_arrival(std::optional<std::string_view> header_text,
                   std::optional<contracts::model::Timestamp> sent_at) {
    return sent_at || (header_text && received_date_from_headers(*header_text));
}

runtime::Task<Result<contracts::provider::MessageHeader>> fetch_header_summary(
    Pop3Session& session, contracts::identity::LocalId account, std::string uid,
    InventoryEntry entry) {
    auto top = co_await multiline_command(session, "TOP " + std::to_string(entry.number) + " 0",
                                          kHeaderLimit);
    if (!top) {
        co_return std::unexpected(top.error());
    }
    contracts::support::Bytes bytes = std::move(*top);
    bytes.push_back('\r');
    bytes.push_back('\n');
    const auto now = now_utc();
    contracts::model::MessageMeta meta;
    meta.received_at = now;
    auto summary = mime::parse_message(bytes, {account, std::string(kInbox), std::nullopt}, meta);
    if (!summary) {
        co_return std::unexpected(summary.error());
    }
    contracts::provider::MessageHeader header = std::move(summary->header);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const bool utf8 = contracts::support::valid_utf8(text);
    const auto header_text = utf8 ? std::optional<std::string_view>(text) : std::nullopt;
    header.received_at = message_date(header_text, header.sent_at, now);
    header.arrival_known = tells_arrival(header_text, header.sent_at);
    header.remote = {account, std::move(uid), std::nullopt};
    header.size = entry.size;
    co_return header;
}

}  // namespace quillmere::imap::pop3
