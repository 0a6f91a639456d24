#pragma once

// Stored jobs as the tests write them (nothing else in the program creates one), and small
// readers of the rows and files the job runners leave behind.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_test.hpp"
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

// What a crash test's child runs: the job `job` of the profile `profile`, killed by its probe
// at step `point` of file `stop`. Passed to the child in its environment.
struct CrashChild {
    std::filesystem::path profile;
    std::int64_t job = 0;
    int point = 0;
    std::size_t stop = 0;
};

// The work this process is to do as a crash test's child; none in the test run itself, where
// the child tests skip.
inline std::optional<CrashChild> crash_child() {
    const char* profile = std::getenv("QM_CRASH_PROFILE");
    const char* job = std::getenv("QM_CRASH_JOB");
    const char* point = std::getenv("QM_CRASH_POINT");
    const char* stop = std::getenv("QM_CRASH_STOP");
    if (!profile || !job || !point || !stop)
        return std::nullopt;
    return CrashChild{profile, std::strtoll(job, nullptr, 10),
                      static_cast<int>(std::strtol(point, nullptr, 10)),
                      static_cast<std::size_t>(std::strtoull(stop, nullptr, 10))};
}

// Runs the child test `test` in a new process of this binary (fork and exec: a forked child
// alone inherits the allocator's and SQLite's locks as other threads held them at the fork, and
// may wait on one of them for ever) on the work `child`, which is expected to die by SIGKILL
// raised by its probe; answers whether it did. A child that returns has missed its stop.
inline bool killed_in_child(const std::string& test, const CrashChild& child) {
    return quillmere::test_support::run_child_test(
        test,
        {"QM_CRASH_PROFILE=" + child.profile.string(), "QM_CRASH_JOB=" + std::to_string(child.job),
         "QM_CRASH_POINT=" + std::to_string(child.point),
         "QM_CRASH_STOP=" + std::to_string(child.stop)},
        true);
}

}  // namespace quillmere::core::testing
