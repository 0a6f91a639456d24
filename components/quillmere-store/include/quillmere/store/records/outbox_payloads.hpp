// Payload records of the outbox (`local_ops.payload_json`), chosen by the row's change kind:
// flag changes, draft uploads and discards, folder actions, deletion lists, sends with their
// progress, and calendar, contact and task operations. All of them are strict.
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
#include "quillmere/contracts/model/mail_record_codecs.hpp"
#include "quillmere/contracts/model/message_codecs.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/store/json_members.hpp"
#include "quillmere/store/records/record_text.hpp"

namespace quillmere::store::records {

using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::model::Flags;
using contracts::model::FlagsPatch;
using contracts::model::SmtpEnvelope;
using contracts::support::Digest;
using ReadError = contracts::json::Error;

// Upload of a draft (CreateDraft, UpdateDraft). Version 1 carries no flags, version 2 does.
struct DraftPayload {
    std::uint8_t version = 0;
    LocalId draft_id;
    std::uint32_t revision = 0;
    Digest blob_ref{};
    RemoteRef folder;
    std::optional<Flags> flags;

    static std::expected<DraftPayload, ReadError> from_json(std::string_view text);
    friend bool operator==(const DraftPayload&, const DraftPayload&) = default;
};

// Discard of a draft (a Delete whose payload is an object).
struct DraftDiscardPayload {
    std::uint8_t version = 0;
    LocalId draft_id;

    static std::expected<DraftDiscardPayload, ReadError> from_json(std::string_view text);
    friend bool operator==(const DraftDiscardPayload&, const DraftDiscardPayload&) = default;
};

// A flag change (SetFlags). `drafts` is left out of the text when empty.
struct FlagPayload {
    std::uint8_t version = 0;
    std::vector<RemoteRef> messages;
    std::vector<LocalId> drafts;
    FlagsPatch patch;

    static std::expected<FlagPayload, ReadError> from_json(std::string_view text);
    friend bool operator==(const FlagPayload&, const FlagPayload&) = default;
};

// A folder action (RenameFolder, DeleteFolder, EmptyTrash).
struct TrashOperation {
    std::uint8_t version = 0;
    LocalId root;
    RemoteRef folder;
    bool delete_root = false;
    bool move_to_trash = false;
    std::optional<std::string> rename_to;

    static std::expected<TrashOperation, ReadError> from_json(std::string_view text);
    friend bool operator==(const TrashOperation&, const TrashOperation&) = default;
};

// What the server gave when it confirmed a submission; both members may be unknown.
struct SendReceipt {
    std::optional<std::string> message_id;
    std::optional<RemoteRef> remote;

    friend bool operator==(const SendReceipt&, const SendReceipt&) = default;
};

// How far a queued send has come. `receipt` is held exactly when the state is Confirmed.
enum class SendState : std::uint8_t { Preparing, Submitting, Confirmed };

struct SendProgress {
    SendState state = SendState::Preparing;
    std::optional<SendReceipt> receipt;

    static SendProgress preparing() { return {}; }
    static SendProgress submitting() { return {SendState::Submitting, std::nullopt}; }
    static SendProgress confirmed(SendReceipt receipt) {
        return {SendState::Confirmed, std::move(receipt)};
    }
    friend bool operator==(const SendProgress&, const SendProgress&) = default;
};

// A queued send. `progress` is preparing when the text leaves it out.
struct SendPayload {
    std::uint8_t version = 0;
    LocalId draft_id;
    std::uint32_t revision = 0;
    Digest blob_ref{};
    SmtpEnvelope envelope;
    // Unix seconds; the send waits until then.
    std::int64_t not_before = 0;
    bool save_to_sent = false;
    SendProgress progress;

    StoreResult<std::string> to_json() const;
    static std::expected<SendPayload, ReadError> from_json(std::string_view text);
    friend bool operator==(const SendPayload&, const SendPayload&) = default;
};

// A queued change of an event, contact or task. Written by the queueing as a value with
// sorted member names; read here in any order.
struct CollaborationOperation {
    std::uint8_t version = 0;
    LocalId item;
    bool tasks = false;
    bool events = false;
    bool send_scheduling_messages = false;
    // The member `delete`.
    bool remove = false;
    RemoteRef collection;
    std::optional<RemoteRef> existing;
    Digest blob{};

    static std::expected<CollaborationOperation, ReadError> from_json(std::string_view text);
    friend bool operator==(const CollaborationOperation&, const CollaborationOperation&) = default;
};

}  // namespace quillmere::store::records

template <>
struct quillmere::contracts::json::Codec<quillmere::store::records::DraftPayload> {
    using T = quillmere::store::records::DraftPayload;
    static constexpr auto record = json::strict_record<T>(
        "DraftPayload", json::member("version", &T::version),
        json::member("draft_id", &T::draft_id), json::member("revision", &T::revision),
        json::member("blob_ref", &T::blob_ref), json::member("folder", &T::folder),
        json::member("flags", &T::flags, json::kDefaulted));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::store::records::DraftDiscardPayload> {
    using T = quillmere::store::records::DraftDiscardPayload;
    static constexpr auto record =
        json::strict_record<T>("DraftDiscardPayload", json::member("version", &T::version),
                               json::member("draft_id", &T::draft_id));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::store::records::FlagPayload> {
    using T = quillmere::store::records::FlagPayload;
    static constexpr auto record = json::strict_record<T>(
        "FlagPayload", json::member("version", &T::version), json::member("messages", &T::messages),
        json::member("drafts", &T::drafts, json::kDefaultedOmitWhenAbsent),
        json::member("patch", &T::patch));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::store::records::TrashOperation> {
    using T = quillmere::store::records::TrashOperation;
    static constexpr auto record =
        json::strict_record<T>("TrashOperation", json::member("version", &T::version),
                               json::member("root", &T::root), json::member("folder", &T::folder),
                               json::member("delete_root", &T::delete_root, json::kDefaulted),
                               json::member("move_to_trash", &T::move_to_trash, json::kDefaulted),
                               json::member("rename_to", &T::rename_to, json::kDefaulted));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::store::records::SendReceipt> {
    using T = quillmere::store::records::SendReceipt;
    static constexpr auto record =
        json::record<T>("SendReceipt", json::member("message_id", &T::message_id),
                        json::member("remote", &T::remote));
};

// Adjacently tagged: {"state":name} or {"state":"confirmed","receipt":{...}}, members in any
// order (a receipt before the state is held until the state is known), or [state, receipt].
template <>
struct quillmere::contracts::json::Codec<quillmere::store::records::SendProgress> {
    static std::expected<quillmere::store::records::SendProgress, Error> read(Reader& reader);
    static void write(Writer& writer, const quillmere::store::records::SendProgress& progress);
};

template <>
struct quillmere::contracts::json::Codec<quillmere::store::records::SendPayload> {
    using T = quillmere::store::records::SendPayload;
    static constexpr auto record = json::strict_record<T>(
        "SendPayload", json::member("version", &T::version), json::member("draft_id", &T::draft_id),
        json::member("revision", &T::revision), json::member("blob_ref", &T::blob_ref),
        json::member("envelope", &T::envelope), json::member("not_before", &T::not_before),
        json::member("save_to_sent", &T::save_to_sent),
        json::member("progress", &T::progress, json::kDefaulted));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::store::records::CollaborationOperation> {
    using T = quillmere::store::records::CollaborationOperation;
    static constexpr auto record = json::strict_record<T>(
        "CollaborationOperation", json::member("version", &T::version),
        json::member("item", &T::item), json::member("tasks", &T::tasks),
        json::member("events", &T::events, json::kDefaulted),
        json::member("send_scheduling_messages", &T::send_scheduling_messages, json::kDefaulted),
        json::member("delete", &T::remove), json::member("collection", &T::collection),
        json::member("existing", &T::existing), json::member("blob", &T::blob));
};

namespace quillmere::store::lib {

// The permanent deletion list of a Delete whose payload is an array of references.
std::expected<std::vector<records::RemoteRef>, records::ReadError> deletion_list_from_json(
    std::string_view text);

// The `state` and `receipt` members of a send's progress.
inline constexpr std::array<std::string_view, 3> kSendStateNames = {"preparing", "submitting",
                                                                    "confirmed"};
std::string_view send_state_name(records::SendState state);
// The state from a JSON string (the three names, exact bytes).
std::expected<records::SendState, records::ReadError> send_state_from_json(cj::Reader& reader);
// The member `progress` of a send, after the members before it.
void write_progress_field(ObjectWriter& w, const records::SendProgress& progress);
void write_state_field(ObjectWriter& w, records::SendState state);

// A reference read from a value held in memory (a receipt buffered before its state).
std::expected<records::RemoteRef, records::ReadError> remote_ref_from_value(const JsonValue& value);

}  // namespace quillmere::store::lib
