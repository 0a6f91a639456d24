#pragma once

// What the outbound peer fixtures share: the profile, the store's rows read and written as SQL,
// changes queued in the outbox, and the replay over the fixture's provider.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/outbox_queue.hpp"
#include "quillmere/store/store.hpp"
#include "quillmere/sync/mail/mail_sync.hpp"
#include "quillmere/sync/outbound/outbound.hpp"
#include "sync_peer.hpp"

namespace quillmere::sync::testing {

class OutboundPeerTest : public ::testing::Test {
  protected:
    virtual contracts::provider::ProviderHandle provider_handle() const = 0;

    mail::SyncContext context() {
        return mail::SyncContext{.store = *store_,
                                 .provider = provider_handle(),
                                 .account_id = account_,
                                 .pool = &rt_.blocking()};
    }
    lib::SyncResult<std::uint32_t> replay() {
        const auto c = context();
        return rt_.block_on(outbound::replay(c, 20));
    }
    void exec(const std::string& text) {
        auto w = store_->writer();
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->connection().exec(text)) << text;
    }
    std::int64_t scalar(const std::string& text) {
        auto r = store_->reader();
        auto v = r->connection().query_one<std::int64_t>(text);
        EXPECT_TRUE(v) << text;
        return v ? *v : -1;
    }
    std::string text(const std::string& query) {
        auto r = store_->reader();
        auto v = r->connection().query_one<std::string>(query);
        EXPECT_TRUE(v) << query;
        return v ? *v : "";
    }
    std::int64_t queue(store::outbox::LocalChangeKind kind, const std::string& payload) {
        auto id = store::write_transaction(*store_, [&](store::sqlite::Connection& c) {
            return store::outbox::insert_local_op(c, account_.value(), kind, payload);
        });
        EXPECT_TRUE(id) << (id ? "" : id.error().debug_text());
        return id ? *id : 0;
    }
    contracts::identity::RemoteRef ref_of(std::string_view message_id) {
        return contracts::identity::RemoteRef{
            account_,
            text(fmt::format("SELECT remote_id FROM messages WHERE message_id LIKE '%{}%'",
                             message_id)),
            std::nullopt};
    }

    TempDir dir_;
    runtime::Runtime rt_;
    std::map<std::string, std::string> env_;
    std::optional<store::Store> store_;
    contracts::support::AccountSettings settings_;
    contracts::identity::LocalId account_ = contracts::identity::LocalId::from_row_id(1).value();
};

}  // namespace quillmere::sync::testing
