/*
 * Pins the contents of the command registry to literal text: the command signatures, the types
 * they reach and the definitions of those types. The function describe turns one form into a short
 * string, and signature, members_of and variants_of build on it, so a change to its notation
 * alters expected strings throughout. The collection tests hand a fresh TypeCollection to
 * collect_commands, which returns the command entries and fills the collection with the types
 * reached, while the definition test looks types up through find_type. The comparisons are
 * positional, so reordering commands, members or variants fails just as renaming them does.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmere/contracts/registry/commands.hpp"
#include "quillmere/contracts/registry/type_collection.hpp"

namespace quillmere::contracts::registry {
namespace {

// A form in a compact notation, so that whole signatures compare as one text.
std::string describe(const Form& form) {
    // Wrapping forms recurse into their element: a nullable text gives text? and a list of Account
    // gives list<Account>. A named type prints just its name, so the recursion ends there and its
    // definition is left to members_of and variants_of.
    switch (form.kind) {
        case FormKind::text:
            return "text";
        case FormKind::boolean:
            return "bool";
        case FormKind::date_time:
            return "date_time";
        case FormKind::text_map:
            return "map<text,text>";
        case FormKind::nullable:
            return describe(*form.element) + "?";
        case FormKind::list:
            return "list<" + describe(*form.element) + ">";
        case FormKind::named:
            return std::string(form.type->name);
        case FormKind::integer:
            // This switch has no default, so a width without a case drops out of both switches and
            // reaches the final return.
            switch (form.width) {
                case IntegerWidth::u16:
                    return "u16";
                case IntegerWidth::u32:
                    return "u32";
                case IntegerWidth::i32:
                    return "i32";
                case IntegerWidth::u64:
                    return "u64";
                case IntegerWidth::i64:
                    return "i64";
            }
    }
    // Reached only by a kind or width that has no case above. No expected form is a question mark
    // on its own, so such a form shows up as a mismatch.
    return "?";
}

// Puts the function name, the arguments under their wire keys and the result on one line. For
// account_cancel_setup, which has one argument, can fail and runs synchronously, that gives
// accountCancelSetup(attemptId: text) -> bool | CoreError [sync].
std::string signature(const CommandEntry& entry) {
    std::string out = entry.function_name + "(";
    for (std::size_t i = 0; i < entry.arguments.size(); ++i) {
        out += (i == 0 ? "" : ", ") + entry.arguments[i].wire_key + ": " +
               describe(entry.arguments[i].form);
    }
    out += ") -> " + describe(entry.result.value);
    // The error type is fixed text here; the entry contributes only its fallible flag.
    out += entry.result.fallible ? " | CoreError" : "";
    out += entry.mode == RunMode::synchronous ? " [sync]" : "";
    return out;
}

// Position is part of the contract: entry i is compared with row i, so a new command needs its row
// at the same place in the table as in the registry.
TEST(CommandRegistry, SeventeenCommandsInRegistrationOrder) {
    struct Row {
        const char* name;
        const char* signature;
    };
    // The two availability commands share the result type GoogleAvailability and are the only rows
    // that cannot fail. Together with account_cancel_setup they are also the only ones marked
    // [sync].
    const std::vector<Row> expected = {
        {"accounts_list", "accountsList() -> list<Account> | CoreError"},
        {"account_probe", "accountProbe(email: text) -> ProbeResult | CoreError"},
        {"account_probe_source",
         "accountProbeSource(email: text, kind: AccountKind) -> ProbeResult | CoreError"},
        {"account_add",
         "accountAdd(settings: AccountSettings, credentials: Credentials, destination: bool, "
         "attemptId: text?) -> Account | CoreError"},
        {"account_cancel_setup", "accountCancelSetup(attemptId: text) -> bool | CoreError [sync]"},
        {"account_connect",
         "accountConnect(id: LocalId, credentials: Credentials?, attemptId: text?) -> Account | "
         "CoreError"},
        {"google_availability", "googleAvailability() -> GoogleAvailability [sync]"},
        {"account_google", "accountGoogle(id: LocalId?, email: text?) -> Account | CoreError"},
        {"microsoft_availability", "microsoftAvailability() -> GoogleAvailability [sync]"},
        {"account_microsoft",
         "accountMicrosoft(id: LocalId?, email: text?) -> Account | CoreError"},
        {"migration_catalog",
         "migrationCatalog(source: LocalId, target: LocalId) -> Catalog | CoreError"},
        {"migration_start",
         "migrationStart(source: LocalId, target: LocalId, selections: list<Selection>) -> "
         "RunView | CoreError"},
        {"migration_runs", "migrationRuns() -> list<RunView> | CoreError"},
        {"migration_status", "migrationStatus(id: text) -> RunView | CoreError"},
        {"migration_control", "migrationControl(id: text, action: text) -> RunView | CoreError"},
        {"migration_report", "migrationReport(id: text) -> Report | CoreError"},
        {"export_report", "exportReport(id: text) -> bool | CoreError"},
    };
    TypeCollection types;
    std::vector<CommandEntry> entries = collect_commands(types);
    // Stops the test on a different count, because the loop below indexes entries by the length of
    // the expected table.
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(entries[i].name, expected[i].name);
        EXPECT_EQ(signature(entries[i]), expected[i].signature);
        EXPECT_TRUE(entries[i].doc.empty());
        EXPECT_FALSE(entries[i].deprecated);
    }
    // The one two-word parameter keeps its snake-case name in the registry.
    EXPECT_EQ(entries[3].arguments[3].param, "attempt_id");
    // Entry 3 is account_add and its argument 3 is the attempt ID. Both indexes must be adjusted
    // when a command or parameter is inserted ahead of them.
    EXPECT_EQ(entries[3].arguments[3].wire_key, "attemptId");
}

TEST(CommandRegistry, TypesRegisteredDepthFirstInCommandOrder) {
    // Each type comes before the types its members name, and a type already present is not
    // repeated. The first command returns a list of Account, so Account leads, followed by
    // LocalId, AccountKind and the rest in member order, and only then CoreError. ProbeResult then
    // adds AccountSettings alone, because its AccountKind is already there. Arguments come before
    // the result, which is why Selection precedes RunView for migration_start.
    const std::vector<std::string> expected = {
        "Account",
        "LocalId",
        "AccountKind",
        "SyncWindow",
        "CapabilitySet",
        "Identity",
        "OAuthState",
        "AccountStatus",
        "CoreError",
        "ProbeResult",
        "AccountSettings",
        "Credentials",
        "GoogleAvailability",
        "Catalog",
        "Collection",
        "DataKind",
        "RemoteRef",
        "RemoteFolder",
        "FolderRole",
        "FolderCounts",
        "Destination",
        "UnavailableCollection",
        "Selection",
        "RunView",
        "RunState",
        "RetryInfo",
        "Counts",
        "KindCounts",
        "Activity",
        "ActivityKind",
        "Rounds",
        "Transfer",
        "Report",
        "Failure",
    };
    TypeCollection types;
    // The returned entries are dropped, since this test needs only the effect on the collection.
    collect_commands(types);
    std::vector<std::string> names;
    for (const TypeDecl* type : types.types()) {
        names.emplace_back(type->name);
        // A pointer comparison: the collection must refer to the very declarations that find_type
        // hands out, not to equal copies.
        EXPECT_EQ(find_type(type->name), type);
    }
    EXPECT_EQ(names, expected);
    // Containers are tracked apart from the named types. No command signature mentions a map or a
    // date directly: the map comes from the endpoints of AccountSettings and the date from
    // expires_at in OAuthState, so this also checks that containers inside members are found.
    for (Container c : {Container::text, Container::list, Container::map, Container::date_time,
                        Container::result}) {
        EXPECT_TRUE(types.containers().contains(c));
    }
}

// Collecting twice into one collection must give equal entries and leave the type list as it was,
// in content and in order.
TEST(CommandRegistry, SecondCollectionRegistersNothingNew) {
    TypeCollection types;
    std::vector<CommandEntry> first = collect_commands(types);
    // Copied out before the second call, so the comparison at the end is against the earlier state
    // and not against the live list.
    std::vector<const TypeDecl*> before(types.types().begin(), types.types().end());
    std::vector<CommandEntry> second = collect_commands(types);
    EXPECT_EQ(first, second);
    EXPECT_EQ(std::vector<const TypeDecl*>(types.types().begin(), types.types().end()), before);
}

TEST(CommandRegistry, RegisteringATypeReachesOnlyWhatItsDefinitionReaches) {
    TypeCollection types;
    // Selection has an optional RemoteRef as its target, and RemoteRef has a LocalId as its
    // account_id, so one call registers three types. Their text members add none.
    TypeRef ref = types.register_type(*find_type("Selection"));
    EXPECT_EQ(ref.decl, find_type("Selection"));
    std::vector<std::string> names;
    for (const TypeDecl* type : types.types()) {
        names.emplace_back(type->name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Selection", "RemoteRef", "LocalId"}));
    // Registering a type that is already present still returns a reference to it, and the count
    // stays at three.
    EXPECT_EQ(types.register_type(*find_type("RemoteRef")), (TypeRef{find_type("RemoteRef")}));
    EXPECT_EQ(types.types().size(), 3u);
}

// Renders a record as name and form pairs in declaration order, so FolderCounts becomes total:
// u32; unread: u32. A type without members gives an empty string.
std::string members_of(const TypeDecl& type) {
    std::string out;
    for (const Member& m : type.members) {
        // The explicit std::string gives the + a string operand, because the conditional yields a
        // plain const char*.
        out += (out.empty() ? "" : "; ") + std::string(m.name) + ": " + describe(m.form);
    }
    return out;
}

// Renders the variants under their wire names. One holding a value puts its form in parentheses,
// one with fields lists them in braces, and the remaining shape is the bare name: SyncWindow
// becomes Days(u16) | All, and the second variant of Credentials becomes Password{username: text,
// password: text}.
std::string variants_of(const TypeDecl& type) {
    std::string out;
    for (const Variant& v : type.variants) {
        out += (out.empty() ? "" : " | ") + wire_variant_name(type, v);
        if (v.shape == VariantShape::value) {
            // The value pointer is followed only for this shape; the other shapes have no single
            // value to describe.
            out += "(" + describe(*v.value) + ")";
        } else if (v.shape == VariantShape::fields) {
            // Built in a string of its own, because the separator depends on whether a field has
            // been written yet, and out already holds the variant's name by now.
            std::string fields;
            for (const Member& m : v.fields) {
                fields +=
                    (fields.empty() ? "" : ", ") + std::string(m.name) + ": " + describe(m.form);
            }
            out += "{" + fields + "}";
        }
    }
    return out;
}

TEST(CommandRegistry, NamedTypeDefinitions) {
    struct Row {
        const char* name;
        TypeKind kind;
        const char* library;
        const char* shape;
    };
    // Each shape is the full text from members_of or variants_of, so adding, moving or retyping a
    // member means editing its row. Enumerations appear in their wire spelling, after the rename
    // rule.
    const std::vector<Row> rows = {
        {"Account", TypeKind::record, "quillmere-contracts",
         "id: LocalId; kind: AccountKind; display_name: text; email: text; username: text?; "
         "colour: text; order: i32; sync_window: SyncWindow; capabilities: CapabilitySet; "
         "identities: list<Identity>; credential_ref: text?; oauth: OAuthState?; status: "
         "AccountStatus"},
        {"AccountKind", TypeKind::enumeration, "quillmere-contracts",
         "Tarvexo | ExchangeEws | MicrosoftGraph | Imap | CalDav | Pop3 | Gmail | Local"},
        {"SyncWindow", TypeKind::tagged_union, "quillmere-contracts", "Days(u16) | All"},
        {"CapabilitySet", TypeKind::record, "quillmere-contracts",
         "mail: bool; mail_import: bool; mail_push: bool; server_threads: bool; server_search: "
         "bool; arbitrary_keywords: bool; keyword_limit: u32?; max_message_size: u64?; "
         "folder_hierarchy: bool; multi_folder_message: bool; move_within_account: bool; "
         "drafts_on_server: bool; sent_on_server: bool; vacation_response: bool; server_rules: "
         "bool; shared_mailboxes: bool; calendar: bool; calendar_ical_native: bool; freebusy: "
         "bool; scheduling: bool; tasks: bool; contacts: bool; directory_search: bool; oauth: "
         "bool"},
        {"Identity", TypeKind::record, "quillmere-contracts",
         "name: text; email: text; signature_html: text?; signature_text: text?; reply_to: "
         "text?; is_default: bool"},
        {"OAuthState", TypeKind::record, "quillmere-contracts",
         "provider: text; scopes: list<text>; expires_at: date_time?"},
        {"AccountStatus", TypeKind::tagged_union, "quillmere-contracts",
         "Connected | Offline | AuthRequired | Error(text)"},
        {"AccountSettings", TypeKind::record, "quillmere-contracts",
         "kind: AccountKind; email: text; display_name: text; colour: text; sync_window: "
         "SyncWindow; endpoints: map<text,text>"},
        {"Credentials", TypeKind::tagged_union, "quillmere-contracts",
         "None | Password{username: text, password: text} | Bearer{access_token: text}"},
        {"RemoteRef", TypeKind::record, "quillmere-contracts",
         "account_id: LocalId; remote_id: text; remote_rev: text?"},
        {"RemoteFolder", TypeKind::record, "quillmere-contracts",
         "remote: RemoteRef; parent: RemoteRef?; name: text; full_path: text; role: "
         "FolderRole?; counts: FolderCounts; is_subscribed: bool"},
        {"FolderRole", TypeKind::enumeration, "quillmere-contracts",
         "inbox | drafts | sent | junk | trash | archive | outbox | all | flagged | important"},
        {"FolderCounts", TypeKind::record, "quillmere-contracts", "total: u32; unread: u32"},
        {"CoreError", TypeKind::record, "quillmere-core",
         "code: text; message: text; retryable: bool"},
        {"ProbeResult", TypeKind::record, "quillmere-core",
         "kind: AccountKind; settings: AccountSettings; suggested_username: text?; needs: "
         "list<text>"},
        {"GoogleAvailability", TypeKind::record, "quillmere-core",
         "available: bool; detail: text?"},
        {"Catalog", TypeKind::record, "quillmere-migration",
         "collections: list<Collection>; destinations: list<Destination>; unavailable: "
         "list<UnavailableCollection>"},
        {"Collection", TypeKind::record, "quillmere-migration",
         "key: text; kind: DataKind; remote: RemoteRef; name: text; folder: RemoteFolder?; "
         "target: RemoteRef?"},
        {"DataKind", TypeKind::enumeration, "quillmere-migration",
         "mail | calendar | contacts | tasks"},
        {"RunState", TypeKind::enumeration, "quillmere-migration",
         "running | waiting | paused | auth_required | completed | completed_with_errors | "
         "cancelled"},
        {"Destination", TypeKind::record, "quillmere-migration",
         "kind: DataKind; remote: RemoteRef; name: text"},
        {"UnavailableCollection", TypeKind::record, "quillmere-migration",
         "kind: DataKind; remote: RemoteRef; name: text; reason: text"},
        {"Selection", TypeKind::record, "quillmere-migration", "key: text; target: RemoteRef?"},
        {"RunView", TypeKind::record, "quillmere-migration",
         "id: text; source: LocalId; target: LocalId; state: RunState; phase: text; source_email: "
         "text; target_email: text; created_at: i64; finished_at: i64?; retry_at: i64?; detail: "
         "text?; retry_info: RetryInfo?; current_collection: text?; inventory_complete: bool; "
         "counts: Counts; kinds: list<KindCounts>; collections_done: u64; collections_total: "
         "u64; activity: Activity?; rounds: Rounds?; transfer: Transfer?"},
        {"RetryInfo", TypeKind::record, "quillmere-migration",
         "side: text; operation: text; server: text?; http_status: u16?; reason: text; "
         "delay_seconds: u64; server_delay: bool"},
        {"Counts", TypeKind::record, "quillmere-migration",
         "total: u64; verified: u64; already_present: u64; failed: u64; bytes: u64; "
         "attachments: u64"},
        {"KindCounts", TypeKind::record, "quillmere-migration", "kind: DataKind; counts: Counts"},
        {"Activity", TypeKind::record, "quillmere-migration",
         "kind: ActivityKind; done: u64; total: u64"},
        {"ActivityKind", TypeKind::enumeration, "quillmere-migration",
         "checking | verifying | present"},
        {"Rounds", TypeKind::record, "quillmere-migration", "round: u64; read: u64; folders: u64"},
        {"Transfer", TypeKind::record, "quillmere-migration", "bytes: u64; rate: u64"},
        {"Report", TypeKind::record, "quillmere-migration",
         "run: RunView; failures: list<Failure>; scope: text; notes: list<text>"},
        {"Failure", TypeKind::record, "quillmere-migration",
         "kind: text; source_id: text; reason: text"},
    };
    for (const Row& row : rows) {
        // Adds the type's name to failures inside the loop, which would otherwise all point at the
        // same lines.
        SCOPED_TRACE(row.name);
        const TypeDecl* type = find_type(row.name);
        // Guards the dereferences below. It also ends the whole test, so the rows after a missing
        // type are not checked in that run.
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(type->kind, row.kind);
        EXPECT_EQ(type->library, row.library);
        // The expected kind picks the renderer, and enumerations and tagged unions share
        // variants_of.
        std::string shape = row.kind == TypeKind::record ? members_of(*type) : variants_of(*type);
        EXPECT_EQ(shape, row.shape);
        // Only these three enumerations are renamed to lower case. RunState also has lower-case
        // wire names such as auth_required, but its rule is none, so they are declared that way.
        bool lower =
            type->name == "FolderRole" || type->name == "DataKind" || type->name == "ActivityKind";
        EXPECT_EQ(type->rename, lower ? RenameRule::lower_case : RenameRule::none);
        // Credentials is the one row with a doc text, which is compared in full after the loop.
        if (type->name != "Credentials") {
            EXPECT_TRUE(type->doc.empty());
        }
    }
    // LocalId is an alias with neither members nor variants to render, so it is checked outside
    // the table. Signatures show it by name even though it stands for text.
    const TypeDecl* local_id = find_type("LocalId");
    ASSERT_NE(local_id, nullptr);
    EXPECT_EQ(local_id->kind, TypeKind::alias);
    EXPECT_EQ(local_id->aliased->kind, FormKind::text);
    EXPECT_EQ(local_id->doc, "SQLite row ID, represented as a decimal string across IPC.");
    // The Credentials row above has already asserted that this lookup succeeds, so the result is
    // used without another null check.
    EXPECT_EQ(find_type("Credentials")->doc,
              "Credentials are never Debug or Serialize, to prevent accidental "
              "logging/persistence.");
    // Records that never cross the boundary are not registered.
    for (const char* absent : {"Plan", "PasswordRecord", "Grant", "Flags", "MessageMeta"}) {
        // For a name it does not know, find_type must return null, which the helpers and
        // assertions here rely on.
        EXPECT_EQ(find_type(absent), nullptr) << absent;
    }
}

TEST(CommandRegistry, NameConversion) {
    // Each underscore is dropped and the letter after it raised, so migration_start becomes
    // migrationStart. A name without an underscore, such as id, stays as it is.
    EXPECT_EQ(lower_camel_case("migration_start"), "migrationStart");
    EXPECT_EQ(lower_camel_case("attempt_id"), "attemptId");
    EXPECT_EQ(lower_camel_case("id"), "id");
    EXPECT_EQ(lower_camel_case("account_probe_source"), "accountProbeSource");
}

}  // namespace
}  // namespace quillmere::contracts::registry
