/*
 * Checks how an account kind becomes a provider and how open_provider turns a stored account into
 * a connected one. Building is tried directly and through the default factory, and both must agree
 * for each kind in kAccountKinds. The opening tests place accounts in the store and keychain, set
 * the server's answer on factory_, then look at the returned handle, the recorded calls and the
 * status written back to the store. One of them later swaps in the default factory, so that
 * refusals from the providers' own connect are seen as well.
 */
#include "quillmere/core/accounts/provider_factory.hpp"

#include <gtest/gtest.h>

#include "quillmere/contracts/provider/provider_error.hpp"
#include "quillmere/runtime/timeout.hpp"
#include "support/core_fixture.hpp"

namespace quillmere::core::testing {
namespace {

using namespace std::chrono_literals;
using contracts::provider::ProviderError;

const CoreError kNotImplemented = error_of(
    ErrorCode::Unsupported, "Not supported: This account provider is not implemented yet", false);

TEST(BuildProvider, KindsWithoutAProviderAreRefused) {
    // The largest signed 64-bit value. build_provider receives no store, so the id need not belong
    // to a stored account.
    const LocalId unsaved = LocalId::parse("9223372036854775807").value();
    auto factory = accounts::default_provider_factory();
    for (AccountKind kind : contracts::model::kAccountKinds) {
        // The settings are left at their defaults on purpose: building must succeed without them,
        // and missing fields are reported later by connect.
        auto settings = std::make_shared<const AccountSettings>();
        auto direct = accounts::build_provider(unsaved, settings, kind);
        auto through = factory->build_provider(unsaved, settings, kind);
        // A kind that gains a mail provider has to be added here; until then it falls through to
        // the refusal at the end of the loop and fails there.
        if (kind == AccountKind::Tarvexo || kind == AccountKind::Imap ||
            kind == AccountKind::Pop3 || kind == AccountKind::ExchangeEws) {
            ASSERT_TRUE(direct);
            ASSERT_TRUE(through);
            EXPECT_EQ((*direct)->kind(), kind);
            EXPECT_EQ((*through)->kind(), kind);
            EXPECT_NE((*direct)->as_mail(), nullptr);
            continue;
        }
        if (kind == AccountKind::CalDav) {
            // Calendars only: no tasks view, so VTODOs of a CalDAV server never migrate.
            ASSERT_TRUE(direct);
            ASSERT_TRUE(through);
            EXPECT_EQ((*through)->kind(), kind);
            EXPECT_NE((*direct)->as_calendar(), nullptr);
            EXPECT_EQ((*direct)->as_mail(), nullptr);
            EXPECT_EQ((*direct)->as_tasks(), nullptr);
            EXPECT_EQ((*direct)->as_contacts(), nullptr);
            continue;
        }
        // Reached by each kind named in neither branch above, Gmail among them. The same error
        // must come from the direct call and from the factory.
        ASSERT_FALSE(direct) << static_cast<int>(kind);
        EXPECT_EQ(direct.error(), kNotImplemented);
        ASSERT_FALSE(through);
        EXPECT_EQ(through.error(), kNotImplemented);
    }
}

class OpenProviderTest : public StartedCoreFixture {
  protected:
    // Takes only the id: settings, password and factory are all found through the core.
    std::expected<contracts::provider::ProviderHandle, CoreError> open(LocalId id) {
        return runtime_.block_on(accounts::open_provider(*core_, id));
    }
};

TEST_F(OpenProviderTest, ConnectsWithTheStoredSignInAndRecordsTheConnection) {
    const LocalId id =
        add_password_account(core_->store, *keychain_, AccountKind::Imap, "alice@example.org");
    // Filled with values that differ from a default ConnectionInfo, so the comparisons at the end
    // show that the server's answer was saved.
    ConnectionInfo info;
    info.capabilities.mail = true;
    info.capabilities.server_search = true;
    info.identities.push_back({.name = "Alice", .email = "alice@example.org"});
    factory_->answer = info;

    auto opened = open(id);
    ASSERT_TRUE(opened) << opened.error().message;
    auto provider = factory_->last();
    ASSERT_NE(provider, nullptr);
    // The caller gets the very object the factory built, not a second provider for the same
    // account.
    EXPECT_EQ(opened->get(), provider.get());

    const auto calls = factory_->calls();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].account_id, id);
    EXPECT_EQ(calls[0].kind, AccountKind::Imap);
    auto stored = store::accounts::account_settings(core_->store, id.value());
    ASSERT_TRUE(stored);
    // Compared with a fresh read from the store, so the factory and the provider must both have
    // received the stored settings unchanged.
    EXPECT_EQ(calls[0].settings, *stored);
    EXPECT_EQ(provider->settings(), *stored);

    auto credentials = provider->credentials();
    ASSERT_TRUE(credentials);
    ASSERT_NE(credentials->as_password(), nullptr);
    // The helper stores the address as the user name and "s3cret-pass" as the password; both must
    // arrive here by way of the keychain.
    EXPECT_EQ(credentials->as_password()->username, "alice@example.org");
    EXPECT_EQ(credentials->as_password()->password, "s3cret-pass");

    auto listed = store::accounts::list_accounts(core_->store);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->front().id, id);
    // open returns just a handle, so status, capabilities and identities are read back from the
    // store to show that connecting recorded them.
    EXPECT_EQ(listed->front().status, contracts::model::AccountStatus::connected());
    EXPECT_EQ(listed->front().capabilities, info.capabilities);
    ASSERT_EQ(listed->front().identities.size(), 1U);
    EXPECT_EQ(listed->front().identities[0].email, "alice@example.org");
}

TEST_F(OpenProviderTest, FailuresReachTheCallerAsCoreErrors) {
    const LocalId with_password =
        add_password_account(core_->store, *keychain_, AccountKind::Imap, "alice@example.org");
    // Created without a credential reference, so the opening has no password to look up and must
    // fail before connecting.
    AccountSettings bare;
    bare.kind = AccountKind::Pop3;
    bare.email = "bob@example.org";
    auto no_password = store::accounts::create_account(core_->store, bare, std::nullopt);
    ASSERT_TRUE(no_password);
    AccountSettings gmail;
    gmail.kind = AccountKind::Gmail;
    gmail.email = "carol@example.org";
    auto google = store::accounts::create_account(core_->store, gmail, std::nullopt);
    ASSERT_TRUE(google);
    AccountSettings graph;
    graph.kind = AccountKind::MicrosoftGraph;
    graph.email = "dan@example.org";
    auto microsoft = store::accounts::create_account(core_->store, graph, std::nullopt);
    ASSERT_TRUE(microsoft);

    struct Case {
        const char* name;
        LocalId account;
        contracts::provider::ProviderResult<ConnectionInfo> answer;
        CoreError expected;
    };
    // Four cases carry a successful answer and still fail, so their errors come from steps before
    // the connect. The two cases using with_password get past those steps and fail with the
    // server's answer. A missing password gives Auth, whereas the Microsoft account gives
    // AuthRequired.
    const Case cases[] = {
        {"no stored password", no_password->id, ConnectionInfo{},
         error_of(ErrorCode::Auth, "Sign in required", false)},
        {"connect fails", with_password, std::unexpected(ProviderError::network("refused")),
         error_of(ErrorCode::Network, "Network unavailable: refused", true)},
        {"password refused by the server", with_password,
         std::unexpected(ProviderError::auth(contracts::provider::AuthKind::SignInRequired)),
         error_of(ErrorCode::Auth, "Sign in required", false)},
        {"account not stored", LocalId::parse("999").value(), ConnectionInfo{},
         error_of(ErrorCode::NotFound, "Item not found", false)},
        {"Gmail in a build without a Google registration", google->id, ConnectionInfo{},
         error_of(ErrorCode::Unsupported,
                  "Not supported: This build has no Google desktop registration", false)},
        {"Microsoft 365 account without its sign-in", microsoft->id, ConnectionInfo{},
         error_of(ErrorCode::AuthRequired,
                  "Sign in to Microsoft again. Your saved data is preserved.", false)},
    };
    for (const Case& c : cases) {
        // Set anew in each round because an answer outlasts the opening it was meant for.
        factory_->answer = c.answer;
        auto opened = open(c.account);
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error(), c.expected) << c.name;
    }
    EXPECT_EQ(factory_->calls().size(), 2U) << "only the two connects reached the factory";

    // The program's own factory builds the IMAP provider, whose connect refuses settings
    // without an SMTP server, and refuses a kind it has no provider for before any connect.
    core_->scheduler = scheduler::new_sync_scheduler(accounts::default_provider_factory(), {});
    // Replacing the scheduler takes factory_ out of the path. Its last answer was a success, yet
    // this opening fails inside the real provider.
    auto refused = open(with_password);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::Protocol);
    // Only a part of the message is compared, together with the code, so the wording around it may
    // change.
    EXPECT_NE(refused.error().message.find("Missing SMTP server"), std::string::npos)
        << refused.error().message;
    const LocalId exchange = add_password_account(core_->store, *keychain_,
                                                  AccountKind::ExchangeEws, "erin@example.org");
    // Built now, and refused by its own connect: the stored settings name no EWS URL.
    auto unopened = open(exchange);
    ASSERT_FALSE(unopened);
    EXPECT_EQ(unopened.error().code, ErrorCode::Protocol);
    EXPECT_NE(unopened.error().message.find("EWS server URL is missing"), std::string::npos)
        << unopened.error().message;
    // Unlike the Gmail account above, this one has a stored password. Only the code is compared
    // here.
    const LocalId gmail_account =
        add_password_account(core_->store, *keychain_, AccountKind::Gmail, "gail@example.org");
    auto unbuilt = open(gmail_account);
    ASSERT_FALSE(unbuilt);
    EXPECT_EQ(unbuilt.error().code, ErrorCode::Unsupported) << unbuilt.error().message;
}

TEST_F(OpenProviderTest, ARefusedSignInIsTheStatusUntilTheAccountConnects) {
    using contracts::model::AccountStatus;
    const LocalId id =
        add_password_account(core_->store, *keychain_, AccountKind::Imap, "alice@example.org");
    AccountSettings bare;
    bare.kind = AccountKind::Pop3;
    bare.email = "bob@example.org";
    auto lost = store::accounts::create_account(core_->store, bare, std::nullopt);
    ASSERT_TRUE(lost);
    // Reads the list afresh at each call. An account that is missing yields an error status that
    // no step expects, so it shows up as a mismatch.
    const auto status_of = [&](LocalId account) {
        auto listed = store::accounts::list_accounts(core_->store);
        EXPECT_TRUE(listed);
        for (const auto& a : *listed)
            if (a.id == account)
                return a.status;
        return AccountStatus::error("not listed");
    };
    struct Step {
        const char* name;
        LocalId account;
        contracts::provider::ProviderResult<ConnectionInfo> answer;
        AccountStatus after;
    };
    // The order matters, as each step starts from the status the one before it left. "unreachable"
    // expects auth_required only because the refused password set it, and "connected again" shows
    // that a successful connect clears it. The last step gets a successful answer but fails for
    // want of a password, which counts as needing a sign-in too.
    const Step steps[] = {
        {"connected", id, ConnectionInfo{}, AccountStatus::connected()},
        {"password refused", id,
         std::unexpected(ProviderError::auth(contracts::provider::AuthKind::SignInRequired)),
         AccountStatus::auth_required()},
        // A server out of reach says nothing about the sign-in.
        {"unreachable", id, std::unexpected(ProviderError::network("refused")),
         AccountStatus::auth_required()},
        {"connected again", id, ConnectionInfo{}, AccountStatus::connected()},
        {"keychain entry lost", lost->id, ConnectionInfo{}, AccountStatus::auth_required()},
    };
    for (const Step& step : steps) {
        factory_->answer = step.answer;
        (void)open(step.account);
        // The result of the opening is discarded, since the stored status is what is under test.
        EXPECT_EQ(status_of(step.account), step.after) << step.name;
    }
}

TEST_F(OpenProviderTest, AbandonedOpeningLeavesTheAccountUsable) {
    const LocalId id =
        add_password_account(core_->store, *keychain_, AccountKind::Imap, "alice@example.org");
    // Ten seconds against a timeout of 100 ms, so the opening is dropped while its connect is
    // still waiting.
    factory_->delay = 10s;
    auto abandoned =
        runtime_.block_on(runtime::with_timeout(accounts::open_provider(*core_, id), 100ms));
    EXPECT_FALSE(abandoned) << "the opening was still connecting";

    // Without this reset the second opening, which has no timeout around it, would wait the full
    // ten seconds. It must succeed, so the abandoned one may not leave the account blocked.
    factory_->delay = 0ms;
    auto opened = open(id);
    ASSERT_TRUE(opened) << opened.error().message;
}

}  // namespace
}  // namespace quillmere::core::testing
