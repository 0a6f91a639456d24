/*
 * Peers are found through the disk: the directory named by QUILLMERE_PEERS_DIR holds a folder per
 * peer, whose peer.env carries that peer's settings. The state helpers read the store through its
 * own reader and turn it into sorted text, so a test can compare two clients as plain strings. A
 * missing peer, a failing script or an absent row is recorded as a non-fatal test failure, and the
 * helper still returns a value, so the test body runs on with an empty map, partial output or a
 * zero row id.
 */
#pragma once

// What the synchronization peer tests share: the running peers' settings, a scratch directory,
// the other clients run as scripts, children of this binary that are killed on purpose, and the
// store's state in the scripts' line form.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "child_test.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::sync::testing {

inline std::map<std::string, std::string> peer_env(const std::string& peer) {
    // Splits at the first '=', so "KEY=a=b" gives the value "a=b". Lines without '=' are skipped,
    // and a key that occurs twice keeps its last value.
    std::map<std::string, std::string> env;
    const char* root = std::getenv("QUILLMERE_PEERS_DIR");
    // An unset variable falls back to a path that should not exist, so it ends in the same "not
    // running" failure as a missing peer; building a path from a null pointer would be undefined.
    std::ifstream in(std::filesystem::path(root ? root : "/nonexistent") / peer / "peer.env");
    if (!in) {
        ADD_FAILURE() << "peer " << peer << " is not running";
        return env;
    }
    std::string line;
    while (std::getline(in, line))
        if (const auto eq = line.find('='); eq != std::string::npos)
            env[line.substr(0, eq)] = line.substr(eq + 1);
    return env;
}

class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the X's in place, so the template has to be a writable string, and
        // path_ is taken from it only afterwards.
        std::string tmpl = (std::filesystem::temp_directory_path() / "qm-syncpeer-XXXXXX").string();
        if (!::mkdtemp(tmpl.data()))
            ADD_FAILURE() << "mkdtemp failed";
        path_ = tmpl;
    }
    ~TempDir() {
        // The error_code overload reports a failed removal here instead of throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would remove the same directory a second time, possibly while the other object still
    // uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Runs a client script; answers what it printed. A failing script fails the test.
inline std::string run_script(const std::string& line) {
    std::string out;
    // Standard error is merged into the pipe, so a script's complaint shows up in the returned
    // text and in the failure message. The line goes through the shell, which leaves quoting to
    // the caller.
    FILE* pipe = ::popen((line + " 2>&1").c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << line;
        return out;
    }
    char buffer[4096];
    // Reads until fread returns 0. Draining the pipe before pclose keeps a script with much output
    // from blocking on a full pipe or losing its reader.
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    // pclose returns the wait status, so a non-zero exit and death by a signal both fail the test.
    EXPECT_EQ(::pclose(pipe), 0) << line << ": " << out;
    return out;
}

using test_support::run_child_test;

// One line per folder "F<TAB>path" and per message and folder holding it
// "M<TAB>path<TAB>message-id<TAB>flags and keywords, sorted", all lines sorted.
inline std::string stored_state(const store::Store& store, contracts::identity::LocalId account) {
    auto reader = store.reader();
    auto folders = store::sql::query_all(
        reader->connection(),
        "SELECT id,full_path FROM folders WHERE account_id=?1 AND is_virtual=0",
        store::sql::columns<std::int64_t, std::string>, account.value());
    EXPECT_TRUE(folders);
    std::vector<std::string> lines;
    std::map<std::int64_t, std::string> path_of;
    for (const auto& [id, path] : *folders) {
        path_of[id] = path;
        lines.push_back(fmt::format("F\t{}", path));
    }
    // The UNION joins a message's own folder_id with its message_folders rows and drops
    // duplicates. A message with folder_id 3 and rows for 3 and 5 gives two lines, not three.
    auto messages = store::sql::query_all(
        reader->connection(),
        "SELECT f.folder,m.message_id,m.seen,m.flagged,m.answered,m.forwarded,m.draft,"
        "m.deleted,m.junk,m.keywords_json FROM messages m JOIN (SELECT id AS message,"
        "folder_id AS folder FROM messages UNION SELECT message_id,folder_id FROM "
        "message_folders) f ON f.message=m.id WHERE m.account_id=?1",
        store::sql::columns<std::int64_t, std::optional<std::string>, bool, bool, bool, bool, bool,
                            bool, bool, std::string>,
        account.value());
    EXPECT_TRUE(messages) << messages.error().debug_text();
    for (const auto& [folder, mid, seen, flagged, answered, forwarded, draft, deleted, junk,
                      keywords] : *messages) {
        std::vector<std::string> words;
        const std::pair<bool, const char*> flags[] = {
            {seen, "seen"},         {flagged, "flagged"},
            {answered, "answered"}, {forwarded, "forwarded"},
            {draft, "draft"},       {deleted, "deleted"},
            {junk, "junk"}};
        for (const auto& [on, name] : flags)
            if (on)
                words.emplace_back(name);
        // SQLite unpacks the JSON array, one row per keyword, so no JSON parser is needed here.
        auto kws = store::sql::query_all(reader->connection(), "SELECT value FROM json_each(?1)",
                                         store::sql::columns<std::string>, keywords);
        EXPECT_TRUE(kws);
        for (const auto& k : *kws)
            words.push_back(k);
        std::ranges::sort(words);
        std::string id = mid.value_or("");
        // "<a@b>" becomes "a@b". Both tests passing means at least two characters, so size() - 2
        // cannot wrap; a null Message-ID leaves the field empty.
        if (id.starts_with('<') && id.ends_with('>'))
            id = id.substr(1, id.size() - 2);
        lines.push_back(fmt::format("M\t{}\t{}\t{}", path_of[folder], id, fmt::join(words, " ")));
    }
    // Plain byte order, which puts the F lines ahead of the M lines. Text compared with this has
    // to be sorted the same way.
    std::ranges::sort(lines);
    std::string out;
    for (const auto& l : lines)
        out += l + "\n";
    return out;
}

// The row of the one stored message whose Message-ID holds `part`.
inline std::int64_t row_of(const store::Store& store, std::string_view part) {
    // `%` and `_` inside `part` act as LIKE wildcards, and ASCII case is ignored. The search
    // covers all accounts in the store, and 0 stands for no row.
    auto reader = store.reader();
    auto id = reader->connection().query_one<std::int64_t>(
        "SELECT id FROM messages WHERE message_id LIKE ?1", fmt::format("%{}%", part));
    EXPECT_TRUE(id) << part;
    return id ? *id : 0;
}

}  // namespace quillmere::sync::testing
