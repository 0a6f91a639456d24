/*
 * Checks the exact bytes of outgoing EWS request text: the SOAP envelope, UTC times, escaped
 * values and the folder id that names a mailbox. Expected strings are spelled out in full, so a
 * change in spacing or attribute order fails here. The envelope is also fed back through
 * parse_soap_response, which ties the writer to the reader.
 */
#include <gtest/gtest.h>

#include "quillmere/ews/xml.hpp"

namespace quillmere::ews::xml {
namespace {

using namespace std::chrono;

TEST(RequestText, EnvelopeBytes) {
    const std::string empty = soap_envelope("");
    // The text before the body takes 326 bytes and the two closing tags take 9 + 13 = 22. The
    // substr calls below use the same 326 to find where the body starts.
    EXPECT_EQ(empty.size(), 326u + 22u);
    EXPECT_EQ(empty,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
              " xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\"\n"
              " xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\">\n"
              "<s:Header><t:RequestServerVersion Version=\"Exchange2013_SP1\"/></s:Header>"
              "<s:Body></s:Body></s:Envelope>");
    const std::string body = "<m:GetFolder>x</m:GetFolder>";
    const std::string wrapped = soap_envelope(body);
    EXPECT_EQ(wrapped.substr(326, body.size()), body);
    EXPECT_EQ(wrapped.substr(326 + body.size()), "</s:Body></s:Envelope>");
    // What is written is what the reader reads.
    auto read = parse_soap_response(wrapped);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    const auto* soap_body = find_child(*read, "Body");
    ASSERT_NE(soap_body, nullptr);
    ASSERT_NE(find_child(*soap_body, "GetFolder"), nullptr);
}

TEST(RequestText, UtcDateTimes) {
    const auto base = sys_days{2025y / March / 31} + 14h + 30min;
    struct Case {
        contracts::json::UtcTime instant;
        std::string text;
    };
    // The fraction has no digits, 3, 6 or 9, whichever is the shortest that loses nothing: 120us
    // gives .000120, not .00012. The first and last years lie outside a signed 64-bit count of
    // nanoseconds, which ends in 2262.
    const Case cases[] = {
        {base, "2025-03-31T14:30:00+00:00"},
        {base + 500ms, "2025-03-31T14:30:00.500+00:00"},
        {base + 1us, "2025-03-31T14:30:00.000001+00:00"},
        {base + 120us, "2025-03-31T14:30:00.000120+00:00"},
        {base + 7ns, "2025-03-31T14:30:00.000000007+00:00"},
        {base + 59s + 999'999'999ns, "2025-03-31T14:30:59.999999999+00:00"},
        {sys_days{1601y / January / 1}, "1601-01-01T00:00:00+00:00"},
        {sys_days{9999y / December / 31} + 23h + 59min + 59s, "9999-12-31T23:59:59+00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_datetime_utc(c.instant), c.text);
}

TEST(RequestText, EscapedValues) {
    struct Case {
        std::string text;
        std::optional<std::string> escaped;
    };
    // C1 controls such as C2 85 pass, while the C0 controls listed with nullopt fail. So do
    // U+FFFE, U+FFFF, the lone byte E9 and ED A0 80, an encoded surrogate. The NUL case gives a
    // length because a plain literal would end at the NUL.
    const Case cases[] = {
        {"a<b&\"c'", "a&lt;b&amp;&quot;c&apos;"},
        {"x>y", "x&gt;y"},
        {"tab\tand\nline", "tab\tand\nline"},
        // A carriage return survives the server's line-end handling only as a reference.
        {"one\r\ntwo", "one&#13;\ntwo"},
        {"caf\xC3\xA9 \xF0\x9F\x93\xA7", "caf\xC3\xA9 \xF0\x9F\x93\xA7"},
        {"\xC2\x85\xC2\x9F", "\xC2\x85\xC2\x9F"},
        {"", ""},
        {std::string("a\0b", 3), std::nullopt},
        {"a\x01", std::nullopt},
        {"a\x08", std::nullopt},
        {"a\x0B", std::nullopt},
        {"a\x0C", std::nullopt},
        {"a\x0E", std::nullopt},
        {"a\x1F", std::nullopt},
        {"\xEF\xBF\xBE", std::nullopt},
        {"\xEF\xBF\xBF", std::nullopt},
        {"caf\xE9", std::nullopt},
        {"\xED\xA0\x80", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto escaped = escape_text(c.text);
        if (c.escaped) {
            EXPECT_EQ(escaped, *c.escaped);
        } else {
            EXPECT_EQ(escaped, std::unexpected(ProviderError::protocol(
                                   "Text contains a character that EWS requests cannot carry")));
        }
    }
}

TEST(RequestText, DistinguishedFolderInTheSessionMailbox) {
    EXPECT_EQ(distinguished_folder_id("ann&co@example.test", "inbox"),
              "<t:DistinguishedFolderId Id=\"inbox\"><t:Mailbox><t:EmailAddress>"
              "ann&amp;co@example.test</t:EmailAddress></t:Mailbox></t:DistinguishedFolderId>");
    // The address is escaped like other text, so a control character in it makes the whole call
    // fail.
    EXPECT_FALSE(distinguished_folder_id("ann\x01@example.test", "inbox").has_value());
}

}  // namespace
}  // namespace quillmere::ews::xml
