// The store names the SQLite layer `store::sqlite`.
#pragma once

#include "quillmere/sqlite/sqlite.hpp"

namespace quillmere::store {

namespace sqlite = ::quillmere::sqlite;

}  // namespace quillmere::store
