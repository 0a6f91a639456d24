#pragma once

// The arguments of the twelve commands answered through a command future, in reading order.
// `State` is the application's managed service; it is looked up, never read from the payload.
// export_report also takes the application handle, which the dispatcher supplies itself.

#include "quillmere/core/commands/command_future.hpp"

namespace quillmere::core::commands {

template <class State>
struct CommandArguments {
    const ManagedStates& states;

    auto accounts_list(const InvokeMessage& m) const { return read_all(m, state<State>(states)); }
    auto account_probe(const InvokeMessage& m) const { return read_all(m, text("email")); }
    auto account_probe_source(const InvokeMessage& m) const {
        return read_all(m, text("email"), account_kind("kind"));
    }
    auto account_add(const InvokeMessage& m) const {
        return read_all(m, state<State>(states), account_settings("settings"),
                        credentials("credentials"), boolean("destination"),
                        optional_text("attemptId"));
    }
    auto account_connect(const InvokeMessage& m) const {
        return read_all(m, state<State>(states), local_id("id"),
                        optional_credentials("credentials"), optional_text("attemptId"));
    }
    auto migration_catalog(const InvokeMessage& m) const {
        return read_all(m, state<State>(states), local_id("source"), local_id("target"));
    }
    auto migration_start(const InvokeMessage& m) const {
        return read_all(m, state<State>(states), local_id("source"), local_id("target"),
                        selections("selections"));
    }
    auto migration_runs(const InvokeMessage& m) const { return read_all(m, state<State>(states)); }
    // Run ids are plain text, handed to the journal unchecked.
    auto migration_status(const InvokeMessage& m) const {
        return read_all(m, state<State>(states), text("id"));
    }
    auto migration_control(const InvokeMessage& m) const {
        return read_all(m, state<State>(states), text("id"), text("action"));
    }
    auto migration_report(const InvokeMessage& m) const {
        return read_all(m, state<State>(states), text("id"));
    }
    auto export_report(const InvokeMessage& m) const {
        return read_all(m, state<State>(states), text("id"));
    }
};

}  // namespace quillmere::core::commands
