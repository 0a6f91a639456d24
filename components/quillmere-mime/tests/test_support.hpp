/*
 * Turns message text, read from a fixture file or written inline with LF line ends, into the byte
 * view that parse_message takes.
 */
#pragma once

#include <fstream>
#include <span>
#include <sstream>
#include <string>

#include "quillmere/mime/message.hpp"

namespace quillmere::mime::test_support {

inline std::string fixture(const std::string& name) {
    // Binary mode keeps CRLF pairs untouched; a file that cannot be opened gives an empty string.
    std::ifstream in(std::string(QUILLMERE_MIME_FIXTURE_DIR) + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The span borrows from `s`, which must outlive it.
inline std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::expected<MessageSummary, ProviderError> parse(const std::string& raw) {
    return parse_message(
        bytes(raw),
        contracts::identity::RemoteRef{contracts::identity::LocalId::from_row_id(1).value()}, {});
}

inline std::string crlf(std::string_view lf_text) {
    std::string out;
    for (const char c : lf_text) {
        // "a\n" becomes "a\r\n", but "a\r\n" would become "a\r\r\n": pass bare LF only.
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

}  // namespace quillmere::mime::test_support
