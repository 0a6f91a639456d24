#pragma once

// How a failure of the migration service or its journal reaches the front-end. The migration
// library describes its error in these terms (it sits above this library); the conversion to
// CoreError is the single one for every migration command and for the service's run task.

#include <string>
#include <string_view>
#include <variant>

#include "quillmere/contracts/ipc/core_error.hpp"
#include "quillmere/contracts/provider/provider_error.hpp"

namespace quillmere::contracts::ipc {

class MigrationFailure {
  public:
    // A provider's or parser's failure carried through the journal or the engine.
    struct Provider {
        provider::ProviderError error;
    };
    // The journal could not be used; `cause` says why.
    struct Unavailable {
        std::string cause;
    };
    struct WorkerStopped {};
    // Any other failure, with its text.
    struct Other {
        std::string text;
    };
    using Value = std::variant<Provider, Unavailable, WorkerStopped, Other>;

    static MigrationFailure provider(provider::ProviderError error) {
        return MigrationFailure(Provider{std::move(error)});
    }
    static MigrationFailure unavailable(std::string_view cause) {
        return MigrationFailure(Unavailable{std::string(cause)});
    }
    static MigrationFailure worker_stopped() { return MigrationFailure(WorkerStopped{}); }
    static MigrationFailure other(std::string_view text) {
        return MigrationFailure(Other{std::string(text)});
    }

    const Value& value() const { return value_; }
    // The display text: the provider error's text, "Migration journal is unavailable: " and the
    // cause, "Migration worker stopped", or the other failure's text unchanged.
    std::string text() const;

  private:
    explicit MigrationFailure(Value value) : value_(std::move(value)) {}
    Value value_;
};

// A provider failure gives CoreError::from_provider of it; every other failure code
// "Protocol", not retryable, with the display text as its message.
CoreError to_core_error(MigrationFailure failure);

}  // namespace quillmere::contracts::ipc
