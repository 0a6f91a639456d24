/*
 * Checks collected_contacts::remember_recipients, which counts the recipients of a message in
 * recent_recipients and files unknown ones as contacts in a collected book of the local account.
 * The send helper plays the caller: it writes the card blobs, runs the call inside its own write
 * transaction, commits, and then releases the cards that no contact took. The collected flag on
 * each recipient carries that ownership decision back. The store persists between sends, so later
 * sends in a test meet the contacts and counts of earlier ones.
 */
#include <gtest/gtest.h>

#include "collab_fixture.hpp"
#include "quillmere/store/collected_contacts.hpp"

namespace quillmere::store::testing {
namespace {

using collected_contacts::CollectedRecipient;

// EXPECT does not stop a test, so a failed write is recorded and a default Digest lets the caller
// carry on.
Digest write_card(const Store& store, std::string_view text) {
    auto ref = blobs::write_blob(store, bytes_of(text));
    EXPECT_TRUE(ref.has_value());
    return ref ? *ref : Digest{};
}

// Sends complete inside the caller's write transaction; the caller keeps the card blob's
// reference unless a contact now names it.
template <class Fixture>
class Sends : public Fixture {
  protected:
    // Takes the recipients by reference because both sides write to them: send fills in card_hash,
    // and the flag collected is read after the call.
    StoreResult<std::optional<collected_contacts::Collected>> send(
        std::vector<CollectedRecipient>& recipients, std::string_view outer_write = {}) {
        for (auto& r : recipients)
            r.card_hash = write_card(this->store(), "BEGIN:VCARD " + r.uid);
        StoreResult<std::optional<collected_contacts::Collected>> result;
        {
            // The writer is held for this block alone and handed back before release_blob goes to
            // the store below.
            auto w = this->store().writer();
            auto& c = w->connection();
            exec(c, "BEGIN IMMEDIATE");
            // Stands for the caller's own work in the same transaction, which must survive even if
            // collecting fails.
            if (!outer_write.empty())
                exec(c, outer_write);
            result = collected_contacts::remember_recipients(c, recipients);
            // Commits whatever the result was, so a failed collection has to undo its own writes
            // and leave the transaction usable.
            exec(c, "COMMIT");
        }
        for (auto& r : recipients) {
            // No contact took this card, so the reference from write_card is still ours. Without
            // the release the blob would stay referenced for good.
            if (!r.collected) {
                EXPECT_TRUE(blobs::release_blob(this->store(), r.card_hash).has_value());
            }
        }
        return result;
    }
    // Without a name the address itself is used as the name. The UID is derived from the address,
    // so sending to the same address again repeats the UID.
    static CollectedRecipient to(std::string email, std::string name = {}) {
        return {email, name.empty() ? email : name, "recipient-" + email, {}, false};
    }
};

class Collected : public Sends<CollabFixture> {};

TEST_F(Collected, OneContactPerAddress) {
    std::vector first{to("ann@example.test"), to("bob@example.test", "Bob")};
    auto r = send(first);
    // Two layers are checked: the call succeeded, and it returned a Collected value and not
    // nullopt. The error is read only on failure, when there is one.
    ASSERT_TRUE(r.has_value() && r->has_value()) << (r ? "" : r.error().debug_text());
    EXPECT_EQ((*r)->account_id.value(), local_);
    ASSERT_EQ((*r)->contact_ids.size(), 2u);
    EXPECT_TRUE(first[0].collected && first[1].collected);
    const auto book = count(
        "SELECT id FROM addressbooks WHERE remote_id='local-collected-contacts' AND "
        "name='Collected contacts' AND can_write=1");
    // Ids come back in the order of the recipients, so index 1 is Bob. The contact's remote_id is
    // its own row id as text.
    EXPECT_EQ(value<std::string>(fmt::format(
                  "SELECT display_name||' '||emails_json||' '||remote_id FROM contacts WHERE id={}",
                  (*r)->contact_ids[1])),
              fmt::format(R"(Bob [{{"label":"email","value":"bob@example.test"}}] {})",
                          (*r)->contact_ids[1]));

    // Again to Ann, now with her name; then without it: one contact, the name kept.
    std::vector second{to("ann@example.test", "Ann")};
    r = send(second);
    ASSERT_TRUE(r.has_value() && r->has_value());
    // Ann is known by now, so the call succeeds with no new ids and her second card is released by
    // send.
    EXPECT_TRUE((*r)->contact_ids.empty());
    EXPECT_FALSE(second[0].collected);
    std::vector third{to("ann@example.test")};
    ASSERT_TRUE(send(third).has_value());
    // The third send passed the address as the name, which must not replace "Ann". Three sends
    // give three uses.
    EXPECT_EQ(value<std::string>("SELECT name||':'||uses FROM recent_recipients WHERE "
                                 "email='ann@example.test'"),
              "Ann:3");
    EXPECT_EQ(count("SELECT count(*) FROM contacts"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM addressbooks WHERE remote_id='local-collected-contacts'"),
              1);
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM contacts WHERE addressbook_id={}", book)), 2);
}

TEST_F(Collected, AddressesKnownElsewhere) {
    const auto gmail = server_account(AccountKind::Gmail, "g@example.test");
    const auto card = blob("server card");
    sql(fmt::format("INSERT INTO addressbooks(id,account_id,name,remote_id) VALUES(40,{},'S','s')",
                    gmail));
    // The stored address differs from the recipient's in letter case and sits in a server
    // account's book; it must still count as known.
    sql(
        fmt::format("INSERT INTO contacts(addressbook_id,uid,vcard_blob_hash,emails_json) VALUES "
                    "(40,'c1',x'{}','[{{\"label\":\"home\",\"value\":\"Carl@Example.TEST\"}}]')",
                    hex_of(card)));
    // The UID is already in the collected book although the address was taken off it.
    std::vector first{to("dora@example.test")};
    ASSERT_TRUE(send(first).has_value());
    // With its address list emptied, the contact can no longer be found by address, so the UID
    // alone must prevent a second one.
    sql("UPDATE contacts SET emails_json='[]' WHERE uid='recipient-dora@example.test'");

    std::vector recipients{to("carl@example.test"), to("dora@example.test")};
    auto r = send(recipients);
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_TRUE((*r)->contact_ids.empty());
    EXPECT_FALSE(recipients[0].collected || recipients[1].collected);
    EXPECT_EQ(count("SELECT count(*) FROM contacts"), 2);
}

TEST_F(Collected, FailureRollsBackTheCollectionOnly) {
    const auto card = blob("broken card");
    // Text that is not JSON in emails_json makes the collection fail with an Sql error while the
    // contact row itself can still be inserted.
    sql(
        fmt::format("INSERT INTO contacts(addressbook_id,uid,vcard_blob_hash,emails_json) VALUES "
                    "({},'bad',x'{}','not json')",
                    local_book_, hex_of(card)));
    std::vector recipients{to("eve@example.test")};
    auto r = send(recipients, "INSERT INTO settings(key,value_json) VALUES('sent.marker','1')");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StoreErrorKind::Sql);
    EXPECT_FALSE(recipients[0].collected);
    // The caller's marker is committed, while the recipient count and the new contact are rolled
    // back; the one remaining contact is the broken one.
    EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key='sent.marker'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM recent_recipients"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM contacts"), 1);
}

// Built on StoreFixture, so there is no local account to file contacts under; this is why Sends
// takes its base as a parameter.
class CollectedWithoutLocal : public Sends<StoreFixture> {};

TEST_F(CollectedWithoutLocal, RecipientsAreOnlyCounted) {
    std::vector recipients{to("fay@example.test")};
    auto r = send(recipients);
    ASSERT_TRUE(r.has_value());
    // Having no place to collect is a success with nullopt, not an error, and the use is still
    // counted.
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(count("SELECT uses FROM recent_recipients WHERE email='fay@example.test'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM addressbooks"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM contacts"), 0);
}

}  // namespace
}  // namespace quillmere::store::testing
