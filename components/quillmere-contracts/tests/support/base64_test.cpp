/*
 * Checks Base64 encoding and decoding against tables of fixed texts. A Base64Form picks the
 * alphabet, the padding rule and whether white space is skipped, and the same form steers both
 * directions. The first test runs bytes to text and back, the second feeds the decoder texts it
 * must refuse, and the third turns on skipping. Refusal shows as nullopt, which is distinct from
 * an empty result.
 */
#include "quillmere/contracts/support/base64.hpp"

#include <gtest/gtest.h>

namespace quillmere::contracts::support {
namespace {

constexpr Base64Form kPadded{};
constexpr Base64Form kUnpadded{Base64Alphabet::Standard, Base64Padding::Forbidden};
constexpr Base64Form kUrl{Base64Alphabet::Url, Base64Padding::Forbidden};

TEST(Base64, EncodesInBothAlphabetsWithAndWithoutPadding) {
    struct Case {
        std::string_view bytes;
        std::string_view padded;
        std::string_view url;
    };
    // The \xFB\xFF\xBF row splits into the six-bit values 62, 63, 62, 63, the two digits on which
    // the alphabets differ. The row of NUL bytes needs an explicit length, since a plain literal
    // would end at the first NUL.
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"user:p\xC3\xA4ss", "dXNlcjpww6Rzcw==", "dXNlcjpww6Rzcw"},
        {"\xFB\xFF\xBF", "+/+/", "-_-_"},
        {std::string_view("\0\0\0", 3), "AAAA", "AAAA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.padded) << c.bytes;
        EXPECT_EQ(base64_encode(c.bytes, kUrl), c.url) << c.bytes;
        EXPECT_EQ(base64_decode_text(c.padded), c.bytes) << c.padded;
        EXPECT_EQ(base64_decode_text(c.url, kUrl), c.bytes) << c.url;
    }
    // The byte overloads get a check of their own: 00 FF 10 regroups to 0, 15, 60, 16, which is
    // "AP8Q".
    const Bytes raw{0x00, 0xFF, 0x10};
    EXPECT_EQ(base64_encode(raw), "AP8Q");
    EXPECT_EQ(base64_decode("AP8Q"), raw);
}

TEST(Base64, DecodingAcceptsOnlyWhatTheFormAllows) {
    struct Case {
        std::string_view text;
        Base64Form form;
        std::optional<std::string_view> bytes;
    };
    // Zg and Zh both start with the bits of "f". The four bits left over are 0000 for g and 0001
    // for h, so Zh is refused with or without padding.
    const Case cases[] = {
        {"Zm8=", kPadded, "fo"},
        {"Zm8", kPadded, std::nullopt},    // padding missing
        {"Zm8==", kPadded, std::nullopt},  // one "=" too many
        {"Zg=", kPadded, std::nullopt},
        {"Z===", kPadded, std::nullopt},  // a lone character
        {"Zm=8", kPadded, std::nullopt},  // a digit after padding
        {"Zm8=Zm8=", kPadded, std::nullopt},
        {"Zh==", kPadded, std::nullopt},  // bits set after the last byte
        {"Zm9*", kPadded, std::nullopt},
        {"Zm9v-_", kPadded, std::nullopt},  // the other alphabet
        {"Zm8", kUnpadded, "fo"},
        {"Zm8=", kUnpadded, std::nullopt},
        {"Z", kUnpadded, std::nullopt},
        {"Zg", kUnpadded, "f"},
        {"", kUnpadded, ""},
        {"Zh", kUnpadded, std::nullopt},
        {"-_-_", kUrl, "\xFB\xFF\xBF"},
        {"+/+/", kUrl, std::nullopt},
        {"Zm9v\r\nYg==", kPadded, std::nullopt},  // line breaks only where asked for
        {"Zm9v Yg==", kPadded, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto decoded = base64_decode_text(c.text, c.form);
        if (c.bytes)
            EXPECT_EQ(decoded, std::string(*c.bytes)) << c.text;
        else
            EXPECT_EQ(decoded, std::nullopt) << c.text;
    }
}

TEST(Base64, WhiteSpaceIsPassedOverWhenAsked) {
    const Base64Form lines{Base64Alphabet::Standard, Base64Padding::Required, true};
    EXPECT_EQ(base64_decode_text("Zm9v\r\nYmFy\r\n", lines), "foobar");
    // Skipping reaches even between the two padding signs.
    EXPECT_EQ(base64_decode_text(" Zm9v\tYg= =\f", lines), "foob");
    EXPECT_EQ(base64_decode_text("\r\n", lines), "");
    // Passing over white space does not relax the padding rule: the last group still lacks its
    // "==".
    EXPECT_EQ(base64_decode_text("Zm9v\r\nYg", lines), std::nullopt);
    EXPECT_EQ(base64_decode_text("Zm9v\vYg==", lines), std::nullopt);  // not a skipped space
}

}  // namespace
}  // namespace quillmere::contracts::support
