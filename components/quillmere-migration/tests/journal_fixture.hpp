// A journal on a real file in a temporary profile directory, with helpers to build plans and
// to look at (or tamper with) the stored rows through a second connection.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "journal/operations.hpp"
#include "quillmere/contracts/model/timestamp.hpp"
#include "quillmere/migration/journal/journal_probe.hpp"
#include "quillmere/migration/journal/migration_journal.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/sqlite/sqlite.hpp"

namespace quillmere::migration::testing {

using journal::JournalError;
using journal::MigrationJournal;

// The staged content of an `items` row, which lives in its own table: an expression to use in
// a statement over `items`.
inline const std::string kStaged =
    "(SELECT s.payload FROM staged s WHERE s.run=items.run AND s.item=items.key)";

inline model::LocalId id(std::int64_t value) {
    return *model::LocalId::from_row_id(value);
}

inline model::RemoteRef ref(std::int64_t account, std::string remote,
                            std::optional<std::string> rev = std::nullopt) {
    return model::RemoteRef{id(account), std::move(remote), std::move(rev)};
}

inline model::Collection collection(model::DataKind kind, std::string remote_id, std::string name,
                                    std::optional<model::RemoteRef> target,
                                    std::int64_t source_account = 1) {
    std::string key(model::data_kind_text(kind));
    key += ":" + remote_id;
    return model::Collection{std::move(key),  kind,         ref(source_account, remote_id),
                             std::move(name), std::nullopt, std::move(target)};
}

inline model::Collection mail(std::string folder, std::optional<model::RemoteRef> target = {}) {
    return collection(model::DataKind::Mail, folder, folder, std::move(target));
}

inline model::Plan plan(std::vector<model::Collection> collections, std::int64_t source = 1,
                        std::int64_t target = 2) {
    return model::Plan{id(source), id(target), "old@example.test", "new@example.test",
                       std::move(collections)};
}

inline Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

inline journal::InventoryItem entry(model::DataKind kind, std::string remote_id,
                                    std::optional<std::string> payload = {},
                                    std::optional<std::string> uid = {}) {
    std::optional<Bytes> content;
    if (payload)
        content = bytes(*payload);
    auto record =
        ItemRecord::create(kind, ref(1, std::move(remote_id)), std::move(content), std::move(uid));
    return journal::InventoryItem::from_record(std::move(record));
}

// Counts the journal's writes and lets every one through.
struct WriteCounter final : journal::JournalProbe {
    int count = 0;
    bool admit() override { return true; }
    void wrote() override { ++count; }
};

class JournalTest : public ::testing::Test {
  protected:
    JournalTest() {
        static std::atomic<int> counter{0};
        root_ =
            std::filesystem::temp_directory_path() /
            ("quillmere-journal-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(root_);
        new_profile();
    }
    ~JournalTest() override {
        journal_.reset();
        runtime_.shutdown();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // Moves to an empty profile directory. The files of the last one are left alone: a
    // connection to them can outlive the handle (a blocking job of a stopped attempt still
    // holds it), and when it closes SQLite deletes the log by name, which must not be the log
    // of the journal that replaced it.
    void new_profile() {
        dir_ = root_ / ("profile-" + std::to_string(profiles_++));
        std::filesystem::create_directories(dir_);
    }

    void SetUp() override { open(); }

    void open() {
        auto opened = MigrationJournal::open(dir_, runtime_.blocking());
        ASSERT_TRUE(opened.has_value()) << opened.error().fmt();
        journal_.emplace(std::move(*opened));
    }
    // Drops every handle on the journal, which closes its connection.
    virtual void close_journal() { journal_.reset(); }
    // Closes the journal and opens the file again.
    void reopen() {
        close_journal();
        open();
    }

    const MigrationJournal& journal() const { return *journal_; }

    template <class T>
    T await(runtime::Task<T> task) {
        return runtime_.block_on(std::move(task));
    }
    // Runs an operation that must succeed and answers its value.
    template <class T>
    T ok(runtime::Task<std::expected<T, JournalError>> task) {
        auto result = await(std::move(task));
        if (!result) {
            ADD_FAILURE() << "operation failed: " << result.error().fmt();
            if constexpr (!std::is_void_v<T>)
                throw std::runtime_error("operation failed");
            else
                return;
        }
        if constexpr (!std::is_void_v<T>)
            return std::move(*result);
    }
    // Runs an operation that must fail and answers the display text of its error.
    template <class T>
    std::string error_of(runtime::Task<std::expected<T, JournalError>> task) {
        auto result = await(std::move(task));
        if (result)
            return "<succeeded>";
        return result.error().fmt();
    }

    std::filesystem::path db_path() const { return dir_ / "migration.db"; }

    // The names of the staged files beside the journal.
    std::set<std::string> staged_files() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            auto name = entry.path().filename().string();
            if (name.starts_with("migration.db-staged-"))
                names.insert(std::move(name));
        }
        return names;
    }
    // The file of the item's staged content (a name that does not exist when it has none).
    std::filesystem::path staged_file(const std::string& item_key) const {
        return dir_ / ("migration.db-staged-" +
                       quoted("SELECT file FROM staged WHERE item='" + item_key + "'"));
    }
    // The size of the item's staged content, in its row or its file.
    std::int64_t staged_size(const std::string& item_key) const {
        return number("SELECT COALESCE(size,length(payload)) FROM staged WHERE item='" + item_key +
                      "'");
    }

    // A second connection to the file, for looking at and changing stored rows.
    sqlite::Connection raw() const {
        auto conn = sqlite::Connection::open(db_path().string());
        EXPECT_TRUE(conn.has_value());
        return std::move(*conn);
    }
    // The first column of the first row as SQLite's quote() text ("NULL", "'text'", "12").
    std::string quoted(const std::string& sql) const {
        auto conn = raw();
        auto value = conn.query_one<std::string>("SELECT quote((" + sql + "))");
        EXPECT_TRUE(value.has_value()) << sql;
        return value ? *value : "<no value>";
    }
    std::int64_t number(const std::string& sql) const {
        auto conn = raw();
        auto value = conn.query_one<std::int64_t>(sql);
        EXPECT_TRUE(value.has_value()) << sql;
        return value ? *value : -1;
    }
    void exec(const std::string& sql) const {
        auto conn = raw();
        auto done = conn.exec(sql);
        EXPECT_TRUE(done.has_value()) << sql;
    }

    std::string create(model::Plan p) { return ok(journal().create_run(std::move(p))); }

    static const auto& unavailable() {
        static const std::string text =
            "Migration journal is unavailable: Could not commit or read local migration progress";
        return text;
    }

    std::filesystem::path root_;
    int profiles_ = 0;
    std::filesystem::path dir_;
    runtime::Runtime runtime_{runtime::Runtime::Options{2, 2}};
    std::optional<MigrationJournal> journal_;
};

}  // namespace quillmere::migration::testing
