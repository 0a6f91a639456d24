// Seeded mutations of every card fixture through reading, writing and editing. A failing input
// is printed with its seed and written out; copy it into fixtures/fuzz/ to replay it from then on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "fixture_files.hpp"
#include "quillmere/vcard/vcard.hpp"

namespace quillmere::vcard {
namespace {

namespace fs = std::filesystem;

// The sequence of random numbers depends on nothing but the seed, so a run over the same fixtures
// in the same order repeats its inputs. Changing this base changes all of them.
constexpr std::uint64_t kSeed = 0x0ca7'd5eedULL;
constexpr int kRoundsPerFixture = 400;

std::vector<std::string> corpus(const fs::path& dir) {
    return quillmere::test_support::read_corpus(dir);
}

// Holds a reference to the pool, which must outlive the object. The engine's output is fixed by
// the C++ standard but uniform_int_distribution's is not, so a printed seed may give another input
// with another standard library; the written file does not have that limit.
class Mutator {
  public:
    Mutator(std::uint64_t seed, const std::vector<std::string>& pool) : rng_(seed), pool_(pool) {}

    std::string mutate(std::string s) {
        // One to four steps, each working on the result of the last; the count is drawn once,
        // before the first step.
        for (std::size_t i = 0, n = 1 + pick(4); i < n; ++i)
            s = step(std::move(s));
        return s;
    }

  private:
    // Gives 0 to n - 1. Without the zero case n - 1 would wrap to the largest size_t and the
    // result would be no valid index.
    std::size_t pick(std::size_t n) {
        return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }

    char interesting() {
        static constexpr char kBytes[] = {'\r', '\n', ' ', '\t',   ':',    ';',    '"',    '\\',
                                          '.',  ',',  '=', '\x80', '\xc3', '\xe2', '\xff', 'n'};
        return kBytes[pick(sizeof kBytes)];
    }

    std::string step(std::string s) {
        switch (pick(6)) {
            case 0:
                if (!s.empty())
                    s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
                break;
            case 1:
                s.insert(pick(s.size() + 1), 1 + pick(3), interesting());
                break;
            case 2:
                if (!s.empty()) {
                    const std::size_t at = pick(s.size());
                    // Stays inside the string: with 10 bytes and at = 7, three bytes remain and
                    // one to three go.
                    s.erase(at, 1 + pick(std::min<std::size_t>(32, s.size() - at)));
                }
                break;
            case 3:
                // The new size is at most the old one, so this step cuts the tail off or changes
                // nothing.
                s.resize(pick(s.size() + 1));
                break;
            case 4: {
                // Needs a pool with at least one entry, which the test asserts before it makes a
                // Mutator.
                const std::string& other = pool_[pick(pool_.size())];
                s = s.substr(0, pick(s.size() + 1)) + other.substr(pick(other.size() + 1));
                break;
            }
            default: {  // a long line of mixed octets, to exercise folding
                std::string line = "X-LONG:";
                // 60 to 259 octets after the seven of the name, so most of these lines are longer
                // than the 75 that fit.
                for (std::size_t i = 0, n = 60 + pick(200); i < n; ++i) {
                    line += pick(3) == 0 ? interesting() : static_cast<char>('a' + pick(26));
                }
                // The line goes in front of the first FN line, after the line feed that ends the
                // line before it. Without such a line it goes to the very start, ahead of whatever
                // opens the card.
                const std::size_t at = s.find("\nFN");
                s.insert(at == std::string::npos ? 0 : at + 1, line + "\r\n");
                break;
            }
        }
        return s;
    }

    std::mt19937_64 rng_;
    const std::vector<std::string>& pool_;
};

// The text must end in CRLF, so a tail without one fails. The 75 octets leave out the CRLF but
// include the space that starts a continuation.
bool physical_lines_fit(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string_view::npos)
            return false;
        if (end - start > 75)
            return false;
        start = end + 2;
    }
    return true;
}

// Returns an empty string when the input passes, and also when the reader refuses it: a refusal is
// a proper answer to broken input. Other results name the rule that failed.
std::string check(const std::string& input, const std::vector<VCard>& others) {
    const auto card = parse_card(input);
    if (!card)
        return {};
    const std::string written = write_card(*card);
    if (!physical_lines_fit(written))
        return "a written line is longer than 75 octets";
    const auto again = parse_card(written);
    if (!again)
        return "written card does not read back";
    if (again->lines != card->lines)
        return "written card reads back to other lines";
    const auto same = edit_card(*card, *card);
    if (!same)
        return "editing with itself failed";
    for (const VCard& other : others) {
        VCard updated = other;
        // edit_card refuses a changed UID, so the UIDs are made equal to get past that check. The
        // outcome is ignored, as an edit between two unrelated cards may well be refused; the call
        // only has to return.
        updated.uid = card->uid;
        (void)edit_card(*card, updated);
    }
    return {};
}

TEST(VCardFuzz, MutatedFixturesNeverBreakTheReaders) {
    const auto fixtures = corpus(QUILLMERE_VCARD_FIXTURE_DIR);
    ASSERT_FALSE(fixtures.empty());
    std::vector<VCard> parsed;
    for (const auto& f : fixtures) {
        // Refused fixtures give no card to edit with, but they are still mutated below.
        if (auto c = parse_card(f))
            parsed.push_back(*c);
    }
    for (const std::string& kept : corpus(fs::path(QUILLMERE_VCARD_FIXTURE_DIR) / "fuzz")) {
        EXPECT_EQ(check(kept, parsed), "");
    }
    for (std::size_t f = 0; f < fixtures.size(); ++f) {
        for (int round = 0; round < kRoundsPerFixture; ++round) {
            // Rounds stay far below 1000003, so two fixtures do not share a seed.
            const std::uint64_t seed = kSeed + f * 1000003u + static_cast<std::uint64_t>(round);
            const std::string input = Mutator(seed, fixtures).mutate(fixtures[f]);
            const std::string problem = check(input, parsed);
            if (problem.empty())
                continue;
            const fs::path out =
                fs::path(::testing::TempDir()) / ("vcard-" + std::to_string(seed) + ".vcf");
            // Binary mode keeps carriage returns and line feeds as they are, which matters for
            // input that fails because of them.
            std::ofstream(out, std::ios::binary) << input;
            ADD_FAILURE() << problem << " (seed " << seed << ", input kept in " << out << ")";
        }
    }
}

}  // namespace
}  // namespace quillmere::vcard
