#pragma once

#include "quillmere/local/collections.hpp"

namespace quillmere::local::collections::detail {

// Contacts are written only into a writable personal address book: Permission denied for a
// read-only one or a directory.
Result<void> check_writable(const store::records::AddressBook& book);

}  // namespace quillmere::local::collections::detail
