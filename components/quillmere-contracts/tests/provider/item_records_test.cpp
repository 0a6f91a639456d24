/*
 * Checks two rules of the item records: the exact bounds of the all-time range, and which
 * combinations of switch and dates make automatic replies valid.
 */
#include "quillmere/contracts/provider/item_records.hpp"

#include <gtest/gtest.h>

namespace quillmere::contracts::provider {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(ItemRecords, AllTimeCoversTheMigrationRange) {
    const TimeRange range = all_time();
    // Flooring to days gives the date, and subtracting that from the bound leaves the time of day,
    // so the two are checked apart.
    EXPECT_EQ(year_month_day{floor<days>(range.start)}, 1y / January / 1);
    EXPECT_EQ(range.start - floor<days>(range.start), 0s);
    EXPECT_EQ(year_month_day{floor<days>(range.end)}, 9999y / December / 31);
    EXPECT_EQ(range.end - floor<days>(range.end), 23h + 59min + 59s);
}

TEST(ItemRecords, AutomaticRepliesStates) {
    const model::Timestamp start{sys_days{2026y / July / 1}};
    const model::Timestamp end = start + days{14};
    struct Case {
        AutomaticReplies replies;
        bool valid;
    };
    // Dates come as a pair or not at all, and the end must be later than the start. An equal start
    // and end is refused as well as a reversed pair.
    const Case cases[] = {
        {{false, std::nullopt, std::nullopt, ""}, true},
        {{true, std::nullopt, std::nullopt, "away"}, true},
        {{true, start, end, "away"}, true},
        {{true, start, std::nullopt, "away"}, false},
        {{true, std::nullopt, end, "away"}, false},
        {{true, end, start, "away"}, false},
        {{true, start, start, "away"}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.replies.is_valid(), c.valid);
    }
}

}  // namespace
}  // namespace quillmere::contracts::provider
