#pragma once

// What the credential code makes of stored password records that cannot be used.

#include <expected>
#include <string_view>

#include "quillmere/contracts/json/error.hpp"
#include "quillmere/core/core_error.hpp"

namespace quillmere::core::accounts {

// The reader's error is dropped: its text may quote the stored secret.
CoreError undecodable_credentials_error(const contracts::json::Error& reader_error);

// A shared sign-in's password record before it is copied into an account's entry: at most
// 65,536 bytes, readable, version 1 with a user name and a password.
std::expected<void, CoreError> check_shared_password_record(std::string_view stored);

}  // namespace quillmere::core::accounts
