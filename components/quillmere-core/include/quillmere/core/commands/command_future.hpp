#pragma once

// Command futures: one per IPC call. A future reads the call's arguments in a fixed order,
// all of them before anything waits; at the first argument that cannot be read it rejects the
// call with a JSON string naming the argument and the command, and the command never runs.
// Otherwise it awaits the command and answers the call exactly once.
//
// Failure texts name keys, kinds and commands only, never the value that was sent: a
// `credentials` argument holds a password.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/ipc/arguments.hpp"
#include "quillmere/contracts/ipc/record_arguments.hpp"
#include "quillmere/contracts/ipc/rejection.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::core::commands {

using contracts::ipc::InvokeAnswer;
using contracts::ipc::Payload;
using contracts::ipc::Rejection;

// What the dispatcher hands a future: owned by the future from then on.
struct InvokeMessage {
    std::string command;
    Payload payload;
};

// The call's answer channel. Takes one answer or rejection; later ones are dropped.
class Responder {
  public:
    explicit Responder(std::function<void(InvokeAnswer)> deliver);
    void respond(InvokeAnswer answer);
    bool answered() const;

  private:
    struct State {
        std::mutex mutex;
        std::function<void(InvokeAnswer)> deliver;
    };
    std::shared_ptr<State> state_;
};

// The application's managed state, keyed by type, behind one lock held only for a look-up.
class ManagedStates {
  public:
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        values_[std::type_index(typeid(T))] = std::move(value);
    }
    template <class T>
    std::shared_ptr<T> find() const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::type_index(typeid(T)));
        return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

template <class T>
using ReadResult = std::expected<T, Rejection>;

// The rejection texts of argument reading, as JSON strings.
Rejection state_not_managed(std::string_view command, std::string_view key);
Rejection missing_key(std::string_view command, std::string_view key);
Rejection bytes_payload(std::string_view command, std::string_view key);
Rejection value_refused(const contracts::ipc::ArgumentError& error);

// Argument readers: each is a callable (const InvokeMessage&) -> ReadResult<T>.
template <class State>
auto state(const ManagedStates& states, std::string_view key = "state") {
    return [&states, key](const InvokeMessage& message) -> ReadResult<std::shared_ptr<State>> {
        auto found = states.template find<State>();
        if (!found) {
            return std::unexpected(state_not_managed(message.command, key));
        }
        return found;
    };
}

namespace detail {
template <class T>
using ContractReader = contracts::ipc::ArgResult<T> (*)(std::string_view, std::string_view,
                                                        const Payload&);

// A required argument: bytes payload and missing key (a payload that is not an object has no
// keys) get the fixed texts; a refused value gets the reader's text.
template <class T>
auto required(std::string_view key, ContractReader<T> reader) {
    return [key, reader](const InvokeMessage& message) -> ReadResult<T> {
        if (message.payload.is_raw()) {
            return std::unexpected(bytes_payload(message.command, key));
        }
        if (message.payload.member(key) == nullptr) {
            return std::unexpected(missing_key(message.command, key));
        }
        auto value = reader(message.command, key, message.payload);
        if (!value) {
            return std::unexpected(value_refused(value.error()));
        }
        return std::move(*value);
    };
}

// An optional argument: missing or null is none.
template <class T>
auto optional(std::string_view key, ContractReader<std::optional<T>> reader) {
    return [key, reader](const InvokeMessage& message) -> ReadResult<std::optional<T>> {
        if (message.payload.is_raw()) {
            return std::unexpected(bytes_payload(message.command, key));
        }
        auto value = reader(message.command, key, message.payload);
        if (!value) {
            return std::unexpected(value_refused(value.error()));
        }
        return std::move(*value);
    };
}
}  // namespace detail

inline auto text(std::string_view key) {
    return detail::required<std::string>(key, &contracts::ipc::arg_string);
}
inline auto optional_text(std::string_view key) {
    return detail::optional<std::string>(key, &contracts::ipc::arg_optional_string);
}
inline auto boolean(std::string_view key) {
    return detail::required<bool>(key, &contracts::ipc::arg_bool);
}
inline auto account_kind(std::string_view key) {
    return detail::required<contracts::model::AccountKind>(key, &contracts::ipc::arg_account_kind);
}
inline auto local_id(std::string_view key) {
    return detail::required<contracts::identity::LocalId>(key, &contracts::ipc::arg_local_id);
}
inline auto account_settings(std::string_view key) {
    return detail::required<contracts::support::AccountSettings>(
        key, &contracts::ipc::arg_account_settings);
}
inline auto credentials(std::string_view key) {
    return detail::required<contracts::support::Credentials>(key, &contracts::ipc::arg_credentials);
}
inline auto optional_credentials(std::string_view key) {
    return detail::optional<contracts::support::Credentials>(
        key, &contracts::ipc::arg_optional_credentials);
}
inline auto selections(std::string_view key) {
    return detail::required<std::vector<contracts::migration::Selection>>(
        key, &contracts::ipc::arg_selections);
}

// Reads every argument in order and stops at the first failure: later ones are not read.
template <class First, class... Rest>
auto read_all(const InvokeMessage& message, const First& first, const Rest&... rest) {
    using Head = typename std::invoke_result_t<const First&, const InvokeMessage&>::value_type;
    using Tail = decltype(std::tuple_cat(
        std::declval<std::tuple<
            typename std::invoke_result_t<const Rest&, const InvokeMessage&>::value_type...>>()));
    using Values = decltype(std::tuple_cat(std::declval<std::tuple<Head>>(), std::declval<Tail>()));
    auto head = first(message);
    if (!head) {
        return ReadResult<Values>(std::unexpected(std::move(head.error())));
    }
    if constexpr (sizeof...(Rest) == 0) {
        return ReadResult<Values>(std::tuple<Head>(std::move(*head)));
    } else {
        auto tail = read_all(message, rest...);
        if (!tail) {
            return ReadResult<Values>(std::unexpected(std::move(tail.error())));
        }
        return ReadResult<Values>(
            std::tuple_cat(std::tuple<Head>(std::move(*head)), std::move(*tail)));
    }
}

// The future of one call. `read` takes the message and answers the argument tuple or the
// rejection; `run` takes the arguments (moved in) and answers a Task<InvokeAnswer> (the command
// function, which has already written its JSON or its CoreError rejection). The message is
// released before the answer is handed over. Dropped before it answers, the call gets none.
template <class Read, class Run>
runtime::Task<void> command_future(InvokeMessage message, Responder responder, Read read, Run run) {
    auto arguments = read(message);
    message = InvokeMessage{};
    if (!arguments) {
        responder.respond(std::unexpected(std::move(arguments.error())));
        co_return;
    }
    InvokeAnswer answer = co_await std::apply(run, std::move(*arguments));
    responder.respond(std::move(answer));
}

}  // namespace quillmere::core::commands
