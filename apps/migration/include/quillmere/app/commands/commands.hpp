// The command functions behind the IPC commands that run as tasks. Each takes its arguments as
// the dispatch has read them and answers its value or the CoreError the page sees; none keeps
// state between calls.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/app/ipc/app_handle.hpp"
#include "quillmere/app/service/migration_service.hpp"
#include "quillmere/contracts/ipc/answers.hpp"
#include "quillmere/contracts/model/account.hpp"
#include "quillmere/contracts/support/account_settings.hpp"
#include "quillmere/contracts/support/credentials.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/migration/model.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::app {

using ServiceHandle = service::MigrationService::Handle;
template <class T>
using CommandTask = runtime::Task<std::expected<T, core::CoreError>>;
using contracts::identity::LocalId;
using contracts::model::Account;
using contracts::model::AccountKind;
using contracts::support::AccountSettings;
using contracts::support::Credentials;
using core::CoreError;

inline constexpr std::string_view kDetectionStopped =
    "Server detection stopped. Try again or enter the server manually.";
inline constexpr std::string_view kSourceDetectionStopped =
    "Server detection stopped. Try again or enter the original server manually.";
inline constexpr std::chrono::seconds kSourceProbeDeadline{12};
inline constexpr std::string_view kDestinationKindRequired =
    "Sign in to a Tarvexo Vadudozid destination";
inline constexpr std::string_view kDirectSetupKinds =
    "Account setup supports JMAP, Exchange EWS, IMAP/SMTP, and standalone CalDAV";
inline constexpr std::string_view kGoogleNotConfigured =
    "Google sign-in is not configured in this build";
inline constexpr std::string_view kNewAccountColour = "#0865b9";
inline constexpr std::string_view kCatalogFirst = "Read the available collections before starting";
inline constexpr std::string_view kReportFileName = "tarvexo-migration-report.json";
inline constexpr std::string_view kReportNotGenerated = "Report could not be generated";
inline constexpr std::string_view kSaveDialogClosed = "Save dialog closed";
inline constexpr std::string_view kChooseLocalFile = "Choose a local report file";
inline constexpr std::string_view kReportNotSaved = "Report could not be saved";

// Accounts and discovery.
CommandTask<std::vector<Account>> accounts_list(ServiceHandle service);
// The destination probe, unchanged, with no deadline of its own.
CommandTask<contracts::ipc::ProbeResult> probe_destination_task(ipc::Discovery& discovery,
                                                                std::string email);
// The source probe within `deadline`; each "<service>_url" endpoint also yields its
// "<service>_host" (host, and ":port" when the URL names a port that is not its default).
CommandTask<contracts::ipc::ProbeResult> probe_source_task(
    ipc::Discovery& discovery, std::string email, AccountKind kind,
    std::chrono::steady_clock::duration deadline = kSourceProbeDeadline);
CommandTask<contracts::ipc::ProbeResult> account_probe(ipc::AppHandle app, std::string email);
CommandTask<contracts::ipc::ProbeResult> account_probe_source(ipc::AppHandle app, std::string email,
                                                              AccountKind kind);

// The endpoints as compared for reusing a stored account: every "<service>_url" of imap, pop3
// and smtp becomes "<service>_host" (host lower-cased, with its port; a bare typed host stands
// for the service's TLS port), so a typed host and the URL it was stored as compare equal. An
// empty host field is left out, like the server it does not name.
std::map<std::string, std::string> comparable_endpoints(
    const std::map<std::string, std::string>& endpoints);

CommandTask<Account> account_add(ServiceHandle service, AccountSettings settings,
                                 Credentials credentials, bool destination,
                                 std::optional<std::string> attempt_id);
CommandTask<Account> account_connect(ServiceHandle service, LocalId id,
                                     std::optional<Credentials> credentials,
                                     std::optional<std::string> attempt_id);
// What a browser sign-in command answers once the sign-in yielded its stored account: the
// account's provider opened once within the service's deadline ("Connection timed out...", the
// account staying stored) and released, then the account as reloaded ("Account no longer
// exists"). A failed sign-in is passed on unchanged.
CommandTask<Account> finish_browser_sign_in(ServiceHandle service,
                                            std::expected<Account, CoreError> signed_in);
CommandTask<Account> account_google(ServiceHandle service, std::optional<LocalId> id,
                                    std::optional<std::string> email);
CommandTask<Account> account_microsoft(ServiceHandle service, std::optional<LocalId> id,
                                       std::optional<std::string> email);

// Migrations. Run ids arrive already in their canonical decimal form.
CommandTask<migration::model::Catalog> migration_catalog(ServiceHandle service, LocalId source,
                                                         LocalId target);
CommandTask<migration::model::RunView> migration_start(
    ServiceHandle service, LocalId source, LocalId target,
    std::vector<migration::model::Selection> selections);
// The readable runs, newest first; a run whose records do not read is left out and named on
// the standard error stream, so it cannot hide the others.
CommandTask<std::vector<migration::model::RunView>> migration_runs(ServiceHandle service);
CommandTask<migration::model::RunView> migration_status(ServiceHandle service, std::string id);
CommandTask<migration::model::RunView> migration_control(ServiceHandle service, std::string id,
                                                         std::string action);
CommandTask<migration::model::Report> migration_report(ServiceHandle service, std::string id);

// Writes the run's report to the file the save dialog names: true when written, false when
// the user dismissed the dialog.
CommandTask<bool> export_report(ipc::AppHandle app, ServiceHandle service, std::string id);

// Blocking. Writes `text` beside `path` under a temporary name, flushes it to the disk and
// renames it over `path`, so an earlier file is replaced whole or left as it was.
std::expected<void, std::error_code> write_file_replacing(const std::filesystem::path& path,
                                                          const std::string& text);

}  // namespace quillmere::app
