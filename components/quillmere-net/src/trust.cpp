/*
 * Reads SSL_CERT_FILE from the environment, treating a variable set but empty as unset.
 */
#include "quillmere/net/trust.hpp"

#include <cstdlib>

namespace quillmere::net {

std::optional<std::string> trust_file_from_environment() {
    const char* value = std::getenv("SSL_CERT_FILE");
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

}  // namespace quillmere::net
