// Mail synchronization of a folder whose provider pages its delta: each page is in the store
// before the next is asked, the folder's token moves only with the last page, and a run stopped
// between pages goes on from the last page it wrote.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "child_test.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/sync/lib/probe.hpp"
#include "quillmere/sync/mail/mail_sync.hpp"
#include "scripted_mail.hpp"
#include "temp_dir.hpp"

namespace quillmere::sync::testing {
namespace {

using contracts::model::FolderRole;
using contracts::provider::ProviderError;

// INBOX of one account over a scripted provider that pages it, in a store at `dir`. Without a
// token the folder is listed as a000 to a006 in three pages (cursors none, "c1", "c2") up to
// "t1". Once `changed`, "t1" is answered with n000 to n004 added, a000 read and a006 removed, in
// three pages up to "t2"; any other token is an unchanged folder. Every page asked is appended
// to `pages.log`.
class PagedInbox {
  public:
    explicit PagedInbox(const std::filesystem::path& dir, bool changed = false)
        : dir_(dir), changed_(changed) {
        auto opened = store::Store::open(dir / "store");
        EXPECT_TRUE(opened) << opened.error().debug_text();
        store_.emplace(std::move(*opened));
        auto accounts = store::accounts::list_accounts(*store_);
        EXPECT_TRUE(accounts);
        if (accounts->empty()) {
            contracts::support::AccountSettings s;
            s.kind = contracts::model::AccountKind::Imap;
            s.email = "paged@example.test";
            s.display_name = "Work";
            s.colour = "#336699";
            s.endpoints = {{"imap_host", "imap.example.test"}, {"allow_unencrypted", "false"}};
            auto created = store::accounts::create_account(*store_, s, std::nullopt);
            EXPECT_TRUE(created);
            account_ = created->id;
        } else {
            account_ = accounts->front().id;
        }
        provider_ = std::make_shared<ScriptedMail>(account_, contracts::model::AccountKind::Imap);
        RemoteFolder inbox{.remote = provider_->ref("INBOX")};
        inbox.name = inbox.full_path = "INBOX";
        inbox.role = FolderRole::Inbox;
        inbox.is_subscribed = true;
        provider_->folders = {inbox};
        provider_->pager = [this](const ScriptedMail::PageCall& call) { return page(call); };
    }

    lib::SyncResult<mail::MailSyncOutcome> run() {
        std::ofstream(dir_ / "pages.log", std::ios::app) << "run\n";
        const mail::SyncContext context{.store = *store_,
                                        .provider = provider_,
                                        .account_id = account_,
                                        .pool = &rt_.blocking()};
        auto status = actor::status_channel(account_);
        return rt_.block_on(mail::sync_mail(context, status.first));
    }

    // The messages with their read state, the folder's token and the synchronization's marks.
    std::string state() {
        return fmt::format(
            "{}\n{}\n{}",
            text("SELECT group_concat(remote_id||':'||seen,' ') FROM (SELECT remote_id,seen FROM "
                 "messages ORDER BY remote_id)"),
            text("SELECT (SELECT sync_token FROM folders WHERE remote_id='INBOX')"),
            text("SELECT group_concat(key,' ') FROM settings WHERE key LIKE 'internal.sync_%'"));
    }

    std::string text(std::string_view query) {
        auto r = store_->reader();
        auto v = r->connection().query_one<std::optional<std::string>>(query);
        EXPECT_TRUE(v) << query;
        return v && *v ? **v : "-";
    }

    std::shared_ptr<ScriptedMail>& provider() { return provider_; }
    void change() { changed_ = true; }
    store::Store& store() { return *store_; }
    LocalId account() const { return account_; }

  private:
    cp::MessageHeader envelope(const std::string& id) const {
        cp::MessageHeader h{.remote = provider_->ref(id), .folder = provider_->ref("INBOX")};
        h.subject = "Subject " + id;
        h.size = 10;
        h.received_at = contracts::model::Timestamp(std::chrono::seconds(1'800'000'000));
        return h;
    }
    std::vector<cp::MessageHeader> envelopes(const std::string& prefix, int from, int to) const {
        std::vector<cp::MessageHeader> list;
        for (int i = from; i < to; ++i)
            list.push_back(envelope(fmt::format("{}{:03}", prefix, i)));
        return list;
    }

    cp::ProviderResult<cp::MailDeltaPage> page(const ScriptedMail::PageCall& call) {
        std::ofstream(dir_ / "pages.log", std::ios::app)
            << call.token.value_or("-") << " " << call.cursor.value_or("-") << "\n";
        const bool incremental = changed_ && call.token == "t1";
        if (call.token && !incremental) {
            if (call.cursor)
                return std::unexpected(ProviderError::conflict());
            return cp::MailDeltaPage{.delta = {.checkpoint = *call.token}};
        }
        const std::string prefix = incremental ? "n" : "a";
        cp::MailDeltaPage answer;
        if (!call.cursor) {
            answer.delta.envelopes = envelopes(prefix, 0, 3);
            answer.next = "c1";
        } else if (*call.cursor == "c1") {
            answer.delta.envelopes = envelopes(prefix, 3, incremental ? 4 : 5);
            if (incremental)
                answer.delta.updates = {
                    {.remote = provider_->ref("a000"), .flags = {.seen = true}}};
            answer.next = "c2";
        } else if (*call.cursor == "c2") {
            answer.delta.envelopes = envelopes(prefix, incremental ? 4 : 5, incremental ? 5 : 7);
            if (incremental)
                answer.delta.removals = {"a006"};
            answer.delta.checkpoint = incremental ? "t2" : "t1";
        } else {
            return std::unexpected(ProviderError::conflict());
        }
        return answer;
    }

    std::filesystem::path dir_;
    bool changed_ = false;
    runtime::Runtime rt_;
    std::optional<store::Store> store_;
    LocalId account_ = LocalId::from_row_id(1).value();
    std::shared_ptr<ScriptedMail> provider_;
};

TEST(PagedMailSync, EachPageIsStoredBeforeTheNextIsAskedAndTheTokenMovesWithTheLast) {
    TempDir dir;
    PagedInbox inbox(dir.path());
    // What the store holds when each page is asked: messages, INBOX's token, the stored cursor.
    std::vector<std::string> seen;
    inbox.provider()->before_call = [&](std::string_view call) {
        if (call.starts_with("sync_messages_page"))
            seen.push_back(fmt::format(
                "{} {} {}", inbox.text("SELECT count(*)||'' FROM messages"),
                inbox.text("SELECT (SELECT sync_token FROM folders WHERE remote_id='INBOX')"),
                inbox.text("SELECT (SELECT json_extract(value_json,'$.cursor') FROM settings "
                           "WHERE key LIKE 'internal.sync_page.%')")));
    };
    struct Pass {
        const char* name;
        std::vector<std::string> seen;
        const char* state;
    };
    const std::vector<Pass> passes = {
        {"full listing",
         {"0 - -", "3 - c1", "5 - c2"},
         "a000:0 a001:0 a002:0 a003:0 a004:0 a005:0 a006:0\nt1\n-"},
        {"incremental listing",
         {"7 t1 -", "10 t1 c1", "11 t1 c2"},
         "a000:1 a001:0 a002:0 a003:0 a004:0 a005:0 n000:0 n001:0 n002:0 n003:0 n004:0\nt2\n-"},
        {"unchanged", {"11 t2 -"}, nullptr},
    };
    std::string last;
    for (const auto& pass : passes) {
        SCOPED_TRACE(pass.name);
        if (std::string_view(pass.name) == "incremental listing")
            inbox.change();
        seen.clear();
        auto r = inbox.run();
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(seen, pass.seen);
        EXPECT_EQ(inbox.state(), pass.state ? std::string(pass.state) : last);
        last = inbox.state();
    }
}

TEST(PagedMailSync, ACursorTheProviderNoLongerTakesListsTheFolderAgainFromNothing) {
    TempDir dir;
    PagedInbox inbox(dir.path());
    ASSERT_TRUE(inbox.run());
    const auto folder = inbox.text("SELECT id||'' FROM folders WHERE remote_id='INBOX'");
    ASSERT_TRUE(store::remote::save_sync_page_position(inbox.store(), inbox.account().value(),
                                                       {.folder_id = std::stoll(folder),
                                                        .expected_token = "t1",
                                                        .listed_from = "t1",
                                                        .cursor = "gone",
                                                        .fresh = false}));
    inbox.provider()->page_calls.clear();
    auto r = inbox.run();
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> asked;
    for (const auto& c : inbox.provider()->page_calls)
        asked.push_back(c.token.value_or("-") + " " + c.cursor.value_or("-"));
    EXPECT_EQ(asked, (std::vector<std::string>{"t1 gone", "- -", "- c1", "- c2"}));
    EXPECT_EQ(inbox.state(), "a000:0 a001:0 a002:0 a003:0 a004:0 a005:0 a006:0\nt1\n-");

    // A position is only stored against the folder's token.
    auto refused = store::remote::save_sync_page_position(
        inbox.store(), inbox.account().value(),
        {.folder_id = std::stoll(folder), .expected_token = "t0", .cursor = "c1"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Folder sync token changed");
}

// A listing of changes may see a message leave the folder on one page and come back on a later
// one: it stays. One a later page removes goes, whatever an earlier page said of it.
TEST(PagedMailSync, AMessageALaterPageNamesAgainStaysAndOneALaterPageRemovesGoes) {
    TempDir dir;
    PagedInbox inbox(dir.path());
    ASSERT_TRUE(inbox.run());
    auto& provider = *inbox.provider();
    provider.pager =
        [&provider](const ScriptedMail::PageCall& call) -> cp::ProviderResult<cp::MailDeltaPage> {
        if (call.token != "t1")
            return cp::MailDeltaPage{.delta = {.checkpoint = call.token.value_or("")}};
        if (!call.cursor)
            return cp::MailDeltaPage{
                .delta = {.updates = {{.remote = provider.ref("a002"), .flags = {.seen = true}}},
                          .removals = {"a001"}},
                .next = "c1"};
        return cp::MailDeltaPage{
            .delta = {.updates = {{.remote = provider.ref("a001"), .flags = {.seen = true}}},
                      .removals = {"a002"},
                      .checkpoint = "t2"}};
    };
    auto r = inbox.run();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(inbox.state(), "a000:0 a001:1 a003:0 a004:0 a005:0 a006:0\nt2\n-");
}

// ---- interrupted runs ----

// Run by the crash test in a child process only.
TEST(PagedMailCrashChild, RunsOnce) {
    const char* dir = std::getenv("QM_PAGED_DIR");
    if (dir == nullptr)
        GTEST_SKIP() << "run by PagedMailCrash only";
    lib::set_probe([](lib::ProbePoint point) {
        test_support::kill_point(point == lib::ProbePoint::StoreStep ? "store step"
                                                                     : "provider call");
    });
    auto r = PagedInbox(dir, std::getenv("QM_PAGED_CHANGED") != nullptr).run();
    ASSERT_TRUE(r) << r.error().message();
}

// Where a page ask stands in its listing: 0 to 2 for the three pages, 3 for the ask of the
// folder done.
int place_of(const std::string& ask, const std::string& listed_from) {
    const auto space = ask.find(' ');
    if (ask.substr(0, space) != listed_from)
        return 3;
    const auto cursor = ask.substr(space + 1);
    return cursor == "-" ? 0 : cursor == "c1" ? 1 : 2;
}

class PagedMailCrash : public ::testing::Test {
  protected:
    // A copy of the starting profile: new, or synchronized once to "t1" with `incremental`.
    std::vector<std::string> arrange(bool incremental) {
        if (start_.empty()) {
            start_ = dir_.path() / "start";
            std::filesystem::create_directories(start_);
            PagedInbox inbox(start_);
            if (incremental)
                [&] { ASSERT_TRUE(inbox.run()); }();
        }
        profile_ = dir_.path() / ("p" + std::to_string(++arranged_));
        std::filesystem::copy(start_, profile_, std::filesystem::copy_options::recursive);
        std::filesystem::remove(profile_ / "pages.log");
        std::vector<std::string> env{"QM_PAGED_DIR=" + profile_.string()};
        if (incremental)
            env.emplace_back("QM_PAGED_CHANGED=1");
        return env;
    }

    // The profile ends as the uninterrupted run left it; a run that went on after a kill asks
    // again at most the page it was writing when it was killed.
    void check(const std::string& listed_from) {
        const auto state = PagedInbox(profile_).state();
        if (reference_.empty())
            reference_ = state;
        EXPECT_EQ(state, reference_);
        std::ifstream log(profile_ / "pages.log");
        std::vector<std::vector<std::string>> runs;
        for (std::string line; std::getline(log, line);) {
            if (line == "run")
                runs.emplace_back();
            else if (!runs.empty())
                runs.back().push_back(line);
        }
        if (runs.size() != 2)
            return;
        const int stopped = runs[0].empty() ? -1 : place_of(runs[0].back(), listed_from);
        ASSERT_FALSE(runs[1].empty());
        const int resumed = place_of(runs[1].front(), listed_from);
        EXPECT_TRUE(resumed == stopped || resumed == stopped + 1)
            << "stopped at " << stopped << ", went on at " << resumed;
    }

    void kill_everywhere(const std::string& name, bool incremental) {
        const std::string listed_from = incremental ? "t1" : "-";
        test_support::kill_at_every_boundary({
            .name = name,
            .child = "PagedMailCrashChild.RunsOnce",
            .arrange = [this, incremental] { return arrange(incremental); },
            .check = [this, listed_from] { check(listed_from); },
        });
    }

    TempDir dir_;
    std::filesystem::path start_;
    std::filesystem::path profile_;
    std::string reference_;
    int arranged_ = 0;
};

TEST_F(PagedMailCrash, FullListingKilledAtEveryBoundary) {
    kill_everywhere("paged full listing", false);
}

TEST_F(PagedMailCrash, IncrementalListingKilledAtEveryBoundary) {
    kill_everywhere("paged incremental listing", true);
}

}  // namespace
}  // namespace quillmere::sync::testing
