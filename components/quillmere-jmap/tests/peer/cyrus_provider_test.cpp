/*
 * Drives the JMAP mail provider against a running Cyrus server: folders, imports, paged
 * inventories, sync steps, sending, and recovery after a lost answer. The fixture sets the
 * certificate file first, then each test signs in and works in folders of its own, so that what
 * other runs leave on the server does not disturb the counts. Messages are built from an id or a
 * number, which makes equal input give equal bytes and lets a test say which stored message it got
 * back. Two tests also route a provider through a logging proxy and check the requests themselves,
 * while a second, direct provider seeds and verifies outside that log.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "fixture_support.hpp"
#include "jmap_test_ids.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/jmap/jmap_provider.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace quillmere::jmap {
namespace {

namespace cp = contracts::provider;
using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::model::FolderRole;
namespace support = contracts::support;

using testing::account;

// A tag that makes this run's folders and messages unique on the shared server.
const std::string& run_tag() {
    // The static keeps one value for the whole process, so helpers called at different times agree
    // on it. It joins the process id and the clock in milliseconds modulo 100,000,000: process
    // 4242 at 1,700,000,012,345 ms gives "4242-12345". The remainder repeats after about 27.8
    // hours, and the process id tells apart runs started in the same millisecond.
    static const std::string tag =
        fmt::format("{}-{}", ::getpid(),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                            .count() %
                        100000000);
    return tag;
}

// The id goes into both Subject and Message-ID, so a repeated id and body give identical bytes and
// a new id gives a new message. The encoded word decodes to "Grüße", which is how the subject
// reads back, followed by a blank and the id.
std::string message(const std::string& id, std::string_view body = "Hello") {
    return fmt::format(
        "From: Alice <alice@localhost>\r\nTo: bob@localhost\r\nSubject: "
        "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?= "
        "{}\r\nMessage-ID: <{}@quillmere.test>\r\nDate: Mon, 2 Jan 2023 10:00:00 +0100\r\n"
        "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n{}\r\n",
        id, id, body);
}

// The fingerprint is taken over the same bytes as `raw` and must stay in step with it. Two values
// are chosen to show what the server does to them: the time has a fraction of .750, and the
// keyword begins with a capital letter.
cp::ImportRequest import_of(const std::string& raw, bool flagged) {
    cp::ImportRequest request;
    request.raw.assign(raw.begin(), raw.end());
    request.fingerprint = contracts::support::sha256(raw);
    request.meta.received_at = contracts::json::parse_rfc3339("2023-01-02T09:00:05.750Z").value();
    request.meta.flags.seen = true;
    request.meta.flags.flagged = flagged;
    request.meta.keywords = {"Migrated"};
    return request;
}

// Messages of one size, told apart by their number.
std::string same_size(const std::string& tag, int n) {
    // The number is padded to five digits in both places, so with one tag the messages numbered 0
    // to 99,999 have the same length and differ in content. A size filter cannot separate them; a
    // digest can.
    return fmt::format(
        "From: Alice <alice@localhost>\r\nTo: bob@localhost\r\nSubject: Notice\r\n"
        "Message-ID: <notice-{:05d}-{}@quillmere.test>\r\n\r\nNotice {:05d}\r\n",
        n, tag, n);
}

// Counts from midnight UTC of a day in February 2023. The seconds may run past a minute or an
// hour: at_second(3, 3600) is 01:00:00 on the third.
contracts::model::Timestamp at_second(int day, int second) {
    return std::chrono::sys_days{std::chrono::year{2023} / 2 / day} + std::chrono::seconds(second);
}

// lost_answer_proxy.py in front of the peer, its CA trusted beside the peer's for the life of
// the object.
class LostAnswerProxy {
  public:
    explicit LostAnswerProxy(const std::map<std::string, std::string>& env)
        : ca_(net::testing::make_test_ca(dir_.path(), "proxy")) {
        const auto ports = dir_.path() / "port";
        const auto log = dir_.path() / "proxy.log";
        const auto bundle = dir_.path() / "trust.pem";
        // Both CAs go into one bundle, because a test talks to the proxy and directly to the
        // server while the same setting is in force. The stream is a temporary and closes at the
        // end of this statement, so the file is complete before anything reads it.
        std::ofstream(bundle) << net::testing::read_file(env.at("CA_FILE"))
                              << net::testing::read_file(ca_.ca_file);
        child_ = net::testing::Child(
            {"/usr/bin/python3", "-I", "-B",
             std::string(QUILLMERE_JMAP_FIXTURE_DIR) + "/lost_answer_proxy.py", "--cert",
             ca_.server_cert.string(), "--key", ca_.server_key.string(), "--port-file",
             ports.string(), "--upstream", env.at("BASE_URL"), "--upstream-ca", env.at("CA_FILE")},
            log);
        // The port is not known beforehand: the script writes it to the file, and url() gives a
        // usable address once it has been read here.
        port_ = std::stoi(net::testing::wait_for_file(ports, child_, log));
        // Takes the place of the fixture's own setting, so the proxy has to be created before a
        // provider connects through it.
        trust_ = std::make_unique<net::testing::ScopedEnv>("SSL_CERT_FILE", bundle.string());
    }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The answer of the next import request is lost once the server has stored it.
    void arm(runtime::Runtime& rt) { get(rt, "/qm-proxy/arm"); }
    // What went through so far, one line per request (see lost_answer_proxy.py).
    std::vector<std::string> log(runtime::Runtime& rt) {
        // Splits on line feeds; a line feed at the end of the log adds no empty entry, so the
        // number of lines can serve as a position for since().
        std::istringstream in(get(rt, "/qm-proxy/log"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

  private:
    // Uses a client of its own for each call, apart from the provider under test. A failed request
    // is recorded as a test failure and gives an empty text, which log() turns into no lines.
    std::string get(runtime::Runtime& rt, const std::string& path) {
        net::HttpClient http(rt.executor());
        net::HttpRequest request;
        request.url = url(path);
        auto response = rt.block_on(http.send(request));
        EXPECT_TRUE(response.has_value());
        return response ? response->body : std::string();
    }

    // The order matters. ca_ is made inside dir_, so dir_ has to be constructed first; on the way
    // out the certificate setting goes first, then the child process, and the directory with its
    // keys and log last.
    net::testing::TempDir dir_;
    net::testing::TestCa ca_;
    net::testing::Child child_;
    std::unique_ptr<net::testing::ScopedEnv> trust_;
    int port_ = 0;
};

// The lines of `lines` from `from` on.
std::vector<std::string> since(const std::vector<std::string>& lines, std::size_t from) {
    // The start is clamped to the length, so asking for the lines from 7 on in a log of 5 gives an
    // empty list instead of an iterator past the end.
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end()};
}

std::size_t starting(const std::vector<std::string>& lines, std::string_view prefix) {
    return static_cast<std::size_t>(
        std::ranges::count_if(lines, [&](const std::string& l) { return l.starts_with(prefix); }));
}

// Holds the server's environment, the certificate setting and the runtime. The providers are
// locals of the tests and so are gone before these members are destroyed.
class CyrusProviderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_ = net::testing::read_peer_env("cyrus");
        if (!env_)
            GTEST_SKIP() << "cyrus peer is not running";
        trust_ = std::make_unique<net::testing::ScopedEnv>("SSL_CERT_FILE", env_->at("CA_FILE"));
    }

    // `url_key` names the entry of the peer environment to connect to, and `options` is there for
    // the paging test. A name other than "alice" signs in as bob. A failed sign-in is recorded but
    // does not stop the test, and the provider is returned all the same.
    contracts::provider::ProviderHandle connect(const std::string& who, std::int64_t id = 1,
                                                const std::string& url_key = "JMAP_SESSION_URL",
                                                JmapProviderOptions options = {}) {
        auto settings = std::make_shared<contracts::support::AccountSettings>();
        settings->kind = contracts::model::AccountKind::Tarvexo;
        settings->endpoints["jmap_session_url"] = env_->at(url_key);
        auto provider = make_jmap_provider(account(id), settings, options);
        const std::string upper = who == "alice" ? "ALICE" : "BOB";
        auto info = rt_.block_on(
            provider->connect(contracts::support::Credentials::password(env_->at(upper + "_USER"),
                                                                        env_->at(upper + "_PASS")),
                              *settings));
        EXPECT_TRUE(info) << info.error().message();
        return provider;
    }

    // A provider signed in as alice through `proxy`.
    contracts::provider::ProviderHandle connect_through(LostAnswerProxy& proxy) {
        auto settings = std::make_shared<contracts::support::AccountSettings>();
        settings->kind = contracts::model::AccountKind::Tarvexo;
        // The session is asked for at the proxy's address. The proxy has to outlive the returned
        // provider, so tests declare it first.
        settings->endpoints["jmap_session_url"] = proxy.url("/jmap/");
        auto provider = make_jmap_provider(account(1), settings);
        auto info =
            rt_.block_on(provider->connect(contracts::support::Credentials::password(
                                               env_->at("ALICE_USER"), env_->at("ALICE_PASS")),
                                           *settings));
        EXPECT_TRUE(info) << info.error().message();
        return provider;
    }

    // Imports of `texts` into `folder`, each arriving at its own time; all must be stored.
    // The stored messages' ids.
    std::vector<std::string> import_all(
        cp::MailProvider& mail, const RemoteRef& folder,
        const std::vector<std::pair<std::string, contracts::model::Timestamp>>& texts) {
        std::vector<cp::PreparedImport> batch;
        for (const auto& [text, at] : texts) {
            auto request = import_of(text, false);
            // Replaces the fixed time set by import_of, so that tests can spread messages over
            // seconds or gather them in one.
            request.meta.received_at = at;
            batch.push_back(cp::PreparedImport{folder, std::move(request), {folder}});
        }
        std::vector<std::string> out;
        // Answers are taken in the order of `texts`. A failed import leaves an empty id in its
        // place instead of being left out, so that index i of the result still belongs to
        // texts[i].
        for (auto& answer : rt_.block_on(mail.import_batch(std::move(batch)))) {
            EXPECT_TRUE(answer) << answer.error().message();
            out.push_back(answer ? answer->receipt.remote().remote_id : std::string());
        }
        return out;
    }

    // The ids the folder's inventory lists.
    std::vector<std::string> listed(cp::MailProvider& mail, const RemoteRef& folder) {
        // Follows the page cursor until a page has none. Ids are kept in a vector with repeats, so
        // a caller can tell a message listed twice by comparing with a set. An error leaves the
        // loop, since there is no new cursor to go on with.
        std::vector<std::string> ids;
        std::optional<std::string> cursor;
        do {
            auto page = rt_.block_on(mail.migration_inventory(folder, cursor));
            EXPECT_TRUE(page) << page.error().message();
            if (!page)
                break;
            for (const auto& item : page->items)
                ids.push_back(item.remote_id);
            cursor = page->next;
        } while (cursor);
        return ids;
    }

    support::RemoteFolder make_folder(cp::MailProvider& mail, std::optional<RemoteRef> parent,
                                      const std::string& name) {
        auto folder = rt_.block_on(mail.create_folder(parent, name));
        EXPECT_TRUE(folder) << folder.error().message();
        return *folder;
    }

    std::optional<std::map<std::string, std::string>> env_;
    std::unique_ptr<net::testing::ScopedEnv> trust_;
    runtime::Runtime rt_;
};

TEST_F(CyrusProviderTest, SessionsAndMailboxIdentity) {
    auto alice = connect("alice");
    auto alice_again = connect("alice");
    auto bob = connect("bob");
    auto a = rt_.block_on(alice->as_mail()->mailbox_identity());
    auto a2 = rt_.block_on(alice_again->as_mail()->mailbox_identity());
    auto b = rt_.block_on(bob->as_mail()->mailbox_identity());
    ASSERT_TRUE(a && a2 && b);
    // The identity belongs to the mailbox and not to the provider object: two sign-ins of one user
    // agree, and another user's differs.
    EXPECT_EQ(*a, *a2);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(rt_.block_on(alice->server_host()), std::optional<std::string>("127.0.0.1"));
    auto caps = rt_.block_on(alice->capabilities());
    EXPECT_TRUE(caps.mail_import);
    // The figure is 1 GiB in bytes, as this server announces it; another server setting would
    // change it.
    EXPECT_EQ(caps.max_message_size, std::optional<std::uint64_t>(1073741824));
}

// The address as the destination form suggests it: the well-known resource redirects to the
// session resource, which the provider then uses as the session URL.
TEST_F(CyrusProviderTest, WellKnownAddressReachesTheSession) {
    // Both providers use the same user and the same local account id, so the address they start
    // from is the one difference between them.
    auto direct = connect("alice");
    auto known = connect("alice", 1, "JMAP_WELL_KNOWN_URL");
    auto a = rt_.block_on(direct->as_mail()->mailbox_identity());
    auto b = rt_.block_on(known->as_mail()->mailbox_identity());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    // Goes one step past the sign-in: the address reached by the redirect must also serve ordinary
    // requests.
    auto folders = rt_.block_on(known->as_mail()->list_folders());
    ASSERT_TRUE(folders) << folders.error().message();
    EXPECT_FALSE(folders->empty());
}

TEST_F(CyrusProviderTest, FoldersWithRolesNestingAndNonAsciiNames) {
    auto alice = connect("alice");
    auto* mail = alice->as_mail();
    const std::string top_name = "qm-jmap-" + run_tag();
    auto top = make_folder(*mail, std::nullopt, top_name);
    auto child = make_folder(*mail, top.remote, "Ünïcødé 日本");
    // The path is the parent's name, a slash and the folder's own name, with the non-ASCII
    // characters unescaped.
    EXPECT_EQ(child.full_path, top_name + "/Ünïcødé 日本");

    auto folders = rt_.block_on(mail->list_folders());
    ASSERT_TRUE(folders) << folders.error().message();
    // Roles are collected over the whole account, because the new folders have none and the
    // standard ones belong to the user.
    std::set<FolderRole> roles;
    bool nested = false;
    for (const auto& f : *folders) {
        if (f.role)
            roles.insert(*f.role);
        // The parent is compared by its remote id alone, so a revision in either reference does
        // not matter.
        if (f.remote == child.remote)
            nested = f.parent && f.parent->remote_id == top.remote.remote_id;
    }
    EXPECT_TRUE(nested);
    for (auto role : {FolderRole::Inbox, FolderRole::Drafts, FolderRole::Sent, FolderRole::Trash})
        EXPECT_TRUE(roles.contains(role));
    // A line feed in a folder name must be refused.
    EXPECT_FALSE(rt_.block_on(mail->create_folder(std::nullopt, "bad\nname")));
}

TEST_F(CyrusProviderTest, ImportKeepsStateBytesAndAnswersTheExistingCopy) {
    auto alice = connect("alice");
    auto* mail = alice->as_mail();
    auto folder = make_folder(*mail, std::nullopt, "qm-jmap-import-" + run_tag());
    // The body holds two-byte UTF-8 characters and a line that begins with a dot, both of which a
    // careless transfer would alter. The digest of what is read back later must equal that of this
    // text.
    const std::string raw = message("import-" + run_tag(), "Bytes \xc3\xa4\xc3\xb6\r\n.dot line");

    auto receipt = rt_.block_on(mail->import_message(folder.remote, import_of(raw, true)));
    ASSERT_TRUE(receipt) << receipt.error().message();
    EXPECT_EQ(receipt->kind(), cp::ImportReceipt::Kind::Created);
    // The same bytes sent to the same folder are not stored again; the answer names the copy
    // already there and says so by its kind.
    auto again = rt_.block_on(mail->import_message(folder.remote, import_of(raw, true)));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->kind(), cp::ImportReceipt::Kind::Existing);
    EXPECT_EQ(again->remote().remote_id, receipt->remote().remote_id);

    auto read = rt_.block_on(mail->fetch_flags_and_headers(receipt->remote(), {folder.remote}));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(contracts::support::sha256(std::span<const std::uint8_t>(read->message.raw)),
              contracts::support::sha256(raw));
    EXPECT_TRUE(read->message.flags.seen);
    EXPECT_TRUE(read->message.flags.flagged);
    // "Migrated" was sent and "migrated" comes back, so keywords have to be compared in lower
    // case.
    EXPECT_EQ(read->message.keywords, std::vector<std::string>{"migrated"});
    // The fraction is cut off and not rounded: 05.750 is stored as 05. Code that looks for a
    // message by its arrival time has to compare whole seconds.
    EXPECT_EQ(contracts::json::format_rfc3339(read->message.received_at), "2023-01-02T09:00:05Z");
    ASSERT_EQ(read->folders.size(), 1u);

    auto page = rt_.block_on(mail->migration_inventory(folder.remote, std::nullopt));
    ASSERT_TRUE(page);
    // A single item shows that the second import added nothing.
    EXPECT_EQ(page->items.size(), 1u);
}

// Identical bytes are one Email here: two folders' copies of one message share it, and so does
// the user's own filing. Moving one copy's membership leaves the others, keywords included.
TEST_F(CyrusProviderTest, AmendingFoldersOfASharedEmailKeepsTheOthers) {
    auto alice = connect("alice");
    auto* mail = alice->as_mail();
    auto q1 = make_folder(*mail, std::nullopt, "qm-jmap-amend-q1-" + run_tag());
    auto q2 = make_folder(*mail, std::nullopt, "qm-jmap-amend-q2-" + run_tag());
    auto q3 = make_folder(*mail, std::nullopt, "qm-jmap-amend-q3-" + run_tag());
    auto keep = make_folder(*mail, std::nullopt, "qm-jmap-amend-keep-" + run_tag());
    const std::string raw = message("amend-" + run_tag());
    auto first = rt_.block_on(mail->import_message(q1.remote, import_of(raw, true)));
    ASSERT_TRUE(first) << first.error().message();
    auto twin = rt_.block_on(mail->import_message(q2.remote, import_of(raw, true)));
    ASSERT_TRUE(twin) << twin.error().message();
    // The rest of the test depends on this: one id now stands for the message in both folders, so
    // a change made for q1 acts on the very Email that q2 holds.
    ASSERT_EQ(twin->remote().remote_id, first->remote().remote_id);
    const std::vector<RemoteRef> email{first->remote()};
    // The message is in q2 already; copying it there again must succeed and leave a single
    // membership.
    ASSERT_TRUE(rt_.block_on(mail->copy_messages(email, q2.remote)));
    ASSERT_TRUE(rt_.block_on(mail->copy_messages(email, keep.remote)));

    // The first list is left and the second is entered. Memberships go from q1, q2 and keep to q2,
    // q3 and keep.
    ASSERT_TRUE(rt_.block_on(mail->amend_folders(email, {{q1.remote}, {q3.remote}})));
    // Asks about q1 too, so that a membership left behind there would show up in the set compared
    // below.
    auto read = rt_.block_on(mail->fetch_flags_and_headers(
        first->remote(), {q1.remote, q2.remote, q3.remote, keep.remote}));
    ASSERT_TRUE(read) << read.error().message();
    std::set<std::string> held;
    for (const auto& folder : read->folders)
        held.insert(folder.remote_id);
    EXPECT_EQ(held, (std::set<std::string>{q2.remote.remote_id, q3.remote.remote_id,
                                           keep.remote.remote_id}));
    EXPECT_EQ(read->message.keywords, std::vector<std::string>{"migrated"});
    EXPECT_TRUE(read->message.flags.flagged);
}

// A move into a mailbox deleted since it was chosen: the server may take the entry as done, so
// the Email enters first and leaves only once it is seen in the new mailbox. It keeps the one
// it had rather than being left in none (and destroyed).
TEST_F(CyrusProviderTest, AmendingIntoADeletedMailboxKeepsTheEmailWhereItWas) {
    auto alice = connect("alice");
    auto* mail = alice->as_mail();
    auto here = make_folder(*mail, std::nullopt, "qm-jmap-gone-here-" + run_tag());
    auto gone = make_folder(*mail, std::nullopt, "qm-jmap-gone-there-" + run_tag());
    // Deleted before the move is tried, so `gone` still holds an id that looks usable but names no
    // mailbox any more.
    ASSERT_TRUE(rt_.block_on(mail->delete_folder(gone.remote)));
    auto imported = rt_.block_on(
        mail->import_message(here.remote, import_of(message("gone-" + run_tag()), true)));
    ASSERT_TRUE(imported) << imported.error().message();
    const std::vector<RemoteRef> email{imported->remote()};

    auto moved = rt_.block_on(mail->amend_folders(email, {{here.remote}, {gone.remote}}));
    // The call as a whole has to fail, so that the caller does not record the message as moved.
    EXPECT_FALSE(moved);
    auto read = rt_.block_on(mail->fetch_flags_and_headers(imported->remote(), {here.remote}));
    ASSERT_TRUE(read) << read.error().message();
    // One folder, the old one, shows both that the message was not lost and that no half-made move
    // remains.
    ASSERT_EQ(read->folders.size(), 1u);
    EXPECT_EQ(read->folders.front().remote_id, here.remote.remote_id);
}

TEST_F(CyrusProviderTest, SyncFollowsChangesOfTheFolder) {
    auto alice = connect("alice");
    auto* mail = alice->as_mail();
    auto folder = make_folder(*mail, std::nullopt, "qm-jmap-sync-" + run_tag());
    auto other = make_folder(*mail, std::nullopt, "qm-jmap-sync-other-" + run_tag());
    std::vector<RemoteRef> stored;
    for (int i = 0; i < 3; ++i) {
        auto r = rt_.block_on(mail->import_message(
            folder.remote, import_of(message(fmt::format("sync-{}-{}", i, run_tag())), false)));
        ASSERT_TRUE(r) << r.error().message();
        stored.push_back(r->remote());
    }
    const auto all = contracts::model::SyncWindow::all();
    auto first = rt_.block_on(mail->sync_messages(folder.remote, std::nullopt, all));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->envelopes.size(), 3u);
    for (const auto& h : first->envelopes) {
        EXPECT_TRUE(h.subject.starts_with("Grüße ")) << h.subject;
        EXPECT_TRUE(h.flags.seen);
        // The envelopes carry whole seconds, although the import was given a fraction.
        EXPECT_EQ(h.received_at, contracts::json::parse_rfc3339("2023-01-02T09:00:05Z").value());
    }

    cp::KeywordChanges flagged;
    flagged.add = {"$flagged"};
    ASSERT_TRUE(rt_.block_on(mail->set_keywords({stored[0]}, flagged)));
    // Seen from this folder a move is a removal: the Email still exists but is no longer a member
    // here.
    ASSERT_TRUE(rt_.block_on(mail->move_messages({stored[1]}, other.remote)));
    // Continues from the first checkpoint. Message 0 was flagged and comes as an envelope, message
    // 1 was moved out and comes as a removal, message 2 was left alone and must not appear in
    // either.
    auto next = rt_.block_on(mail->sync_messages(folder.remote, first->checkpoint, all));
    ASSERT_TRUE(next) << next.error().message();
    ASSERT_EQ(next->envelopes.size(), 1u);
    EXPECT_EQ(next->envelopes[0].remote.remote_id, stored[0].remote_id);
    EXPECT_TRUE(next->envelopes[0].flags.flagged);
    // Changes are read account-wide: messages other tests change meanwhile in other folders
    // come as removals too, which the caller ignores for messages it never had.
    const auto removed = [](const auto& sync, const RemoteRef& ref) {
        return std::ranges::find(sync.removals, ref.remote_id) != sync.removals.end();
    };
    EXPECT_TRUE(removed(*next, stored[1]));
    EXPECT_FALSE(removed(*next, stored[0]));
    EXPECT_FALSE(removed(*next, stored[2]));

    // Starting from the newest checkpoint there is nothing left to tell. Removals are checked just
    // for this test's messages, because other folders' changes may still turn up there.
    auto quiet = rt_.block_on(mail->sync_messages(folder.remote, next->checkpoint, all));
    ASSERT_TRUE(quiet) << quiet.error().message();
    EXPECT_TRUE(quiet->envelopes.empty());
    for (const auto& ref : stored)
        EXPECT_FALSE(removed(*quiet, ref)) << ref.remote_id;
}

// A finished inventory's changes cursor, against Cyrus: what arrived in the folder since is
// listed alone, a message moved away counts as gone (changes are account-wide, so what other
// tests change meanwhile may count too), and its own cursor reads on from there.
TEST_F(CyrusProviderTest, InventoryChangesCursorListsOnlyWhatArrived) {
    auto alice = connect("alice");
    auto* mail = alice->as_mail();
    auto folder = make_folder(*mail, std::nullopt, "qm-jmap-changes-" + run_tag());
    auto other = make_folder(*mail, std::nullopt, "qm-jmap-changes-other-" + run_tag());
    // Imports one message and gives its id, or an empty string after a recorded failure, since a
    // lambda that returns a value cannot stop the test itself.
    const auto stored = [&](int i) {
        auto r = rt_.block_on(mail->import_message(
            folder.remote, import_of(message(fmt::format("changes-{}-{}", i, run_tag())), false)));
        EXPECT_TRUE(r) << r.error().message();
        return r ? r->remote().remote_id : std::string();
    };
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back(stored(i));
    auto listed = rt_.block_on(mail->migration_inventory(folder.remote, std::nullopt));
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->items.size(), 3u);
    // The listing fits on one page and is therefore finished, which is when a cursor for later
    // changes is handed out.
    ASSERT_TRUE(listed->changes);

    // The reference is built from the bare id without a revision, which is enough for a move.
    ASSERT_TRUE(rt_.block_on(mail->move_messages(
        {RemoteRef{folder.remote.account_id, ids[1], std::nullopt}}, other.remote)));
    const std::string arrived = stored(3);
    // The changes cursor goes in where a page cursor would. Messages 0 to 2 were listed before, 1
    // has left and one has arrived, so the page holds a single item and counts at least one
    // departure.
    auto read = rt_.block_on(mail->migration_inventory(folder.remote, listed->changes));
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(read->items.size(), 1u);
    EXPECT_EQ(read->items[0].remote_id, arrived);
    EXPECT_GE(read->departures, 1u);
    EXPECT_FALSE(read->next);
    ASSERT_TRUE(read->changes);
    // The cursor has to move on, or the next read would report the same arrival again.
    EXPECT_NE(read->changes, listed->changes);
}

// A folder synchronized a page at a time, two entries a page, with the folder changed between
// pages: no page holds more, a listing names no message twice, only the last page of a step
// carries the token, and whatever changed during a step is reported by the step after it.
TEST_F(CyrusProviderTest, PagedSyncBoundsEachPageAndMovesTheTokenWithTheLast) {
    // Two entries a page make a handful of messages enough to need several pages.
    auto alice = connect("alice", 1, "JMAP_SESSION_URL", {.sync_page = 2});
    auto* mail = alice->as_mail();
    auto folder = make_folder(*mail, std::nullopt, "qm-jmap-paged-" + run_tag());
    auto other = make_folder(*mail, std::nullopt, "qm-jmap-paged-other-" + run_tag());
    const auto import = [&](const std::string& name) {
        auto r = rt_.block_on(mail->import_message(
            folder.remote, import_of(message(fmt::format("{}-{}", name, run_tag())), false)));
        EXPECT_TRUE(r) << r.error().message();
        return r ? std::optional<RemoteRef>(r->remote()) : std::nullopt;
    };
    std::vector<RemoteRef> stored;
    for (int i = 0; i < 5; ++i) {
        auto ref = import(fmt::format("paged-{}", i));
        ASSERT_TRUE(ref);
        stored.push_back(*ref);
    }

    const auto all = contracts::model::SyncWindow::all();
    // One step from `checkpoint`, `between` run after its first page; answers the step's pages.
    const auto step = [&](const std::optional<std::string>& checkpoint,
                          const std::function<void()>& between) {
        std::vector<cp::MailDeltaPage> pages;
        std::optional<std::string> cursor;
        do {
            auto page =
                rt_.block_on(mail->sync_messages_page(folder.remote, checkpoint, all, cursor));
            EXPECT_TRUE(page) << page.error().message();
            // The count of pages is a brake: a cursor that never ends would otherwise keep the
            // test running forever.
            if (!page || pages.size() > 500)
                break;
            const auto& d = page->delta;
            // Envelopes, updates and removals share the one bound, so a page with two envelopes
            // has no room for a removal.
            EXPECT_LE(d.envelopes.size() + d.updates.size() + d.removals.size(), 2u);
            // A page has either a cursor to the next page or a checkpoint, not both and not
            // neither. A caller that stored a checkpoint before the last page would skip what the
            // later pages hold.
            EXPECT_EQ(d.checkpoint.empty(), page->next.has_value());
            // Copied before the page is moved into the list in the next statement.
            cursor = page->next;
            pages.push_back(std::move(*page));
            // Runs once, between the first and the second page, so that the folder changes while
            // the step is under way.
            if (pages.size() == 1 && between)
                between();
        } while (cursor);
        return pages;
    };
    const auto envelopes = [](const std::vector<cp::MailDeltaPage>& pages) {
        std::vector<std::string> ids;
        for (const auto& p : pages)
            for (const auto& e : p.delta.envelopes)
                ids.push_back(e.remote.remote_id);
        return ids;
    };
    const auto removed = [](const std::vector<cp::MailDeltaPage>& pages, const RemoteRef& ref) {
        return std::ranges::any_of(pages, [&](const cp::MailDeltaPage& p) {
            return std::ranges::find(p.delta.removals, ref.remote_id) != p.delta.removals.end();
        });
    };

    // The listing: a message imported between its pages comes in it or in the next step.
    std::optional<RemoteRef> late;
    auto listing = step(std::nullopt, [&] { late = import("paged-late"); });
    // Five messages at two a page need three pages, as 2, 2 and 1; the late import may add to
    // that.
    ASSERT_GE(listing.size(), 3u);
    auto listed = envelopes(listing);
    std::set<std::string> once(listed.begin(), listed.end());
    // The set is as large as the list when no id occurs twice, even though the folder grew while
    // it was being listed.
    EXPECT_EQ(once.size(), listed.size());
    for (const auto& ref : stored)
        EXPECT_TRUE(once.contains(ref.remote_id)) << ref.remote_id;
    const std::string token = listing.back().delta.checkpoint;
    ASSERT_FALSE(token.empty());

    // Changes: one flagged, one moved out before the step; one more flagged between its pages.
    cp::KeywordChanges flagged;
    flagged.add = {"$flagged"};
    ASSERT_TRUE(rt_.block_on(mail->set_keywords({stored[0]}, flagged)));
    ASSERT_TRUE(rt_.block_on(mail->move_messages({stored[1]}, other.remote)));
    ASSERT_TRUE(rt_.block_on(mail->set_keywords({stored[2]}, flagged)));
    auto changes =
        step(token, [&] { EXPECT_TRUE(rt_.block_on(mail->set_keywords({stored[3]}, flagged))); });
    // Messages 0, 1 and 2 were changed before the step. That makes three entries, which do not fit
    // on one page of two.
    ASSERT_GE(changes.size(), 2u);
    // The latest page naming a message tells where it stands.
    std::map<std::string, bool> flagged_now;
    for (const auto& p : changes)
        for (const auto& e : p.delta.envelopes)
            flagged_now[e.remote.remote_id] = e.flags.flagged;
    // Message 3 was flagged after the first page and still has to be reported as flagged within
    // this step.
    for (const int i : {0, 2, 3})
        EXPECT_TRUE(flagged_now[stored[i].remote_id]) << i;
    ASSERT_TRUE(late);
    // The import between the listing's pages may fall on either side; what must not happen is that
    // neither step names it.
    EXPECT_TRUE(once.contains(late->remote_id) || flagged_now.contains(late->remote_id));
    EXPECT_TRUE(removed(changes, stored[1]));
    EXPECT_FALSE(flagged_now.contains(stored[4].remote_id));

    // The empty function is tested before it is called, so nothing runs between the pages of this
    // step.
    auto quiet = step(changes.back().delta.checkpoint, {});
    for (const auto& ref : stored) {
        EXPECT_FALSE(removed(quiet, ref)) << ref.remote_id;
        EXPECT_EQ(std::ranges::count(envelopes(quiet), ref.remote_id), 0) << ref.remote_id;
    }

    // A cursor of another step, or one that does not read, is refused for the step to start again.
    ASSERT_TRUE(listing.front().next);
    // The first pair joins a valid checkpoint with a cursor from the listing, which was begun
    // without one; the second has a cursor that cannot be read at all.
    for (const auto& [checkpoint, cursor] :
         std::vector<std::pair<std::optional<std::string>, std::string>>{
             {token, *listing.front().next}, {std::nullopt, "not a cursor"}}) {
        auto refused =
            rt_.block_on(mail->sync_messages_page(folder.remote, checkpoint, all, cursor));
        ASSERT_FALSE(refused);
        // The kind tells the caller to begin the step anew, as opposed to trying the same page
        // again.
        EXPECT_EQ(refused.error().kind(), cp::ProviderError::Kind::Conflict);
    }
}

TEST_F(CyrusProviderTest, SendSubmitsAndKeepsTheCopyInSent) {
    auto alice = connect("alice");
    auto* mail = alice->as_mail();
    const std::string id = "send-" + run_tag();
    const std::string raw = message(id);
    contracts::model::SmtpEnvelope envelope;
    envelope.from = "alice@localhost";
    envelope.to = {"bob@localhost"};
    auto receipt = rt_.block_on(mail->send(support::Bytes(raw.begin(), raw.end()), envelope, true));
    ASSERT_TRUE(receipt) << receipt.error().message();
    // The id is given without the angle brackets it has in the header.
    EXPECT_EQ(receipt->message_id, id + "@quillmere.test");
    ASSERT_TRUE(receipt->remote);

    // The copy sits in Sent, no longer a draft.
    auto folders = rt_.block_on(mail->list_folders());
    ASSERT_TRUE(folders);
    // Sent is found by its role and not by its name, which depends on the server.
    std::optional<RemoteRef> sent;
    for (const auto& f : *folders)
        if (f.role == FolderRole::Sent)
            sent = f.remote;
    ASSERT_TRUE(sent);
    auto kept = rt_.block_on(mail->fetch_flags_and_headers(*receipt->remote, {*sent}));
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->folders.size(), 1u);
    EXPECT_FALSE(kept->message.flags.draft);
    // The copy must be the very bytes handed to send(), with no header added or rewritten.
    EXPECT_EQ(std::string(kept->message.raw.begin(), kept->message.raw.end()), raw);

    // The submission reached the server's transport with the envelope asked for.
    const std::filesystem::path outbox = env_->at("OUTBOX_DIR");
    bool delivered = false;
    // Delivery goes on after send() has answered, so the outbox is polled up to 100 times with 50
    // ms between tries, about five seconds in all.
    for (int wait = 0; wait < 100 && !delivered; ++wait) {
        for (const auto& entry : std::filesystem::directory_iterator(outbox)) {
            if (entry.path().extension() != ".eml")
                continue;
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            // The outbox may hold mail from other tests, so this test's message is picked by its
            // id, which contains the run tag.
            if (text.str().find("<" + id + "@quillmere.test>") == std::string::npos)
                continue;
            // The envelope lies beside the message under the same name with another extension. It
            // is checked separately, because the recipient in the To header does not prove whom
            // the message was submitted for.
            auto env_path = entry.path();
            env_path.replace_extension(".env");
            std::ifstream env_in(env_path);
            std::stringstream env_text;
            env_text << env_in.rdbuf();
            EXPECT_NE(env_text.str().find("bob@localhost"), std::string::npos) << env_text.str();
            delivered = true;
        }
        if (!delivered)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(delivered);
}

TEST_F(CyrusProviderTest, RefusedMessagesCarryTheServerReason) {
    auto alice = connect("alice");
    auto* mail = alice->as_mail();
    auto folder = make_folder(*mail, std::nullopt, "qm-jmap-refused-" + run_tag());
    std::string bare = message("bare-" + run_tag());
    // Turns each CR LF into a bare line feed. Every round removes one pair and the search starts
    // over, so the loop ends when none is left.
    for (std::size_t at; (at = bare.find("\r\n")) != std::string::npos;)
        bare.replace(at, 2, "\n");
    // The added first line has no colon and so cannot be read as a header field.
    const std::string bad_header = "Bad Header Line\r\n" + message("header-" + run_tag());
    // The server's own words for what is wrong, so that the user can act on them.
    const std::pair<std::string, std::string_view> cases[] = {
        {bare, "bare newlines"},
        {bad_header, "invalid header"},
    };
    for (const auto& [raw, reason] : cases) {
        auto refused = rt_.block_on(mail->import_message(folder.remote, import_of(raw, false)));
        ASSERT_FALSE(refused) << reason;
        const auto* p = refused.error().get_if<cp::ProviderError::Protocol>();
        ASSERT_NE(p, nullptr) << refused.error().message();
        // The provider's own words come first and the server's reason stands in brackets after
        // them; the next check looks for that reason anywhere in the text.
        EXPECT_TRUE(p->text.starts_with("Server refused the message (")) << p->text;
        EXPECT_NE(p->text.find(reason), std::string::npos) << p->text;
    }
    // Nothing of the refused messages was stored.
    auto page = rt_.block_on(mail->migration_inventory(folder.remote, std::nullopt));
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->items.empty());
}

TEST_F(CyrusProviderTest, InventoryPagesOf200ResumeFromTheCursor) {
    auto alice = connect("alice");
    auto* mail = alice->as_mail();
    auto folder = make_folder(*mail, std::nullopt, "qm-jmap-pages-" + run_tag());
    std::set<std::string> imported;
    std::map<std::string, std::string> tags;
    // 205 messages are five more than one page of 200, so the second page is short and must be the
    // last.
    for (int i = 0; i < 205; ++i) {
        const std::string tag = fmt::format("page-{}-{}", run_tag(), i);
        auto receipt =
            rt_.block_on(mail->import_message(folder.remote, import_of(message(tag), false)));
        ASSERT_TRUE(receipt) << i << ": " << receipt.error().message();
        imported.insert(receipt->remote().remote_id);
        // The server chooses the ids, so this map is the way back from a listed item to the tag
        // its headers were made from.
        tags[receipt->remote().remote_id] = tag;
    }
    auto first = rt_.block_on(mail->migration_inventory(folder.remote, std::nullopt));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->items.size(), 200u);
    ASSERT_TRUE(first->next);
    // A new provider object resumes from the stored cursor.
    auto resumed = connect("alice");
    auto second = rt_.block_on(resumed->as_mail()->migration_inventory(folder.remote, first->next));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->items.size(), 5u);
    EXPECT_FALSE(second->next);
    std::set<std::string> listed;
    for (const auto& page : {*first, *second}) {
        // Identities run parallel to the items: entry i of one describes entry i of the other.
        ASSERT_EQ(page.identities.size(), page.items.size());
        for (std::size_t i = 0; i < page.items.size(); ++i) {
            listed.insert(page.items[i].remote_id);
            // Each named as its headers and the import have it.
            const std::string& tag = tags[page.items[i].remote_id];
            const auto named = cp::read_listed_identity(page.identities[i]);
            ASSERT_TRUE(named) << page.identities[i];
            EXPECT_EQ(named->message_id, tag + "@quillmere.test");
            EXPECT_EQ(named->subject, "Grüße " + tag);
            EXPECT_EQ(named->sender, "Alice <alice@localhost>");
            // The last digit of the second is left open. The import asked for 05.750, so the text
            // goes on with 5 and perhaps more.
            EXPECT_TRUE(named->received.starts_with("2023-01-02T09:00:0")) << named->received;
            EXPECT_EQ(named->size, message(tag).size());
        }
    }
    // 200 and 5 items make 205, the number of different ids imported, so equal sets mean that no
    // message was skipped or repeated at the page boundary.
    EXPECT_EQ(listed, imported);
}

// The answer to a request of 50 imports is lost after Cyrus stored them, in a folder of 120
// messages of the same size, five of them of the arrival second of one of the batch's: one
// search, by the narrow filter Cyrus takes, settles all 50 as stored, no candidate downloaded
// twice and nothing sent again.
TEST_F(CyrusProviderTest, LostAnswerToFiftyImportsIsSettledByOneSearch) {
    // Comes first because it replaces the certificate setting that both providers below need.
    LostAnswerProxy proxy(*env_);
    // Goes past the proxy, so the seeding and the final listing leave no lines in the log that is
    // counted below.
    auto direct = connect("alice");
    auto alice = connect_through(proxy);
    auto* mail = alice->as_mail();
    auto folder = make_folder(*mail, std::nullopt, "qm-jmap-lost-" + run_tag());
    const std::string tag = "lost-" + run_tag();
    std::vector<std::pair<std::string, contracts::model::Timestamp>> seeds;
    // One a minute on the first of February, the last at 01:54:00. They match the batch in size
    // but not in arrival second, so the search filter must leave them out.
    for (int n = 0; n < 115; ++n)
        seeds.emplace_back(same_size(tag, n), at_second(1, n * 60));
    // Five at the seconds 0, 10, 20, 30 and 40 of the second of February. Each shares size and
    // arrival second with one message of the batch, so its content has to be read to tell them
    // apart.
    for (int k = 0; k < 5; ++k)
        seeds.emplace_back(same_size(tag, 900 + k), at_second(2, k * 10));
    import_all(*direct->as_mail(), folder.remote, seeds);

    std::vector<cp::PreparedImport> batch;
    std::vector<std::string> texts;
    // Numbers 1000 to 1049 at the seconds 0 to 49, one message for each second. The five-digit
    // padding keeps their size equal to that of the seeds.
    for (int n = 0; n < 50; ++n) {
        texts.push_back(same_size(tag, 1000 + n));
        auto request = import_of(texts.back(), false);
        request.meta.received_at = at_second(2, n);
        batch.push_back(cp::PreparedImport{folder.remote, std::move(request), {folder.remote}});
    }
    proxy.arm(rt_);
    // Measured after arming, so that the request that arms the proxy falls outside the lines
    // examined.
    const auto before = proxy.log(rt_).size();
    auto answers = rt_.block_on(mail->import_batch(std::move(batch)));
    const auto lines = since(proxy.log(rt_), before);

    ASSERT_EQ(answers.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(answers[i]) << answers[i].error().message();
        // The copies were found by a search, yet they count as created: the lost request stored
        // them, and calling them existing would misreport the run.
        EXPECT_EQ(answers[i]->receipt.kind(), cp::ImportReceipt::Kind::Created);
        ASSERT_TRUE(answers[i]->copy.has_value());
        EXPECT_EQ(answers[i]->copy->digest, contracts::support::sha256(texts[i]));
        EXPECT_EQ(answers[i]->copy->folders, std::vector<RemoteRef>{folder.remote});
    }
    // The lost import, then one search: Cyrus took the filter of size and arrival second.
    std::vector<std::string> asked;
    // Keeps the order of the API requests and of the loss; uploads and downloads are counted
    // separately below.
    for (const auto& line : lines)
        if (line.starts_with("api ") || line == "lost")
            asked.push_back(line);
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_TRUE(asked[0].starts_with("api Email/import")) << asked[0];
    EXPECT_EQ(asked[1], "lost");
    EXPECT_EQ(asked[2], "api Email/query[conditions,operator] Email/get");
    // One upload for each message. More would mean that bytes already stored were sent again.
    EXPECT_EQ(starting(lines, "upload"), 50u);
    std::set<std::string> blobs;
    for (const auto& line : lines)
        if (line.starts_with("download "))
            blobs.insert(line);
    // The set drops repeated lines, so equal numbers mean that no blob was fetched twice.
    EXPECT_EQ(blobs.size(), starting(lines, "download "));
    EXPECT_GE(blobs.size(), 50u);
    // At least the batch's own 50 copies have to be read, and at most the five seeds that share a
    // size and a second with one of them.
    EXPECT_LE(blobs.size(), 55u);

    // Every message once: the batch's and the folder's own.
    auto ids = listed(*direct->as_mail(), folder.remote);
    // 115 and 5 seeds and the batch of 50 make 170. A resent import would show up as a larger
    // number or as a repeated id.
    EXPECT_EQ(ids.size(), 170u);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

// 50 probes in a folder of 110 messages of one size and one arrival second and ten of another
// size: each probe finds its own copy, and none is found for bytes never stored, for a time the
// import did not set, in another folder, or for the second of two probes of the same bytes
// (Cyrus holds identical bytes once). One request, each candidate downloaded once.
TEST_F(CyrusProviderTest, FindImportsMatchesEveryProbeOnOneDownloadPerCandidate) {
    LostAnswerProxy proxy(*env_);
    auto direct = connect("alice");
    auto alice = connect_through(proxy);
    auto* mail = alice->as_mail();
    auto folder = make_folder(*mail, std::nullopt, "qm-jmap-find-" + run_tag());
    auto other = make_folder(*mail, std::nullopt, "qm-jmap-find-other-" + run_tag());
    const std::string tag = "find-" + run_tag();
    const auto when = at_second(3, 3600);
    std::vector<std::pair<std::string, contracts::model::Timestamp>> seeds;
    // These 110 agree in size and second, so each of them is a candidate for a probe and the
    // digest alone decides. The ten below share the second but not the size and must not be
    // downloaded.
    for (int n = 0; n < 110; ++n)
        seeds.emplace_back(same_size(tag, n), when);
    for (int n = 0; n < 10; ++n)
        seeds.emplace_back(message(fmt::format("find-other-{}-{}", n, run_tag())), when);
    // The ids follow the order of the seeds, so ids[n] belongs to same_size(tag, n) for the first
    // 110; the check by index further down relies on that.
    const auto ids = import_all(*direct->as_mail(), folder.remote, seeds);

    // Gives the folder, size, digest and time to look for, and both folders as candidates, so that
    // a copy in one folder could be noticed while asking about the other.
    const auto probe = [&](const std::string& text, contracts::model::Timestamp at,
                           const RemoteRef& in) {
        return cp::ImportProbe{
            in, text.size(), contracts::support::sha256(text), at, {folder.remote, other.remote}};
    };
    std::vector<cp::ImportProbe> probes;
    for (int n = 0; n < 45; ++n)
        probes.push_back(probe(same_size(tag, n), when, folder.remote));
    // Positions 45 and 46 ask for the same bytes. One stored copy can answer one probe, so the
    // first gets it and the second stays open.
    probes.push_back(probe(same_size(tag, 45), when, folder.remote));
    probes.push_back(probe(same_size(tag, 45), when, folder.remote));
    // Positions 47 to 49 each miss on one point: number 700 was never stored, 46 is asked for five
    // seconds too late, and 47 lies in the other folder.
    probes.push_back(probe(same_size(tag, 700), when, folder.remote));
    probes.push_back(probe(same_size(tag, 46), when + std::chrono::seconds(5), folder.remote));
    probes.push_back(probe(same_size(tag, 47), when, other.remote));

    const auto before = proxy.log(rt_).size();
    auto found = rt_.block_on(mail->find_imports(probes));
    ASSERT_TRUE(found) << found.error().message();
    const auto lines = since(proxy.log(rt_), before);
    EXPECT_EQ(starting(lines, "api "), 1u);
    // Together with the count before it, this means that the one request holds both the query and
    // the reading of its results.
    EXPECT_EQ(starting(lines, "api Email/query[conditions,operator] Email/get"), 1u);
    std::set<std::string> blobs;
    for (const auto& line : lines)
        if (line.starts_with("download "))
            blobs.insert(line);
    EXPECT_EQ(blobs.size(), starting(lines, "download "));
    // Some probe stays open, so every candidate is read: the 110 of that size and second.
    EXPECT_EQ(blobs.size(), 110u);

    ASSERT_EQ(found->size(), probes.size());
    // Positions 0 to 45 are the 45 plain probes and the first of the two equal ones.
    for (std::size_t i = 0; i < 46; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE((*found)[i]);
        EXPECT_EQ((*found)[i]->message.remote_id, ids[i]);
        ASSERT_TRUE((*found)[i]->copy);
        // Reads the same message again through the direct provider, so the copy reported by the
        // search is compared with an independent reading and not with itself.
        auto checked = rt_.block_on(direct->as_mail()->fetch_digest_and_headers(
            (*found)[i]->message, probes[i].candidates));
        ASSERT_TRUE(checked) << checked.error().message();
        EXPECT_EQ(*(*found)[i]->copy, *checked);
    }
    // The last four probes must stay empty instead of being given some other message of the same
    // size and second.
    for (std::size_t i = 46; i < probes.size(); ++i)
        EXPECT_FALSE((*found)[i]) << i;
}

}  // namespace
}  // namespace quillmere::jmap
