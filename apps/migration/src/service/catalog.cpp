#include <algorithm>

#include "quillmere/app/errors/to_core_error.hpp"
#include "quillmere/app/service/migration_service.hpp"
#include "quillmere/contracts/provider/calendar_provider.hpp"
#include "quillmere/contracts/provider/contacts_provider.hpp"
#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/contracts/provider/tasks_provider.hpp"
#include "quillmere/migration/catalog/distinct_mailboxes.hpp"

namespace quillmere::app::service {

namespace {

using contracts::provider::AccountProvider;
using contracts::provider::CapabilitySet;
using contracts::provider::ProviderError;
using migration::model::Catalog;
using migration::model::Collection;
using migration::model::DataKind;
using migration::model::Destination;
using migration::model::RemoteRef;
using migration::model::UnavailableCollection;

constexpr std::string_view kNotOffered = "not_offered";
constexpr std::string_view kNoWritable = "no_writable";
constexpr std::string_view kOtherServer = "other_server";
constexpr std::string_view kDestinationOtherServer = "destination_other_server";
constexpr std::string_view kDestinationHomeOtherServer = "destination_home_other_server";

// A source that does not offer a listing of some kind (Unsupported) has none of it to move; the
// other kinds are still offered.
bool not_offered(const ProviderError& error) {
    return error.kind() == ProviderError::Kind::Unsupported;
}

core::CoreError listing_error(ProviderError error) {
    return errors::to_core_error(migration::journal::JournalError::provider(std::move(error)));
}

Collection collection_of(DataKind kind, const RemoteRef& remote, const std::string& name) {
    std::string key(migration::model::data_kind_text(kind));
    key += ':';
    key += remote.remote_id;
    return Collection{std::move(key), kind, remote, name, std::nullopt, std::nullopt};
}

// The view of one kind, counted only when the capability flag is set.
template <class View>
View* view_of(AccountProvider& provider, bool capable, View* (AccountProvider::*as_view)()) {
    return capable ? (provider.*as_view)() : nullptr;
}

// Appends the source's collections of one kind and the destination's writable ones; nothing
// (and no listing) without the source's view. `list` is the view's listing; its records carry
// `remote`, `name` and `can_write`. Without the destination's view the source's collections are
// shown as unavailable, with `absent` as the reason; that listing only informs: when it fails
// they are left out rather than failing the whole catalog.
template <class View, class List>
runtime::Task<std::expected<void, core::CoreError>> add_kind(
    DataKind kind, View* source, View* destination, List list, Catalog* catalog,
    std::string_view absent = kNotOffered) {
    if (source == nullptr)
        co_return std::expected<void, core::CoreError>{};
    if (destination == nullptr) {
        auto listed = co_await (source->*list)();
        for (const auto& record : listed ? *listed : typename decltype(listed)::value_type{})
            catalog->unavailable.push_back(
                UnavailableCollection{kind, record.remote, record.name, std::string(absent)});
        co_return std::expected<void, core::CoreError>{};
    }
    auto sources = co_await (source->*list)();
    if (!sources && not_offered(sources.error()))
        co_return std::expected<void, core::CoreError>{};
    if (!sources)
        co_return std::unexpected(listing_error(std::move(sources.error())));
    for (const auto& record : *sources)
        catalog->collections.push_back(collection_of(kind, record.remote, record.name));
    auto targets = co_await (destination->*list)();
    if (!targets)
        co_return std::unexpected(listing_error(std::move(targets.error())));
    for (const auto& record : *targets) {
        if (record.can_write)
            catalog->destinations.push_back(Destination{kind, record.remote, record.name});
    }
    co_return std::expected<void, core::CoreError>{};
}

// The source's collections of a kind that it names on another server, left out of its listing.
template <class Record>
void name_source_elsewhere(DataKind kind, std::vector<Record> elsewhere, Catalog* catalog) {
    for (auto& record : elsewhere)
        catalog->unavailable.push_back(UnavailableCollection{
            kind, std::move(record.remote), std::move(record.name), std::string(kOtherServer)});
}

// The destination's collections of a kind that its server names on another server
// (`elsewhere` of its view, which it has whatever its capabilities say) are no targets: they are
// named with that reason, when the source has that kind at all. Answers the reason for the
// source's collections should the destination offer none of the kind: its home of the kind
// being on another server too, or simply none.
template <class View, class Elsewhere>
std::string_view name_destination_elsewhere(DataKind kind, const View* source,
                                            const View* destination, Elsewhere elsewhere,
                                            Catalog* catalog) {
    if (destination == nullptr)
        return kNotOffered;
    auto found = (destination->*elsewhere)();
    if (source != nullptr)
        for (auto& record : found.collections)
            catalog->unavailable.push_back(
                UnavailableCollection{kind, std::move(record.remote), std::move(record.name),
                                      std::string(kDestinationOtherServer)});
    return found.home ? kDestinationHomeOtherServer : kNotOffered;
}

runtime::Task<std::expected<Catalog, core::CoreError>> build_catalog(
    std::shared_ptr<AccountProvider> source, std::shared_ptr<AccountProvider> destination) {
    using contracts::provider::CalendarProvider;
    using contracts::provider::ContactsProvider;
    using contracts::provider::MailProvider;
    using contracts::provider::TasksProvider;

    const CapabilitySet source_caps = co_await source->capabilities();
    const CapabilitySet destination_caps = co_await destination->capabilities();
    Catalog catalog;

    auto* source_mail = view_of(*source, source_caps.mail, &AccountProvider::as_mail);
    auto* destination_mail =
        view_of(*destination, destination_caps.mail, &AccountProvider::as_mail);
    if (source_mail && destination_mail) {
        auto folders = co_await source_mail->list_folders();
        if (!folders && !not_offered(folders.error()))
            co_return std::unexpected(listing_error(std::move(folders.error())));
        for (auto& folder : folders ? std::move(*folders) : decltype(folders)::value_type{}) {
            auto collection = collection_of(DataKind::Mail, folder.remote, folder.full_path);
            collection.folder = std::move(folder);
            catalog.collections.push_back(std::move(collection));
        }
    }

    auto* source_calendar = view_of(*source, source_caps.calendar, &AccountProvider::as_calendar);
    auto* destination_calendar =
        view_of(*destination, destination_caps.calendar, &AccountProvider::as_calendar);
    auto calendars = co_await add_kind(DataKind::Calendar, source_calendar, destination_calendar,
                                       &CalendarProvider::list_calendars, &catalog);
    if (!calendars)
        co_return std::unexpected(std::move(calendars.error()));
    // Calendars the source names on another server were left out of its listing.
    if (source_calendar != nullptr)
        name_source_elsewhere(DataKind::Calendar, source_calendar->calendars_elsewhere(), &catalog);

    auto* source_book = view_of(*source, source_caps.contacts, &AccountProvider::as_contacts);
    auto* destination_book =
        view_of(*destination, destination_caps.contacts, &AccountProvider::as_contacts);
    const auto books_absent =
        name_destination_elsewhere(DataKind::Contacts, source_book, destination->as_contacts(),
                                   &ContactsProvider::address_books_elsewhere, &catalog);
    auto books = co_await add_kind(DataKind::Contacts, source_book, destination_book,
                                   &ContactsProvider::list_address_books, &catalog, books_absent);
    if (!books)
        co_return std::unexpected(std::move(books.error()));
    if (source_book != nullptr)
        name_source_elsewhere(DataKind::Contacts,
                              source_book->address_books_elsewhere().collections, &catalog);

    auto* source_tasks = view_of(*source, source_caps.tasks, &AccountProvider::as_tasks);
    auto* destination_tasks =
        view_of(*destination, destination_caps.tasks, &AccountProvider::as_tasks);
    const auto tasks_absent =
        name_destination_elsewhere(DataKind::Tasks, source_tasks, destination->as_tasks(),
                                   &TasksProvider::task_lists_elsewhere, &catalog);
    auto task_lists = co_await add_kind(DataKind::Tasks, source_tasks, destination_tasks,
                                        &TasksProvider::list_task_lists, &catalog, tasks_absent);
    if (!task_lists)
        co_return std::unexpected(std::move(task_lists.error()));
    if (source_tasks != nullptr)
        name_source_elsewhere(DataKind::Tasks, source_tasks->task_lists_elsewhere().collections,
                              &catalog);

    // A collection that nothing of its kind can receive is not offered but shown as unavailable;
    // mail needs no destination record.
    std::erase_if(catalog.collections, [&catalog](const Collection& collection) {
        if (collection.kind == DataKind::Mail)
            return false;
        if (std::any_of(catalog.destinations.begin(), catalog.destinations.end(),
                        [&](const Destination& d) { return d.kind == collection.kind; }))
            return false;
        catalog.unavailable.push_back(UnavailableCollection{
            collection.kind, collection.remote, collection.name, std::string(kNoWritable)});
        return true;
    });
    co_return catalog;
}

}  // namespace

MigrationService::Task<Catalog> MigrationService::catalog(migration::model::LocalId source,
                                                          migration::model::LocalId target) const {
    auto source_account = co_await load_account(source);
    if (!source_account)
        co_return std::unexpected(std::move(source_account.error()));
    auto target_account = co_await load_account(target);
    if (!target_account)
        co_return std::unexpected(std::move(target_account.error()));
    if (source == target || target_account->kind != contracts::model::AccountKind::Tarvexo)
        co_return std::unexpected(core::protocol_error(kChooseDifferentAccounts));

    auto source_provider = co_await provider_for(source);
    if (!source_provider)
        co_return std::unexpected(std::move(source_provider.error()));
    auto target_provider = co_await provider_for(target);
    if (!target_provider)
        co_return std::unexpected(std::move(target_provider.error()));

    auto distinct =
        co_await migration::catalog::check_distinct_mailboxes(**source_provider, **target_provider);
    if (!distinct)
        co_return std::unexpected(errors::to_core_error(distinct.error()));

    auto built = co_await build_catalog(*source_provider, *target_provider);
    if (!built)
        co_return std::unexpected(std::move(built.error()));

    {
        auto guard = co_await catalogs_mutex_.lock();
        catalogs_.insert_or_assign(AccountPair{source, target}, *built);
    }
    co_return std::move(*built);
}

runtime::Task<std::optional<Catalog>> MigrationService::cached_catalog(AccountPair pair) const {
    auto guard = co_await catalogs_mutex_.lock();
    auto found = catalogs_.find(pair);
    if (found == catalogs_.end())
        co_return std::nullopt;
    co_return found->second;
}

}  // namespace quillmere::app::service
