/*
 * Delivers the answer to a command at most once and builds the rejections for commands that cannot
 * run. The callback sits in shared state behind a mutex, and the first answer takes it out, which
 * also marks the command as answered. The rejection builders come in two forms: one carries plain
 * text written as a JSON string, the others a structured argument error.
 */
#include "quillmere/core/commands/command_future.hpp"

#include <fmt/format.h>

#include "quillmere/contracts/json/writer.hpp"

namespace quillmere::core::commands {

namespace {

Rejection text_rejection(const std::string& text) {
    std::string value;
    contracts::json::append_string(value, text);
    return Rejection{contracts::ipc::RejectionKind::argument_failure, std::move(value)};
}

}  // namespace

Responder::Responder(std::function<void(InvokeAnswer)> deliver)
    : state_(std::make_shared<State>()) {
    state_->deliver = std::move(deliver);
}

// Swapping the callback for null under the lock lets one caller win; later answers are dropped
// silently. The callback runs after the lock is released, so it may call answered() without
// deadlock.
void Responder::respond(InvokeAnswer answer) {
    std::function<void(InvokeAnswer)> deliver;
    {
        std::lock_guard lock(state_->mutex);
        deliver = std::exchange(state_->deliver, nullptr);
    }
    if (deliver) {
        deliver(std::move(answer));
    }
}

// True from the moment the callback is taken, which can be slightly before its delivery has
// finished.
bool Responder::answered() const {
    std::lock_guard lock(state_->mutex);
    return !state_->deliver;
}

Rejection state_not_managed(std::string_view command, std::string_view key) {
    return text_rejection(fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before "
        "using this command",
        key, command));
}

Rejection missing_key(std::string_view command, std::string_view key) {
    return contracts::ipc::argument_failure(contracts::ipc::ArgumentError{
        std::string(command), std::string(key),
        fmt::format("command {} missing required key {}", command, key)});
}

Rejection bytes_payload(std::string_view command, std::string_view key) {
    return contracts::ipc::argument_failure(contracts::ipc::ArgumentError{
        std::string(command), std::string(key),
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    command, key)});
}

Rejection value_refused(const contracts::ipc::ArgumentError& error) {
    return contracts::ipc::argument_failure(error);
}

}  // namespace quillmere::core::commands
