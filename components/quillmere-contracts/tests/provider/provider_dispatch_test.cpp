/*
 * Runs every provider double through the shared provider interfaces and checks whether its own
 * body or the interface's default answers. A table of profiles states what each double offers; the
 * dispatch tests loop over it, run one operation at a time and compare both the result and the
 * double's call log. Later tests look closely at single defaults, at tasks that are dropped or
 * time out, and at state shared between views. The log accumulates on the provider object, so it
 * must be cleared between operations that are compared separately.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "provider_doubles.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/runtime/timeout.hpp"

namespace quillmere::contracts::provider::testing {
namespace {

using namespace std::chrono_literals;
using model::AccountKind;

// The expected behaviour of one double. The tests take their branches from this data, so a double
// that gains an operation or a view needs its row changed too.
struct Profile {
    std::string name;
    // Builds a new object on each call, so no log or setting carries over from one test to the
    // next.
    std::function<std::shared_ptr<DoubleBase>()> make;
    AccountKind kind;
    // Views offered: M mail, C calendar, K contacts, T tasks, E extras.
    std::string views;
    // Default-able operations the type implements itself.
    std::set<std::string> own;
    // Expected answer of supports_snapshot_reconciliation, compared when the object has a mail
    // view.
    bool snapshot;
    // Whether transfer_counter must hold a value.
    bool counter;
};

// Used by the table and by ViewsShareTheProvidersState, so both start from the same set-up.
std::shared_ptr<DoubleBase> make_ews() {
    auto ews = std::make_shared<EwsDouble>();
    ews->session_bytes = 512;
    return ews;
}

// The dispatch table of the eight provider types (nine objects: Graph in both modes).
const std::vector<Profile>& profiles() {
    // Built once on the first call and kept until the program ends, so the returned reference
    // stays valid. The two Graph rows list the same own operations and differ in their views: the
    // writable one adds the calendar.
    static const std::vector<Profile> table = {
        {"Imap",
         [] { return std::make_shared<ImapDouble>(); },
         AccountKind::Imap,
         "M",
         {"validate_settings", "prepare_folder_deletion", "prepare_folder_rename",
          "folder_relocation_receipt", "delete_folder_permanently", "empty_trash_recursively",
          "migration_inventory", "bounded_sync"},
         true,
         false},
        {"Pop3",
         [] { return std::make_shared<Pop3Double>(); },
         AccountKind::Pop3,
         "M",
         {"validate_settings", "mailbox_identity", "migration_inventory", "bounded_sync"},
         false,
         false},
        {"Gmail",
         [] { return std::make_shared<GmailDouble>(); },
         AccountKind::Gmail,
         "MCKT",
         {"empty_trash_recursively", "migration_inventory", "recent_inbox_preview", "bounded_sync",
          "reconcile_messages", "move_messages_from", "discard_drafts",
          "delete_messages_permanently"},
         false,
         true},
        {"Local",
         [] { return std::make_shared<LocalDouble>(); },
         AccountKind::Local,
         "MCK",
         {},
         true,
         false},
        {"Ews",
         make_ews,
         AccountKind::ExchangeEws,
         "MCKTE",
         {"server_host", "delete_folder_permanently", "empty_trash_recursively",
          "migration_inventory", "recent_inbox_preview", "bounded_sync"},
         true,
         true},
        {"GraphReadWrite",
         [] { return std::make_shared<GraphDouble>(true); },
         AccountKind::MicrosoftGraph,
         "MC",
         {"mailbox_identity", "migration_inventory", "reconcile_messages", "discard_drafts",
          "delete_messages_permanently"},
         true,
         false},
        {"GraphReadOnly",
         [] { return std::make_shared<GraphDouble>(false); },
         AccountKind::MicrosoftGraph,
         "M",
         {"mailbox_identity", "migration_inventory", "reconcile_messages", "discard_drafts",
          "delete_messages_permanently"},
         true,
         false},
        {"Jmap",
         [] { return std::make_shared<JmapDouble>(); },
         AccountKind::Tarvexo,
         "MCKT",
         {"server_host", "mailbox_identity", "migration_inventory", "bounded_sync",
          "fetch_flags_and_headers", "update_event_checked"},
         true,
         false},
        {"CalDav",
         [] { return std::make_shared<CalDavDouble>(); },
         AccountKind::CalDav,
         "C",
         {},
         true,
         false},
    };
    return table;
}

// The account-level identity of a view: the object it belongs to.
template <class View>
const void* object_of(View* view) {
    // A dynamic_cast to a void pointer gives the start of the complete object. Views reached
    // through different base classes may have different addresses, yet they compare equal here
    // when they belong to the same provider.
    return view ? dynamic_cast<const void*>(view) : nullptr;
}

TEST(ProviderDispatch, KindsViewsAndConstants) {
    for (const Profile& p : profiles()) {
        SCOPED_TRACE(p.name);
        // Both pointers share one object: the handle is questioned as a caller would do it, and
        // the concrete pointer gives access to the call log.
        const std::shared_ptr<DoubleBase> concrete = p.make();
        const ProviderHandle handle = concrete;
        EXPECT_EQ(handle->kind(), p.kind);
        const void* self = dynamic_cast<const void*>(handle.get());
        const std::pair<char, const void*> views[] = {
            {'M', object_of(handle->as_mail())},     {'C', object_of(handle->as_calendar())},
            {'K', object_of(handle->as_contacts())}, {'T', object_of(handle->as_tasks())},
            {'E', object_of(handle->as_extras())},
        };
        for (const auto& [letter, object] : views) {
            // Checked in both directions: a listed letter needs a view of this same object, and an
            // unlisted one needs null. For "MC" the contacts, tasks and extras views must all be
            // null.
            const bool offered = p.views.find(letter) != std::string::npos;
            EXPECT_EQ(object != nullptr, offered) << letter;
            if (offered) {
                EXPECT_EQ(object, self) << letter;
            }
        }
        // Taking a view again gives the same answer.
        EXPECT_EQ(handle->as_mail(), handle->as_mail());
        if (MailProvider* mail = handle->as_mail()) {
            EXPECT_EQ(mail->supports_snapshot_reconciliation(), p.snapshot);
        }
        EXPECT_EQ(handle->transfer_counter().has_value(), p.counter);
        // Asking for the kind, the views and the constants must not start any logged operation.
        EXPECT_TRUE(concrete->calls().empty());
    }
}

// A double's own body answers with a protocol error that names the operation. A default body would
// not produce that text, so the error proves which of the two ran.
bool own_failure(const ProviderError& error, const std::string& operation) {
    return error == ProviderError::protocol("own " + operation);
}

template <class T>
void expect_refusal(const ProviderResult<T>& result, std::string_view text) {
    // A fatal assertion leaves this helper but not the calling test, so the checks after the call
    // still run; the return also keeps error() from being read on a success.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ProviderError::Kind::Unsupported);
    EXPECT_EQ(result.error().message(), fmt::format("Not supported: {}", text));
}

TEST(ProviderDispatch, AccountOperationsRunOwnOrDefaultBody) {
    for (const Profile& p : profiles()) {
        SCOPED_TRACE(p.name);
        auto provider = p.make();
        const auto host = run(provider->server_host());
        // server_host gives an optional, not a result with an error, so its own body is recognised
        // by a value and by the log entry.
        if (p.own.contains("server_host")) {
            EXPECT_TRUE(host.has_value());
            EXPECT_EQ(provider->calls(), std::vector<std::string>{"own:server_host"});
        } else {
            EXPECT_EQ(host, std::nullopt);
            EXPECT_TRUE(provider->calls().empty());
        }
        // Without this an own:server_host entry would still stand in front of the calls of
        // validate_settings.
        provider->clear_calls();
        support::AccountSettings settings{.email = "a@example.org"};
        const auto validated = run(provider->validate_settings(
            support::Credentials::password("alice", "secret"), settings));
        if (p.own.contains("validate_settings")) {
            ASSERT_FALSE(validated.has_value());
            EXPECT_TRUE(own_failure(validated.error(), "validate_settings"));
            EXPECT_EQ(provider->calls(), std::vector<std::string>{"own:validate_settings"});
        } else {
            // The default validation is a connection attempt: it logs one connect with the user
            // name and e-mail address it was given, then hands the settings back unchanged.
            ASSERT_TRUE(validated.has_value());
            EXPECT_EQ(*validated, settings);
            EXPECT_EQ(provider->calls(), std::vector<std::string>{"connect:alice:a@example.org"});
        }
    }
}

TEST(ProviderDispatch, MailOperationsRunOwnOrDefaultBody) {
    // The folder has no revision while the other two references do. This lets the checks below
    // tell a reference passed through unchanged from one that was rebuilt or given a revision.
    const RemoteRef folder = ref(1, "folder");
    const RemoteRef other = ref(1, "other", "r7");
    const RemoteRef message = ref(1, "m1", "rev");
    for (const Profile& p : profiles()) {
        auto provider = p.make();
        MailProvider* mail = provider->as_mail();
        // A provider without a mail view, such as CalDav, has nothing to test here.
        if (mail == nullptr) {
            continue;
        }
        SCOPED_TRACE(p.name);
        // Each check runs one operation on a clean log and compares the calls it caused.
        auto check = [&](const std::string& operation, auto result, auto on_default,
                         std::vector<std::string> default_calls) {
            SCOPED_TRACE(operation);
            // For an own operation the default's expectations are ignored: the error must name the
            // operation and the log must hold that one entry, so the own body made no further
            // logged calls.
            if (p.own.contains(operation)) {
                ASSERT_FALSE(result.has_value());
                EXPECT_TRUE(own_failure(result.error(), operation));
                EXPECT_EQ(provider->calls(), std::vector<std::string>{"own:" + operation});
            } else {
                on_default(result);
                EXPECT_EQ(provider->calls(), default_calls);
            }
            // The next operation has already run by the time its check is entered, so the log has
            // to be emptied here and not at the start of the check.
            provider->clear_calls();
        };
        // Two levels are tested: the call itself succeeded, and the optional inside is empty. "No
        // answer" is thus distinct from an error.
        auto nothing = [](const auto& r) {
            ASSERT_TRUE(r.has_value());
            EXPECT_FALSE(r->has_value());
        };
        auto succeeds = [](const auto& r) { EXPECT_TRUE(r.has_value()); };
        // Returns a checker that keeps the view by value; the texts passed in are string literals,
        // so they outlive it.
        auto refused = [](std::string_view text) {
            return [text](const auto& r) { expect_refusal(r, text); };
        };

        // The argument run(...) completes the operation before check is entered, which is why the
        // log already holds its calls.
        check("mailbox_identity", run(mail->mailbox_identity()), nothing, {});
        // The default needs no server: it returns the folder it was given, without adding a
        // revision.
        check("prepare_folder_deletion", run(mail->prepare_folder_deletion(folder)),
              [&](const auto& r) {
                  ASSERT_TRUE(r.has_value());
                  EXPECT_EQ(*r, folder);
                  EXPECT_FALSE(r->remote_rev.has_value());
              },
              {});
        check("prepare_folder_rename", run(mail->prepare_folder_rename(folder, "New")),
              refused("Prepared folder rename"), {});
        check("folder_relocation_receipt", run(mail->folder_relocation_receipt(folder, {})),
              nothing, {});
        check("delete_folder_permanently", run(mail->delete_folder_permanently(folder)),
              refused("Permanent folder deletion"), {});
        check("empty_trash_recursively", run(mail->empty_trash_recursively(folder)),
              refused("Recursive trash emptying"), {});
        check("migration_inventory", run(mail->migration_inventory(folder, std::nullopt)),
              refused("Mail migration inventory"), {});
        check("recent_inbox_preview", run(mail->recent_inbox_preview({10})),
              refused("Recent Inbox preview"), {});
        check("bounded_sync", run(mail->bounded_sync(folder, std::nullopt, {30, {}})),
              refused("Bounded mail synchronization"), {});
        check("reconcile_messages", run(mail->reconcile_messages({})), nothing, {});
        // Without a cursor the one page is sync_messages' answer (the doubles' refusal); a
        // cursor no default handed out is refused before any call.
        check("sync_messages_page",
              run(mail->sync_messages_page(folder, std::nullopt, model::SyncWindow::all(),
                                           std::nullopt)),
              refused("test double"), {});
        // The refusal is a Conflict, not Unsupported as in the call without a cursor, and the
        // empty list shows that sync_messages was not tried.
        check("sync_messages_page",
              run(mail->sync_messages_page(folder, "token", model::SyncWindow::all(), "cursor")),
              [](const auto& r) {
                  ASSERT_FALSE(r.has_value());
                  EXPECT_EQ(r.error().kind(), ProviderError::Kind::Conflict);
              },
              {});

        // The source folder is not passed on: two sources give the same inner call.
        check("move_messages_from", run(mail->move_messages_from({message}, folder, other)),
              succeeds, {"move_messages:m1->other"});
        check("move_messages_from", run(mail->move_messages_from({message}, other, other)),
              succeeds, {"move_messages:m1->other"});
        // A change of folders is, by default, the move out of the folder left (the provider's
        // own move where it has one); a folder to leave with none to enter is refused.
        {
            // Not sent through check, because the own body that answers belongs to
            // move_messages_from and logs under that name, while the operation called is
            // amend_folders.
            auto amended = run(mail->amend_folders({message}, {{folder}, {other}}));
            if (p.own.contains("move_messages_from")) {
                EXPECT_EQ(provider->calls(), std::vector<std::string>{"own:move_messages_from"});
            } else {
                EXPECT_TRUE(amended.has_value());
                EXPECT_EQ(provider->calls(), std::vector<std::string>{"move_messages:m1->other"});
            }
            provider->clear_calls();
        }
        // The folder to leave is given and the list to enter is empty, which a move cannot
        // express.
        check("amend_folders", run(mail->amend_folders({message}, {{folder}, {}})),
              refused("Folder amendment"), {});
        // With nothing to leave and nothing to enter the change is already done, so it succeeds
        // without a call.
        check("amend_folders", run(mail->amend_folders({message}, {})), succeeds, {});
        // Both drafts go into one delete_messages call: the log has a single entry with the two
        // names joined, not two entries.
        check("discard_drafts", run(mail->discard_drafts({message, ref(1, "m2")})), succeeds,
              {"delete_messages:m1,m2"});
        // The single message is passed on through the same list deletion that discard_drafts uses.
        check("delete_messages_permanently", run(mail->delete_messages_permanently(message)),
              succeeds, {"delete_messages:m1"});
        // Makes the double find the message in "other" alone. The default still asks both folders,
        // and the returned reference must equal the caller's, including its revision r7.
        provider->holding = {"other"};
        check("fetch_flags_and_headers",
              run(mail->fetch_flags_and_headers(message, {folder, other})),
              [&](const auto& r) {
                  ASSERT_TRUE(r.has_value());
                  EXPECT_EQ(r->folders, std::vector<RemoteRef>{other});
              },
              {"fetch_flags:m1", "fetch_headers:folder:m1", "fetch_headers:other:m1"});
    }
}

TEST(ProviderDispatch, UpdateEventCheckedDefaultAnswersNothingAndTouchesNoServer) {
    for (const Profile& p : profiles()) {
        auto provider = p.make();
        CalendarProvider* calendar = provider->as_calendar();
        if (calendar == nullptr) {
            continue;
        }
        SCOPED_TRACE(p.name);
        // The default succeeds with an empty optional, so a caller can tell "not handled here"
        // from a failed update. The empty log below shows that no plain update was made in its
        // place.
        const auto answer =
            run(calendar->update_event_checked(ref(1, "cal"), ref(1, "ev", "ical-v2:x"), "BEGIN"));
        if (p.own.contains("update_event_checked")) {
            ASSERT_FALSE(answer.has_value());
            EXPECT_TRUE(own_failure(answer.error(), "update_event_checked"));
        } else {
            ASSERT_TRUE(answer.has_value());
            EXPECT_FALSE(answer->has_value());
            EXPECT_TRUE(provider->calls().empty());
        }
    }
}

TEST(ProviderDispatch, DefaultValidateSettingsKeepsSettingsOrPassesConnectError) {
    // The Local row of the table lists no own operations, so this double runs the default body.
    LocalDouble provider;
    support::AccountSettings settings{
        .kind = AccountKind::Imap,
        .email = "a@example.org",
        .display_name = "A",
        .colour = "#0865b9",
        .sync_window = model::SyncWindow::last_days(30),
    };
    // Inserted in reverse alphabetical order on purpose: the container sorts by key, so imap_host
    // must come first when it is read below.
    settings.endpoints.emplace("smtp_host", "smtp.example.org");
    settings.endpoints.emplace("imap_host", "imap.example.org");
    const auto kept = run(provider.validate_settings(support::Credentials::none(), settings));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, settings);
    ASSERT_EQ(kept->endpoints.size(), 2u);
    EXPECT_EQ(kept->endpoints.begin()->first, "imap_host");

    // The error carries a duration and a detail besides its kind. Comparing the whole error shows
    // that the default passes it on as it is and does not wrap or shorten it.
    provider.connect_error = ProviderError::throttled(7s, ThrottleDetail{std::nullopt, 503});
    const auto failed = run(provider.validate_settings(support::Credentials::none(), settings));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), *provider.connect_error);
}

// The test framework builds a new fixture object for each test, so every test starts with an empty
// log. ImapDouble has no own fetch_flags_and_headers, which makes the calls below run the default.
class FetchFlagsAndHeadersDefault : public ::testing::Test {
  protected:
    ImapDouble provider;
    const RemoteRef message = ref(1, "m1", "r1");
};

TEST_F(FetchFlagsAndHeadersDefault, OnlyTheHoldingCandidateWithCallersRevision) {
    provider.holding = {"b"};
    // All three candidates are asked, c too, although b has already been found: a message may be
    // in several folders. The answer keeps b with the revision the caller supplied.
    const auto answer = run(provider.fetch_flags_and_headers(
        message, {ref(1, "a", "ra"), ref(1, "b", "caller-rev"), ref(1, "c")}));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->folders, std::vector<RemoteRef>{ref(1, "b", "caller-rev")});
    EXPECT_EQ(answer->message.raw, support::Bytes{'m'});
    EXPECT_TRUE(answer->message.flags.seen);
    EXPECT_EQ(provider.calls(),
              (std::vector<std::string>{"fetch_flags:m1", "fetch_headers:a:m1",
                                        "fetch_headers:b:m1", "fetch_headers:c:m1"}));
}

TEST_F(FetchFlagsAndHeadersDefault, EmptyCandidatesReadOnce) {
    // With no candidates the message is still read once and the call succeeds; the folder list is
    // just empty.
    const auto answer = run(provider.fetch_flags_and_headers(message, {}));
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->folders.empty());
    EXPECT_EQ(provider.calls(), std::vector<std::string>{"fetch_flags:m1"});
}

TEST_F(FetchFlagsAndHeadersDefault, CandidateOfAnotherAccountIsPermissionDenied) {
    provider.holding = {"a", "b"};
    // Candidates are checked one by one, not all in advance. The folder a is asked first, then b
    // is refused because its account is 2 and the message's is 1, before any header call for it.
    // The whole call fails, so the hit in a is not returned and c is not reached.
    const auto answer =
        run(provider.fetch_flags_and_headers(message, {ref(1, "a"), ref(2, "b"), ref(1, "c")}));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), ProviderError::auth(AuthKind::PermissionDenied));
    EXPECT_EQ(answer.error().message(), "Permission denied");
    EXPECT_EQ(provider.calls(), (std::vector<std::string>{"fetch_flags:m1", "fetch_headers:a:m1"}));
}

TEST_F(FetchFlagsAndHeadersDefault, FailuresPassThroughAndStop) {
    // A failed read of the message ends the call before any candidate is asked.
    provider.fetch_flags_error = ProviderError::not_found();
    auto answer = run(provider.fetch_flags_and_headers(message, {ref(1, "a")}));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), ProviderError::not_found());
    EXPECT_EQ(provider.calls(), std::vector<std::string>{"fetch_flags:m1"});

    // The same provider is used again, so both the log and the earlier error have to go before the
    // second case.
    provider.clear_calls();
    provider.fetch_flags_error.reset();
    // The message read and folder a succeed, then b fails and c is not asked. A network error must
    // not be taken for "the message is not in this folder", which would give a wrong folder list.
    provider.failing_folder = "b";
    answer =
        run(provider.fetch_flags_and_headers(message, {ref(1, "a"), ref(1, "b"), ref(1, "c")}));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), ProviderError::network("headers"));
    EXPECT_EQ(provider.calls(), (std::vector<std::string>{"fetch_flags:m1", "fetch_headers:a:m1",
                                                          "fetch_headers:b:m1"}));
}

TEST_F(FetchFlagsAndHeadersDefault, DigestDefaultHashesTheReadAndKeepsNoBytes) {
    provider.holding = {"b"};
    // The log is the same as for fetch_flags_and_headers on these folders, so the digest costs no
    // extra read. The size stays 1 and the digest is that of "m" even though the raw bytes are
    // gone from the answer.
    const auto answer =
        run(provider.fetch_digest_and_headers(message, {ref(1, "a"), ref(1, "b", "caller-rev")}));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->size, 1u);
    EXPECT_EQ(answer->digest, support::sha256(std::string_view("m")));
    EXPECT_TRUE(answer->message.raw.empty());
    EXPECT_TRUE(answer->message.flags.seen);
    EXPECT_EQ(answer->folders, std::vector<RemoteRef>{ref(1, "b", "caller-rev")});
    EXPECT_EQ(provider.calls(), (std::vector<std::string>{"fetch_flags:m1", "fetch_headers:a:m1",
                                                          "fetch_headers:b:m1"}));

    // The log is not cleared because this last step compares the error alone.
    provider.fetch_flags_error = ProviderError::not_found();
    EXPECT_EQ(run(provider.fetch_digest_and_headers(message, {})).error(),
              ProviderError::not_found());
}

TEST(ProviderTasks, CallingDoesNoWorkUntilAwaited) {
    auto provider = std::make_shared<JmapDouble>();
    {
        // Both tasks are created and destroyed in this block without being run. Neither operation
        // is in the Jmap row's own list, so bodies that started at the call would log
        // delete_messages:m1 and a connect.
        auto task = provider->as_mail()->discard_drafts({ref(1, "m1")});
        auto validate = provider->validate_settings(support::Credentials::none(), {});
    }
    EXPECT_TRUE(provider->calls().empty());
}

TEST(ProviderTasks, AbandonedWhileWaitingLeavesProviderUsable) {
    auto provider = std::make_shared<EwsDouble>();
    MailProvider* mail = provider->as_mail();
    // Far longer than the 20 ms limit, so the timeout wins. The log stays empty because the double
    // is dropped in its wait, before it records the read.
    provider->raw_delay = 10s;
    const auto abandoned = run(runtime::with_timeout(mail->fetch_raw(ref(1, "m1")), 20ms));
    EXPECT_FALSE(abandoned.has_value());
    EXPECT_TRUE(provider->calls().empty());

    // The same view is used after the abandoned call. A log with m2 alone shows that the first
    // read did not resume later and left nothing blocking the second.
    provider->raw_delay = 0ms;
    const auto again = run(mail->fetch_raw(ref(1, "m2")));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(provider->calls(), std::vector<std::string>{"fetch_raw:m2"});
}

TEST(ProviderTasks, ViewsShareTheProvidersState) {
    const ProviderHandle handle = make_ews();
    ASSERT_TRUE(run(handle->as_mail()->fetch_raw(ref(1, "m1"))).has_value());
    ASSERT_TRUE(run(handle->as_calendar()->get_event(ref(1, "e1"))).has_value());
    // One use came through the mail view and one through the calendar view. The sum of 2 on the
    // object behind the handle shows that the views count into the same session and hold no copies
    // of it.
    EXPECT_EQ(dynamic_cast<DoubleBase&>(*handle).session_uses, 2);
}

}  // namespace
}  // namespace quillmere::contracts::provider::testing
