// The Gmail provider object: its members, every interface slot, opening the account, raw
// message reads and the ordering of writes.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "gmail_test_support.hpp"
#include "quillmere/gmail/calendar.hpp"
#include "quillmere/gmail/contacts.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/gmail/lookups.hpp"
#include "quillmere/gmail/mail.hpp"
#include "quillmere/ical/task.hpp"
#include "quillmere/runtime/timeout.hpp"
#include "quillmere/vcard/vcard.hpp"

namespace quillmere::gmail::testing {
namespace {

using transport::GoogleApi;

const ProviderError kBadReference = ProviderError::protocol(lib::kInvalidReference);

// A write as the write operations run: the provider's write lock held for the whole request.
ProviderTask<Json> write(GmailProvider& provider, std::string title) {
    auto permit = co_await transport::acquire_request_permit(provider.write_lock());
    Json body{{"title", std::move(title)}};
    std::vector<std::string> path{"lists", "l1", "tasks"};
    co_return co_await transport::send_request(provider.transport(), GoogleApi::Tasks, "POST",
                                               std::move(path), {}, std::move(body));
}

class ProviderTest : public GmailTest {
  protected:
    support::AccountSettings settings(std::string email = "reader@example.net") {
        support::AccountSettings s;
        s.kind = model::AccountKind::Gmail;
        s.email = std::move(email);
        s.display_name = "Reader";
        return s;
    }
    RemoteRef ref(std::string id) { return RemoteRef{account(), std::move(id), std::nullopt}; }
};

TEST_F(ProviderTest, FreshObjectAnswersWithoutAnyRequest) {
    scenario(Json::object());
    auto p = provider();
    EXPECT_EQ(p->kind(), model::AccountKind::Gmail);
    EXPECT_EQ(p->transfer_counter(), std::optional<std::uint64_t>(0));
    const cp::CapabilitySet caps = run(p->capabilities());
    EXPECT_TRUE(caps.tasks);
    cp::CapabilitySet expected;
    expected.mail = expected.mail_import = expected.server_threads = expected.server_search = true;
    expected.arbitrary_keywords = true;
    expected.keyword_limit = 10'000;
    expected.max_message_size = 36'700'160;
    expected.multi_folder_message = expected.move_within_account = true;
    expected.drafts_on_server = expected.calendar = expected.scheduling = true;
    expected.tasks = expected.contacts = expected.oauth = true;
    EXPECT_EQ(caps, expected);
    EXPECT_EQ(p->as_mail(), static_cast<cp::MailProvider*>(p.get()));
    EXPECT_EQ(p->as_calendar(), static_cast<cp::CalendarProvider*>(p.get()));
    EXPECT_EQ(p->as_contacts(), static_cast<cp::ContactsProvider*>(p.get()));
    EXPECT_EQ(p->as_tasks(), static_cast<cp::TasksProvider*>(p.get()));
    EXPECT_EQ(p->as_extras(), nullptr);
    EXPECT_FALSE(p->supports_snapshot_reconciliation());
    EXPECT_EQ(run(p->server_host()), std::nullopt);
    EXPECT_TRUE(log().empty());
}

TEST_F(ProviderTest, EverySlotAnswersAsTheTablesSay) {
    scenario(Json::object());
    auto p = provider();
    cp::MailProvider& mail = *p;
    cp::CalendarProvider& cal = *p;
    cp::ContactsProvider& book = *p;
    cp::TasksProvider& todo = *p;
    auto refused = [](std::string_view feature) {
        return std::optional(ProviderError::unsupported(feature));
    };
    auto outcome = [this](auto task) -> std::optional<ProviderError> {
        auto result = run(std::move(task));
        if (result)
            return std::nullopt;
        return result.error();
    };
    const RemoteRef r = ref("x");
    // The built slots refuse this one before any request.
    const RemoteRef foreign{LocalId::from_row_id(8).value(), "x", std::nullopt};
    const std::optional<ProviderError> unreadable_calendar =
        ical::transfer::parse_event_calendar("", ical::utc_zone()).error();
    namespace un = cp::unsupported;
    const auto bad_contact = ProviderError::protocol(contacts::kInvalidIdentifier);
    const auto empty_card = vcard::parse_card("").error();
    const auto empty_task = ical::transfer::parse_task("").error();
    const std::vector<std::pair<
        std::string, std::pair<std::optional<ProviderError>, std::optional<ProviderError>>>>
        slots = {
            // Mail: the interface's defaults first, then this provider's slots, each given what
            // it refuses before any request (list_folders and set_keywords always read the
            // labels, the Inbox preview always lists the Inbox).
            {"mailbox_identity", {outcome(mail.mailbox_identity()), std::nullopt}},
            {"prepare_folder_deletion", {outcome(mail.prepare_folder_deletion(r)), std::nullopt}},
            {"prepare_folder_rename",
             {outcome(mail.prepare_folder_rename(r, "n")), refused(un::kPreparedFolderRename)}},
            {"folder_relocation_receipt",
             {outcome(mail.folder_relocation_receipt(r, {})), std::nullopt}},
            {"delete_folder_permanently",
             {outcome(mail.delete_folder_permanently(r)), refused(un::kPermanentFolderDeletion)}},
            {"empty_trash_recursively",
             {outcome(mail.empty_trash_recursively(r)),
              ProviderError::auth(cp::AuthKind::PermissionDenied)}},
            {"migration_inventory",
             {outcome(mail.migration_inventory(r, "[\"y\",\"t\"]")), ProviderError::conflict()}},
            {"bounded_sync",
             {outcome(mail.bounded_sync(r, std::nullopt, {})),
              ProviderError::protocol(model::kMailPeriodMustBePositive)}},
            {"reconcile_messages", {outcome(mail.reconcile_messages({})), std::nullopt}},
            {"move_messages_from",
             {outcome(mail.move_messages_from({r}, foreign, r)), kBadReference}},
            {"discard_drafts", {outcome(mail.discard_drafts({foreign})), kBadReference}},
            {"delete_messages_permanently",
             {outcome(mail.delete_messages_permanently(foreign)), kBadReference}},
            {"fetch_flags_and_headers",
             {outcome(mail.fetch_flags_and_headers(foreign, {})), kBadReference}},
            {"create_folder",
             {outcome(mail.create_folder(std::nullopt, " ")),
              ProviderError::protocol("Enter a Gmail label name of 1 to 225 bytes")}},
            {"rename_folder",
             {outcome(mail.rename_folder(r, "")),
              ProviderError::protocol("Enter a Gmail label name of 1 to 225 bytes")}},
            {"delete_folder", {outcome(mail.delete_folder(foreign)), kBadReference}},
            {"sync_messages",
             {outcome(mail.sync_messages(foreign, std::nullopt, model::SyncWindow::all())),
              kBadReference}},
            {"fetch_headers", {outcome(mail.fetch_headers(r, {foreign})), kBadReference}},
            {"watch", {outcome(mail.watch({})), refused(mail::kGmailPush)}},
            {"set_flags", {outcome(mail.set_flags({foreign}, {})), kBadReference}},
            {"move_messages",
             {outcome(mail.move_messages({r}, r)),
              refused("Gmail moves require an explicit source folder")}},
            {"copy_messages", {outcome(mail.copy_messages({r}, foreign)), kBadReference}},
            {"delete_messages", {outcome(mail.delete_messages({foreign})), kBadReference}},
            {"save_draft",
             {outcome(mail.save_draft(r, {}, std::nullopt)),
              refused("Save Google drafts in Drafts")}},
            {"send",
             {outcome(mail.send({}, model::SmtpEnvelope{.request_delivery_receipt = true}, false)),
              refused("Gmail delivery receipt requests")}},
            {"search", {outcome(mail.search(cp::SearchRequest{foreign, "x"})), kBadReference}},
            {"fetch_flags", {outcome(mail.fetch_flags(foreign)), kBadReference}},
            {"import_message",
             {outcome(mail.import_message(r, {})),
              ProviderError::protocol("MIME fingerprint mismatch")}},
            // Calendar: what each slot answers before any request (listings are tested
            // against the fixture elsewhere).
            {"get_event", {outcome(cal.get_event(r)), kBadReference}},
            {"save_event",
             {outcome(cal.save_event(r, "", std::nullopt, false)), unreadable_calendar}},
            {"delete_event", {outcome(cal.delete_event(r, false)), kBadReference}},
            {"reply_to_invitation",
             {outcome(cal.reply_to_invitation(r, {}, std::nullopt)), kBadReference}},
            {"free_busy", {outcome(cal.free_busy({}, {})), refused(calendar::kNoFreeBusy)}},
            {"export_event", {outcome(cal.export_event(r)), kBadReference}},
            {"import_event", {outcome(cal.import_event(r, "", "u")), unreadable_calendar}},
            {"update_event_checked", {outcome(cal.update_event_checked(r, r, "")), std::nullopt}},
            // Contacts and tasks: refusals made before any request.
            {"list_address_books", {outcome(book.list_address_books()), std::nullopt}},
            {"list_contacts",
             {outcome(book.list_contacts(r, std::nullopt)), ProviderError::not_found()}},
            {"get_contact", {outcome(book.get_contact(r)), bad_contact}},
            {"save_contact",
             {outcome(book.save_contact(r, "", std::nullopt)), ProviderError::not_found()}},
            {"delete_contact", {outcome(book.delete_contact(r)), bad_contact}},
            {"search_directory",
             {outcome(book.search_directory("a", 5)), refused(contacts::kNoDirectory)}},
            {"export_contact", {outcome(book.export_contact(r)), bad_contact}},
            {"import_contact", {outcome(book.import_contact(r, "", "u")), empty_card}},
            {"export_task", {outcome(todo.export_task(r)), kBadReference}},
            {"import_task", {outcome(todo.import_task(r, "")), empty_task}},
            {"save_task", {outcome(todo.save_task(r, "", std::nullopt)), empty_task}},
            {"delete_task", {outcome(todo.delete_task(r)), kBadReference}},
        };
    for (const auto& [slot, answers] : slots)
        EXPECT_EQ(answers.first, answers.second) << slot;
    EXPECT_EQ(run(mail.mailbox_identity()).value(), std::nullopt);
    EXPECT_EQ(run(mail.prepare_folder_deletion(r)).value(), r);
    EXPECT_EQ(run(cal.update_event_checked(r, r, "")).value(), std::nullopt);
    EXPECT_TRUE(log().empty()) << "no slot touched the server";
}

TEST_F(ProviderTest, OperationsMadeAndDroppedSendNothing) {
    scenario(Json::object());
    auto p = provider();
    {
        auto connecting = p->connect(support::Credentials::none(), settings());
        auto reading = p->fetch_raw(ref("m1"));
        auto part = p->fetch_partial(ref("m1"), "2");
        auto checked = p->validate_settings(support::Credentials::none(), settings());
    }
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(tokens_->issued(), 0);
}

TEST_F(ProviderTest, ConnectChecksTheMailboxOwner) {
    struct Case {
        std::string profile;
        std::string settings;
        std::optional<ProviderError> error;
    };
    const std::vector<Case> cases = {
        {"Reader@Example.NET", "reader@example.net", std::nullopt},
        {"reader@example.net", "READER@EXAMPLE.NET", std::nullopt},
        {"reader@ex\xC3\xA4mple.net", "reader@ex\xC3\x84mple.net",
         ProviderError::auth(cp::AuthKind::PermissionDenied)},
        {"other@example.net", "reader@example.net",
         ProviderError::auth(cp::AuthKind::PermissionDenied)},
        {"reader@example.net.", "reader@example.net",
         ProviderError::auth(cp::AuthKind::PermissionDenied)},
        {"", "reader@example.net", ProviderError::protocol(lib::kIncompleteResponse)},
    };
    for (const Case& c : cases) {
        scenario({{"email", c.profile}});
        auto p = provider();
        auto info = run(p->connect(support::Credentials::none(), settings(c.settings)));
        if (c.error) {
            EXPECT_EQ(info.error(), *c.error) << c.profile;
            continue;
        }
        ASSERT_TRUE(info) << c.profile << ": " << info.error().message();
        EXPECT_EQ(info->capabilities, run(p->capabilities()));
        ASSERT_EQ(info->identities.size(), 1u);
        EXPECT_EQ(info->identities[0], (model::Identity{"Reader", c.settings, std::nullopt,
                                                        std::nullopt, std::nullopt, true}))
            << "the address as the account was set up";
        EXPECT_EQ(log().at(0)["target"], "/gmail/v1/users/me/profile?");
    }
    scenario({{"script", Json::array({{{"status", 200}, {"json", {{"messagesTotal", 1}}}}})}});
    EXPECT_EQ(run(provider()->connect(support::Credentials::none(), settings())).error(),
              ProviderError::protocol(lib::kIncompleteResponse));
    // The interface's default settings check is this connect.
    scenario({{"email", "other@example.net"}});
    EXPECT_EQ(run(provider()->validate_settings(support::Credentials::none(), settings())).error(),
              ProviderError::auth(cp::AuthKind::PermissionDenied));
}

TEST_F(ProviderTest, RawMessagesByteForByte) {
    // A few MiB with every byte value a JSON text can carry in ASCII, and long lines.
    std::string eml = "From: a@example.org\r\nSubject: big\r\n\r\n";
    for (int line = 0; eml.size() < 3 * 1024 * 1024; ++line) {
        for (int c = 32; c < 127; ++c)
            eml.push_back(static_cast<char>(c));
        eml += line % 7 == 0 ? "\n" : "\r\n";
    }
    scenario(
        {{"messages", Json::array({{{"id", "18c0ffee"}, {"labelIds", {"INBOX"}}, {"eml", eml}}})}});
    auto p = provider();
    auto raw = run(p->fetch_raw(ref("18c0ffee")));
    ASSERT_TRUE(raw) << raw.error().message();
    EXPECT_EQ(std::string(raw->begin(), raw->end()), eml);
    EXPECT_EQ(log().at(0)["target"], "/gmail/v1/users/me/messages/18c0ffee?format=raw");
    EXPECT_GT(*p->transfer_counter(), eml.size());
}

TEST_F(ProviderTest, RawMessageRefusals) {
    const std::string other_account_id = "m1";
    struct Case {
        std::string name;
        RemoteRef message;
        Json script;
        ProviderError error;
        std::size_t requests;
    };
    const RemoteRef foreign{LocalId::from_row_id(8).value(), "m1", std::nullopt};
    const std::vector<Case> cases = {
        {"another account", foreign, Json::array(), kBadReference, 0},
        {"empty id", ref(""), Json::array(), kBadReference, 0},
        {"4097 bytes", ref(std::string(4097, 'm')), Json::array(), kBadReference, 0},
        {"not there", ref("missing"), Json::array(), ProviderError::not_found(), 1},
        {"no raw", ref("m1"), Json::array({{{"status", 200}, {"json", {{"id", "m1"}}}}}),
         ProviderError::protocol(lib::kIncompleteResponse), 1},
        {"empty raw", ref("m1"),
         Json::array({{{"status", 200}, {"json", {{"id", "m1"}, {"raw", ""}}}}}),
         ProviderError::protocol(lib::kIncompleteResponse), 1},
        {"standard base64", ref("m1"),
         Json::array({{{"status", 200}, {"json", {{"id", "m1"}, {"raw", "U3ViamVjdDog+w=="}}}}}),
         ProviderError::protocol(mail::kInvalidMimeEncoding), 1},
    };
    for (const Case& c : cases) {
        scenario({{"script", c.script}});
        auto p = provider();
        EXPECT_EQ(run(p->fetch_raw(c.message)).error(), c.error) << c.name;
        EXPECT_EQ(log().size(), c.requests) << c.name;
    }
    // 4,096 bytes is still a reference.
    scenario(Json::object());
    EXPECT_EQ(run(provider()->fetch_raw(ref(std::string(4096, 'm')))).error(),
              ProviderError::not_found());
}

// A message beyond the read bound fails by its size, named in the text, and is downloaded at
// most once: never when its size estimate tells, once when only its answer does.
TEST_F(ProviderTest, AMessageBeyondTheReadBoundIsRefusedOnce) {
    const std::uint64_t size = kMaxReadMessageSize + 5'000'000;
    scenario({{"messages",
               Json::array(
                   {{{"id", "big"},
                     {"labelIds", {"INBOX"}},
                     {"eml", "Subject: big\r\n\r\nx\r\n"},
                     {"size_estimate", size}},
                    {{"id", "m1"}, {"labelIds", {"INBOX"}}, {"eml", "Subject: m1\r\n\r\nx\r\n"}}})},
              {"script", Json::array({{{"path", "/gmail/v1/users/me/messages/m1"},
                                       {"status", 200},
                                       {"json", {{"id", "m1"}, {"raw", "QQ"}}},
                                       {"declare", kRawAnswerLimit + 1}}})}});
    auto p = provider();
    auto raw_reads = [&](std::string_view id) {
        std::size_t n = 0;
        for (const Json& r : log())
            n += r["target"] == "/gmail/v1/users/me/messages/" + std::string(id) + "?format=raw";
        return n;
    };
    const ProviderError by_size = ProviderError::too_large(kMaxReadMessageSize, size);
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto read = run(p->fetch_flags(ref("big")));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), by_size) << read.error().message();
    }
    EXPECT_EQ(by_size.message(),
              "Message of " + std::to_string(size) + " bytes exceeds the limit of 104857600 bytes");
    EXPECT_EQ(raw_reads("big"), 0u);
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_EQ(run(p->fetch_raw(ref("m1"))).error(),
                  ProviderError::too_large(kMaxReadMessageSize));
    EXPECT_EQ(raw_reads("m1"), 1u);
}

TEST_F(ProviderTest, PartsAreCutOutOfTheWholeMessage) {
    const std::string eml =
        "From: a@example.test\r\nContent-Type: multipart/mixed; boundary=s\r\n\r\n--s\r\n"
        "Content-Type: text/plain\r\n\r\nbody\r\n--s\r\nContent-Type: text/csv\r\n"
        "Content-Disposition: attachment; filename=c.csv\r\n\r\na,b\r\n--s--\r\n";
    scenario({{"messages", Json::array({{{"id", "m2"}, {"eml", eml}}})}});
    auto p = provider();
    auto part = run(p->fetch_partial(ref("m2"), "2"));
    ASSERT_TRUE(part) << part.error().message();
    EXPECT_EQ(std::string(part->begin(), part->end()), "a,b");
    EXPECT_EQ(run(p->fetch_partial(ref("m2"), "7")).error(), ProviderError::not_found());
    EXPECT_EQ(log().size(), 2u) << "each part read fetched the whole message";
    EXPECT_EQ(
        run(p->fetch_partial(RemoteRef{LocalId::from_row_id(9).value(), "m2", {}}, "2")).error(),
        kBadReference);
    EXPECT_EQ(log().size(), 2u);
}

TEST_F(ProviderTest, WritesRunOneAfterTheOtherWhileAListingOverlaps) {
    using namespace boost::asio::experimental::awaitable_operators;
    scenario({{"script", Json::array({{{"method", "POST"},
                                       {"path", "/tasks/"},
                                       {"delay_ms", 400},
                                       {"json", {{"id", "t1"}}}},
                                      {{"method", "POST"},
                                       {"path", "/tasks/"},
                                       {"delay_ms", 400},
                                       {"json", {{"id", "t2"}}}},
                                      {{"method", "GET"},
                                       {"path", "/tasks/"},
                                       {"delay_ms", 400},
                                       {"json", {{"items", Json::array()}}}}})}});
    auto p = provider();
    auto first = write(*p, "one");
    auto second = write(*p, "two");
    auto listing = transport::list_collection(p->transport(), GoogleApi::Tasks,
                                              {"users", "@me", "lists"}, {}, "items");
    auto all = std::move(first) && std::move(second) && std::move(listing);
    auto [a, b, c] = run(std::move(all));
    ASSERT_TRUE(a && b && c);
    double post_one = 0;
    double post_two = 0;
    double get = 0;
    for (const Json& e : log()) {
        const double t = e["t"].get<double>();
        if (e["method"] == "GET")
            get = t;
        else if (post_one == 0)
            post_one = t;
        else
            post_two = t;
    }
    EXPECT_GE(post_two - post_one, 0.4) << "the second write waited for the first to end";
    EXPECT_LT(get, post_two) << "the listing did not wait for the writes";
}

TEST_F(ProviderTest, AbandonedWaitersGiveTheirPlaceBack) {
    using namespace std::chrono_literals;
    scenario(Json::object());
    auto p = provider(steady_pacer_clock());
    // A send (100 units) holds the next Gmail start back by 2.5 s.
    EXPECT_FALSE(
        run(transport::send_request(p->transport(), GoogleApi::Gmail, "GET", {"threads"}, {})));
    const auto reserved = p->transport().next_request_at();
    auto waiting = transport::send_request(p->transport(), GoogleApi::Gmail, "GET", {"labels"}, {});
    EXPECT_FALSE(run(runtime::with_timeout(std::move(waiting), 100ms)));
    EXPECT_EQ(p->transport().next_request_at(), reserved) << "no reservation was made";
    EXPECT_EQ(p->transport().pacing_lock().available(), 1u);
    EXPECT_EQ(log().size(), 1u);

    auto held = run(transport::acquire_request_permit(p->write_lock()));
    auto second = transport::acquire_request_permit(p->write_lock());
    EXPECT_FALSE(run(runtime::with_timeout(std::move(second), 50ms)));
    held = {};
    EXPECT_TRUE(p->write_lock().try_acquire()) << "the dropped waiter holds no permit";
}

}  // namespace
}  // namespace quillmere::gmail::testing
