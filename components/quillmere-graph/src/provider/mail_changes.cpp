/*
 * Changes messages in the mailbox: read and flagged state, moves, and deletion, which is handed to
 * the move to Deleted Items. Flag changes are built here as one JSON body and sent message by
 * message, while moves and deletions go through the desktop helpers, whose errors are passed on
 * and whose other results are dropped. Where a method checks its arguments itself, it does so for
 * the whole list before the first change is sent.
 */
#include "provider_results.hpp"
#include "quillmere/graph/desktop.hpp"
#include "quillmere/graph/graph_provider.hpp"
#include "quillmere/graph/lib.hpp"

namespace quillmere::graph {
namespace {

using contracts::json::Value;

constexpr std::string_view kFlagChange = "Microsoft flag change";

}  // namespace

// Applies one patch to all the messages. Fields left unset pass the test below, because an empty
// optional equals neither true nor false; only a request for a state that cannot be stored is
// refused. Setting answered to false, for example, is accepted and has no effect.
ProviderTask<void> GraphProvider::set_flags(std::vector<RemoteRef> messages,
                                            model::FlagsPatch patch) {
    if (!full_access_)
        co_return std::unexpected(cp::ProviderError::unsupported(kReadOnlySource));
    // Graph keeps no answered, forwarded, deleted or junk state, and a draft stays one.
    if (patch.answered == true || patch.forwarded == true || patch.deleted == true ||
        patch.junk == true || patch.draft == false)
        co_return std::unexpected(cp::ProviderError::unsupported(kFlagChange));
    // A loop of its own, so that an unusable reference at the end of the list is found before the
    // first message is changed.
    for (const auto& message : messages) {
        if (auto usable = lib::check_reference(*this, message); !usable)
            co_return std::unexpected(std::move(usable.error()));
    }
    Value body = Value::object();
    // Only fields set in the patch get a key. With seen true and flagged false the body is
    // {"isRead": true, "flag": {"flagStatus": "notFlagged"}}; with seen alone the flag is not
    // mentioned.
    if (patch.seen)
        body["isRead"] = *patch.seen;
    if (patch.flagged) {
        Value flag = Value::object();
        flag["flagStatus"] = *patch.flagged ? "flagged" : "notFlagged";
        body["flag"] = std::move(flag);
    }
    // Nothing to write, as with an empty patch: this succeeds without a request.
    if (body.empty())
        co_return done();
    // One request after another, stopping at the first failure. If the third of five fails, the
    // first two stay changed; calling again with the same patch sends them the same values once
    // more.
    for (const auto& message : messages) {
        std::vector<std::string> segments{"me", "messages", message.remote_id};
        auto written = co_await desktop::send_change(*this, desktop::Method::Patch,
                                                     std::move(segments), body, std::nullopt);
        if (!written)
            co_return std::unexpected(std::move(written.error()));
    }
    co_return done();
}

// The helper's answer is used only for its error, so a caller does not learn from here what the
// moved messages are called in the target folder.
ProviderTask<void> GraphProvider::move_messages(std::vector<RemoteRef> messages, RemoteRef target) {
    auto moved = co_await desktop::move_message(*this, std::move(messages), std::move(target));
    if (!moved)
        co_return std::unexpected(std::move(moved.error()));
    co_return done();
}

// Without a choice by the caller the deletion is not a permanent one.
ProviderTask<void> GraphProvider::delete_messages(std::vector<RemoteRef> messages) {
    co_return co_await delete_messages(std::move(messages), false);
}

// The permanently flag is handed on as it is; nothing here depends on it.
ProviderTask<void> GraphProvider::delete_messages(std::vector<RemoteRef> messages,
                                                  bool permanently) {
    auto moved = co_await desktop::move_to_deleted_items(*this, std::move(messages), permanently);
    if (!moved)
        co_return std::unexpected(std::move(moved.error()));
    co_return done();
}

// This provider has no permanent deletion: the message goes to Deleted Items.
ProviderTask<void> GraphProvider::delete_messages_permanently(RemoteRef message) {
    std::vector<RemoteRef> messages{std::move(message)};
    auto moved = co_await desktop::move_to_deleted_items(*this, std::move(messages), false);
    if (!moved)
        co_return std::unexpected(std::move(moved.error()));
    co_return done();
}

// Needs full access, which is tested before any request is made.
ProviderTask<void> GraphProvider::discard_drafts(std::vector<RemoteRef> drafts) {
    if (!full_access_)
        co_return std::unexpected(cp::ProviderError::unsupported(kReadOnlySource));
    // All of them are drafts, or none is moved.
    for (const auto& draft : drafts) {
        if (auto usable = lib::check_reference(*this, draft); !usable)
            co_return std::unexpected(std::move(usable.error()));
        auto state = co_await lib::message_url(*this, draft.remote_id);
        if (!state)
            co_return std::unexpected(std::move(state.error()));
        auto is_draft = state->is_object() ? state->find("isDraft") : state->end();
        if (!state->is_object() || is_draft == state->end() || *is_draft != Value(true))
            co_return std::unexpected(cp::ProviderError::conflict());
    }
    // Reached only when the loop has gone through the whole list without returning. The references
    // are moved away here, so drafts must not be read afterwards.
    auto moved = co_await desktop::move_to_deleted_items(*this, std::move(drafts), false);
    if (!moved)
        co_return std::unexpected(std::move(moved.error()));
    co_return done();
}

}  // namespace quillmere::graph
