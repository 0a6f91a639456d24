/*
 * Copies the bytes into a string of its own and returns it only if the UTF-8 check passes;
 * otherwise the caller gets a journal message error.
 */
#include "quillmere/migration/verify/resource_text.hpp"

#include "quillmere/contracts/support/utf8.hpp"

namespace quillmere::migration::verify {

std::expected<std::string, journal::JournalError> resource_text(
    std::span<const std::uint8_t> bytes) {
    std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!contracts::support::valid_utf8(text))
        return std::unexpected(journal::JournalError::message(std::string(kResourceNotUtf8)));
    return text;
}

}  // namespace quillmere::migration::verify
