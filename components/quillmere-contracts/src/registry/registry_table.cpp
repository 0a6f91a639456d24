// The static registry: the 32 named types the front-end sees and the 17 commands, in
// registration order. Types are defined leaf first so that every reference is to an object
// already declared; the order of first registration comes from the command table instead.

#include <algorithm>
#include <array>

#include "quillmere/contracts/migration/run_state.hpp"
#include "quillmere/contracts/registry/commands.hpp"

namespace quillmere::contracts::registry {
namespace {

// Each type below is tagged with one of these library names.
constexpr std::string_view kContracts = "quillmere-contracts";
constexpr std::string_view kCore = "quillmere-core";
constexpr std::string_view kMigration = "quillmere-migration";

// These forms are objects at namespace scope because nullable and list store the address of the
// form they wrap, and that address must stay valid for the whole run.
constexpr Form text{FormKind::text};
constexpr Form boolean{FormKind::boolean};
constexpr Form u16{FormKind::integer, IntegerWidth::u16};
constexpr Form u32{FormKind::integer, IntegerWidth::u32};
constexpr Form i32{FormKind::integer, IntegerWidth::i32};
constexpr Form u64{FormKind::integer, IntegerWidth::u64};
constexpr Form i64{FormKind::integer, IntegerWidth::i64};
constexpr Form date_time{FormKind::date_time};
constexpr Form text_map{FormKind::text_map};

// Keeps a pointer to element, not a copy, so pass a named constant. A nested call such as
// nullable(list(text)) would point at a temporary, which is why intermediate forms below have
// names of their own.
constexpr Form nullable(const Form& element) {
    return Form{FormKind::nullable, {}, &element};
}
constexpr Form list(const Form& element) {
    return Form{FormKind::list, {}, &element};
}
// Points at the declaration, which must therefore come earlier; the types below are ordered leaf
// first for this reason.
constexpr Form named(const TypeDecl& type) {
    return Form{FormKind::named, {}, nullptr, &type};
}

constexpr Form nullable_text = nullable(text);
constexpr Form nullable_u16 = nullable(u16);
constexpr Form nullable_u32 = nullable(u32);
constexpr Form nullable_u64 = nullable(u64);
constexpr Form nullable_i64 = nullable(i64);
constexpr Form nullable_date_time = nullable(date_time);
constexpr Form text_list = list(text);

// The three variant helpers fill only the slots their shape uses, so a unit variant has no value
// pointer and no fields for the bindings to read.
constexpr Variant unit(std::string_view name) {
    return Variant{name, VariantShape::unit, nullptr, {}};
}
constexpr Variant with_value(std::string_view name, const Form& value) {
    return Variant{name, VariantShape::value, &value, {}};
}
// Stores a span over the caller's array, so the fields need a constant of their own, as
// password_fields has.
constexpr Variant with_fields(std::string_view name, std::span<const Member> fields) {
    return Variant{name, VariantShape::fields, nullptr, fields};
}

// Covers the plain case: no doc text, no variants, no aliased form and no renaming. Types that
// need any of these spell out TypeDecl in full.
constexpr TypeDecl record(std::string_view name, std::string_view library,
                          std::span<const Member> members) {
    return TypeDecl{name, library, {}, TypeKind::record, members, {}, nullptr, RenameRule::none};
}

// --- Account and folder model -----------------------------------------------------------

constexpr TypeDecl local_id_type{"LocalId",
                                 kContracts,
                                 "SQLite row ID, represented as a decimal string across IPC.",
                                 TypeKind::alias,
                                 {},
                                 {},
                                 &text,
                                 RenameRule::none};
// An alias gets a form like any other named type, so members print LocalId while the declaration
// itself resolves to string.
constexpr Form local_id = named(local_id_type);
constexpr Form nullable_local_id = nullable(local_id);

// The count and the list change together: a count that is too high would still compile and leave
// blank variants at the end.
constexpr std::array<Variant, 8> account_kind_variants{{
    unit("Tarvexo"),
    unit("ExchangeEws"),
    unit("MicrosoftGraph"),
    unit("Imap"),
    unit("CalDav"),
    unit("Pop3"),
    unit("Gmail"),
    unit("Local"),
}};
// Without a rename rule the variant names go over the wire exactly as spelled above, so changing a
// spelling changes the protocol.
constexpr TypeDecl account_kind_type{
    "AccountKind", kContracts,      {}, TypeKind::enumeration, {}, account_kind_variants,
    nullptr,       RenameRule::none};
constexpr Form account_kind = named(account_kind_type);

// Mixes an object and a string on the wire: a window of 30 days has the shape { Days: 30 }, and
// the other case is the bare string "All".
constexpr std::array<Variant, 2> sync_window_variants{{
    with_value("Days", u16),
    unit("All"),
}};
constexpr TypeDecl sync_window_type{
    "SyncWindow", kContracts,           {},      TypeKind::tagged_union,
    {},           sync_window_variants, nullptr, RenameRule::none};

// Member names are written to the bindings unchanged, in snake case; only command arguments are
// converted to camel case.
constexpr std::array<Member, 24> capability_members{{
    {"mail", boolean},
    {"mail_import", boolean},
    {"mail_push", boolean},
    {"server_threads", boolean},
    {"server_search", boolean},
    {"arbitrary_keywords", boolean},
    {"keyword_limit", nullable_u32},
    {"max_message_size", nullable_u64},
    {"folder_hierarchy", boolean},
    {"multi_folder_message", boolean},
    {"move_within_account", boolean},
    {"drafts_on_server", boolean},
    {"sent_on_server", boolean},
    {"vacation_response", boolean},
    {"server_rules", boolean},
    {"shared_mailboxes", boolean},
    {"calendar", boolean},
    {"calendar_ical_native", boolean},
    {"freebusy", boolean},
    {"scheduling", boolean},
    {"tasks", boolean},
    {"contacts", boolean},
    {"directory_search", boolean},
    {"oauth", boolean},
}};
constexpr TypeDecl capability_set_type = record("CapabilitySet", kContracts, capability_members);

// A nullable member still has its key in the TypeScript type: it may be null but is not declared
// optional.
constexpr std::array<Member, 6> identity_members{{
    {"name", text},
    {"email", text},
    {"signature_html", nullable_text},
    {"signature_text", nullable_text},
    {"reply_to", nullable_text},
    {"is_default", boolean},
}};
constexpr TypeDecl identity_type = record("Identity", kContracts, identity_members);
constexpr Form identity = named(identity_type);
// Named on its own because account_members needs the list form, and list must be given a lasting
// element.
constexpr Form identity_list = list(identity);

constexpr std::array<Member, 3> oauth_state_members{{
    {"provider", text},
    {"scopes", text_list},
    {"expires_at", nullable_date_time},
}};
constexpr TypeDecl oauth_state_type = record("OAuthState", kContracts, oauth_state_members);
constexpr Form oauth_state = named(oauth_state_type);
constexpr Form nullable_oauth_state = nullable(oauth_state);

// Error is the one variant with a value, so its text arrives as { Error: string } while the other
// states are plain strings.
constexpr std::array<Variant, 4> account_status_variants{{
    unit("Connected"),
    unit("Offline"),
    unit("AuthRequired"),
    with_value("Error", text),
}};
constexpr TypeDecl account_status_type{
    "AccountStatus", kContracts,      {}, TypeKind::tagged_union, {}, account_status_variants,
    nullptr,         RenameRule::none};

// A form such as named(sync_window_type) can be written in place, as it refers only to a type
// declared at namespace scope. A nullable or list form in place is sound only if its element is
// itself a named constant.
constexpr std::array<Member, 13> account_members{{
    {"id", local_id},
    {"kind", account_kind},
    {"display_name", text},
    {"email", text},
    {"username", nullable_text},
    {"colour", text},
    {"order", i32},
    {"sync_window", named(sync_window_type)},
    {"capabilities", named(capability_set_type)},
    {"identities", identity_list},
    {"credential_ref", nullable_text},
    {"oauth", nullable_oauth_state},
    {"status", named(account_status_type)},
}};
constexpr TypeDecl account_type = record("Account", kContracts, account_members);
constexpr Form account = named(account_type);
constexpr Form account_list = list(account);

// endpoints is an open map from string to string, so its keys are not described by the bindings
// and a new key does not change them.
constexpr std::array<Member, 6> account_settings_members{{
    {"kind", account_kind},
    {"email", text},
    {"display_name", text},
    {"colour", text},
    {"sync_window", named(sync_window_type)},
    {"endpoints", text_map},
}};
constexpr TypeDecl account_settings_type =
    record("AccountSettings", kContracts, account_settings_members);
constexpr Form account_settings = named(account_settings_type);

constexpr std::array<Member, 2> password_fields{{{"username", text}, {"password", text}}};
constexpr std::array<Member, 1> bearer_fields{{{"access_token", text}}};
// In the bindings Password becomes { Password: { username: string; password: string } }, Bearer
// wraps its token the same way, and None is the bare string "None".
constexpr std::array<Variant, 3> credentials_variants{{
    unit("None"),
    with_fields("Password", password_fields),
    with_fields("Bearer", bearer_fields),
}};
constexpr TypeDecl credentials_type{
    "Credentials",
    kContracts,
    "Credentials are never Debug or Serialize, to prevent accidental logging/persistence.",
    TypeKind::tagged_union,
    {},
    credentials_variants,
    nullptr,
    RenameRule::none};
constexpr Form credentials = named(credentials_type);
constexpr Form nullable_credentials = nullable(credentials);

// account_id uses the LocalId alias while remote_id is plain text, which keeps the two kinds of ID
// apart in the generated types, though both are strings.
constexpr std::array<Member, 3> remote_ref_members{{
    {"account_id", local_id},
    {"remote_id", text},
    {"remote_rev", nullable_text},
}};
constexpr TypeDecl remote_ref_type = record("RemoteRef", kContracts, remote_ref_members);
constexpr Form remote_ref = named(remote_ref_type);
constexpr Form nullable_remote_ref = nullable(remote_ref);

constexpr std::array<Variant, 10> folder_role_variants{{
    unit("Inbox"),
    unit("Drafts"),
    unit("Sent"),
    unit("Junk"),
    unit("Trash"),
    unit("Archive"),
    unit("Outbox"),
    unit("All"),
    unit("Flagged"),
    unit("Important"),
}};
// The lower-case rule applies to the variants when they are written: Inbox goes out as "inbox".
// The type name keeps its case.
constexpr TypeDecl folder_role_type{
    "FolderRole", kContracts,           {},      TypeKind::enumeration,
    {},           folder_role_variants, nullptr, RenameRule::lower_case};
constexpr Form folder_role = named(folder_role_type);
constexpr Form nullable_folder_role = nullable(folder_role);

// Both counts are 32-bit here, while the migration counts further down are 64-bit; in the bindings
// each width appears as number.
constexpr std::array<Member, 2> folder_counts_members{{{"total", u32}, {"unread", u32}}};
constexpr TypeDecl folder_counts_type = record("FolderCounts", kContracts, folder_counts_members);

// parent and role may be null, so the front-end type has to deal with a folder that has no parent
// or no known role.
constexpr std::array<Member, 7> remote_folder_members{{
    {"remote", remote_ref},
    {"parent", nullable_remote_ref},
    {"name", text},
    {"full_path", text},
    {"role", nullable_folder_role},
    {"counts", named(folder_counts_type)},
    {"is_subscribed", boolean},
}};
constexpr TypeDecl remote_folder_type = record("RemoteFolder", kContracts, remote_folder_members);
constexpr Form remote_folder = named(remote_folder_type);
constexpr Form nullable_remote_folder = nullable(remote_folder);

// --- Core answers ------------------------------------------------------------------------

constexpr std::array<Member, 3> core_error_members{{
    {"code", text},
    {"message", text},
    {"retryable", boolean},
}};
// No form is made for this type because no member refers to it. collect_commands registers it
// directly for fallible commands, and the generated helpers use the name CoreError literally, so
// renaming it here means changing that text too.
constexpr TypeDecl core_error_type = record("CoreError", kCore, core_error_members);

// settings reuses the AccountSettings form that account_add takes as an argument, so a probe's
// answer has the right shape to be sent back.
constexpr std::array<Member, 4> probe_result_members{{
    {"kind", account_kind},
    {"settings", account_settings},
    {"suggested_username", nullable_text},
    {"needs", text_list},
}};
constexpr TypeDecl probe_result_type = record("ProbeResult", kCore, probe_result_members);

constexpr std::array<Member, 2> google_availability_members{{
    {"available", boolean},
    {"detail", nullable_text},
}};
// The answer of both google_availability and microsoft_availability, so a change to its members
// affects the two commands alike.
constexpr TypeDecl google_availability_type =
    record("GoogleAvailability", kCore, google_availability_members);

// --- Migration model ---------------------------------------------------------------------

constexpr std::array<Variant, 4> data_kind_variants{{
    unit("Mail"),
    unit("Calendar"),
    unit("Contacts"),
    unit("Tasks"),
}};
// Variants go out in lower case, so Mail is "mail" on the wire. Collections, destinations and
// per-kind counts all share this type.
constexpr TypeDecl data_kind_type{"DataKind", kMigration,         {},      TypeKind::enumeration,
                                  {},         data_kind_variants, nullptr, RenameRule::lower_case};
constexpr Form data_kind = named(data_kind_type);

// folder is nullable because data_kind also covers calendars, contacts and tasks, and target is
// nullable on its own, independent of folder.
constexpr std::array<Member, 6> collection_members{{
    {"key", text},
    {"kind", data_kind},
    {"remote", remote_ref},
    {"name", text},
    {"folder", nullable_remote_folder},
    {"target", nullable_remote_ref},
}};
constexpr TypeDecl collection_type = record("Collection", kMigration, collection_members);

constexpr std::array<Member, 3> destination_members{{
    {"kind", data_kind},
    {"remote", remote_ref},
    {"name", text},
}};
constexpr TypeDecl destination_type = record("Destination", kMigration, destination_members);

// The forms are made here, ahead of catalog_members, because list needs the address of a finished
// element form.
constexpr Form collection = named(collection_type);
constexpr Form collection_list = list(collection);
constexpr Form destination = named(destination_type);
constexpr Form destination_list = list(destination);
constexpr std::array<Member, 4> unavailable_collection_members{{
    {"kind", data_kind},
    {"remote", remote_ref},
    {"name", text},
    {"reason", text},
}};
constexpr TypeDecl unavailable_collection_type =
    record("UnavailableCollection", kMigration, unavailable_collection_members);
constexpr Form unavailable_collection = named(unavailable_collection_type);
constexpr Form unavailable_collection_list = list(unavailable_collection);
constexpr std::array<Member, 3> catalog_members{{
    {"collections", collection_list},
    {"destinations", destination_list},
    {"unavailable", unavailable_collection_list},
}};
constexpr TypeDecl catalog_type = record("Catalog", kMigration, catalog_members);

// key has the same name and form as in Collection, while target may be null; start_args sends a
// list of these.
constexpr std::array<Member, 2> selection_members{{
    {"key", text},
    {"target", nullable_remote_ref},
}};
constexpr TypeDecl selection_type = record("Selection", kMigration, selection_members);
constexpr Form selection = named(selection_type);
constexpr Form selection_list = list(selection);

// http_status may be null, whereas delay_seconds always has a value, so a zero delay is written as
// 0 and not as null.
constexpr std::array<Member, 7> retry_info_members{{
    {"side", text},
    {"operation", text},
    {"server", nullable_text},
    {"http_status", nullable_u16},
    {"reason", text},
    {"delay_seconds", u64},
    {"server_delay", boolean},
}};
constexpr TypeDecl retry_info_type = record("RetryInfo", kMigration, retry_info_members);
constexpr Form retry_info = named(retry_info_type);
constexpr Form nullable_retry_info = nullable(retry_info);

constexpr std::array<Member, 6> counts_members{{
    {"total", u64},
    {"verified", u64},
    {"already_present", u64},
    {"failed", u64},
    {"bytes", u64},
    {"attachments", u64},
}};
constexpr TypeDecl counts_type = record("Counts", kMigration, counts_members);
// One form serves both the totals of a run and the counts of each kind, so the two always have the
// same members.
constexpr Form counts = named(counts_type);

constexpr std::array<Member, 2> kind_counts_members{{{"kind", data_kind}, {"counts", counts}}};
constexpr TypeDecl kind_counts_type = record("KindCounts", kMigration, kind_counts_members);
constexpr Form kind_counts = named(kind_counts_type);
constexpr Form kind_counts_list = list(kind_counts);

// The state names and the finished ones, read from the run's table of states.
constexpr auto run_state_names = json::Codec<migration::RunState>::enumeration.names;
// Built at compile time from the names the JSON codec uses, so the front-end type and the wire
// cannot drift apart. A state added to the codec's table appears here with no further edit.
constexpr auto run_state_variants = [] {
    std::array<Variant, run_state_names.size()> variants{};
    for (std::size_t i = 0; i < variants.size(); ++i)
        variants[i] = unit(run_state_names[i]);
    return variants;
}();
// No rename rule, because the names are already the wire spelling; lower-casing them here could
// make the bindings differ from what the codec writes.
constexpr TypeDecl run_state_type{"RunState", kMigration,         {},      TypeKind::enumeration,
                                  {},         run_state_variants, nullptr, RenameRule::none};
constexpr Form run_state = named(run_state_type);

// Counted in a step of its own because the array below needs its size as a constant before it can
// be filled.
constexpr std::size_t finished_state_count = std::ranges::count_if(
    migration::kRunStates, [](migration::RunState s) { return migration::is_finished(s); });
// Keeps the order of kRunStates. It applies the same is_finished test as the count above, so at
// ends exactly at the array size, with no blank entry and no write past the end.
constexpr auto finished_state_names = [] {
    std::array<std::string_view, finished_state_count> names{};
    std::size_t at = 0;
    for (migration::RunState state : migration::kRunStates) {
        if (migration::is_finished(state))
            names[at++] = migration::state_name(state);
    }
    return names;
}();

constexpr std::array<Variant, 3> activity_kind_variants{{
    unit("Checking"),
    unit("Verifying"),
    unit("Present"),
}};
// Lower-cased on the wire: the front-end sees "checking", "verifying" and "present".
constexpr TypeDecl activity_kind_type{"ActivityKind",
                                      kMigration,
                                      {},
                                      TypeKind::enumeration,
                                      {},
                                      activity_kind_variants,
                                      nullptr,
                                      RenameRule::lower_case};
constexpr Form activity_kind = named(activity_kind_type);

constexpr std::array<Member, 3> activity_members{{
    {"kind", activity_kind},
    {"done", u64},
    {"total", u64},
}};
constexpr TypeDecl activity_type = record("Activity", kMigration, activity_members);
constexpr Form activity = named(activity_type);
// RunView holds activity, rounds and transfer as nullable, so each of the three can be absent
// independently of the others.
constexpr Form nullable_activity = nullable(activity);

constexpr std::array<Member, 3> rounds_members{{
    {"round", u64},
    {"read", u64},
    {"folders", u64},
}};
constexpr TypeDecl rounds_type = record("Rounds", kMigration, rounds_members);
constexpr Form rounds = named(rounds_type);
constexpr Form nullable_rounds = nullable(rounds);

constexpr std::array<Member, 2> transfer_members{{
    {"bytes", u64},
    {"rate", u64},
}};
constexpr TypeDecl transfer_type = record("Transfer", kMigration, transfer_members);
constexpr Form transfer = named(transfer_type);
constexpr Form nullable_transfer = nullable(transfer);

// Both accounts appear as local IDs and as email text, so a run can be shown without a second
// lookup. Members that may lack a value, such as finished_at and retry_at, are nullable instead of
// using a special number.
constexpr std::array<Member, 21> run_view_members{{
    {"id", text},
    {"source", local_id},
    {"target", local_id},
    {"state", run_state},
    {"phase", text},
    {"source_email", text},
    {"target_email", text},
    {"created_at", i64},
    {"finished_at", nullable_i64},
    {"retry_at", nullable_i64},
    {"detail", nullable_text},
    {"retry_info", nullable_retry_info},
    {"current_collection", nullable_text},
    {"inventory_complete", boolean},
    {"counts", counts},
    {"kinds", kind_counts_list},
    {"collections_done", u64},
    {"collections_total", u64},
    {"activity", nullable_activity},
    {"rounds", nullable_rounds},
    {"transfer", nullable_transfer},
}};
constexpr TypeDecl run_view_type = record("RunView", kMigration, run_view_members);
constexpr Form run_view = named(run_view_type);
// Used by migration_runs; the single form is what migration_start, migration_status and
// migration_control return, so the list and the single view have one shape.
constexpr Form run_view_list = list(run_view);

constexpr std::array<Member, 3> failure_members{{
    {"kind", text},
    {"source_id", text},
    {"reason", text},
}};
constexpr TypeDecl failure_type = record("Failure", kMigration, failure_members);
constexpr Form failure = named(failure_type);
constexpr Form failure_list = list(failure);

// Embeds the whole RunView, so a member added there also reaches the report.
constexpr std::array<Member, 4> report_members{{
    {"run", run_view},
    {"failures", failure_list},
    {"scope", text},
    {"notes", text_list},
}};
constexpr TypeDecl report_type = record("Report", kMigration, report_members);

// The list find_type searches, kept by hand: a new type must be added here to be found by name,
// and the count raised with it. collect_commands does not read it, so its order has no effect on
// the generated bindings.
constexpr std::array<const TypeDecl*, 34> all_types{{
    &account_type,
    &local_id_type,
    &account_kind_type,
    &sync_window_type,
    &capability_set_type,
    &identity_type,
    &oauth_state_type,
    &account_status_type,
    &core_error_type,
    &probe_result_type,
    &account_settings_type,
    &credentials_type,
    &google_availability_type,
    &catalog_type,
    &collection_type,
    &data_kind_type,
    &remote_ref_type,
    &remote_folder_type,
    &folder_role_type,
    &folder_counts_type,
    &destination_type,
    &unavailable_collection_type,
    &selection_type,
    &run_view_type,
    &run_state_type,
    &retry_info_type,
    &counts_type,
    &kind_counts_type,
    &activity_type,
    &activity_kind_type,
    &rounds_type,
    &transfer_type,
    &report_type,
    &failure_type,
}};

// --- Commands ----------------------------------------------------------------------------

constexpr std::array<ArgumentDecl, 1> email_arg{{{"email", text}}};
// Argument names are in snake case as C++ parameters; collect_commands derives the wire key from
// them, so attempt_id is sent as attemptId.
constexpr std::array<ArgumentDecl, 2> probe_source_args{{{"email", text}, {"kind", account_kind}}};
// credentials is required here, while account_connect accepts null for it. attempt_id may be null
// in both.
constexpr std::array<ArgumentDecl, 4> account_add_args{{
    {"settings", account_settings},
    {"credentials", credentials},
    {"destination", boolean},
    {"attempt_id", nullable_text},
}};
constexpr std::array<ArgumentDecl, 1> cancel_setup_args{{{"attempt_id", text}}};
constexpr std::array<ArgumentDecl, 3> account_connect_args{{
    {"id", local_id},
    {"credentials", nullable_credentials},
    {"attempt_id", nullable_text},
}};
// Shared by the Google and Microsoft sign-in commands. Both arguments are nullable, so a call may
// leave out the ID, the email or both as far as the types go.
constexpr std::array<ArgumentDecl, 2> sign_in_args{{
    {"id", nullable_local_id},
    {"email", nullable_text},
}};
constexpr std::array<ArgumentDecl, 2> pair_args{{{"source", local_id}, {"target", local_id}}};
constexpr std::array<ArgumentDecl, 3> start_args{{
    {"source", local_id},
    {"target", local_id},
    {"selections", selection_list},
}};
// Shared by migration_status, migration_report and export_report. The run ID is plain text, not
// the LocalId used for accounts.
constexpr std::array<ArgumentDecl, 1> run_id_args{{{"id", text}}};
// action is free text in the bindings, so TypeScript does not check which actions exist.
constexpr std::array<ArgumentDecl, 2> control_args{{{"id", text}, {"action", text}}};

// Marks a result that can fail: its generated function resolves to a Result and does not reject
// with the error envelope, and CoreError joins the collected types.
constexpr ResultDecl fallible(const Form& value) {
    return ResultDecl{value, true};
}

constexpr Form probe_result = named(probe_result_type);
constexpr Form google_availability = named(google_availability_type);

// The order here sets the order of the generated functions and the order in which types are first
// registered. An empty pair of braces means no arguments. The two availability commands are not
// fallible, so their functions return the plain answer without a Result.
constexpr std::array<CommandDecl, 17> commands{{
    {"accounts_list", RunMode::asynchronous, {}, fallible(account_list)},
    {"account_probe", RunMode::asynchronous, email_arg, fallible(probe_result)},
    {"account_probe_source", RunMode::asynchronous, probe_source_args, fallible(probe_result)},
    {"account_add", RunMode::asynchronous, account_add_args, fallible(account)},
    {"account_cancel_setup", RunMode::synchronous, cancel_setup_args, fallible(boolean)},
    {"account_connect", RunMode::asynchronous, account_connect_args, fallible(account)},
    {"google_availability", RunMode::synchronous, {}, ResultDecl{google_availability, false}},
    {"account_google", RunMode::asynchronous, sign_in_args, fallible(account)},
    {"microsoft_availability", RunMode::synchronous, {}, ResultDecl{google_availability, false}},
    {"account_microsoft", RunMode::asynchronous, sign_in_args, fallible(account)},
    {"migration_catalog", RunMode::asynchronous, pair_args, fallible(named(catalog_type))},
    {"migration_start", RunMode::asynchronous, start_args, fallible(run_view)},
    {"migration_runs", RunMode::asynchronous, {}, fallible(run_view_list)},
    {"migration_status", RunMode::asynchronous, run_id_args, fallible(run_view)},
    {"migration_control", RunMode::asynchronous, control_args, fallible(run_view)},
    {"migration_report", RunMode::asynchronous, run_id_args, fallible(named(report_type))},
    {"export_report", RunMode::asynchronous, run_id_args, fallible(boolean)},
}};

// The list is tied to RunState by address, and the bindings include it only when a collected
// command reaches that type.
constexpr std::array<ListDecl, 1> lists{{
    {"finishedRunStates", &run_state_type, finished_state_names},
}};

}  // namespace

// The span refers to a constant table, so it and the entries behind it stay valid for the whole
// run.
std::span<const CommandDecl> command_table() {
    return commands;
}

// Exact, case-sensitive match on the registered snake-case name: accounts_list is found,
// accountsList is not. Returns null for an unknown name, so callers must test the result; a found
// pointer refers to the constant table and is not to be freed.
const CommandDecl* find_command(std::string_view name) {
    auto it = std::ranges::find(commands, name, &CommandDecl::name);
    return it == commands.end() ? nullptr : &*it;
}

std::span<const ListDecl> list_table() {
    return lists;
}

const TypeDecl* find_type(std::string_view name) {
    // The table holds pointers, and the projection follows each one to its name. That is also why
    // *it is returned below, where find_command needs &*it.
    auto it = std::ranges::find(all_types, name, &TypeDecl::name);
    return it == all_types.end() ? nullptr : *it;
}

// Turns the command table into owned entries and registers, along the way, each type the commands
// use. Arguments are registered before the result and the error type after both, so the collection
// sees types in the order a reader meets them. types is added to, not cleared.
std::vector<CommandEntry> collect_commands(TypeCollection& types) {
    std::vector<CommandEntry> entries;
    entries.reserve(commands.size());
    for (const CommandDecl& command : commands) {
        CommandEntry entry;
        entry.name = command.name;
        entry.function_name = lower_camel_case(command.name);
        entry.mode = command.mode;
        for (const ArgumentDecl& argument : command.arguments) {
            // Registration takes the form itself, so types nested inside an argument are reached
            // through it and need no mention in the command table.
            types.register_form(argument.form);
            // Keeps both spellings: the parameter as declared and the camel-case key. For
            // account_cancel_setup these are attempt_id and attemptId.
            entry.arguments.push_back(Argument{std::string(argument.param),
                                               lower_camel_case(argument.param), argument.form});
        }
        types.register_form(command.result.value);
        // Repeated for each fallible command; the error type and the result container are needed
        // only when a command can fail.
        if (command.result.fallible) {
            types.register_type(core_error_type);
            types.register_container(Container::result);
        }
        entry.result = command.result;
        // entry is not used after the move; the next pass of the loop starts with a fresh one.
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace quillmere::contracts::registry
