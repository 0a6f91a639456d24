/*
 * Exercises the steps that find mail servers for an address: reading an autoconfig XML document,
 * splitting the address, listing candidate hosts and URLs from a domain and its MX records, and
 * turning groups of endpoint URLs into account settings. Small string builders nest servers into a
 * provider and providers into a document, so a table row spells out only what differs from a
 * usable default. The inputs are literals or built on the spot, and no connection is opened. The
 * URL groups are addressed by position, so their order is a contract between the function that
 * lists them and the one that picks from them.
 */
#include "quillmere/imap/discovery.hpp"

#include <gtest/gtest.h>

namespace quillmere::imap::discovery {
namespace {

using contracts::model::AccountKind;

// Two arguments have special values: an empty type leaves the attribute out, and a user of "-"
// leaves out the whole username element. An empty user is a different case, as it still writes an
// empty element. Values go in unescaped, so a row can pass character references for the parser to
// decode.
std::string server(std::string_view element, std::string_view type, std::string_view host,
                   std::string_view port, std::string_view socket, std::string_view user) {
    std::string out = "<" + std::string(element);
    if (!type.empty())
        out += " type=\"" + std::string(type) + "\"";
    out += "><hostname>" + std::string(host) + "</hostname><port>" + std::string(port) +
           "</port><socketType>" + std::string(socket) + "</socketType>";
    if (user != "-")
        out += "<username>" + std::string(user) + "</username>";
    out += "</" + std::string(element) + ">";
    return out;
}
// The defaults make a server that can be chosen when the type is "imap" and the socket is "SSL".
std::string in(std::string_view type, std::string_view socket,
               std::string_view host = "imap.ex.test", std::string_view port = "993",
               std::string_view user = "%EMAILADDRESS%") {
    return server("incomingServer", type, host, port, socket, user);
}
// The user name comes before the port here, unlike in in(), so a row that needs port 587 has to
// repeat the default user name first.
std::string out(std::string_view socket = "SSL", std::string_view user = "%EMAILADDRESS%",
                std::string_view port = "465") {
    return server("outgoingServer", "smtp", "smtp.ex.test", port, socket, user);
}
// Providers share one id and display name, so rows with two of them tell them apart by their
// servers and position alone.
std::string provider(const std::string& body) {
    return "<emailProvider id=\"ex.test\"><displayName>Ex</displayName>" + body +
           "</emailProvider>";
}
std::string document(const std::string& providers) {
    return "<?xml version=\"1.0\"?>\n<clientConfig version=\"1.1\">" + providers +
           "</clientConfig>";
}

// The expected incoming URL carries its settings key because the key also fixes the expected
// account kind. The default for outgoing matches out() without arguments, so only a row that
// changes the chosen outgoing server has to set it.
struct Case {
    std::string name;
    std::string xml;
    std::optional<AccountKind> wanted;
    std::string incoming;  // expected "key=url", or empty for nothing
    std::string outgoing = "smtp_url=smtps://smtp.ex.test:465";
};

// The rows pin the order of choice. Without a wanted kind, imap wins even over an earlier pop3
// with SSL; within one kind SSL beats STARTTLS, and among equals the first in the document wins. A
// provider counts only if it has both an incoming and an outgoing server that can be used, and
// both must resolve to the same user name.
TEST(AutoconfigDocument, ChoosesServersAndRefusesUnusableDocuments) {
    // Put beside a defective provider, this one separates two outcomes: a defect that only
    // disqualifies its provider still gives imap.ex.test:993, while one that spoils the document
    // gives nothing.
    const std::string usable = provider(in("imap", "SSL") + out());
    // Similar defects have different reach. Port 0 is a readable number, so only that server is
    // passed over, but 70000 does not fit in 16 bits and refuses the document even though a usable
    // provider stands before it. In the same way a server without a type is skipped, while one
    // without a username element spoils everything.
    const std::vector<Case> cases = {
        {"pop3 SSL before imap STARTTLS, no kind",
         document(provider(in("pop3", "SSL", "pop.ex.test", "995") +
                           in("imap", "STARTTLS", "imap.ex.test", "143") + out())),
         std::nullopt, "imap_url=imap+starttls://imap.ex.test:143"},
        {"only pop3 for Imap: next provider",
         document(provider(in("pop3", "SSL") + out()) + usable), AccountKind::Imap,
         "imap_url=imaps://imap.ex.test:993"},
        {"Pop3 never takes imap",
         document(
             provider(in("imap", "SSL") + in("pop3", "STARTTLS", "pop.ex.test", "110") + out())),
         AccountKind::Pop3, "pop3_url=pop3+starttls://pop.ex.test:110"},
        {"STARTTLS then SSL: SSL",
         document(provider(in("imap", "STARTTLS", "a.ex.test", "143") +
                           in("imap", "SSL", "b.ex.test") +
                           out("STARTTLS", "%EMAILADDRESS%", "587"))),
         AccountKind::Imap, "imap_url=imaps://b.ex.test:993",
         "smtp_url=smtp+starttls://smtp.ex.test:587"},
        {"two SSL: the first",
         document(
             provider(in("imap", "SSL", "a.ex.test") + in("imap", "SSL", "b.ex.test") + out())),
         AccountKind::Imap, "imap_url=imaps://a.ex.test:993"},
        {"plain or lower-case socket types never chosen",
         document(provider(in("imap", "SSL") + out("plain") + out("ssl"))), AccountKind::Imap, ""},
        {"local part against whole address",
         document(provider(in("imap", "SSL", "imap.ex.test", "993", "%EMAILLOCALPART%") + out())),
         AccountKind::Imap, ""},
        {"empty user name",
         document(provider(in("imap", "SSL", "imap.ex.test", "993", "") + out("SSL", ""))),
         AccountKind::Imap, ""},
        {"user name with a tab",
         document(
             provider(in("imap", "SSL", "imap.ex.test", "993", "a&#9;b") + out("SSL", "a&#9;b"))),
         AccountKind::Imap, ""},
        {"placeholder in a host name",
         document(provider(in("imap", "SSL", "imap.%EMAILDOMAIN%") + out())), AccountKind::Imap,
         ""},
        {"missing username spoils the document",
         document(provider(in("imap", "SSL", "imap.ex.test", "993", "-") + out()) + usable),
         AccountKind::Imap, ""},
        {"port 70000 spoils the document",
         document(usable + provider(in("imap", "SSL", "imap.ex.test", "70000") + out())),
         AccountKind::Imap, ""},
        {"a field twice spoils the document",
         document(provider("<incomingServer "
                           "type=\"imap\"><hostname>a.ex.test</hostname><hostname>b.ex.test</"
                           "hostname><port>993</port><socketType>SSL</socketType><username>u</"
                           "username></incomingServer>" +
                           out()) +
                  usable),
         AccountKind::Imap, ""},
        {"server without type is passed over",
         document(provider(in("", "SSL") + in("imap", "STARTTLS", "imap.ex.test", "143") + out())),
         AccountKind::Imap, "imap_url=imap+starttls://imap.ex.test:143"},
        {"port 0 is passed over",
         document(provider(in("imap", "SSL", "imap.ex.test", "0") + out()) + usable),
         AccountKind::Imap, "imap_url=imaps://imap.ex.test:993"},
        {"unusable first provider, usable second", document(provider(in("imap", "SSL")) + usable),
         AccountKind::Imap, "imap_url=imaps://imap.ex.test:993"},
        {"entities and surrounding space decoded",
         document(provider(
             "<incomingServer type=\"imap\"><hostname>\n imap.ex.test\t</hostname><port> 993 "
             "</port><socketType>SSL</socketType><username>a&amp;b</username></incomingServer>" +
             out("SSL", "a&amp;b"))),
         AccountKind::Imap, "imap_url=imaps://imap.ex.test:993"},
        {"entity declaration in a comment", document("<!-- <!ENTITY x 'y'> -->" + usable),
         AccountKind::Imap, ""},
        {"document type", "<!DOCTYPE x>" + document(usable), AccountKind::Imap, ""},
        {"text before the root", "text" + document(usable), AccountKind::Imap, ""},
        {"text after the root", document(usable) + "text", AccountKind::Imap, ""},
        {"a default namespace", "<clientConfig xmlns=\"urn:x\">" + usable + "</clientConfig>",
         AccountKind::Imap, "imap_url=imaps://imap.ex.test:993"},
        {"nested beyond any document",
         [&] {
             // The tags balance, so the document stays well formed at roughly 140,000 bytes. What
             // sets it apart is a nesting of 20,000 levels, which a parser that recurses for each
             // element would pay for in stack.
             std::string deep;
             for (int i = 0; i < 20'000; ++i)
                 deep += "<a>";
             for (int i = 0; i < 20'000; ++i)
                 deep += "</a>";
             return document(usable + deep);
         }(),
         AccountKind::Imap, ""},
        {"no provider", document(""), AccountKind::Imap, ""},
        {"syntax error", document(usable) + "<", AccountKind::Imap, ""},
        {"root of any name", "<x>" + usable + "</x>", AccountKind::Imap,
         "imap_url=imaps://imap.ex.test:993"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The placeholders take their values from this address: the local part is Jan.Smit and the
        // domain is Ex.test.
        auto got = parse_autoconfig_xml("Jan.Smit@Ex.test", c.xml, c.wanted);
        // A refusal is checked only as the absence of a value, so a row does not tell for which
        // reason its document was turned down.
        if (c.incoming.empty()) {
            EXPECT_FALSE(got.has_value());
            continue;
        }
        ASSERT_TRUE(got.has_value());
        const auto& endpoints = got->settings.endpoints;
        // Exactly one incoming and one outgoing endpoint: a document that offers both imap and
        // pop3 must not leave both in the settings.
        ASSERT_EQ(endpoints.size(), 2u);
        const std::string key = c.incoming.substr(0, c.incoming.find('='));
        EXPECT_EQ(key + "=" + endpoints.at(key), c.incoming);
        EXPECT_EQ("smtp_url=" + endpoints.at("smtp_url"), c.outgoing);
        EXPECT_EQ(got->settings.kind, key == "imap_url" ? AccountKind::Imap : AccountKind::Pop3);
    }
}

TEST(AutoconfigDocument, FillsTheSettingsAndSubstitutesTheUserName) {
    // Both servers get the same template, since user names that differ between them would leave
    // nothing to choose.
    const std::string xml = document(
        provider(in("imap", "SSL", "imap.ex.test", "993", "%EMAILLOCALPART%+%EMAILDOMAIN%") +
                 out("SSL", "%EMAILLOCALPART%+%EMAILDOMAIN%")));
    auto got = parse_autoconfig_xml("Jan.Smit@Ex.test", xml, std::nullopt);
    ASSERT_TRUE(got.has_value());
    // Text between the placeholders stays and the case of the address is kept, so the plus sign
    // joins Jan.Smit and Ex.test unchanged.
    EXPECT_EQ(got->suggested_username, "Jan.Smit+Ex.test");
    EXPECT_EQ(got->settings.email, "Jan.Smit@Ex.test");
    // The display name is the address, not the "Ex" that the provider element carries.
    EXPECT_EQ(got->settings.display_name, "Jan.Smit@Ex.test");
    // The document says nothing about colour or sync window, so these are the defaults that a new
    // account starts with.
    EXPECT_EQ(got->settings.colour, "#0078d4");
    EXPECT_TRUE(got->settings.sync_window.is_all());
}

TEST(AutoconfigDocument, SizeBoundIsExact) {
    std::string xml = document(provider(in("imap", "SSL") + out()));
    // Spaces after the root are allowed, so the padding changes nothing but the size. The document
    // has to be shorter than the limit, or the unsigned subtraction would wrap to a huge count.
    std::string padded = xml + std::string(kAutoconfigDocumentLimit - xml.size(), ' ');
    EXPECT_TRUE(parse_autoconfig_xml("a@ex.test", padded, AccountKind::Imap).has_value());
    // One byte over the limit is enough for a refusal.
    padded += ' ';
    EXPECT_FALSE(parse_autoconfig_xml("a@ex.test", padded, AccountKind::Imap).has_value());
}

TEST(EmailAddress, DomainOfPlausibleAddresses) {
    // The domain comes back with its case unchanged; lower-casing is left to later steps.
    EXPECT_EQ(split_email_address("jan@Ex.Test"), std::optional<std::string_view>("Ex.Test"));
    // "@ex.test" has 8 characters, so the local part gets 312 and the address is exactly 320 long.
    // The last refused address below adds one more letter and reaches 321.
    const std::string long_local(320 - std::string("@ex.test").size(), 'a');
    EXPECT_TRUE(split_email_address(long_local + "@ex.test").has_value());
    // Whitespace is refused beyond ASCII too: the bytes c2 a0 are a no-break space in UTF-8. The
    // domain must consist of host name labels, so an underscore, a leading hyphen or a final dot
    // rules it out.
    for (const std::string& bad :
         std::vector<std::string>{"jan", "@ex.test", "a@b@ex.test", "jan smit@ex.test",
                                  "jan\xc2\xa0@ex.test", "jan@ex.test.", "jan@", "jan@ex_x.test",
                                  "jan@-ex.test", "jan\t@ex.test", long_local + "a@ex.test"}) {
        EXPECT_FALSE(split_email_address(bad).has_value()) << bad;
    }
}

TEST(CandidateHosts, MxOrderLimitsAndConventionalNames) {
    // Lower preference goes first and equal preferences keep their order, so b and c come before
    // a. Only two MX hosts are taken, which drops a.ex.test, and the conventional names follow. MX
    // names lose their final dot and upper case.
    EXPECT_EQ(
        candidate_hosts("ex.test", {{20, "a.ex.test."}, {10, "B.EX.test."}, {10, "c.ex.test"}}),
        (std::vector<std::string>{"b.ex.test", "c.ex.test", "mail.ex.test", "imap.ex.test",
                                  "smtp.ex.test", "ex.test"}));
    // An MX host that is also a conventional name is listed once, at its earlier place.
    EXPECT_EQ(
        candidate_hosts("ex.test", {{5, "mail.ex.test."}}),
        (std::vector<std::string>{"mail.ex.test", "imap.ex.test", "smtp.ex.test", "ex.test"}));
    // Names made from the domain keep its case while MX names are lower-cased, so "ex.test" and
    // "Ex.test" count as two entries.
    EXPECT_EQ(candidate_hosts("Ex.test", {{5, "EX.TEST."}}),
              (std::vector<std::string>{"ex.test", "mail.Ex.test", "imap.Ex.test", "smtp.Ex.test",
                                        "Ex.test"}));
    // The underscore makes the domain unfit as a host name, so no conventional names are built
    // from it. The second MX host is dropped for the same reason.
    EXPECT_EQ(candidate_hosts("ex_x.test", {{5, "mx.ex.test"}, {6, "bad_name.test"}}),
              (std::vector<std::string>{"mx.ex.test"}));
    std::vector<MxRecord> many;
    // 65 records are one more than is accepted. The list is then ignored as a whole rather than
    // cut short, which leaves the four conventional names.
    for (int i = 0; i < 65; ++i)
        many.push_back({10, "mx" + std::to_string(i) + ".ex.test"});
    EXPECT_EQ(candidate_hosts("ex.test", many).size(), 4u);
    // With 64 records the list counts again: two MX hosts plus four conventional names make 6.
    many.pop_back();
    EXPECT_EQ(candidate_hosts("ex.test", many).front(), "mx0.ex.test");
    EXPECT_EQ(candidate_hosts("ex.test", many).size(), 6u);
}

TEST(CandidateUrls, SevenGroupsFromAtMostSixHosts) {
    // One host shows what each position holds. Groups 4 and 5 are equal, and the last group has
    // two URLs for the host, port 587 before port 25.
    auto one = candidate_urls({"h.test"});
    EXPECT_EQ(one.groups[0], (std::vector<std::string>{"imaps://h.test:993"}));
    EXPECT_EQ(one.groups[3], (std::vector<std::string>{"pop3+starttls://h.test:110"}));
    EXPECT_EQ(one.groups[4], one.groups[5]);
    EXPECT_EQ(one.groups[6], (std::vector<std::string>{"smtp+starttls://h.test:587",
                                                       "smtp+starttls://h.test:25"}));
    // The seventh host is cut off, leaving 6 URLs in the first group and 6 times 2 in the last.
    // Index 6 there is the first host on port 25, so port 587 is listed for all hosts before port
    // 25 begins.
    auto seven = candidate_urls({"a", "b", "c", "d", "e", "f", "g"});
    EXPECT_EQ(seven.groups[0].size(), 6u);
    EXPECT_EQ(seven.groups[6].size(), 12u);
    EXPECT_EQ(seven.groups[6][6], "smtp+starttls://a:25");
    for (const auto& g : candidate_urls({}).groups)
        EXPECT_TRUE(g.empty());
    EXPECT_EQ(autoconfig_urls("ex.test")[1],
              "https://ex.test/.well-known/autoconfig/mail/config-v1.1.xml");
}

TEST(SettingsFromEndpoints, PrefersImplicitTlsAndHonoursTheWantedKind) {
    using discovery_dns::settings_from_endpoints;
    // The seven positions match the groups of candidate_urls: index 3 is pop3 with STARTTLS and
    // index 6 is smtp with STARTTLS.
    const std::vector<std::vector<std::string>> pop_only = {
        {}, {}, {}, {"pop3+starttls://h:110"}, {}, {}, {"smtp+starttls://h:25"}};
    // An outgoing server alone is not enough: with only pop3 available, a wish for Imap gives
    // nothing instead of falling back.
    EXPECT_FALSE(settings_from_endpoints("a@h.test", pop_only, AccountKind::Imap).has_value());
    auto pop = settings_from_endpoints("a@h.test", pop_only, std::nullopt);
    ASSERT_TRUE(pop.has_value());
    EXPECT_EQ(pop->settings.kind, AccountKind::Pop3);
    EXPECT_EQ(pop->settings.endpoints.at("pop3_url"), "pop3+starttls://h:110");
    EXPECT_EQ(pop->settings.endpoints.at("smtp_url"), "smtp+starttls://h:25");
    // No document suggests a user name here, so the whole address is used.
    EXPECT_EQ(pop->suggested_username, "a@h.test");
    const std::vector<std::vector<std::string>> both = {
        {"imaps://h:993"}, {"imap+starttls://h:143"}, {}, {}, {}, {"smtps://h:465"}, {}};
    EXPECT_EQ(settings_from_endpoints("a@h.test", both, AccountKind::Imap)
                  ->settings.endpoints.at("imap_url"),
              "imaps://h:993");
    // With four groups there is no outgoing group at all. The short list must give an empty result
    // and not be read past its end.
    EXPECT_FALSE(
        settings_from_endpoints("a@h.test", {{"imaps://h:993"}, {}, {}, {}}, std::nullopt));
}

}  // namespace
}  // namespace quillmere::imap::discovery
