/*
 * Tests the IMAP provider from its pure helpers up to whole sign-ins. Dates, flags, keywords and
 * folder lists are compared as plain values, while calls on the provider are run to their end with
 * block_on. Where a server is needed, a scripted one plays a fixed dialogue for each connection,
 * in sequence, so the order of calls in a test must match the order of its scripts. The check on
 * problems() at the end catches a client that strayed from them, such as one that connected once
 * too often.
 */
#include "quillmere/imap/imap_provider.hpp"

#include <gtest/gtest.h>

#include "quillmere/imap/transport.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "script_server.hpp"

namespace quillmere::imap::mail {
namespace {

using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::model::FolderRole;
using contracts::model::Timestamp;

// Takes the fields as UTC and does not check them, so callers pass dates that exist.
Timestamp at(int y, unsigned m, unsigned d, int h, int min, int s) {
    using namespace std::chrono;
    return time_point_cast<Timestamp::duration>(sys_days(year(y) / month(m) / day(d)) + hours(h) +
                                                minutes(min) + seconds(s));
}

TEST(ImapInternalDate, ReadsAndWritesTheServerForm) {
    // The zone offset is taken off to reach UTC: 02:44:25 -0700 becomes 09:44:25, and 07:05:09
    // +0530 becomes 01:35:09. The -0100 row crosses into the next year. A one-digit day may be
    // padded with a space or a zero. The 2023 row is refused because that year has no 29 February,
    // and others for a lower-case month, no zone, no text or hour 25.
    const std::vector<std::pair<std::string, std::optional<Timestamp>>> cases = {
        {"17-Jul-1996 02:44:25 -0700", at(1996, 7, 17, 9, 44, 25)},
        {" 9-Mar-2024 07:05:09 +0000", at(2024, 3, 9, 7, 5, 9)},
        {"09-Mar-2024 07:05:09 +0530", at(2024, 3, 9, 1, 35, 9)},
        {"31-Dec-1999 23:59:59 -0100", at(2000, 1, 1, 0, 59, 59)},
        {"29-Feb-2023 00:00:00 +0000", std::nullopt},
        {"09-mar-2024 07:05:09 +0000", std::nullopt},
        {"09-Mar-2024 07:05:09", std::nullopt},
        {"", std::nullopt},
        {"09-Mar-2024 25:05:09 +0000", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_internal_date(text), expected) << text;
    }
    // Writing uses a two-digit day and UTC, whatever zone a date was read in.
    EXPECT_EQ(format_internal_date(at(2024, 3, 7, 9, 5, 0)), "07-Mar-2024 09:05:00 +0000");
    // Parts of a second are cut off, not rounded: 9.75 seconds are written as 09.
    EXPECT_EQ(format_internal_date(at(2024, 3, 9, 7, 5, 9) + std::chrono::milliseconds(750)),
              "09-Mar-2024 07:05:09 +0000");
}

TEST(ImapMessageState, FlagsAndKeywords) {
    FetchRecord r;
    // A mix of what a server may send: flags with a field of their own, free keywords, a repeated
    // keyword and two spellings of the same system flag.
    r.flags = std::vector<std::string>{"\\Seen", "$junk",      "Custom", "\\Recent",
                                       "\\SEEN", "$Forwarded", "Custom"};
    auto [flags, keywords] = flags_to_message_state(r);
    EXPECT_TRUE(flags.seen);
    EXPECT_TRUE(flags.junk);
    EXPECT_TRUE(flags.forwarded);
    EXPECT_FALSE(flags.flagged);
    // Whatever has no field of its own stays a keyword, in order and with repeats. "\SEEN" ends up
    // here because system flags are matched by exact case, while "$junk" is recognised in lower
    // case. "\Recent" is dropped, as it is neither state nor keyword.
    EXPECT_EQ(keywords, (std::vector<std::string>{"Custom", "\\SEEN", "Custom"}));

    contracts::model::MessageMeta meta;
    // The deleted flag is set on purpose: the expected list has no entry for it, so an appended
    // message does not arrive marked for deletion.
    meta.flags = {.seen = true, .answered = true, .deleted = true, .junk = true};
    meta.keywords = {"Project-7", "$Label1"};
    EXPECT_EQ(append_flags(meta).value(),
              (std::vector<std::string>{"\\Seen", "\\Answered", "$Junk", "Project-7", "$Label1"}));
    // Each bad keyword stands alone, so the error can come from nothing else. The rows cover an
    // empty keyword, one of 65 characters, a space, a dot, a backslash and a letter outside ASCII.
    for (const std::string& bad :
         std::vector<std::string>{"", std::string(65, 'a'), "a b", "a.b", "a\\b", "\xc3\xa9"}) {
        meta.keywords = {bad};
        EXPECT_EQ(append_flags(meta).error(), ProviderError::protocol("Invalid IMAP keyword"))
            << bad;
    }
    // 64 characters is the longest keyword allowed.
    EXPECT_TRUE(valid_keyword(std::string(64, 'a')));
    EXPECT_TRUE(valid_keyword("Work_2024"));
    EXPECT_TRUE(valid_keyword("to-do"));
}

// A delimiter of nullopt stands for a server without hierarchy, where the whole name is one
// folder.
ListEntry entry(std::string name, std::optional<std::string> delimiter,
                std::vector<std::string> attributes = {}) {
    return ListEntry{std::move(name), std::move(delimiter), std::move(attributes)};
}

TEST(ImapFolderListing, ParentsNamesAndRoles) {
    const LocalId account = LocalId::from_row_id(3).value();
    // Folders that cannot be selected are left out, whichever way the attribute is capitalised, so
    // these 15 entries give 13 folders. A child of such a folder attaches to the nearest ancestor
    // that is listed: a/b/c hangs under a, and [Mail]/Bin has no parent.
    const std::vector<ListEntry> entries = {
        entry("INBOX", "."),
        entry("INBOX.Sent", "."),
        entry("INBOX.Trash", "."),
        entry("[Mail]", "/", {"\\Noselect"}),
        entry("[Mail]/Sent Mail", "/", {"\\Sent"}),
        entry("[Mail]/Bin", "/", {"\\HasNoChildren", "\\Trash", "\\Drafts"}),
        entry("a", "/"),
        entry("a/b", "/", {"\\NoSelect"}),
        entry("a/b/c", "/"),
        entry("Projects/Trash", "/"),
        entry("Sent.old", "/"),
        entry("Papierkorb", "/"),
        entry("Entw&APw-rfe", "/"),
        entry("flat", std::nullopt),
        entry("inbox", "/"),
    };
    auto folders = folders_from_list(account, entries);
    ASSERT_TRUE(folders.has_value()) << folders.error().message();
    struct Want {
        std::string raw;
        std::optional<std::string> parent;
        std::string name;
        std::optional<FolderRole> role;
    };
    // An attribute from the server decides the role first, and with two of them the first one
    // listed counts, so Bin is Trash and not Drafts. Without one the last part of the name is
    // matched, in German too. "Sent.old" gets no role because its delimiter is a slash and the dot
    // does not split it. Several folders may hold the same role.
    const std::vector<Want> want = {
        {"INBOX", std::nullopt, "INBOX", FolderRole::Inbox},
        {"INBOX.Sent", "INBOX", "Sent", FolderRole::Sent},
        {"INBOX.Trash", "INBOX", "Trash", FolderRole::Trash},
        {"[Mail]/Sent Mail", std::nullopt, "Sent Mail", FolderRole::Sent},
        {"[Mail]/Bin", std::nullopt, "Bin", FolderRole::Trash},
        {"a", std::nullopt, "a", std::nullopt},
        {"a/b/c", "a", "c", std::nullopt},
        {"Projects/Trash", std::nullopt, "Trash", FolderRole::Trash},
        {"Sent.old", std::nullopt, "Sent.old", std::nullopt},
        {"Papierkorb", std::nullopt, "Papierkorb", FolderRole::Trash},
        {"Entw&APw-rfe", std::nullopt, "Entw\xc3\xbcrfe", FolderRole::Drafts},
        {"flat", std::nullopt, "flat", std::nullopt},
        {"inbox", std::nullopt, "inbox", FolderRole::Inbox},
    };
    // Has to stop the test on a mismatch, as the loop below uses the same index for both lists.
    ASSERT_EQ(folders->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        const auto& f = (*folders)[i];
        SCOPED_TRACE(want[i].raw);
        EXPECT_EQ(f.remote.remote_id, want[i].raw);
        // Parents are compared by the server's raw name, the same key that identifies the folder
        // itself.
        EXPECT_EQ(f.parent ? std::optional<std::string>(f.parent->remote_id) : std::nullopt,
                  want[i].parent);
        EXPECT_EQ(f.name, want[i].name);
        EXPECT_EQ(f.role, want[i].role);
        EXPECT_TRUE(f.is_subscribed);
    }
}

// A name outside modified UTF-7 costs nothing but its display: it is listed under the name the
// server wrote, its reference holds the server's bytes, and the other folders stay.
TEST(ImapFolderListing, KeepsFoldersWhoseNamesDoNotDecode) {
    const LocalId account = LocalId::from_row_id(3).value();
    // In modified UTF-7 an ampersand opens an encoded run that a hyphen must close, so a bare
    // "R&D" does not decode. The entries place such names at the top, below a parent and as a
    // parent.
    const std::vector<ListEntry> entries = {
        entry("Work", "/"),    entry("R&D", "/"),        entry("Work/R&D", "/"),
        entry("&2D0-", "/"),   entry("Work/&AGE-", "/"), entry("Work/&AGE-/Trash", "/"),
        entry("Raw\xff", "/"), entry("INBOX", "/"),
    };
    auto folders = folders_from_list(account, entries);
    ASSERT_TRUE(folders.has_value()) << folders.error().message();
    struct Want {
        std::string raw;
        std::optional<std::string> parent;
        std::string name;
        std::string full_path;
        std::optional<FolderRole> role;
    };
    // The last part of the path still counts when a part before it does not decode:
    // Work/&AGE-/Trash finds its parent and its Trash role. The byte ff is not valid UTF-8, so the
    // name and full path show the replacement character, while the reference keeps the byte that
    // later commands must send.
    const std::vector<Want> want = {
        {"Work", std::nullopt, "Work", "Work", std::nullopt},
        {"R&D", std::nullopt, "R&D", "R&D", std::nullopt},
        {"Work/R&D", "Work", "R&D", "Work/R&D", std::nullopt},
        {"&2D0-", std::nullopt, "&2D0-", "&2D0-", std::nullopt},
        {"Work/&AGE-", "Work", "&AGE-", "Work/&AGE-", std::nullopt},
        {"Work/&AGE-/Trash", "Work/&AGE-", "Trash", "Work/&AGE-/Trash", FolderRole::Trash},
        {"Raw\xff", std::nullopt, "Raw\xef\xbf\xbd", "Raw\xef\xbf\xbd", std::nullopt},
        {"INBOX", std::nullopt, "INBOX", "INBOX", FolderRole::Inbox},
    };
    ASSERT_EQ(folders->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        const auto& f = (*folders)[i];
        SCOPED_TRACE(want[i].raw);
        EXPECT_EQ(f.remote.remote_id, want[i].raw);
        EXPECT_EQ(f.parent ? std::optional<std::string>(f.parent->remote_id) : std::nullopt,
                  want[i].parent);
        EXPECT_EQ(f.name, want[i].name);
        EXPECT_EQ(f.full_path, want[i].full_path);
        EXPECT_EQ(f.role, want[i].role);
    }
}

TEST(ImapProviderObject, AnswersWithoutAServer) {
    // Declared before the provider, so it is destroyed after it.
    runtime::Runtime runtime;
    ImapProvider provider(LocalId::from_row_id(5).value());
    EXPECT_EQ(provider.kind(), contracts::model::AccountKind::Imap);
    // The provider is its own mail interface, so the pointer must lead to the same object.
    EXPECT_EQ(provider.as_mail(), static_cast<contracts::provider::MailProvider*>(&provider));
    EXPECT_EQ(provider.as_calendar(), nullptr);
    EXPECT_TRUE(provider.supports_snapshot_reconciliation());
    const auto caps = runtime.block_on(provider.capabilities());
    EXPECT_TRUE(caps.mail && caps.mail_import && caps.server_search && caps.folder_hierarchy);
    EXPECT_FALSE(caps.move_within_account || caps.arbitrary_keywords || caps.mail_push);
    // connect() has not been called, so whatever needs a session ends in this error. The calls
    // further down return other errors, which shows that their arguments are checked before the
    // session is.
    const auto signed_out = ProviderError::auth(contracts::provider::AuthKind::SignInRequired);
    EXPECT_EQ(runtime.block_on(provider.list_folders()).error(), signed_out);
    EXPECT_EQ(
        runtime.block_on(provider.send({'x'}, {false, "a@example.test", {"b@example.test"}}, false))
            .error(),
        signed_out);
    // The reference belongs to account 6 and the provider to account 5, so it is refused by
    // ownership before anything else is looked at.
    const RemoteRef other{LocalId::from_row_id(6).value(), "INBOX", std::nullopt};
    EXPECT_EQ(runtime.block_on(provider.migration_inventory(other, std::nullopt)).error(),
              ProviderError::auth(contracts::provider::AuthKind::PermissionDenied));
    // This reference passes the ownership check, so the next obstacle is the cursor: one that
    // cannot be read is a conflict.
    const RemoteRef own{LocalId::from_row_id(5).value(), "INBOX", std::nullopt};
    EXPECT_EQ(runtime.block_on(provider.migration_inventory(own, "not json")).error(),
              ProviderError::conflict());
    // Another folder's changes cursor, before any session.
    EXPECT_EQ(runtime
                  .block_on(provider.migration_inventory(
                      own, mail::encode_inventory_changes({"Archive", 9, 4, 3})))
                  .error(),
              ProviderError::conflict());
    // The slash could be taken for a hierarchy delimiter, so a single folder name may not contain
    // it.
    EXPECT_EQ(runtime.block_on(provider.create_folder(std::nullopt, "a/b")).error(),
              ProviderError::protocol("Invalid folder name"));
    contracts::provider::ImportRequest big;
    // One byte over the limit. The size is refused first, so the empty rest of the request does
    // not matter.
    big.raw.resize(kImportLimit + 1);
    EXPECT_EQ(runtime.block_on(provider.import_message(own, big)).error(),
              ProviderError::too_large(kImportLimit));
    // Agrees with the capabilities above, where mail_push is off.
    EXPECT_EQ(runtime.block_on(provider.watch({})).error(),
              ProviderError::unsupported("IMAP push is not available"));
}

TEST(ImapProviderObject, ValidationOfAServerThatIsDown) {
    // Nothing listens on port 1: the encrypted candidates find no server, so the plain one
    // (not opted in) must not turn this into a question of encryption.
    runtime::Runtime runtime;
    ImapProvider provider(LocalId::from_row_id(5).value());
    contracts::support::AccountSettings settings;
    // Both servers point at the same dead port, so only the prefix of the message tells which one
    // was reported. It is the incoming one, as that is tested first.
    settings.endpoints = {{"imap_host", "127.0.0.1:1"}, {"smtp_host", "127.0.0.1:1"}};
    auto validated = runtime.block_on(provider.validate_settings(
        contracts::support::Credentials::password("alice", "secret"), settings));
    ASSERT_FALSE(validated.has_value());
    EXPECT_EQ(validated.error(),
              ProviderError::network("Incoming mail server: " +
                                     std::string(connection::kServerUnreachable)));
}

TEST(ImapProviderObject, AMigrationSourceNeedsNoOutgoingServer) {
    using namespace testing;
    // One signed-in connect: greeting, LOGIN, the capability check, LOGOUT.
    const std::vector<Step> connect = {
        S("* OK ready"),
        C("A0001 CAPABILITY"),
        S("* CAPABILITY IMAP4rev1 UIDPLUS"),
        S("A0001 OK"),
        C(R"(A0002 LOGIN "alice" {2})"),
        S("+ go on"),
        C("pw"),
        S("A0002 OK"),
        C("A0003 CAPABILITY"),
        S("* CAPABILITY IMAP4rev1 UIDPLUS"),
        S("A0003 OK"),
        C("A0004 LOGOUT"),
        S("* BYE"),
        S("A0004 OK"),
    };
    // The three scripts serve validation as a source, the connect with the stored settings, and
    // the incoming half of the desktop validation. The desktop connect in between must be refused
    // without using one.
    ScriptServer server(InSequence{{connect, connect, connect}});
    const std::string imap_url = "imap://127.0.0.1:" + std::to_string(server.port());
    const auto password = contracts::support::Credentials::password("alice", "pw");
    runtime::Runtime runtime;
    contracts::support::AccountSettings settings;
    settings.kind = contracts::model::AccountKind::Imap;
    settings.email = "alice@example.test";
    // The scripted server speaks without encryption, so the plain URL needs the opt-in. The empty
    // smtp_host stands for a form field that was left blank.
    settings.endpoints = {{"imap_url", imap_url}, {"smtp_host", ""}, {"allow_unencrypted", "true"}};

    // Added with the outgoing field left empty, then signed in to again with what was stored.
    ImapProvider source(LocalId::from_row_id(5).value(), {.use = AccountUse::MigrationSource});
    auto stored = runtime.block_on(source.validate_settings(password, settings));
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    // The blank outgoing host is not stored. If it were kept, a later sign-in would find a key
    // with nothing usable in it.
    EXPECT_EQ(stored->endpoints, (std::map<std::string, std::string>{
                                     {"imap_url", imap_url}, {"allow_unencrypted", "true"}}));
    // A fresh object for the same account carries nothing over from the validation, so the stored
    // settings have to be enough.
    ImapProvider again(LocalId::from_row_id(5).value(), {.use = AccountUse::MigrationSource});
    auto connected = runtime.block_on(again.connect(password, *stored));
    ASSERT_TRUE(connected.has_value()) << connected.error().message();
    // Signing in as a source does not make sending possible: with no outgoing server in the
    // settings, the call fails on that.
    EXPECT_EQ(
        runtime
            .block_on(again.send({'x'}, {false, "alice@example.test", {"b@example.test"}}, false))
            .error(),
        ProviderError::protocol("Missing SMTP server"));

    // The desktop signs in only with an outgoing server, and tests it after the incoming one
    // passed: the failure names it.
    ImapProvider desktop(LocalId::from_row_id(5).value());
    EXPECT_EQ(runtime.block_on(desktop.connect(password, *stored)).error(),
              ProviderError::protocol("Missing SMTP server"));
    // With an outgoing server named, validation goes ahead: the incoming test uses up the third
    // script, and then port 1 finds nobody listening.
    settings.endpoints["smtp_host"] = "127.0.0.1:1";
    auto refused = runtime.block_on(desktop.validate_settings(password, settings));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ProviderError::network("Outgoing mail server: " +
                                                      std::string(connection::kServerUnreachable)));
    EXPECT_EQ(server.problems(), "");
}

// A password the server refuses (changed during a run) is not offered again by the calls after
// it: one refused LOGIN, then the refusal without a connection, until the next connect. A server
// that only asked to wait is asked again by the next call.
TEST(ImapProviderObject, ARefusedPasswordIsSentOnce) {
    using namespace testing;
    // Stops right after the password, so that each script can add its own answer to the LOGIN.
    const std::vector<Step> greeting = {
        S("* OK ready"), C("A0001 CAPABILITY"),           S("* CAPABILITY IMAP4rev1 UIDPLUS"),
        S("A0001 OK"),   C(R"(A0002 LOGIN "alice" {2})"), S("+ go on"),
        C("pw"),
    };
    std::vector<Step> connect = greeting;
    // Each step is copied out of the initializer list, whose elements are const, and the copy is
    // then moved into the script.
    for (Step step : {S("A0002 OK"), C("A0003 CAPABILITY"), S("* CAPABILITY IMAP4rev1 UIDPLUS"),
                      S("A0003 OK"), C("A0004 LOGOUT"), S("* BYE"), S("A0004 OK")})
        connect.push_back(std::move(step));
    // Works on a copy of the greeting, so it can be called several times. No second LOGIN is
    // scripted after the refusal.
    const auto refused_with = [&](std::string line) {
        std::vector<Step> refused = greeting;
        refused.push_back(S(std::move(line)));
        refused.push_back(silence());
        return refused;
    };
    // The same wait of 30 seconds is expected for all three temporary answers, whichever response
    // code they carry.
    const auto wait = ProviderError::throttled(std::chrono::seconds(30));
    // The server's own words are passed on without the bracketed response code:
    // "[AUTHENTICATIONFAILED] Invalid credentials" ends as "Invalid credentials".
    const auto sign_in =
        ProviderError::auth(contracts::provider::AuthKind::SignInRequired,
                            "Sign in required. The IMAP server answered: Invalid credentials");
    // The temporary refusal first (none: the secret is refused at the first call).
    for (const std::optional<std::string>& temporary :
         {std::optional<std::string>(), std::optional<std::string>("[UNAVAILABLE] Try later"),
          std::optional<std::string>("[SERVERBUG] Internal error occurred"),
          std::optional<std::string>("[INUSE] Mailbox is locked")}) {
        SCOPED_TRACE(temporary.value_or("none"));
        // The first connection signs in, so that the refusals meet a provider that already holds a
        // password it believes in.
        std::vector<std::vector<Step>> scripts = {connect};
        if (temporary) {
            scripts.push_back(refused_with("A0002 NO " + *temporary));
        }
        // The last script, after two connections or after three with a temporary refusal. A
        // further attempt to sign in would find no script left.
        scripts.push_back(refused_with("A0002 NO [AUTHENTICATIONFAILED] Invalid credentials"));
        // Each pass gets its own server and provider, so neither a used script nor a remembered
        // refusal reaches the next one.
        ScriptServer server(InSequence{scripts});
        runtime::Runtime runtime;
        contracts::support::AccountSettings settings;
        settings.kind = contracts::model::AccountKind::Imap;
        settings.email = "alice@example.test";
        settings.endpoints = {{"imap_url", "imap://127.0.0.1:" + std::to_string(server.port())},
                              {"allow_unencrypted", "true"}};
        ImapProvider source(LocalId::from_row_id(5).value(), {.use = AccountUse::MigrationSource});
        auto connected = runtime.block_on(
            source.connect(contracts::support::Credentials::password("alice", "pw"), settings));
        ASSERT_TRUE(connected.has_value()) << connected.error().message();
        if (temporary) {
            // A temporary refusal must not be remembered. This call uses up its script, and the
            // first call of the loop below has to connect again to meet the final one.
            EXPECT_EQ(runtime.block_on(source.list_folders()).error(), wait);
        }
        // The first call hears the refusal from the server; the second and third must give the
        // same error, text included, without connecting.
        for (int call = 0; call < 3; ++call) {
            auto listed = runtime.block_on(source.list_folders());
            ASSERT_FALSE(listed.has_value());
            EXPECT_EQ(listed.error(), sign_in) << call << ": " << listed.error().message();
        }
        EXPECT_EQ(server.problems(), "");
    }
}

}  // namespace
}  // namespace quillmere::imap::mail
