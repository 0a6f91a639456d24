/*
 * Pins the exact JSON text that the mail array writers put into a string for addresses, plain
 * strings and attachment metadata. Whole outputs are compared, so member order, null for absent
 * values and escaping cannot change unnoticed.
 */
#include "quillmere/contracts/model/mail_codecs.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quillmere::contracts::model;

TEST(MailCodecs, AddressNameIsNullWhenAbsent) {
    const std::vector<Address> list{{std::nullopt, "a@x.test"}, {"B \"b\"", "b@x.test"}};
    std::string out;
    write_address_array(out, list);
    EXPECT_EQ(out, R"([{"name":null,"email":"a@x.test"},{"name":"B \"b\"","email":"b@x.test"}])");
}

TEST(MailCodecs, StringArrays) {
    struct Case {
        std::vector<std::string> values;
        std::string json;
    };
    // No values give an empty array, not null. Inner quotes gain a backslash, while the two UTF-8
    // bytes of the accented letter pass through unescaped.
    const Case cases[] = {
        {{}, "[]"},
        {{"$label", "say \"hi\""}, R"(["$label","say \"hi\""])"},
        {{"caf\xc3\xa9"}, "[\"caf\xc3\xa9\"]"},
    };
    for (const auto& c : cases) {
        std::string out;
        write_string_array(out, c.values);
        EXPECT_EQ(out, c.json);
    }
}

TEST(MailCodecs, AttachmentMembersInOrderWithDigestAsNumbers) {
    // The braces zero all bytes, so the two marked ends show that the digest keeps its order.
    quillmere::contracts::support::Digest digest{};
    digest[0] = 255;
    digest[31] = 7;
    const std::vector<AttachmentMeta> list{
        {"2", "a.pdf", "application/pdf", 1000, "<c@x>", digest},
        {"3", std::nullopt, "text/plain", 0, std::nullopt, std::nullopt},
    };
    std::string out;
    write_attachment_array(out, list);
    // Builds the 32 expected numbers: 255, then thirty zeros for i = 1 to 30, then 7.
    std::string digits = "255";
    for (int i = 1; i < 31; ++i)
        digits += ",0";
    digits += ",7";
    EXPECT_EQ(out,
              "[{\"part_id\":\"2\",\"filename\":\"a.pdf\",\"mime_type\":\"application/pdf\","
              "\"size\":1000,\"content_id\":\"<c@x>\",\"blob_ref\":[" +
                  digits +
                  "]},{\"part_id\":\"3\",\"filename\":null,\"mime_type\":\"text/plain\","
                  "\"size\":0,\"content_id\":null,\"blob_ref\":null}]");
}

}  // namespace
