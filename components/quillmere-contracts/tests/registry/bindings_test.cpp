#include "quillmere/contracts/registry/bindings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quillmere::contracts::registry {
namespace {

std::string generated() {
    TypeCollection types;
    std::vector<CommandEntry> commands = collect_commands(types);
    return generate_bindings(commands, types);
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

TEST(Bindings, FirstLineSaysGeneratedDoNotEdit) {
    std::string text = generated();
    EXPECT_EQ(text.substr(0, text.find('\n')), kBindingsHeader);
    EXPECT_NE(kBindingsHeader.find("Generated"), std::string_view::npos);
    EXPECT_NE(kBindingsHeader.find("Do not edit"), std::string_view::npos);
}

// Each command: its signature (positional parameters in table order, each with its form) and
// the call it makes (command name and payload keys). Fallible results resolve to the envelope;
// the two availability commands resolve to the record itself.
TEST(Bindings, OneFunctionPerCommandInTableOrder) {
    const std::vector<std::string> functions = {
        "export async function accountsList(): Promise<Result<Account[], CoreError>> {\n"
        "  return settle(invoke<Account[]>(\"accounts_list\", {}));\n}\n",
        "export async function accountProbe(email: string): Promise<Result<ProbeResult, "
        "CoreError>> {\n  return settle(invoke<ProbeResult>(\"account_probe\", { email }));\n}\n",
        "export async function accountProbeSource(email: string, kind: AccountKind): "
        "Promise<Result<ProbeResult, CoreError>> {\n  return "
        "settle(invoke<ProbeResult>(\"account_probe_source\", { email, kind }));\n}\n",
        "export async function accountAdd(settings: AccountSettings, credentials: Credentials, "
        "destination: boolean, attemptId: string | null): Promise<Result<Account, CoreError>> {\n"
        "  return settle(invoke<Account>(\"account_add\", { settings, credentials, destination, "
        "attemptId }));\n}\n",
        "export async function accountCancelSetup(attemptId: string): Promise<Result<boolean, "
        "CoreError>> {\n  return settle(invoke<boolean>(\"account_cancel_setup\", { attemptId "
        "}));\n}\n",
        "export async function accountConnect(id: LocalId, credentials: Credentials | null, "
        "attemptId: string | null): Promise<Result<Account, CoreError>> {\n  return "
        "settle(invoke<Account>(\"account_connect\", { id, credentials, attemptId }));\n}\n",
        "export async function googleAvailability(): Promise<GoogleAvailability> {\n"
        "  return invoke<GoogleAvailability>(\"google_availability\", {});\n}\n",
        "export async function accountGoogle(id: LocalId | null, email: string | null): "
        "Promise<Result<Account, CoreError>> {\n  return "
        "settle(invoke<Account>(\"account_google\", { id, email }));\n}\n",
        "export async function microsoftAvailability(): Promise<GoogleAvailability> {\n"
        "  return invoke<GoogleAvailability>(\"microsoft_availability\", {});\n}\n",
        "export async function accountMicrosoft(id: LocalId | null, email: string | null): "
        "Promise<Result<Account, CoreError>> {\n  return "
        "settle(invoke<Account>(\"account_microsoft\", { id, email }));\n}\n",
        "export async function migrationCatalog(source: LocalId, target: LocalId): "
        "Promise<Result<Catalog, CoreError>> {\n  return "
        "settle(invoke<Catalog>(\"migration_catalog\", { source, target }));\n}\n",
        "export async function migrationStart(source: LocalId, target: LocalId, selections: "
        "Selection[]): Promise<Result<RunView, CoreError>> {\n  return "
        "settle(invoke<RunView>(\"migration_start\", { source, target, selections }));\n}\n",
        "export async function migrationRuns(): Promise<Result<RunView[], CoreError>> {\n"
        "  return settle(invoke<RunView[]>(\"migration_runs\", {}));\n}\n",
        "export async function migrationStatus(id: string): Promise<Result<RunView, CoreError>> "
        "{\n  return settle(invoke<RunView>(\"migration_status\", { id }));\n}\n",
        "export async function migrationControl(id: string, action: string): "
        "Promise<Result<RunView, CoreError>> {\n  return "
        "settle(invoke<RunView>(\"migration_control\", { id, action }));\n}\n",
        "export async function migrationReport(id: string): Promise<Result<Report, CoreError>> "
        "{\n  return settle(invoke<Report>(\"migration_report\", { id }));\n}\n",
        "export async function exportReport(id: string): Promise<Result<boolean, CoreError>> {\n"
        "  return settle(invoke<boolean>(\"export_report\", { id }));\n}\n",
    };
    std::string text = generated();
    EXPECT_EQ(count(text, "export async function "), functions.size());
    std::size_t previous = 0;
    for (const std::string& function : functions) {
        std::size_t at = text.find(function);
        ASSERT_NE(at, std::string::npos) << function;
        EXPECT_GT(at, previous) << "out of table order: " << function;
        previous = at;
    }
}

TEST(Bindings, EnvelopeWrapsRejectionsAndRethrowsScriptErrors) {
    std::string text = generated();
    EXPECT_NE(text.find("export type Result<T, E> = { status: \"ok\"; data: T } | { status: "
                        "\"error\"; error: E };\n"),
              std::string::npos);
    EXPECT_NE(text.find("    return { status: \"ok\", data: await call };\n"
                        "  } catch (error) {\n"
                        "    if (error instanceof Error) {\n"
                        "      throw error;\n"
                        "    }\n"
                        "    return { status: \"error\", error: error as CoreError };\n"),
              std::string::npos);
    // Every call goes through the one global the shell installs.
    EXPECT_NE(text.find(std::string(".") + std::string(kInvokeGlobal) + ";"), std::string::npos);
}

TEST(Bindings, OneDeclarationPerNamedType) {
    const std::vector<std::string> declarations = {
        "\n/** SQLite row ID, represented as a decimal string across IPC. */\n"
        "export type LocalId = string;\n",
        "\nexport type AccountKind = \"Tarvexo\" | \"ExchangeEws\" | \"MicrosoftGraph\" | "
        "\"Imap\" | \"CalDav\" | \"Pop3\" | \"Gmail\" | \"Local\";\n",
        "\nexport type SyncWindow = { Days: number } | \"All\";\n",
        "\nexport type AccountStatus = \"Connected\" | \"Offline\" | \"AuthRequired\" | { Error: "
        "string };\n",
        "\n/** Credentials are never Debug or Serialize, to prevent accidental "
        "logging/persistence. */\nexport type Credentials = \"None\" | { Password: { username: "
        "string; password: string } } | { Bearer: { access_token: string } };\n",
        "\nexport type FolderRole = \"inbox\" | \"drafts\" | \"sent\" | \"junk\" | \"trash\" | "
        "\"archive\" | \"outbox\" | \"all\" | \"flagged\" | \"important\";\n",
        "\nexport type DataKind = \"mail\" | \"calendar\" | \"contacts\" | \"tasks\";\n",
        "\nexport type ActivityKind = \"checking\" | \"verifying\" | \"present\";\n",
        "\nexport type Activity = {\n  kind: ActivityKind;\n  done: number;\n  total: "
        "number;\n};\n",
        "\nexport type RunState = \"running\" | \"waiting\" | \"paused\" | \"auth_required\" | "
        "\"completed\" | \"completed_with_errors\" | \"cancelled\";\n",
        "\nexport type CoreError = {\n  code: string;\n  message: string;\n  retryable: "
        "boolean;\n};\n",
        "\nexport type GoogleAvailability = {\n  available: boolean;\n  detail: string | "
        "null;\n};\n",
        "\nexport type AccountSettings = {\n  kind: AccountKind;\n  email: string;\n  "
        "display_name: string;\n  colour: string;\n  sync_window: SyncWindow;\n  endpoints: { "
        "[key: string]: string };\n};\n",
        "\nexport type OAuthState = {\n  provider: string;\n  scopes: string[];\n  expires_at: "
        "string | null;\n};\n",
        "\nexport type RemoteRef = {\n  account_id: LocalId;\n  remote_id: string;\n  "
        "remote_rev: string | null;\n};\n",
        "\nexport type RetryInfo = {\n  side: string;\n  operation: string;\n  server: string | "
        "null;\n  http_status: number | null;\n  reason: string;\n  delay_seconds: number;\n  "
        "server_delay: boolean;\n};\n",
        "\nexport type Report = {\n  run: RunView;\n  failures: Failure[];\n  scope: "
        "string;\n  notes: string[];\n};\n",
    };
    std::string text = generated();
    for (const std::string& declaration : declarations) {
        EXPECT_NE(text.find(declaration), std::string::npos) << declaration;
    }
    // The 34 program types and the envelope; flat, unqualified, each name once.
    EXPECT_EQ(count(text, "\nexport type "), 35u);
    TypeCollection types;
    collect_commands(types);
    for (const TypeDecl* type : types.types()) {
        EXPECT_EQ(count(text, "\nexport type " + std::string(type->name) + " = "), 1u)
            << type->name;
    }
    // Run ids are text; stored-row ids are LocalId; run times are numbers, OAuth expiry text.
    EXPECT_NE(text.find("export type RunView = {\n  id: string;\n  source: LocalId;\n  target: "
                        "LocalId;\n  state: RunState;\n"),
              std::string::npos);
    EXPECT_NE(text.find("  created_at: number;\n  finished_at: number | null;\n  retry_at: "
                        "number | null;\n"),
              std::string::npos);
    // Only the two types with doc texts carry a comment.
    EXPECT_EQ(count(text, "/** "), 2u);
}

// A list of values goes out as a constant after the declarations, typed by its enumeration,
// and only when the commands reach that enumeration.
TEST(Bindings, ValueListsAreConstantsOfTheirType) {
    const std::string list =
        "\nexport const finishedRunStates: readonly RunState[] = [\"completed\", "
        "\"completed_with_errors\", \"cancelled\"];\n";
    std::string text = generated();
    EXPECT_EQ(count(text, "\nexport const "), list_table().size());
    std::size_t at = text.find(list);
    ASSERT_NE(at, std::string::npos) << text.substr(text.rfind("\nexport type "));
    EXPECT_GT(at, text.rfind("\nexport type "));

    TypeCollection types;
    types.register_type(*find_type("Selection"));
    EXPECT_EQ(generate_bindings({}, types).find("export const "), std::string::npos);
}

TEST(Bindings, ExportWritesTheGeneratedFile) {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("bindings-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::path path = dir / "bindings.ts";
    {
        std::ofstream old(path);
        old << "stale content that is longer than nothing at all";
    }
    ASSERT_TRUE(export_bindings(path).has_value());
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), generated());

    auto failed = export_bindings(dir / "missing-dir" / "bindings.ts");
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().find("bindings.ts"), std::string::npos);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillmere::contracts::registry
