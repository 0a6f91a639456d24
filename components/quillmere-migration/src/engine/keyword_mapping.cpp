/*
 * Turns label names into keywords the destination can store. A name that is already a valid
 * keyword and matches no flag passes through unchanged; any other is rewritten byte by byte with
 * '&' and two hex digits. The list form applies this to each name and sets aside those with no
 * usable result.
 */
#include "quillmere/migration/engine/keyword_mapping.hpp"

#include <algorithm>

#include "quillmere/contracts/model/mail_keywords.hpp"
#include "quillmere/contracts/support/ascii.hpp"

namespace quillmere::migration::engine {

namespace {

using contracts::model::kFlagKeywords;
using contracts::model::kMaxMailKeywordBytes;
using contracts::model::mail_keyword_byte;

// A label named like one of the destination's flag keywords (compared without regard to ASCII
// letter case) would set or clear that flag there.
bool flag_keyword(std::string_view name) {
    return std::ranges::any_of(kFlagKeywords, [&](const contracts::model::FlagKeyword& flag) {
        return contracts::support::ascii_iequals(name, flag.keyword);
    });
}

bool kept_as_is(std::string_view name) {
    return contracts::model::is_mail_keyword(name) && !flag_keyword(name);
}

}  // namespace

std::optional<std::string> destination_keyword(std::string_view name) {
    if (kept_as_is(name))
        return std::string(name);
    constexpr std::string_view kHex = "0123456789ABCDEF";
    const bool flag = flag_keyword(name);
    std::string mapped;
    mapped.reserve(name.size() + 8);
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Unsigned, so a byte above 0x7F gives a kHex index of 0 to 15, not a negative one.
        const auto c = static_cast<unsigned char>(name[i]);
        // Escaping a flag name's first byte stops it matching the flag; '&' itself becomes "&26".
        if (!mail_keyword_byte(c) || c == '&' || (flag && i == 0)) {
            mapped += '&';
            mapped += kHex[c >> 4];
            mapped += kHex[c & 0x0F];
        } else {
            mapped += static_cast<char>(c);
        }
    }
    // Checked after escaping, which triples a byte's length; an overlong result is refused, not
    // cut.
    if (mapped.empty() || mapped.size() > kMaxMailKeywordBytes)
        return std::nullopt;
    return mapped;
}

// Both lists keep input order and duplicates; left_out holds original names.
DestinationKeywords destination_keywords(const std::vector<std::string>& names) {
    DestinationKeywords out;
    out.keywords.reserve(names.size());
    for (const auto& name : names) {
        if (auto mapped = destination_keyword(name))
            out.keywords.push_back(std::move(*mapped));
        else
            out.left_out.push_back(name);
    }
    return out;
}

}  // namespace quillmere::migration::engine
