/*
 * Feeds the SOAP reader with damaged and awkward input and checks what it accepts. The first test
 * mutates recorded answers and passes each through the tree parser and the response-code scanner,
 * holding accepted trees to the reader's own limits. The second escapes random text, wraps it in
 * an envelope and expects the parser to return it unchanged. Both derive all their randomness from
 * the round's seed, so a reported seed is enough to repeat a failure.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "ews_fixture.hpp"
#include "quillmere/ews/xml.hpp"

namespace quillmere::ews::xml {
namespace {

namespace fs = std::filesystem;

// A mutation run is reproduced from its seed; the input under test sits in a file named after
// it until both readers are through, so a crash leaves it behind as well.
constexpr std::uint32_t kFirstSeed = 20261216;
// Both tests use the seeds from kFirstSeed to kFirstSeed + 3999.
constexpr int kRounds = 4000;

// Pieces that random bytes would rarely form. The NUL entry needs its explicit length, since a
// string_view built from the bare literal would stop at the NUL and be empty. Adding or moving an
// entry changes what existing seeds produce.
const std::string_view kTokens[] = {"<",
                                    ">",
                                    "&",
                                    ";",
                                    "\"",
                                    "'",
                                    "/",
                                    ":",
                                    "&#0;",
                                    "&#1;",
                                    "&#xFFFE;",
                                    "&#160;",
                                    "&amp;",
                                    "&nbsp;",
                                    "<!DOCTYPE s:Envelope>",
                                    "<!ENTITY x \"y\">",
                                    "<![CDATA[",
                                    "]]>",
                                    "<!--",
                                    "-->",
                                    "<?pi x?>",
                                    " xmlns:x=\"\"",
                                    " xmlns=\"urn:x\"",
                                    "<x:a/>",
                                    "</m:Items>",
                                    "<t:Value Name=\"BackOffMilliseconds\">",
                                    "ResponseCode",
                                    "ErrorServerBusy",
                                    "NoError",
                                    "\xC3",
                                    "\xED\xA0\x80",
                                    "\xEF\xBB\xBF",
                                    std::string_view("\0", 1),
                                    "\r",
                                    "\r\n"};

// Applies one to four random edits. The generator is taken by reference and the draws happen in a
// fixed order, so the same seed and input give the same result; an added or reordered draw changes
// every later one.
std::string mutate(std::string input, std::mt19937& rng) {
    const int steps = 1 + static_cast<int>(rng() % 4);
    for (int s = 0; s < steps; ++s) {
        // May equal the size, so that insertions can also happen at the very end. The cases that
        // index a character have to exclude or wrap that position.
        const std::size_t at = input.empty() ? 0 : rng() % (input.size() + 1);
        switch (rng() % 6) {
            case 0:
                if (!input.empty() && at < input.size())
                    input[at] = static_cast<char>(rng() % 256);
                break;
            case 1:
                input.insert(at, kTokens[rng() % std::size(kTokens)]);
                break;
            case 2:
                // erase clips the count at the end of the string, so only the position has to be
                // in range.
                input.erase(at, rng() % 32);
                break;
            case 3: {
                // The position never exceeds the size, so the subtraction cannot wrap. With 10
                // characters, position 8 and a draw of 40, the piece is 2 long.
                const std::size_t length = std::min<std::size_t>(rng() % 64, input.size() - at);
                const std::string piece = input.substr(at, length);
                input.insert(at, piece);
                break;
            }
            case 4:
                // Truncation can leave an empty string, which is why the other cases check for one
                // before indexing.
                input.resize(at);
                break;
            default:
                if (!input.empty())
                    std::swap(input[at % input.size()], input[rng() % input.size()]);
                break;
        }
    }
    return input;
}

// Walks the tree with its own stack instead of recursion, so a deep tree costs no call stack. The
// root counts as depth 1, and the caller has to start depth at 0, as it is only ever raised. A
// root with one child that has two children gives a count of 4 and a depth of 3.
std::size_t count_and_depth(const SoapElement& root, std::size_t& depth) {
    std::size_t count = 0;
    std::vector<std::pair<const SoapElement*, std::size_t>> pending{{&root, 1}};
    while (!pending.empty()) {
        // Copies the pair, so the values outlive the pop and the growth of the vector below.
        auto [e, d] = pending.back();
        pending.pop_back();
        ++count;
        depth = std::max(depth, d);
        for (const auto& child : e->children)
            pending.emplace_back(&child, d + 1);
    }
    return count;
}

TEST(SoapReaderFuzz, MutatedAnswersThroughBothReaders) {
    std::vector<std::string> corpus;
    for (const auto& entry : fs::directory_iterator(testing::answers_dir()))
        if (entry.path().extension() == ".xml")
            corpus.push_back(testing::read_answer(entry.path().filename().string()));
    // A directory is listed in no fixed order, and the seed picks an answer by its index. Adding
    // or removing an answer file therefore changes what a seed stands for.
    std::sort(corpus.begin(), corpus.end());
    ASSERT_FALSE(corpus.empty());
    const fs::path keep = fs::current_path() / "ews-fuzz-inputs";
    fs::create_directories(keep);

    for (int round = 0; round < kRounds; ++round) {
        const std::uint32_t seed = kFirstSeed + static_cast<std::uint32_t>(round);
        std::mt19937 rng(seed);
        const std::string input = mutate(corpus[rng() % corpus.size()], rng);
        const fs::path file = keep / ("seed-" + std::to_string(seed) + ".xml");
        // The temporary stream closes at the end of this statement, so the input is on disk before
        // any reader touches it. Binary mode keeps the line endings as they were mutated.
        std::ofstream(file, std::ios::binary) << input;

        // A refusal is a valid outcome for damaged input. Only an accepted tree is checked: its
        // root, its namespace and its size and depth.
        bool sound = true;
        auto tree = parse_soap_response(input);
        if (tree) {
            std::size_t depth = 0;
            const std::size_t count = count_and_depth(*tree, depth);
            sound = tree->name == "Envelope" && tree->namespace_name == kSoapNamespace &&
                    count <= kMaxElements && depth <= kMaxDepth;
            auto message = check_response_message(input, "GetItem");
            if (message)
                sound = sound && message->name == "GetItemResponseMessage";
        }
        (void)scan_response_codes(input, "GetItemResponseMessage");
        // Moves on without removing the file, so the failing input is kept while the remaining
        // seeds still run.
        if (!sound) {
            ADD_FAILURE() << "seed " << seed << " kept as " << file;
            continue;
        }
        fs::remove(file);
    }
}

// Whatever escape_text lets through comes back from the reader as it went in.
TEST(SoapReaderFuzz, EscapedTextReadsBackUnchanged) {
    for (int round = 0; round < kRounds; ++round) {
        const std::uint32_t seed = kFirstSeed + static_cast<std::uint32_t>(round);
        std::mt19937 rng(seed);
        std::string text;
        const std::size_t length = rng() % 24;
        for (std::size_t i = 0; i < length; ++i) {
            // About one piece in three is markup; the rest are single characters from 0 to 127,
            // control characters included.
            if (rng() % 3 == 0)
                text += kTokens[rng() % std::size(kTokens)];
            else
                text += static_cast<char>(rng() % 128);
        }
        // Text that escape_text refuses has nothing to read back, so the round is skipped.
        auto escaped = escape_text(text);
        if (!escaped)
            continue;
        const std::string envelope = soap_envelope("<t:Subject>" + *escaped + "</t:Subject>");
        auto read = parse_soap_response(envelope);
        ASSERT_TRUE(read.has_value()) << "seed " << seed << ": " << read.error().message();
        std::vector<const SoapElement*> subjects;
        collect_elements(*read, "Subject", subjects);
        // More or fewer than one subject would mean that the text had been read as markup.
        ASSERT_EQ(subjects.size(), 1u) << "seed " << seed;
        // The comparison is exact. Text that holds the five characters "&amp;" must come back as
        // those five and not as a single ampersand.
        EXPECT_EQ(subjects[0]->text, text) << "seed " << seed;
    }
}

}  // namespace
}  // namespace quillmere::ews::xml
