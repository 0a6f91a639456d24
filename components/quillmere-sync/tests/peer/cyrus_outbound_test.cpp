/*
 * Each test puts changes into the local queue of a freshly synchronized profile, replays the queue
 * against the Cyrus server and then compares three places: the queue rows, the stored rows with
 * their blob references, and what the server itself reports through separate scripts. SetUp has to
 * seed the mailbox before the first synchronization, because the tests look up messages and
 * folders by their local rows. A change goes in as a JSON payload, and the row it applies to often
 * carries the id of that change until the replay settles it. The contact and task test can also
 * run its replay in child processes that are killed after a server write, with the parent
 * finishing the work on the same profile.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "outbound_peer.hpp"
#include "queued_send.hpp"
#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/provider/contacts_provider.hpp"
#include "quillmere/contracts/provider/tasks_provider.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/jmap/jmap_provider.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/outbox_queue.hpp"
#include "quillmere/store/records/task_record.hpp"
#include "quillmere/sync/mail/mail_sync.hpp"
#include "quillmere/sync/outbound/outbound.hpp"
#include "sync_peer.hpp"

namespace quillmere::sync {
namespace {

using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using store::outbox::LocalChangeKind;

// rosa's Cyrus account: queued changes replayed through the JMAP provider, read back with
// tests/peers/jmap_check.py and from the peer's outbox of submitted mail.
class CyrusOutbound : public testing::OutboundPeerTest {
  protected:
    // Gives the base class this fixture's provider. The handle is empty until SetUp has made and
    // connected it, so nothing may replay before that.
    contracts::provider::ProviderHandle provider_handle() const override { return provider_; }

    void SetUp() override {
        env_ = testing::peer_env("cyrus");
        ::setenv("SSL_CERT_FILE", env_["CA_FILE"].c_str(), 1);
        // The scripts print nothing when they succeed, so a non-empty result stops the setup with
        // the script's output in the failure. Wiping comes before seeding, which gives each test
        // the same messages, flags and folders whatever the test before it did.
        ASSERT_EQ(jmap("wipe"), "");
        ASSERT_EQ(client("seed"), "");
        auto opened = store::Store::open(dir_.path() / "profile");
        ASSERT_TRUE(opened) << opened.error().debug_text();
        store_.emplace(std::move(*opened));
        // The provider shares ownership of these settings, and the same object is stored with the
        // account and passed to connect, so all three work from one session URL.
        auto settings = std::make_shared<contracts::support::AccountSettings>();
        settings->kind = contracts::model::AccountKind::Tarvexo;
        settings->email = "rosa@example.test";
        settings->display_name = "Rosa";
        settings->colour = "#336699";
        settings->endpoints["jmap_session_url"] = env_["JMAP_SESSION_URL"];
        auto created = store::accounts::create_account(*store_, *settings, std::nullopt);
        ASSERT_TRUE(created) << created.error().debug_text();
        // The account row must exist before the provider is made, since the provider is built with
        // its id and the references the tests queue carry that id as well.
        account_ = created->id;
        provider_ = jmap::make_jmap_provider(account_, settings);
        auto info = rt_.block_on(provider_->connect(
            contracts::support::Credentials::password(env_["ROSA_USER"], env_["ROSA_PASS"]),
            *settings));
        ASSERT_TRUE(info) << info.error().message();
        auto status = actor::status_channel(account_);
        // This synchronization fills in the folder and message rows with their remote ids. Without
        // it folder_of and the lookups by message id would find nothing to queue a change against.
        auto synced = rt_.block_on(mail::sync_mail(context(), status.first));
        ASSERT_TRUE(synced) << synced.error().message();
    }

    std::string jmap(const std::string& verb) {
        return testing::run_script(fmt::format(
            "python3 {}/jmap_check.py --session-url {} --user {} --password {} --cafile {} {}",
            QUILLMERE_PEER_SCRIPTS, env_["JMAP_SESSION_URL"], env_["ROSA_USER"], env_["ROSA_PASS"],
            env_["CA_FILE"], verb));
    }
    // The keywords of the server's copies of the message, one entry per copy.
    std::vector<std::string> keywords_of(std::string_view message_id) {
        std::vector<std::string> out;
        std::istringstream emails(jmap("emails"));
        for (std::string line; std::getline(emails, line);) {
            const auto e = nlohmann::json::parse(line);
            if (!e.at("messageId").empty() && e.at("messageId")[0] == message_id)
                out.push_back(e.at("keywords").dump());
        }
        return out;
    }
    // The server's mailboxes as paths, sorted.
    std::vector<std::string> mailbox_paths() {
        std::vector<std::string> out;
        std::istringstream boxes(jmap("mailboxes"));
        for (std::string line; std::getline(boxes, line);)
            out.push_back(nlohmann::json::parse(line).at("path").get<std::string>());
        // Sorting makes two listings comparable with plain equality, however the server orders its
        // mailboxes.
        std::ranges::sort(out);
        return out;
    }
    // What dav_check.py finds below rosa's CardDAV (`cards`) or CalDAV (`todos`) home, one
    // object per item.
    std::vector<nlohmann::json> dav_items(const std::string& verb) {
        // Any verb other than "cards" selects the CalDAV home. The user name is appended directly
        // to the configured URL, so that URL has to end with its own slash.
        const std::string home = env_[verb == "cards" ? "CARDDAV_HOME_URL" : "CALDAV_HOME_URL"] +
                                 env_["ROSA_USER"] + "/";
        std::vector<nlohmann::json> out;
        std::istringstream items(testing::run_script(fmt::format(
            "python3 -I -B {}/dav_check.py {} --url {} --user {} --password {} --cafile {}",
            QUILLMERE_PEER_SCRIPTS, verb, home, env_["ROSA_USER"], env_["ROSA_PASS"],
            env_["CA_FILE"])));
        // The script prints one JSON object per line; a line that is not JSON throws here and
        // fails the test.
        for (std::string line; std::getline(items, line);)
            out.push_back(nlohmann::json::parse(line));
        return out;
    }
    // Reads each submitted message's .env file whole and passes over other files in the directory.
    // The order of a directory listing is unspecified, so callers may rely on the number of
    // entries but not on their positions.
    std::vector<std::string> outbox_envelopes() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(env_["OUTBOX_DIR"]))
            if (e.path().extension() == ".env") {
                std::ifstream in(e.path());
                out.emplace_back(std::istreambuf_iterator<char>(in),
                                 std::istreambuf_iterator<char>());
            }
        return out;
    }

    // Runs the IMAP script as rosa, so the mailbox is set up by a route that does not go through
    // the provider under test.
    std::string client(const std::string& command) {
        return testing::run_script(fmt::format(
            "python3 {}/imap_mailbox.py --host 127.0.0.1 --port {} --cafile {} --user {} "
            "--password {} {}",
            QUILLMERE_PEER_SCRIPTS, env_["IMAPS_PORT"], env_["CA_FILE"], env_["ROSA_USER"],
            env_["ROSA_PASS"], command));
    }
    // Answers a folder's row id together with its remote reference, which has no revision. The
    // lookup is by the folder's own name and not its path: "Projects/Älpha" is found as "Älpha".
    // The name is pasted into the SQL text, so it must not contain a single quote and should be
    // unique in the account.
    std::pair<std::int64_t, RemoteRef> folder_of(const std::string& name) {
        return {scalar(fmt::format("SELECT id FROM folders WHERE account_id={} AND name='{}'",
                                   account_.value(), name)),
                RemoteRef{account_,
                          text(fmt::format("SELECT remote_id FROM folders WHERE account_id={} AND "
                                           "name='{}'",
                                           account_.value(), name)),
                          std::nullopt}};
    }
    // Stores the bytes and takes one reference to them. Blobs are keyed by content, so writing the
    // same bytes twice gives one blob with two references; the tests do that on purpose where a
    // row and a queued change both hold the text. A failure is recorded and an empty reference
    // returned.
    store::blobs::BlobRef write(const std::string& bytes) {
        auto blob = store::blobs::write_blob(
            *store_, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        EXPECT_TRUE(blob);
        return blob ? *blob : store::blobs::BlobRef{};
    }
    // SQLite's hex() answers upper-case digits, so the digest text is raised to upper case before
    // the comparison.
    std::int64_t refcount(const store::blobs::BlobRef& blob) {
        return scalar(fmt::format("SELECT refcount FROM blobs WHERE hex(hash)=upper('{}')",
                                  contracts::support::hex_encode_digest(blob)));
    }
    // A draft the user wrote and uploaded earlier, queued for sending as `mime`.
    std::int64_t queue_send(const std::string& mime) {
        // The envelope recipients are fixed here and not read from the message, so the text passed
        // in should name Bob and Carol in its headers to agree with them. A failure to queue is
        // recorded and answered as 0.
        auto id =
            testing::queue_send(rt_, *store_, account_, *provider_->as_mail(), mime,
                                "rosa@example.test", {"bob@example.test", "carol@example.test"});
        EXPECT_TRUE(id) << (id ? "" : id.error());
        return id.value_or(0);
    }

    // Declared in this class, so it is released before the runtime and the store held by the base
    // class.
    contracts::provider::ProviderHandle provider_;
};

// Replays two unrelated kinds of change in one run, then replays once more to show that finished
// changes are not repeated; for the send, a repeat would mean a second mail to the recipients.
TEST_F(CyrusOutbound, FlagsAndASendThroughSubmission) {
    store::records::FlagPayload flags;
    flags.version = 1;
    flags.messages = {ref_of("msg1@")};
    flags.patch.flagged = true;
    const auto flag_op = queue(LocalChangeKind::SetFlags, contracts::json::to_json(flags));
    // SetUp does not empty the outbox directory, so the test counts the envelopes first and checks
    // the difference.
    const auto before = outbox_envelopes().size();
    const std::string mime =
        "From: Rosa <rosa@example.test>\r\nTo: Bob <bob@example.test>\r\nCc: "
        "carol@example.test\r\nSubject: Replayed send\r\nMessage-ID: "
        "<replayed-send@example.test>\r\nDate: Wed, 16 Dec 2026 10:00:00 +0000\r\n\r\nHello "
        "Bob.\r\n";
    const auto send_op = queue_send(mime);

    auto done = replay();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(*done, 2u);
    // State and error are joined so that one comparison checks both: a change that finished but
    // left an error "x" would read "donex". The coalesce is needed because joining with NULL gives
    // NULL in SQL.
    for (auto id : {flag_op, send_op})
        EXPECT_EQ(text(fmt::format("SELECT state||coalesce(last_error,'') FROM local_ops WHERE "
                                   "id={}",
                                   id)),
                  "done")
            << id;
    // The patch sets only the flagged mark, so $seen has to survive from the seeded message: a
    // replay that replaced the whole keyword set would lose it.
    EXPECT_EQ(keywords_of("msg1@example.test"),
              std::vector<std::string>{R"(["$flagged","$seen"])"});
    const auto envelopes = outbox_envelopes();
    ASSERT_EQ(envelopes.size(), before + 1);
    // An empty queue is a success with a count of 0, not an error, and the number of envelopes
    // stays one above the starting count.
    auto again = replay();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(outbox_envelopes().size(), before + 1);
}

TEST_F(CyrusOutbound, DeletionAndADraftUploadWithFlags) {
    // The payload of a deletion is a plain JSON array of message references.
    const std::vector<RemoteRef> doomed{ref_of("msg5@")};
    const auto delete_op = queue(LocalChangeKind::Delete, contracts::json::to_json(doomed));
    // Marks the row as waiting for this change to remove it. The row stays in the store until the
    // replay has succeeded on the server; the count near the end of the test checks that it is
    // then gone.
    exec(fmt::format("UPDATE messages SET pending_purge={} WHERE message_id LIKE '%msg5@%'",
                     delete_op));

    // A draft never uploaded, queued with its flags.
    const auto drafts = scalar(fmt::format(
        "SELECT id FROM folders WHERE account_id={} AND role='drafts'", account_.value()));
    const RemoteRef drafts_ref{
        account_, text(fmt::format("SELECT remote_id FROM folders WHERE id={}", drafts)),
        std::nullopt};
    const std::string mime =
        "From: rosa@example.test\r\nTo: bob@example.test\r\nSubject: Draft\r\nMessage-ID: "
        "<queued-draft@example.test>\r\n\r\nNot yet.\r\n";
    // The fingerprint is the SHA-256 of the message bytes, the same key under which write() stores
    // them. That is why it can serve below as the payload's blob reference and in refcount().
    store::MessageImport import;
    import.mime.assign(mime.begin(), mime.end());
    import.fingerprint = contracts::support::sha256(import.mime);
    auto parsed = mime::parse_message(import.mime, drafts_ref, import.meta);
    ASSERT_TRUE(parsed);
    auto document = store::records::SearchDocument::build(parsed->header, parsed->body_text);
    // One reference for the message row, one for the queued upload.
    write(mime);
    write(mime);
    // The insert runs inside a write transaction, so an error leaves no partly written message
    // behind.
    auto draft = store::write_transaction(*store_, [&](store::sqlite::Connection& c) {
        return store::messages::insert_message(c, drafts, account_.value(), import, *parsed,
                                               document, std::nullopt);
    });
    ASSERT_TRUE(draft) << draft.error().debug_text();
    // Turns the imported row into a draft that the server has never seen: no remote id, the draft
    // mark set, and revision 1 in the sidecar, the same revision the queued payload names. The
    // doubled braces are fmt's escape for literal ones in the JSON.
    exec(
        fmt::format("UPDATE messages SET remote_id=NULL,draft=1,sidecar_json=json_set("
                    "sidecar_json,'$.draft',json('{{\"version\":1,\"revision\":1}}')) WHERE id={}",
                    draft->value()));
    contracts::model::Flags wanted;
    wanted.draft = true;
    wanted.flagged = true;
    // The payload ties together the local row, the revision and the text to upload. Folder and
    // flags travel with it, so the new server copy is expected to carry both $draft and $flagged.
    const store::records::DraftPayload upload{.version = 2,
                                              .draft_id = *draft,
                                              .revision = 1,
                                              .blob_ref = import.fingerprint,
                                              .folder = drafts_ref,
                                              .flags = wanted};
    const auto upload_op = queue(LocalChangeKind::CreateDraft, contracts::json::to_json(upload));

    auto done = replay();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(*done, 2u);
    for (auto id : {delete_op, upload_op})
        EXPECT_EQ(text(fmt::format("SELECT state||coalesce(last_error,'') FROM local_ops WHERE "
                                   "id={}",
                                   id)),
                  "done")
            << id;
    // No copy of msg5 may remain, while msg4 must still be there once, which shows that the
    // deletion touched only the message it named.
    EXPECT_TRUE(keywords_of("msg5@example.test").empty());
    EXPECT_EQ(keywords_of("msg4@example.test").size(), 1u);
    EXPECT_EQ(keywords_of("queued-draft@example.test"),
              std::vector<std::string>{R"(["$draft","$flagged"])"});
    EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE message_id LIKE '%msg5@%'"), 0);
    // The row started with a NULL remote id, so any text here comes from the upload. Without it
    // the draft would still look as if it had never reached the server.
    EXPECT_FALSE(
        text(fmt::format("SELECT coalesce(remote_id,'') FROM messages WHERE id={}", draft->value()))
            .empty());
    // The upload gave back its own reference; the stored draft keeps one.
    EXPECT_EQ(refcount(import.fingerprint), 1);
}

// The account's store refuses to queue a rename for anything but IMAP, and the JMAP provider
// has no permanent folder deletion: both end refused, the server's folders as they were and the
// local view restored.
TEST_F(CyrusOutbound, FolderActionsAreRefusedAndTheFoldersStay) {
    // The list is taken before anything is queued and compared whole afterwards. The two checks
    // that follow make sure both target folders exist, since a missing folder would also leave the
    // list unchanged.
    const auto before = mailbox_paths();
    ASSERT_NE(std::ranges::find(before, "Unsubscribed"), before.end());
    ASSERT_NE(std::ranges::find(before, "Projects/\u00c4lpha"), before.end());
    const auto [unsubscribed, unsubscribed_ref] = folder_of("Unsubscribed");
    // A rename uses the same payload type as a deletion, and the presence of rename_to tells them
    // apart.
    const store::records::TrashOperation rename{.version = 3,
                                                .root = LocalId::from_row_id(unsubscribed).value(),
                                                .folder = unsubscribed_ref,
                                                .delete_root = true,
                                                .move_to_trash = false,
                                                .rename_to = "Renamed"};
    const auto rename_op = queue(LocalChangeKind::RenameFolder, contracts::json::to_json(rename));
    // The folder row is marked with the id of its queued change, as the message row is for a
    // deletion. A refusal has to clear this mark again, which the count of marked folders checks
    // after the replay.
    exec(fmt::format("UPDATE folders SET pending_purge={} WHERE id={}", rename_op, unsubscribed));
    const auto [alpha, alpha_ref] = folder_of("\u00c4lpha");
    // The deletion is queued with the reference the provider prepares, not with the stored one.
    // Preparing succeeds even though the deletion itself is refused later.
    auto prepared = rt_.block_on(provider_->as_mail()->prepare_folder_deletion(alpha_ref));
    ASSERT_TRUE(prepared) << prepared.error().message();
    const store::records::TrashOperation removal{.version = 1,
                                                 .root = LocalId::from_row_id(alpha).value(),
                                                 .folder = *prepared,
                                                 .delete_root = true,
                                                 .move_to_trash = false,
                                                 .rename_to = std::nullopt};
    const auto delete_op = queue(LocalChangeKind::DeleteFolder, contracts::json::to_json(removal));
    exec(fmt::format("UPDATE folders SET pending_purge={} WHERE id={}", delete_op, alpha));

    auto done = replay();
    // The replay reports an error as a whole, yet both changes are found settled after this single
    // run: the first refusal does not keep the second change from being tried.
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), std::string(outbound::kT7));
    // The two errors differ because the changes fail at different points: the rename on its
    // payload, the deletion on the server's refusal.
    EXPECT_EQ(
        text(fmt::format("SELECT state||'|'||last_error FROM local_ops WHERE id={}", rename_op)),
        "failed|Invalid trash emptying operation");
    EXPECT_EQ(
        text(fmt::format("SELECT state||'|'||last_error FROM local_ops WHERE id={}", delete_op)),
        "failed|Server rejected the folder action. The local view was restored.");
    EXPECT_EQ(mailbox_paths(), before);
    EXPECT_EQ(keywords_of("msg5@example.test").size(), 1u);
    EXPECT_EQ(scalar("SELECT count(*) FROM folders WHERE pending_purge IS NOT NULL"), 0);
    EXPECT_EQ(text(fmt::format("SELECT full_path FROM folders WHERE id={}", unsubscribed)),
              "Unsubscribed");
    // Failed changes are final. A second run finds nothing to do and succeeds with 0, where a
    // retry would report the same error again.
    auto again = replay();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, 0u);
}

// A contact's and a task's creation, update and deletion replayed through the CardDAV and CalDAV
// views, once or with a child killed right after each write's server call in turn and the next
// run taking that write in again: dav_check.py reads rosa's homes after, each written item held
// once with its last text and the deleted ones gone.
class CyrusOutboundDav : public CyrusOutbound, public ::testing::WithParamInterface<bool> {};

// Runs six writes: a creation, an update and a deletion for a contact, then the same for a task.
// The parameter chooses between one undisturbed replay and one in which a child process dies after
// each write. The checks at the end are the same for both, apart from how many writes the last
// replay has left to do.
TEST_P(CyrusOutboundDav, ContactAndTaskWritesThroughDav) {
    const bool killed = GetParam();
    // The process id keeps the UIDs apart from those of other test processes using the same homes.
    const std::string tag = std::to_string(::getpid());
    auto* contacts = provider_->as_contacts();
    auto* tasks = provider_->as_tasks();
    ASSERT_TRUE(contacts && tasks);
    auto books = rt_.block_on(contacts->list_address_books());
    ASSERT_TRUE(books) << books.error().message();
    // Takes the first collection that allows writing, as a home may also list read-only ones.
    const auto book = std::ranges::find_if(*books, [](const auto& b) { return b.can_write; });
    ASSERT_NE(book, books->end());
    auto lists = rt_.block_on(tasks->list_task_lists());
    ASSERT_TRUE(lists) << lists.error().message();
    const auto list = std::ranges::find_if(*lists, [](const auto& l) { return l.can_write; });
    ASSERT_NE(list, lists->end());
    exec(fmt::format("INSERT INTO addressbooks(account_id,name,remote_id) VALUES({},'{}','{}')",
                     account_.value(), book->name, book->remote.remote_id));
    // The row just inserted has the highest id, so max(id) finds it; the same lookup is used for
    // the task list and for each item below.
    const auto book_row = scalar("SELECT max(id) FROM addressbooks");
    exec(fmt::format(
        "INSERT INTO task_lists(account_id,remote_id,name,can_write) VALUES({},'{}','{}',1)",
        account_.value(), list->remote.remote_id, list->name));
    const auto list_row = scalar("SELECT max(id) FROM task_lists");

    const auto card = [&](const std::string& uid, const std::string& name) {
        return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:" + name + "\r\nN:" + name +
               ";;;;\r\nEND:VCARD\r\n";
    };
    const auto todo = [&](const std::string& uid, const std::string& summary) {
        return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillmere tests//NL\r\nBEGIN:VTODO\r\n"
               "UID:" +
               uid + "\r\nDTSTAMP:20260101T090000Z\r\nSUMMARY:" + summary +
               "\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
    };
    // One planned change and its expected result. The two optional texts define its kind: only
    // wanted is a creation, both are an update, only stored is a deletion.
    struct Write {
        bool of_tasks;
        std::string uid;
        // On the server before the replay; none for a creation.
        std::optional<std::string> stored;
        // What the replay writes; none for a deletion.
        std::optional<std::string> wanted;
        // Filled in while queueing: the contact or task row, the queued change, and the blob with
        // the local text. The final checks find their rows through these.
        std::int64_t row = 0;
        std::int64_t op = 0;
        store::blobs::BlobRef blob{};
    };
    std::vector<Write> writes;
    for (const bool of_tasks : {false, true}) {
        // The two lambdas have different types, so both are wrapped in std::function to give the
        // conditional a common type.
        const auto text_of = of_tasks ? std::function(todo) : std::function(card);
        const std::string kind = of_tasks ? "todo-" : "card-";
        writes.push_back({of_tasks, "created-" + kind + tag, std::nullopt,
                          text_of("created-" + kind + tag, "Created")});
        writes.push_back({of_tasks, "updated-" + kind + tag,
                          text_of("updated-" + kind + tag, "Before"),
                          text_of("updated-" + kind + tag, "Updated")});
        writes.push_back({of_tasks, "deleted-" + kind + tag,
                          text_of("deleted-" + kind + tag, "Deleted"), std::nullopt});
    }
    // By reference, because the loop records row, change and blob in each entry for the checks
    // after the replay.
    for (auto& w : writes) {
        const RemoteRef& collection = w.of_tasks ? list->remote : book->remote;
        std::optional<RemoteRef> existing;
        // Updates and deletions need the item on the server first. It is saved directly, outside
        // the queue, and the answered reference becomes the one the local row and the queued
        // change start from.
        if (w.stored) {
            auto saved =
                w.of_tasks
                    ? rt_.block_on(tasks->save_task(collection, *w.stored, std::nullopt))
                    : rt_.block_on(contacts->save_contact(collection, *w.stored, std::nullopt));
            ASSERT_TRUE(saved) << saved.error().message();
            // The revision is read without a further check when the SQL is built, so a missing one
            // has to stop the test here.
            ASSERT_TRUE(saved->remote_rev);
            existing = *saved;
        }
        // The local copy and the queued change each hold a reference to the text written.
        const std::string& local = w.wanted ? *w.wanted : *w.stored;
        w.blob = write(local);
        write(local);
        const std::string digest = contracts::support::hex_encode_digest(w.blob);
        // Built as complete SQL literals, quotes included, so that a creation stores a real NULL
        // and not the text 'NULL'.
        const std::string remote_id = existing ? "'" + existing->remote_id + "'" : "NULL";
        const std::string remote_rev = existing ? "'" + *existing->remote_rev + "'" : "NULL";
        if (w.of_tasks) {
            // The record is serialized before its row exists, so its id is a fixed 1; the test
            // itself refers to the row through w.row. A creation has no resource of its own yet
            // and uses the list's remote id in its reference.
            const store::records::Task task{
                .id = LocalId::from_row_id(1).value(),
                .list_id = LocalId::from_row_id(list_row).value(),
                .uid = w.uid,
                .remote = existing.value_or(RemoteRef{account_, list->remote.remote_id, {}}),
                .vtodo_blob_ref = w.blob,
                .title = "Task",
                .description = {},
                .start = {},
                .due = {},
                .tz = {},
                .completed_at = {}};
            auto data = task.to_json();
            ASSERT_TRUE(data);
            exec(
                fmt::format("INSERT INTO tasks(list_id,uid,remote_id,remote_rev,vtodo_blob_hash,"
                            "title,status,data_json) VALUES({},'{}',{},{},x'{}','Task',"
                            "'needs-action','{}')",
                            list_row, w.uid, remote_id, remote_rev, digest, *data));
            w.row = scalar("SELECT max(id) FROM tasks");
        } else {
            exec(
                fmt::format("INSERT INTO contacts(addressbook_id,remote_id,remote_rev,uid,"
                            "vcard_blob_hash,display_name) VALUES({},{},{},'{}',x'{}','Card')",
                            book_row, remote_id, remote_rev, w.uid, digest));
            w.row = scalar("SELECT max(id) FROM contacts");
        }
        // An empty existing marks a creation, and remove is set exactly when there is no wanted
        // text. A deletion still names a blob, the text last stored, so its reference has to be
        // given back too.
        store::records::CollaborationOperation op{.version = 1,
                                                  .item = LocalId::from_row_id(w.row).value(),
                                                  .tasks = w.of_tasks,
                                                  .events = false,
                                                  .send_scheduling_messages = false,
                                                  .remove = !w.wanted,
                                                  .collection = collection,
                                                  .existing = existing,
                                                  .blob = w.blob};
        // Only the collection's account and id stay in the queued change; a revision from the
        // earlier listing is dropped.
        op.collection.remote_rev.reset();
        const auto kind =
            w.of_tasks
                ? (w.wanted ? LocalChangeKind::UpsertTask : LocalChangeKind::DeleteTask)
                : (w.wanted ? LocalChangeKind::UpsertContact : LocalChangeKind::DeleteContact);
        w.op = queue(kind, contracts::json::to_json(op));
    }

    if (killed) {
        // The first child dies after the first write; each later one takes in the write the one
        // before died in, then dies after the next.
        const auto profile = (dir_.path() / "profile").string();
        // The children open the same profile, so the parent closes its store first and opens it
        // again only after the last child has ended.
        store_.reset();
        // With six writes, child 0 dies at its first save. Child 1 repeats write 0 as its first
        // save and dies at its second, which is write 1, and so on until child 5 dies at write 5.
        // That is why the kill count is 1 for the first child and 2 for the others.
        for (std::size_t i = 0; i < writes.size(); ++i)
            EXPECT_TRUE(testing::run_child_test(
                "CyrusOutboundChild.ReplayUntilKilled",
                {"QUILLMERE_OUTBOUND_PROFILE=" + profile,
                 "QUILLMERE_OUTBOUND_KILL_AT=save_collaboration",
                 "QUILLMERE_OUTBOUND_KILL_NTH=" + std::to_string(i == 0 ? 1 : 2),
                 "QUILLMERE_OUTBOUND_ACCOUNT=" + std::to_string(account_.value())}))
                << "the child was not killed after write " << i;
        auto reopened = store::Store::open(profile);
        ASSERT_TRUE(reopened) << reopened.error().debug_text();
        store_.emplace(std::move(*reopened));
        test_support::report_kills("collaboration writes", writes.size(),
                                   std::vector<std::string>(writes.size(), "save_collaboration"));
    }
    // A failed replay still leaves the servers to read.
    auto done = replay();
    // After the kills only the last write is still open, so this run completes 1; an uninterrupted
    // run completes all 6. The comparison does not stop the test, which lets the checks below show
    // which items went wrong.
    EXPECT_EQ(done ? *done : 0u, killed ? 1u : writes.size())
        << (done ? "" : done.error().message());

    const auto cards = dav_items("cards");
    const auto todos = dav_items("todos");
    for (const auto& w : writes) {
        EXPECT_EQ(text(fmt::format("SELECT state||coalesce(last_error,'') FROM local_ops WHERE "
                                   "id={}",
                                   w.op)),
                  "done")
            << w.uid;
        // Collects each server item with this UID, not just the first. A creation repeated after a
        // kill that made a second resource would show up here as two entries.
        std::vector<std::string> held;
        std::string href;
        for (const auto& item : w.of_tasks ? todos : cards)
            if (item.at("uid") == w.uid) {
                held.push_back(item.at(w.of_tasks ? "summary" : "fn").get<std::string>());
                href = item.at("href").get<std::string>();
            }
        // The UID's first part names the kind of write: "updated-card-123" gives "updated". The
        // expected text follows from it, and a deletion expects an empty list.
        const std::string name = w.uid.substr(0, w.uid.find('-'));
        EXPECT_EQ(held, w.wanted
                            ? std::vector<std::string>{name == "created" ? "Created" : "Updated"}
                            : std::vector<std::string>{})
            << w.uid;
        const std::string table = w.of_tasks ? "tasks" : "contacts";
        if (w.wanted) {
            // The row holds the server's reference to the resource written.
            const std::string remote = text(fmt::format(
                "SELECT coalesce(remote_id,'')||' '||coalesce(remote_rev,'') FROM {} WHERE id={}",
                table, w.row));
            // The stored id and revision are joined by a space, so the text must contain the href
            // followed by a space and the quotation mark that opens the ETag. The search is not
            // tied to the start, so a stored id may be a full URL ending in the href. An empty
            // href, meaning the item was not found, fails as well.
            EXPECT_TRUE(!href.empty() && remote.find(href + " \"") != std::string::npos)
                << w.uid << ": " << remote << " for " << href;
            // Of the two references taken when queueing, the finished change has given back its
            // own and the row keeps the other. After a deletion the row is gone too, so the count
            // falls to 0.
            EXPECT_EQ(refcount(w.blob), 1) << w.uid;
        } else {
            EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM {} WHERE id={}", table, w.row)), 0);
            EXPECT_EQ(refcount(w.blob), 0) << w.uid;
        }
    }
}

// The names replace the default numeric suffixes, so a failure shows which mode it came from.
// GoogleTest accepts only letters, digits and underscores here, and each name must be unique.
INSTANTIATE_TEST_SUITE_P(Replays, CyrusOutboundDav, ::testing::Bool(), [](const auto& info) {
    return info.param ? std::string("KilledAfterEachServerCall") : std::string("Uninterrupted");
});

// The child of the test above.
TEST(CyrusOutboundChild, ReplayUntilKilled) {
    // The parent passes profile, account and kill point through the environment. This test
    // supplies only the step specific to Cyrus, making a connected provider inside the child,
    // because a connection cannot be carried over from the parent process.
    testing::replay_until_killed(
        "cyrus", [](runtime::Runtime& rt, LocalId account,
                    const contracts::support::AccountSettings& settings, auto& env) {
            auto shared = std::make_shared<contracts::support::AccountSettings>(settings);
            auto provider = jmap::make_jmap_provider(account, shared);
            const bool connected =
                rt.block_on(provider->connect(contracts::support::Credentials::password(
                                                  env["ROSA_USER"], env["ROSA_PASS"]),
                                              *shared))
                    .has_value();
            // An ASSERT would not compile in a lambda that returns a value, so the failure is
            // recorded here and a null provider tells the caller that no connection was made.
            EXPECT_TRUE(connected);
            return connected ? provider : nullptr;
        });
}

}  // namespace
}  // namespace quillmere::sync
