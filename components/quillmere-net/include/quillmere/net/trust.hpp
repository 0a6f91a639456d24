#pragma once

#include <optional>
#include <string>

namespace quillmere::net {

// The trust store every TLS connection of this library verifies against: the PEM file named by
// SSL_CERT_FILE when that variable is set and non-empty, otherwise the system store. There is
// deliberately no way to turn verification off.
std::optional<std::string> trust_file_from_environment();

}  // namespace quillmere::net
