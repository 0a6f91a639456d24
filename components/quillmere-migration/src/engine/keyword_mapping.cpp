#include "quillmere/migration/engine/keyword_mapping.hpp"

#include <algorithm>
#include <array>

namespace quillmere::migration::engine {

namespace {

constexpr std::size_t kMaxKeyword = 255;

// The destination's keywords for its flags, compared without regard to ASCII letter case; a
// label named like one would set or clear that flag there.
constexpr std::array<std::string_view, 7> kFlagKeywords = {
    "$seen", "$flagged", "$answered", "$forwarded", "$draft", "$qm_deleted", "$junk"};

bool outside_keyword(unsigned char c) {
    if (c < 0x21 || c > 0x7E)
        return true;
    switch (c) {
        case '(':
        case ')':
        case '{':
        case ']':
        case '%':
        case '*':
        case '"':
        case '\\':
            return true;
        default:
            return false;
    }
}

bool flag_keyword(std::string_view name) {
    return std::ranges::any_of(kFlagKeywords, [&](std::string_view flag) {
        return std::ranges::equal(name, flag, [](char a, char b) {
            return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        });
    });
}

bool kept_as_is(std::string_view name) {
    return !name.empty() && name.size() <= kMaxKeyword &&
           std::ranges::none_of(name, [](char c) { return outside_keyword(c); }) &&
           !flag_keyword(name);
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
        const auto c = static_cast<unsigned char>(name[i]);
        if (outside_keyword(c) || c == '&' || (flag && i == 0)) {
            mapped += '&';
            mapped += kHex[c >> 4];
            mapped += kHex[c & 0x0F];
        } else {
            mapped += static_cast<char>(c);
        }
    }
    if (mapped.empty() || mapped.size() > kMaxKeyword)
        return std::nullopt;
    return mapped;
}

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
