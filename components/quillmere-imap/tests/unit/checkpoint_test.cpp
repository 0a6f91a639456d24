/*
 * Pins the JSON text that stores a mail checkpoint, in both directions. write_checkpoint puts the
 * UID set down as runs while that text is short enough and as encoded gaps beyond that;
 * parse_checkpoint reads either form, and expand_checkpoint_uids turns it back into a set. The
 * local read helper chains the last two and is empty when either refuses.
 */
#include "quillmere/imap/checkpoint.hpp"

#include <gtest/gtest.h>

#include "quillmere/contracts/json/datetime.hpp"

namespace quillmere::imap::mail {
namespace {

using namespace std::chrono;

std::optional<Checkpoint> read(std::string_view text) {
    auto cp = parse_checkpoint(text);
    if (!cp)
        return std::nullopt;
    return expand_checkpoint_uids(std::move(*cp));
}

TEST(Checkpoint, EmptyFolderWritesOnlyTheAlwaysWrittenMembers) {
    Checkpoint cp;
    cp.validity = 7;
    EXPECT_EQ(write_checkpoint(cp).value(),
              R"({"validity":7,"days":null,"folder":null,"anchor":null,"cutoff":null})");
}

TEST(Checkpoint, RunsAndGapsRoundTripWithTheBound) {
    Checkpoint cp;
    cp.validity = 9;
    // Three cases of a run: 3 to 5 join as [3,5], 200 stands alone as [200,200], and 4294967295 is
    // the largest 32-bit value, where adding one to look for a neighbour would wrap to 0.
    cp.uids = {3, 4, 5, 200, 4294967295u};
    cp.days = 30;
    cp.folder = "Projecten/&AMQ-rger";
    cp.anchor = sys_days(2024y / 5 / 1) + 9h + 30min + 123ms;
    cp.cutoff = sys_days(2024y / 6 / 1) + 1s + 1ns;
    const std::string text = write_checkpoint(cp).value();
    EXPECT_EQ(text,
              R"({"validity":9,"uid_ranges":[[3,5],[200,200],[4294967295,4294967295]],"days":30,)"
              R"("folder":"Projecten/&AMQ-rger","anchor":"2024-05-01T09:30:00.123Z",)"
              R"("cutoff":"2024-06-01T00:00:01.000000001Z"})");
    EXPECT_EQ(read(text), cp);

    Checkpoint gaps;
    gaps.validity = 1;
    gaps.uid_deltas = "AwEBwwE";  // 3, 4, 5, 200
    auto expanded = expand_checkpoint_uids(gaps);
    ASSERT_TRUE(expanded.has_value());
    EXPECT_EQ(expanded->uids, (std::set<std::uint32_t>{3, 4, 5, 200}));
    // Expansion clears the encoded text, so the set is held in uids alone.
    EXPECT_FALSE(expanded->uid_deltas.has_value());
}

// Odd UIDs only, as 1, 3, 5 for a count of 3: no two are neighbours, so each needs a run of its
// own.
Checkpoint scattered(std::size_t count) {
    Checkpoint cp;
    cp.validity = 1;
    for (std::uint32_t i = 0; i < count; ++i) {
        cp.uids.insert(cp.uids.end(), 1 + 2 * i);
    }
    return cp;
}

TEST(Checkpoint, WriterSwitchesToGapsAboveTheRunsLimit) {
    // The largest count of scattered UIDs whose runs text still fits.
    std::size_t low = 1, high = 20000;
    // Bisection that keeps low at a count written as runs and high at one written as gaps. It ends
    // with high = low + 1, the two counts on either side of the switch.
    while (high - low > 1) {
        const std::size_t mid = (low + high) / 2;
        const bool runs =
            write_checkpoint(scattered(mid)).value().find("uid_ranges") != std::string::npos;
        (runs ? low : high) = mid;
    }
    const std::string fits = write_checkpoint(scattered(low)).value();
    EXPECT_LE(fits.size(), kCheckpointRunsLimit);
    // One more run adds at most 14 characters here, as [39999,39999] and its comma, so a text
    // shorter than this would mean the writer had switched too early.
    EXPECT_GT(fits.size(), kCheckpointRunsLimit - 32);
    Checkpoint over = scattered(high);
    std::string runs_form = write_checkpoint(scattered(low)).value();
    const std::string gaps = write_checkpoint(over).value();
    EXPECT_NE(gaps.find("uid_deltas"), std::string::npos);
    EXPECT_EQ(gaps.find("uid_ranges"), std::string::npos);
    EXPECT_EQ(read(gaps)->uids, over.uids);
    EXPECT_EQ(read(runs_form)->uids, scattered(low).uids);
}

TEST(Checkpoint, WriterRefusesAGapsTextAboveTheTextLimit) {
    // Gaps of 200 take two bytes each: 3.2 million of them pass 8 MiB once in base64.
    Checkpoint cp;
    cp.validity = 1;
    // 6.4 million bytes grow by a third to about 8.53 million characters, above 8,388,608. The
    // last UID is 639,999,801, so u stays far from wrapping at 32 bits.
    for (std::uint32_t u = 1; u < 3'200'000u * 200u; u += 200) {
        cp.uids.insert(cp.uids.end(), u);
    }
    auto got = write_checkpoint(std::move(cp));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), ProviderError::protocol(
                               "Mail checkpoint is too large; choose a shorter history period"));
}

TEST(Checkpoint, ReaderFormsAndRefusals) {
    Checkpoint seven;
    seven.validity = 7;
    // Unknown members are skipped, and the bare array is a positional form of up to eight entries;
    // one with nine is refused below.
    for (std::string_view same :
         {R"({"validity":7})", R"( {"other":[1,{"a":null}],"validity":7} )", "[7]",
          "[7,[],[],null,null,null,null,null]", R"({"validity":7,"uids":[]})"}) {
        EXPECT_EQ(read(same), seven) << same;
    }
    EXPECT_EQ(read(R"({"validity":7,"uids":[5,5,2]})")->uids, (std::set<std::uint32_t>{2, 5}));
    EXPECT_EQ(read(R"({"validity":7,"uid_ranges":[[1,2],[3,4]]})")->uids,
              (std::set<std::uint32_t>{1, 2, 3, 4}));
    // The offset is taken off: 11:30 at +02:00 is 09:30 UTC.
    EXPECT_EQ(read(R"({"validity":7,"anchor":"2024-05-01T11:30:00+02:00"})")->anchor,
              sys_days(2024y / 5 / 1) + 9h + 30min);
    // Null is refused for validity and the UID members, though the writer itself puts null for
    // other unset members. A UID is never 0, runs may touch but must ascend without sharing a
    // number, two filled UID forms may not appear together, and numbers past their range fail,
    // such as 4294967296, one more than 32 bits hold.
    for (std::string_view bad : {"",
                                 " ",
                                 "[]",
                                 "7",
                                 "[7,[],[],null,null,null,null,null,null]",
                                 R"({"validity":7,"validity":7})",
                                 R"({"validity":null})",
                                 R"({"days":1})",
                                 R"({"validity":7,"uid_ranges":null})",
                                 R"({"validity":7,"uids":null})",
                                 R"({"validity":4294967296})",
                                 R"({"validity":7.0})",
                                 R"({"validity":7} x)",
                                 R"({"validity":7,"uid_ranges":[[2,1]]})",
                                 R"({"validity":7,"uid_ranges":[[0,5]]})",
                                 R"({"validity":7,"uids":[0]})",
                                 R"({"validity":7,"uids":[0,3]})",
                                 R"({"validity":7,"uid_ranges":[[5,9],[9,12]]})",
                                 R"({"validity":7,"uid_ranges":[[5,9],[3,4]]})",
                                 R"({"validity":7,"uid_ranges":[[1,2,3]]})",
                                 R"({"validity":7,"uids":[1],"uid_ranges":[[5,9]]})",
                                 R"({"validity":7,"uid_ranges":[[5,9]],"uid_deltas":"AQ"})",
                                 R"({"validity":7,"uid_deltas":"AQ=="})",
                                 R"({"validity":7,"uid_deltas":"gA"})",
                                 R"({"validity":7,"uid_deltas":"gAA"})",
                                 R"({"validity":7,"uid_deltas":"AA"})",
                                 R"({"validity":7,"uid_deltas":"/////w8B"})",
                                 R"({"validity":7,"uid_deltas":"AR"})",
                                 R"({"validity":7,"uid_deltas":"gICAgIAB"})",
                                 R"({"validity":7,"days":65536})",
                                 R"({"validity":7,"anchor":"yesterday"})",
                                 R"({"validity":7,"folder":5})"}) {
        EXPECT_FALSE(read(bad).has_value()) << bad;
    }
}

TEST(Checkpoint, ExpansionLimitsDependOnTheBound) {
    const std::pair<std::string_view, std::size_t> limits[] = {
        {R"("days":30,)", kCheckpointUidsWithDays}, {"", kCheckpointUidsWithoutDays}};
    for (const auto& [days, limit] : limits) {
        const std::string at = std::string(R"({"validity":1,)") + std::string(days) +
                               R"("uid_ranges":[[1,)" + std::to_string(limit) + "]]}";
        // With a limit of 10 the runs would be [1,9] and [15,16], 9 + 2 = 11 UIDs. Neither run is
        // too long alone, so the count has to be summed over the runs.
        const std::string over = std::string(R"({"validity":1,)") + std::string(days) +
                                 R"("uid_ranges":[[1,)" + std::to_string(limit - 1) + "],[" +
                                 std::to_string(limit + 5) + "," + std::to_string(limit + 6) +
                                 "]]}";
        EXPECT_EQ(read(at)->uids.size(), limit);
        EXPECT_FALSE(read(over).has_value());
    }
}

TEST(Checkpoint, TextLimitIsCheckedBeforeParsing) {
    std::string exact = R"({"validity":7})";
    // Trailing spaces are valid JSON, so the meaning stays and the length alone decides: 14
    // characters padded to the limit pass, one space more fails.
    exact.append(kCheckpointTextLimit - exact.size(), ' ');
    EXPECT_TRUE(parse_checkpoint(exact).has_value());
    exact += ' ';
    EXPECT_FALSE(parse_checkpoint(exact).has_value());
}

}  // namespace
}  // namespace quillmere::imap::mail
