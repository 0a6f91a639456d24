// The embedded front-end: an immutable table of {path, Brotli bytes} generated at build time,
// and the rules by which the window's page requests are answered from it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quillmere::app::shell {

struct EmbeddedAsset {
    std::string_view path;  // with its leading "/", as the page requests it
    std::span<const unsigned char> brotli;
};
using AssetTable = std::span<const EmbeddedAsset>;

// The table built from the front-end's build output (or the placeholder page when the build
// has no front-end).
AssetTable program_assets();

// The app's own URI scheme and the origin every page of the window has.
inline constexpr std::string_view kScheme = "tarvexo-app";
inline constexpr std::string_view kOrigin = "tarvexo-app://main";
inline constexpr std::string_view kStartUri = "tarvexo-app://main/index.html";

// Sent with every HTML answer. Scripts may come only from the page's own assets; the bridge is
// a user script, so no hash or nonce is added for it.
inline constexpr std::string_view kContentPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src tarvexo-app://main";

struct AssetAnswer {
    std::string_view path;          // the table entry that answered
    std::string_view content_type;  // from the extension of `path`
    std::string bytes;              // unpacked
    bool html = false;              // carries the content policy
};

// "text/html", "text/javascript", "text/css", "image/png", ... by extension;
// "application/octet-stream" for anything unknown.
std::string_view content_type_for(std::string_view path);

// The path as given, then with ".html", then with "/index.html", then the page itself; an
// empty path or "/" is the page. Fails only when not even the page is in the table, or when
// an entry's bytes do not unpack.
std::expected<AssetAnswer, std::string> serve_asset(AssetTable table, std::string_view path);

// Brotli-decoded bytes of one entry.
std::expected<std::string, std::string> unpack(std::span<const unsigned char> brotli);

}  // namespace quillmere::app::shell
