#include "quillmere/net/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using quillmere::net::HostKind;
using quillmere::net::Url;
using quillmere::net::UrlError;

Url must(std::string_view text) {
    auto u = Url::parse(text);
    EXPECT_TRUE(u.has_value()) << text;
    return u ? *u : *Url::parse("https://invalid.test/");
}

TEST(UrlErrors, EachRefusalNamesItsCause) {
    const struct {
        std::string input;
        UrlError error;
    } cases[] = {
        {"https://h:65536/", UrlError::InvalidPort},
        {"https://h:12a/", UrlError::InvalidPort},
        {"imaps://h:99999/", UrlError::InvalidPort},
        {"https://[::1/", UrlError::InvalidIpv6},
        {"https://[1:2::3::4]/", UrlError::InvalidIpv6},
        {"http://1.2.3.4.5/", UrlError::InvalidIpv4},
        {"http://256.0.0.1/", UrlError::InvalidIpv4},
        {"https://ex ample/", UrlError::InvalidHost},
        {"https://xn--a.com/", UrlError::InvalidHost},
        {"https://%ff.com/", UrlError::InvalidHost},
        {"imaps://a<b/", UrlError::InvalidHost},
        {"https:///", UrlError::MissingHost},
        {"https://user@/", UrlError::MissingHost},
        {"example.com/x", UrlError::MissingScheme},
        {"", UrlError::MissingScheme},
        {"file:///etc/passwd", UrlError::UnsupportedScheme},
        {"FILE://host/share", UrlError::UnsupportedScheme},
    };
    for (const auto& c : cases) {
        auto u = Url::parse(c.input);
        ASSERT_FALSE(u.has_value()) << c.input << " accepted as " << u->href();
        EXPECT_EQ(u.error(), c.error) << c.input << ": " << quillmere::net::describe(u.error());
    }
}

TEST(UrlErrors, InvalidUtf8IsRefusedAndValidUtf8Encoded) {
    for (std::string bad : {"https://h/\xff", "https://h/\xc0\xaf", "https://h/\xed\xa0\x80",
                            "https://h/\xe2\x82", "https://h/\xf4\x90\x80\x80", "https://h\xe2/"}) {
        auto u = Url::parse(bad);
        ASSERT_FALSE(u.has_value()) << u->href();
        EXPECT_EQ(u.error(), UrlError::InvalidUtf8);
    }
    EXPECT_EQ(must("https://h/\xf0\x9f\x98\x80").path(), "/%F0%9F%98%80");
}

// Where Node's parser is laxer than the standard, we follow the standard: the IDNA bidi rule
// (RFC 5893, required by UTS #46 CheckBidi) refuses a label mixing directions or starting with
// an Arabic-Indic digit; ".." never empties a path below "/"; and a base with an opaque path only
// takes a bare "#fragment".
TEST(UrlStandard, StricterThanNodeWhereNodeDeviates) {
    const struct {
        std::string input, base;
        std::optional<UrlError> error;
        std::string href;
    } cases[] = {
        {"https://a\xd9\x85.com/", "", UrlError::InvalidHost, ""},
        {"https://\xd9\xa1\xd9\xa2\xd9\xa3.com/", "", UrlError::InvalidHost, ""},
        {"https://\xd9\x85\xd8\xab\xd8\xa7\xd9\x84.com/", "", std::nullopt,
         "https://xn--mgbh0fb.com/"},
        {"foo:/..", "", std::nullopt, "foo:/"},
        {"foo://h/..", "", std::nullopt, "foo://h/"},
        {"foo://h/..?q", "", std::nullopt, "foo://h/?q"},
        {"/z#f", "mailto:x", UrlError::MissingScheme, ""},
        {"#f", "mailto:x", std::nullopt, "mailto:x#f"},
    };
    for (const auto& c : cases) {
        auto u = c.base.empty() ? Url::parse(c.input) : Url::parse(c.input, must(c.base));
        if (c.error) {
            ASSERT_FALSE(u.has_value()) << c.input << " accepted as " << u->href();
            EXPECT_EQ(u.error(), *c.error) << c.input;
        } else {
            ASSERT_TRUE(u.has_value()) << c.input;
            EXPECT_EQ(u->href(), c.href);
        }
    }
}

TEST(UrlHosts, KindsPortsAndComponents) {
    const struct {
        std::string input;
        HostKind kind;
        std::string host;
        std::optional<std::uint16_t> port, effective;
    } cases[] = {
        {"https://Mail.Example.COM/", HostKind::Domain, "mail.example.com", std::nullopt, 443},
        {"https://h:443/", HostKind::Domain, "h", std::nullopt, 443},
        {"https://h:8443/", HostKind::Domain, "h", 8443, 8443},
        {"http://0x7f.1:80/", HostKind::Ipv4, "127.0.0.1", std::nullopt, 80},
        {"http://[0:0::1]:8080/", HostKind::Ipv6, "[::1]", 8080, 8080},
        {"imaps://Mail.Example.COM:993/", HostKind::Opaque, "Mail.Example.COM", 993, 993},
        {"imaps://mail.example.com/", HostKind::Opaque, "mail.example.com", std::nullopt,
         std::nullopt},
        {"imaps://[::1]:993", HostKind::Ipv6, "[::1]", 993, 993},
        {"foo:///x", HostKind::Empty, "", std::nullopt, std::nullopt},
        {"mailto:a@b", HostKind::None, "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto u = must(c.input);
        EXPECT_EQ(u.host_kind(), c.kind) << c.input;
        EXPECT_EQ(u.host(), c.host) << c.input;
        EXPECT_EQ(u.port(), c.port) << c.input;
        EXPECT_EQ(u.effective_port(), c.effective) << c.input;
    }
}

TEST(UrlComponents, EmptyQueryAndFragmentDifferFromAbsentOnes) {
    auto with = must("https://h/p?#");
    ASSERT_TRUE(with.query().has_value());
    EXPECT_EQ(*with.query(), "");
    ASSERT_TRUE(with.fragment().has_value());
    EXPECT_EQ(*with.fragment(), "");
    auto without = must("https://h/p");
    EXPECT_FALSE(without.query().has_value());
    EXPECT_FALSE(without.fragment().has_value());
    EXPECT_NE(with, without);
}

TEST(UrlComponents, UserInfoIsKeptApartFromTheHost) {
    auto u = must("https://us%er:p@ss:w@h.example/x");
    EXPECT_EQ(u.username(), "us%er");
    EXPECT_EQ(u.password(), "p%40ss%3Aw");
    EXPECT_EQ(u.host(), "h.example");
    EXPECT_EQ(u.href(), "https://us%er:p%40ss%3Aw@h.example/x");
}

TEST(UrlComponents, WithoutFragmentKeepsEverythingElse) {
    auto u = must("https://u:p@h:8443/a/b?q=1#frag");
    auto bare = u.without_fragment();
    EXPECT_EQ(bare.href(), "https://u:p@h:8443/a/b?q=1");
    EXPECT_FALSE(bare.fragment().has_value());
    EXPECT_EQ(bare.port(), 8443);
    EXPECT_EQ(must("mailto:a@b?x#y").without_fragment().href(), "mailto:a@b?x");
}

TEST(UrlComponents, RelativeReferencesResolveAgainstTheBase) {
    auto session = must("https://127.0.0.1:18443/jmap/");
    auto upload = Url::parse("/jmap/upload/alice/", session);
    ASSERT_TRUE(upload.has_value());
    EXPECT_EQ(upload->href(), "https://127.0.0.1:18443/jmap/upload/alice/");
    EXPECT_TRUE(upload->same_origin(session));
    auto elsewhere = Url::parse("//other.example/x", session);
    ASSERT_TRUE(elsewhere.has_value());
    EXPECT_FALSE(elsewhere->same_origin(session));
    EXPECT_EQ(Url::parse("x", must("mailto:a@b")).error(), UrlError::MissingScheme);
}

TEST(UrlOrigin, SameOriginComparesSchemeHostAndEffectivePort) {
    const struct {
        std::string a, b;
        bool same;
    } cases[] = {
        {"https://a.com/x", "https://A.COM:443/y?z", true},
        {"https://a.com/", "http://a.com/", false},
        {"https://a.com/", "https://a.com:8443/", false},
        {"https://a.com/", "https://b.a.com/", false},
        {"https://u:p@a.com/", "https://a.com/", true},
        {"http://[::1]/", "http://[0::1]:80/", true},
        {"https://m\xc3\xbcnchen.de/", "https://xn--mnchen-3ya.de/", true},
        {"blob:https://a.com/uuid", "https://a.com/", true},
        {"imaps://a/", "imaps://a/", false},
        {"mailto:x", "mailto:x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(must(c.a).same_origin(must(c.b)), c.same) << c.a << " vs " << c.b;
        EXPECT_EQ(must(c.b).same_origin(must(c.a)), c.same) << c.b << " vs " << c.a;
    }
    EXPECT_EQ(must("https://A.com:443/x").origin(), "https://a.com");
    EXPECT_EQ(must("http://h:8080/x").origin(), "http://h:8080");
    EXPECT_EQ(must("imaps://h/").origin(), "null");
}

TEST(UrlHosts, LoopbackRecognisesAddressesNotLookalikes) {
    const struct {
        std::string url;
        bool loopback;
    } cases[] = {
        {"http://127.0.0.1:8080/cb", true},
        {"http://127.255.1.2/", true},
        {"http://2130706433/", true},
        {"http://0x7f.1/", true},
        {"http://[::1]/", true},
        {"http://[::ffff:127.0.0.5]/", true},
        {"http://localhost/", true},
        {"http://LOCALHOST./", false},
        {"imaps://127.0.0.1:993", true},
        {"imaps://0x7f.1", true},
        {"imaps://[::1]:993", true},
        {"http://128.0.0.1/", false},
        {"http://[::2]/", false},
        {"http://[::ffff:128.0.0.1]/", false},
        {"http://localhost.example/", false},
        {"http://127.0.0.1.nip.io/", false},
        {"http://evil127.0.0.1.com/", false},
        {"imaps://localhost.example", false},
        {"mailto:root@127.0.0.1", false},
    };
    for (const auto& c : cases) {
        auto u = Url::parse(c.url);
        if (!u) {
            ADD_FAILURE() << c.url << " refused";
            continue;
        }
        EXPECT_EQ(u->is_loopback(), c.loopback) << c.url;
    }
}

}  // namespace
