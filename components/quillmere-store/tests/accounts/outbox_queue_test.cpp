/*
 * Checks what the outbox queries conclude from rows planted straight into local_ops, and how
 * change kinds turn into JSON text and back. The queue tests move the same few rows through states
 * and payloads with SQL, so each expectation depends on the statements before it. The rows name
 * account 1, which must be the id of the first account created in the fresh store.
 */
#include "quillmere/store/outbox_queue.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace quillmere::store::testing {
namespace {

class Outbox : public StoreFixture {
  protected:
    void op(int id, std::string_view kind, std::string_view payload, std::string_view state) {
        sql(
            fmt::format("INSERT INTO local_ops(id,account_id,kind,payload_json,state,created_at) "
                        "VALUES({},1,'\"{}\"','{}','{}',0)",
                        id, kind, payload, state));
    }
};

TEST_F(Outbox, PendingOutboundAndScheduledSends) {
    create(imap_settings("a@example.test"));
    EXPECT_FALSE(*outbox::has_pending_outbound(store(), 1));
    op(1, "Send", "{\"not_before\":4102444800}", "pending");  // 2100
    EXPECT_FALSE(*outbox::has_pending_outbound(store(), 1));
    EXPECT_EQ(*outbox::next_scheduled_send(store(), 1), 4102444800);
    // An inflight send counts as outbound even though its not_before is still in the future.
    sql("UPDATE local_ops SET state='inflight'");
    EXPECT_TRUE(*outbox::has_pending_outbound(store(), 1));
    EXPECT_EQ(*outbox::next_scheduled_send(store(), 1), std::nullopt);
    sql("UPDATE local_ops SET state='pending',payload_json='{\"not_before\":1}'");
    EXPECT_TRUE(*outbox::has_pending_outbound(store(), 1));
    // A missing or non-numeric not_before leaves the send due now instead of hiding it.
    for (std::string_view payload : {"{}", "{\"not_before\":\"later\"}"}) {
        sql(fmt::format("UPDATE local_ops SET payload_json='{}'", payload));
        EXPECT_TRUE(*outbox::has_pending_outbound(store(), 1)) << payload;
    }
    sql("UPDATE local_ops SET state='failed'");
    op(2, "DeleteEvent", "{}", "done");
    EXPECT_FALSE(*outbox::has_pending_outbound(store(), 1));
    op(3, "SetFlags", "{}", "pending");
    EXPECT_TRUE(*outbox::has_pending_outbound(store(), 1));
    EXPECT_EQ(outbox::kPendingOutbound.size(), 202u);
}

TEST_F(Outbox, SendQueueFloor) {
    create(imap_settings("a@example.test"));
    sql("INSERT INTO settings(key,value_json) VALUES('internal.operation_sequence','41')");
    // With no sends queued the floor is the stored sequence plus one, 41 + 1 = 42.
    EXPECT_EQ(*outbox::send_queue_floor(store()), 42);
    op(7, "Send", "{}", "pending");
    op(9, "Send", "{}", "inflight");
    op(3, "Send", "{}", "done");
    op(4, "SetFlags", "{}", "pending");
    // The lowest id among the pending and inflight sends, 7 and 9. The done send 3 and the flag
    // change 4 are lower but do not count.
    EXPECT_EQ(*outbox::send_queue_floor(store()), 7);
    sql("UPDATE settings SET value_json='9223372036854775807' WHERE "
        "key='internal.operation_sequence';"
        "DELETE FROM local_ops");
    // The sequence is already the largest int64, so the floor stays there instead of adding one
    // and overflowing.
    EXPECT_EQ(*outbox::send_queue_floor(store()), 9223372036854775807);
}

TEST(OutboxKinds, JsonText) {
    EXPECT_EQ(outbox::op_kind_to_json(outbox::LocalChangeKind::DeleteEvent), "\"DeleteEvent\"");
    // The cast takes table indexes as enum values, so the kinds must run from 0 without gaps.
    for (std::size_t i = 0; i < outbox::kLocalChangeKindNames.size(); ++i) {
        auto kind = static_cast<outbox::LocalChangeKind>(i);
        EXPECT_EQ(*outbox::op_kind_from_json(outbox::op_kind_to_json(kind)), kind);
    }
    auto bad = outbox::op_kind_from_json("\"send\"");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), StoreErrorKind::Json);
    EXPECT_NE(bad.error().json_error().message.find("`SetOof`"), std::string::npos);
    EXPECT_FALSE(outbox::op_kind_from_json("Send").has_value());
}

}  // namespace
}  // namespace quillmere::store::testing
