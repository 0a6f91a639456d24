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

// A folder list held in memory; each session goes to the next scripted server.
class ScriptedHost : public FolderHost {
  public:
    ScriptedHost(std::vector<std::pair<std::string, std::optional<FolderRole>>> folders,
                 std::vector<std::vector<Step>> sessions) {
        for (auto& [name, role] : folders) {
            RemoteFolder f{.remote = RemoteRef{account_id(), name, std::nullopt}};
            f.role = role;
            folders_.push_back(std::move(f));
        }
        for (auto& script : sessions) {
            std::vector<Step> full = {S("* OK"), C("A0001 CAPABILITY"), S("A0001 OK"),
                                      C(R"(A0002 LOGIN "u" "p")"), S("A0002 OK")};
            full.insert(full.end(), script.begin(), script.end());
            servers_.push_back(std::make_unique<ScriptServer>(std::move(full)));
        }
    }
    LocalId account_id() const override { return LocalId::from_row_id(3).value(); }
    runtime::Task<Result<std::vector<RemoteFolder>>> list_folders() override { co_return folders_; }
    runtime::Task<Result<ImapSession>> open_session() override {
        if (next_ >= servers_.size()) {
            co_return std::unexpected(ProviderError::network("no more sessions"));
        }
        ImapConnectionSettings s;
        s.username = "u";
        s.password = "p";
        s.imap_host = "127.0.0.1";
        s.imap_port = servers_[next_++]->port();
        s.imap_security = MailSecurity::Plain;
        ImapOptions options;
        options.timeouts.command = 1s;
        co_return co_await lib::connect_and_login(s, options);
    }
    std::string problems() {
        std::string out;
        for (auto& server : servers_)
            out += server->problems();
        return out;
    }
    std::size_t sessions_used() const { return next_; }

  private:
    std::vector<RemoteFolder> folders_;
    std::vector<std::unique_ptr<ScriptServer>> servers_;
    std::size_t next_ = 0;
};

std::string uid_set(std::uint32_t first, std::uint32_t last) {
    std::string out;
    for (std::uint32_t u = first; u <= last; ++u) {
        if (!out.empty())
            out += ',';
        out += std::to_string(u);
    }
    return out;
}

TEST(TrashPurge, EmptiesTrashInChunksAndDeletesChildrenFirst) {
    std::string search = "* SEARCH";
    for (std::uint32_t u = 450; u >= 1; --u)
        search += " " + std::to_string(u);
    std::vector<Step> trash_session = {C(R"(A0003 SELECT "Trash")"),
                                       S("* OK [UIDVALIDITY 5] ok"),
                                       S("A0003 OK"),
                                       C("A0004 UID SEARCH ALL"),
                                       S(search),
                                       S("A0004 OK")};
    const auto tag = [](unsigned n) {
        std::string digits = std::to_string(n);
        return "A" + std::string(4 - digits.size(), '0') + digits;
    };
    unsigned next = 5;
    for (auto [first, last] : {std::pair{1u, 200u}, {201u, 400u}, {401u, 450u}}) {
        const std::string store = tag(next++);
        trash_session.push_back(
            C(store + " UID STORE " + uid_set(first, last) + " +FLAGS.SILENT (\\Deleted)"));
        trash_session.push_back(S(store + " OK"));
        const std::string expunge = tag(next++);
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

TEST(TrashPurge, RefusalsComeBeforeAnyCommandAfterTheList) {
    const std::vector<std::pair<std::string, std::optional<FolderRole>>> folders = {
        {"Trash", FolderRole::Trash}, {"Projects", std::nullopt}, {"Trash/x", std::nullopt}};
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

}  // namespace
}  // namespace quillmere::imap::folder_actions
