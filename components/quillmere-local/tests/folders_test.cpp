/*
 * Checks how folders are listed, created, renamed and deleted through the provider, each test on
 * its own fresh store. The helpers go through the provider's own calls, so a change made in a step
 * is read back the same way a client would see it. Role folders are addressed by fixed ids such as
 * "inbox", while a created folder is addressed by its row id as text. The tree test is one long
 * sequence: its later expectations depend on the folders, names and message left by the earlier
 * steps.
 */
#include <gtest/gtest.h>

#include "local_fixture.hpp"

namespace quillmere::local::testing {
namespace {

using contracts::model::FolderRole;
using contracts::support::RemoteFolder;

class FoldersTest : public LocalFixture {
  protected:
    // A failed listing is recorded as a test failure and answered as an empty vector, so the
    // caller goes on to its own comparisons instead of dereferencing an error.
    std::vector<RemoteFolder> folders() {
        auto listed = run(local().list_folders());
        EXPECT_TRUE(listed);
        return listed ? *listed : std::vector<RemoteFolder>{};
    }
    // Keeps the order of the listing, which lets a test compare the sort order and the paths in
    // one step.
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const auto& f : folders())
            out.push_back(f.full_path);
        return out;
    }
    contracts::provider::ProviderResult<RemoteFolder> create(std::optional<RemoteRef> parent,
                                                             std::string name) {
        return run(local().create_folder(std::move(parent), std::move(name)));
    }
};

TEST_F(FoldersTest, SixRoleFoldersInOrder) {
    const auto listed = folders();
    // The position in this table is part of the check: entry i must match row i of the listing, so
    // reordering the role folders breaks the test even when all six exist.
    const std::pair<std::string, FolderRole> expected[] = {
        {"inbox", FolderRole::Inbox},     {"drafts", FolderRole::Drafts},
        {"sent", FolderRole::Sent},       {"trash", FolderRole::Trash},
        {"archive", FolderRole::Archive}, {"outbox", FolderRole::Outbox}};
    // This must stop the test on a mismatch, because the loop below indexes the listing up to 5.
    ASSERT_EQ(listed.size(), 6U);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(listed[i].remote, ref(expected[i].first));
        EXPECT_EQ(listed[i].role, expected[i].second);
        EXPECT_FALSE(listed[i].parent);
        EXPECT_EQ(listed[i].counts.total, 0U);
        EXPECT_TRUE(listed[i].is_subscribed);
    }
    // The display name is capitalised while the remote id is lower case; the name cases further
    // down depend on that difference.
    EXPECT_EQ(listed[0].name, "Inbox");
}

TEST_F(FoldersTest, CreateRenameAndDeleteTheTree) {
    auto projects = create(std::nullopt, "Projects");
    ASSERT_TRUE(projects) << projects.error().message();
    auto year = create(projects->remote, "2024");
    ASSERT_TRUE(year);
    EXPECT_EQ(year->full_path, "Projects/2024");
    EXPECT_EQ(year->parent, projects->remote);
    // The remote id of a created folder is its row id in decimal, so the expected value is read
    // from the table by full path rather than written as a constant.
    EXPECT_EQ(year->remote.remote_id,
              std::to_string(query<std::int64_t>("SELECT id FROM folders WHERE full_path=?1",
                                                 std::string_view("Projects/2024"))));
    EXPECT_FALSE(year->role);
    // Shares the first eight characters with "Projects" but has no slash after them. It is here
    // for the rename below, where a plain prefix match would wrongly take it along.
    ASSERT_TRUE(create(std::nullopt, "Projects-old"));
    // The mixed case matters: in byte order "Alpha" and "Projects" would come before "beta", while
    // the expected list puts "beta" and "gamma" between them. "Projects/2024" comes ahead of
    // "Alpha" because the sort uses its name, "2024", and not its path.
    for (const char* name : {"beta", "Alpha", "gamma"})
        ASSERT_TRUE(create(std::nullopt, name));
    // Role folders first, then by name without regard to case.
    EXPECT_EQ(paths(), (std::vector<std::string>{"Inbox", "Drafts", "Sent", "Trash", "Archive",
                                                 "Outbox", "Projects/2024", "Alpha", "beta",
                                                 "gamma", "Projects", "Projects-old"}));

    // The child follows its parent; a look-alike prefix without the separator does not.
    ASSERT_TRUE(
        run(local().rename_folder(RemoteRef{account(), projects->remote.remote_id, "x"}, "Work")));
    // The rename above succeeded with the revision "x" in its reference, so a revision that was
    // never handed out does not block it. The id stays the same too, which is why projects->remote
    // still works below.
    auto listed = paths();
    EXPECT_NE(std::ranges::find(listed, "Work/2024"), listed.end());
    EXPECT_NE(std::ranges::find(listed, "Projects-old"), listed.end());
    // Renaming a folder to the name it already has succeeds; the check for a taken name must not
    // count the folder itself.
    EXPECT_TRUE(run(local().rename_folder(projects->remote, "Work")));
    EXPECT_EQ(run(local().rename_folder(projects->remote, "beta")).error(),
              ProviderError::conflict());

    // A folder with a subfolder or a message is kept; an empty one goes.
    EXPECT_EQ(run(local().delete_folder(projects->remote)).error(), ProviderError::conflict());
    import(year->remote.remote_id, mime("kept"));
    // This folder has no subfolder, so the refusal comes from the message just imported into it.
    EXPECT_EQ(run(local().delete_folder(year->remote)).error(), ProviderError::conflict());
    const auto all = folders();
    // The search runs over a named copy of the listing because the iterator must stay valid until
    // the delete below has used its reference.
    auto alpha = std::ranges::find(all, "Alpha", &RemoteFolder::name);
    ASSERT_TRUE(run(local().delete_folder(alpha->remote)));
    // Six role folders and six created ones make twelve, and deleting "Alpha" leaves eleven. The
    // two refused deletes removed nothing.
    EXPECT_EQ(folders().size(), 11U);
    EXPECT_EQ(run(local().delete_folder(ref("nope"))).error(), ProviderError::not_found());
}

TEST_F(FoldersTest, NamesAndRoleFolders) {
    const ProviderError bad_name =
        ProviderError::protocol("Folder name is empty or contains a separator");
    // The cases share one store and run in order. The bytes C2 85 are UTF-8 for the control
    // character U+0085; the literal is split after them because "b" is a hex digit and would
    // otherwise be read as part of the escape. "Inbox" collides with the role folder's name, but
    // "inbox" is free since the comparison is by case. Outer spaces are kept in the stored name,
    // yet a name of spaces alone is refused.
    const struct {
        std::string name;
        std::optional<ProviderError> error;
    } cases[] = {
        {"", bad_name},
        {"   ", bad_name},
        {"a/b", bad_name},
        {"a\tb", bad_name},
        {"a\xC2\x85"
         "b",
         bad_name},
        {"Inbox", ProviderError::conflict()},
        {"inbox", std::nullopt},
        {" padded ", std::nullopt},
    };
    for (const auto& c : cases) {
        auto created = create(std::nullopt, c.name);
        if (c.error) {
            EXPECT_EQ(created.error(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(created) << c.name;
            EXPECT_EQ(created->name, c.name);
        }
    }
    EXPECT_EQ(run(local().rename_folder(ref("inbox"), "Post")).error(), ProviderError::conflict());
    // The name is checked before the role: a valid new name for the inbox answers conflict, an
    // empty one answers the name error.
    EXPECT_EQ(run(local().rename_folder(ref("inbox"), "")).error(), bad_name);
    EXPECT_EQ(run(local().delete_folder(ref("trash"))).error(), ProviderError::conflict());

    const ProviderError denied =
        ProviderError::auth(contracts::provider::AuthKind::PermissionDenied);
    // The foreign reference uses "inbox", an id that exists in this account, so the denial can
    // come only from the account id. An unknown id in the right account answers not found instead.
    EXPECT_EQ(create(foreign("inbox"), "x").error(), denied);
    EXPECT_EQ(create(ref("nope"), "x").error(), ProviderError::not_found());
    EXPECT_EQ(run(local().rename_folder(foreign("inbox"), "x")).error(), denied);
    EXPECT_EQ(run(local().delete_folder(foreign("inbox"))).error(), denied);
}

}  // namespace
}  // namespace quillmere::local::testing
