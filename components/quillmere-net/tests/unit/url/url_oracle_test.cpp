// Compares the URL parser with Node's WHATWG URL implementation on a table of tricky inputs.
// Node is required: without it the test fails rather than skipping.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quillmere/net/url.hpp"

namespace {

using quillmere::net::Url;

// The strings are raw UTF-8 and may hold spaces and control characters, so they cross to node in
// hex.
struct Case {
    std::string input;
    std::string base;  // empty: no base
};

// Has a path, a query and a fragment, so that each kind of reference shows what it keeps: "d"
// gives "/a/b/d", "?q" gives "/a/b/c?q", and "#f" keeps "/a/b/c?x".
const std::string kBase = "https://example.com/a/b/c?x#y";

// Rows carry no expected result, because node supplies it; a new row needs only an input and a
// base. Inputs must be valid UTF-8, since the script's decoder would replace broken bytes and both
// sides would then parse different text. A base must be one that Url::parse accepts. Some literals
// are split after an escape because a hex escape takes in every hex digit that follows: "\x82"
// directly before "b/" would swallow the b.
std::vector<Case> oracle_table() {
    std::vector<Case> cases = {
        // schemes, case, default and explicit ports
        {"HTTPS://EXAMPLE.COM/", ""},
        {"hTtP://a.b/c", ""},
        {"https://example.com", ""},
        {"https://example.com:443/", ""},
        {"http://example.com:80/", ""},
        {"https://example.com:0443/x", ""},
        {"http://example.com:8080", ""},
        {"ws://h:80/", ""},
        {"wss://h:443/", ""},
        {"ftp://h:21/", ""},
        {"https://h:65535/", ""},
        {"https://h:65536/", ""},
        {"https://h:000000000000000080/", ""},
        {"https://h:12a/", ""},
        {"https://h:/", ""},
        {"https://:443/", ""},
        {"https:", ""},
        {"https:///x", ""},
        {"https:example.com/p", ""},
        // whitespace and controls
        {"  https://example.com/  ", ""},
        {"ht\ttps://exa\nmple.com/pa\rth", ""},
        {"\x01https://h/\x1f", ""},
        // user info
        {"https://user:pa:ss@h/", ""},
        {"https://us%er@h/", ""},
        {"https://a@b@c/", ""},
        {"https://@h/", ""},
        {"https://user@/", ""},
        {"https://:pass@h/", ""},
        {"https://\xc3\xbcser:p\xc3\xa4ss@h/", ""},
        {"https://u;s=r[]|^@h/", ""},
        // domains and IDNA
        {"https://ExAmple.COM./", ""},
        {"https://m\xc3\xbcnchen.de/", ""},
        {"https://M\xc3\x9cNCHEN.de/", ""},
        {"https://xn--mnchen-3ya.de/", ""},
        {"https://fa\xc3\x9f.de/", ""},
        {"https://"
         "\xef\xbc\xa5\xef\xbc\xb8\xef\xbc\xa1\xef\xbc\xad\xef\xbc\xb0\xef\xbc\xac\xef\xbc\xa5."
         "com/",
         ""},
        {"https://a..b/", ""},
        {"https://-a-.com/", ""},
        {"https://ab--cd.com/", ""},
        {"https://a_b.example/", ""},
        {"https://ex ample/", ""},
        {"https://exa%20mple/", ""},
        {"https://ex%2Fample/", ""},
        {"https://%zz/", ""},
        {"https://%E2%82%AC.com/", ""},
        {"https://%ff.com/", ""},
        {"https://xn--/", ""},
        {"https://xn--a.com/", ""},
        {"https://a\xe2\x80\x8d.com/", ""},
        {"https://"
         "\xd9\x85\xd8\xab\xd8\xa7\xd9\x84.\xd8\xa5\xd8\xae\xd8\xaa\xd8\xa8\xd8\xa7\xd8\xb1/",
         ""},
        {"https://\xe2\x98\x83.net/", ""},
        {"https://a\xe3\x80\x82"
         "b/",
         ""},
        {"https://a%E3%80%82b/", ""},
        {"https://\xc2\xad"
         "ab/",
         ""},
        {"https://\xcf\x82.gr/", ""},
        {"https://\xe2\x85\xab.com/", ""},
        {"https://\xe2\x93\x90.com/", ""},
        {"https://a\xe2\x80\x8c"
         "b/",
         ""},
        {"https://a\xef\xbb\xbf"
         "b/",
         ""},
        {"https://localhost/", ""},
        {"https://LOCALHOST:8443/", ""},
        {"https://h<>/", ""},
        {"https://h^/", ""},
        {"https://h%7C/", ""},
        // IPv6
        {"http://[::1]:8080/", ""},
        {"http://[0:0:0:0:0:0:0:1]/", ""},
        {"http://[1:0:0:2:0:0:0:3]/", ""},
        {"http://[1:0:0:2:0:0:3:4]/", ""},
        {"http://[1::]/", ""},
        {"http://[::]/", ""},
        {"http://[::1:2:3:4:5:6:7]/", ""},
        {"http://[1:2:3:4:5:6:7:8:9]/", ""},
        {"http://[::ffff:192.168.0.1]/", ""},
        {"http://[::1.2.3]/", ""},
        {"http://[::1.2.3.04]/", ""},
        {"http://[1:2::3::4]/", ""},
        {"http://[::1/", ""},
        {"http://[FEDC:BA98::7654:3210]/", ""},
        {"http://[12345::]/", ""},
        {"http://[:1]/", ""},
        // IPv4 forms
        {"http://127.1/", ""},
        {"http://0x7F.0.0.1/", ""},
        {"http://0177.0.0.1/", ""},
        {"http://2130706433/", ""},
        {"http://4294967295/", ""},
        {"http://4294967296/", ""},
        {"http://256.0.0.1/", ""},
        {"http://1.2.3.4./", ""},
        {"http://1.2.3.4.5/", ""},
        {"http://1.2.3.09/", ""},
        {"http://foo.0x/", ""},
        {"http://foo.09/", ""},
        {"http://0x/", ""},
        {"http://999999999999999999999/", ""},
        {"http://1.16777215/", ""},
        {"http://1.16777216/", ""},
        {"http://example.123/", ""},
        {"http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/", ""},
        // non-special schemes: opaque hosts, kept as written
        {"imaps://Mail.Example.COM:993/INBOX", ""},
        {"imap+starttls://mail.example.test:143", ""},
        {"smtps://user@smtp.example.test:465", ""},
        {"pop3s://[::1]:995/", ""},
        {"pop3s://[::1%25eth0]:995/", ""},
        {"imaps://m\xc3\xbcnchen.de/", ""},
        {"imaps://ex ample/", ""},
        {"imaps://h:99999/", ""},
        {"imaps://h%zz/", ""},
        {"imaps://127.1/", ""},
        {"foo://", ""},
        {"foo:///x", ""},
        {"foo:/a/../b", ""},
        {"foo:/.//p", ""},
        {"foo://h/a\\b", ""},
        {"mailto:Alice@Example.COM?subject=Hi%20there", ""},
        {"urn:ietf:params:jmap:core", ""},
        {"data:text/plain,hello world", ""},
        {"blob:https://a/b", ""},
        {"x:\xc3\xa4\x7f", ""},
        // paths, queries, fragments
        {"https://h/a/b/../../../c", ""},
        {"https://h/./a/./b/.", ""},
        {"https://h/a/%2e%2E/b", ""},
        {"https://h/a/.%2E", ""},
        {"https://h/a/%2e", ""},
        {"https://h/a\\b\\..\\c", ""},
        {"https://h/\xc3\xa4 \xc3\xb6/\"<>`{}^|", ""},
        {"https://h/a%2fb/%zz", ""},
        {"https://h//double//slash", ""},
        {"https://h/?", ""},
        {"https://h/#", ""},
        {"https://h/p?q=a b&c='d'\"#f g`<>\"", ""},
        {"imaps://h/p?q='d'", ""},
        {"https://h/p?#frag", ""},
        {"https://h/%41%42", ""},
        {"https://h/~user/_-.!$&()*+,;=:@", ""},
        {"https://h/p?\xe2\x82\xac#\xe2\x82\xac", ""},
        {"https://h/p#a#b?c", ""},
        // no base: every relative form fails
        {"example.com/path", ""},
        {"//h/p", ""},
        {"/p", ""},
        {"", ""},
        {"1http://h/", ""},
        {"://h/", ""},
        // references resolved against a base
        {"d", kBase},
        {"../d", kBase},
        {"../../../../d", kBase},
        {"/d", kBase},
        {"//other.example/d", kBase},
        {"?q", kBase},
        {"#f", kBase},
        {"", kBase},
        {".", kBase},
        {"..", kBase},
        {"https:d", kBase},
        {"http:d", kBase},
        {"\\\\other\\x", kBase},
        {"./d?e#f", kBase},
        {" /x ", kBase},
        {"wss://x", kBase},
        {"/jmap/download/{accountId}/{blobId}/{name}?accept={type}",
         "https://127.0.0.1:18443/jmap/"},
        {"/jmap/upload/alice/", "https://127.0.0.1:18443/.well-known/jmap"},
        {"c", "imaps://h/a/b"},
        {"../c", "imaps://h/a/b"},
        {"//other/x", "imaps://h/a/b"},
        {"#f", "mailto:x"},
        {"y", "mailto:x"},
        {"?q", "foo:/a/b"},
    };
    return cases;
}

// Two digits per byte, without separators, so that spaces and line feeds in an input cannot break
// the line format. The loop variable is unsigned to keep the index between 0 and 15: a byte such
// as 0xc3 gives "c3", where a signed char would give a negative index.
std::string hex(const std::string& s) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xF]);
    }
    return out;
}

// Reverses hex() pair by pair: "c3bc" becomes the two bytes of one UTF-8 letter, and an empty
// string stays empty. A last digit without a partner is left out, and std::stoi throws if a pair
// does not start with a hex digit.
std::string unhex(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

// Node's view of one input: "fail", or the getters below, in this order.
constexpr std::array<const char*, 11> kFields = {"href",   "protocol", "username", "password",
                                                 "host",   "hostname", "port",     "pathname",
                                                 "search", "hash",     "origin"};

// Writes one line per input, in input order: "fail", or "ok" and one word for each getter. An
// empty getter is written as "-", which is not a hex digit, because an empty word would vanish
// when the line is split at spaces. An input without text still gives a line holding the
// separating space, so the check for empty lines drops only the piece after the last line feed.
// The field list must keep the order of kFields.
constexpr const char* kNodeScript = R"JS(
const fs = require('fs');
const h = (s) => Buffer.from(s, 'utf8').toString('hex');
const d = (x) => Buffer.from(x, 'hex').toString('utf8');
const fields = ['href', 'protocol', 'username', 'password', 'host', 'hostname', 'port', 'pathname', 'search', 'hash', 'origin'];
for (const line of fs.readFileSync(process.argv[2], 'utf8').split('\n')) {
  if (line === '') continue;
  const [input, base] = line.split(' ');
  try {
    const u = base ? new URL(d(input), d(base)) : new URL(d(input));
    console.log(['ok', ...fields.map((f) => h(u[f]) || '-')].join(' '));
  } catch (e) {
    console.log('fail');
  }
}
)JS";

// Puts our values into the form of node's getters, in the order of kFields, since the two are
// compared by position. The accessors differ in places: the scheme comes without its colon, and
// host() answers to "hostname" while host_and_port() answers to "host".
std::vector<std::string> ours(const Url& u) {
    auto opt = [](std::optional<std::string_view> v, char prefix) {
        return v && !v->empty() ? prefix + std::string(*v) : std::string();
    };
    return {u.href(),
            std::string(u.scheme()) + ":",
            std::string(u.username()),
            std::string(u.password()),
            std::string(u.host_and_port()),
            std::string(u.host()),
            u.port() ? std::to_string(*u.port()) : std::string(),
            std::string(u.path()),
            opt(u.query(), '?'),
            opt(u.fragment(), '#'),
            u.origin()};
}

// Owns a fresh directory and removes it with its contents when the test returns, also when an
// ASSERT ends it early.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "url-oracle-XXXXXX").string();
        // mkdtemp replaces the X characters inside tmpl itself, so the string holds the real name
        // afterwards. On failure path stays empty, which the test checks and the destructor uses
        // to skip the removal.
        if (mkdtemp(tmpl.data()) != nullptr)
            path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
};

TEST(UrlOracle, MatchesNodeOnTrickyInputs) {
    const auto cases = oracle_table();
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    {
        // The inner block closes both files, and so flushes them, before node is started to read
        // them.
        std::ofstream script(dir.path / "oracle.js");
        script << kNodeScript;
        std::ofstream inputs(dir.path / "inputs.txt");
        for (const auto& c : cases)
            inputs << hex(c.input) << ' ' << hex(c.base) << '\n';
    }
    const std::string command =
        "node " + (dir.path / "oracle.js").string() + " " + (dir.path / "inputs.txt").string();
    // Only standard output comes through the pipe; node's own error messages go to the test's
    // error output and cannot mix with the results.
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 4096> chunk;
    std::size_t got;
    // Reads to the end before waiting for the process: node could otherwise block on a full pipe
    // while pclose waits for it to finish.
    while ((got = fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
        output.append(chunk.data(), got);
    const int status = pclose(pipe);
    // popen succeeds even without node, because it only starts a shell. The shell then exits with
    // status 127, and this is where that shows.
    ASSERT_EQ(status, 0) << "node is required for this test and must run: " << command;

    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // Results are matched to rows by position, so one line too few or too many would set every
    // later row against the wrong answer.
    ASSERT_EQ(lines.size(), cases.size()) << output;

    std::size_t accepted = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE("input \"" + c.input + "\"" +
                     (c.base.empty() ? "" : " base \"" + c.base + "\""));
        // Parsed for each row, but used only where the row has a base.
        auto base = Url::parse(c.base);
        auto parsed = c.base.empty() ? Url::parse(c.input) : Url::parse(c.input, *base);
        if (lines[i] == "fail") {
            // The message is built only when the check fails, which means parsed holds a value and
            // href() can be read.
            EXPECT_FALSE(parsed.has_value()) << "accepted as " << parsed->href();
            continue;
        }
        EXPECT_TRUE(parsed.has_value()) << "refused: " << quillmere::net::describe(parsed.error());
        // EXPECT does not leave the loop, so a wrongly refused row is skipped here: the later rows
        // are still compared, and parsed is not read without a value.
        if (!parsed)
            continue;
        // Counts the rows that both parsers accept, so a wrong refusal lowers it.
        ++accepted;
        std::istringstream fields(lines[i]);
        std::string word;
        // Takes the leading "ok" off the line, so that the loop starts at the first getter.
        fields >> word;
        const auto mine = ours(*parsed);
        for (std::size_t f = 0; f < kFields.size(); ++f) {
            fields >> word;
            EXPECT_EQ(mine[f], word == "-" ? std::string() : unhex(word)) << kFields[f];
        }
        // the serialisation is a fixed point
        auto again = Url::parse(parsed->href());
        ASSERT_TRUE(again.has_value());
        // Parsed again without a base even if the row had one, since a serialised URL is absolute.
        EXPECT_EQ(again->href(), parsed->href());
    }
    // the table must exercise both outcomes substantially
    EXPECT_GT(accepted, cases.size() / 2);
    // At least one row has to be refused by one of the parsers, so that a table of nothing but
    // accepted URLs does not pass.
    EXPECT_LT(accepted, cases.size());
}

}  // namespace
