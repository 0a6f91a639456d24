/*
 * Pins the exact JSON text that commands send back, for success and for failure. Values pass
 * through a writer into an InvokeAnswer, while errors bypass the writer and arrive as a Rejection.
 */
#include "quillmere/contracts/ipc/answers.hpp"

#include <gtest/gtest.h>

namespace quillmere::contracts::ipc {
namespace {

TEST(IpcAnswers, GoogleAvailabilityKeepsDetailAsNull) {
    EXPECT_EQ(google_availability_json({true, std::nullopt}),
              R"({"available":true,"detail":null})");
    std::string unavailable = google_availability_json({false, std::nullopt});
    EXPECT_EQ(unavailable, R"({"available":false,"detail":null})");
    // Counts the bytes as well: the text above is 33 characters with no padding.
    EXPECT_EQ(unavailable.size(), 33u);
    EXPECT_EQ(google_availability_json({false, "Google sign-in is not configured in this build."}),
              R"({"available":false,"detail":"Google sign-in is not configured in this build."})");
}

TEST(IpcAnswers, WriteGoogleAvailabilityPassesARejectionUnchanged) {
    InvokeAnswer ok = write_google_availability(GoogleAvailability{true, std::nullopt});
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, R"({"available":true,"detail":null})");
    // Kept in a variable so that the result can be compared with the very rejection that went in.
    Rejection rejection = to_invoke_error(CoreError::protocol("Lock poisoned"));
    InvokeAnswer failed = write_google_availability(std::unexpected(rejection));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), rejection);
}

TEST(IpcAnswers, AnswerWritesTheValueOrTheCoreErrorObject) {
    auto write_bool = [](bool value) { return std::string(value ? "true" : "false"); };
    // The payload is deliberately false: success depends on the expected holding a value, not on
    // that value being true.
    InvokeAnswer ok = answer(std::expected<bool, CoreError>(false), write_bool);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "false");
    InvokeAnswer failed = answer(std::expected<bool, CoreError>(std::unexpected(
                                     CoreError::make(ErrorCode::Busy, "Try again", true))),
                                 write_bool);
    ASSERT_FALSE(failed);
    // A core error is labelled a command failure, and its JSON object carries the code, message
    // and retry flag.
    EXPECT_EQ(failed.error().kind, RejectionKind::command_failure);
    EXPECT_EQ(failed.error().value, R"({"code":"Busy","message":"Try again","retryable":true})");
}

}  // namespace
}  // namespace quillmere::contracts::ipc

namespace quillmere::contracts::ipc {
namespace {

TEST(IpcAnswers, ProbeResultNestsTheSettings) {
    ProbeResult result;
    result.kind = model::AccountKind::Imap;
    result.settings.kind = model::AccountKind::Imap;
    result.settings.email = "a@example.test";
    result.settings.display_name = "a@example.test";
    result.settings.colour = "#0865b9";
    result.settings.sync_window = model::SyncWindow::all();
    // Listed with smtp_host first but expected with imap_host first, so the output follows key
    // order and not the order given here.
    result.settings.endpoints = {{"smtp_host", "smtp.example.test"},
                                 {"imap_host", "imap.example.test"}};
    EXPECT_EQ(write_probe_result(result),
              R"({"kind":"Imap","settings":{"kind":"Imap","email":"a@example.test",)"
              R"("display_name":"a@example.test","colour":"#0865b9","sync_window":"All",)"
              R"("endpoints":{"imap_host":"imap.example.test","smtp_host":"smtp.example.test"}},)"
              R"("suggested_username":null,"needs":[]})");

    // Only the outer kind changes. The settings keep Imap, and the expected text shows that the
    // two are written independently.
    result.kind = model::AccountKind::Pop3;
    result.settings.endpoints.clear();
    // Covers the filled forms of what was null and [] in the first half.
    result.suggested_username = "a";
    result.needs = {"password"};
    EXPECT_EQ(write_probe_result(result),
              R"({"kind":"Pop3","settings":{"kind":"Imap","email":"a@example.test",)"
              R"("display_name":"a@example.test","colour":"#0865b9","sync_window":"All",)"
              R"("endpoints":{}},"suggested_username":"a","needs":["password"]})");
}

}  // namespace
}  // namespace quillmere::contracts::ipc
