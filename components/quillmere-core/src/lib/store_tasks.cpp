#include "quillmere/core/lib/store_tasks.hpp"

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/core/lib/blocking.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/content_cache.hpp"
#include "quillmere/store/outbox_queue.hpp"
#include "quillmere/store/settings.hpp"

namespace quillmere::core::lib {

namespace {

using contracts::model::Account;
using store::StoreError;
using store::StoreResult;

using contracts::support::ascii_iequals;

// Whether the device rule switched configuration synchronisation on once: only the entry's
// presence counts, but it must hold a JSON boolean.
StoreResult<bool> cloud_initialized(const store::Store& store) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(std::move(reader.error()));
    auto text = store::settings::read_value(reader->connection(), kCloudInitializedKey);
    if (!text)
        return std::unexpected(std::move(text.error()));
    if (!*text)
        return false;
    if (auto parsed = contracts::json::from_json<bool>(**text); !parsed)
        return std::unexpected(StoreError::json(parsed.error().to_string()));
    return true;
}

}  // namespace

StoreResult<void> mark_cloud_initialized(const store::Store& store) {
    auto writer = store.writer();
    if (!writer)
        return std::unexpected(std::move(writer.error()));
    auto written = store::settings::write_value(writer->connection(), kCloudInitializedKey, "true");
    if (!written)
        return std::unexpected(std::move(written.error()));
    return {};
}

StoreResult<store::Store> open_store(StoreOpenOptions options) {
    auto store = store::Store::open(std::move(options.profile_dir));
    if (!store)
        return store;
    if (options.mobile_device) {
        if (auto device = store::content_cache::init_device_policy(*store); !device)
            return std::unexpected(std::move(device.error()));
        if (options.background_work) {
            auto initialized = cloud_initialized(*store);
            if (!initialized)
                return std::unexpected(std::move(initialized.error()));
            if (!*initialized) {
                if (auto on = store::configuration::set_enabled(*store, true, std::nullopt); !on)
                    return std::unexpected(std::move(on.error()));
                if (auto marked = mark_cloud_initialized(*store); !marked)
                    return std::unexpected(std::move(marked.error()));
            }
        }
    } else if (options.desktop) {
        auto device = store::content_cache::usage_and_budget(*store);
        if (!device)
            return std::unexpected(std::move(device.error()));
        if (!*device) {
            if (auto desktop = store::content_cache::init_desktop_policy(*store); !desktop)
                return std::unexpected(std::move(desktop.error()));
        }
    }
    if (!options.background_work) {
        auto meta = store::configuration::read_meta(*store);
        if (!meta)
            return std::unexpected(std::move(meta.error()));
        if (meta->enabled) {
            if (auto off = store::configuration::set_enabled(*store, false, std::nullopt); !off)
                return std::unexpected(std::move(off.error()));
        }
    }
    return store;
}

runtime::Task<std::expected<StoreResult<store::Store>, runtime::WorkerLost>> open_store_task(
    runtime::BlockingPool& pool, StoreOpenOptions options) {
    // Lambdas are built before the co_await: GCC 12 mishandles captures moved inside one.
    auto open = [options = std::move(options)]() mutable { return open_store(std::move(options)); };
    co_return co_await runtime::spawn_blocking(pool, std::move(open));
}

runtime::Task<std::expected<StoreResult<std::int64_t>, runtime::WorkerLost>> read_send_queue_floor(
    runtime::BlockingPool& pool, store::Store store) {
    auto read = [store = std::move(store)] { return store::outbox::send_queue_floor(store); };
    co_return co_await runtime::spawn_blocking(pool, std::move(read));
}

runtime::Task<std::expected<std::vector<Account>, CoreError>> list_accounts(
    runtime::BlockingPool& pool, store::Store store) {
    auto list = [store = std::move(store)] { return store::accounts::list_accounts(store); };
    co_return co_await store_call(pool, std::move(list), kStorageWorkerStopped);
}

runtime::Task<std::expected<std::optional<LocalId>, CoreError>> find_existing_account(
    runtime::BlockingPool& pool, store::Store store, contracts::model::AccountKind kind,
    std::string email, std::map<std::string, std::string> endpoints) {
    auto search = [store = std::move(store), kind, email = std::move(email),
                   endpoints = std::move(endpoints)]() -> StoreResult<std::optional<LocalId>> {
        auto listed = store::accounts::list_accounts(store);
        if (!listed)
            return std::unexpected(std::move(listed.error()));
        for (const Account& account : *listed) {
            if (account.kind != kind || !ascii_iequals(account.email, email))
                continue;
            auto settings = store::accounts::account_settings(store, account.id.value());
            if (!settings)
                return std::unexpected(std::move(settings.error()));
            if (settings->endpoints == endpoints)
                return account.id;
        }
        return std::optional<LocalId>();
    };
    co_return co_await store_call(pool, std::move(search), kStorageWorkerStopped);
}

runtime::Task<std::expected<std::optional<store::accounts::GoogleIdentity>, CoreError>>
read_google_account_identity(runtime::BlockingPool& pool, store::Store store, LocalId account_id) {
    auto read = [store = std::move(store), account_id] {
        return store::accounts::google_identity(store, account_id.value());
    };
    co_return co_await store_call(pool, std::move(read), kStorageWorkerStopped);
}

runtime::Task<std::expected<Account, CoreError>> bind_google_account(
    runtime::BlockingPool& pool, store::Store store, contracts::support::AccountSettings settings,
    std::string subject, std::string client_id, std::optional<LocalId> existing,
    std::optional<store::configuration::ProfileChoice> profiles) {
    auto bind = [store = std::move(store), settings = std::move(settings),
                 subject = std::move(subject), client_id = std::move(client_id), existing,
                 profiles = std::move(profiles)] {
        std::optional<std::int64_t> existing_row;
        if (existing)
            existing_row = existing->value();
        return store::accounts::bind_google_account(store, settings, subject, client_id,
                                                    existing_row, profiles);
    };
    co_return co_await store_call(pool, std::move(bind), kStorageWorkerStopped);
}

runtime::Task<std::expected<std::optional<store::accounts::MicrosoftIdentity>, CoreError>>
read_microsoft_account_identity(runtime::BlockingPool& pool, store::Store store,
                                LocalId account_id) {
    auto read = [store = std::move(store), account_id] {
        return store::accounts::microsoft_identity(store, account_id.value());
    };
    co_return co_await store_call(pool, std::move(read), kStorageWorkerStopped);
}

runtime::Task<std::expected<std::vector<std::int64_t>, CoreError>> list_accounts_removed_elsewhere(
    runtime::BlockingPool& pool, store::Store store) {
    auto list = [store = std::move(store)] {
        return store::configuration::accounts_removed_elsewhere(store);
    };
    co_return co_await store_call(pool, std::move(list), kStorageWorkerStopped);
}

}  // namespace quillmere::core::lib
