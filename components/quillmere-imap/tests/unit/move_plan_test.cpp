/*
 * Checks the move plan, a JSON text that records a folder's old and new names, and the helpers
 * behind its unique suffix. Plans go through write_move_plan and come back through
 * parse_move_plan, which also judges them against the account and the remote reference. Many
 * refusal cases start from one valid plan and break a single rule, so the refusal can be put down
 * to that change.
 */
#include <gtest/gtest.h>

#include "folder_actions/helpers.hpp"
#include "quillmere/imap/folder_actions.hpp"

namespace quillmere::imap::folder_actions {
namespace {

using contracts::identity::LocalId;
using contracts::identity::RemoteRef;

const LocalId kAccount = LocalId::from_row_id(7).value();
// The old leaf name, a marker and 32 hex digits, the length that hex128 gives.
const std::string kTarget = "Trash/2024_quillmere_" + std::string(32, 'a');

// The valid plan that the refusal cases alter. The top folder's witness comes first and its child
// second; cases below rely on that order when they erase the first or edit witnesses[1].
MovePlan deletion() {
    MovePlan p;
    p.version = 1;
    p.source = "Projects/2024";
    p.target = kTarget;
    p.trash = "Trash";
    p.delimiter = "/";
    p.witnesses = {{"Projects/2024", kTarget, 11}, {"Projects/2024/Q1", kTarget + "/Q1", 12}};
    return p;
}

// The default remote id equals the source in deletion(). A plan with another source needs its own
// id, or it is refused as a conflict.
Result<MovePlan> parse(std::optional<std::string> text, std::string remote_id = "Projects/2024") {
    return parse_move_plan(kAccount, RemoteRef{kAccount, std::move(remote_id), std::move(text)});
}

TEST(MovePlan, WritesCompactJsonAndReadsBothForms) {
    const std::string text = write_move_plan(deletion());
    EXPECT_EQ(text, R"({"version":1,"source":"Projects/2024","target":")" + kTarget +
                        R"(","trash":"Trash","delimiter":"/","witnesses":[["Projects/2024",")" +
                        kTarget + R"(",11],["Projects/2024/Q1",")" + kTarget + R"(/Q1",12]]})");
    EXPECT_EQ(parse(text).value(), deletion());
    // The array form carries the same six values by position, here with spaces around it.
    const std::string array = R"( [1,"Projects/2024",")" + kTarget +
                              R"(","Trash","/",[["Projects/2024",")" + kTarget + R"(",11]]] )";
    auto from_array = parse(array);
    ASSERT_TRUE(from_array.has_value());
    EXPECT_EQ(from_array->witnesses.size(), 1u);

    // Version 2 is a rename: it leaves trash at its default, and the target needs no marker. The
    // delimiter is "." here, so the child is "Archive2023.Jan".
    MovePlan rename;
    rename.version = 2;
    rename.source = "Archive2023";
    rename.target = "Old";
    rename.delimiter = ".";
    rename.witnesses = {{"Archive2023", "Old", 3}, {"Archive2023.Jan", "Old.Jan", 4}};
    EXPECT_EQ(parse(write_move_plan(rename), "Archive2023").value(), rename);
}

TEST(MovePlan, InvalidPlansAreConflicts) {
    const std::string good = write_move_plan(deletion());
    // An absent plan is a conflict like a malformed one. The "extra member" row cuts off the
    // closing brace to append a member, so the text is still good JSON.
    std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"absent", std::nullopt},
        {"not JSON", "plan"},
        {"extra member", good.substr(0, good.size() - 1) + R"(,"x":1})"},
        {"missing member", R"({"version":1,"source":"Projects/2024"})"},
        {"trailing text", good + "x"},
        {"array of five", R"([1,"Projects/2024","t","Trash","/"])"},
    };
    // The writer puts out the altered plan as it is, which leaves the refusal to the parser.
    auto variant = [&](std::string name, auto change) {
        MovePlan p = deletion();
        change(p);
        cases.emplace_back(std::move(name), write_move_plan(p));
    };
    variant("version 3", [](MovePlan& p) { p.version = 3; });
    variant("other source", [](MovePlan& p) { p.source = "Projects"; });
    variant("empty delimiter", [](MovePlan& p) { p.delimiter = ""; });
    variant("no witnesses", [](MovePlan& p) { p.witnesses.clear(); });
    variant("UIDVALIDITY 0", [](MovePlan& p) { p.witnesses[1].uidvalidity = 0; });
    // The witnesses change along with the target, so that the missing marker is the only fault.
    variant("no marker", [](MovePlan& p) {
        p.target = "Trash/2024-moved";
        p.witnesses = {{"Projects/2024", p.target, 1}};
    });
    variant("target outside Trash", [](MovePlan& p) { p.trash = "Bin"; });
    variant("no top witness", [](MovePlan& p) { p.witnesses.erase(p.witnesses.begin()); });
    // "Projects/20245" starts with the source's characters but has no delimiter after them, so it
    // is a sibling and no child. A bare prefix comparison would let it in, as its new name is
    // built to match.
    variant("witness outside the tree", [](MovePlan& p) {
        p.witnesses.push_back({"Projects/20245", kTarget + "5", 3});
    });
    variant("witness with a wrong new name",
            [](MovePlan& p) { p.witnesses[1].after = kTarget + "/Q2"; });
    // A rename may change the last part of the name only; here the parent goes from "Projects" to
    // "Other". Trash is emptied and the witness adjusted to keep the rest in order.
    variant("rename to another parent", [](MovePlan& p) {
        p.version = 2;
        p.trash = "";
        p.target = "Other/2025";
        p.witnesses = {{"Projects/2024", "Other/2025", 1}};
    });
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        auto got = parse(text);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), ProviderError::conflict());
    }
}

TEST(MovePlan, ReferenceChecksComeFirst) {
    // The plan is absent in these three calls, which alone would give a conflict. Getting another
    // error shows that the account and the remote id are judged before the plan.
    const LocalId other = LocalId::from_row_id(8).value();
    EXPECT_EQ(parse_move_plan(kAccount, RemoteRef{other, "Projects/2024", std::nullopt}).error(),
              ProviderError::auth(contracts::provider::AuthKind::PermissionDenied));
    EXPECT_EQ(parse(std::nullopt, "").error(), ProviderError::protocol("Invalid IMAP reference"));
    EXPECT_EQ(parse(std::nullopt, "a\x7f").error(),
              ProviderError::protocol("Invalid IMAP reference"));
}

TEST(MovePlan, SuffixIsAlways32HexDigits) {
    EXPECT_EQ(hex128(0), std::string(32, '0'));
    // A shift by 100 bits adds 25 hex zeros after "abc"; four leading zeros fill up to 32. The
    // cast must come before the shift, as 100 is more than the width of an int.
    EXPECT_EQ(hex128(static_cast<Uint128>(0xabc) << 100), "0000abc" + std::string(25, '0'));
    EXPECT_EQ(hex128(random_suffix()).size(), 32u);
    // Two draws of 128 random bits can in theory be equal, but the chance is negligible.
    EXPECT_NE(random_suffix(), random_suffix());
    // The cut is at the last separator, so the first part is the parent path.
    EXPECT_EQ(split_once("a/b/c", "/")->first, "a/b");
    EXPECT_FALSE(split_once("abc", "/").has_value());
}

}  // namespace
}  // namespace quillmere::imap::folder_actions
