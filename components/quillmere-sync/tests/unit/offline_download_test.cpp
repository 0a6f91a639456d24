#include "quillmere/sync/mail/offline_download.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/content_cache.hpp"
#include "quillmere/store/messages/body_cache.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/server_apply.hpp"
#include "scripted_mail.hpp"
#include "temp_dir.hpp"

namespace quillmere::sync::testing {
namespace {

using contracts::provider::ProviderError;
using mail::kMaxOfflineBody;

Bytes message_bytes(const std::string& id, std::size_t body_size = 40) {
    const std::string head = fmt::format(
        "From: Sender <sender@example.test>\r\nTo: rosa@example.test\r\nSubject: Subject {}\r\n"
        "Message-ID: <{}@example.test>\r\nContent-Type: text/plain\r\n\r\nBody of {} ",
        id, id, id);
    Bytes bytes(head.begin(), head.end());
    bytes.resize(std::max(bytes.size(), body_size), 'a');
    // Lines of 78 characters, as a mail body has.
    for (std::size_t i = head.size() + 76; i + 1 < bytes.size(); i += 78) {
        bytes[i] = '\r';
        bytes[i + 1] = '\n';
    }
    return bytes;
}

class OfflineDownload : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = store::Store::open(dir_.path());
        ASSERT_TRUE(opened) << opened.error().debug_text();
        store_.emplace(std::move(*opened));
        contracts::support::AccountSettings s;
        s.kind = contracts::model::AccountKind::Imap;
        s.email = "rosa@example.test";
        s.display_name = "Rosa";
        s.colour = "#336699";
        s.sync_window = contracts::model::SyncWindow::all();
        s.endpoints = {{"imap_host", "imap.example.test"}, {"allow_unencrypted", "false"}};
        auto created = store::accounts::create_account(*store_, s, std::nullopt);
        ASSERT_TRUE(created) << created.error().debug_text();
        account_ = created->id;
        provider_ = std::make_shared<ScriptedMail>(account_, s.kind);
        provider_->before_call = [this](std::string_view call) {
            if (call.starts_with("fetch_raw"))
                details_.push_back(status_.first.borrow().detail.value_or(""));
            if (on_fetch)
                on_fetch(call);
        };
        ASSERT_TRUE(store::content_cache::init_desktop_policy(*store_));
        policy(false);
    }

    mail::SyncContext context() {
        return {.store = *store_,
                .provider = provider_,
                .account_id = account_,
                .pool = &rt_.blocking()};
    }

    // `n` messages in INBOX, m000 the oldest, each with its server bytes.
    // `listed_size` 0: the size of the message's bytes.
    void seed(int n, std::size_t listed_size = 0) {
        RemoteFolder inbox{.remote = provider_->ref("INBOX")};
        inbox.name = inbox.full_path = "INBOX";
        inbox.role = contracts::model::FolderRole::Inbox;
        provider_->folders = {inbox};
        cp::MailDelta delta{.checkpoint = "1"};
        for (int i = 0; i < n; ++i) {
            const std::string id = fmt::format("m{:03}", i);
            cp::MessageHeader h{.remote = provider_->ref(id), .folder = provider_->ref("INBOX")};
            h.subject = "Subject " + id;
            provider_->raw[id] = message_bytes(id);
            h.size = listed_size ? listed_size : provider_->raw[id]->size();
            h.received_at = contracts::model::Timestamp(std::chrono::seconds(1'800'000'000 + i));
            delta.envelopes.push_back(std::move(h));
        }
        provider_->deltas["INBOX"].push_back(std::move(delta));
        auto [sender, reader] = actor::status_channel(account_);
        auto synced = rt_.block_on(mail::sync_mail(context(), sender));
        ASSERT_TRUE(synced) << synced.error().message();
        provider_->calls.clear();
    }

    void policy(bool on_open) {
        sql(fmt::format(
            "INSERT OR REPLACE INTO settings(key,value_json) VALUES("
            "'internal.mail_download.v1.{}','{{\"download_on_open\":{},\"window\":\"All\"}}')",
            account_.to_string(), on_open ? "true" : "false"));
    }
    void budget(std::int64_t bytes) {
        sql(fmt::format("UPDATE desktop_content_policy SET mail_cache_bytes={} WHERE id=1", bytes));
    }
    void sql(const std::string& text) {
        auto w = store_->writer();
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->connection().exec(text)) << text;
    }
    std::int64_t count(const std::string& text) {
        auto r = store_->reader();
        auto v = r->connection().query_one<std::int64_t>(text);
        EXPECT_TRUE(v) << text;
        return v ? *v : -1;
    }
    std::int64_t id_of(const std::string& remote_id) {
        return count(fmt::format("SELECT id FROM messages WHERE remote_id='{}'", remote_id));
    }
    std::int64_t cached() { return count("SELECT count(*) FROM messages WHERE body_cached=1"); }

    lib::SyncResult<std::uint64_t> download(std::uint32_t batch = 20) {
        details_.clear();
        return rt_.block_on(mail::download_bodies(context(), status_.first, batch, left_out_));
    }
    std::vector<std::string> fetched() const {
        std::vector<std::string> ids;
        for (const auto& c : provider_->calls)
            if (c.starts_with("fetch_raw "))
                ids.push_back(c.substr(10));
        return ids;
    }

    TempDir dir_;
    runtime::Runtime rt_;
    std::optional<store::Store> store_;
    LocalId account_ = LocalId::from_row_id(1).value();
    std::shared_ptr<ScriptedMail> provider_;
    std::pair<actor::StatusSender, actor::StatusReader> status_ = actor::status_channel(account_);
    std::set<std::int64_t> left_out_;
    std::vector<std::string> details_;
    std::function<void(std::string_view)> on_fetch;
};

TEST_F(OfflineDownload, BatchesOfTwentyAndNineteenNewestFirst) {
    seed(39);
    auto first = download();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, 20u);
    ASSERT_EQ(fetched().size(), 20u);
    EXPECT_EQ(fetched().front(), "m038");
    EXPECT_EQ(fetched().back(), "m019");
    EXPECT_EQ(details_.front(), "Downloading INBOX: 0 of 39 known messages available offline");
    auto second = download();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, 19u);
    EXPECT_EQ(cached(), 39);
    const auto status = status_.first.borrow();
    EXPECT_EQ(status.status, "syncing");
    EXPECT_EQ(status.detail, "Downloading INBOX: 39 of 39 known messages available offline");
    EXPECT_EQ(status.progress, 1.0);
    auto third = download();
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, 0u) << "an empty batch";
}

TEST_F(OfflineDownload, AnEntryNoLongerWantedEndsTheBatch) {
    seed(5);
    on_fetch = [&](std::string_view call) {
        if (call == "fetch_raw m003")
            policy(true);
    };
    auto run = download();
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(*run, 0u);
    EXPECT_EQ(fetched(), (std::vector<std::string>{"m004", "m003"}));
    EXPECT_EQ(cached(), 2);
    EXPECT_EQ(status_.first.borrow().detail,
              "Downloading INBOX: 2 of 5 known messages available offline");
}

TEST_F(OfflineDownload, MessagesThatCannotBeHadAreLeftOutAndTheRunGoesOn) {
    seed(5);
    provider_->raw.erase("m003");  // deleted on the server since the listing
    provider_->raw["m002"] = std::unexpected(ProviderError::too_large(kMaxOfflineBody));
    sql("UPDATE messages SET size=104857601 WHERE remote_id='m001'");
    // Not the message the store knows: the store refuses it with Conflict.
    provider_->raw["m000"] = message_bytes("m000", 500);
    auto run = download();
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(*run, 5u);
    // The listed size over the limit is not fetched at all.
    EXPECT_EQ(fetched(), (std::vector<std::string>{"m004", "m003", "m002", "m000"}));
    EXPECT_EQ(cached(), 1);
    EXPECT_EQ(left_out_,
              (std::set<std::int64_t>{id_of("m003"), id_of("m002"), id_of("m001"), id_of("m000")}));
    provider_->calls.clear();
    auto again = download();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, 0u);
    EXPECT_TRUE(fetched().empty()) << "the same messages are not asked again";
}

TEST_F(OfflineDownload, TheSizeLimitIsInclusive) {
    seed(3);
    // m002: exactly the limit. m001: listed small, but the server sends one byte more than the
    // limit. m000: listed over the limit, never fetched.
    provider_->raw["m002"] = message_bytes("m002", kMaxOfflineBody);
    sql(fmt::format("UPDATE messages SET size={} WHERE remote_id='m002'", kMaxOfflineBody));
    provider_->raw["m001"] = message_bytes("m001", kMaxOfflineBody + 1);
    sql(fmt::format("UPDATE messages SET size={} WHERE remote_id='m000'", kMaxOfflineBody + 1));
    auto run = download();
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(*run, 3u);
    EXPECT_EQ(fetched(), (std::vector<std::string>{"m002", "m001"}));
    EXPECT_EQ(count("SELECT count(*) FROM messages WHERE body_cached=1 AND remote_id='m002'"), 1);
    EXPECT_EQ(cached(), 1);
    EXPECT_EQ(left_out_, (std::set<std::int64_t>{id_of("m001"), id_of("m000")}));
}

TEST_F(OfflineDownload, AFullCacheDefersTheBody) {
    seed(3);
    budget(1000);
    provider_->raw["m002"] = message_bytes("m002", 5000);
    auto run = download();
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(*run, 0u);
    EXPECT_EQ(fetched(), std::vector<std::string>{"m002"});
    EXPECT_EQ(cached(), 0);
    EXPECT_EQ(count(fmt::format("SELECT required_bytes FROM mobile_deferred_bodies WHERE "
                                "message_id={}",
                                id_of("m002"))),
              static_cast<std::int64_t>(message_bytes("m002", 5000).size()));
    provider_->calls.clear();
    auto next = download();
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(fetched(), (std::vector<std::string>{"m001", "m000"})) << "the deferred one waits";
}

TEST_F(OfflineDownload, ABodyCachedMeanwhileCountsOnce) {
    seed(3);
    on_fetch = [&](std::string_view call) {
        if (call != "fetch_raw m001")
            return;
        const auto raw = message_bytes("m001");
        auto index = store::remote::reconcile_search_terms(*store_, id_of("m001"));
        ASSERT_TRUE(index);
        auto done = store::remote::cache_message_body(
            *store_, LocalId::from_row_id(id_of("m001")).value(), provider_->ref("m001"), raw,
            *index, std::nullopt, std::nullopt);
        ASSERT_TRUE(done && *done);
    };
    auto run = download();
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(*run, 3u);
    EXPECT_EQ(cached(), 3);
    EXPECT_EQ(status_.first.borrow().detail,
              "Downloading INBOX: 2 of 3 known messages available offline")
        << "the body stored meanwhile is not counted by the run";
}

TEST_F(OfflineDownload, InvalidMimeIsStoredWithAnEmptySearchBody) {
    seed(2);
    const std::string junk = "\x01\x02 not a message at all";
    provider_->raw["m001"] = Bytes(junk.begin(), junk.end());
    sql(fmt::format("UPDATE messages SET size={} WHERE remote_id='m001'", junk.size()));
    auto run = download();
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(cached(), 2);
    auto junk_index = store::remote::reconcile_search_terms(*store_, id_of("m001"));
    ASSERT_TRUE(junk_index);
    EXPECT_EQ(junk_index->body, "");
    EXPECT_EQ(junk_index->subject, "Subject m001") << "the rest of the document is kept";
    auto good_index = store::remote::reconcile_search_terms(*store_, id_of("m000"));
    ASSERT_TRUE(good_index);
    EXPECT_TRUE(good_index->body.starts_with("Body of m000")) << good_index->body;
}

TEST_F(OfflineDownload, DownloadStepsOnTheStore) {
    seed(3);
    auto plan = rt_.block_on(mail::plan_body_batch(context(), 2));
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->statistics.message_count, 3);
    ASSERT_EQ(plan->batch.size(), 2u);
    EXPECT_EQ(plan->batch[0].remote->remote_id, "m002");
    EXPECT_EQ(plan->batch[1].remote->remote_id, "m001");
    auto bad = rt_.block_on(mail::plan_body_batch(context(), 201));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().store_error()->is(store::StoreErrorKind::Invalid));

    const LocalId m2 = plan->batch[0].id;
    auto wanted = rt_.block_on(mail::body_still_wanted(context(), m2));
    ASSERT_TRUE(wanted && *wanted);
    policy(true);
    auto on_open = rt_.block_on(mail::load_download_on_open(context()));
    ASSERT_TRUE(on_open && *on_open);
    wanted = rt_.block_on(mail::body_still_wanted(context(), m2));
    ASSERT_TRUE(wanted);
    EXPECT_FALSE(*wanted) << "after the policy change";
    auto empty = rt_.block_on(mail::plan_body_batch(context(), 20));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->batch.empty());
    EXPECT_EQ(empty->statistics.message_count, 3) << "the statistics still come";

    // Deferring records the size only under a budget.
    auto deferred = rt_.block_on(mail::defer_body(context(), m2, 777));
    ASSERT_TRUE(deferred);
    EXPECT_EQ(count("SELECT count(*) FROM mobile_deferred_bodies"), 1);
    sql("DELETE FROM mobile_deferred_bodies");
    sql("DELETE FROM desktop_content_policy");
    deferred = rt_.block_on(mail::defer_body(context(), m2, 777));
    ASSERT_TRUE(deferred);
    EXPECT_EQ(count("SELECT count(*) FROM mobile_deferred_bodies"), 0);
}

TEST_F(OfflineDownload, WantedByPolicyCachedFlagAndWindowEdge) {
    using std::chrono::seconds;
    seed(1);
    auto stored = store::messages::get_message(*store_, id_of("m000"));
    ASSERT_TRUE(stored);
    const contracts::json::UtcTime now{seconds(1'900'000'000)};
    auto at = [&](seconds before) {
        store::MessageView m = *stored;
        m.received_at = now - before;
        return m;
    };
    const auto days30 = contracts::model::SyncWindow::last_days(30);
    const auto all = contracts::model::SyncWindow::all();
    struct Case {
        std::string name;
        store::content_cache::MailDownloadPolicy policy;
        store::MessageView message;
        bool wanted;
    };
    auto cached = at(seconds(0));
    cached.body_cached = true;
    const std::vector<Case> cases = {
        {"exactly 30 days old", {false, days30}, at(seconds(30 * 86'400)), true},
        {"a second older", {false, days30}, at(seconds(30 * 86'400 + 1)), false},
        {"any age with All", {false, all}, at(seconds(3'000 * 86'400)), true},
        {"download on open", {true, all}, at(seconds(0)), false},
        {"already cached", {false, all}, cached, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mail::body_wanted(c.policy, c.message, now), c.wanted) << c.name;
}

}  // namespace
}  // namespace quillmere::sync::testing
