#pragma once

#include <system_error>

#include "quillmere/core/core_error.hpp"

namespace quillmere::core::jobs {

// A file chosen for import was opened but its contents could not be read. The cause is
// dropped: it may name paths the user never typed.
CoreError file_read_error(std::error_code cause);

}  // namespace quillmere::core::jobs
