// The provider object: construction, connection check, URL rules and the refusals that send
// nothing.

#include "graph_test_support.hpp"

namespace quillmere::graph::testing {
namespace {

using cp::ProviderError;

class ProviderTest : public GraphTest {
  protected:
    // Sets the three fields the connect test depends on: the address is compared with the
    // mailbox's own, and the display name comes back in the identity.
    support::AccountSettings settings(std::string email) {
        support::AccountSettings s;
        s.kind = model::AccountKind::MicrosoftGraph;
        s.email = std::move(email);
        s.display_name = "Ann";
        return s;
    }
};

TEST_F(ProviderTest, IdentityCapabilitiesAndViews) {
    // Without the third argument provider() builds through GraphProvider::create, so this one has
    // no full access.
    auto read_only = provider(std::make_shared<CountingTokens>(), "abc");
    // The identity is the user id behind a "graph:" prefix, so "abc" gives "graph:abc".
    EXPECT_EQ(rt_.block_on(read_only->mailbox_identity()).value(),
              std::optional<std::string>("graph:abc"));
    auto caps = rt_.block_on(read_only->capabilities());
    EXPECT_EQ(caps.max_message_size, std::optional<std::uint64_t>(104857600));
    EXPECT_FALSE(caps.calendar);
    EXPECT_TRUE(caps.mail && caps.oauth && caps.folder_hierarchy);
    EXPECT_FALSE(caps.move_within_account || caps.drafts_on_server || caps.scheduling);
    // A view that is not offered is a null pointer, so a caller has to test it before use. Without
    // full access, mail is the one view here that is present.
    EXPECT_EQ(read_only->as_calendar(), nullptr);
    EXPECT_EQ(read_only->as_contacts(), nullptr);
    EXPECT_EQ(read_only->as_tasks(), nullptr);
    EXPECT_EQ(read_only->as_extras(), nullptr);
    EXPECT_NE(read_only->as_mail(), nullptr);
    EXPECT_EQ(read_only->kind(), model::AccountKind::MicrosoftGraph);
    EXPECT_TRUE(read_only->supports_snapshot_reconciliation());

    // Same user with full access: the size limit drops from 104857600 (100 x 1024 x 1024) to
    // 3000000, while calendar, scheduling, moving and server drafts turn on.
    auto full = provider(std::make_shared<CountingTokens>(), "abc", true);
    auto full_caps = rt_.block_on(full->capabilities());
    EXPECT_EQ(full_caps.max_message_size, std::optional<std::uint64_t>(3000000));
    EXPECT_TRUE(full_caps.calendar && full_caps.scheduling && full_caps.move_within_account &&
                full_caps.drafts_on_server);
}

TEST_F(ProviderTest, ConstructionRefusesAnUnusableServiceRoot) {
    auto id = LocalId::from_row_id(1).value();
    // The first root does not parse at all. The second is a well-formed https URL, so parsing
    // alone is not enough to be accepted. The third is a URL without a host.
    for (std::string root : {"not a url", "https://graph.example/beta/", "mailto:a@b"}) {
        auto made = GraphProvider::create(
            rt_.executor(), id, "u", std::make_shared<CountingTokens>(), {.service_root = root});
        // ASSERT leaves the test here on an unexpected success, so error() below is read only from
        // a failed result.
        ASSERT_FALSE(made) << root;
        EXPECT_EQ(made.error(), lib::invalid_response_error()) << root;
    }
}

// connect() first reads the user and then lists mail folders. The request count shows where it
// stopped: a wrong user or address ends it after one request, a bad folder answer after two.
TEST_F(ProviderTest, ConnectChecksUserAddressAndMailAccess) {
    struct Case {
        std::string name;
        std::string scenario;
        std::string user;
        std::string email;
        std::optional<ProviderError> error;
        std::size_t requests;
    };
    const std::string me = R"("me": {"id": "u-1", "mail": "ann@contoso.example"})";
    const std::vector<Case> cases = {
        {"mixed case address", "{" + me + "}", "u-1", "Ann@Contoso.EXAMPLE", std::nullopt, 2},
        {"empty mailbox", "{" + me + R"(, "folders": []})", "u-1", "ann@contoso.example",
         std::nullopt, 2},
        {"another user", "{" + me + "}", "U-1", "ann@contoso.example",
         ProviderError::auth(cp::AuthKind::PermissionDenied), 1},
        {"another address", "{" + me + "}", "u-1", "bob@contoso.example",
         ProviderError::auth(cp::AuthKind::PermissionDenied), 1},
        {"value an object",
         "{" + me + R"(, "script": [{"path": "/v1.0/me/mailFolders", "json": {"value": {}}}]})",
         "u-1", "ann@contoso.example", lib::invalid_response_error(), 2},
        {"bare array", "{" + me + R"(, "script": [{"path": "/v1.0/me/mailFolders", "json": []}]})",
         "u-1", "ann@contoso.example", lib::invalid_response_error(), 2},
        {"no mail permission",
         "{" + me + R"(, "script": [{"path": "/v1.0/me/mailFolders", "status": 403}]})", "u-1",
         "ann@contoso.example",
         ProviderError::refused("Microsoft Graph rejected the request (HTTP 403)"), 2},
    };
    for (const auto& c : cases) {
        // Loading a scenario also empties the request log, which the count per case relies on.
        fixture_->scenario(rt_, c.scenario);
        auto p = provider(std::make_shared<CountingTokens>(), c.user);
        auto info = rt_.block_on(p->connect(support::Credentials{}, settings(c.email)));
        EXPECT_EQ(info.has_value(), !c.error) << c.name;
        // Both sides are tested because the check above does not stop the loop: an unexpected
        // success has no error() to read.
        if (c.error && !info) {
            EXPECT_EQ(info.error(), *c.error) << c.name;
        }
        if (info) {
            EXPECT_EQ(info->capabilities, p->capability_set());
            ASSERT_EQ(info->identities.size(), 1u);
            // The identity carries the address as the service spells it, not as the settings do;
            // the mixed case row shows the difference.
            EXPECT_EQ(info->identities[0].email, "ann@contoso.example") << c.name;
            EXPECT_EQ(info->identities[0].name, "Ann");
            EXPECT_TRUE(info->identities[0].is_default);
        }
        auto log = fixture_->log(rt_);
        EXPECT_EQ(log.size(), c.requests) << c.name;
        // Cases that stop after the first request have no second entry to look at. The second
        // request asks for one folder and only its id, with "$" sent as %24.
        if (log.size() == 2) {
            EXPECT_EQ(log[1]["target"], "/v1.0/me/mailFolders?%24top=1&%24select=id") << c.name;
        }
    }
}

TEST_F(ProviderTest, EndpointSegments) {
    auto p = provider(std::make_shared<CountingTokens>());
    // Gives the path after the fixture's origin, whose port may differ between runs, or nullopt
    // when the segments are refused.
    auto href = [&](std::vector<std::string_view> segments) -> std::optional<std::string> {
        auto url = lib::endpoint_url(*p, segments);
        if (!url)
            return std::nullopt;
        return url->href().substr(fixture_->origin().size());
    };
    EXPECT_EQ(href({"me", "mailFolders", "inbox"}), "/v1.0/me/mailFolders/inbox");
    // An unencoded slash would split the id into two path segments and address something else.
    EXPECT_EQ(href({"me", "messages", "a/b"}), "/v1.0/me/messages/a%2Fb");
    // Characters that may stand in a path segment, such as "=", "-" and "_", stay as they are, so
    // the id is sent unchanged.
    EXPECT_EQ(href({"me", "messages", "AA-b_c=="}), "/v1.0/me/messages/AA-b_c==");
    EXPECT_EQ(href({"me", "messages", "it's"}), "/v1.0/me/messages/it's");
    // Here % becomes %25, ? becomes %3F, # becomes %23 and the space %20. Left alone, ? would
    // start the query and # the fragment, cutting the id short.
    EXPECT_EQ(href({"me", "messages", "50%?#x y"}), "/v1.0/me/messages/50%25%3F%23x%20y");
    EXPECT_EQ(href({"me", "messages", "a.b"}), "/v1.0/me/messages/a.b");
    EXPECT_EQ(href({"me", "messages", "..."}), "/v1.0/me/messages/...");
    // URL parsing takes one or two dots, also when spelled %2e, as steps in the path:
    // "messages/.." would resolve to /v1.0/me/. Such segments are refused rather than encoded,
    // while "..." above is an ordinary name.
    for (std::string_view dots : {".", "..", "%2e", "%2E%2e", ".%2E"}) {
        EXPECT_EQ(href({"me", "messages", dots}), std::nullopt) << dots;
    }
}

TEST_F(ProviderTest, ContinuationLinks) {
    auto p = provider(std::make_shared<CountingTokens>());
    const std::string o = fixture_->origin();
    struct Case {
        std::string link;
        bool accepted;
    };
    // Fills the link to exactly 32768 characters, the longest accepted; the case with one more "a"
    // has 32769 and is refused.
    const std::string long_tail(32768 - (o + "/v1.0/me?x=").size(), 'a');
    // An accepted link is absolute, on the provider's own origin, and has neither user information
    // nor a fragment. The same port over http is another origin. Quoted ids and the lower-case
    // "mailfolders" are accepted as the service may write them.
    const std::vector<Case> cases = {
        {o + "/v1.0/me/mailFolders/AAMk/messages?%24skip=10", true},
        {o + "/v1.0/me/mailFolders('it''s')/messages?%24skip=10", true},
        {o + "/v1.0/me/mailfolders/AAMk/messages/delta?%24deltatoken=abc", true},
        {o + "/v1.0/me?x=" + long_tail, true},
        {o + "/v1.0/me?x=" + long_tail + "a", false},
        {"https://elsewhere.example/v1.0/me/messages?%24skip=10", false},
        {"http://127.0.0.1" + o.substr(o.rfind(':')) + "/v1.0/me", false},
        {o + "/v1.0/me/messages#part", false},
        {"https://user:pw@" + o.substr(std::string("https://").size()) + "/v1.0/me", false},
        {"/v1.0/me/messages", false},
    };
    for (const auto& c : cases) {
        auto checked = lib::check_continuation(*p, c.link);
        // The link is cut to 120 characters because the longest cases would flood the failure
        // message.
        EXPECT_EQ(checked.has_value(), c.accepted) << c.link.substr(0, 120);
        if (!checked) {
            EXPECT_EQ(checked.error(), lib::invalid_response_error());
        }
    }
}

TEST_F(ProviderTest, StringMembers) {
    contracts::json::Value value = {{"id", "x"}, {"empty", ""}, {"number", 1}};
    EXPECT_EQ(lib::json_str_field(value, "id").value(), "x");
    // An empty string counts as absent, and a number is not turned into text; the three give the
    // same error.
    for (std::string_view name : {"empty", "number", "missing"}) {
        EXPECT_EQ(lib::json_str_field(value, name).error(), lib::invalid_response_error()) << name;
    }
    // Looking up a member in an array is an ordinary failure too, so callers need not check the
    // shape first.
    EXPECT_FALSE(lib::json_str_field(contracts::json::Value::array(), "id"));
}

TEST_F(ProviderTest, RefusalsSendNothing) {
    fixture_->scenario(rt_, "{}");
    auto tokens = std::make_shared<CountingTokens>();
    for (bool full : {false, true}) {
        auto p = provider(tokens, DefaultUser(), full);
        // The same account as provider() uses, so a refusal cannot come from the references
        // belonging to another account.
        auto account = LocalId::from_row_id(7).value();
        RemoteRef folder{account, "AAMk-folder", std::nullopt};
        RemoteRef message{account, "AAMk-message", std::nullopt};
        const ProviderError refused = ProviderError::unsupported(kReadOnlySource);
        // Generic because the calls return different value types. A failed ASSERT leaves only this
        // lambda, so the calls after it are still checked.
        auto expect_refused = [&](auto result, const char* what) {
            ASSERT_FALSE(result) << what;
            EXPECT_EQ(result.error(), refused) << what;
        };
        expect_refused(rt_.block_on(p->create_folder(std::nullopt, "New")), "create_folder");
        expect_refused(rt_.block_on(p->rename_folder(folder, "New")), "rename_folder");
        expect_refused(rt_.block_on(p->delete_folder(folder)), "delete_folder");
        expect_refused(rt_.block_on(p->watch({})), "watch");
        expect_refused(rt_.block_on(p->set_keywords({message}, {})), "set_keywords");
        expect_refused(rt_.block_on(p->copy_messages({message}, folder)), "copy_messages");
        expect_refused(rt_.block_on(p->search(cp::SearchRequest{folder, "x"})), "search");
        expect_refused(rt_.block_on(p->fetch_partial(message, "1")), "fetch_partial");
        expect_refused(rt_.block_on(p->import_message(folder, {})), "import_message");
        if (full)
            continue;
        // The changes of a full-access provider have tests of their own.
        expect_refused(rt_.block_on(p->set_flags({message}, {})), "set_flags");
        expect_refused(rt_.block_on(p->move_messages({message}, folder)), "move_messages");
        expect_refused(rt_.block_on(p->delete_messages({message})), "delete_messages");
        expect_refused(rt_.block_on(p->save_draft(folder, {}, std::nullopt)), "save_draft");
        expect_refused(rt_.block_on(p->send({}, {}, true)), "send");
    }
    // The scenario is loaded once, before the loop, so this zero covers both the read-only and the
    // full-access pass.
    EXPECT_EQ(fixture_->requests(rt_), 0u);
    // Both providers share the token source, and neither handed a token back.
    EXPECT_TRUE(tokens->discarded().empty());
}

}  // namespace
}  // namespace quillmere::graph::testing
