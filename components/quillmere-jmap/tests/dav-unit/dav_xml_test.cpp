/*
 * Feeds multistatus bodies, hrefs and entity tags to the DAV reader under this account's profile
 * and compares the outcome with an exact value or an exact refusal text. Bodies come from fixture
 * files, from inline literals, or from two generators that build a document of a chosen depth or
 * element count. Nothing here opens a connection: the base URL serves as the origin that hrefs are
 * resolved against and compared with. Refusal texts are part of what is checked, so rewording one
 * in the reader or in the profile breaks these tests.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "collaboration/dav_connection.hpp"
#include "quillmere/dav/multistatus.hpp"

namespace quillmere::jmap::collaboration {
namespace {

using namespace ::quillmere::dav::lib;

// The reader as the account's DAV side runs it: this side's texts, `base` as the origin.
ProviderResult<std::vector<DavResponse>> read_multistatus(const net::Url& base,
                                                          std::string_view body) {
    // A new connection for each call keeps one case from influencing the next. Just the base URL
    // and the profile are filled in; the rest stays at its defaults.
    DavConnection connection;
    connection.base_url = base;
    connection.profile = &kJmapDavProfile;
    return parse_multistatus(connection, body);
}

// Parsed once and handed out by reference. The path matters as well as the origin: a relative href
// such as "../dav/x.vcf" is resolved from /jmap/ and so lands on /dav/x.vcf.
const net::Url& api_base() {
    static const net::Url base = *net::Url::parse("https://127.0.0.1:18443/jmap/");
    return base;
}

// Binary mode keeps the line ends and odd bytes of the fixture as they are stored. A missing file
// is recorded as a failure with its name, but the function goes on and returns an empty string,
// since a fatal assertion cannot be used in a function that returns a value.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(QUILLMERE_JMAP_DAV_FIXTURE_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Protocol errors are compared by their bare text, without whatever message() would put around it;
// other kinds fall back to message(), so that an unexpected kind still prints something useful.
std::string error_text(const ProviderError& error) {
    if (const auto* p = error.get_if<ProviderError::Protocol>())
        return p->text;
    return error.message();
}

// The root counts as the first level, which is why both loops start at 1: nested(32) writes 31 d:x
// elements inside the multistatus. Depths 0 and 1 both give the bare root.
std::string nested(std::size_t depth) {
    std::string body = "<d:multistatus xmlns:d=\"DAV:\">";
    for (std::size_t i = 1; i < depth; ++i)
        body += "<d:x>";
    for (std::size_t i = 1; i < depth; ++i)
        body += "</d:x>";
    return body + "</d:multistatus>";
}

// The root is counted here too, so a total of 100,000 means 99,999 children. They are empty
// siblings, so the depth stays at two and the element limit is met without touching the depth
// limit.
std::string many_elements(std::size_t total) {
    std::string body = "<d:multistatus xmlns:d=\"DAV:\">";
    for (std::size_t i = 1; i < total; ++i)
        body += "<d:x/>";
    return body + "</d:multistatus>";
}

// One body and the exact text it must be refused with; `what` appears just in failure output, to
// tell which row went wrong.
struct Refusal {
    const char* what;
    std::string body;
    const char* message;
};

TEST(DavXml, RefusesWhatTheReaderMustNotAccept) {
    // The depth and the element limit share one text, so the two rows differ just in which limit
    // they cross. In the bad UTF-8 row, C3 announces a two-byte character but 28 is no
    // continuation byte. The last rows are well-formed XML and fail on what the document says: a
    // wrong root, a response without href, an href on another host.
    const Refusal cases[] = {
        {"doctype with entity expansion", fixture("doctype-entity-bomb.xml"),
         "DAV DTDs are not permitted"},
        {"doctype without subset",
         "<?xml version=\"1.0\"?><!DOCTYPE multistatus><d:multistatus xmlns:d=\"DAV:\"/>",
         "DAV DTDs are not permitted"},
        {"entity outside the predefined five", fixture("entity-nbsp.xml"), "Invalid DAV entity"},
        {"undeclared prefix", fixture("prefix-undeclared.xml"), "Unknown DAV namespace"},
        {"33 levels", fixture("depth-33.xml"), "DAV XML exceeds limits"},
        {"100,001 elements", many_elements(100'001), "DAV XML exceeds limits"},
        {"two top-level elements", fixture("two-roots.xml"), "Invalid DAV document"},
        {"empty body", "", "Invalid DAV document"},
        {"body stops inside an element", "<d:multistatus xmlns:d=\"DAV:\"><d:response>",
         "Incomplete DAV XML"},
        {"mismatched end tag", "<d:multistatus xmlns:d=\"DAV:\"></d:response>", "Invalid DAV XML"},
        {"bare ampersand", "<d:multistatus xmlns:d=\"DAV:\">a & b</d:multistatus>",
         "Invalid DAV XML"},
        {"bad UTF-8", "<d:multistatus xmlns:d=\"DAV:\">\xC3\x28</d:multistatus>",
         "Invalid DAV XML"},
        {"bad attribute reference", "<d:multistatus xmlns:d=\"DAV:\" a=\"&foo;\"/>",
         "Invalid DAV attribute"},
        {"no namespace", "<multistatus/>", "Expected DAV multistatus"},
        {"other DAV element", "<d:prop xmlns:d=\"DAV:\"/>", "Expected DAV multistatus"},
        {"response without href", fixture("missing-href.xml"), "Missing DAV href"},
        {"href off the origin",
         "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>https://evil.test/x/</d:href>"
         "</d:response></d:multistatus>",
         "Untrusted DAV URL"},
    };
    for (const auto& c : cases) {
        auto parsed = read_multistatus(api_base(), c.body);
        // Fatal, because the checks below read error(), which needs a failed result. The first
        // body that is accepted therefore ends the whole test, while a wrong text lets the
        // remaining rows run.
        ASSERT_FALSE(parsed) << c.what;
        EXPECT_EQ(parsed.error().kind(), ProviderError::Kind::Protocol) << c.what;
        EXPECT_EQ(error_text(parsed.error()), c.message) << c.what;
    }
}

// The counterpart of the refusals: 32 levels and 100,000 elements pass while 33 and 100,001 do
// not, so both limits are inclusive. The third body begins with a UTF-8 byte order mark, which
// must not count as text before the root.
TEST(DavXml, AcceptsTheLimitsThemselves) {
    EXPECT_TRUE(read_multistatus(api_base(), nested(32)));
    EXPECT_TRUE(read_multistatus(api_base(), many_elements(100'000)));
    EXPECT_TRUE(read_multistatus(api_base(), "\xEF\xBB\xBF<d:multistatus xmlns:d=\"DAV:\"/>"));
}

TEST(DavXml, PrefixesDoNotMatterOnlyNamespaces) {
    // Binds DAV: to x instead of the usual d, and mixes a named, a decimal and a hexadecimal
    // reference in the display name: &amp; gives &, &#33; gives !, and &#x263A; gives the
    // character whose UTF-8 bytes are E2 98 BA.
    const std::string prefixed =
        "<?xml version=\"1.0\"?><x:multistatus xmlns:x=\"DAV:\" "
        "xmlns:card=\"urn:ietf:params:xml:ns:carddav\"><x:response>"
        "<x:href>/dav/addressbooks/user/alice/Default/</x:href><x:propstat><x:prop>"
        "<x:displayname>Tom &amp; Jerry&#33; &#x263A;</x:displayname>"
        "<x:resourcetype><x:collection/><card:addressbook/></x:resourcetype></x:prop>"
        "<x:status>HTTP/1.1 200 OK</x:status></x:propstat></x:response></x:multistatus>";
    auto a = read_multistatus(api_base(), fixture("default-namespace.xml"));
    auto b = read_multistatus(api_base(), prefixed);
    ASSERT_TRUE(a) << error_text(a.error());
    ASSERT_TRUE(b) << error_text(b.error());
    ASSERT_EQ(a->size(), 1u);
    ASSERT_EQ(b->size(), 1u);
    // Both documents must yield the same values, so the fixture and the literal above have to be
    // changed together.
    for (const auto* r : {&a->front(), &b->front()}) {
        // The href starts with a slash, so it replaces the /jmap/ path of the base and keeps
        // scheme, host and port.
        EXPECT_EQ(r->href, "https://127.0.0.1:18443/dav/addressbooks/user/alice/Default/");
        const auto* name = r->property(kDavNamespace, "displayname");
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->text, "Tom & Jerry! \xE2\x98\xBA");
        const auto* type = r->property(kDavNamespace, "resourcetype");
        ASSERT_NE(type, nullptr);
        EXPECT_TRUE(type->holds(kCardDavNamespace, "addressbook"));
        EXPECT_FALSE(type->holds(kCalDavNamespace, "calendar"));
    }
}

// The fixture's properties under another status must vanish without failing the response. Two
// remain, and they are checked by position, so their order counts.
TEST(DavXml, OnlyPropstatsWithStatus200Count) {
    auto parsed = read_multistatus(api_base(), fixture("propstat-404.xml"));
    ASSERT_TRUE(parsed) << error_text(parsed.error());
    ASSERT_EQ(parsed->size(), 1u);
    const auto& props = parsed->front().properties;
    ASSERT_EQ(props.size(), 2u);
    EXPECT_EQ(props[0].name, "displayname");
    EXPECT_EQ(props[1].name, "getetag");
    // The double quotes belong to the entity tag and have to survive, since the strong-tag check
    // expects them.
    EXPECT_EQ(props[1].text, "\"kept\"");
}

// Goes to the document parser directly, because the multistatus reader gives back responses and
// not the element tree with its attributes.
TEST(DavXml, TextKeepsWhiteSpaceCdataAndNormalisesLineEnds) {
    auto root = parse_dav_document(
        kJmapDavProfile,
        "<d:multistatus xmlns:d=\"DAV:\"><d:x a=\"1 &lt; 2\">  line\r\nnext\r<![CDATA[<&>]]>"
        "</d:x></d:multistatus>");
    ASSERT_TRUE(root) << error_text(root.error());
    const auto& x = root->children.at(0);
    // Traced: the leading blanks stay, CR LF becomes one line feed, the lone CR before the CDATA
    // section becomes another, and the section's <&> is taken literally instead of as markup.
    EXPECT_EQ(x.text, "  line\nnext\n<&>");
    ASSERT_EQ(x.attributes.size(), 1u);
    EXPECT_EQ(x.attributes[0].second, "1 < 2");
    // A namespace declaration stays in the attribute list under its written name, prefix included.
    EXPECT_EQ(root->attributes.at(0).first, "xmlns:d");
}

// White space around the path is dropped before resolving, while the %20 inside it stays escaped.
// The response has no propstat, which is allowed and leaves its property list empty.
TEST(DavXml, HrefWithSurroundingWhiteSpaceIsResolved) {
    auto parsed = read_multistatus(
        api_base(),
        "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>\n  /dav/a%20b/c.vcf \r\n"
        "</d:href></d:response></d:multistatus>");
    ASSERT_TRUE(parsed) << error_text(parsed.error());
    EXPECT_EQ(parsed->at(0).href, "https://127.0.0.1:18443/dav/a%20b/c.vcf");
    EXPECT_TRUE(parsed->at(0).properties.empty());
}

struct HrefCase {
    const char* href;
    const char* result;  // resolved text, or the refusal
};

TEST(DavHref, KeepsEveryUrlOnTheAccountsOrigin) {
    // The refused rows fall into groups: an escaped slash, backslash, NUL, CR or LF, with hex
    // letters in either case; another port, host or scheme; a query or fragment, even an empty
    // one; and user information. An escaped blank is fine. The last row does not parse as a URL at
    // all and so gets a different text.
    const HrefCase cases[] = {
        {"/dav/addressbooks/user/alice/Default/",
         "https://127.0.0.1:18443/dav/addressbooks/user/alice/Default/"},
        {"https://127.0.0.1:18443/dav/x.vcf", "https://127.0.0.1:18443/dav/x.vcf"},
        {"../dav/x.vcf", "https://127.0.0.1:18443/dav/x.vcf"},
        {"/dav/a%20b.vcf", "https://127.0.0.1:18443/dav/a%20b.vcf"},
        {"/dav/a%2Fb.vcf", "Untrusted DAV URL"},
        {"/dav/a%2fb.vcf", "Untrusted DAV URL"},
        {"/dav/a%5Cb.vcf", "Untrusted DAV URL"},
        {"/dav/a%5cb.vcf", "Untrusted DAV URL"},
        {"/dav/a%00b.vcf", "Untrusted DAV URL"},
        {"/dav/a%0Db.vcf", "Untrusted DAV URL"},
        {"/dav/a%0ab.vcf", "Untrusted DAV URL"},
        {"/dav/a%0Ab.vcf", "Untrusted DAV URL"},
        {"https://127.0.0.1:18444/dav/", "Untrusted DAV URL"},
        {"https://127.0.0.2:18443/dav/", "Untrusted DAV URL"},
        {"http://127.0.0.1:18443/dav/", "Untrusted DAV URL"},
        {"/dav/x.vcf?a=1", "Untrusted DAV URL"},
        {"/dav/x.vcf?", "Untrusted DAV URL"},
        {"/dav/x.vcf#", "Untrusted DAV URL"},
        {"/dav/x.vcf#top", "Untrusted DAV URL"},
        {"https://alice@127.0.0.1:18443/dav/", "Untrusted DAV URL"},
        {"https://alice:pw@127.0.0.1:18443/dav/", "Untrusted DAV URL"},
        {"https://[::1", "Invalid DAV URL"},
    };
    for (const auto& c : cases) {
        auto url = validate_url(kJmapDavProfile, api_base(), c.href);
        if (std::string_view(c.result).starts_with("https://")) {
            ASSERT_TRUE(url) << c.href << ": " << error_text(url.error());
            EXPECT_EQ(url->href(), c.result) << c.href;
        } else {
            ASSERT_FALSE(url) << c.href;
            EXPECT_EQ(error_text(url.error()), c.result) << c.href;
        }
    }
    // 443 is the default port of https, so naming it leaves the origin the same, and the
    // normalised result drops it.
    auto on_default = *net::Url::parse("https://dav.example.test/jmap/");
    auto with_port =
        validate_url(kJmapDavProfile, on_default, "https://dav.example.test:443/dav/x.vcf");
    ASSERT_TRUE(with_port);
    EXPECT_EQ(with_port->href(), "https://dav.example.test/dav/x.vcf");
}

// A strong tag needs its surrounding quotes and may be empty between them. A W/ prefix, a blank,
// an inner quote or a byte outside ASCII disqualifies it. Both functions run on each row, so that
// they cannot drift apart.
TEST(DavHref, StrongEntityTags) {
    const std::pair<const char*, bool> cases[] = {
        {"\"abc\"", true}, {"\"\"", true},          {"W/\"abc\"", false},
        {"abc", false},    {"\"a b\"", false},      {"\"a\"b\"", false},
        {"\"", false},     {"\"\xC3\xA9\"", false}, {"\"!#~-_.\"", true},
    };
    for (const auto& [tag, strong] : cases) {
        EXPECT_EQ(is_strong_etag(tag), strong) << tag;
        EXPECT_EQ(check_etag(tag).has_value(), strong) << tag;
    }
}

}  // namespace
}  // namespace quillmere::jmap::collaboration
