#include "quillmere/contracts/model/mail_keywords.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmere::contracts::model {
namespace {

TEST(MailKeywordTest, SyntaxOfAKeyword) {
    struct Case {
        std::string name;
        bool keyword;
    };
    const Case cases[] = {
        {"work", true},
        {"$Forwarded", true},
        {"[x}", true},
        {"&24Junk", true},
        {"!~", true},  // the first and the last byte allowed
        {std::string(255, 'k'), true},
        {std::string(256, 'k'), false},
        {"", false},
        {"a b", false},
        {"a\tb", false},
        {"a\x7f", false},
        {"\xc3\xa4", false},  // a letter outside ASCII
        {"a(", false},
        {"a)", false},
        {"a{", false},
        {"a]", false},
        {"a%", false},
        {"a*", false},
        {"a\"", false},
        {"a\\", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_mail_keyword(c.name), c.keyword);
        if (!c.name.empty() && c.name.size() <= kMaxMailKeywordBytes) {
            // A name of the right length is a keyword exactly when each of its bytes may stand
            // in one.
            bool bytes = true;
            for (char b : c.name)
                bytes = bytes && mail_keyword_byte(static_cast<unsigned char>(b));
            EXPECT_EQ(bytes, c.keyword);
        }
    }
}

}  // namespace
}  // namespace quillmere::contracts::model
