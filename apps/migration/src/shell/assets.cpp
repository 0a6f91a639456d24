/*
 * Turns a requested path into the bytes and media type of an asset in the embedded table.
 * serve_asset reduces the path to a table key, tries several spellings of it with find, then hands
 * the entry it found to unpack and content_type_for. Nothing is cached between calls, so each
 * successful request decompresses its asset anew. Failures come back as text in the error side of
 * the expected.
 */
#include "quillmere/app/shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace quillmere::app::shell {

namespace {

constexpr std::string_view kPage = "/index.html";

// The match is exact and case-sensitive, and the first of two equal paths wins. The pointer
// outlives the by-value parameter, so AssetTable has to be a view of storage that lives longer
// than the call.
const EmbeddedAsset* find(AssetTable table, std::string_view path) {
    auto it = std::find_if(table.begin(), table.end(),
                           [&](const EmbeddedAsset& asset) { return asset.path == path; });
    return it == table.end() ? nullptr : &*it;
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes = {{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".json", "application/json"},
        {".woff2", "font/woff2"},
        {".ico", "image/x-icon"},
    }};
    const auto slash = path.rfind('/');
    const std::string_view name = slash == path.npos ? path : path.substr(slash + 1);
    // Case matters here too: "logo.png" gives image/png, but "LOGO.PNG" falls through to the
    // generic type.
    for (const auto& [extension, type] : kTypes) {
        if (ends_with(name, extension))
            return type;
    }
    return "application/octet-stream";
}

std::expected<std::string, std::string> unpack(std::span<const unsigned char> brotli) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr)
        return std::unexpected(std::string("out of memory"));
    std::string out;
    std::size_t available_in = brotli.size();
    const std::uint8_t* next_in = brotli.data();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    std::array<std::uint8_t, 16384> buffer{};
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = buffer.size();
        std::uint8_t* next_out = buffer.data();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                               &next_out, nullptr);
        // available_out is what the decoder left unused: 9152 left of 16384 means 7232 bytes are
        // appended.
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    // Truncated input ends the loop asking for more input, and bytes after the end of the stream
    // leave available_in above zero. Both count as corrupt.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0)
        return std::unexpected(std::string("corrupt embedded asset"));
    return out;
}

std::expected<AssetAnswer, std::string> serve_asset(AssetTable table, std::string_view path) {
    std::string key(path);
    // Query and fragment never name a file.
    key.erase(std::min(key.find_first_of("?#"), key.size()));
    if (!key.empty() && key.front() == '/')
        key.erase(0, 1);
    if (key.empty())
        key = "index.html";
    key.insert(0, "/");

    const EmbeddedAsset* asset = find(table, key);
    if (asset == nullptr)
        asset = find(table, key + ".html");
    // A request for "/help/?x=1" has become "/help/" and now finds "/help/index.html"; "/help"
    // gets there as well if "/help.html" does not exist.
    if (asset == nullptr)
        asset = find(table, key + (ends_with(key, "/") ? "index.html" : "/index.html"));
    // An unknown path is answered with the start page, so "asset not found" is reported just when
    // the table lacks that page too.
    if (asset == nullptr)
        asset = find(table, kPage);
    if (asset == nullptr)
        return std::unexpected("asset not found: " + key);

    auto bytes = unpack(asset->brotli);
    if (!bytes)
        return std::unexpected(bytes.error() + ": " + std::string(asset->path));
    AssetAnswer answer;
    answer.path = asset->path;
    // The type comes from the entry found, not from the request: "/help" served from "/help.html"
    // must still be text/html.
    answer.content_type = content_type_for(asset->path);
    answer.bytes = std::move(*bytes);
    answer.html = answer.content_type == "text/html";
    return answer;
}

}  // namespace quillmere::app::shell
