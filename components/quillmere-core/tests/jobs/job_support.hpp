#pragma once

// Stored jobs as the tests write them (nothing else in the program creates one), and small
// readers of the rows and files the job runners leave behind.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fork_child.hpp"
#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/store/jobs.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::core::testing {

struct JobRow {
    std::string_view kind;
    std::string_view state = "running";
    std::string options = "{}";
    std::int64_t account_id = 1;
    std::vector<std::int64_t> folder_ids = {};
    std::uint32_t total = 0, done = 0, failed = 0, skipped = 0;
    std::optional<std::string> error = std::nullopt;
};

inline std::string scope_json(std::int64_t account_id, const std::vector<std::int64_t>& folders) {
    std::string list;
    for (auto id : folders)
        list += fmt::format("{}\"{}\"", list.empty() ? "" : ",", id);
    return fmt::format(
        R"({{"account_id":"{}","folder_ids":[{}],"calendar_ids":[],"addressbook_ids":[],)"
        R"("recursive":false}})",
        account_id, list);
}

inline std::int64_t insert_job(const store::Store& store, const JobRow& row) {
    auto writer = store.writer();
    EXPECT_TRUE(writer);
    auto& c = writer->connection();
    const std::string scope = scope_json(row.account_id, row.folder_ids);
    auto inserted = c.execute(
        "INSERT INTO jobs(kind,source_json,target_json,options_json,state,total,done,failed,"
        "skipped,error,created_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,0,0)",
        fmt::format("\"{}\"", row.kind), scope, scope, row.options, std::string(row.state),
        std::int64_t{row.total}, std::int64_t{row.done}, std::int64_t{row.failed},
        std::int64_t{row.skipped}, row.error);
    EXPECT_TRUE(inserted);
    auto id = c.query_one<std::int64_t>("SELECT max(id) FROM jobs");
    EXPECT_TRUE(id);
    return id ? *id : 0;
}

inline void set_job_state(const store::Store& store, std::int64_t id, std::string_view state) {
    auto writer = store.writer();
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->connection().execute("UPDATE jobs SET state=?1 WHERE id=?2",
                                             std::string(state), id));
}

inline store::transfers::Job read_job(const store::Store& store, std::int64_t id) {
    auto job = store::transfers::get_job(store, id);
    EXPECT_TRUE(job) << (job ? "" : job.error().debug_text());
    return std::move(job).value();
}

// The first column of every row, as text.
inline std::vector<std::string> query_texts(const store::Store& store, const std::string& sql) {
    std::vector<std::string> out;
    auto writer = store.writer();
    EXPECT_TRUE(writer);
    auto statement = writer->connection().prepare(sql);
    EXPECT_TRUE(statement);
    for (;;) {
        auto row = statement->step();
        EXPECT_TRUE(row);
        if (!row || !*row)
            break;
        auto text = statement->column_text(0);
        EXPECT_TRUE(text);
        out.push_back(text ? *text : std::string());
    }
    return out;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const std::filesystem::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Runs `body` in a child process that is expected to die by SIGKILL (raised by a probe);
// answers whether it did. The child never returns into the test.
inline bool killed_in_child(const std::function<void()>& body) {
    const pid_t child = quillmere::testing::fork_with_sqlite_unlocked();
    if (child < 0)
        return false;
    if (child == 0) {
        // A child stuck on some other lock the fork copied held ends by SIGALRM, which fails
        // the test, rather than outliving it.
        ::alarm(120);
        body();
        ::_exit(3);  // the crash point was never reached
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child)
        return false;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace quillmere::core::testing
