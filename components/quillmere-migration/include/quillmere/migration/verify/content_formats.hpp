// The calendar, contact and task format readers that content comparison and the inventory
// mapping rely on. Implemented by the formats library; only whether a reader succeeds, its
// error and the few facts below are used here.
#pragma once

#include <expected>
#include <string>
#include <string_view>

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
};

}  // namespace quillmere::migration::verify
