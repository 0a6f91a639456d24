#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "quillmere/vcard/vcard.hpp"

namespace quillmere::vcard::test_support {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string fixture(const std::string& name) {
    return read_file(std::string(QUILLMERE_VCARD_FIXTURE_DIR) + "/" + name);
}

inline std::string protocol_text(const ProviderError& e) {
    const auto* p = e.get_if<ProviderError::Protocol>();
    return p ? p->text : "<not Protocol>";
}

}  // namespace quillmere::vcard::test_support
