/*
 * Checks that the ASCII helpers change or ignore case for A-Z and a-z only and leave other bytes
 * alone, in comparison, conversion, prefix and substring search.
 */
#include "quillmere/contracts/support/ascii.hpp"

#include <gtest/gtest.h>

namespace quillmere::contracts::support {
namespace {

TEST(Ascii, ComparesIgnoringOnlyAsciiLetterCase) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    // The pairs @ and `, and [ and {, differ by 0x20 just as upper and lower case letters do, so
    // flipping that bit without a range check would match them. The last case gives its length,
    // because a view made from the bare literal would end at the NUL.
    const Case cases[] = {
        {"", "", true},
        {"Content-Type", "content-TYPE", true},
        {"Basic", "basic", true},
        {"Basic", "Basi", false},
        {"Basic", "Basic ", false},
        {"@[", "`{", false},              // the bytes around A-Z and a-z are not letters
        {"\xC3\x84", "\xC3\xA4", false},  // UTF-8 letters keep their case
        {"\xC4", "\xE4", false},          // Latin-1 letters too
        {"\xC3\xA4X", "\xC3\xA4x", true},
        {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
    };
    for (const auto& c : cases) {
        // Checked in both orders, since the result must not depend on which side comes first.
        EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

TEST(Ascii, LowersAndUppersLettersOnly) {
    EXPECT_EQ(ascii_lower("MiXeD-Case_09 @[`{"), "mixed-case_09 @[`{");
    EXPECT_EQ(ascii_upper("MiXeD-Case_09 @[`{"), "MIXED-CASE_09 @[`{");
    EXPECT_EQ(ascii_lower("\xC3\x84\xC4Z"), "\xC3\x84\xC4z");
    EXPECT_EQ(ascii_upper("\xC3\xA4\xE4z"), "\xC3\xA4\xE4Z");
    EXPECT_EQ(ascii_lower('Q'), 'q');
    // Where char is signed this value is negative, and it must still come back unchanged.
    EXPECT_EQ(ascii_lower('\xC4'), '\xC4');
}

TEST(Ascii, PrefixAndContainment) {
    EXPECT_TRUE(ascii_istarts_with("TYPE=work", "type="));
    // An empty prefix matches, while a prefix longer than the text does not.
    EXPECT_TRUE(ascii_istarts_with("anything", ""));
    EXPECT_FALSE(ascii_istarts_with("TYP", "type"));
    EXPECT_FALSE(ascii_istarts_with("xTYPE", "type"));
    EXPECT_TRUE(ascii_icontains("Maximum UPLOAD size", "upload"));
    EXPECT_TRUE(ascii_icontains("upload", "UPLOAD"));
    EXPECT_TRUE(ascii_icontains("x", ""));
    EXPECT_FALSE(ascii_icontains("uploa", "upload"));
    EXPECT_FALSE(ascii_icontains("up load", "upload"));
}

}  // namespace
}  // namespace quillmere::contracts::support
