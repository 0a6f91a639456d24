/*
 * Turns message positions and folder inventory figures into compact JSON text and reads that text
 * back. A message reference is an array of folder, uidvalidity and uid; an inventory record is an
 * object with four members. The writers do not check values, while the readers are strict and
 * refuse zero identifiers and folder names that are empty or hold control characters. Text made
 * from such values is therefore written without complaint but does not read back. The remaining
 * helpers build lists of references or of decimal uids from containers.
 */
#include "quillmere/imap/message_ref.hpp"

#include <algorithm>
#include <array>

#include "quillmere/contracts/json/reader.hpp"
#include "quillmere/contracts/json/writer.hpp"
#include "text/text_rules.hpp"

namespace quillmere::imap::mail {

namespace {
constexpr std::string_view kInvalidReference = "Invalid IMAP message reference";
}

// Folder "INBOX" with uidvalidity 7 and uid 42 gives ["INBOX",7,42]. Only the folder goes through
// JSON string escaping, as decimal digits need none.
std::string encode_message_reference(std::string_view folder, std::uint32_t uidvalidity,
                                     std::uint32_t uid) {
    std::string out = "[";
    contracts::json::append_string(out, folder);
    out += ',';
    out += std::to_string(uidvalidity);
    out += ',';
    out += std::to_string(uid);
    out += ']';
    return out;
}

// Checks shape and number ranges only; the rules on the values themselves are left to
// decode_message_reference.
std::expected<std::tuple<std::string, std::uint32_t, std::uint32_t>, contracts::json::Error>
parse_reference_triple(std::string_view text) {
    contracts::json::Reader reader(text);
    // Captures the reader by reference, so the error carries the position reached when fail is
    // called, not the one at this line.
    auto fail = [&](std::string message) {
        return std::unexpected(reader.at_current(
            contracts::json::Error{contracts::json::ErrorKind::InvalidLength, std::move(message)}));
    };
    if (auto ok = reader.begin_array(); !ok) {
        return std::unexpected(ok.error());
    }
    std::tuple<std::string, std::uint32_t, std::uint32_t> out;
    for (int index = 0; index < 3; ++index) {
        auto more = reader.next_element();
        if (!more) {
            return std::unexpected(more.error());
        }
        // A false value means the array closed early, as in ["INBOX",7].
        if (!*more) {
            return fail("invalid length, expected an array of 3 elements");
        }
        if (index == 0) {
            auto s = reader.read_string();
            if (!s) {
                return std::unexpected(s.error());
            }
            std::get<0>(out) = std::move(*s);
        } else {
            // The bound is the largest 32-bit value, so the cast below loses nothing; 4294967296
            // is an error rather than wrapping to 0.
            auto n = reader.read_unsigned(0xffffffffu, "u32");
            if (!n) {
                return std::unexpected(n.error());
            }
            (index == 1 ? std::get<1>(out) : std::get<2>(out)) = static_cast<std::uint32_t>(*n);
        }
    }
    // Asks for a fourth element and needs the answer to be no. A read error and a surplus element
    // are different failures, hence the two branches.
    if (auto more = reader.next_element(); !more || *more) {
        return more ? fail("invalid length, expected an array of 3 elements")
                    : std::unexpected(more.error());
    }
    if (auto ok = reader.end_array(); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = reader.finish(); !ok) {
        return std::unexpected(ok.error());
    }
    return out;
}

// The detailed parse error is dropped: bad JSON and bad values both give the same fixed protocol
// error.
Result<ImapMessageRef> decode_message_reference(std::string_view text) {
    auto triple = parse_reference_triple(text);
    if (!triple) {
        return std::unexpected(ProviderError::protocol(kInvalidReference));
    }
    auto& [folder, uidvalidity, uid] = *triple;
    // IMAP does not use 0 for a UIDVALIDITY or a UID, so a zero cannot point at a message.
    if (folder.empty() || uidvalidity == 0 || uid == 0 || text::has_control(folder)) {
        return std::unexpected(ProviderError::protocol(kInvalidReference));
    }
    return ImapMessageRef{std::move(folder), uidvalidity, uid};
}

std::string encode_inventory_changes(const InventoryChanges& changes) {
    std::string out = "{\"folder\":";
    contracts::json::append_string(out, changes.folder);
    out += ",\"uidvalidity\":" + std::to_string(changes.uidvalidity);
    out += ",\"uidnext\":" + std::to_string(changes.uidnext);
    out += ",\"messages\":" + std::to_string(changes.messages) + "}";
    return out;
}

// Members may come in any order, but all four must be present exactly once and no others are
// accepted. Any failure gives nullopt, without a reason.
std::optional<InventoryChanges> parse_inventory_changes(std::string_view text) {
    contracts::json::Reader reader(text);
    // The first byte must be the brace itself, so text with leading white space is refused before
    // the reader is used.
    if (!text.starts_with('{') || !reader.begin_object())
        return std::nullopt;
    InventoryChanges out;
    std::array<bool, 4> seen{};
    constexpr std::array<std::string_view, 4> kMembers = {"folder", "uidvalidity", "uidnext",
                                                          "messages"};
    for (;;) {
        auto key = reader.next_key();
        if (!key)
            return std::nullopt;
        if (!*key)
            break;
        if (!reader.colon())
            return std::nullopt;
        const auto at = std::find(kMembers.begin(), kMembers.end(), **key);
        const auto index = static_cast<std::size_t>(at - kMembers.begin());
        // For an unknown key the index is 4, one past the end of seen. The end test has to stay
        // first so that seen[4] is not read.
        if (at == kMembers.end() || seen[index])
            return std::nullopt;
        seen[index] = true;
        if (index == 0) {
            auto folder = reader.read_string();
            if (!folder || folder->empty() || text::has_control(*folder))
                return std::nullopt;
            out.folder = std::move(*folder);
            continue;
        }
        auto n = reader.read_unsigned(0xffffffffu, "u32");
        if (!n)
            return std::nullopt;
        const auto value = static_cast<std::uint32_t>(*n);
        (index == 1 ? out.uidvalidity : index == 2 ? out.uidnext : out.messages) = value;
    }
    // A messages count of 0 is valid, since a folder can be empty; uidvalidity and uidnext have to
    // be nonzero.
    if (!reader.end_object() || !reader.finish() ||
        std::find(seen.begin(), seen.end(), false) != seen.end() || out.uidvalidity == 0 ||
        out.uidnext == 0)
        return std::nullopt;
    return out;
}

// Covers the half-open range from first to last, in the set's ascending order. Both iterators must
// belong to the same set, with last reachable from first.
std::vector<std::string> collect_message_references(std::string_view folder,
                                                    std::uint32_t uidvalidity,
                                                    std::set<std::uint32_t>::const_iterator first,
                                                    std::set<std::uint32_t>::const_iterator last) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(std::distance(first, last)));
    for (; first != last; ++first) {
        out.push_back(encode_message_reference(folder, uidvalidity, *first));
    }
    return out;
}

std::vector<std::string> references_for_uid_set(std::string_view folder, std::uint32_t uidvalidity,
                                                const std::set<std::uint32_t>& uids) {
    return collect_message_references(folder, uidvalidity, uids.begin(), uids.end());
}

std::vector<std::string> uids_to_strings(const std::vector<std::uint32_t>& uids) {
    std::vector<std::string> out;
    out.reserve(uids.size());
    for (std::uint32_t uid : uids) {
        out.push_back(std::to_string(uid));
    }
    return out;
}

// The order of the result is unspecified, as it follows the hash set; a caller that needs
// ascending uids has to sort.
std::vector<std::uint32_t> uid_hash_set_to_vec(const std::unordered_set<std::uint32_t>& uids) {
    return {uids.begin(), uids.end()};
}

}  // namespace quillmere::imap::mail
