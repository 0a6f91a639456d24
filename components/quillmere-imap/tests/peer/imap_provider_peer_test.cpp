/*
 * Runs the IMAP provider against a live Dovecot mailbox and a mail submission sink, from the check
 * of settings through folders, import, listing and synchronising to sending. Tests that work on
 * folders first connect the fixture's provider and then create a folder whose name starts with a
 * prefix made for the run, by which TearDown finds and deletes it. Messages mostly enter through
 * import_message, and the reference in its receipt is what later listings are compared with.
 * Sessions opened beside the provider serve as a second client or as an independent look at the
 * server.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dropping_proxy.hpp"
#include "peer_env.hpp"
#include "quillmere/contracts/provider/listed_message.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/imap/imap_provider.hpp"
#include "quillmere/imap/message_ref.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace quillmere::imap {
namespace {

using namespace std::chrono_literals;
using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::model::FolderRole;
using contracts::provider::ImportReceipt;
using contracts::provider::ImportRequest;
using contracts::support::AccountSettings;
using contracts::support::Bytes;
using contracts::support::Credentials;

Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// The fields are read as UTC, since sys_days counts from the Unix epoch, and the cast changes only
// the precision. at(2020, 2, 1, 10, 0, 0) is therefore the same instant as "01-Feb-2020 10:00:00
// +0000".
contracts::model::Timestamp at(int y, unsigned m, unsigned d, int h, int min, int s) {
    using namespace std::chrono;
    return time_point_cast<contracts::model::Timestamp::duration>(
        sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(min) + seconds(s));
}

ImportRequest request(std::string raw, contracts::model::Timestamp when,
                      contracts::model::Flags flags, std::vector<std::string> keywords) {
    ImportRequest r;
    r.raw = bytes(raw);
    // Taken over the exact bytes of raw, because the import compares the two. A test that wants a
    // mismatch alters one of them afterwards.
    r.fingerprint = contracts::support::sha256(r.raw);
    r.meta.received_at = when;
    r.meta.flags = flags;
    r.meta.keywords = std::move(keywords);
    return r;
}

// dave's Dovecot mailbox, through the provider as a destination and as a source.
class ImapProviderPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::trust_mail_peers();
        env_ = testing::peer_env("dovecot");
        smtp_ = testing::peer_env("smtp");
        settings_.kind = contracts::model::AccountKind::Imap;
        settings_.email = "dave@example.test";
        settings_.display_name = "Dave";
        settings_.endpoints["imap_url"] = "imaps://" + env_["TLS_NAME"] + ":" + env_["IMAPS_PORT"];
        settings_.endpoints["smtp_url"] =
            "smtps://" + smtp_["TLS_NAME"] + ":" + smtp_["SUBMISSIONS_PORT"];
        // Folders of a test either have this name or start with it, which is what the cleanup in
        // TearDown relies on. A folder named otherwise would stay in the mailbox.
        top_ = "qprov-" + std::to_string(::getpid()) + "-" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
    }
    void TearDown() override {
        // Folders of this run go, children first.
        auto session = run(lib::connect_and_login(direct()));
        if (!session)
            return;
        auto entries = run(session->list(std::nullopt, ListPattern::wildcard(top_ + "*")));
        if (!entries)
            return;
        // Descending order puts a name before its own prefix, so "top/child" is deleted before
        // "top".
        std::sort(entries->begin(), entries->end(),
                  [](const ListEntry& a, const ListEntry& b) { return a.name > b.name; });
        // The result is ignored, so one folder that cannot be deleted does not keep the others.
        for (const ListEntry& e : *entries)
            (void)run(session->delete_mailbox(e.name));
    }
    // The same account as credentials(), for a session that goes past the provider.
    ImapConnectionSettings direct() {
        ImapConnectionSettings s;
        s.username = env_["DAVE_USER"];
        s.password = env_["DAVE_PASS"];
        s.imap_host = env_["TLS_NAME"];
        s.imap_port = static_cast<std::uint16_t>(std::stoi(env_["IMAPS_PORT"]));
        s.imap_security = MailSecurity::Tls;
        return s;
    }
    Credentials credentials() {
        return Credentials::password(env_["DAVE_USER"], env_["DAVE_PASS"]);
    }
    template <class T>
    T run(runtime::Task<T> task) {
        return runtime_.block_on(std::move(task));
    }
    // A fatal failure in here ends only this helper; the test that called it goes on.
    void connect() {
        auto info = run(provider_.connect(credentials(), settings_));
        ASSERT_TRUE(info.has_value()) << info.error().message();
    }

    // Declared before the provider and so destroyed after it.
    runtime::Runtime runtime_;
    std::map<std::string, std::string> env_;
    std::map<std::string, std::string> smtp_;
    AccountSettings settings_;
    std::string top_;
    // References carry the account id. The providers behind the proxy have ids 21 and 22, so
    // references for them are built anew from the folder's remote id.
    ImapProvider provider_{LocalId::from_row_id(7).value()};
};

TEST_F(ImapProviderPeerTest, ConnectChecksAndReports) {
    // Before the first connect there is no host to name.
    EXPECT_EQ(run(provider_.server_host()), std::nullopt);
    auto info = run(provider_.connect(credentials(), settings_));
    ASSERT_TRUE(info.has_value()) << info.error().message();
    // The host a waiting run names is the one entered.
    EXPECT_EQ(run(provider_.server_host()), env_["TLS_NAME"]);
    ASSERT_EQ(info->identities.size(), 1u);
    EXPECT_EQ(info->identities[0].email, "dave@example.test");
    EXPECT_TRUE(info->identities[0].is_default);
    EXPECT_TRUE(info->capabilities.mail_import);

    // Each variant starts from settings that work and departs from them in what its case is about,
    // so the expected error has a known cause.
    AccountSettings wrong_kind = settings_;
    wrong_kind.kind = contracts::model::AccountKind::Pop3;
    AccountSettings no_smtp = settings_;
    no_smtp.endpoints.erase("smtp_url");
    AccountSettings plain = settings_;
    // The imap scheme stands for a connection without TLS, which has to be refused unless the
    // settings allow it explicitly.
    plain.endpoints["imap_url"] = "imap://" + env_["TLS_NAME"] + ":" + env_["IMAP_PORT"];
    AccountSettings plain_opt_in_caps = plain;
    plain_opt_in_caps.endpoints["allow_unencrypted"] = "TRUE";
    const std::vector<std::tuple<std::string, AccountSettings, Credentials, ProviderError>> cases =
        {
            {"another kind", wrong_kind, credentials(),
             ProviderError::protocol("IMAP provider requires an IMAP account")},
            {"no SMTP server", no_smtp, credentials(),
             ProviderError::protocol("Missing SMTP server")},
            {"plain without opt-in", plain, credentials(),
             ProviderError::unencrypted_connection("mail")},
            {"opt-in is exactly \"true\"", plain_opt_in_caps, credentials(),
             ProviderError::unencrypted_connection("mail")},
            {"empty password", settings_, Credentials::password(env_["DAVE_USER"], ""),
             ProviderError::auth(contracts::provider::AuthKind::SignInRequired)},
            {"wrong password", settings_, Credentials::password(env_["DAVE_USER"], "nope"),
             ProviderError::auth(
                 contracts::provider::AuthKind::SignInRequired,
                 "Sign in required. The IMAP server answered: Authentication failed.")},
        };
    for (const auto& [name, settings, creds, error] : cases) {
        // All refusals go through the provider that connected above, which is what makes the
        // listing after the loop a test of the settings it kept.
        auto refused = run(provider_.connect(creds, settings));
        ASSERT_FALSE(refused.has_value()) << name;
        EXPECT_EQ(refused.error(), error) << name;
    }
    // A failed connect keeps the last good settings: the folders still list.
    EXPECT_TRUE(run(provider_.list_folders()).has_value());
}

TEST_F(ImapProviderPeerTest, ValidationStoresTheWorkingUrls) {
    // Settings as a person would type them: host and port, with no scheme. The ports are the
    // STARTTLS ones, so validation has to find the matching scheme by itself.
    AccountSettings typed = settings_;
    typed.endpoints.clear();
    typed.endpoints["imap_host"] = env_["TLS_NAME"] + ":" + env_["IMAP_PORT"];
    typed.endpoints["smtp_host"] = smtp_["TLS_NAME"] + ":" + smtp_["SUBMISSION_PORT"];
    auto stored = run(provider_.validate_settings(credentials(), typed));
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    // The typed entries are replaced by URLs and not kept beside them, so there is one source for
    // each server.
    EXPECT_FALSE(stored->endpoints.contains("imap_host"));
    EXPECT_FALSE(stored->endpoints.contains("smtp_host"));
    EXPECT_EQ(stored->endpoints.at("imap_url"),
              "imap+starttls://" + env_["TLS_NAME"] + ":" + env_["IMAP_PORT"]);
    EXPECT_EQ(stored->endpoints.at("smtp_url"),
              "smtp+starttls://" + smtp_["TLS_NAME"] + ":" + smtp_["SUBMISSION_PORT"]);
}

TEST_F(ImapProviderPeerTest, ImportStoresOnceAndReadsBackExactly) {
    connect();
    auto top = run(provider_.create_folder(std::nullopt, top_));
    ASSERT_TRUE(top.has_value()) << top.error().message();
    auto child = run(provider_.create_folder(top->remote, "\xc3\x84rger \xe6\x97\xa5"));
    ASSERT_TRUE(child.has_value()) << child.error().message();
    // full_path is the readable UTF-8 path from the top level down, whereas name, checked further
    // below, holds the last level alone.
    EXPECT_EQ(child->full_path, top_ + "/\xc3\x84rger \xe6\x97\xa5");

    struct Item {
        std::string raw;
        contracts::model::Timestamp when;
        contracts::model::Flags flags;
        std::vector<std::string> keywords;
    };
    // The items differ in what could be damaged on the way: a Message-ID or none, an encoded
    // subject, a line starting with a dot, and raw 8-bit text. Between them they also cover six
    // flags and keywords containing '-', '$' and '_'.
    const std::vector<Item> items = {
        {"From: a@example.test\r\nSubject: one\r\nMessage-ID: <one@x>\r\n\r\nfirst\r\n",
         at(1999, 12, 31, 23, 59, 59),
         {.seen = true, .flagged = true},
         {"Project-7", "$Label1"}},
        {"From: a@example.test\r\nSubject: =?UTF-8?Q?K=C3=B6ln?=\r\n\r\n.dot line\r\n",
         at(2024, 3, 9, 7, 5, 9),
         {.answered = true, .draft = true},
         {}},
        {"From: a@example.test\r\nSubject: \xc3\xa9t\xc3\xa9 8-bit\r\n\r\nsame Message-ID\r\n",
         at(2011, 1, 2, 3, 4, 5),
         {.forwarded = true, .junk = true},
         {"Work_2024"}},
    };
    std::vector<RemoteRef> refs;
    for (const Item& item : items) {
        auto stored = run(provider_.import_message(
            child->remote, request(item.raw, item.when, item.flags, item.keywords)));
        ASSERT_TRUE(stored.has_value()) << stored.error().message();
        EXPECT_EQ(stored->kind(), ImportReceipt::Kind::Created);
        // The same request a second time has to find the stored copy and return its reference.
        // That must also work for the messages that have no Message-ID.
        auto again = run(provider_.import_message(
            child->remote, request(item.raw, item.when, item.flags, item.keywords)));
        ASSERT_TRUE(again.has_value()) << again.error().message();
        EXPECT_EQ(again->kind(), ImportReceipt::Kind::Existing);
        EXPECT_EQ(again->remote(), stored->remote());
        refs.push_back(stored->remote());
    }

    auto page = run(provider_.migration_inventory(child->remote, std::nullopt));
    ASSERT_TRUE(page.has_value()) << page.error().message();
    EXPECT_EQ(page->items, refs);  // one copy each, in UID order
    EXPECT_FALSE(page->next.has_value());
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The answer carries the bytes, the date and the keywords as well as the flags, so a
        // single call checks the whole message.
        auto fetched = run(provider_.fetch_flags(refs[i]));
        ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
        EXPECT_EQ(fetched->raw, bytes(items[i].raw));
        EXPECT_EQ(fetched->received_at, items[i].when);
        EXPECT_EQ(fetched->flags, items[i].flags);
        EXPECT_EQ(fetched->keywords, items[i].keywords);
    }
    // Reading changed nothing: \Seen is still unset on the second message.
    auto reread = run(provider_.fetch_flags(refs[1]));
    ASSERT_TRUE(reread.has_value());
    EXPECT_FALSE(reread->flags.seen);

    auto folders = run(provider_.list_folders());
    ASSERT_TRUE(folders.has_value()) << folders.error().message();
    // Looked up by its remote id, since a display name may occur under more than one parent.
    const auto listed = std::find_if(folders->begin(), folders->end(), [&](const auto& f) {
        return f.remote.remote_id == child->remote.remote_id;
    });
    ASSERT_NE(listed, folders->end());
    EXPECT_EQ(listed->name, "\xc3\x84rger \xe6\x97\xa5");
    ASSERT_TRUE(listed->parent.has_value());
    EXPECT_EQ(listed->parent->remote_id, top_);
    EXPECT_TRUE(std::any_of(folders->begin(), folders->end(),
                            [](const auto& f) { return f.role == FolderRole::Inbox; }));

    // The message holds this word only in encoded form, as "K=C3=B6ln" in the subject, so a match
    // shows that the search compares decoded text.
    auto found = run(provider_.search({child->remote, "K\xc3\xb6ln"}));
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(*found, std::vector<RemoteRef>{refs[1]});
    // "first" stands only in the body of the first message, so the search has to reach beyond the
    // header.
    auto ascii = run(provider_.search({child->remote, "first"}));
    ASSERT_TRUE(ascii.has_value());
    EXPECT_EQ(*ascii, std::vector<RemoteRef>{refs[0]});
}

TEST_F(ImapProviderPeerTest, AnAppendWhoseAnswerWasLostIsFoundNotRepeated) {
    connect();
    auto folder = run(provider_.create_folder(std::nullopt, top_ + "-lost"));
    ASSERT_TRUE(folder.has_value()) << folder.error().message();
    const std::string raw = "From: a@example.test\r\nSubject: lost answer\r\n\r\nbody\r\n";
    // The server stored the message, but the client never saw the completion.
    auto session = run(lib::connect_and_login(direct()));
    ASSERT_TRUE(session.has_value());
    // Bytes, flag and date are the same as in the import below. Only the provider does not know of
    // the message, as no receipt ever reached it.
    ASSERT_TRUE(run(session->append(folder->remote.remote_id, {"\\Seen"},
                                    "01-Feb-2020 10:00:00 +0000", raw))
                    .has_value());
    session->close();
    auto retried = run(provider_.import_message(
        folder->remote, request(raw, at(2020, 2, 1, 10, 0, 0), {.seen = true}, {})));
    ASSERT_TRUE(retried.has_value()) << retried.error().message();
    EXPECT_EQ(retried->kind(), ImportReceipt::Kind::Existing);
    auto page = run(provider_.migration_inventory(folder->remote, std::nullopt));
    ASSERT_TRUE(page.has_value());
    // The receipt alone would not rule out a second copy, so the folder is counted too.
    EXPECT_EQ(page->items.size(), 1u);

    // Too large and a wrong fingerprint are refused before any connection.
    ImportRequest wrong = request(raw, at(2020, 2, 1, 10, 0, 0), {}, {});
    // A single flipped bit has to be enough for a refusal.
    wrong.fingerprint[0] ^= 1;
    EXPECT_EQ(run(provider_.import_message(folder->remote, wrong)).error(),
              ProviderError::protocol("Import fingerprint does not match MIME bytes"));
    // The text differs from the stored message, so the answer cannot come from finding that one.
    // The keyword is refused because a space ends an atom in IMAP.
    EXPECT_EQ(run(provider_.import_message(
                      folder->remote,
                      request(raw + "other\r\n", at(2020, 2, 1, 10, 0, 0), {}, {"bad word"})))
                  .error(),
              ProviderError::protocol("Invalid IMAP keyword"));
}

// Dovecot behind a proxy that leaves out lines of its answers: a listing never takes a folder
// for smaller than it is, and an import never appends a second copy because the check for the
// first lacked its answer.
TEST_F(ImapProviderPeerTest, AProxyThatDropsLinesNeitherShrinksAFolderNorDoublesAMessage) {
    connect();
    auto folder = run(provider_.create_folder(std::nullopt, top_ + "-drop"));
    ASSERT_TRUE(folder.has_value()) << folder.error().message();
    std::vector<std::string> raws;
    std::vector<std::uint32_t> uids;
    for (int i = 0; i < 3; ++i) {
        raws.push_back("From: a@example.test\r\nSubject: dropped " + std::to_string(i) +
                       "\r\nMessage-ID: <drop" + std::to_string(i) + "@x>\r\n\r\nbody\r\n");
        auto stored = run(provider_.import_message(
            folder->remote, request(raws.back(), at(2021, 5, 1, 8, 0, i), {}, {})));
        ASSERT_TRUE(stored.has_value()) << stored.error().message();
        // Kept so that the proxy's filter further down can pick out the second message by its UID.
        uids.push_back(mail::decode_message_reference(stored->remote().remote_id)->uid);
    }
    // The port without implicit TLS, because the proxy has to read the server's answers to choose
    // among them. For the same reason the settings below allow an unencrypted connection.
    const auto upstream = static_cast<std::uint16_t>(std::stoi(env_["IMAP_PORT"]));
    // Makes a separate provider whose IMAP traffic runs through the proxy. The caller declares it
    // after the proxy, so it is destroyed first.
    const auto through = [&](testing::DroppingProxy& proxy, std::uint64_t row) {
        auto provider = std::make_unique<ImapProvider>(LocalId::from_row_id(row).value());
        AccountSettings settings = settings_;
        settings.endpoints["imap_url"] = "imap://127.0.0.1:" + std::to_string(proxy.port());
        settings.endpoints["allow_unencrypted"] = "true";
        auto info = run(provider->connect(credentials(), settings));
        EXPECT_TRUE(info.has_value()) << info.error().message();
        return provider;
    };
    // Counts the messages over a direct connection, so the proxy cannot colour the result. A
    // failed STATUS reads as 0, which the comparison with 3 would show.
    const auto held = [&] {
        auto session = run(lib::connect_and_login(direct()));
        EXPECT_TRUE(session.has_value());
        auto status = run(session->status(folder->remote.remote_id));
        session->close();
        return status ? status->messages.value_or(0) : 0;
    };

    {
        // Every search answer left out, in either form.
        testing::DroppingProxy proxy(upstream, [](const std::string& response) {
            return response.starts_with("* SEARCH") || response.starts_with("* ESEARCH");
        });
        auto proxied = through(proxy, 21);
        // The same folder, but under the account id of the provider that is going to use it.
        const RemoteRef there{proxied->account_id(), folder->remote.remote_id, std::nullopt};
        for (int i = 0; i < 3; ++i) {
            auto again =
                run(proxied->import_message(there, request(raws[static_cast<std::size_t>(i)],
                                                           at(2021, 5, 1, 8, 0, i), {}, {})));
            // Without a search answer the provider cannot know whether the message is there. It
            // has to report an error, since taking silence for "not found" would append a second
            // copy.
            ASSERT_FALSE(again.has_value());
            EXPECT_EQ(again.error().kind(), ProviderError::Kind::Protocol);
        }
        auto listed = run(proxied->migration_inventory(there, std::nullopt));
        ASSERT_FALSE(listed.has_value());
        EXPECT_EQ(listed.error().kind(), ProviderError::Kind::Protocol);
        EXPECT_GT(proxy.dropped(), 0u);
        // These sessions run through the proxy, so they are given up before it goes out of scope.
        proxied->sessions().clear();
    }
    EXPECT_EQ(held(), 3u);

    // The listing FETCH record of the second message left out: every time, and once. Either
    // way the folder is listed whole; left out every time, the second is listed without what
    // names it, and reading it (which the proxy leaves alone) is the look that copies it.
    const std::string second = "UID " + std::to_string(uids[1]) + " ";
    // SIZE_MAX stands for "every time", as the count will not run out during a test.
    for (const std::size_t drops : {SIZE_MAX, std::size_t{1}}) {
        SCOPED_TRACE(drops == 1 ? "once" : "every time");
        std::atomic<std::size_t> left = drops;
        testing::DroppingProxy proxy(upstream, [&](const std::string& response) {
            // Only an untagged FETCH answer for the second message that carries header fields is a
            // candidate. A fetch of the full message has no HEADER.FIELDS item and passes, which
            // lets the read below succeed.
            if (!response.starts_with("* ") || response.find(" FETCH (") == std::string::npos ||
                response.find(second) == std::string::npos ||
                response.find("HEADER.FIELDS") == std::string::npos)
                return false;
            // Takes one drop if any is left and never counts below zero. With drops = 1 the first
            // match sees was = 1 and is left out, and the next sees 0 and passes. A failed
            // exchange reloads was, so the loop decides again on the current value.
            std::size_t was = left.load();
            while (was > 0 && !left.compare_exchange_weak(was, was - 1)) {
            }
            return was > 0;
        });
        auto proxied = through(proxy, 22);
        const RemoteRef there{proxied->account_id(), folder->remote.remote_id, std::nullopt};
        auto listed = run(proxied->migration_inventory(there, std::nullopt));
        ASSERT_TRUE(listed.has_value()) << listed.error().message();
        ASSERT_EQ(listed->items.size(), 3u);
        ASSERT_EQ(listed->identities.size(), 3u);
        // The second message keeps its place in the listing even when its record never arrived.
        EXPECT_EQ(mail::decode_message_reference(listed->items[1].remote_id)->uid, uids[1]);
        // An empty identity marks a message that is listed but could not be described. After a
        // single drop the record does arrive in the end, so the identity is filled.
        EXPECT_EQ(listed->identities[1].empty(), drops != 1);
        EXPECT_FALSE(listed->identities[0].empty());
        auto read = run(proxied->fetch_flags(listed->items[1]));
        ASSERT_TRUE(read.has_value()) << read.error().message();
        EXPECT_EQ(std::string(read->raw.begin(), read->raw.end()), raws[1]);
        // Needed above all for the single drop: had the filter matched nothing, the checks above
        // would pass without having tested anything.
        EXPECT_GT(proxy.dropped(), 0u);
        proxied->sessions().clear();
    }
}

// Header fields far beyond what a listing reads of them: the listing reads their first bytes
// and names the message by them, rather than failing the folder for a server that sent them.
TEST_F(ImapProviderPeerTest, AListingReadsTheFirstBytesOfLongHeaderFields) {
    connect();
    auto folder = run(provider_.create_folder(std::nullopt, top_ + "-long"));
    ASSERT_TRUE(folder.has_value()) << folder.error().message();
    // Each added piece starts with CRLF and a space, so all of it stays one folded header field.
    // The 4000 pieces bring the subject to 146,903 bytes.
    std::string subject = "Subject: long";
    for (int i = 0; i < 4000; ++i) {
        subject += "\r\n word" + std::to_string(i) + " of a subject far too long";
    }
    // Each filler line has 10 + 60 + 2 = 72 bytes, 1,440,000 in all. The Message-ID comes after
    // them and so lies far down in the header.
    std::string filler;
    for (int i = 0; i < 20000; ++i) {
        filler += "X-Filler: " + std::string(60, 'f') + "\r\n";
    }
    const std::string raw = "From: a@example.test\r\n" + subject + "\r\n" + filler +
                            "Message-ID: <long@x>\r\n\r\nbody\r\n";
    // These two checks hold the premise of the test: if a limit were raised beyond the sizes built
    // here, it would fail at this point instead of passing without testing the cut.
    ASSERT_GT(subject.size(), kListingFieldsLimit);
    ASSERT_GT(raw.size(), kHeaderReadLimit);
    auto stored = run(
        provider_.import_message(folder->remote, request(raw, at(2021, 5, 2, 8, 0, 0), {}, {})));
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    auto page = run(provider_.migration_inventory(folder->remote, std::nullopt));
    ASSERT_TRUE(page.has_value()) << page.error().message();
    ASSERT_EQ(page->items.size(), 1u);
    ASSERT_EQ(page->identities.size(), 1u);
    const auto listed = contracts::provider::read_listed_identity(page->identities[0]);
    ASSERT_TRUE(listed.has_value());
    // Unfolding removes the line break and keeps the space after it, so the first piece follows
    // "long" directly.
    EXPECT_TRUE(listed->subject.starts_with("long word0 of a subject")) << listed->subject;
    EXPECT_EQ(listed->sender, "a@example.test");
    // The header is also longer than kHeaderReadLimit, and fetching it still has to give an entry
    // for the message.
    auto headers = run(provider_.fetch_headers(folder->remote, {stored->remote()}));
    ASSERT_TRUE(headers.has_value()) << headers.error().message();
    EXPECT_EQ(headers->size(), 1u);
}

TEST_F(ImapProviderPeerTest, FlagsKeywordsAndPermanentDeletion) {
    connect();
    auto folder = run(provider_.create_folder(std::nullopt, top_ + "-flags"));
    ASSERT_TRUE(folder.has_value()) << folder.error().message();
    std::vector<RemoteRef> refs;
    for (const char* subject : {"a", "b"}) {
        auto stored = run(provider_.import_message(
            folder->remote, request(std::string("Subject: ") + subject + "\r\n\r\nx\r\n",
                                    at(2022, 5, 5, 5, 5, 5), {}, {})));
        ASSERT_TRUE(stored.has_value()) << stored.error().message();
        refs.push_back(stored->remote());
    }
    ASSERT_TRUE(run(provider_.set_flags({refs[0]}, {.seen = true, .junk = true})).has_value());
    // The first list is added and the second removed. Two calls add "Urgent" and "Old" and then
    // take "Old" away, so "Urgent" shows that keywords not mentioned are kept.
    ASSERT_TRUE(run(provider_.set_keywords({refs[0]}, {{"Urgent", "Old"}, {}})).has_value());
    ASSERT_TRUE(run(provider_.set_keywords({refs[0]}, {{}, {"Old"}})).has_value());
    auto state = run(provider_.fetch_flags(refs[0]));
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->flags.seen);
    EXPECT_TRUE(state->flags.junk);
    EXPECT_EQ(state->keywords, std::vector<std::string>{"Urgent"});

    ASSERT_TRUE(run(provider_.delete_messages_permanently(refs[0])).has_value());
    auto page = run(provider_.migration_inventory(folder->remote, std::nullopt));
    ASSERT_TRUE(page.has_value());
    // The other message has to survive, since permanent deletion may remove only the one it was
    // given.
    EXPECT_EQ(page->items, std::vector<RemoteRef>{refs[1]});
    // The old reference has to end in not_found and must not lead to the message that is left.
    EXPECT_EQ(run(provider_.fetch_raw(refs[0])).error(), ProviderError::not_found());
}

// Against Dovecot: the changes cursor of a finished listing names only what arrived since, and
// counts a message moved away; a second read from its own cursor finds nothing.
TEST_F(ImapProviderPeerTest, ChangesCursorNamesArrivalsAndCountsMovesOut) {
    connect();
    auto folder = run(provider_.create_folder(std::nullopt, top_ + "-changes"));
    ASSERT_TRUE(folder.has_value()) << folder.error().message();
    auto other = run(provider_.create_folder(std::nullopt, top_ + "-elsewhere"));
    ASSERT_TRUE(other.has_value()) << other.error().message();
    // ASSERT cannot be used in a lambda that returns a value, so a failed import is recorded with
    // EXPECT and gives a reference with an empty id.
    const auto stored = [&](const std::string& subject) {
        auto receipt = run(provider_.import_message(
            folder->remote,
            request("Subject: " + subject + "\r\n\r\nx\r\n", at(2022, 5, 5, 5, 5, 5), {}, {})));
        EXPECT_TRUE(receipt.has_value()) << receipt.error().message();
        return receipt ? receipt->remote() : RemoteRef{provider_.account_id(), "", std::nullopt};
    };
    std::vector<RemoteRef> refs;
    for (const char* subject : {"a", "b", "c"})
        refs.push_back(stored(subject));
    auto listed = run(provider_.migration_inventory(folder->remote, std::nullopt));
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    EXPECT_EQ(listed->items, refs);
    ASSERT_TRUE(listed->changes.has_value());

    // One message leaves and another arrives, so the folder holds three before and after.
    // Comparing totals alone would miss both changes.
    ASSERT_TRUE(run(provider_.move_messages({refs[1]}, other->remote)).has_value());
    const RemoteRef arrived = stored("d");
    auto read = run(provider_.migration_inventory(folder->remote, listed->changes));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->items, std::vector<RemoteRef>{arrived});
    // Departures are only counted. Which message left is not part of this answer, whereas
    // sync_messages names its removals.
    EXPECT_EQ(read->departures, 1u);
    EXPECT_FALSE(read->next.has_value());
    ASSERT_TRUE(read->changes.has_value());

    auto again = run(provider_.migration_inventory(folder->remote, read->changes));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_TRUE(again->items.empty());
    EXPECT_EQ(again->departures, 0u);
    // With nothing new the cursor stays the same, so reading again does not move the position.
    EXPECT_EQ(again->changes, read->changes);
}

TEST_F(ImapProviderPeerTest, ListingReportsNewChangedAndRemovedMessages) {
    connect();
    auto folder = run(provider_.create_folder(std::nullopt, top_ + "-sync"));
    ASSERT_TRUE(folder.has_value()) << folder.error().message();
    std::vector<RemoteRef> refs;
    for (const char* subject : {"a", "b", "c"}) {
        auto stored = run(provider_.import_message(
            folder->remote,
            request(std::string("From: x@example.test\r\nSubject: ") + subject + "\r\n\r\nx\r\n",
                    at(2021, 4, 4, 4, 4, 4), {}, {})));
        ASSERT_TRUE(stored.has_value()) << stored.error().message();
        refs.push_back(stored->remote());
    }
    // Without a checkpoint every message counts as new, so all three come as envelopes and there
    // is nothing to update or remove.
    auto first = run(
        provider_.sync_messages(folder->remote, std::nullopt, contracts::model::SyncWindow::all()));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_EQ(first->envelopes.size(), 3u);
    EXPECT_EQ(first->envelopes[1].subject, "b");
    EXPECT_EQ(first->envelopes[1].remote, refs[1]);
    EXPECT_EQ(first->envelopes[1].received_at, at(2021, 4, 4, 4, 4, 4));
    EXPECT_TRUE(first->updates.empty());
    EXPECT_TRUE(first->removals.empty());

    ASSERT_TRUE(run(provider_.set_flags({refs[0]}, {.flagged = true})).has_value());
    ASSERT_TRUE(run(provider_.delete_messages_permanently(refs[2])).has_value());
    auto second = run(provider_.sync_messages(folder->remote, first->checkpoint,
                                              contracts::model::SyncWindow::all()));
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_TRUE(second->envelopes.empty());
    // Both remaining messages are reported with their current flags, including refs[1], which did
    // not change. An update therefore does not prove a change.
    ASSERT_EQ(second->updates.size(), 2u);
    EXPECT_EQ(second->updates[0].remote, refs[0]);
    EXPECT_TRUE(second->updates[0].flags.flagged);
    // A removed message can no longer be described, so only its id is given.
    EXPECT_EQ(second->removals, std::vector<std::string>{refs[2].remote_id});

    // A checkpoint written for all mail does not fit a period, nor does an unreadable one.
    EXPECT_EQ(run(provider_.sync_messages(folder->remote, second->checkpoint,
                                          contracts::model::SyncWindow::last_days(30)))
                  .error(),
              ProviderError::conflict());
    EXPECT_EQ(run(provider_.sync_messages(folder->remote, std::string("{"),
                                          contracts::model::SyncWindow::all()))
                  .error(),
              ProviderError::conflict());
}

TEST_F(ImapProviderPeerTest, PagedListingWorksOnTheSnapshotOfItsFirstPage) {
    connect();
    auto folder = run(provider_.create_folder(std::nullopt, top_ + "-pages"));
    ASSERT_TRUE(folder.has_value()) << folder.error().message();
    auto add = [&](const std::string& subject) {
        auto stored = run(provider_.import_message(
            folder->remote, request("From: x@example.test\r\nSubject: " + subject + "\r\n\r\nx\r\n",
                                    at(2021, 4, 4, 4, 4, 4), {}, {})));
        EXPECT_TRUE(stored.has_value()) << stored.error().message();
        return stored ? stored->remote() : folder->remote;
    };
    std::vector<RemoteRef> refs;
    for (const char* subject : {"a", "b", "c", "d", "e"})
        refs.push_back(add(subject));
    // Two messages to a page, so the five messages need three pages. The checkpoint says what to
    // compare with and the cursor how far the listing has come.
    const auto page = [&](std::optional<std::string> checkpoint,
                          std::optional<std::string> cursor) {
        return run(mail::list_messages_page(provider_, folder->remote, std::move(checkpoint), {},
                                            std::move(cursor), 2));
    };
    // Flattens a page into one list, envelopes first and updates marked with "u:", so kind and
    // order are compared together. Removals are not included and need a check of their own.
    const auto ids = [](const contracts::provider::MailDelta& d) {
        std::vector<std::string> out;
        for (const auto& e : d.envelopes)
            out.push_back(e.remote.remote_id);
        for (const auto& u : d.updates)
            out.push_back("u:" + u.remote.remote_id);
        return out;
    };
    // Taken before anything changes, as its checkpoint is what the last page has to arrive at.
    auto whole = run(
        provider_.sync_messages(folder->remote, std::nullopt, contracts::model::SyncWindow::all()));
    ASSERT_TRUE(whole.has_value()) << whole.error().message();

    auto first = page(std::nullopt, std::nullopt);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_TRUE(first->next);
    EXPECT_EQ(ids(first->delta), (std::vector<std::string>{refs[0].remote_id, refs[1].remote_id}));
    // A listing that is not finished gives no checkpoint, so a caller who stops halfway cannot
    // store one that skips the remaining messages.
    EXPECT_EQ(first->delta.checkpoint, "");
    // A cursor belongs to its folder and to its checkpoint.
    auto other = run(provider_.create_folder(std::nullopt, top_ + "-other"));
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(
        run(mail::list_messages_page(provider_, other->remote, std::nullopt, {}, first->next, 2))
            .error(),
        ProviderError::conflict());
    // The cursor was issued for a listing without a checkpoint, so it does not fit one that starts
    // from a checkpoint.
    EXPECT_EQ(page(whole->checkpoint, first->next).error(), ProviderError::conflict());

    // Changes after the first page do not move the listing off its snapshot.
    ASSERT_TRUE(run(provider_.delete_messages_permanently(refs[2])).has_value());
    const RemoteRef late = add("f");
    auto second = page(std::nullopt, first->next);
    ASSERT_TRUE(second.has_value()) << second.error().message();
    // The second page covers "c" and "d" of the snapshot. "c" has been deleted, so the page comes
    // back with one entry and is not filled up with "e", and the late "f" does not appear.
    EXPECT_EQ(ids(second->delta), std::vector<std::string>{refs[3].remote_id});
    auto last = page(std::nullopt, second->next);
    ASSERT_TRUE(last.has_value()) << last.error().message();
    EXPECT_FALSE(last->next);
    EXPECT_EQ(ids(last->delta), std::vector<std::string>{refs[4].remote_id});
    // The last page ends where the whole listing of the snapshot ended.
    EXPECT_EQ(last->delta.checkpoint, whole->checkpoint);

    // The next listing reports what changed since the snapshot.
    auto next = page(last->delta.checkpoint, std::nullopt);
    ASSERT_TRUE(next.has_value()) << next.error().message();
    ASSERT_TRUE(next->next);
    // Five entries are due: the new "f", then updates for "a", "b", "d" and "e". In pages of two
    // that makes f and a, b and d, and e alone.
    EXPECT_EQ(ids(next->delta),
              (std::vector<std::string>{late.remote_id, "u:" + refs[0].remote_id}));
    // The checkpoint stays the one this listing began with, and only the cursor moves on from page
    // to page.
    auto rest = page(last->delta.checkpoint, next->next);
    ASSERT_TRUE(rest.has_value()) << rest.error().message();
    auto end = page(last->delta.checkpoint, rest->next);
    ASSERT_TRUE(end.has_value()) << end.error().message();
    EXPECT_FALSE(end->next);
    EXPECT_EQ(ids(rest->delta),
              (std::vector<std::string>{"u:" + refs[1].remote_id, "u:" + refs[3].remote_id}));
    EXPECT_EQ(ids(end->delta), std::vector<std::string>{"u:" + refs[4].remote_id});
    // The deletion of "c" was not reported by the earlier listing, whose snapshot still held it,
    // so it has to appear here.
    EXPECT_EQ(end->delta.removals, std::vector<std::string>{refs[2].remote_id});
}

std::string read_file(const std::filesystem::path& p) {
    // Binary mode, because the comparison is about exact bytes, line ends included.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(ImapProviderPeerTest, SubmissionReachesTheSinkByteForByte) {
    connect();
    // The prefix makes the id differ from run to run, so the message can be found among others
    // left in the sink's directory.
    const std::string id = "<send-" + top_ + "@example.test>";
    // Holds what sending could spoil: a Bcc line, lines that start with one or two dots, a line
    // with a single dot, which would end DATA if left unescaped, and a last line without CRLF.
    const std::string message =
        "From: Dave <dave@example.test>\r\nTo: erin@example.test\r\n"
        "Bcc: hidden@example.test\r\nMessage-ID: " +
        id + "\r\nSubject: dots\r\n\r\n.first line is a dot\r\n..two\r\n.\r\nend";
    // The Bcc address has to be in the envelope, since its header line does not go out with the
    // message.
    contracts::model::SmtpEnvelope envelope{
        false, "dave@example.test", {"erin@example.test", "hidden@example.test"}};
    auto receipt = run(provider_.send(bytes(message), envelope, true));
    ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
    EXPECT_EQ(receipt->message_id, id);

    // The sink keeps what DATA carried, after undoing the transparency dots.
    const std::string expected =
        "From: Dave <dave@example.test>\r\nTo: erin@example.test\r\n"
        "Message-ID: " +
        id + "\r\nSubject: dots\r\n\r\n.first line is a dot\r\n..two\r\n.\r\nend\r\n";
    bool seen = false;
    // The file may appear after send() has returned, so the directory is read up to 50 times, 100
    // ms apart, which makes about 5 seconds.
    for (int i = 0; i < 50 && !seen; ++i) {
        for (const auto& entry : std::filesystem::directory_iterator(smtp_["SUBMITTED_DIR"])) {
            if (entry.path().extension() != ".eml")
                continue;
            const std::string data = read_file(entry.path());
            // The message is recognised by its id in the content, so file names do not matter.
            if (data.find(id) != std::string::npos) {
                EXPECT_EQ(data, expected);
                seen = true;
            }
        }
        if (!seen)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(seen) << "the sink has the message";
    // The Sent copy keeps the message as written, Bcc included.
    if (receipt->remote) {
        auto copy = run(provider_.fetch_raw(*receipt->remote));
        ASSERT_TRUE(copy.has_value()) << copy.error().message();
        EXPECT_EQ(*copy, bytes(message));
        // The Sent folder does not carry the prefix of this run, so TearDown would leave this copy
        // behind.
        EXPECT_TRUE(run(provider_.delete_messages_permanently(*receipt->remote)).has_value());
    } else {
        // Having no copy is acceptable only when the account has no folder with the Sent role.
        auto folders = run(provider_.list_folders());
        ASSERT_TRUE(folders.has_value());
        EXPECT_FALSE(std::any_of(folders->begin(), folders->end(), [](const auto& f) {
            return f.role == FolderRole::Sent;
        })) << "a Sent folder exists, so a copy was expected";
    }
}

}  // namespace
}  // namespace quillmere::imap
