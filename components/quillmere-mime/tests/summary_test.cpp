/*
 * Reads named mail fixtures and compares each summary with a table of expected values, then checks
 * that the attachment functions agree with it. kFixtures drives the first two tests: one pins the
 * fields, bodies and attachment lists, the other takes the part ids out of the summary and feeds
 * them back to extract_part and list_attachments. The remaining tests look closer at single
 * fixtures, for line ends, an attached message and an HTML body with an image. Each test reads its
 * fixtures anew, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "quillmere/mime/attachments.hpp"
#include "quillmere/mime/message.hpp"
#include "test_support.hpp"

namespace quillmere::mime {
namespace {

using test_support::bytes;
using test_support::fixture;
using test_support::parse;

// Addresses and attachments are held as JSON text, so one string comparison covers names, order
// and nulls, and the encoders along with them. message_id and sent_at are optional because a
// message may lack them, which is not the same as an empty value. sent_at counts seconds since
// 1970 in UTC: 1751356800 is 1 July 2025, 08:00.
struct FixtureCase {
    std::string file;
    std::string subject;
    std::optional<std::string> message_id;
    std::optional<long long> sent_at;
    std::string from;
    std::string to;
    std::string cc;
    std::string body_text;
    bool has_html;
    // Golden: the part ids here are stored and must keep naming the same parts.
    std::string attachments;
};

// Ids number the parts in message order, starting at 0 for the message itself, and containers and
// bodies take numbers as well. That is why the attachments of nested-multipart.eml are 5 and 6,
// and why smime-opaque.eml, a single part with no container, lists itself as 0 and has an empty
// body text. Sizes are those of the extracted contents. A part without a name has a null file name
// here. The body with a NUL is built with its length, 6 + 1 + 5 + 1 = 13, since a plain literal
// would stop at the NUL.
const FixtureCase kFixtures[] = {
    {"8bit-latin1-headers.eml", "Café € menú", "latin1@example.test", 1751447700LL,
     R"([{"name":"José García","email":"jose@example.test"}])",
     R"([{"name":null,"email":"bob@example.test"}])", R"([])", "Précis: déjà vu.\n", false,
     R"([])"},
    {"8bit-utf8-subject.eml", "Grüße aus Köln ☕", "utf8-subject@example.test", 1751356800LL,
     R"([{"name":"Zoë Müller","email":"zoe@example.test"}])",
     R"([{"name":null,"email":"bob@example.test"}])", R"([])", "Hallo Bob, schöne Grüße.\n", false,
     R"([])"},
    {"attached-message.eml", "Fwd: Inner subject", "outer@example.test", std::nullopt,
     R"([{"name":null,"email":"alice@example.test"}])",
     R"([{"name":null,"email":"bob@example.test"}])", R"([])", "Forwarded below.", false,
     R"([{"part_id":"2","filename":"inner.eml","mime_type":"message/rfc822","size":260,"content_id":null,"blob_ref":null}])"},
    {"bare-lf.eml", "Bare line feeds", "bare-lf@example.test", 1751614200LL,
     R"([{"name":"Alice","email":"alice@example.test"}])",
     R"([{"name":null,"email":"bob@example.test"}])", R"([])", "Line one\nLine two", false,
     R"([{"part_id":"2","filename":"x.bin","mime_type":"application/octet-stream","size":6,"content_id":null,"blob_ref":null}])"},
    {"broken-mime.eml", "Broken", "broken@example.test", std::nullopt,
     R"([{"name":null,"email":"alice@example.test"}])",
     R"([{"name":null,"email":"bob@example.test"}])", R"([])", "Straße € ok", false,
     R"([{"part_id":"2","filename":"bad.bin","mime_type":"application/octet-stream","size":9,"content_id":null,"blob_ref":null}])"},
    {"encoded-words.eml", "Café au lait", "encoded@example.test", 1751544000LL,
     R"([{"name":"Jürgen","email":"juergen@example.test"}])",
     R"([{"name":"François","email":"francois@example.test"},{"name":"€uro Desk","email":"euro@example.test"}])",
     R"([{"name":"日本語","email":"nihongo@example.test"},{"name":"Привет","email":"privet@example.test"}])",
     "Encoded words only.\n", false, R"([])"},
    {"groups-undisclosed.eml", "Groups", "groups@example.test", std::nullopt,
     R"([{"name":null,"email":"alice@example.test"}])",
     R"([{"name":null,"email":"dev@example.test"},{"name":"Bob","email":"bob@example.test"},{"name":"Carol","email":"carol@example.test"}])",
     R"([])", "Group mail.\n", false, R"([])"},
    {"header-without-colon.eml", "Before the broken line", "no-colon@example.test", std::nullopt,
     R"([{"name":null,"email":"alice@example.test"}])",
     R"([{"name":null,"email":"bob@example.test"}])", R"([])", "Body text.\n", false, R"([])"},
    {"importance-receipts.eml", "Please confirm", "receipts@example.test", std::nullopt,
     R"([{"name":null,"email":"alice@example.test"}])",
     R"([{"name":null,"email":"bob@example.test"}])", R"([])", "Please confirm.\n", false, R"([])"},
    {"name-vs-filename.eml", "Names", "names@example.test", std::nullopt,
     R"([{"name":null,"email":"alice@example.test"}])",
     R"([{"name":null,"email":"bob@example.test"}])", R"([])", "Three attachments.", false,
     R"([{"part_id":"2","filename":"b.pdf","mime_type":"application/pdf","size":3,"content_id":null,"blob_ref":null},{"part_id":"3","filename":"a.pdf","mime_type":"application/pdf","size":3,"content_id":null,"blob_ref":null},{"part_id":"4","filename":null,"mime_type":"application/octet-stream","size":5,"content_id":null,"blob_ref":null},{"part_id":"5","filename":null,"mime_type":"text/octet-stream","size":4,"content_id":null,"blob_ref":null}])"},
    {"nested-multipart.eml", "Nested", "nested@example.test", std::nullopt,
     R"([{"name":null,"email":"alice@example.test"}])",
     R"([{"name":null,"email":"bob@example.test"}])", R"([])", "Plain version.", true,
     R"([{"part_id":"5","filename":"logo.png","mime_type":"image/png","size":16,"content_id":"logo@example.test","blob_ref":null},{"part_id":"6","filename":"data.zip","mime_type":"application/zip","size":22,"content_id":null,"blob_ref":null}])"},
    {"no-message-id.eml", "No identifier", std::nullopt, 1751716800LL,
     R"([{"name":null,"email":"alice@example.test"}])",
     R"([{"name":null,"email":"bob@example.test"}])", R"([])", "Nothing to thread on.\n", false,
     R"([])"},
    {"nul-bytes.eml", "Nul", "nul@example.test", std::nullopt,
     R"([{"name":null,"email":"alice@example.test"}])",
     R"([{"name":null,"email":"bob@example.test"}])", R"([])", std::string("before\0after\n", 13),
     false, R"([])"},
    {"rfc2231-filename.eml", "RFC 2231 file name", "rfc2231@example.test", std::nullopt,
     R"([{"name":null,"email":"alice@example.test"}])",
     R"([{"name":null,"email":"bob@example.test"}])", R"([])", "See the attachment.", false,
     R"([{"part_id":"2","filename":"Übersicht 2025.pdf","mime_type":"application/pdf","size":9,"content_id":null,"blob_ref":null}])"},
    {"smime-opaque.eml", "Opaque", "opaque@example.test", std::nullopt,
     R"([{"name":null,"email":"alice@example.test"}])",
     R"([{"name":null,"email":"bob@example.test"}])", R"([])", "", false,
     R"([{"part_id":"0","filename":"smime.p7m","mime_type":"application/pkcs7-mime","size":52,"content_id":null,"blob_ref":null}])"},
    {"smime-signed.eml", "Signed", "signed@example.test", std::nullopt,
     R"([{"name":null,"email":"alice@example.test"}])",
     R"([{"name":null,"email":"bob@example.test"}])", R"([])", "Signed text.", false,
     R"([{"part_id":"2","filename":"smime.p7s","mime_type":"application/pkcs7-signature","size":52,"content_id":null,"blob_ref":null}])"},
};

TEST(MimeFixtures, SummaryFieldsAndGoldenPartIds) {
    for (const FixtureCase& c : kFixtures) {
        SCOPED_TRACE(c.file);
        const auto s = parse(fixture(c.file));
        ASSERT_TRUE(s);
        const auto& h = s->header;
        EXPECT_EQ(h.subject, c.subject);
        EXPECT_EQ(h.message_id, c.message_id);
        // Brought to whole seconds, so the table does not depend on the resolution of the
        // timestamp type. It stays empty when the summary has no date, which then equals the
        // nullopt in the table.
        std::optional<long long> sent;
        if (h.sent_at) {
            sent = std::chrono::duration_cast<std::chrono::seconds>(h.sent_at->time_since_epoch())
                       .count();
        }
        EXPECT_EQ(sent, c.sent_at);
        EXPECT_EQ(addresses_to_json(h.from), c.from);
        EXPECT_EQ(addresses_to_json(h.to), c.to);
        EXPECT_EQ(addresses_to_json(h.cc), c.cc);
        EXPECT_EQ(s->body_text, c.body_text);
        EXPECT_EQ(s->body_html.has_value(), c.has_html);
        EXPECT_EQ(attachments_to_json(h.attachments), c.attachments);
        // The flag is stored beside the list and has to follow from it.
        EXPECT_EQ(h.has_attachments, !h.attachments.empty());
        // count_attachments works from the bytes and not from the summary, so it has to reach the
        // same number by itself.
        EXPECT_EQ(count_attachments(bytes(fixture(c.file))), h.attachments.size());
    }
}

// Every listed part extracts, with the listed size, and lists with the same content.
TEST(MimeFixtures, EveryListedPartExtracts) {
    for (const FixtureCase& c : kFixtures) {
        SCOPED_TRACE(c.file);
        const std::string raw = fixture(c.file);
        const auto s = parse(raw);
        ASSERT_TRUE(s);
        // Filled in the order of the summary, so that index i below means the same attachment in
        // the summary, the ids and the listing.
        std::vector<std::string> ids;
        for (const auto& a : s->header.attachments) {
            const auto part = extract_part(bytes(raw), a.part_id);
            ASSERT_TRUE(part) << a.part_id;
            EXPECT_EQ((*part)->size(), a.size) << a.part_id;
            ids.push_back(a.part_id);
        }
        const auto listed = list_attachments(bytes(raw), ids, kMaxListedBytes);
        ASSERT_TRUE(listed);
        // An ASSERT and not an EXPECT, because the loop indexes the listing by the number of ids
        // and would run past the end of a shorter one.
        ASSERT_EQ(listed->size(), ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const auto& meta = s->header.attachments[i];
            const auto& got = (*listed)[i];
            // The summary leaves a missing name empty, while the listing puts attachment in its
            // place; value_or brings the two to the same form.
            EXPECT_EQ(got.filename, meta.filename.value_or("attachment"));
            EXPECT_EQ(got.mime_type, meta.mime_type);
            EXPECT_EQ(got.content_id, meta.content_id);
            // The same part fetched alone and through a list has to give the same bytes, not just
            // the same size.
            EXPECT_EQ(*extract_part(bytes(raw), ids[i]).value(), got.contents);
        }
    }
}

TEST(MimeFixtures, BareLineFeedsReadAsTheirCrlfTwin) {
    const std::string lf = fixture("bare-lf.eml");
    const std::string twin = test_support::crlf(lf);
    auto a = parse(lf);
    auto b = parse(twin);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    // Size and fingerprint describe the raw bytes, and the twin has an extra CR on its lines, so
    // these two must differ.
    EXPECT_NE(a->header.size, b->header.size);
    EXPECT_NE(a->fingerprint, b->fingerprint);
    // Evens out the two fields that may differ, so that comparing the whole summaries covers all
    // the others, among them the body text and the attachment list. A field added later is then
    // covered without a change here, provided that the comparison includes it.
    b->header.size = a->header.size;
    b->fingerprint = a->fingerprint;
    EXPECT_EQ(*a, *b);
}

TEST(MimeFixtures, AttachedMessageIsItsOwnBytes) {
    const std::string raw = fixture("attached-message.eml");
    const auto part = extract_part(bytes(raw), "2");
    ASSERT_TRUE(part);
    const std::string inner((*part)->begin(), (*part)->end());
    EXPECT_TRUE(inner.starts_with("From: carol@example.test\r\n")) << inner;
    // The line break after the inner closing boundary belongs to the outer boundary, so the part
    // stops right at the two hyphens.
    EXPECT_TRUE(inner.ends_with("a,b\r\n--in--")) << inner;
    // The part has to be an unchanged stretch of the raw message that begins at the first line
    // naming carol. Rewritten headers or converted line ends would not be found there.
    EXPECT_EQ(raw.find(inner), raw.find("From: carol"));
    // The nested message's own parts are numbered after it but are not attachments.
    EXPECT_EQ(extract_part(bytes(raw), "3").error(), ProviderError::not_found());
}

TEST(MimeFixtures, AlternativeOfTextAndRelatedHtml) {
    const auto s = parse(fixture("nested-multipart.eml"));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->body_html);
    // The link stays in the HTML as it was written. Its target is the content_id that the table
    // lists for part 5, which is how the image can be matched to its place in the page.
    EXPECT_TRUE(s->body_html->contains("cid:logo@example.test"));
    // With both versions present the snippet comes from the plain text, not from the HTML.
    EXPECT_EQ(s->header.snippet, "Plain version.");
}

}  // namespace
}  // namespace quillmere::mime
