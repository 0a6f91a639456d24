#pragma once

#include <string>

namespace quillmere::os {

// A failed system call: a full sentence for the user and the errno behind it (0 when none).
struct OsError {
    int code = 0;
    std::string message;
};

// "<what>: <strerror(code)>"
OsError os_error(int code, const std::string& what);

}  // namespace quillmere::os
