// The calendar, contact and task format readers that content comparison and the inventory
// mapping rely on. Implemented by the formats library; only whether a reader succeeds, its
// error and the few facts below are used here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/model/flags.hpp"
#include "quillmere/contracts/provider/provider_error.hpp"

namespace quillmere::migration::verify {

class ContentFormats {
  public:
    using ProviderError = contracts::provider::ProviderError;

    virtual ~ContentFormats() = default;

    // Succeeds when `text` is exactly one vCard of version 3.0 or 4.0 in the accepted form.
    virtual std::expected<void, ProviderError> parse_card(std::string_view text) const = 0;
    // Reads one iCalendar text holding one VTODO and answers the task's UID; a task without a
    // UID is refused (Protocol "Task UID is required").
    virtual std::expected<std::string, ProviderError> parse_task(std::string_view text) const = 0;
    // Parses both calendar texts, converts their events into the event model and compares
    // them in order, then their recurrence-series information: true when equal. The error is
    // that of the first text that fails to parse or check.
    virtual std::expected<bool, ProviderError> event_model_from_resource(
        std::string_view source, std::string_view destination) const = 0;
    // Reads a MIME message as it will be filed in `folder` with `meta` and answers the number
    // of its attachment parts; bytes that are no MIME message are refused (Protocol "Not a
    // valid MIME message").
    virtual std::expected<std::size_t, ProviderError> count_attachments(
        std::span<const std::uint8_t> raw, const contracts::identity::RemoteRef& folder,
        const contracts::model::MessageMeta& meta) const = 0;
};

}  // namespace quillmere::migration::verify
