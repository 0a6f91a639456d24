/*
 * Converts job states, job kinds and related values between enums and text. The text comes in two
 * forms, JSON with quotes and the bare name, and each has its own readers, so a caller must know
 * which form it holds.
 */
#include "quillmere/store/records/job_records.hpp"

namespace quillmere::store::records {

sqlite::Result<Scope> Scope::from_json(std::string_view text) {
    return lib::column_from_json<Scope>(text);
}

std::expected<TransferSource, contracts::json::Error> TransferSource::from_json(
    contracts::json::Reader& reader) {
    return contracts::json::read<TransferSource>(reader);
}

}  // namespace quillmere::store::records

namespace quillmere::store::lib {

namespace {

template <class E>
std::expected<E, ReadError> enum_from_name(std::string_view name) {
    // Uses the codec's own name table, so bare names and JSON share one spelling. An unknown name
    // gives an error built from the accepted names.
    constexpr auto& en = cj::Codec<E>::enumeration;
    if (auto value = en.find(name))
        return *value;
    return std::unexpected(cj::unknown_variant(name, en.names));
}

}  // namespace

StoreResult<std::string> job_state_to_json(records::JobState state) {
    std::string out;
    // Only saves regrowth; longer text would still fit.
    out.reserve(128);
    cj::append_string(out, cj::Codec<records::JobState>::enumeration.name_of(state));
    return out;
}

// Expects the quotes to be part of the text; a bare name belongs in job_state_from_name.
sqlite::Result<records::JobState> job_state_from_json(std::string_view quoted) {
    return column_from_json<records::JobState>(quoted);
}

std::expected<records::JobState, ReadError> job_state_from_name(std::string_view name) {
    return enum_from_name<records::JobState>(name);
}

std::expected<records::JobKind, ReadError> job_kind_from_json(std::string_view text) {
    return cj::from_json<records::JobKind>(text);
}

std::expected<records::JobKind, ReadError> job_kind_from_name(std::string_view name) {
    return enum_from_name<records::JobKind>(name);
}

std::expected<records::Importance, ReadError> importance_from_json(cj::Reader& reader) {
    return cj::read<records::Importance>(reader);
}

}  // namespace quillmere::store::lib
