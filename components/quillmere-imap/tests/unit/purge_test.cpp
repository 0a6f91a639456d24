/*
 * Runs folder purging and the application of a move plan against a folder list in memory and
 * scripted IMAP servers. Each session the code opens takes the next script, so the order of the
 * scripts fixes the order of the sessions, and their count shows how far the code went. Refusals
 * are checked by that count as much as by the error.
 */
#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "quillmere/imap/folder_actions.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "script_server.hpp"

namespace quillmere::imap::folder_actions {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::model::FolderRole;
using contracts::support::RemoteFolder;

using Folders = std::vector<std::pair<std::string, std::optional<FolderRole>>>;

// A folder list held in memory (`after` once `switch_at` sessions were opened); each session goes
// to the next scripted server.
class ScriptedHost : public FolderHost {
  public:
    // Starts one server per script up front and puts the login in front of each. That login uses
    // tags A0001 and A0002, which is why the scripts in the tests begin at A0003. The password
    // travels as a literal: {1} announces one byte, and "p" follows after the server's "+".
    ScriptedHost(const Folders& folders, std::vector<std::vector<Step>> sessions,
                 std::optional<Folders> after = std::nullopt, std::size_t switch_at = 0)
        : switch_at_(switch_at) {
        folders_ = records(folders);
        if (after)
            after_ = records(*after);
        for (auto& script : sessions) {
            std::vector<Step> full = {S("* OK"),     C("A0001 CAPABILITY"),
                                      S("A0001 OK"), C(R"(A0002 LOGIN "u" {1})"),
                                      S("+ go"),     C("p"),
                                      S("A0002 OK")};
            full.insert(full.end(), script.begin(), script.end());
            servers_.push_back(std::make_unique<ScriptServer>(std::move(full)));
        }
    }
    LocalId account_id() const override { return LocalId::from_row_id(3).value(); }
    runtime::Task<Result<std::vector<RemoteFolder>>> list_folders() override {
        // The switch depends on sessions opened, not on how often the list was read. With
        // switch_at 3, lists read before the third session show the old folders and later ones the
        // new.
        co_return after_&& next_ >= switch_at_ ? *after_ : folders_;
    }
    runtime::Task<Result<ImapSession>> open_session() override {
        // A session beyond the scripts becomes an ordinary network error, so the code under test
        // fails with a result instead of the test reading past the vector.
        if (next_ >= servers_.size()) {
            co_return std::unexpected(ProviderError::network("no more sessions"));
        }
        ImapConnectionSettings s;
        s.username = "u";
        s.password = "p";
        s.imap_host = "127.0.0.1";
        // The index moves on before the login is tried, so a session counts as used even if
        // connecting fails.
        s.imap_port = servers_[next_++]->port();
        s.imap_security = MailSecurity::Plain;
        ImapOptions options;
        options.timeouts.command = 1s;
        co_return co_await lib::connect_and_login(s, options);
    }
    // Joined without separators, as the tests compare the result with the empty string.
    std::string problems() {
        std::string out;
        for (auto& server : servers_)
            out += server->problems();
        return out;
    }
    std::size_t sessions_used() const { return next_; }

  private:
    // Called from the constructor, where account_id() already resolves to this class's version.
    // Tests must build their references from the same account_id() to refer to these folders.
    std::vector<RemoteFolder> records(const Folders& folders) const {
        std::vector<RemoteFolder> out;
        for (const auto& [name, role] : folders) {
            RemoteFolder f{.remote = RemoteRef{account_id(), name, std::nullopt}};
            f.role = role;
            out.push_back(std::move(f));
        }
        return out;
    }

    std::vector<RemoteFolder> folders_;
    std::optional<std::vector<RemoteFolder>> after_;
    std::size_t switch_at_ = 0;
    std::vector<std::unique_ptr<ScriptServer>> servers_;
    std::size_t next_ = 0;
};

// Writes out every UID and does not fold runs into ranges: 1 to 3 gives "1,2,3", not "1:3". The
// expected commands are compared with this form, so a client that sent ranges would need a change
// here.
std::string uid_set(std::uint32_t first, std::uint32_t last) {
    std::string out;
    for (std::uint32_t u = first; u <= last; ++u) {
        if (!out.empty())
            out += ',';
        out += std::to_string(u);
    }
    return out;
}

// The first session asks for the hierarchy delimiter. Then the deepest child, Trash/a/bb, is
// searched and deleted before its parent Trash/a, each step in a session of its own, and the
// messages of Trash come last. Trashy shares the first letters but not the "Trash/" prefix, so no
// script mentions it.
TEST(TrashPurge, EmptiesTrashInChunksAndDeletesChildrenFirst) {
    // The server lists the UIDs from 450 down to 1, while the commands below expect them
    // ascending, so the client has to sort before it cuts chunks.
    std::string search = "* SEARCH";
    for (std::uint32_t u = 450; u >= 1; --u)
        search += " " + std::to_string(u);
    std::vector<Step> trash_session = {C(R"(A0003 SELECT "Trash")"),
                                       S("* OK [UIDVALIDITY 5] ok"),
                                       S("A0003 OK"),
                                       C("A0004 UID SEARCH ALL"),
                                       S(search),
                                       S("A0004 OK")};
    // Pads to four digits, so 5 becomes "A0005" and 10 becomes "A0010". The number must stay below
    // 10000, because the padding is 4 minus the digit count in unsigned arithmetic.
    const auto tag = [](unsigned n) {
        std::string digits = std::to_string(n);
        return "A" + std::string(4 - digits.size(), '0') + digits;
    };
    // Tags 1 to 4 are taken by CAPABILITY, LOGIN, SELECT and SEARCH.
    unsigned next = 5;
    // 450 messages make chunks of 200, 200 and 50, two commands each, using tags 5 to 10. Each
    // chunk is expunged before the next is marked, so a break in between leaves at most one chunk
    // marked but not removed.
    for (auto [first, last] : {std::pair{1u, 200u}, {201u, 400u}, {401u, 450u}}) {
        const std::string store = tag(next++);
        trash_session.push_back(
            C(store + " UID STORE " + uid_set(first, last) + " +FLAGS.SILENT (\\Deleted)"));
        trash_session.push_back(S(store + " OK"));
        const std::string expunge = tag(next++);
        // UID EXPUNGE names its messages, so others that carry \Deleted, for example marked by
        // another client, are left alone; a plain EXPUNGE would remove them too.
        trash_session.push_back(C(expunge + " UID EXPUNGE " + uid_set(first, last)));
        trash_session.push_back(S(expunge + " OK"));
    }
    trash_session.push_back(silence());
    ScriptedHost host(
        {{"INBOX", FolderRole::Inbox},
         {"Trash", FolderRole::Trash},
         {"Trash/a", std::nullopt},
         {"Trash/a/bb", std::nullopt},
         {"Trashy", std::nullopt}},
        {
            {C(R"(A0003 LIST "" "Trash")"), S(R"(* LIST (\HasChildren) "/" Trash)"), S("A0003 OK"),
             silence()},
            {C(R"(A0003 SELECT "Trash/a/bb")"), S("* OK [UIDVALIDITY 7] ok"), S("A0003 OK"),
             C("A0004 UID SEARCH ALL"), S("* SEARCH"), S("A0004 OK"), silence()},
            {C(R"(A0003 DELETE "Trash/a/bb")"), S("A0003 OK"), silence()},
            {C(R"(A0003 SELECT "Trash/a")"), S("* OK [UIDVALIDITY 6] ok"), S("A0003 OK"),
             C("A0004 UID SEARCH ALL"), S("* SEARCH"), S("A0004 OK"), silence()},
            {C(R"(A0003 DELETE "Trash/a")"), S("A0003 OK"), silence()},
            trash_session,
        });
    runtime::Runtime runtime;
    const RemoteRef trash{host.account_id(), "Trash", std::nullopt};
    auto purged = runtime.block_on(purge_and_delete_folder(host, trash, false));
    ASSERT_TRUE(purged.has_value()) << purged.error().message();
    EXPECT_EQ(host.sessions_used(), 6u);  // Trash itself is kept: no DELETE for it
    EXPECT_EQ(host.problems(), "");
}

// Where a folder lies decides which kind of removal is allowed: Projects, outside Trash, is denied
// with the flag set, and Trash/x, inside it, is denied with the flag clear. Both need the
// delimiter first, hence one session. A folder missing from the list is settled without a session:
// success with the flag set, since nothing remains to delete, and not_found without it.
TEST(TrashPurge, RefusalsComeBeforeAnyCommandAfterTheList) {
    const std::vector<std::pair<std::string, std::optional<FolderRole>>> folders = {
        {"Trash", FolderRole::Trash}, {"Projects", std::nullopt}, {"Trash/x", std::nullopt}};
    // The single session a refusal may use: it reads the delimiter and nothing else, so a SELECT
    // or DELETE would have no script to match.
    const std::vector<Step> delimiter = {C(R"(A0003 LIST "" "Trash")"), S(R"(* LIST () "/" Trash)"),
                                         S("A0003 OK"), silence()};
    runtime::Runtime runtime;
    struct Case {
        std::string folder;
        bool permanent;
        std::optional<ProviderError> error;
        std::size_t sessions;
    };
    const Case cases[] = {
        {"Projects", true, ProviderError::auth(contracts::provider::AuthKind::PermissionDenied), 1},
        {"Trash/x", false, ProviderError::auth(contracts::provider::AuthKind::PermissionDenied), 1},
        {"Gone", true, std::nullopt, 0},
        {"Gone", false, ProviderError::not_found(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        ScriptedHost host(folders, {delimiter});
        auto got = runtime.block_on(
            purge_and_delete_folder(host, RemoteRef{host.account_id(), c.folder, {}}, c.permanent));
        if (c.error) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), *c.error);
        } else {
            EXPECT_TRUE(got.has_value());
        }
        EXPECT_EQ(host.sessions_used(), c.sessions);
    }
}

// Applying a plan must be repeatable. If the source is listed, the list and the UIDVALIDITY are
// checked before the RENAME; if the target stands there instead, the move counts as done and is
// merely verified.
TEST(MovePlanApplication, ChecksTheServerBeforeRenamingAndVerifiesAfter) {
    const std::string target = "Trash/P_quillmere_" + std::string(32, '0');
    MovePlan plan;
    plan.version = 1;
    plan.source = "P";
    plan.target = target;
    plan.trash = "Trash";
    plan.delimiter = "/";
    // The witness holds the old name, the new name and UIDVALIDITY 9. The number is what tells
    // this folder from another one later created under either name.
    plan.witnesses = {{"P", target, 9}};
    // One whole session that selects a folder and reports the given UIDVALIDITY, after which the
    // server stays quiet.
    const auto select = [](const std::string& name, unsigned validity) {
        return std::vector<Step>{C("A0003 SELECT \"" + name + "\""),
                                 S("* OK [UIDVALIDITY " + std::to_string(validity) + "] ok"),
                                 S("A0003 OK"), silence()};
    };
    struct Case {
        std::string name;
        Folders folders;
        std::vector<std::vector<Step>> sessions;
        std::optional<ProviderError> error;
        std::optional<Folders> after = std::nullopt;
    };
    // The first three cases conflict on the folder list alone and open no session; in "Trash gone"
    // the name is still listed but has lost its role. The next ones depend on the number: 10 or 12
    // against the recorded 9 is a conflict, 9 is a match. In the full run the source and Trash are
    // selected, then the RENAME is sent, then the target must still report 9.
    const Case cases[] = {
        {"subfolder created since preparation",
         {{"P", std::nullopt}, {"P/new", std::nullopt}, {"Trash", FolderRole::Trash}},
         {},
         ProviderError::conflict()},
        {"target occupied",
         {{"P", std::nullopt}, {"Trash", FolderRole::Trash}, {target + "/x", std::nullopt}},
         {},
         ProviderError::conflict()},
        {"Trash gone",
         {{"P", std::nullopt}, {"Trash", std::nullopt}},
         {},
         ProviderError::conflict()},
        {"folder recreated under the old name",
         {{"P", std::nullopt}, {"Trash", FolderRole::Trash}},
         {select("P", 10)},
         ProviderError::conflict()},
        {"moved already: only verified",
         {{"Trash", FolderRole::Trash}, {target, std::nullopt}},
         {select(target, 9)},
         std::nullopt},
        {"moved, but another folder stands there",
         {{"Trash", FolderRole::Trash}, {target, std::nullopt}},
         {select(target, 12)},
         ProviderError::conflict()},
        {"checked, renamed and verified",
         {{"P", std::nullopt}, {"Trash", FolderRole::Trash}},
         {select("P", 9),
          select("Trash", 3),
          {C("A0003 RENAME \"P\" \"" + target + "\""), S("A0003 OK"), silence()},
          select(target, 9)},
         std::nullopt,
         Folders{{"Trash", FolderRole::Trash}, {target, std::nullopt}}},
    };
    runtime::Runtime runtime;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 3 has no effect in cases without a second folder list, as the host looks at it just
        // when one was given.
        ScriptedHost host(c.folders, c.sessions, c.after, 3);  // after the RENAME's session
        // The plan travels inside the folder reference in its written form, so each case also
        // covers writing it and reading it back.
        const RemoteRef prepared{host.account_id(), "P", write_move_plan(plan)};
        auto applied = runtime.block_on(apply_move_plan(host, prepared));
        if (c.error) {
            ASSERT_FALSE(applied.has_value());
            EXPECT_EQ(applied.error(), *c.error);
        } else {
            EXPECT_TRUE(applied.has_value()) << applied.error().message();
        }
        // An exact count also catches needless work, such as a RENAME attempted after a failed
        // check or a second verification.
        EXPECT_EQ(host.sessions_used(), c.sessions.size());
        EXPECT_EQ(host.problems(), "");
    }
}

}  // namespace
}  // namespace quillmere::imap::folder_actions
