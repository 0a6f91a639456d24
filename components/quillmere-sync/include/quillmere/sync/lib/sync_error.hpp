#pragma once

// The one error of synchronization. Its text is what the user sees; its retry delay decides
// whether, and after how long, the failed step is tried again by itself.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quillmere/contracts/provider/provider_error.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::sync {

class SyncError {
  public:
    struct Provider {
        contracts::provider::ProviderError error;
    };
    // A provider failure labelled with the item it concerned (a calendar's name).
    struct ProviderContext {
        std::string context;
        contracts::provider::ProviderError error;
    };
    struct Store {
        store::StoreError error;
    };
    // A store step on the blocking pool delivered no result.
    struct WorkerStopped {};
    // The server refused a local change; the text is a finished user message.
    struct Rejected {
        std::string_view text;
    };

    using Value = std::variant<Provider, ProviderContext, Store, WorkerStopped, Rejected>;

    SyncError(contracts::provider::ProviderError error) : value_(Provider{std::move(error)}) {}
    SyncError(store::StoreError error) : value_(Store{std::move(error)}) {}
    static SyncError with_context(std::string context, contracts::provider::ProviderError error) {
        return SyncError(ProviderContext{std::move(context), std::move(error)});
    }
    static SyncError worker_stopped() { return SyncError(WorkerStopped{}); }
    // `text` must be static text.
    static SyncError rejected(std::string_view text) { return SyncError(Rejected{text}); }

    const Value& value() const { return value_; }
    // The wrapped error of a Provider or Store value; null for the other variants.
    const contracts::provider::ProviderError* provider_error() const {
        const auto* p = std::get_if<Provider>(&value_);
        return p ? &p->error : nullptr;
    }
    const store::StoreError* store_error() const {
        const auto* s = std::get_if<Store>(&value_);
        return s ? &s->error : nullptr;
    }
    // A store failure that passes once the database is free again: a pool time-out, or SQLite
    // reporting the database busy.
    bool database_busy() const;

    // The user text.
    std::string message() const;
    // How long to wait before attempt `attempt` + 1 (0 after the first failure); none when
    // the error is not retried by itself.
    std::optional<std::chrono::milliseconds> retry_delay(std::uint64_t attempt) const;

  private:
    explicit SyncError(Value value) : value_(std::move(value)) {}
    Value value_;
};

// The name of the kind an operating-system error number falls into ("StorageFull", ...).
std::string_view io_kind_name(int error_number);

}  // namespace quillmere::sync
