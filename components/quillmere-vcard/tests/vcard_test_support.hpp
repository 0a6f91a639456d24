/*
 * Lets the card tests load fixtures by relative name and compare refusals as plain text.
 */
#pragma once

#include <string>

#include "fixture_files.hpp"
#include "quillmere/vcard/vcard.hpp"

namespace quillmere::vcard::test_support {

using quillmere::test_support::read_file;

inline std::string fixture(const std::string& name) {
    return read_file(std::string(QUILLMERE_VCARD_FIXTURE_DIR) + "/" + name);
}

// Other kinds of error give a marker that matches no expected message, instead of a null
// dereference.
inline std::string protocol_text(const ProviderError& e) {
    const auto* p = e.get_if<ProviderError::Protocol>();
    return p ? p->text : "<not Protocol>";
}

}  // namespace quillmere::vcard::test_support
