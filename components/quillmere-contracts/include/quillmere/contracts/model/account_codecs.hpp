/*
 * Turns account records into JSON and back through specializations of the shared Codec template.
 * The account kind and the plain records only declare a constexpr table, which ties JSON names to
 * enumerators or member pointers. SyncWindow and AccountStatus have their own read and write
 * instead, which pass through a std::variant form: reading parses the form and then calls a
 * factory of the class, and writing picks the form from the accessors. The Account table comes
 * last and takes in the others as the types of its members.
 */
#pragma once

// JSON forms of the account records. Variants without data travel as their name, variants
// with data as {"Name": data}; every member is always written, absent values as null.

#include <cstdint>
#include <string>
#include <variant>

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/json/identity_codecs.hpp"
#include "quillmere/contracts/model/account.hpp"
#include "quillmere/contracts/model/account_kind.hpp"
#include "quillmere/contracts/model/sync_window.hpp"
#include "quillmere/contracts/provider/capability_codecs.hpp"

namespace quillmere::contracts::model::detail {

// The tagged forms, in variant order.
struct AllWindow {};
using SyncWindowForm = std::variant<std::uint16_t, AllWindow>;

// Each status without data has its own empty type, because the codec below assigns to the variant
// by type; with one type used twice, such an assignment would not compile.
struct ConnectedStatus {};
struct OfflineStatus {};
struct AuthRequiredStatus {};
using AccountStatusForm =
    std::variant<ConnectedStatus, OfflineStatus, AuthRequiredStatus, std::string>;

// The cases follow the order of the variant's alternatives, so Days belongs to the number and All
// to the empty type. The day count is a std::uint16_t, which limits it to 0 through 65535.
inline constexpr auto kSyncWindowForm = json::tagged<SyncWindowForm>(
    "SyncWindow", json::data_case<std::uint16_t>("Days"), json::unit_case<AllWindow>("All"));

// The case order matches AccountStatusForm, and the status reader switches on that position: 0
// Connected, 1 Offline, 2 AuthRequired, 3 Error. Reordering the variant means changing this table
// and that switch with it.
inline constexpr auto kAccountStatusForm = json::tagged<AccountStatusForm>(
    "AccountStatus", json::unit_case<ConnectedStatus>("Connected"),
    json::unit_case<OfflineStatus>("Offline"), json::unit_case<AuthRequiredStatus>("AuthRequired"),
    json::data_case<std::string>("Error"));

}  // namespace quillmere::contracts::model::detail

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::model::AccountKind> {
    using K = quillmere::contracts::model::AccountKind;
    // These strings repeat the ones account_kind_name returns, and nothing here ties the two lists
    // together. A new or renamed kind has to be changed in both places to keep the names equal.
    static constexpr auto enumeration = json::enumeration<K>(
        "AccountKind", json::variant("Tarvexo", K::Tarvexo),
        json::variant("ExchangeEws", K::ExchangeEws),
        json::variant("MicrosoftGraph", K::MicrosoftGraph), json::variant("Imap", K::Imap),
        json::variant("CalDav", K::CalDav), json::variant("Pop3", K::Pop3),
        json::variant("Gmail", K::Gmail), json::variant("Local", K::Local));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::model::SyncWindow> {
    using W = quillmere::contracts::model::SyncWindow;
    static std::expected<W, Error> read(Reader& reader) {
        auto form = read_tagged(reader, model::detail::kSyncWindowForm);
        if (!form)
            return std::unexpected(std::move(form.error()));
        // get_if tests which alternative is held, not its value, so a count of 0 still goes to
        // last_days. For example, {"Days": 30} gives last_days(30), while "All" leaves a null
        // pointer and falls through to all().
        if (const auto* days = std::get_if<std::uint16_t>(&*form))
            return W::last_days(*days);
        return W::all();
    }
    static void write(Writer& writer, const W& window) {
        // Both branches name SyncWindowForm so that the conditional has a single type. A window
        // whose days() holds 30 goes out as {"Days": 30}, and one without a day count as "All".
        const model::detail::SyncWindowForm form =
            window.days() ? model::detail::SyncWindowForm{*window.days()}
                          : model::detail::SyncWindowForm{model::detail::AllWindow{}};
        write_tagged(writer, model::detail::kSyncWindowForm, form);
    }
};

// AccountStatus keeps its constructor and members private, so a table of member pointers cannot
// reach them; the codec uses the named factories and the kind() and reason() accessors.
template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::model::AccountStatus> {
    using S = quillmere::contracts::model::AccountStatus;
    static std::expected<S, Error> read(Reader& reader) {
        auto form = read_tagged(reader, model::detail::kAccountStatusForm);
        // A parse error is handed on unchanged, before the form is dereferenced.
        if (!form)
            return std::unexpected(std::move(form.error()));
        switch (form->index()) {
            case 0:
                return S::connected();
            case 1:
                return S::offline();
            case 2:
                return S::auth_required();
            default:
                // Only index 3 arrives here, which makes the std::get valid. A further alternative
                // without its own case would also land here, and std::get would throw
                // std::bad_variant_access.
                return S::error(std::get<std::string>(std::move(*form)));
        }
    }
    static void write(Writer& writer, const S& status) {
        using model::detail::AccountStatusForm;
        // A default-built variant holds its first alternative, ConnectedStatus, so a Kind added
        // without a case below would be written as "Connected".
        AccountStatusForm form;
        switch (status.kind()) {
            case S::Kind::Connected:
                form = model::detail::ConnectedStatus{};
                break;
            case S::Kind::Offline:
                form = model::detail::OfflineStatus{};
                break;
            case S::Kind::AuthRequired:
                form = model::detail::AuthRequiredStatus{};
                break;
            case S::Kind::Error:
                // The reason is copied into the string alternative, so an Error with an empty
                // reason still goes out as an Error and not as a plain name.
                form = status.reason();
                break;
        }
        write_tagged(writer, model::detail::kAccountStatusForm, form);
    }
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::model::Identity> {
    using T = quillmere::contracts::model::Identity;
    static constexpr auto record = json::record<T>(
        "Identity", json::member("name", &T::name), json::member("email", &T::email),
        json::member("signature_html", &T::signature_html),
        json::member("signature_text", &T::signature_text), json::member("reply_to", &T::reply_to),
        json::member("is_default", &T::is_default));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::model::OAuthState> {
    using T = quillmere::contracts::model::OAuthState;
    // expires_at names its codec, Rfc3339, so the time travels as RFC 3339 text; the other two
    // members use the codec of their own type.
    static constexpr auto record = json::record<T>(
        "OAuthState", json::member("provider", &T::provider), json::member("scopes", &T::scopes),
        json::member<json::Rfc3339>("expires_at", &T::expires_at));
};

// Stands below the codecs of its member types because the language requires an explicit
// specialization to be declared before anything instantiates it.
template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::model::Account> {
    using T = quillmere::contracts::model::Account;
    static constexpr auto record = json::record<T>(
        "Account", json::member("id", &T::id), json::member("kind", &T::kind),
        json::member("display_name", &T::display_name), json::member("email", &T::email),
        json::member("username", &T::username), json::member("colour", &T::colour),
        json::member("order", &T::order), json::member("sync_window", &T::sync_window),
        json::member("capabilities", &T::capabilities), json::member("identities", &T::identities),
        json::member("credential_ref", &T::credential_ref), json::member("oauth", &T::oauth),
        json::member("status", &T::status));
};
