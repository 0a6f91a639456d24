#include "quillmere/dav/multistatus.hpp"

#include <gtest/gtest.h>

namespace quillmere::dav::lib {
namespace {

const DavConnection& caldav() {
    static const DavConnection connection = [] {
        DavConnection c;
        c.base_url = *net::Url::parse("https://cal.example.test/dav/");
        c.profile = &kCalDavProfile;
        return c;
    }();
    return connection;
}

std::string protocol_text(const ProviderError& error) {
    if (const auto* p = error.get_if<ProviderError::Protocol>())
        return p->text;
    return error.message();
}

std::string with_response(const std::string& inner) {
    return "<d:multistatus xmlns:d=\"DAV:\"><d:response>" + inner + "</d:response></d:multistatus>";
}

TEST(CalDavMultistatus, RefusalsCarryTheCalendarTexts) {
    const std::pair<std::string, const char*> cases[] = {
        {"<!DOCTYPE d:multistatus><d:multistatus xmlns:d=\"DAV:\"/>", "DAV DTDs are forbidden"},
        {"<d:multistatus xmlns:d=\"DAV:\"><x:y/></d:multistatus>", "Invalid DAV namespace"},
        {"<d:multistatus xmlns:d=\"DAV:\">&nbsp;</d:multistatus>", "Invalid DAV XML"},
        {"<d:multistatus xmlns:d=\"DAV:\"/><d:multistatus xmlns:d=\"DAV:\"/>",
         "Incomplete DAV XML"},
        {"", "Incomplete DAV XML"},
        {"<d:multistatus xmlns:d=\"DAV:\"><d:response>", "Incomplete DAV XML"},
        {"<d:error xmlns:d=\"DAV:\"/>", "Expected DAV multistatus"},
        {with_response("<d:status>HTTP/1.1 200 OK</d:status>"), "DAV response lacks href"},
        {with_response("<d:href>https://other.example.test/dav/a.ics</d:href>"),
         "CalDAV returned an untrusted URL"},
        {with_response("<d:href>/dav/a%2Fb.ics</d:href>"), "CalDAV returned an untrusted URL"},
        {with_response("<d:href>https://[::1</d:href>"), "Invalid CalDAV resource URL"},
    };
    for (const auto& [body, text] : cases) {
        auto parsed = parse_multistatus(caldav(), body);
        ASSERT_FALSE(parsed) << body;
        EXPECT_EQ(protocol_text(parsed.error()), text) << body;
    }
}

TEST(CalDavMultistatus, ResponsesTagsAndChildText) {
    auto parsed = parse_multistatus(
        caldav(),
        "\xEF\xBB\xBF<?xml version=\"1.0\"?><multistatus xmlns=\"DAV:\"><response>"
        "<href>/dav/a%20b.ics</href><propstat><prop><getetag>&quot;1&quot;</getetag>"
        "<displayname/></prop><status>HTTP/1.1 200 OK</status></propstat><propstat><prop>"
        "<getcontenttype/></prop><status>HTTP/1.1 404 Not Found</status></propstat></response>"
        "</multistatus>");
    ASSERT_TRUE(parsed) << protocol_text(parsed.error());
    ASSERT_EQ(parsed->size(), 1u);
    const auto& r = parsed->front();
    EXPECT_EQ(r.href, "https://cal.example.test/dav/a%20b.ics");
    ASSERT_EQ(r.properties.size(), 2u);
    EXPECT_EQ(r.property(kDavNamespace, "getetag")->text, "\"1\"");
    DavElement prop;
    prop.children = r.properties;
    EXPECT_EQ(child_text(prop, kDavNamespace, "displayname"), std::optional<std::string>(""));
    EXPECT_EQ(child_text(prop, kDavNamespace, "getcontenttype"), std::nullopt);
    auto empty = parse_multistatus(caldav(), "<d:multistatus xmlns:d=\"DAV:\"/>");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// Discovery's listings leave a foreign collection out; other listings refuse the answer.
TEST(CalDavMultistatus, ForeignHrefsLeftOutOnlyWhenAsked) {
    const std::string body =
        "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>https://other.example.test/c/"
        "</d:href></d:response><d:response><d:href>/dav/cal/</d:href></d:response>"
        "</d:multistatus>";
    auto kept = read_multistatus(caldav(), body, ForeignHrefs::LeaveOut);
    ASSERT_TRUE(kept) << protocol_text(kept.error());
    ASSERT_EQ(kept->responses.size(), 1u);
    EXPECT_EQ(kept->responses[0].href, "https://cal.example.test/dav/cal/");
    ASSERT_EQ(kept->left_out.size(), 1u);
    EXPECT_EQ(kept->left_out[0].href, "https://other.example.test/c/");
    EXPECT_FALSE(read_multistatus(caldav(), body, ForeignHrefs::Refuse));
}

}  // namespace
}  // namespace quillmere::dav::lib
