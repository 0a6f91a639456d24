/*
 * Gives the store tests a private directory and short SQL helpers that turn database errors into
 * test failures. Declare the directory before the stores and connections in it: destruction runs
 * in reverse, so they close before it is deleted.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "quillmere/store/sqlite.hpp"

namespace quillmere::store::testing {

// A fresh directory under /tmp, removed with everything in it at the end of the test.
class TempDir {
  public:
    TempDir() {
        // mkdtemp overwrites the six X in place, so it needs a writable string.
        std::string tmpl = (std::filesystem::temp_directory_path() / "qm-store-XXXXXX").string();
        if (!::mkdtemp(tmpl.data()))
            ADD_FAILURE() << "mkdtemp failed";
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports failure without throwing, which a destructor must not
        // do.
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would delete the same directory a second time, possibly while still in use.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

inline sqlite::Connection open_db(const std::filesystem::path& file) {
    auto c = sqlite::Connection::open(file.string());
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
}

// On failure it records the error and returns T{}, so a later comparison with 0 or an empty string
// can still match.
template <class T>
T one(sqlite::Connection& c, std::string_view sql) {
    auto r = c.query_one<T>(sql);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().text());
    return r ? std::move(*r) : T{};
}

inline void exec(sqlite::Connection& c, std::string_view sql) {
    auto r = c.exec(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().text();
}

// Every schema object's name, type and SQL text, ordered by name.
inline std::string schema_dump(sqlite::Connection& c) {
    // SQLite stores NULL as the SQL of automatic indexes; coalesce turns it into an empty string.
    auto st =
        c.prepare("SELECT type, name, tbl_name, coalesce(sql,'') FROM sqlite_schema ORDER BY name");
    std::string out;
    if (!st)
        return "error: " + st.error().text();
    while (*st->step()) {
        out += *st->column_text(0) + " " + *st->column_text(1) + " on " + *st->column_text(2) +
               "\n" + *st->column_text(3) + "\n";
    }
    return out;
}

}  // namespace quillmere::store::testing
