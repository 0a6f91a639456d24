#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "quillmere/os/os_error.hpp"

namespace quillmere::os {

inline constexpr std::string_view kApplicationId = "com.tarvexo.workspace.migration";
inline constexpr std::string_view kProfileName = "profile-default";

// $XDG_DATA_HOME when it is set to an absolute path, otherwise ~/.local/share.
std::expected<std::filesystem::path, OsError> data_home();

// <base>/com.tarvexo.workspace.migration/profile-default, created as needed; the directories
// this creates, and the profile directory itself, are private to the user (mode 0700).
std::expected<std::filesystem::path, OsError> profile_dir(const std::filesystem::path& base);

// profile_dir(data_home()).
std::expected<std::filesystem::path, OsError> profile_dir();

}  // namespace quillmere::os
