#include "quillmere/xml/xml.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quillmere::xml {
namespace {

constexpr Limits kLimits{.max_elements = 1000, .max_depth = 8};

std::string nested(std::size_t depth) {
    std::string body;
    for (std::size_t i = 0; i < depth; ++i)
        body += "<a>";
    for (std::size_t i = 0; i < depth; ++i)
        body += "</a>";
    return body;
}

std::string siblings(std::size_t total) {
    std::string body = "<a>";
    for (std::size_t i = 1; i < total; ++i)
        body += "<b/>";
    return body + "</a>";
}

struct Refusal {
    const char* what;
    std::string body;
    ErrorKind kind;
};

TEST(XmlReader, RefusesWhatMustNotBeRead) {
    const std::string bomb =
        "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
        "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
        "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]><a>&lol3;</a>";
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
        {"two document elements", "<a/><b/>", ErrorKind::Document},
        {"empty input", "", ErrorKind::Document},
        {"input ends inside an element", "<a><b>", ErrorKind::Incomplete},
        {"wrong end tag", "<a></b>", ErrorKind::Syntax},
    };
    for (const auto& c : cases) {
        auto parsed = parse_tree(c.body, kLimits);
        ASSERT_FALSE(parsed) << c.what;
        EXPECT_EQ(parsed.error().kind, c.kind) << c.what;
    }
}

TEST(XmlReader, DeclarationsInsideCommentsAndCdataAreText) {
    auto parsed = parse_tree("<!-- <!DOCTYPE x> --><a><![CDATA[<!ENTITY x \"y\">]]></a>", kLimits);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->text, "<!ENTITY x \"y\">");
    auto at = parse_tree("<a/>\n<!DOCTYPE a>", kLimits);
    ASSERT_FALSE(at);
    EXPECT_EQ(at.error().offset, 5u);
}

TEST(XmlReader, AcceptsTheBoundsThemselves) {
    EXPECT_TRUE(parse_tree(nested(8), kLimits));
    EXPECT_TRUE(parse_tree(siblings(1000), kLimits));
    EXPECT_TRUE(parse_tree("\xEF\xBB\xBF<a/>", kLimits));
}

TEST(XmlReader, ResolvesNamespacesAndReferences) {
    auto parsed = parse_tree(
        "<x:a xmlns:x=\"urn:one\" xmlns=\"urn:default\" q=\"1 &lt; 2 &#x263A;\">"
        "<b>Tom &amp; Jerry&#33;</b><x:c xmlns:x=\"urn:two\"><x:d/></x:c><x:e/>"
        "<f xmlns=\"\"/><xml:g/>  line\r\nnext\r<![CDATA[<&>]]></x:a>",
        kLimits);
    ASSERT_TRUE(parsed);
    const auto& a = *parsed;
    EXPECT_TRUE(a.is("urn:one", "a"));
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
    EXPECT_EQ(a.text, "  line\nnext\n<&>");
    EXPECT_TRUE(a.holds("urn:two", "d"));
    EXPECT_FALSE(a.holds("urn:one", "a"));
    EXPECT_NE(a.first_child("urn:one", "e"), nullptr);
    EXPECT_EQ(a.first_child("urn:one", "d"), nullptr);
}

// One element declaring many prefixes, with children naming them: the time grew with the square
// of the declarations, about five minutes for this size, a fraction of a second when linear.
TEST(XmlReader, ManyNamespaceDeclarationsReadInLinearTime) {
    constexpr std::size_t kDeclarations = 100'000;
    std::string body = "<a";
    for (std::size_t i = 0; i < kDeclarations; ++i)
        body += " xmlns:p" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
    body += ">";
    for (std::size_t i = 0; i < 500; ++i)
        body += "<p" + std::to_string(i * 199) + ":b/>";
    body += "</a>";
    const auto started = std::chrono::steady_clock::now();
    auto parsed = parse_tree(body, Limits{.max_elements = 1000, .max_depth = 4});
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
    bool record(std::string event) {
        events.push_back(std::move(event));
        return events.size() < stop_after;
    }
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
    for (const char* bad : {"<a><b></a>", "<a/><b/>", "<!DOCTYPE a><a/>"}) {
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
    const std::vector<std::string> expected = {"start 1 {}a", "start 2 {}b x=/>",
                                               "start 2 {}c y=> /", "start 2 {}d /", "start 2 {}e"};
    EXPECT_EQ(starts, expected);
}

}  // namespace
}  // namespace quillmere::xml
