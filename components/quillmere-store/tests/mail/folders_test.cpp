/*
 * Creates, renames, deletes and lists folders in two accounts made anew for each test. Steps that
 * must succeed go through make(), which throws on failure; refusals call the folder functions
 * directly and compare the error's text or kind. A Folder held by a test is a snapshot from its
 * creation, so paths are read again from the store after a rename. Roles, the virtual flag and
 * pending removals are set with plain SQL to reach the states that the functions refuse or hide.
 */
#include "quillmere/store/folders.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "../accounts/fixture.hpp"

namespace quillmere::store::testing {
namespace {

class Folders : public StoreFixture {
  protected:
    // The second account lets tests show that a folder of one account cannot serve as parent in
    // another, and that listings span accounts.
    void SetUp() override {
        StoreFixture::SetUp();
        account_ = create(imap_settings("a@example.test"));
        other_ = create(imap_settings("b@example.test"));
    }
    // A default argument cannot name the member account_, so 0 stands for it. The helper returns a
    // Folder, which rules out ASSERT inside it; throwing stops the test with the error's text
    // instead.
    Folder make(std::string_view name, std::optional<std::int64_t> parent = std::nullopt,
                std::int64_t account = 0) {
        auto f = folders::create_folder(store(), account ? account : account_, parent, name);
        if (!f)
            throw std::runtime_error("create_folder: " + f.error().debug_text());
        return *f;
    }
    // Reads the stored path, since f.full_path still holds the value from before a rename. A
    // failed read gives an empty string, which also fails the caller's comparison.
    std::string path_of(const Folder& f) {
        auto read = folders::get_folder(store(), f.id.value());
        EXPECT_TRUE(read);
        return read ? read->full_path : "";
    }
    std::int64_t account_ = 0;
    std::int64_t other_ = 0;
};

TEST_F(Folders, NameRule) {
    struct Case {
        std::string name;
        bool accepted;
    };
    // Blanks around a name are kept, but a name made of blanks alone is refused, and so are
    // control characters and the slash that separates path parts. The no-break space and U+0085
    // take two bytes each in UTF-8, so these rows need a check by character. The U+0085 literal is
    // split because "\x85B" would be read as one longer hex escape.
    const Case cases[] = {
        {"Work", true},
        {" Work ", true},  // kept as given, blanks included
        {"Bücher", true},
        {"", false},
        {"   ", false},
        {"\xC2\xA0\t", false},  // no-break space and tab: blanks only
        {"A\tB", false},
        {"A\xC2\x85"
         "B",
         false},  // U+0085
        {"A/B", false},
        {"A\x7F", false},
    };
    // The accepted names all become top folders of one account, so "Work" and " Work " must also
    // not clash with each other.
    for (const auto& k : cases) {
        auto f = folders::create_folder(store(), account_, std::nullopt, k.name);
        EXPECT_EQ(f.has_value(), k.accepted) << k.name;
        if (!k.accepted) {
            ASSERT_TRUE(f.error().is(StoreErrorKind::Invalid));
            // The test on `f` keeps the loop from reading a folder out of a failed result; the
            // failure itself was reported above.
            EXPECT_EQ(error_text(f.error()), folders::kInvalidFolderName);
        } else if (f) {
            EXPECT_EQ(f->name, k.name);
            EXPECT_EQ(f->full_path, k.name);
        }
    }
    // Renaming has to apply the same name rule and give the same text as creating.
    auto work = make("Other");
    auto renamed = folders::rename_folder(store(), work.id.value(), "a/b");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(error_text(renamed.error()), folders::kInvalidFolderName);
}

TEST_F(Folders, CreateReadsBackAndRefusesConflicts) {
    auto archive = make("archive");
    // A new folder uses its own row id as its remote id, even though the account is an IMAP one.
    EXPECT_EQ(archive.remote.remote_id, archive.id.to_string());
    EXPECT_EQ(archive.remote.account_id.value(), account_);
    EXPECT_FALSE(archive.role);
    EXPECT_FALSE(archive.parent_id);
    EXPECT_EQ(archive.total_count, 0u);
    EXPECT_TRUE(archive.is_subscribed);
    make("Archive");  // paths compare exactly
    auto again = folders::create_folder(store(), account_, std::nullopt, "Archive");
    ASSERT_FALSE(again);
    EXPECT_EQ(error_text(again.error()), "Folder already exists");

    auto child = make("Child", archive.id.value());
    EXPECT_EQ(child.full_path, "archive/Child");
    EXPECT_EQ(child.parent_id, archive.id);

    // A parent from another account counts as not found; the caller does not learn that it exists
    // elsewhere.
    auto foreign = folders::create_folder(store(), other_, archive.id.value(), "X");
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(foreign.error().is(StoreErrorKind::NotFound));

    // The folder was an ordinary parent a moment ago and already has a child; the flag alone makes
    // it refuse new ones.
    sql("UPDATE folders SET is_virtual=1 WHERE id=" + archive.id.to_string());
    auto under_virtual = folders::create_folder(store(), account_, archive.id.value(), "Y");
    ASSERT_FALSE(under_virtual);
    EXPECT_EQ(error_text(under_virtual.error()), "Cannot create a child of a virtual folder");
    // Neither refused call may leave a row behind.
    EXPECT_EQ(count("SELECT count(*) FROM folders WHERE name IN('X','Y')"), 0);
}

TEST_F(Folders, RenameMovesDescendantsByCharacters) {
    // The second round repeats the tree under a name with a two-byte letter. "Bücher/B" has 8
    // characters but 9 bytes, so cutting the path of C by bytes would also eat the slash and give
    // "Bücher/ZC".
    for (std::string top : {"A", "Bücher"}) {
        auto a = make(top);
        auto b = make("B", a.id.value());
        auto c = make("C", b.id.value());
        auto d = make("D", c.id.value());
        // "A/Bx" begins with "A/B" but is a sibling, not a descendant. A prefix match without the
        // closing slash would rewrite it too.
        auto bx = make("Bx", a.id.value());
        auto renamed = folders::rename_folder(store(), b.id.value(), "Z");
        ASSERT_TRUE(renamed) << renamed.error().debug_text();
        EXPECT_EQ(path_of(b), top + "/Z");
        EXPECT_EQ(path_of(c), top + "/Z/C");
        EXPECT_EQ(path_of(d), top + "/Z/C/D");
        EXPECT_EQ(path_of(bx), top + "/Bx");
        EXPECT_EQ(path_of(a), top);
    }
    // A top folder whose name holds non-ASCII letters: the prefix counts characters.
    auto top = make("Bücher2");
    auto kid = make("K", top.id.value());
    ASSERT_TRUE(folders::rename_folder(store(), top.id.value(), "Books"));
    EXPECT_EQ(path_of(kid), "Books/K");
    // A folder must not collide with itself, so renaming it to its present name succeeds, while
    // another folder taking that name is refused below.
    ASSERT_TRUE(folders::rename_folder(store(), top.id.value(), "Books"));  // same name
    auto clash = make("Taken");
    auto refused = folders::rename_folder(store(), clash.id.value(), "Books");
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_text(refused.error()), "Folder already exists");
    // With a role set, the rename is refused although the new name is free.
    sql("UPDATE folders SET role='archive' WHERE id=" + clash.id.to_string());
    EXPECT_EQ(error_text(folders::rename_folder(store(), clash.id.value(), "N").error()),
              "Role folders cannot be renamed");
}

TEST_F(Folders, DeleteNeedsNoChildAndNoHomeMessages) {
    auto home = make("Home");
    auto extra = make("Extra");
    auto parent = make("Parent");
    make("Kid", parent.id.value());
    // One message with its home in Home and an additional membership in Extra. Parent has no
    // message, only a child.
    sql(
        fmt::format("INSERT INTO threads(id,account_id) VALUES(1,{0});"
                    "INSERT INTO messages(id,account_id,folder_id,thread_id,received_at,from_json) "
                    "VALUES(1,{0},{1},1,0,'[]');"
                    "INSERT INTO message_folders(message_id,folder_id) VALUES(1,{2})",
                    account_, home.id.value(), extra.id.value()));
    // A child folder and a home message block deletion on their own, and both are reported with
    // the same text.
    EXPECT_EQ(error_text(folders::delete_folder(store(), parent.id.value()).error()),
              "Folder is not empty");
    EXPECT_EQ(error_text(folders::delete_folder(store(), home.id.value()).error()),
              "Folder is not empty");
    // A membership does not block deletion: it is removed together with the folder, and the
    // message keeps its home elsewhere.
    ASSERT_TRUE(folders::delete_folder(store(), extra.id.value()));
    EXPECT_EQ(count("SELECT count(*) FROM message_folders"), 0);
    EXPECT_TRUE(
        folders::get_folder(store(), extra.id.value()).error().is(StoreErrorKind::NotFound));
    // Home still holds its message, so getting the role text shows that the role is checked before
    // the contents.
    sql("UPDATE folders SET role='trash' WHERE id=" + home.id.to_string());
    EXPECT_EQ(error_text(folders::delete_folder(store(), home.id.value()).error()),
              "Role folders cannot be deleted");
}

TEST_F(Folders, ListingHidesRemovedAccountsAndPurges) {
    make("b-folder");
    auto purged = make("Purged");
    // Puts the folder in the state of a deletion that is still waiting: an operation in the queue
    // and the purge mark on the row.
    sql(
        fmt::format("INSERT INTO local_ops(id,account_id,kind,payload_json,created_at) "
                    "VALUES(1,{},'\"DeleteFolder\"','{{}}',0);"
                    "UPDATE folders SET pending_purge=1 WHERE id={}",
                    account_, purged.id.value()));
    // Made later than "b-folder" and behind it by name, so it can lead the list only because of
    // the inbox role.
    auto inbox = make("zz", std::nullopt, account_);
    sql("UPDATE folders SET role='inbox' WHERE id=" + inbox.id.to_string());
    make("Theirs", std::nullopt, other_);
    auto all = folders::list_folders(store(), std::nullopt);
    ASSERT_TRUE(all) << all.error().debug_text();
    std::vector<std::string> names;
    for (const auto& f : *all)
        names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"zz", "b-folder", "Theirs"}));
    // The purge mark hides the folder from the listing, not from a read by id.
    EXPECT_TRUE(folders::get_folder(store(), purged.id.value()));

    // This settings key marks the second account as being removed. Its folder "Theirs" drops out
    // of the list, which leaves "zz" and "b-folder".
    sql(
        fmt::format("INSERT INTO settings(key,value_json) VALUES('internal.account_removal.{}',"
                    "'true')",
                    other_));
    auto mine = folders::list_folders(store(), std::nullopt);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->size(), 2u);

    // The third part of the reference differs from anything stored and must not matter: account
    // and remote id find the folder.
    auto by_remote = folders::folder_by_remote_id(
        store(), RemoteRef{inbox.account_id, inbox.remote.remote_id, std::string("ignored")});
    ASSERT_TRUE(by_remote);
    EXPECT_EQ(by_remote->id, inbox.id);
}

}  // namespace
}  // namespace quillmere::store::testing
