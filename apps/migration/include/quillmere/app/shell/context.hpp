// What the window is built from: the application's identity, the one window's settings, the
// icon and the embedded assets. A constant of the program; nothing here is read at run time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quillmere/app/shell/assets.hpp"

namespace quillmere::app::shell {

inline constexpr std::string_view kProductName = "Tarvexo Vadudozid Migration";
inline constexpr std::string_view kVersion = "0.1.14";
inline constexpr std::string_view kIdentifier = "com.tarvexo.workspace.migration";
inline constexpr std::string_view kPackageName = "tarvexo-workspace-migration";

inline constexpr std::string_view kWindowLabel = "main";
inline constexpr int kWindowWidth = 1060;
inline constexpr int kWindowHeight = 790;
inline constexpr int kMinWidth = 760;
inline constexpr int kMinHeight = 620;

inline constexpr int kIconSize = 32;
using IconPixels = std::array<std::uint8_t, kIconSize * kIconSize * 4>;  // RGBA, row by row

// The thread that builds the context gets a stack this large.
inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;
inline constexpr std::string_view kThreadFailed = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kContextFailed =
    "the generated shell context failed during creation";

struct ShellContext {
    std::string_view title = kProductName;
    AssetTable assets;
    IconPixels icon{};
    // Web inspector and the developer context menu: off in the program.
    bool developer_extras = false;
};

// Checks the table (the page must be present and unpack) and draws the icon.
std::expected<ShellContext, std::string> build_context(AssetTable assets);

enum class ContextFailure { thread, build };
struct ContextError {
    ContextFailure failure;
    std::string detail;
};

// build_context on a thread of its own with an 8 MiB stack; the caller waits for it.
std::expected<ShellContext, ContextError> build_context_on_large_stack(AssetTable assets);

}  // namespace quillmere::app::shell
