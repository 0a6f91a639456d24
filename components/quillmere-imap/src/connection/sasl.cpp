/*
 * Computes the client answers for CRAM-MD5 and DIGEST-MD5, and the value a DIGEST-MD5 server must
 * send back to prove that it knows the password. Input is the challenge after base64 decoding, and
 * the answers still have to be encoded by the caller. Nothing is kept between calls, so the caller
 * must pass the same challenge and client nonce when it asks for the response and for the expected
 * proof.
 */
#include "connection/sasl.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <map>

#include "quillmere/contracts/support/base64.hpp"

namespace quillmere::imap::detail {

namespace {

// Returns the 16 raw bytes, not hex digits; digest_value depends on that for its inner hash.
std::string md5(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out, &length, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(out), length);
}

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so that bytes from 0x80 up do not become negative indexes. 0xAF gives "af".
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// key=value and key="quoted value" pairs separated by commas.
std::map<std::string, std::string> directives(std::string_view s) {
    std::map<std::string, std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        // Empty items and blanks between pairs are skipped. Text with no further "=" ends the
        // parse and what was read so far is kept.
        while (i < s.size() && (s[i] == ' ' || s[i] == ',' || s[i] == '\t'))
            ++i;
        const std::size_t eq = s.find('=', i);
        if (eq == std::string_view::npos)
            break;
        std::string key(s.substr(i, eq - i));
        i = eq + 1;
        std::string value;
        if (i < s.size() && s[i] == '"') {
            ++i;
            while (i < s.size() && s[i] != '"') {
                // A backslash makes the next character literal, so an escaped double quote does
                // not end the value.
                if (s[i] == '\\' && i + 1 < s.size())
                    ++i;
                value += s[i++];
            }
            ++i;
        } else {
            while (i < s.size() && s[i] != ',')
                value += s[i++];
        }
        // Does not overwrite: when a key is repeated, the first value counts.
        out.emplace(std::move(key), std::move(value));
    }
    return out;
}

}  // namespace

// The password is the HMAC key and the challenge the message. The result is the user name, a space
// and 32 lower-case hex digits.
std::string cram_md5_response(std::string_view challenge, std::string_view user,
                              std::string_view password) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_md5(), password.data(), static_cast<int>(password.size()),
         reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), out, &length);
    return std::string(user) + " " + hex(std::string_view(reinterpret_cast<char*>(out), length));
}

namespace {

// The quoted-string of the mechanism: the value in double quotes, a backslash before each
// double quote and backslash.
std::string quoted(std::string_view v) {
    std::string q = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\')
            q += '\\';
        q += c;
    }
    return q + "\"";
}

struct DigestParts {
    std::string realm;
    std::string nonce;
    bool charset = false;
};

// Picks out what both digests need, so that response and rspauth accept or refuse a challenge by
// the same rule.
std::optional<DigestParts> digest_parts(std::string_view challenge) {
    auto d = directives(challenge);
    const auto nonce = d.find("nonce");
    const auto qop = d.find("qop");
    if (nonce == d.end() || nonce->second.empty()) {
        return std::nullopt;
    }
    // Commas around the list make this match whole items: "auth,auth-int" passes, "auth-int" alone
    // does not. A challenge without qop is accepted, as "auth" is the mechanism's default.
    if (qop != d.end() && ("," + qop->second + ",").find(",auth,") == std::string::npos) {
        return std::nullopt;
    }
    return DigestParts{d.contains("realm") ? d["realm"] : "", nonce->second, d.contains("charset")};
}

// A server nonce is used for one response only, so the count stays at 1. The same text must go
// into the digest and into the nc field.
constexpr std::string_view kNonceCount = "00000001";

// The response digest for A2 = `a2_prefix` ":" digest-uri: "AUTHENTICATE" for the client's
// response, empty for the server's rspauth.
std::string digest_value(const DigestParts& parts, std::string_view user, std::string_view password,
                         std::string_view digest_uri, std::string_view cnonce,
                         std::string_view a2_prefix) {
    // The first hash goes in as raw bytes, and only the outer results are written in hex. Using
    // hex here as well would give a digest the server does not accept.
    const std::string a1 =
        md5(std::string(user) + ":" + parts.realm + ":" + std::string(password)) + ":" +
        parts.nonce + ":" + std::string(cnonce);
    const std::string a2 = std::string(a2_prefix) + ":" + std::string(digest_uri);
    return hex(md5(hex(md5(a1)) + ":" + parts.nonce + ":" + std::string(kNonceCount) + ":" +
                   std::string(cnonce) + ":auth:" + hex(md5(a2))));
}

}  // namespace

std::optional<std::string> digest_md5_response(std::string_view challenge, std::string_view user,
                                               std::string_view password,
                                               std::string_view digest_uri,
                                               std::string_view cnonce) {
    const auto parts = digest_parts(challenge);
    if (!parts) {
        return std::nullopt;
    }
    const std::string response =
        digest_value(*parts, user, password, digest_uri, cnonce, "AUTHENTICATE");
    std::string out = "username=" + quoted(user);
    // An empty realm is left out of the answer but still takes its place in the hash, between two
    // colons.
    if (!parts->realm.empty()) {
        out += ",realm=" + quoted(parts->realm);
    }
    out += ",nonce=" + quoted(parts->nonce) + ",cnonce=" + quoted(cnonce) +
           ",nc=" + std::string(kNonceCount) + ",qop=auth,digest-uri=" + quoted(digest_uri) +
           ",response=" + response;
    if (parts->charset) {
        out += ",charset=utf-8";
    }
    return out;
}

std::optional<std::string> digest_md5_rspauth(std::string_view challenge, std::string_view user,
                                              std::string_view password,
                                              std::string_view digest_uri,
                                              std::string_view cnonce) {
    const auto parts = digest_parts(challenge);
    if (!parts) {
        return std::nullopt;
    }
    // The empty prefix makes this differ from the client's response, so a server that merely
    // repeats that response does not pass.
    return digest_value(*parts, user, password, digest_uri, cnonce, "");
}

std::optional<std::string> digest_md5_directive(std::string_view text, std::string_view key) {
    auto d = directives(text);
    const auto found = d.find(std::string(key));
    if (found == d.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::string random_cnonce() {
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    // The 16 bytes become 22 characters, as padding is left out.
    return contracts::support::base64_encode(
        std::span<const std::uint8_t>(bytes),
        {.padding = contracts::support::Base64Padding::Forbidden});
}

}  // namespace quillmere::imap::detail
