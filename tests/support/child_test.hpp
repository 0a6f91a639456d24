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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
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

// Kill points: the named step boundaries of a child's run. A child calls `kill_point` at each
// boundary; the environment decides what happens there. QUILLMERE_KILL_TALLY names a file that
// gets one line per boundary reached (the counting run); QUILLMERE_KILL_AT=n kills the child
// with SIGKILL at its n-th boundary (from 1). Without either it does nothing.
class KillPoints {
  public:
    static KillPoints& process() {
        static KillPoints points;
        return points;
    }
    void reached(std::string_view name) {
        std::lock_guard lock(mutex_);
        ++seen_;
        if (tally_ != nullptr) {
            std::fprintf(tally_, "%.*s\n", static_cast<int>(name.size()), name.data());
            std::fflush(tally_);
        }
        if (kill_at_ != 0 && seen_ == kill_at_)
            ::kill(::getpid(), SIGKILL);
    }

  private:
    KillPoints() {
        if (const char* at = std::getenv("QUILLMERE_KILL_AT"))
            kill_at_ = std::strtoull(at, nullptr, 10);
        if (const char* tally = std::getenv("QUILLMERE_KILL_TALLY"))
            tally_ = std::fopen(tally, "a");
    }
    std::mutex mutex_;
    std::uint64_t kill_at_ = 0;
    std::uint64_t seen_ = 0;
    std::FILE* tally_ = nullptr;
};

inline void kill_point(std::string_view name) {
    KillPoints::process().reached(name);
}

// A scenario killed at each of its boundaries in turn.
struct KillScenario {
    // What the report calls it.
    std::string name;
    // The child test that runs the scenario once, calling `kill_point` at its boundaries.
    std::string child;
    // Sets the servers and the profile up afresh; answers the child's environment. A fatal
    // failure in it ends the enumeration.
    std::function<std::vector<std::string>()> arrange;
    // Reads the servers after the scenario ended: the outcome of the uninterrupted run.
    std::function<void()> check;
    // Boundaries after which the resumed run has steps of its own (finding what the killed one
    // wrote but did not record, recording it): after a kill at one of these, each run that
    // follows dies at its first boundary, once for every boundary up to the next one of these,
    // and then a last run completes. After the others the resumed run only walks the
    // uninterrupted run's remaining boundaries. None when empty.
    std::function<bool(const std::string&)> resumed_has_own_steps = nullptr;
    // Boundaries the uninterrupted run must reach: the windows the scenario is there to kill.
    std::vector<std::string> must_reach = {};
};

// Runs `test` once without a kill and answers the names of the boundaries it reached, in order.
inline std::vector<std::string> boundaries_of(const std::string& test,
                                              std::vector<std::string> env) {
    const auto tally = std::filesystem::temp_directory_path() /
                       ("qm-kill-tally-" + std::to_string(::getpid()) + ".txt");
    std::filesystem::remove(tally);
    env.push_back("QUILLMERE_KILL_TALLY=" + tally.string());
    EXPECT_FALSE(run_child_test(test, env, true)) << "the uninterrupted run was killed";
    std::vector<std::string> names;
    std::ifstream in(tally);
    for (std::string line; std::getline(in, line);)
        names.push_back(line);
    std::filesystem::remove(tally);
    return names;
}

// The report line of a kill-point enumeration: how many of its boundaries it killed at, and
// how many of each name there were.
inline void report_kills(const std::string& scenario, std::size_t killed,
                         const std::vector<std::string>& names, std::size_t resumed_killed = 0) {
    std::map<std::string, std::size_t> kinds;
    for (const auto& name : names)
        ++kinds[name];
    std::string listed;
    for (const auto& [name, n] : kinds)
        listed += (listed.empty() ? "" : ", ") + name + " " + std::to_string(n);
    std::printf("[ kill points ] %s: killed at %zu of %zu boundaries (%s)", scenario.c_str(),
                killed, names.size(), listed.c_str());
    if (resumed_killed != 0)
        std::printf(", then %zu resumed runs at their own boundaries", resumed_killed);
    std::printf("\n");
    std::fflush(stdout);
}

// Runs the scenario uninterrupted, counting its boundaries; then, for each boundary, arranges it
// afresh, kills a child exactly there, resumes it and checks the servers again. Prints the
// number of boundaries killed at and answers it; every one of them is a kill or a failure.
inline std::size_t kill_at_every_boundary(const KillScenario& scenario) {
    auto env = scenario.arrange();
    if (::testing::Test::HasFatalFailure())
        return 0;
    const auto names = boundaries_of(scenario.child, env);
    {
        SCOPED_TRACE(scenario.name + ": uninterrupted");
        scenario.check();
    }
    EXPECT_FALSE(names.empty()) << scenario.name << ": the run reached no boundary";
    for (const auto& name : scenario.must_reach)
        EXPECT_TRUE(std::ranges::find(names, name) != names.end())
            << scenario.name << ": the run never reached " << name;
    std::size_t killed = 0;
    std::size_t resumed_killed = 0;
    for (std::size_t at = 1; at <= names.size() && !::testing::Test::HasFailure(); ++at) {
        SCOPED_TRACE(scenario.name + ": killed at boundary " + std::to_string(at) + " of " +
                     std::to_string(names.size()) + " (" + names[at - 1] + ")");
        auto fresh = scenario.arrange();
        if (::testing::Test::HasFatalFailure())
            break;
        auto dying = fresh;
        dying.push_back("QUILLMERE_KILL_AT=" + std::to_string(at));
        if (!run_child_test(scenario.child, dying, true)) {
            ADD_FAILURE() << "the child ended before the boundary";
            break;
        }
        ++killed;
        bool resumed_to_end = false;
        auto resumed_dying = fresh;
        resumed_dying.push_back("QUILLMERE_KILL_AT=1");
        const auto own_steps = [&](std::size_t i) {
            return scenario.resumed_has_own_steps && scenario.resumed_has_own_steps(names[i]);
        };
        if (own_steps(at - 1)) {
            // The resumed run's steps that record what the killed write did lie before the next
            // destination write: each run dies at its first one in turn.
            std::size_t window = 0;
            for (std::size_t i = at; i < names.size() && (window == 0 || !own_steps(i)); ++i)
                ++window;
            window = std::max<std::size_t>(window, 1);
            for (std::size_t step = 0; step < window && !resumed_to_end; ++step) {
                if (run_child_test(scenario.child, resumed_dying, true))
                    ++resumed_killed;
                else
                    resumed_to_end = true;  // nothing was left to do at a boundary
            }
        }
        if (!resumed_to_end) {
            EXPECT_FALSE(run_child_test(scenario.child, fresh, true))
                << "the resumed run was killed";
        }
        scenario.check();
    }
    report_kills(scenario.name, killed, names, resumed_killed);
    EXPECT_EQ(killed, names.size()) << scenario.name;
    return killed;
}

}  // namespace quillmere::test_support
