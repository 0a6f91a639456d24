/*
 * Moves, renames and purges folders on a live Dovecot server and checks the outcome by listing
 * them. BobFolders supplies the folder actions with an account id, sessions and a folder list with
 * roles. A move or rename takes two steps, a prepared plan and its application, and the tests look
 * at the server between and after them. Folder names carry a prefix that differs from run to run,
 * since all runs share bob's mailbox.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "peer_env.hpp"
#include "quillmere/imap/folder_actions.hpp"
#include "quillmere/imap/message_ref.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace quillmere::imap::folder_actions {
namespace {

using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::model::FolderRole;
using contracts::support::RemoteFolder;

// The provider's side for these tests: bob's folders by LIST with their special-use roles.
class BobFolders : public FolderHost {
  public:
    explicit BobFolders(ImapConnectionSettings settings) : settings_(std::move(settings)) {}
    // A fixed id that ref() and parse_move_plan() both take from here, so references and plans
    // name the same account.
    LocalId account_id() const override { return LocalId::from_row_id(1).value(); }
    runtime::Task<Result<ImapSession>> open_session() override {
        co_return co_await lib::connect_and_login(settings_);
    }
    // Nothing is cached: each call logs in and lists again, so listed() sees changes made through
    // other sessions.
    runtime::Task<Result<std::vector<RemoteFolder>>> list_folders() override {
        auto session = co_await open_session();
        if (!session)
            co_return std::unexpected(session.error());
        auto entries = co_await session->list(std::nullopt, ListPattern::wildcard("*"));
        if (!entries)
            co_return std::unexpected(entries.error());
        std::vector<RemoteFolder> folders;
        for (const ListEntry& e : *entries) {
            RemoteFolder f{.remote = RemoteRef{account_id(), e.name, std::nullopt}};
            // Names that cannot be opened are left out of the result, although the server lists
            // them to show the hierarchy.
            bool selectable = true;
            for (const std::string& a : e.attributes) {
                if (a == "\\Noselect" || a == "\\NonExistent")
                    selectable = false;
                if (a == "\\Trash")
                    f.role = FolderRole::Trash;
                if (a == "\\Sent")
                    f.role = FolderRole::Sent;
                if (a == "\\Drafts")
                    f.role = FolderRole::Drafts;
                if (a == "\\Junk")
                    f.role = FolderRole::Junk;
                if (a == "\\Archive")
                    f.role = FolderRole::Archive;
            }
            // No special-use attribute marks the inbox, so it is known by its name. The test comes
            // after the attributes and therefore overrules them.
            if (e.name == "INBOX")
                f.role = FolderRole::Inbox;
            if (selectable)
                folders.push_back(std::move(f));
        }
        co_return folders;
    }

  private:
    ImapConnectionSettings settings_;
};

class DovecotFolderActionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::trust_mail_peers();
        auto env = testing::peer_env("dovecot");
        settings_.username = env["BOB_USER"];
        settings_.password = env["BOB_PASS"];
        settings_.imap_host = env["TLS_NAME"];
        settings_.imap_port = static_cast<std::uint16_t>(std::stoi(env["IMAPS_PORT"]));
        settings_.imap_security = MailSecurity::Tls;
        // Process id and clock ticks keep parallel and repeated runs apart. The prefix holds no
        // slash, so it names a single top-level folder.
        prefix_ = "qimap-" + std::to_string(::getpid()) + "-" +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() %
                                 1000000007);
    }
    template <class T>
    T run(runtime::Task<T> task) {
        return runtime_.block_on(std::move(task));
    }
    ImapSession session() { return run(lib::connect_and_login(settings_)).value(); }
    RemoteRef ref(std::string name) { return RemoteRef{host().account_id(), std::move(name), {}}; }
    // Built on first use, because settings_ is filled in SetUp, after the members have been
    // constructed.
    BobFolders& host() {
        if (!host_)
            host_.emplace(settings_);
        return *host_;
    }
    // A failed listing ends the test through value() instead of passing for an absent folder.
    bool listed(const std::string& name) {
        auto folders = run(host().list_folders()).value();
        return std::any_of(folders.begin(), folders.end(),
                           [&](const RemoteFolder& f) { return f.remote.remote_id == name; });
    }

    ImapConnectionSettings settings_;
    std::string prefix_;
    std::optional<BobFolders> host_;
    runtime::Runtime runtime_;
};

TEST_F(DovecotFolderActionsTest, MoveIntoTrashIsVerifiedAndThenPurgedInChunks) {
    const std::string top = prefix_;
    const std::string sub = prefix_ + "/Q1";
    {
        auto s = session();
        ASSERT_TRUE(run(s.create(top)).has_value());
        ASSERT_TRUE(run(s.create(sub)).has_value());
        // The tree gets 250 messages at the top and one below, so the purge at the end meets both
        // a well-filled folder and a nested one.
        for (int i = 0; i < 250; ++i) {
            ASSERT_TRUE(run(s.append(top, {}, std::nullopt,
                                     "Subject: " + std::to_string(i) + "\r\n\r\nx\r\n"))
                            .has_value());
        }
        ASSERT_TRUE(run(s.append(sub, {}, std::nullopt, "Subject: q1\r\n\r\nx\r\n")).has_value());
    }
    // Without a new name the folder is headed for Trash; the rename test passes a name instead.
    auto prepared = run(prepare_folder_move(host(), ref(top), std::nullopt));
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
    auto plan = parse_move_plan(host().account_id(), *prepared).value();
    // With Trash as the trash folder and qimap-12-34 as top, the target starts with
    // "Trash/qimap-12-34_quillmere_". What follows is left open here, so later checks take the
    // name from the plan.
    EXPECT_TRUE(plan.target.starts_with(plan.trash + "/" + top + "_quillmere_"));
    // One witness for each of the two folders. The second is the subfolder, whose new path is the
    // new path of its parent with "/Q1" added.
    ASSERT_EQ(plan.witnesses.size(), 2u);
    EXPECT_EQ(plan.witnesses[1].after, plan.target + "/Q1");
    EXPECT_TRUE(listed(top));  // preparing changes nothing

    auto applied = run(apply_move_plan(host(), *prepared));
    ASSERT_TRUE(applied.has_value()) << applied.error().message() << " " << *prepared->remote_rev;
    EXPECT_FALSE(listed(top));
    EXPECT_TRUE(listed(plan.target + "/Q1"));
    EXPECT_TRUE(run(apply_move_plan(host(), *prepared)).has_value());  // only verifies

    // Outside Trash a permanent purge is refused; inside, the tree goes, children first.
    EXPECT_EQ(run(purge_and_delete_folder(host(), ref("INBOX"), true)).error(),
              ProviderError::auth(contracts::provider::AuthKind::PermissionDenied));
    ASSERT_TRUE(run(purge_and_delete_folder(host(), ref(plan.target), true)).has_value());
    EXPECT_FALSE(listed(plan.target));
    EXPECT_FALSE(listed(plan.target + "/Q1"));
    // Purging a folder that is already gone counts as success, so the call can be repeated.
    EXPECT_TRUE(run(purge_and_delete_folder(host(), ref(plan.target), true)).has_value());
}

TEST_F(DovecotFolderActionsTest, RenameKeepsTheParentAndEncodesTheNewName) {
    const std::string parent = prefix_ + "-r";
    const std::string source = parent + "/Old";
    {
        auto s = session();
        ASSERT_TRUE(run(s.create(source)).has_value());
    }
    // The name is UTF-8 for "Ärger". On the server it becomes modified UTF-7: U+00C4 is the bytes
    // 00 C4, in base64 "AMQ", hence "&AMQ-rger" below.
    auto prepared = run(prepare_folder_move(host(), ref(source), "\xc3\x84rger"));
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
    // The slash separates levels on this server, so such a name would put the folder under another
    // parent. It is refused while preparing, before a plan exists.
    EXPECT_EQ(run(prepare_folder_move(host(), ref(source), "a/b")).error(),
              ProviderError::conflict());
    ASSERT_TRUE(run(apply_move_plan(host(), *prepared)).has_value());
    EXPECT_TRUE(listed(parent + "/&AMQ-rger"));
    EXPECT_FALSE(listed(source));
    auto s = session();
    EXPECT_TRUE(run(s.delete_mailbox(parent + "/&AMQ-rger")).has_value());
    (void)run(s.delete_mailbox(parent));
}

}  // namespace
}  // namespace quillmere::imap::folder_actions
