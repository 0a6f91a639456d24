// The one error of the migration journal's operations, shared with the migration engine.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "quillmere/contracts/provider/provider_error.hpp"

namespace quillmere::migration::journal {

// Texts the journal itself answers with; they reach the user unchanged.
inline constexpr std::string_view kProgressUnavailable =
    "Could not commit or read local migration progress";
inline constexpr std::string_view kInvalidRecord = "Invalid migration record";
inline constexpr std::string_view kNeedsNewerApplication =
    "Migration journal needs a newer application";

// Which account's server a failed engine step concerns.
enum class Side : std::uint8_t { Source, Destination };
// "source" or "destination".
std::string_view side_text(Side side);

class JournalError {
  public:
    struct Provider {
        contracts::provider::ProviderError error;
    };
    struct ProviderStep {
        contracts::provider::ProviderError error;
        Side side;
        std::string operation;  // the engine step: "inventory", "read", "import", ...
    };
    struct Unavailable {
        std::string text;
    };
    struct WorkerStopped {};
    struct Message {
        std::string text;
    };
    using Value = std::variant<Provider, ProviderStep, Unavailable, WorkerStopped, Message>;

    JournalError(Value value) : value_(std::move(value)) {}  // NOLINT: implicit from a variant

    static JournalError provider(contracts::provider::ProviderError error) {
        return JournalError(Provider{std::move(error)});
    }
    static JournalError provider_step(contracts::provider::ProviderError error, Side side,
                                      std::string operation) {
        return JournalError(ProviderStep{std::move(error), side, std::move(operation)});
    }
    static JournalError unavailable(std::string text) {
        return JournalError(Unavailable{std::move(text)});
    }
    static JournalError worker_stopped() { return JournalError(WorkerStopped{}); }
    static JournalError message(std::string text) { return JournalError(Message{std::move(text)}); }

    const Value& value() const { return value_; }
    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&value_);
    }
    // The ProviderError of either provider variant, else null.
    const contracts::provider::ProviderError* provider_error() const;

    // Display text: the provider error's own text, "Migration journal is unavailable: " and the
    // cause, "Migration worker stopped", or the message unchanged.
    std::string fmt() const;

  private:
    Value value_;
};

// Every SQLite failure of an operation: the failure itself is dropped and shown nowhere.
template <class SqliteFailure>
JournalError progress_error(const SqliteFailure&) {
    return JournalError::unavailable(std::string(kProgressUnavailable));
}
JournalError progress_error();
// A stored or given record that cannot be written or read as JSON.
JournalError invalid_record();

}  // namespace quillmere::migration::journal
