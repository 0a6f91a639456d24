// Source labels and categories as destination mail keywords.
#include "quillmere/migration/engine/keyword_mapping.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillmere::migration::testing {
namespace {

// Reads each "&XX" back as its byte.
std::string decoded(std::string_view mapped) {
    std::string out;
    for (std::size_t i = 0; i < mapped.size(); ++i) {
        // Needs two characters after the ampersand. One nearer to the end is copied as it stands,
        // which keeps substr and stoi from reading a cut-off escape.
        if (mapped[i] == '&' && i + 2 < mapped.size()) {
            // One escape gives one byte, not one character: &C3&A9 becomes the two UTF-8 bytes of
            // é.
            out += static_cast<char>(std::stoi(std::string(mapped.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += mapped[i];
        }
    }
    return out;
}

TEST(KeywordMapping, EveryNameBecomesAKeywordOrIsLeftOut) {
    struct Case {
        std::string name;
        std::optional<std::string> mapped;
    };
    const std::string long_name(300, 'x');
    // 255 bytes is the longest keyword accepted. The limit applies to the mapped form, so 253
    // letters and a space, which map to 256 bytes, are left out.
    const std::string at_limit(255, 'k');
    const std::vector<Case> cases = {
        {"Travel", "Travel"},  // mixed case stays; the destination ignores letter case
        {"Quillmere/Answered", "Quillmere/Answered"},
        {"[x}", "[x}"},
        {at_limit, at_limit},
        {"Travel plans", "Travel&20plans"},
        {"Red category", "Red&20category"},
        {"Privé", "Priv&C3&A9"},
        {"(", "&28"},
        {"]", "&5D"},
        {"a&b c", "a&26b&20c"},
        {"tab\there", "tab&09here"},
        {"{%*\"\\)", "&7B&25&2A&22&5C&29"},
        {"$Seen", "&24Seen"},
        {"$Junk", "&24Junk"},
        {"$Forwarded", "&24Forwarded"},
        {"$qm_deleted", "&24qm_deleted"},
        {"$Work", "$Work"},  // not a flag's keyword
        {long_name, std::nullopt},
        {std::string(252, 'k') + " ", std::string(252, 'k') + "&20"},  // 255 bytes mapped
        {std::string(253, 'k') + " ", std::nullopt},                   // 256 bytes mapped
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 40));
        auto mapped = engine::destination_keyword(c.name);
        EXPECT_EQ(mapped, c.mapped);
        if (!mapped)
            continue;
        // Decoding must give the name back, so two different names cannot end up as the same
        // keyword.
        EXPECT_EQ(decoded(*mapped), c.name);
        // An ampersand that already starts an escape has to stay as it is; otherwise a&26b would
        // become a&2626b on a second pass.
        EXPECT_EQ(engine::destination_keyword(*mapped), mapped) << "mapping twice changes it";
    }
}

TEST(KeywordMapping, ListKeepsOrderAndNamesWhatIsLeftOut) {
    const std::string long_name(300, 'x');
    auto mapped = engine::destination_keywords({"b", "Red category", long_name, "b", "$Junk"});
    // The repeated b stays in both places, as the list is mapped name by name without removing
    // duplicates.
    EXPECT_EQ(mapped.keywords, (std::vector<std::string>{"b", "Red&20category", "b", "&24Junk"}));
    EXPECT_EQ(mapped.left_out, std::vector<std::string>{long_name});
}

}  // namespace
}  // namespace quillmere::migration::testing
