// Seeded mutations of every fixture through the whole reading path. A failing input is printed
// with its seed and written out; copy it into fixtures/fuzz/ so that it is replayed from then on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "fixture_files.hpp"
#include "quillmere/contracts/support/utf8.hpp"
#include "quillmere/mime/attachments.hpp"
#include "quillmere/mime/message.hpp"
#include "test_support.hpp"

namespace quillmere::mime {
namespace {

namespace fs = std::filesystem;
using contracts::support::valid_utf8;

// Fixed, so that each run makes the same inputs. A seed gives its input back only with the same
// fixtures in the same order and the same standard library, because the algorithm behind
// uniform_int_distribution is left to the library; the written file has no such condition.
constexpr std::uint64_t kSeed = 0x5eed'1234'abcdULL;
constexpr int kRoundsPerFixture = 120;

std::vector<std::string> corpus(const fs::path& dir) {
    return quillmere::test_support::read_corpus(dir);
}

using test_support::bytes;

// Counts code points, not bytes: é followed by x is three bytes and gives 2. A byte that does not
// decode counts as one and moves on by one, so the loop ends on broken text too.
std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) {
        const auto seq = contracts::support::decode_utf8_at(text, i);
        i += seq ? seq->length : 1;
    }
    return n;
}

// Turns one input into a damaged relative of it. Every choice comes from the one generator, so the
// seed and the input fix the result, and adding or reordering a pick changes what all seeds
// produce. The pool is held by reference for the splice step: it has to outlive the Mutator and
// hold at least one entry.
class Mutator {
  public:
    Mutator(std::uint64_t seed, const std::vector<std::string>& pool) : rng_(seed), pool_(pool) {}

    // One to four steps, each working on what the last one left, so that kinds of damage combine.
    std::string mutate(std::string s) {
        const int steps = 1 + static_cast<int>(pick(4));
        for (int i = 0; i < steps; ++i)
            s = step(std::move(s));
        return s;
    }

  private:
    // A number from 0 to n - 1. For n = 0 the upper end would wrap round to the largest size_t,
    // hence the early 0.
    std::size_t pick(std::size_t n) {
        return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }

    char interesting() {
        // Bytes with a meaning in headers, parameters, addresses and encoded words, with a NUL and
        // three that are not UTF-8 on their own. This is a brace list and not a string, so sizeof
        // counts no closing NUL.
        static constexpr char kBytes[] = {'\r', '\n', ' ',    ':',    ';',    '"', '=', '-', '<',
                                          '>',  '\0', '\x80', '\xc3', '\xff', '?', 'B', 'Q', '/'};
        return kBytes[pick(sizeof kBytes)];
    }

    // The boundary of the first multipart in the text, or a made-up one.
    static std::string boundary_of(const std::string& s) {
        const std::size_t at = s.find("boundary=");
        if (at == std::string::npos)
            return "zz";
        // Skips the nine characters of the search text and an opening quote. The value then runs
        // to a quote, a line end or a semicolon, or to the end of the text if a mutation cut those
        // off.
        std::size_t b = at + 9;
        if (b < s.size() && s[b] == '"')
            ++b;
        std::size_t e = b;
        while (e < s.size() && s[e] != '"' && s[e] != '\r' && s[e] != '\n' && s[e] != ';')
            ++e;
        return s.substr(b, e - b);
    }

    std::string step(std::string s) {
        // pick(8) gives 0 to 7, and 7 falls to the default, so the eight mutations are equally
        // likely.
        switch (pick(8)) {
            case 0:  // byte flip
                if (!s.empty())
                    s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
                break;
            case 1:  // insertion
                s.insert(pick(s.size() + 1), 1 + pick(3), interesting());
                break;
            case 2:  // deletion
                if (!s.empty()) {
                    const std::size_t at = pick(s.size());
                    // Between 1 and 64 bytes, and no further than the end: at offset 10 of 12 the
                    // bound is 2, so 1 or 2 bytes go.
                    s.erase(at, 1 + pick(std::min<std::size_t>(64, s.size() - at)));
                }
                break;
            case 3:  // truncation
                s.resize(pick(s.size() + 1));
                break;
            case 4: {  // splice with another input
                const std::string& other = pool_[pick(pool_.size())];
                // The + 1 lets pick return the size itself, so the whole input can stay in front
                // and the other's tail can be empty.
                s = s.substr(0, pick(s.size() + 1)) + other.substr(pick(other.size() + 1));
                break;
            }
            case 5: {  // repeated boundaries
                const std::string line = "\r\n--" + boundary_of(s) + "\r\n";
                const std::size_t at = pick(s.size() + 1);
                std::string run;
                for (std::size_t i = 0, n = 1 + pick(40); i < n; ++i)
                    run += line;
                s.insert(at, run);
                break;
            }
            case 6: {  // deep nesting around the whole text
                // Up to 90 levels lies on both sides of the nesting bound of 64, so accepted and
                // refused depths both come up. The input's own headers become those of the
                // innermost part.
                const std::size_t depth = 1 + pick(90);
                std::string head = "From: f@x\r\n";
                std::string tail;
                for (std::size_t i = 0; i < depth; ++i) {
                    head += "Content-Type: multipart/mixed; boundary=n" + std::to_string(i) +
                            "\r\n\r\n--n" + std::to_string(i) + "\r\n";
                    tail = "\r\n--n" + std::to_string(i) + "--" + tail;
                }
                s = head + s + tail;
                break;
            }
            default: {  // duplicated line
                // a and b are the line feeds on either side of the chosen line, and b - a
                // characters take it with its own line feed. In x, y, z on three lines, a = 1 and
                // b = 3 copy y and its line end. Without a full line between two feeds the text
                // stays as it is.
                const std::size_t a = s.find('\n', pick(s.size() + 1));
                if (a == std::string::npos)
                    break;
                const std::size_t b = s.find('\n', a + 1);
                if (b == std::string::npos)
                    break;
                s.insert(a + 1, s.substr(a + 1, b - a));
                break;
            }
        }
        return s;
    }

    std::mt19937_64 rng_;
    const std::vector<std::string>& pool_;
};

// Empty when the input passes; otherwise what went wrong.
std::string check(const std::string& input) {
    const auto summary = parse_message(
        bytes(input),
        contracts::identity::RemoteRef{contracts::identity::LocalId::from_row_id(1).value()}, {});
    // Refusing a mutated input is a proper outcome; the checks below hold only for what was
    // accepted.
    if (!summary)
        return {};
    const auto& h = summary->header;
    // These views point into summary, which lives until the function returns, so it must not be
    // moved from or changed while they are in use.
    std::vector<std::string_view> texts = {h.subject, h.snippet, summary->body_text};
    if (summary->body_html)
        texts.push_back(*summary->body_html);
    if (h.message_id)
        texts.push_back(*h.message_id);
    if (summary->in_reply_to)
        texts.push_back(*summary->in_reply_to);
    for (const auto& r : summary->references)
        texts.push_back(r);
    for (const auto* list : {&h.from, &h.to, &h.cc, &h.bcc, &h.reply_to}) {
        for (const auto& a : *list) {
            texts.push_back(a.email);
            if (a.name)
                texts.push_back(*a.name);
        }
    }
    std::vector<std::string> ids;
    for (const auto& a : h.attachments) {
        texts.push_back(a.mime_type);
        if (a.filename)
            texts.push_back(*a.filename);
        if (a.content_id)
            texts.push_back(*a.content_id);
        ids.push_back(a.part_id);
    }
    for (const auto t : texts) {
        if (!valid_utf8(t))
            return "text is not UTF-8";
    }
    if (scalar_count(h.snippet) > 200)
        return "snippet longer than 200";
    // The summary and extract_part each start from the raw bytes, so this holds them to the same
    // numbering and the same decoded size.
    for (const auto& a : h.attachments) {
        const auto part = extract_part(bytes(input), a.part_id);
        if (!part)
            return "listed part " + a.part_id + " does not extract";
        if ((*part)->size() != a.size)
            return "size of part " + a.part_id + " differs";
    }
    // list_attachments refuses a list over its bound. A message with more parts is therefore
    // listed by its first ids only, so that the bound does not show up as a failure.
    if (ids.size() > kMaxListedAttachments)
        ids.resize(kMaxListedAttachments);
    const auto listed = list_attachments(bytes(input), ids, kMaxListedBytes);
    if (!listed)
        return "listing the parts failed";
    for (const auto& c : *listed) {
        if (!valid_utf8(c.filename) || !valid_utf8(c.mime_type))
            return "listed text is not UTF-8";
    }
    return {};
}

TEST(MimeFuzz, MutatedFixturesNeverBreakTheReaders) {
    const auto fixtures = corpus(QUILLMERE_MIME_FIXTURE_DIR);
    ASSERT_FALSE(fixtures.empty());
    // Kept inputs run unmutated and without a seed, so they still test the same bytes after the
    // fixtures or the mutations change.
    for (const std::string& kept : corpus(fs::path(QUILLMERE_MIME_FIXTURE_DIR) / "fuzz")) {
        EXPECT_EQ(check(kept), "");
    }
    for (std::size_t f = 0; f < fixtures.size(); ++f) {
        for (int round = 0; round < kRoundsPerFixture; ++round) {
            // The factor is far larger than the number of rounds, so no two fixtures share a seed:
            // fixture 0 uses kSeed to kSeed + 119, and fixture 1 starts at kSeed + 1000003.
            const std::uint64_t seed = kSeed + f * 1000003u + static_cast<std::uint64_t>(round);
            Mutator mutator(seed, fixtures);
            const std::string input = mutator.mutate(fixtures[f]);
            const std::string problem = check(input);
            if (problem.empty())
                continue;
            const fs::path out =
                fs::path(::testing::TempDir()) / ("mime-" + std::to_string(seed) + ".eml");
            // Binary mode keeps the CR and LF bytes as they are. The stream is a temporary, so the
            // file is closed before the failure naming it is reported, and the loop then goes on
            // to the next seed.
            std::ofstream(out, std::ios::binary) << input;
            ADD_FAILURE() << problem << " (seed " << seed << ", input kept in " << out << ")";
        }
    }
}

}  // namespace
}  // namespace quillmere::mime
