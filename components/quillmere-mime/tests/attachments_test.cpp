/*
 * Runs extract_part and list_attachments over one small multipart message built by sample(). The
 * first turns a textual part id into that part's bytes, the second turns a list of ids and a byte
 * limit into names, types, content ids and bytes. Failures come back as ProviderError values, and
 * the cases compare the whole error, so a changed kind or message text breaks them.
 */
#include "quillmere/mime/attachments.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace quillmere::mime {
namespace {

using test_support::bytes;
using test_support::crlf;
using test_support::fixture;

// Part 1 text body, 2 a 1000-byte attachment without any file name, 3 a 1-byte one.
std::string sample() {
    // The line break in front of a boundary belongs to the boundary, so the second part is exactly
    // 1000 bytes and the third exactly 1. The limit cases below depend on these sizes.
    return crlf(
        "From: a@example.test\nContent-Type: multipart/mixed; boundary=s\n\n--s\n"
        "Content-Type: text/plain\n\nbody\n--s\nContent-Type: application/octet-stream\n\n" +
        std::string(1000, 'x') +
        "\n--s\nContent-Type: text/csv\nContent-Disposition: attachment; filename=c.csv\n"
        "Content-ID: <c@x>\n\nz\n--s--\n");
}

TEST(MimeExtract, PartIdentifiers) {
    const std::string raw = sample();
    struct Case {
        std::string id;
        bool found;
    };
    // A single plus and leading zeros still name part 2; blanks, a minus, a second plus or a
    // fraction name nothing. 0 is the container, 1 the text body and 4 is past the end. The last
    // two are 2^64 - 1 and 2^64, so an overflowing id must be not found and must not wrap round to
    // a real part.
    const Case cases[] = {
        {"2", true},
        {"+2", true},
        {"002", true},
        {"0", false},
        {"1", false},
        {"4", false},
        {"", false},
        {"+", false},
        {"-", false},
        {"-1", false},
        {"1.0", false},
        {" 2", false},
        {"2 ", false},
        {"++2", false},
        {"18446744073709551615", false},
        {"18446744073709551616", false},
    };
    for (const Case& c : cases) {
        const auto part = extract_part(bytes(raw), c.id);
        EXPECT_EQ(part.has_value(), c.found) << c.id;
        if (!part) {
            EXPECT_EQ(part.error(), ProviderError::not_found()) << c.id;
        }
    }
    EXPECT_EQ(extract_part(bytes(raw), "2").value()->size(), 1000u);
    // Bytes that do not parse are a protocol error, kept apart from an id that names no part.
    EXPECT_EQ(extract_part(bytes(std::string("not mail")), "2").error(),
              ProviderError::protocol("Invalid MIME"));
}

TEST(MimeList, LimitsAndReferences) {
    const std::string raw = sample();
    struct Case {
        std::string name;
        std::vector<std::string> ids;
        std::uint64_t limit;
        std::optional<ProviderError> error;
    };
    // Parts 2 and 3 add up to 1001 bytes, so a limit of 1000 takes part 2 alone and refuses the
    // pair. 2 and +2 differ as text but name one part, so duplicates have to be compared by part.
    const Case cases[] = {
        {"limit reached exactly", {"2"}, 1000, std::nullopt},
        {"limit passed", {"2", "3"}, 1000, ProviderError::too_large(1000)},
        {"limit capped", {"2", "3"}, 209715200, std::nullopt},
        {"duplicate", {"2", "+2"}, 5000, ProviderError::protocol("Duplicate attachment reference")},
        {"not a number", {"x"}, 5000, ProviderError::not_found()},
    };
    for (const Case& c : cases) {
        const auto listed = list_attachments(bytes(raw), c.ids, c.limit);
        if (c.error) {
            ASSERT_FALSE(listed) << c.name;
            EXPECT_EQ(listed.error(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(listed) << c.name;
            EXPECT_EQ(listed->size(), c.ids.size()) << c.name;
        }
    }
    // Asked for as 3, 2: the result follows the order of the request, not that of the message.
    const auto both = list_attachments(bytes(raw), std::vector<std::string>{"3", "2"}, 5000);
    ASSERT_TRUE(both);
    EXPECT_EQ((*both)[0], (AttachmentContent{"c.csv", "text/csv", "c@x", {'z'}}));
    // No name at all: "attachment" here, no file name in the summary.
    EXPECT_EQ((*both)[1].filename, "attachment");
    EXPECT_EQ((*both)[1].mime_type, "application/octet-stream");
}

TEST(MimeList, AtMost256Identifiers) {
    std::vector<std::string> ids;
    // Ids 10 to 265 are distinct, so the duplicate check cannot answer first.
    for (int i = 0; i < 256; ++i)
        ids.push_back(std::to_string(i + 10));
    // 256 are examined (the first names no part) ...
    EXPECT_EQ(list_attachments(bytes(sample()), ids, 5000).error(), ProviderError::not_found());
    // ... 257 are refused before the bytes are even parsed.
    ids.push_back("2");
    EXPECT_EQ(list_attachments(bytes(std::string("not mail")), ids, 5000).error(),
              ProviderError::protocol("Too many attachments"));
    // An empty list does not skip parsing, so bad bytes are still reported.
    EXPECT_EQ(list_attachments(bytes(std::string("not mail")), {}, 5000).error(),
              ProviderError::protocol("Invalid MIME"));
}

}  // namespace
}  // namespace quillmere::mime
