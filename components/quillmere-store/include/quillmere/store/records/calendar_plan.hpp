// The plan of a calendar transfer job (`jobs.options_json` of CopyEvents and MoveEvents):
// the destination calendar and each event with the step it has reached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/store/json_value.hpp"
#include "quillmere/store/records/event_record.hpp"
#include "quillmere/store/records/record_text.hpp"

namespace quillmere::store::records {

struct Calendar {
    LocalId id;
    LocalId account_id;
    std::string name;
    std::string colour;
    RemoteRef remote;
    std::optional<std::string> sync_token;
    bool is_default = false;
    bool can_write = false;
    bool is_shared = false;
    std::optional<std::string> owner;

    static std::expected<Calendar, contracts::json::Error> from_json(
        contracts::json::Reader& reader);
    friend bool operator==(const Calendar&, const Calendar&) = default;
};

// The last checkpoint an event of the transfer has passed; Done and Skipped are final.
enum class EventTransferStep : std::uint8_t {
    Staged,
    Imported,
    Verified,
    SourceDeleted,
    Done,
    Skipped,
};

struct EventTransferItem {
    Event source;
    EventTransferStep step = EventTransferStep::Staged;
    // The destination event once imported.
    std::optional<RemoteRef> target;
    // The last failure; an item with an error counts as failed whatever its step.
    std::optional<std::string> error;
    std::uint32_t attempts = 0;

    // Reads the value of `sources`: an array of items.
    static std::expected<std::vector<EventTransferItem>, contracts::json::Error> from_json(
        contracts::json::Reader& reader);
    friend bool operator==(const EventTransferItem&, const EventTransferItem&) = default;
};

struct EventTransferPlan {
    std::uint8_t version = 0;
    Calendar target;
    std::vector<EventTransferItem> sources;

    void to_json(std::string& out) const;
    // The whole text under the reading rules only.
    static std::expected<EventTransferPlan, contracts::json::Error> from_json(
        std::string_view text);
    // The whole text, then the plan's own limits: version 1 and 1 to 256 sources
    // (Invalid "Unsupported calendar transfer"); a text that does not read is Json.
    static StoreResult<EventTransferPlan> from_stored(std::string_view text);

    friend bool operator==(const EventTransferPlan&, const EventTransferPlan&) = default;
};

}  // namespace quillmere::store::records

template <>
struct quillmere::contracts::json::Codec<quillmere::store::records::Calendar> {
    using T = quillmere::store::records::Calendar;
    static constexpr auto record = json::record<T>(
        "Calendar", json::member("id", &T::id), json::member("account_id", &T::account_id),
        json::member("name", &T::name), json::member("colour", &T::colour),
        json::member("remote", &T::remote), json::member("sync_token", &T::sync_token),
        json::member("is_default", &T::is_default), json::member("can_write", &T::can_write),
        json::member("is_shared", &T::is_shared), json::member("owner", &T::owner));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::store::records::EventTransferStep> {
    using E = quillmere::store::records::EventTransferStep;
    static constexpr auto enumeration = json::enumeration<E>(
        "EventTransferStep", json::variant("staged", E::Staged),
        json::variant("imported", E::Imported), json::variant("verified", E::Verified),
        json::variant("source_deleted", E::SourceDeleted), json::variant("done", E::Done),
        json::variant("skipped", E::Skipped));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::store::records::EventTransferItem> {
    using T = quillmere::store::records::EventTransferItem;
    static constexpr auto record =
        json::record<T>("EventTransferItem", json::member("source", &T::source),
                        json::member("step", &T::step), json::member("target", &T::target),
                        json::member("error", &T::error), json::member("attempts", &T::attempts));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::store::records::EventTransferPlan> {
    using T = quillmere::store::records::EventTransferPlan;
    static constexpr auto record = json::strict_record<T>(
        "EventTransferPlan", json::member("version", &T::version),
        json::member("target", &T::target), json::member("sources", &T::sources));
};

namespace quillmere::store::lib {

// The step text with its quotes; the progress writer stores it without them.
void write_item_state(records::EventTransferStep step, std::string& out);
std::expected<records::EventTransferStep, ReadError> item_state_from_json(cj::Reader& reader);

}  // namespace quillmere::store::lib
