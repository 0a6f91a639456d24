/*
 * Gives one fixed message for a failed read, whatever the error code.
 */
#include "quillmere/core/jobs/file_errors.hpp"

namespace quillmere::core::jobs {

CoreError file_read_error(std::error_code) {
    return protocol_error("Selected file could not be read");
}

}  // namespace quillmere::core::jobs
