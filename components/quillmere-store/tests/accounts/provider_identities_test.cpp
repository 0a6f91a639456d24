/*
 * Exercises how Google and Microsoft sign-ins are tied to stored accounts. A bind call without an
 * account id adds an account, one with an id reconnects that account, and lookups by id then show
 * what was saved. The providers differ in what makes a duplicate: Google goes by address,
 * Microsoft by user and client together. The Google tests also cover the key and value state kept
 * per account and how long an identity lives.
 */
#include "quillmere/store/accounts/provider_identities.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace quillmere::store::testing {
namespace {

using accounts::GoogleIdentity;
using accounts::MicrosoftIdentity;

class ProviderIdentities : public StoreFixture {};

TEST_F(ProviderIdentities, GoogleFirstSignInAndReconnect) {
    const auto gmail = settings_of(AccountKind::Gmail, "Person@Example.test");
    // Google accepts an empty client id on first sign-in, while an empty subject is refused.
    auto bound =
        accounts::bind_google_account(store(), gmail, "sub-1", "", std::nullopt, std::nullopt);
    ASSERT_TRUE(bound.has_value()) << bound.error().debug_text();
    const auto id = bound->id.value();
    EXPECT_EQ(bound->kind, AccountKind::Gmail);
    EXPECT_EQ(bound->credential_ref, std::nullopt);
    // The lookup wraps an optional in a result, hence two dereferences: the outer one for success,
    // the inner one for an identity being there.
    EXPECT_EQ(**accounts::google_identity(store(), id),
              (GoogleIdentity{"sub-1", "Person@Example.test", ""}));

    // Subject sub-2 is new, so the clash comes from the address, which is compared without regard
    // to letter case.
    auto dup = accounts::bind_google_account(store(),
                                             settings_of(AccountKind::Gmail, "person@example.TEST"),
                                             "sub-2", "c", std::nullopt, std::nullopt);
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().kind(), StoreErrorKind::Conflict);
    EXPECT_EQ(error_text(dup.error()),
              "This Google account is already added. Sign in to the existing account.");
    // The same address on another kind does not count.
    create(settings_of(AccountKind::Imap, "other@example.test"));
    EXPECT_TRUE(accounts::bind_google_account(store(),
                                              settings_of(AccountKind::Gmail, "other@example.test"),
                                              "s", "c", std::nullopt, std::nullopt)
                    .has_value());

    // Passing the account id makes this a reconnect. The account keeps its id while the subject
    // goes from sub-1 to sub-9 and the empty client id becomes client-9.
    auto again =
        accounts::bind_google_account(store(), gmail, "sub-9", "client-9", id, std::nullopt);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->id.value(), id);
    EXPECT_EQ(**accounts::google_identity(store(), id),
              (GoogleIdentity{"sub-9", "Person@Example.test", "client-9"}));
    // A reconnect must bring the account's own address; a matching subject is not enough.
    auto changed =
        accounts::bind_google_account(store(), settings_of(AccountKind::Gmail, "new@example.test"),
                                      "sub-9", "c", id, std::nullopt);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(error_text(changed.error()), "Google account was changed or removed");
    // Even a default ProfileChoice is refused once an account id is given.
    auto with_profile = accounts::bind_google_account(store(), gmail, "sub-9", "c", id,
                                                      configuration::ProfileChoice{});
    EXPECT_EQ(error_text(with_profile.error()),
              "Profile selection is only available when adding an account");
}

TEST_F(ProviderIdentities, GoogleRefusalsBeforeAnyWork) {
    const auto gmail = settings_of(AccountKind::Gmail, "g@example.test");
    const std::string long_subject(257, 's');
    struct Case {
        AccountSettings settings;
        std::string subject;
        std::string client;
    };
    // One fault per case: an empty subject, a subject one byte over 256, a client id one byte over
    // 1024, and a kind other than Gmail.
    const Case cases[] = {
        {gmail, "", "c"},
        {gmail, long_subject, "c"},
        {gmail, "s", std::string(1025, 'c')},
        {settings_of(AccountKind::Imap, "g@example.test"), "s", "c"},
    };
    for (const auto& c : cases) {
        auto r = accounts::bind_google_account(store(), c.settings, c.subject, c.client,
                                               std::nullopt, std::nullopt);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), StoreErrorKind::Invalid);
        EXPECT_EQ(error_text(r.error()), "Invalid Google account identity");
    }
    EXPECT_EQ(count("SELECT count(*) FROM accounts"), 0);
    // Exactly 256 and 1024 bytes pass, so both limits are inclusive.
    EXPECT_TRUE(accounts::bind_google_account(store(), gmail, std::string(256, 's'),
                                              std::string(1024, 'c'), std::nullopt, std::nullopt)
                    .has_value());
}

TEST_F(ProviderIdentities, IdentityOutlivesTheAccountRowUntilForgotten) {
    auto bound =
        accounts::bind_google_account(store(), settings_of(AccountKind::Gmail, "g@example.test"),
                                      "s", "c", std::nullopt, std::nullopt);
    const auto id = bound->id.value();
    // Deleting the account's rows leaves its Google identity readable, so a full removal needs the
    // separate forget call.
    ASSERT_TRUE(accounts::delete_account_rows(store(), id).has_value());
    EXPECT_TRUE(accounts::google_identity(store(), id)->has_value());
    ASSERT_TRUE(accounts::forget_google_identity(store(), id).has_value());
    EXPECT_FALSE(accounts::google_identity(store(), id)->has_value());
}

TEST_F(ProviderIdentities, GoogleState) {
    const auto id = create(settings_of(AccountKind::Gmail, "g@example.test"));
    // With the last argument true the value is written only if the key is absent: the second put
    // returns false and 1 stays. With false it overwrites, giving 3.
    EXPECT_TRUE(*accounts::put_google_state(store(), id, "k", lib::JsonValue(1), true));
    EXPECT_FALSE(*accounts::put_google_state(store(), id, "k", lib::JsonValue(2), true));
    EXPECT_EQ(**accounts::google_state_value(store(), id, "k"), lib::JsonValue(1));
    EXPECT_TRUE(*accounts::put_google_state(store(), id, "k", lib::JsonValue(3), false));
    EXPECT_EQ(**accounts::google_state_value(store(), id, "k"), lib::JsonValue(3));
    EXPECT_FALSE(accounts::google_state_value(store(), id, "other")->has_value());

    // The limit applies to the serialised JSON, quotes included, so this string lands exactly on
    // kMaxStateValueBytes and one more x goes over.
    const std::string exact(accounts::kMaxStateValueBytes - 2, 'x');  // plus two quotes
    EXPECT_TRUE(
        accounts::put_google_state(store(), id, "big", lib::JsonValue(exact), false).has_value());
    auto over = accounts::put_google_state(store(), id, "big", lib::JsonValue(exact + "x"), false);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(error_text(over.error()), "Google state exceeds storage limits");
    // The key has a limit of its own, and breaking it gives the same error text as an oversized
    // value.
    EXPECT_EQ(error_text(accounts::put_google_state(store(), id, std::string(8193, 'k'),
                                                    lib::JsonValue(1), false)
                             .error()),
              "Google state exceeds storage limits");
    // An unknown account comes back as a Sql error, not as a limit or NotFound error.
    EXPECT_EQ(
        accounts::put_google_state(store(), id + 50, "k", lib::JsonValue(1), false).error().kind(),
        StoreErrorKind::Sql);
}

TEST_F(ProviderIdentities, Microsoft) {
    const auto graph = settings_of(AccountKind::MicrosoftGraph, "m@example.test");
    auto bound = accounts::bind_microsoft_account(store(), graph, "user", "client",
                                                  std::string("grant-ref"), std::nullopt);
    ASSERT_TRUE(bound.has_value()) << bound.error().debug_text();
    const auto id = bound->id.value();
    EXPECT_EQ(bound->credential_ref, "grant-ref");
    EXPECT_EQ(**accounts::microsoft_identity(store(), id), (MicrosoftIdentity{"user", "client"}));

    auto dup = accounts::bind_microsoft_account(store(), graph, "user", "client", std::nullopt,
                                                std::nullopt);
    EXPECT_EQ(error_text(dup.error()),
              "This Microsoft account is already added. Reconnect the saved account.");
    // The same address and user under another client make a separate account, whereas for Google
    // the address alone clashes.
    auto other_client = accounts::bind_microsoft_account(store(), graph, "user", "client-2",
                                                         std::nullopt, std::nullopt);
    ASSERT_TRUE(other_client.has_value());
    EXPECT_NE(other_client->id.value(), id);

    EXPECT_TRUE(accounts::bind_microsoft_account(store(), graph, "user", "client", std::nullopt, id)
                    .has_value());
    // A Microsoft reconnect refuses a changed user, while a Google one takes a new subject.
    auto changed =
        accounts::bind_microsoft_account(store(), graph, "user-2", "client", std::nullopt, id);
    EXPECT_EQ(error_text(changed.error()), "Microsoft account identity changed");

    // Each pair breaks one bound: empty or 129 characters, for the user and then for the client.
    // The first element names std::pair so that the list's type can be deduced; the bare braces
    // after it convert to that type.
    for (auto [user, client] : {std::pair{std::string(), std::string("c")},
                                {std::string(129, 'u'), std::string("c")},
                                {std::string("u"), std::string()},
                                {std::string("u"), std::string(129, 'c')}}) {
        auto r = accounts::bind_microsoft_account(store(), graph, user, client, std::nullopt,
                                                  std::nullopt);
        EXPECT_EQ(error_text(r.error()), "Invalid Microsoft identity");
    }
    // A wrong account kind gives the same message as a malformed user or client.
    auto wrong_kind =
        accounts::bind_microsoft_account(store(), settings_of(AccountKind::Gmail, "x@example.test"),
                                         "u", "c", std::nullopt, std::nullopt);
    EXPECT_EQ(error_text(wrong_kind.error()), "Invalid Microsoft identity");
}

}  // namespace
}  // namespace quillmere::store::testing
