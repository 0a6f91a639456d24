/*
 * Checks the readers for arguments that are whole records: migration selections, account kinds,
 * account settings and credentials. They follow the same pattern as the plain argument readers,
 * taking a command name, a key and a Payload and returning either the record or an ArgumentError.
 * A fault deep inside a record is still reported against the outer argument. The tests also fix
 * which JSON shapes are accepted for a record, and that the text of a credentials failure does not
 * repeat what was sent.
 */
#include "quillmere/contracts/ipc/record_arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::contracts::ipc {
namespace {

// A read that succeeds by mistake yields "<read>", which matches none of the expected failure
// texts.
template <class T>
std::string outcome(const ArgResult<T>& result) {
    return result ? std::string("<read>") : result.error().text();
}

TEST(IpcRecordArguments, Selections) {
    // The two entries show both accepted shapes of a selection: an object with named fields, and
    // an array holding key and target in that order. The payload also has a top-level `target`,
    // which must not be mixed up with the one inside a selection.
    Payload payload = Payload::from_text(
        R"({"source":"1","target":"2","selections":[{"key":"mail:INBOX","target":null},)"
        R"(["calendar:work",{"account_id":"2","remote_id":"cal-9","remote_rev":null}]]})");
    auto selections = arg_selections("migration_start", "selections", payload);
    ASSERT_TRUE(selections) << selections.error().text();
    // The count must be right before the entries are indexed, since indexing a vector does not
    // check its bounds.
    ASSERT_EQ(selections->size(), 2u);
    EXPECT_EQ((*selections)[0].key, "mail:INBOX");
    EXPECT_FALSE((*selections)[0].target.has_value());
    EXPECT_EQ((*selections)[1].key, "calendar:work");
    ASSERT_TRUE((*selections)[1].target.has_value());
    // The account ID is sent as the text "2" and read into a number, under the rule that local IDs
    // are decimal text.
    EXPECT_EQ((*selections)[1].target->account_id.value(), 2);
    EXPECT_EQ((*selections)[1].target->remote_id, "cal-9");

    struct Row {
        const char* payload;
        const char* text;
    };
    // Failures inside an entry name only the argument `selections`, with no index or path. The ID
    // "0" brings up the row ID rule from two levels down, and the row with a key like a folder
    // name shows that a sibling value stays out of the text.
    const std::vector<Row> rows = {
        {R"({})", "invalid args `selections` for command `migration_start`: missing required key"},
        {R"({"selections":{"key":"mail:INBOX","target":null}})",
         "invalid args `selections` for command `migration_start`: invalid type, expected a "
         "sequence"},
        {R"({"selections":[{"target":null}]})",
         "invalid args `selections` for command `migration_start`: missing field `key`"},
        {R"({"selections":[{"key":"k","target":{"account_id":"0","remote_id":"r","remote_rev":null}}]})",
         "invalid args `selections` for command `migration_start`: ID must be a positive SQLite "
         "row ID"},
        {R"({"selections":[{"key":"private-folder-name","target":7}]})",
         "invalid args `selections` for command `migration_start`: invalid type, expected struct "
         "RemoteRef"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.payload);
        EXPECT_EQ(outcome(arg_selections("migration_start", "selections",
                                         Payload::from_text(row.payload))),
                  row.text);
    }
    // Raw input gets its own message, different from the "missing required key" that an empty
    // object gives.
    EXPECT_EQ(outcome(arg_selections("migration_start", "selections", Payload::raw())),
              "invalid args `selections` for command `migration_start`: command arguments must be "
              "a JSON object");
}

}  // namespace
}  // namespace quillmere::contracts::ipc

namespace quillmere::contracts::ipc {
namespace {

using model::AccountKind;
using support::Credentials;

TEST(IpcRecordArguments, AccountKind) {
    struct Row {
        const char* payload;
        std::string result;  // the kind's name, or the failure text
    };
    // A kind may be sent as a bare name or as an object whose single key is the name and whose
    // value is null. Names are case-sensitive, so "imap" is an unknown variant. An object with no
    // key, with two keys or with a value other than null is refused, as is a number.
    const std::vector<Row> rows = {
        {R"({"kind":"Imap"})", "Imap"},
        {R"({"kind":{"Imap":null}})", "Imap"},
        {R"({"kind":"CalDav","email":"x"})", "CalDav"},
        {R"({"kind":"imap"})",
         "invalid args `kind` for command `account_probe_source`: unknown variant, expected one "
         "of `Tarvexo`, `ExchangeEws`, `MicrosoftGraph`, `Imap`, `CalDav`, `Pop3`, `Gmail`, "
         "`Local`"},
        {R"({"kind":{"Imap":1}})", "refused"},
        {R"({"kind":{}})", "refused"},
        {R"({"kind":{"Imap":null,"Pop3":null}})", "refused"},
        {R"({"kind":3})", "refused"},
        {R"({})", "invalid args `kind` for command `account_probe_source`: missing required key"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.payload);
        auto kind =
            arg_account_kind("account_probe_source", "kind", Payload::from_text(row.payload));
        // "refused" marks rows where only the failure matters and its wording is left open; other
        // rows must match exactly.
        if (row.result == "refused") {
            EXPECT_FALSE(kind);
        } else {
            EXPECT_EQ(kind ? std::string(model::account_kind_name(*kind)) : kind.error().text(),
                      row.result);
        }
    }
}

TEST(IpcRecordArguments, AccountSettings) {
    // The unknown member `extra` is ignored. Endpoint values are text, which is why
    // `allow_unencrypted` is sent as "true" in quotes.
    auto settings = arg_account_settings(
        "account_add", "settings",
        Payload::from_text(
            R"({"settings":{"kind":"Imap","email":"a@example.test",)"
            R"("display_name":"a@example.test","colour":"#0865b9","sync_window":"All",)"
            R"("endpoints":{"smtp_host":"smtp.example.test","imap_host":"imap.example.test",)"
            R"("allow_unencrypted":"true"},"extra":[1]}})"));
    ASSERT_TRUE(settings) << settings.error().text();
    EXPECT_EQ(settings->kind, AccountKind::Imap);
    EXPECT_EQ(settings->colour, "#0865b9");
    ASSERT_EQ(settings->endpoints.size(), 3u);
    // This key was sent last but comes first, so the endpoints are held in key order and not in
    // the order of arrival.
    EXPECT_EQ(settings->endpoints.begin()->first, "allow_unencrypted");

    // Settings can also be an array, with the values in the order kind, email, display name,
    // colour, sync window, endpoints. The sync window here is the variant that carries a number,
    // where the object above used the bare name "All".
    auto array = arg_account_settings(
        "account_add", "settings",
        Payload::from_text(
            R"({"settings":["Pop3","p@example.test","P","#0865b9",{"Days":30},{}]})"));
    ASSERT_TRUE(array) << array.error().text();
    EXPECT_EQ(array->kind, AccountKind::Pop3);

    // In turn: `endpoints` is missing, an endpoint value is a boolean instead of text, the array
    // has a seventh element, and the settings are a bare string. Extra array elements are refused
    // although extra object members are ignored.
    for (
        const char* refused : {
            R"({"settings":{"kind":"Imap","email":"a","display_name":"a","colour":"c","sync_window":"All"}})",
            R"({"settings":{"kind":"Imap","email":"a","display_name":"a","colour":"c","sync_window":"All","endpoints":{"allow_unencrypted":true}}})",
            R"({"settings":["Pop3","p","P","c","All",{},7]})",
            R"({"settings":"Imap"})",
        }) {
        EXPECT_FALSE(arg_account_settings("account_add", "settings", Payload::from_text(refused)))
            << refused;
    }
}

TEST(IpcRecordArguments, Credentials) {
    struct Row {
        const char* payload;
        // The numbers are the underlying values of the credentials kind: 0 for None, 1 for
        // Password, 2 for Bearer. Reordering those enumerators would break the table.
        int kind;  // -1: refused
    };
    // Empty user names and passwords are accepted, and so is an unknown member such as `note`, but
    // a missing field is not. The array form that settings allow is refused for a password. The
    // required reader refuses null and a missing key alike.
    const std::vector<Row> rows = {
        {R"({"credentials":"None"})", 0},
        {R"({"credentials":{"None":null}})", 0},
        {R"({"credentials":{"Password":{"username":"u","password":"p"}}})", 1},
        {R"({"credentials":{"Password":{"username":"","password":"","note":1}}})", 1},
        {R"({"credentials":{"Bearer":{"access_token":"t"}}})", 2},
        {R"({"credentials":{"Password":{"username":"u"}}})", -1},
        {R"({"credentials":"Password"})", -1},
        {R"({"credentials":{"Password":["u","p"]}})", -1},
        {R"({"credentials":{"Token":{"access_token":"t"}}})", -1},
        {R"({"credentials":null})", -1},
        {R"({})", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.payload);
        auto credentials =
            arg_credentials("account_add", "credentials", Payload::from_text(row.payload));
        EXPECT_EQ(credentials ? static_cast<int>(credentials->kind()) : -1, row.kind);
    }
    auto password = arg_credentials(
        "account_add", "credentials",
        Payload::from_text(R"({"credentials":{"Password":{"username":"u","password":"p"}}})"));
    ASSERT_TRUE(password);
    // as_password gives a pointer, so it is checked with ASSERT before the next line reads through
    // it.
    ASSERT_NE(password->as_password(), nullptr);
    EXPECT_EQ(password->as_password()->password, "p");

    // For the optional reader, a missing key and null both mean that no credentials were sent.
    for (const char* absent : {R"({})", R"({"credentials":null})"}) {
        auto none =
            arg_optional_credentials("account_connect", "credentials", Payload::from_text(absent));
        ASSERT_TRUE(none) << absent;
        EXPECT_FALSE(none->has_value());
    }
    // Malformed credentials remain an error here; they are not treated as absent.
    EXPECT_FALSE(arg_optional_credentials("account_connect", "credentials",
                                          Payload::from_text(R"({"credentials":"Password"})")));
}

// The secret of a malformed credentials argument never reaches the failure text.
TEST(IpcRecordArguments, CredentialFailuresNeverEchoTheSecret) {
    // The marker strings stand where a message might quote them: as a value of the wrong type, a
    // variant name, a key inside a field, or the content of a variant that takes something else.
    // The numbers cover integers and fractions, and the user name must stay out as well.
    const std::vector<std::string> payloads = {
        R"({"credentials":{"Password":{"username":"alice","password":["hunter2"]}}})",
        R"({"credentials":{"Password":{"username":"alice","password":918273645}}})",
        R"({"credentials":{"hunter2":{"username":"alice","password":"p"}}})",
        R"({"credentials":"hunter2"})",
        R"({"credentials":{"Bearer":{"access_token":{"hunter2":true}}}})",
        R"({"credentials":{"Bearer":"hunter2"}})",
        R"({"credentials":{"Password":"hunter2"}})",
        R"({"credentials":{"None":"hunter2"}})",
        R"({"credentials":{"Bearer":{"access_token":918273645.5}}})",
    };
    for (const std::string& text : payloads) {
        SCOPED_TRACE(text);
        Payload payload = Payload::from_text(text);
        auto required = arg_credentials("account_add", "credentials", payload);
        // Both readers get the same payload, because the optional one has to keep the value out of
        // its text too.
        auto optional = arg_optional_credentials("account_connect", "credentials", payload);
        ASSERT_FALSE(required);
        ASSERT_FALSE(optional);
        for (const ArgumentError& error : {required.error(), optional.error()}) {
            std::string rejection = argument_failure(error).value;
            // The rejection is searched as well as the error text, since it is the form produced
            // for the caller.
            for (const std::string& shown : {error.text(), rejection}) {
                EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
                EXPECT_EQ(shown.find("918273645"), std::string::npos) << shown;
                EXPECT_EQ(shown.find("alice"), std::string::npos) << shown;
            }
        }
    }
}

}  // namespace
}  // namespace quillmere::contracts::ipc
