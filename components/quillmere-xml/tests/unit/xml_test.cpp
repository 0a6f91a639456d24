/*
 * Checks an XML reader through parse_tree, which answers a tree of elements, and walk, which
 * reports elements and text to an event handler. Small builders make documents of an exact size,
 * so that bounds can be tested at the last accepted value and just beyond it. Table tests pair a
 * document with the ErrorKind expected for it, while the others compare names, text and
 * attributes. The tests share only kLimits and the builders, so they may run in any order.
 */
#include "quillmere/xml/xml.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace quillmere::xml {
namespace {

// max_attributes keeps its default, and the tests rely on it: 256 attributes on one element must
// be read and 257 refused. A change to either bound here needs new sizes in the tests below.
constexpr Limits kLimits{.max_elements = 1000, .max_depth = 8};

// The depth is also the number of elements, since each level holds just the next one.
std::string nested(std::size_t depth) {
    std::string body;
    for (std::size_t i = 0; i < depth; ++i)
        body += "<a>";
    for (std::size_t i = 0; i < depth; ++i)
        body += "</a>";
    return body;
}

// The total includes the document element, hence the loop from 1: siblings(1000) is one a holding
// 999 b. A total of 0 gives the same document as 1.
std::string siblings(std::size_t total) {
    std::string body = "<a>";
    for (std::size_t i = 1; i < total; ++i)
        body += "<b/>";
    return body + "</a>";
}

// The names n0, n1 and so on never repeat, so a refusal comes from the count and not from a
// duplicate.
std::string with_attributes(std::size_t count) {
    std::string body = "<a";
    for (std::size_t i = 0; i < count; ++i)
        body += " n" + std::to_string(i) + "='" + std::to_string(i) + "'";
    return body + "/>";
}

// The document element and `children` elements with two attributes each.
std::string two_attributes_each(std::size_t children) {
    // 500 children make 501 elements and 1000 attributes, 501 make 502 and 1002. The elements stay
    // well below the bound of 1000 while the attributes in all reach or cross it.
    std::string body = "<a>";
    for (std::size_t i = 0; i < children; ++i)
        body += "<b x='1' y='2'/>";
    return body + "</a>";
}

struct Refusal {
    const char* what;
    std::string body;
    ErrorKind kind;
};

TEST(XmlReader, RefusesWhatMustNotBeRead) {
    // lol3 would grow to 64 copies of lol. Declaration is expected, not Entity: the declarations
    // are refused before the reference to lol3 matters.
    const std::string bomb =
        "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
        "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
        "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]><a>&lol3;</a>";
    // The kind is tested as strictly as the refusal: a bad character reference is Entity in text
    // but Attribute inside a value. The NUL row gives its length, 10, because a string made from
    // the bare literal would end at the NUL.
    const Refusal cases[] = {
        {"doctype with internal subset", "<!DOCTYPE a [<!ELEMENT a ANY>]><a/>",
         ErrorKind::Declaration},
        {"doctype without subset", "<?xml version=\"1.0\"?><!DOCTYPE a><a/>",
         ErrorKind::Declaration},
        {"external entity", "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>",
         ErrorKind::Declaration},
        {"external doctype", "<!DOCTYPE a SYSTEM \"http://evil.test/a.dtd\"><a/>",
         ErrorKind::Declaration},
        {"entity declaration without doctype", "<!ENTITY x \"y\"><a/>", ErrorKind::Declaration},
        {"entity bomb", bomb, ErrorKind::Declaration},
        {"declared but unknown entity", "<a>&nbsp;</a>", ErrorKind::Entity},
        {"&#0; in text", "<a>x&#0;y</a>", ErrorKind::Entity},
        {"&#1; in text", "<a>x&#1;y</a>", ErrorKind::Entity},
        {"&#x0; in text", "<a>&#x0;</a>", ErrorKind::Entity},
        {"surrogate reference", "<a>&#xD800;</a>", ErrorKind::Entity},
        {"&#0; in attribute", "<a b=\"&#0;\"/>", ErrorKind::Attribute},
        {"&#1; in attribute", "<a b=\"x&#1;\"/>", ErrorKind::Attribute},
        {"unknown entity in attribute", "<a b=\"&foo;\"/>", ErrorKind::Attribute},
        {"same attribute twice", "<a b=\"1\" b=\"2\"/>", ErrorKind::Attribute},
        {"bare ampersand", "<a>x & y</a>", ErrorKind::Syntax},
        {"invalid UTF-8", "<a>\xC3\x28</a>", ErrorKind::Encoding},
        {"overlong UTF-8", "<a>\xC0\xBC</a>", ErrorKind::Encoding},
        {"NUL byte", std::string("<a>x\0y</a>", 10), ErrorKind::Encoding},
        {"undeclared prefix", "<p:a/>", ErrorKind::Namespace},
        {"prefix out of scope", "<a><b xmlns:p=\"urn:p\"/><p:c/></a>", ErrorKind::Namespace},
        {"too deep", nested(9), ErrorKind::Limits},
        {"too many elements", siblings(1001), ErrorKind::Limits},
        // Counted before the markup is parsed: the fault after them is never reached.
        {"too many elements, then a wrong end tag", siblings(1001) + "</b>", ErrorKind::Limits},
        {"too many attributes on one element", with_attributes(257), ErrorKind::Limits},
        {"more attributes in all than elements allowed", two_attributes_each(501),
         ErrorKind::Limits},
        {"two document elements", "<a/><b/>", ErrorKind::Document},
        {"empty input", "", ErrorKind::Document},
        {"input ends inside an element", "<a><b>", ErrorKind::Incomplete},
        {"wrong end tag", "<a></b>", ErrorKind::Syntax},
    };
    for (const auto& c : cases) {
        auto parsed = parse_tree(c.body, kLimits);
        // A document read by mistake ends the test here, since error() needs a result without a
        // value. A wrong kind is only recorded, and the next rows still run.
        ASSERT_FALSE(parsed) << c.what;
        EXPECT_EQ(parsed.error().kind, c.kind) << c.what;
    }
}

TEST(XmlReader, DeclarationsInsideCommentsAndCdataAreText) {
    auto parsed = parse_tree("<!-- <!DOCTYPE x> --><a><![CDATA[<!ENTITY x \"y\">]]></a>", kLimits);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->text, "<!ENTITY x \"y\">");
    // A real declaration is refused even behind the document element. Offsets count from 0: four
    // bytes of element and one line end put it at 5.
    auto at = parse_tree("<a/>\n<!DOCTYPE a>", kLimits);
    ASSERT_FALSE(at);
    EXPECT_EQ(at.error().offset, 5u);
}

// The counterpart of the Limits rows above: a bound that became too strict fails here, one that
// became too loose fails there.
TEST(XmlReader, AcceptsTheBoundsThemselves) {
    EXPECT_TRUE(parse_tree(nested(8), kLimits));
    EXPECT_TRUE(parse_tree(siblings(1000), kLimits));
    EXPECT_TRUE(parse_tree("\xEF\xBB\xBF<a/>", kLimits));
    auto wide = parse_tree(with_attributes(256), kLimits);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->attributes.size(), 256u);
    EXPECT_TRUE(parse_tree(two_attributes_each(500), kLimits));
    // Tags inside comments, CDATA sections, processing instructions and values are no elements,
    // an "=" inside a value no attribute.
    std::string hidden = siblings(999);
    // Position 3 is just behind the opening tag. siblings(999) has 998 children, and the one real
    // b inserted here makes 999, or 1000 elements with the document element. That is the bound
    // itself, so counting even one of the six hidden b tags would refuse the document.
    hidden.insert(3,
                  "<!-- <b/><b/> --><![CDATA[<b/><b/>]]><?pi <b/><b/> ?>"
                  "<b x='/>' y=\"a=b>c=d\"/>");
    auto counted = parse_tree(hidden, kLimits);
    ASSERT_TRUE(counted) << static_cast<int>(counted.error().kind);
    EXPECT_EQ(counted->children.size(), 999u);
}

TEST(XmlReader, ResolvesNamespacesAndReferences) {
    // The prefix x means urn:one, then urn:two within x:c and its child x:d, and urn:one again for
    // x:e. The empty xmlns takes f out of the default namespace, and g uses the xml prefix without
    // a declaration.
    auto parsed = parse_tree(
        "<x:a xmlns:x=\"urn:one\" xmlns=\"urn:default\" q=\"1 &lt; 2 &#x263A;\">"
        "<b>Tom &amp; Jerry&#33;</b><x:c xmlns:x=\"urn:two\"><x:d/></x:c><x:e/>"
        "<f xmlns=\"\"/><xml:g/>  line\r\nnext\r<![CDATA[<&>]]></x:a>",
        kLimits);
    ASSERT_TRUE(parsed);
    const auto& a = *parsed;
    EXPECT_TRUE(a.is("urn:one", "a"));
    // Namespace declarations are kept as attributes in document order, which puts q at index 2.
    ASSERT_EQ(a.attributes.size(), 3u);
    EXPECT_EQ(a.attributes[0], (std::pair<std::string, std::string>{"xmlns:x", "urn:one"}));
    EXPECT_EQ(a.attributes[2].second, "1 < 2 \xE2\x98\xBA");
    ASSERT_EQ(a.children.size(), 5u);
    EXPECT_TRUE(a.children[0].is("urn:default", "b"));
    EXPECT_EQ(a.children[0].text, "Tom & Jerry!");
    EXPECT_TRUE(a.children[1].is("urn:two", "c"));
    EXPECT_TRUE(a.children[1].children.at(0).is("urn:two", "d"));
    EXPECT_TRUE(a.children[2].is("urn:one", "e"));
    EXPECT_TRUE(a.children[3].is("", "f"));
    EXPECT_TRUE(a.children[4].is(kXmlNamespace, "g"));
    // Only the element's own text is gathered, not that of b. CR LF and a lone CR each become one
    // LF, and the CDATA content is joined on.
    EXPECT_EQ(a.text, "  line\nnext\n<&>");
    // The search goes below the children, as d lies inside c, but leaves out the element it is
    // called on.
    EXPECT_TRUE(a.holds("urn:two", "d"));
    EXPECT_FALSE(a.holds("urn:one", "a"));
    EXPECT_NE(a.first_child("urn:one", "e"), nullptr);
    EXPECT_EQ(a.first_child("urn:one", "d"), nullptr);
}

TEST(XmlReader, EnforcesNamespaceRules) {
    const std::string xml_ns(kXmlNamespace);
    struct Case {
        const char* what;
        std::string body;
        // Empty when the document must be read.
        std::optional<ErrorKind> refused;
    };
    // The last two rows expect Attribute, not Namespace: both prefixes stand for urn:x, so
    // differently written names are one attribute given twice. In the accepted row with urn:p and
    // urn:q the three b differ, the one without a prefix being in no namespace.
    const Case cases[] = {
        {"xml prefix declared to its own name", "<a xmlns:xml='" + xml_ns + "' xml:lang='en'/>",
         std::nullopt},
        {"default namespace undeclared", "<a xmlns='urn:a'><b xmlns=''/></a>", std::nullopt},
        {"one local name in two namespaces",
         "<a xmlns:p='urn:p' xmlns:q='urn:q' p:b='1' q:b='2' b='3'/>", std::nullopt},
        {"prefix undeclared to the empty name", "<a xmlns:p=''/>", ErrorKind::Namespace},
        {"xml prefix rebound", "<a xmlns:xml='urn:other'/>", ErrorKind::Namespace},
        {"xml namespace under another prefix", "<a xmlns:x='" + xml_ns + "'/>",
         ErrorKind::Namespace},
        {"xml namespace as the default", "<a xmlns='" + xml_ns + "'/>", ErrorKind::Namespace},
        {"xmlns prefix declared", "<a xmlns:xmlns='urn:x'/>", ErrorKind::Namespace},
        {"xmlns namespace bound", "<a xmlns:p='http://www.w3.org/2000/xmlns/'/>",
         ErrorKind::Namespace},
        {"xmlns prefix on an element", "<xmlns:a/>", ErrorKind::Namespace},
        {"element name with two colons", "<a:b:c xmlns:a='urn:a'/>", ErrorKind::Namespace},
        {"attribute name with two colons", "<a xmlns:x='urn:x' x:y:z='1'/>", ErrorKind::Namespace},
        {"declaration of an empty prefix", "<a xmlns:='urn:x'/>", ErrorKind::Namespace},
        {"element name with an empty prefix", "<:a/>", ErrorKind::Namespace},
        {"undeclared attribute prefix", "<a p:b='1'/>", ErrorKind::Namespace},
        {"two prefixes of one namespace on one local name",
         "<a xmlns:p='urn:x' xmlns:q='urn:x' p:b='1' q:b='2'/>", ErrorKind::Attribute},
        {"the same name declared above",
         "<a xmlns:p='urn:x'><b xmlns:q='urn:x' p:c='' q:c=''/></a>", ErrorKind::Attribute},
    };
    for (const auto& c : cases) {
        auto parsed = parse_tree(c.body, kLimits);
        if (!c.refused) {
            EXPECT_TRUE(parsed) << c.what;
            continue;
        }
        ASSERT_FALSE(parsed) << c.what;
        EXPECT_EQ(parsed.error().kind, *c.refused) << c.what;
    }
}

// One element declaring many prefixes, with children naming them: the time grew with the square
// of the declarations, about five minutes for this size, a fraction of a second when linear.
TEST(XmlReader, ManyNamespaceDeclarationsReadInLinearTime) {
    constexpr std::size_t kDeclarations = 100'000;
    std::string body = "<a";
    for (std::size_t i = 0; i < kDeclarations; ++i)
        body += " xmlns:p" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
    body += ">";
    // Steps of 199 spread the uses over the whole list. The last is p99301, still below 100000, so
    // every prefix used is declared.
    for (std::size_t i = 0; i < 500; ++i)
        body += "<p" + std::to_string(i * 199) + ":b/>";
    body += "</a>";
    const auto started = std::chrono::steady_clock::now();
    // max_elements is raised for the attributes, which it also bounds in all; the document has
    // only 501 elements.
    const Limits limits{
        .max_elements = 2 * kDeclarations, .max_depth = 4, .max_attributes = kDeclarations};
    auto parsed = parse_tree(body, limits);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->attributes.size(), kDeclarations);
    EXPECT_TRUE(parsed->children.at(3).is("urn:597", "b"));
    // A margin that holds on a loaded machine and still tells linear from quadratic.
    EXPECT_LT(took, std::chrono::seconds(30));
}

struct Recorder final : EventHandler {
    std::vector<std::string> events;
    std::size_t stop_after = SIZE_MAX;
    // The event is stored before the count is compared: with stop_after at 3 the third event is
    // kept and answered with false, which ends the walk.
    bool record(std::string event) {
        events.push_back(std::move(event));
        return events.size() < stop_after;
    }
    // The braces hold the resolved namespace, while attribute names keep their prefix as written.
    // A trailing " /" marks an element that closes itself.
    bool start(const StartElement& e) override {
        std::string attributes;
        for (const auto& [name, value] : e.attributes)
            attributes += " " + name + "=" + value;
        return record("start " + std::to_string(e.depth) + " {" + std::string(e.namespace_name) +
                      "}" + std::string(e.name) + attributes + (e.self_closing ? " /" : ""));
    }
    bool text(std::string_view text) override { return record("text " + std::string(text)); }
    bool end(const EndElement& e) override {
        return record("end " + std::to_string(e.depth) + " {" + std::string(e.namespace_name) +
                      "}" + std::string(e.name));
    }
};

TEST(XmlEvents, ReportsElementsAndTextInDocumentOrder) {
    const std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"urn:s\"><s:Body id=\"&quot;1&quot;\">"
        "a&amp;b<![CDATA[<c>]]><m:R xmlns:m=\"urn:m\"/></s:Body></s:Envelope>";
    Recorder all;
    ASSERT_TRUE(walk(body, kLimits, all));
    // The CDATA section is an event of its own, not joined to the text before it, and the
    // self-closing R still gets an end event.
    const std::vector<std::string> expected = {
        "start 1 {urn:s}Envelope xmlns:s=urn:s",
        "start 2 {urn:s}Body id=\"1\"",
        "text a&b",
        "text <c>",
        "start 3 {urn:m}R xmlns:m=urn:m /",
        "end 3 {urn:m}R",
        "end 2 {urn:s}Body",
        "end 1 {urn:s}Envelope",
    };
    EXPECT_EQ(all.events, expected);

    Recorder stopping;
    stopping.stop_after = 3;
    auto stopped = walk(body, kLimits, stopping);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, ErrorKind::Stopped);
    EXPECT_EQ(stopping.events.size(), 3u);

    // Markup faults and a second document element end the walk before any event.
    for (const std::string& bad :
         {std::string("<a><b></a>"), std::string("<a/><b/>"), std::string("<!DOCTYPE a><a/>"),
          siblings(1001), with_attributes(257)}) {
        Recorder none;
        EXPECT_FALSE(walk(bad, kLimits, none)) << bad;
        EXPECT_TRUE(none.events.empty()) << bad;
    }
}

TEST(XmlEvents, TellsEmptyElementTagsFromStartAndEndTags) {
    // After a byte order mark, line ends the reader normalises and a ">" inside a value.
    const std::string body =
        "\xEF\xBB\xBF<a>\r\n<b x=\"/>\"></b>\r\n<c y='>'/><d\r\n/><e></e>text\r\n</a>";
    Recorder all;
    ASSERT_TRUE(walk(body, kLimits, all));
    std::vector<std::string> starts;
    for (const auto& event : all.events)
        if (event.starts_with("start"))
            starts.push_back(event);
    // Only c and d close themselves. The value of b merely looks like the end of such a tag, and e
    // is empty but written with two tags, so neither carries the mark.
    const std::vector<std::string> expected = {"start 1 {}a", "start 2 {}b x=/>",
                                               "start 2 {}c y=> /", "start 2 {}d /", "start 2 {}e"};
    EXPECT_EQ(starts, expected);
}

}  // namespace
}  // namespace quillmere::xml
