#pragma once

// Children of a test binary that run one of its own tests, for the tests that kill a run on
// purpose and start it again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace quillmere::test_support {

// Starts this binary again running only `test` (a child test that skips unless the environment
// names its work), with `env` ("NAME=value" entries, replacing inherited ones of the same name)
// added. `quiet` sends the child's standard output to /dev/null. Answers the child's pid.
inline pid_t spawn_child_test(const std::string& test, const std::vector<std::string>& env,
                              bool quiet = false) {
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe");
    std::vector<std::string> env_strings = env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto named = [&](const std::string& added) {
            return entry.starts_with(added.substr(0, added.find('=') + 1));
        };
        // A sharded parent's shard would filter the child's one test away.
        if (std::ranges::none_of(env, named) && !entry.starts_with("GTEST_"))
            env_strings.emplace_back(entry);
    }
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=" + test;
    std::string brief = "--gtest_brief=1";
    std::vector<char*> argv{const_cast<char*>(exe.c_str()), filter.data(), brief.data(), nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (quiet)
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0)
        << test;
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for a child test: true when SIGKILL ended it; an exit other than 0 or another signal
// fails the test.
inline bool wait_child_test(pid_t pid, const std::string& test) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid) << test;
    if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), SIGKILL) << test;
        return true;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test << " status " << status;
    return false;
}

inline bool run_child_test(const std::string& test, const std::vector<std::string>& env,
                           bool quiet = false) {
    return wait_child_test(spawn_child_test(test, env, quiet), test);
}

}  // namespace quillmere::test_support
