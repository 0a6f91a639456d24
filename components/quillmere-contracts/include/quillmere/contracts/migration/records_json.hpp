#pragma once

// The texts of the migration records: compact for IPC answers and journal columns, indented
// for the report file. Writers cannot fail; readers take a stored text whole or fail.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/json/error.hpp"
#include "quillmere/contracts/json/value.hpp"
#include "quillmere/contracts/migration/catalog.hpp"
#include "quillmere/contracts/migration/plan.hpp"
#include "quillmere/contracts/migration/report.hpp"
#include "quillmere/contracts/migration/run_view.hpp"

namespace quillmere::contracts::migration {

std::string write_plan(const Plan& plan);
std::string write_collection(const Collection& collection);
std::string write_retry_info(const RetryInfo& info);
std::string write_run_view(const RunView& view);
// The answer of the run list: a JSON array of run views ("[]" when there is none).
std::string write_run_views(const std::vector<RunView>& views);
std::string write_catalog(const Catalog& catalog);
std::string write_report(const Report& report);
// Two-space indentation, line feeds, no line feed after the closing brace.
std::string write_report_indented(const Report& report);

std::expected<Plan, json::Error> parse_plan(std::string_view text);
std::expected<Collection, json::Error> parse_collection(std::string_view text);
std::expected<RetryInfo, json::Error> parse_retry_info(std::string_view text);
// The already parsed `selections` argument: an array of selections, in the given order.
std::expected<std::vector<Selection>, json::Error> selections_from_value(const json::Value& value);

}  // namespace quillmere::contracts::migration
