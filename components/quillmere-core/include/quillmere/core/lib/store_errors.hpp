#pragma once

#include "quillmere/core/core_error.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::core::lib {

// The only way a store failure reaches the user. The SQL, file, pool and JSON detail is
// dropped; only the fixed texts the store wrote for Conflict, Unsupported and Invalid pass.
CoreError store_error_to_core_error(store::StoreError error);

}  // namespace quillmere::core::lib
