#include "quillmere/os/os_error.hpp"

#include <cstring>

namespace quillmere::os {

OsError os_error(int code, const std::string& what) {
    char buffer[256];
    // GNU strerror_r: returns the text, which may or may not be `buffer`.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return OsError{code, what + ": " + text};
}

}  // namespace quillmere::os
