/*
 * Checks the lookup that turns a request path into embedded bytes, and the shell context built
 * from the same table. serve_asset is given fixture tables, the program's own table and small
 * broken tables made in place, and its answers are compared with the files on disk. An unknown
 * path is answered with a page, so an error appears here only when the needed page is absent or
 * does not unpack. build_context and build_context_on_large_stack take the same tables and must
 * report the same two defects. The last test reads single pixels of the finished icon.
 */
#include "quillmere/app/shell/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "quillmere/app/shell/context.hpp"

namespace quillmere::app::shell {
// Declared outside the testing namespace, because the name must match the namespace of its
// definition to link.
AssetTable fixture_assets();
}

namespace quillmere::app::shell::testing {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as stored, so they can be compared with unpacked assets. A file that
// cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AssetLookup, PathsFallBackToThePage) {
    struct Row {
        std::string request;
        std::string_view answered_by;
        std::string_view type;
    };
    // A query and a fragment are cut off before the lookup, so "/assets/fixture.js?v=2#top" finds
    // "/assets/fixture.js". Folders answer with their own index.html, with or without the closing
    // slash. Matching is case-sensitive: "/assets/DOT.PNG" is not dot.png and gets the page, as
    // does a path with "..".
    const std::vector<Row> rows = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/assets/missing.js", "/index.html", "text/html"},
        {"/nested", "/nested/index.html", "text/html"},
        {"/nested/", "/nested/index.html", "text/html"},
        {"/assets/fixture.js", "/assets/fixture.js", "text/javascript"},
        {"/assets/fixture.js?v=2#top", "/assets/fixture.js", "text/javascript"},
        {"/assets/fixture.css", "/assets/fixture.css", "text/css"},
        {"/assets/dot.png", "/assets/dot.png", "image/png"},
        {"/assets/data.bin", "/assets/data.bin", "application/octet-stream"},
        {"/assets/DOT.PNG", "/index.html", "text/html"},
        {"/../index.html", "/index.html", "text/html"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        auto answer = serve_asset(fixture_assets(), row.request);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(answer->path, row.answered_by);
        EXPECT_EQ(answer->content_type, row.type);
        // The html flag has to agree with the content type, also when the page stands in for a
        // missing script.
        EXPECT_EQ(answer->html, row.type == "text/html");
    }
}

// Each table holds every file of its folder, and each entry unpacks to that file's bytes.
TEST(AssetLookup, EveryStoredPathAnswersTheBuildsBytes) {
    struct Row {
        const char* name;
        AssetTable table;
        fs::path folder;
    };
    const std::vector<Row> rows = {
        {"fixture", fixture_assets(), QUILLMERE_FIXTURE_ASSETS_DIR},
        {"program", program_assets(), QUILLMERE_PROGRAM_ASSETS_DIR},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Comparing two sets catches both a file left out of the table and an entry whose file is
        // gone.
        std::set<std::string> on_disk, stored;
        for (const auto& entry : fs::recursive_directory_iterator(row.folder)) {
            if (entry.is_regular_file())
                on_disk.insert("/" + entry.path().lexically_relative(row.folder).generic_string());
        }
        for (const EmbeddedAsset& asset : row.table) {
            SCOPED_TRACE(std::string(asset.path));
            stored.insert(std::string(asset.path));
            auto answer = serve_asset(row.table, asset.path);
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(answer->path, asset.path);
            EXPECT_EQ(answer->content_type, content_type_for(asset.path));
            // substr(1) drops the leading slash. With it the right side would be an absolute path,
            // and operator/ would discard the folder.
            EXPECT_EQ(answer->bytes, read_file(row.folder / std::string(asset.path.substr(1))));
            // Packing may add at most 16 bytes to a file, so a 10-byte file may take up to 26 in
            // the table.
            EXPECT_LE(asset.brotli.size(), answer->bytes.size() + 16);
        }
        EXPECT_EQ(stored, on_disk);
        EXPECT_TRUE(build_context(row.table).has_value());
    }
}

// Only the part after the last dot of the last segment counts: "a.js.map" is not a script,
// "/assets/html" has no extension, and the dot in "/a.html/b" belongs to a folder.
TEST(AssetLookup, ContentTypesByExtension) {
    const std::vector<std::pair<std::string_view, std::string_view>> rows = {
        {"/index.html", "text/html"},
        {"/assets/a.js", "text/javascript"},
        {"/assets/a.css", "text/css"},
        {"/assets/google-g.png", "image/png"},
        {"/assets/a.js.map", "application/octet-stream"},
        {"/assets/html", "application/octet-stream"},
        {"/a.html/b", "application/octet-stream"},
    };
    for (const auto& [path, type] : rows)
        EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(AssetLookup, ABrokenTableFailsLoudly) {
    static const unsigned char kGarbage[] = {0x1b, 0xff, 0x00, 0x12, 0x34};
    // Borrows real packed bytes from the fixture, so that the table without a page still has one
    // entry that unpacks.
    const EmbeddedAsset* style = nullptr;
    for (const EmbeddedAsset& asset : fixture_assets())
        style = asset.path == "/assets/fixture.css" ? &asset : style;
    ASSERT_NE(style, nullptr);
    const EmbeddedAsset no_page[] = {{"/assets/a.css", style->brotli}};
    const EmbeddedAsset corrupt_page[] = {{"/index.html", {kGarbage, sizeof kGarbage}}};

    // The fallback page itself is absent here, so the lookup must return an error and not an empty
    // answer.
    auto missing = serve_asset(no_page, "/assets/other.js");
    ASSERT_FALSE(missing.has_value());
    auto style_answer = serve_asset(no_page, "/assets/a.css");
    ASSERT_TRUE(style_answer.has_value());
    EXPECT_EQ(style_answer->bytes,
              read_file(fs::path(QUILLMERE_FIXTURE_ASSETS_DIR) / "assets" / "fixture.css"));
    EXPECT_FALSE(serve_asset(corrupt_page, "/").has_value());
    EXPECT_FALSE(build_context(no_page).has_value());
    EXPECT_FALSE(build_context(corrupt_page).has_value());

    // The failure must come back from the large-stack build as a value, marked as a build failure.
    auto failed = build_context_on_large_stack(corrupt_page);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().failure, ContextFailure::build);
}

TEST(ShellContext, BuiltOnItsOwnThreadWithTheIcon) {
    auto context = build_context_on_large_stack(fixture_assets());
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ(context->title, "Tarvexo Vadudozid Migration");
    EXPECT_FALSE(context->developer_extras);
    // 32 by 32 pixels with 4 bytes each make 4096.
    EXPECT_EQ(context->icon.size(), 4096u);
    // Rows come first and alpha is the fourth byte of a pixel: (16, 2) reads byte (2 * 32 + 16) *
    // 4 + 3 = 323.
    auto alpha = [&](int x, int y) { return context->icon[(y * 32 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0);  // rounded corner
    EXPECT_EQ(alpha(31, 31), 0);
    EXPECT_EQ(alpha(16, 2), 255);                       // the square
    EXPECT_EQ(context->icon[(16 * 32 + 12) * 4], 255);  // the arrow is white
    EXPECT_EQ(context->icon[(4 * 32 + 16) * 4 + 2], 185);
}

}  // namespace
}  // namespace quillmere::app::shell::testing
