/*
 * Binds the migration records to the shared JSON templates, so callers can read and write them
 * through ordinary functions. Writers return a new string, and readers return either the record or
 * the json::Error unchanged.
 */
#include "quillmere/contracts/migration/records_json.hpp"

#include "quillmere/contracts/json/codec.hpp"

namespace quillmere::contracts::migration {

std::string write_plan(const Plan& plan) {
    return json::to_json(plan);
}
std::string write_collection(const Collection& collection) {
    return json::to_json(collection);
}
std::string write_retry_info(const RetryInfo& info) {
    return json::to_json(info);
}
std::string write_run_view(const RunView& view) {
    return json::to_json(view);
}
std::string write_run_views(const std::vector<RunView>& views) {
    return json::to_json(views);
}
std::string write_catalog(const Catalog& catalog) {
    return json::to_json(catalog);
}
std::string write_report(const Report& report) {
    return json::to_json(report);
}
// Uses the same conversion as write_report, with only the layout argument differing.
std::string write_report_indented(const Report& report) {
    return json::to_json(report, json::Layout::Indented);
}

// The explicit template argument selects the record type, since the text parameter cannot
// determine it.
std::expected<Plan, json::Error> parse_plan(std::string_view text) {
    return json::from_json<Plan>(text);
}
std::expected<Collection, json::Error> parse_collection(std::string_view text) {
    return json::from_json<Collection>(text);
}
std::expected<RetryInfo, json::Error> parse_retry_info(std::string_view text) {
    return json::from_json<RetryInfo>(text);
}
// Starts from an already parsed tree, so no JSON text is involved at this step.
std::expected<std::vector<Selection>, json::Error> selections_from_value(const json::Value& value) {
    return json::from_value<std::vector<Selection>>(value);
}

}  // namespace quillmere::contracts::migration
