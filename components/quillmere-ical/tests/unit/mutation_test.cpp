// Cut and damaged copies of every fixture: the readers answer a value or a refusal, never a
// crash or a sanitizer report, and a refusal is one of the error kinds they document.
#include <gtest/gtest.h>

#include <filesystem>

#include "ical_test_support.hpp"
#include "quillmere/ical/comparison.hpp"
#include "quillmere/ical/recurrence.hpp"
#include "quillmere/ical/syntax.hpp"
#include "quillmere/ical/task.hpp"

namespace quillmere::ical {
namespace {

using namespace test_support;
using Kind = ProviderError::Kind;

bool documented(const ProviderError& e) {
    return e.kind() == Kind::Protocol || e.kind() == Kind::Unsupported ||
           e.kind() == Kind::TooLarge;
}

template <class T>
void expect_documented(const std::expected<T, ProviderError>& result, const std::string& text) {
    if (!result) {
        EXPECT_TRUE(documented(result.error())) << text;
    }
}

void exercise(const std::string& original, const std::string& text) {
    auto c = transfer::parse_event_calendar(text, utc_zone());
    expect_documented(c, text);
    if (c) {
        expect_documented(transfer::expand_occurrences(*c, at("2024-01-01T00:00:00Z"),
                                                       at("2027-01-01T00:00:00Z"), 2000),
                          text);
        expect_documented(transfer::write_event_json(c->events), text);
    }
    expect_documented(transfer::event_model_from_resource(original, text), text);
    expect_documented(transfer::parse_task(text), text);
    expect_documented(protocol::check_syntax(text), text);
}

TEST(IcalMutations, CutAndDamagedFixturesAreAnsweredWithValuesOrRefusals) {
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(QUILLMERE_ICAL_FIXTURE_DIR)) {
        if (!entry.is_regular_file())
            continue;
        ++files;
        const std::string text = read_file(entry.path());
        SCOPED_TRACE(entry.path().filename().string());
        for (std::size_t cut = 0; cut < text.size(); cut += 11) {
            exercise(text, text.substr(0, cut));
            std::string damaged = text;
            // A line break, a colon, a quote or a stray byte where something else stood.
            damaged[cut] = "\n:\";\xC3"[cut % 5];
            exercise(text, damaged);
        }
    }
    EXPECT_GT(files, 20u);
}

}  // namespace
}  // namespace quillmere::ical
