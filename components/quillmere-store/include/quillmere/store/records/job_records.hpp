// The records of a stored job row: its kind (`jobs.kind`, a JSON string with its quotes), its
// state (`jobs.state`, the bare name), its scopes (`source_json`, `target_json`) and the
// sources of a message transfer plan.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/json/identity_codecs.hpp"
#include "quillmere/contracts/model/message_codecs.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/store/records/record_text.hpp"

namespace quillmere::store::records {

using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::model::MessageMeta;
using contracts::support::Digest;

enum class JobKind : std::uint8_t {
    CopyMessages,
    MoveMessages,
    CopyFolder,
    MoveFolder,
    CopyEvents,
    MoveEvents,
    CopyContacts,
    MoveContacts,
    Migrate,
    ImportFile,
    ExportFile,
};

enum class JobState : std::uint8_t { Queued, Running, Paused, Failed, Done, Cancelled };

enum class Importance : std::uint8_t { Low, Normal, High };

// What a job reads (`source_json`) or writes (`target_json`).
struct Scope {
    LocalId account_id;
    std::vector<LocalId> folder_ids;
    std::vector<LocalId> calendar_ids;
    std::vector<LocalId> addressbook_ids;
    bool recursive = false;

    // The whole column text; a failure is the column conversion failure.
    static sqlite::Result<Scope> from_json(std::string_view text);
    friend bool operator==(const Scope&, const Scope&) = default;
};

// One message of a message transfer plan, as the store reads it.
struct TransferSource {
    std::string subject;
    LocalId id;
    RemoteRef remote;
    LocalId folder_id;
    std::uint64_t size = 0;
    std::optional<Digest> cached;
    MessageMeta meta;
    Importance importance = Importance::Normal;
    std::vector<LocalId> categories;
    std::optional<std::int64_t> followup_due;
    bool followup_done = false;

    static std::expected<TransferSource, contracts::json::Error> from_json(
        contracts::json::Reader& reader);
    friend bool operator==(const TransferSource&, const TransferSource&) = default;
};

}  // namespace quillmere::store::records

template <>
struct quillmere::contracts::json::Codec<quillmere::store::records::JobKind> {
    using E = quillmere::store::records::JobKind;
    static constexpr auto enumeration = json::enumeration<E>(
        "JobKind", json::variant("CopyMessages", E::CopyMessages),
        json::variant("MoveMessages", E::MoveMessages), json::variant("CopyFolder", E::CopyFolder),
        json::variant("MoveFolder", E::MoveFolder), json::variant("CopyEvents", E::CopyEvents),
        json::variant("MoveEvents", E::MoveEvents), json::variant("CopyContacts", E::CopyContacts),
        json::variant("MoveContacts", E::MoveContacts), json::variant("Migrate", E::Migrate),
        json::variant("ImportFile", E::ImportFile), json::variant("ExportFile", E::ExportFile));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::store::records::JobState> {
    using E = quillmere::store::records::JobState;
    static constexpr auto enumeration = json::enumeration<E>(
        "JobState", json::variant("queued", E::Queued), json::variant("running", E::Running),
        json::variant("paused", E::Paused), json::variant("failed", E::Failed),
        json::variant("done", E::Done), json::variant("cancelled", E::Cancelled));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::store::records::Importance> {
    using E = quillmere::store::records::Importance;
    static constexpr auto enumeration =
        json::enumeration<E>("Importance", json::variant("Low", E::Low),
                             json::variant("Normal", E::Normal), json::variant("High", E::High));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::store::records::Scope> {
    using T = quillmere::store::records::Scope;
    static constexpr auto record = json::record<T>(
        "Scope", json::member("account_id", &T::account_id),
        json::member("folder_ids", &T::folder_ids), json::member("calendar_ids", &T::calendar_ids),
        json::member("addressbook_ids", &T::addressbook_ids),
        json::member("recursive", &T::recursive));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::store::records::TransferSource> {
    using T = quillmere::store::records::TransferSource;
    static constexpr auto record = json::record<T>(
        "TransferSource", json::member("subject", &T::subject, json::kDefaulted),
        json::member("id", &T::id), json::member("remote", &T::remote),
        json::member("folder_id", &T::folder_id), json::member("size", &T::size),
        json::member("cached", &T::cached), json::member("meta", &T::meta),
        json::member("importance", &T::importance), json::member("categories", &T::categories),
        json::member("followup_due", &T::followup_due),
        json::member("followup_done", &T::followup_done));
};

namespace quillmere::store::lib {

using ReadError = cj::Error;

// The state's name as a JSON string with its quotes; the updating statements strip them.
StoreResult<std::string> job_state_to_json(records::JobState state);
// A state text already put between quotes by the row mapper; a failure is the column
// conversion failure.
sqlite::Result<records::JobState> job_state_from_json(std::string_view quoted);
std::expected<records::JobState, ReadError> job_state_from_name(std::string_view name);
// The `kind` column as stored (with its quotes); only white space may follow.
std::expected<records::JobKind, ReadError> job_kind_from_json(std::string_view text);
std::expected<records::JobKind, ReadError> job_kind_from_name(std::string_view name);
std::expected<records::Importance, ReadError> importance_from_json(cj::Reader& reader);

}  // namespace quillmere::store::lib
