/*
 * Converts a listing checkpoint, a collection address with a map of href to ETag, to JSON text and
 * back, both ways through one record description. Encoding refuses text that is not UTF-8 before
 * any JSON is written.
 */
#include "quillmere/dav/checkpoint.hpp"

#include "quillmere/contracts/json/record.hpp"
#include "quillmere/contracts/support/utf8.hpp"

template <>
struct quillmere::contracts::json::Codec<quillmere::dav::Checkpoint> {
    using T = quillmere::dav::Checkpoint;
    static constexpr auto record = json::record<T>(
        "Checkpoint", json::member("collection", &T::collection), json::member("etags", &T::etags));
};

namespace quillmere::dav {

std::expected<std::string, contracts::provider::ProviderError> encode_checkpoint(
    const Checkpoint& checkpoint) {
    using contracts::support::valid_utf8;
    bool ok = valid_utf8(checkpoint.collection);
    // Once ok is false the short circuit skips the remaining checks, so one bad href or tag
    // refuses the whole checkpoint.
    for (const auto& [href, etag] : checkpoint.etags)
        ok = ok && valid_utf8(href) && valid_utf8(etag);
    if (!ok)
        return std::unexpected(
            contracts::provider::ProviderError::protocol("Cannot serialize DAV checkpoint"));
    return contracts::json::to_json(checkpoint);
}

std::expected<Checkpoint, contracts::json::Error> decode_checkpoint(std::string_view text) {
    return contracts::json::from_json<Checkpoint>(text);
}

}  // namespace quillmere::dav
