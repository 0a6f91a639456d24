/*
 * Checks map_destination_folder, which finds or creates the destination counterpart of a source
 * folder and records it as the collection's target in the journal. Tests arrange folders on the
 * two fakes, map one, then compare the returned target, the stored one and the number of listing
 * and creation calls. Tables use new fakes for each row so that call counts do not add up across
 * rows, and cancel a row's run before the next row creates another in the same journal. Two tests
 * build a plan of several collections themselves instead of using the helper that maps a single
 * one.
 */
#include "quillmere/migration/engine/folder_mapping.hpp"

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "engine/engine_step_fixture.hpp"

namespace quillmere::migration::testing {
namespace {

using contracts::model::FolderRole;

// run_ ties the helpers together: map sets it, and stored_target and end_run act on it. Read the
// journal and end the run before the next map call, which overwrites it.
class FolderMappingTest : public EngineStepTest {
  protected:
    // Maps the source folder `folder` in a new run and answers the mapped collection.
    std::expected<model::Collection, JournalError> map(const std::string& folder) {
        auto c = mail(folder);
        // The plan holds this one collection, so the pending collection that stored_target reads
        // later can only be the one mapped here.
        run_ = create(plan({c}));
        return await(engine::map_destination_folder(context(), run_, c));
    }
    // The destination folder at `path`; fails the test when there is none.
    model::RemoteRef destination_at(std::string_view path) {
        auto id = destination->folder_at(path);
        EXPECT_TRUE(id.has_value()) << path;
        return destination->ref(id.value_or("<none>"));
    }
    std::string stored_target() {
        auto pending = ok(journal().next_collection(run_));
        if (!pending || !pending->collection.target)
            return "<none>";
        return pending->collection.target->remote_id;
    }
    void end_run() { ok(journal().cancel_run(run_)); }

    std::string run_;
};

// The source chain Inbox/Projects/2024 is anchored by role: Inbox maps to Posteingang although the
// names differ, and the levels below it are then looked up by name inside that folder.
TEST_F(FolderMappingTest, RoleFolderCarriesTheFoldersBelowIt) {
    source->add_folder("in", "Inbox", std::nullopt, FolderRole::Inbox);
    source->add_folder("proj", "Projects", "in");
    source->add_folder("y24", "2024", "proj");
    destination->add_folder("d-in", "Posteingang", std::nullopt, FolderRole::Inbox);
    // Same name, wrong place: this top-level Projects must not be picked up, since the source's
    // Projects sits below the inbox.
    destination->add_folder("d-top-proj", "Projects");

    auto mapped = map("y24");
    ASSERT_TRUE(mapped.has_value()) << mapped.error().fmt();
    auto expected = destination_at("Posteingang/Projects/2024");
    EXPECT_EQ(mapped->target, expected);
    EXPECT_EQ(stored_target(), expected.remote_id);
    // Projects and 2024 are made below Posteingang; the inbox itself is reused, so two creations
    // and not three.
    EXPECT_EQ(destination->call_count("create_folder"), 2u);
    EXPECT_EQ(source->call_count("list_folders"), 1u);
    EXPECT_EQ(destination->call_count("list_folders"), 1u);
}

// One run lists the source's folders once, whatever the number of collections it maps.
TEST_F(FolderMappingTest, OneRunListsTheSourceFoldersOnce) {
    source->add_folder("a", "Archive");
    source->add_folder("b", "Bills", "a");
    source->add_folder("c", "Cards");
    const auto ca = mail("a");
    const auto cb = mail("b");
    const auto cc = mail("c");
    run_ = create(plan({ca, cb, cc}));
    // Each call of context() destroys the previous context and builds a new one, so one reference
    // is held for all three mappings.
    const auto& shared = context();
    for (const auto& c : {ca, cb, cc}) {
        auto mapped = await(engine::map_destination_folder(shared, run_, c));
        ASSERT_TRUE(mapped.has_value()) << mapped.error().fmt();
    }
    EXPECT_EQ(source->call_count("list_folders"), 1u);
    destination_at("Archive/Bills");  // fails the test when Bills is not inside Archive
    // Archive, Bills and Cards are one creation each: mapping Bills finds the Archive made in the
    // pass before and adds only itself.
    EXPECT_EQ(destination->call_count("create_folder"), 3u);
}

// Without a role (or without a destination folder of that role) a folder is reused only by
// its exact name in the same place; otherwise it is created there.
TEST_F(FolderMappingTest, NamesMatchExactlyInTheirPlace) {
    struct Case {
        std::string name;
        std::function<void(FakeAccount& source, FakeAccount& destination)> arrange;
        std::string folder;         // source folder of the collection
        std::string expected_path;  // destination folder it maps to
        // Expected create_folder calls, which tell reuse from creation: the path alone would look
        // the same for Work/Reports found (0) and Work/Reports half built (1).
        std::size_t creations;
    };
    const std::vector<Case> cases = {
        {"letter case counts",
         [](FakeAccount& s, FakeAccount& d) {
             // "archive" is no match for "Archive", so a second folder is created beside it.
             s.add_folder("a", "Archive");
             d.add_folder("d-a", "archive");
         },
         "a", "Archive", 1},
        {"a folder below another parent is not reused at the top",
         [](FakeAccount& s, FakeAccount& d) {
             // The destination has only Work/Projects, while the source folder is at the top
             // level, so a new top-level Projects is expected.
             s.add_folder("p", "Projects");
             d.add_folder("d-w", "Work");
             d.add_folder("d-p", "Projects", "d-w");
         },
         "p", "Projects", 1},
        {"existing chain is reused",
         [](FakeAccount& s, FakeAccount& d) {
             s.add_folder("w", "Work");
             s.add_folder("r", "Reports", "w");
             d.add_folder("d-w", "Work");
             d.add_folder("d-r", "Reports", "d-w");
         },
         "r", "Work/Reports", 0},
        {"a role no destination folder has falls back to the name",
         [](FakeAccount& s, FakeAccount& d) {
             // The destination folder carries no role, so the search for Sent finds nothing and
             // the equal name decides.
             s.add_folder("s", "Sent Items", std::nullopt, FolderRole::Sent);
             d.add_folder("d-s", "Sent Items");
         },
         "s", "Sent Items", 0},
        {"only the missing part of a chain is created",
         [](FakeAccount& s, FakeAccount& d) {
             // Work is found and kept as the parent; only Reports is created inside it.
             s.add_folder("w", "Work");
             s.add_folder("r", "Reports", "w");
             d.add_folder("d-w", "Work");
         },
         "r", "Work/Reports", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        replace_accounts();
        c.arrange(*source, *destination);
        auto mapped = map(c.folder);
        ASSERT_TRUE(mapped.has_value()) << mapped.error().fmt();
        EXPECT_EQ(mapped->target, destination_at(c.expected_path));
        EXPECT_EQ(destination->call_count("create_folder"), c.creations);
        end_run();
    }
}

// A "/" in a folder's name: Gmail means levels by it, every other source means a character.
TEST_F(FolderMappingTest, SlashInANameIsALevelOnlyForGmail) {
    using contracts::model::AccountKind;
    struct Case {
        std::string name;
        AccountKind kind;
        // Source folders as (id, name, parent id); mapped in this order.
        std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> folders;
        std::vector<std::string> expected_paths;  // destination path of each, "/" between levels
        // Creations summed over all folders of the row. Gmail's "A/B/C" makes A, B and C at once,
        // so the later "A" and "A/B" add none and the total stays 3.
        std::size_t creations;
    };
    // What a "/" inside a name becomes at the destination when the source is not Gmail. It keeps a
    // single folder named "A/B" apart from the folder B inside A, whose path is also written
    // "A/B".
    const std::string slash = "\xE2\x88\x95";
    const std::vector<Case> cases = {
        {"nested label three deep, then its ancestors",
         AccountKind::Gmail,
         {{"l-abc", "A/B/C", std::nullopt},
          {"l-a", "A", std::nullopt},
          {"l-ab", "A/B", std::nullopt}},
         {"A/B/C", "A", "A/B"},
         3},
        {"empty levels are skipped",
         AccountKind::Gmail,
         {{"l-w", "/Work//x/", std::nullopt}},
         {"Work/x"},
         2},
        {"Exchange folder A/B beside B inside A",
         AccountKind::ExchangeEws,
         {{"ab", "A/B", std::nullopt}, {"a", "A", std::nullopt}, {"b", "B", "a"}},
         {"A" + slash + "B", "A", "A/B"},
         3},
        {"IMAP folder with a slash below a parent",
         AccountKind::Imap,
         {{"p", "Projects", std::nullopt}, {"q", "Q1/Q2", "p"}},
         {"Projects", "Projects/Q1" + slash + "Q2"},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The source is made here and not by replace_accounts, which sets no account kind; the
        // kind decides how "/" is read.
        source = std::make_shared<FakeAccount>(local_id(1), c.kind);
        destination = std::make_shared<FakeAccount>(local_id(2));
        for (const auto& [id, name, parent] : c.folders)
            source->add_folder(id, name, parent);
        std::vector<model::RemoteRef> targets;
        for (const auto& folder : c.folders) {
            auto mapped = map(std::get<0>(folder));
            ASSERT_TRUE(mapped.has_value()) << mapped.error().fmt();
            targets.push_back(*mapped->target);
            end_run();
        }
        // Targets are compared after the whole row is mapped, so a later mapping that renamed or
        // moved an earlier folder would show up too.
        for (std::size_t i = 0; i < targets.size(); ++i)
            EXPECT_EQ(targets[i], destination_at(c.expected_paths[i])) << c.expected_paths[i];
        EXPECT_EQ(destination->call_count("create_folder"), c.creations);
    }
}

// A destination that will not create a name it holds in another letter case, or whose answer
// to a creation was lost, is answered with the folder it already has in that place.
TEST_F(FolderMappingTest, RefusedCreationFallsBackToTheFolderInThatPlace) {
    struct Case {
        std::string name;
        std::function<void(FakeAccount& destination)> arrange;
        std::string expected_path;  // empty: the mapping fails
    };
    const std::vector<Case> cases = {
        {"refused name held in another case",
         [](FakeAccount& d) {
             // The exact name is not found, so creation is tried and refused; the second look then
             // accepts "archive" as the folder in that place. Without the refusal a case variant
             // would not be reused.
             d.add_folder("d-a", "archive");
             d.fail_next("create_folder", ProviderError::conflict());
         },
         "archive"},
        {"answer lost after the folder was made",
         [](FakeAccount& d) { d.lose_answer("create_folder"); }, "Archive"},
        {"case variant below another parent does not count",
         [](FakeAccount& d) {
             // The variant sits below Other while the wanted place is the top level, so the
             // fallback finds nothing and the conflict is reported.
             d.add_folder("d-x", "Other");
             d.add_folder("d-a", "archive", "d-x");
             d.fail_next("create_folder", ProviderError::conflict());
         },
         ""},
        {"nothing similar exists",
         [](FakeAccount& d) { d.fail_next("create_folder", ProviderError::conflict()); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        replace_accounts();
        source->add_folder("a", "Archive");
        c.arrange(*destination);
        // Taken after the row's own folders are added and before mapping, so that only folders
        // made by the mapping count.
        auto before = destination->folders().size();

        auto mapped = map("a");
        if (c.expected_path.empty()) {
            ASSERT_FALSE(mapped.has_value());
            const auto* step = mapped.error().get_if<JournalError::ProviderStep>();
            ASSERT_NE(step, nullptr);
            EXPECT_EQ(step->side, journal::Side::Destination);
            EXPECT_EQ(step->operation, "folder_mapping");
            // When the fallback finds no folder, the error of the refused creation is what the
            // caller gets, not one about the second listing.
            EXPECT_EQ(step->error, ProviderError::conflict());
            EXPECT_EQ(stored_target(), "<none>");
        } else {
            ASSERT_TRUE(mapped.has_value()) << mapped.error().fmt();
            EXPECT_EQ(mapped->target, destination_at(c.expected_path));
            EXPECT_EQ(stored_target(), mapped->target->remote_id);
            // One more folder is allowed for the row whose creation worked but whose answer was
            // lost; a repeated creation would make it two.
            EXPECT_LE(destination->folders().size(), before + 1) << "no second copy of the folder";
        }
        EXPECT_EQ(destination->call_count("create_folder"), 1u);
        // The first listing serves the normal lookup, the second follows the failed creation.
        // Together with the single create_folder call this shows that the mapping looks again and
        // does not try to create again.
        EXPECT_EQ(destination->call_count("list_folders"), 2u);
        end_run();
    }
}

// The whole chain up to the top must be resolved before anything is created. Otherwise a broken
// ancestor would leave some folders behind at the destination without a stored target.
TEST_F(FolderMappingTest, BrokenSourceHierarchyFailsBeforeAnyCreation) {
    struct Case {
        std::string name;
        std::function<void(FakeAccount& source)> arrange;
        std::string folder;
        std::string text;
    };
    const std::string cyclic = "Source folder hierarchy is cyclic or too deep";
    const std::string gone = "Source folder disappeared; refresh the migration";
    const std::vector<Case> cases = {
        {"folder is its own parent", [](FakeAccount& s) { s.add_folder("a", "A", "a"); }, "a",
         cyclic},
        {"two folders point at each other",
         [](FakeAccount& s) {
             // a names b as its parent and b names a, so walking up from a never reaches a
             // top-level folder.
             s.add_folder("a", "A", "b");
             s.add_folder("b", "B", "a");
         },
         "a", cyclic},
        {"collection folder is gone", [](FakeAccount& s) { s.add_folder("other", "Other"); }, "a",
         gone},
        {"an ancestor is gone", [](FakeAccount& s) { s.add_folder("a", "A", "missing"); }, "a",
         gone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        replace_accounts();
        c.arrange(*source);
        auto mapped = map(c.folder);
        ASSERT_FALSE(mapped.has_value());
        EXPECT_EQ(mapped.error().fmt(), c.text);
        // These are plain messages and not provider steps: both listings worked, and it is the
        // content of the source's list that cannot be used.
        EXPECT_NE(mapped.error().get_if<JournalError::Message>(), nullptr);
        EXPECT_EQ(destination->call_count("create_folder"), 0u);
        EXPECT_EQ(stored_target(), "<none>");
        end_run();
    }
}

// Tests the limit from both sides: a folder with 128 ancestors is mapped, one with 129 is refused
// with the same text as a cycle.
TEST_F(FolderMappingTest, FolderMayHave128AncestorsButNotMore) {
    for (std::size_t ancestors : {std::size_t{128}, std::size_t{129}}) {
        SCOPED_TRACE(ancestors);
        replace_accounts();
        source->add_folder("f0", "level0");
        // f0 has no parent and each further folder names the one before it, so the folder mapped
        // below, f128 or f129, has exactly 128 or 129 ancestors.
        for (std::size_t i = 1; i <= ancestors; ++i)
            source->add_folder("f" + std::to_string(i), "level" + std::to_string(i),
                               "f" + std::to_string(i - 1));
        auto mapped = map("f" + std::to_string(ancestors));
        if (ancestors == engine::kMaxFolderAncestors) {
            ASSERT_TRUE(mapped.has_value()) << mapped.error().fmt();
            // The destination starts empty, so the folder and all its ancestors are created: 128 +
            // 1 = 129 calls.
            EXPECT_EQ(destination->call_count("create_folder"), ancestors + 1);
        } else {
            ASSERT_FALSE(mapped.has_value());
            EXPECT_EQ(mapped.error().fmt(), "Source folder hierarchy is cyclic or too deep");
            EXPECT_EQ(destination->call_count("create_folder"), 0u);
        }
        end_run();
    }
}

// While a folder is made at the destination, and while the run waits for it, the run names that
// folder's collection, not the one listed before it.
TEST_F(FolderMappingTest, TheRunNamesTheFolderItMakes) {
    source->add_folder("in", "Inbox", std::nullopt, FolderRole::Inbox);
    source->add_folder("a", "Archive");
    destination->add_folder("d-in", "Inbox", std::nullopt, FolderRole::Inbox);
    destination->fail_next("create_folder", ProviderError::network("down"));
    // The inbox already has its destination folder in the plan; only the archive still needs one.
    auto inbox = mail("in", ref(2, "d-in"));
    auto archive = mail("a");
    run_ = create(plan({inbox, archive}));
    // Storing a page for the inbox makes it the run's current collection. The check after it
    // proves that starting point, so the later change to "a" can only come from the mapping.
    ok(journal().store_inventory_page(run_, inbox.key, inbox.name, {}, std::nullopt));
    EXPECT_EQ(ok(journal().run_view(run_)).current_collection, "in");

    // The creation fails with a network error, which leaves the run at the moment of waiting: the
    // failed mapping must still have moved the current collection to the archive.
    auto mapped = await(engine::map_destination_folder(context(), run_, archive));
    ASSERT_FALSE(mapped.has_value());
    EXPECT_EQ(ok(journal().run_view(run_)).current_collection, "a");
    end_run();
}

// A failing provider call must tell which account it came from, while an account that offers no
// mail at all gives a plain message without a side.
TEST_F(FolderMappingTest, ProviderFailuresNameTheirSide) {
    struct Case {
        std::string name;
        std::function<void(FakeAccount& source, FakeAccount& destination)> arrange;
        std::optional<journal::Side> side;  // absent: a message failure
        std::string text;
    };
    const auto down = ProviderError::network("down");
    const std::vector<Case> cases = {
        {"source offers no mail",
         [](FakeAccount& s, FakeAccount&) { s.set_views({.mail = false}); }, std::nullopt,
         "Mail source unavailable"},
        {"destination offers no mail",
         [](FakeAccount&, FakeAccount& d) { d.set_views({.mail = false}); }, std::nullopt,
         "Mail destination unavailable"},
        {"source listing fails",
         [&](FakeAccount& s, FakeAccount&) { s.fail_next("list_folders", down); },
         journal::Side::Source, down.message()},
        {"destination listing fails",
         [&](FakeAccount&, FakeAccount& d) { d.fail_next("list_folders", down); },
         journal::Side::Destination, down.message()},
        {"creation and the second listing fail",
         [&](FakeAccount&, FakeAccount& d) {
             d.fail_next("create_folder",
                         ProviderError::auth(contracts::provider::AuthKind::PermissionDenied));
             d.add_folder("d-other", "Other");
         },
         journal::Side::Destination,
         ProviderError::auth(contracts::provider::AuthKind::PermissionDenied).message()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        replace_accounts();
        source->add_folder("a", "Archive");
        c.arrange(*source, *destination);
        auto mapped = map("a");
        ASSERT_FALSE(mapped.has_value());
        // Both listing failures print the same text, "down" in the provider's wording, so only the
        // side in the step below tells them apart.
        EXPECT_EQ(mapped.error().fmt(), c.text);
        if (c.side) {
            const auto* step = mapped.error().get_if<JournalError::ProviderStep>();
            ASSERT_NE(step, nullptr);
            EXPECT_EQ(step->side, *c.side);
            EXPECT_EQ(step->operation, "folder_mapping");
        } else {
            EXPECT_NE(mapped.error().get_if<JournalError::Message>(), nullptr);
        }
        // No failure may leave a target in the journal, or the collection would look mapped.
        EXPECT_EQ(stored_target(), "<none>");
        end_run();
    }
}

}  // namespace
}  // namespace quillmere::migration::testing
