/*
 * Reading Credentials starts in its Codec, which passes the reader and kCredentialsForm to
 * read_tagged. The cases with data, Password and Bearer, go through their Form's read to
 * read_object_record, which applies the member table of the matching Record. AccountSettings needs
 * no such steps: its Codec is a member table alone.
 */
#pragma once

// JSON forms of the set-up records. AccountSettings is written and read; Credentials is only
// ever read (from the front-end): its codec has no write, so writing one does not compile.

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/model/account_codecs.hpp"
#include "quillmere/contracts/support/account_settings.hpp"
#include "quillmere/contracts/support/credentials.hpp"

namespace quillmere::contracts::support::detail {

// The data of Password and Bearer is only ever an object, never the positional array form.
template <class R>
std::expected<typename R::T, json::Error> read_object_record(json::Reader& reader) {
    // Looking at the token first keeps a list from reaching read_record: for Password, ["a","b"]
    // ends here in an invalid-type error that names "struct Password", while a value starting with
    // any other token goes on to read_record.
    if (reader.peek_token() == '[') {
        return reader.fail(json::invalid_type(json::Unexpected::sequence(),
                                              fmt::format("struct {}", R::record.name)));
    }
    return json::read_record(reader, R::record);
}

// Supplies the two names read_object_record needs from its R: T, the type returned, and record,
// whose name also appears in the error text.
struct PasswordRecord {
    using T = Credentials::Password;
    static constexpr auto record = json::record<T>(
        "Password", json::member("username", &T::username), json::member("password", &T::password));
};

struct BearerRecord {
    using T = Credentials::Bearer;
    static constexpr auto record =
        json::record<T>("Bearer", json::member("access_token", &T::access_token));
};

struct PasswordForm {
    static std::expected<Credentials::Password, json::Error> read(json::Reader& reader) {
        return read_object_record<PasswordRecord>(reader);
    }
};

struct BearerForm {
    static std::expected<Credentials::Bearer, json::Error> read(json::Reader& reader) {
        return read_object_record<BearerRecord>(reader);
    }
};

// Built on the variant Credentials::Value because the class keeps its own value private; None
// carries no data and so has no Form.
inline constexpr auto kCredentialsForm = json::tagged<Credentials::Value>(
    "Credentials", json::unit_case<Credentials::None>("None"),
    json::data_case<Credentials::Password, PasswordForm>("Password"),
    json::data_case<Credentials::Bearer, BearerForm>("Bearer"));

}  // namespace quillmere::contracts::support::detail

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::support::AccountSettings> {
    using T = quillmere::contracts::support::AccountSettings;
    // The quoted names are the JSON keys: renaming a field leaves the JSON as it is, changing a
    // string does not.
    static constexpr auto record = json::record<T>(
        "AccountSettings", json::member("kind", &T::kind), json::member("email", &T::email),
        json::member("display_name", &T::display_name), json::member("colour", &T::colour),
        json::member("sync_window", &T::sync_window), json::member("endpoints", &T::endpoints));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::support::Credentials> {
    using T = quillmere::contracts::support::Credentials;
    static std::expected<T, Error> read(Reader& reader) {
        auto form = read_tagged(reader, support::detail::kCredentialsForm);
        if (!form)
            return std::unexpected(std::move(form.error()));
        // The constructor from Value is explicit, so the conversion is spelled out; the secret is
        // moved into the result.
        return T(std::move(*form));
    }
};
