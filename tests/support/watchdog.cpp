// Linked into every test binary: a case that runs past QUILLMERE_TEST_WATCHDOG seconds is named
// on stderr with every thread's stack, then the binary aborts. A hang then fails with its name and
// where it waits instead of running into CTest's time-out with nothing printed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Never destroyed: its thread watches until the process ends.
class Watchdog {
  public:
    explicit Watchdog(std::chrono::seconds limit) : limit_(limit) {
        thread_ = std::thread([this] { watch(); });
        thread_.detach();
    }

    void started(const ::testing::TestInfo& info) {
        std::lock_guard lock(mutex_);
        name_ = std::string(info.test_suite_name()) + "." + info.name();
        started_ = std::chrono::steady_clock::now();
        running_ = true;
    }
    void ended() {
        std::lock_guard lock(mutex_);
        running_ = false;
    }

  private:
    void watch() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait_for(lock, std::chrono::seconds(1));
            if (!running_ || std::chrono::steady_clock::now() - started_ < limit_)
                continue;
            std::fprintf(stderr, "\n*** %s has run for more than %lld s; the stacks:\n",
                         name_.c_str(), static_cast<long long>(limit_.count()));
            std::fflush(stderr);
            dump_stacks();
            std::fprintf(stderr, "*** %s stopped by the watchdog\n", name_.c_str());
            std::fflush(stderr);
            std::abort();
        }
    }

    static void dump_stacks() {
        const std::string pid = std::to_string(::getpid());
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(2, 1);
            ::execlp("gdb", "gdb", "-batch", "-nx", "-p", pid.c_str(), "-ex",
                     "thread apply all bt 30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (child > 0)
            ::waitpid(child, nullptr, 0);
    }

    std::chrono::seconds limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string name_;
    std::chrono::steady_clock::time_point started_;
    bool running_ = false;
    std::thread thread_;
};

Watchdog* watchdog = nullptr;

// Owned by GoogleTest's listener list, which may go before the watchdog's thread does.
class Listener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& info) override { watchdog->started(info); }
    void OnTestEnd(const ::testing::TestInfo&) override { watchdog->ended(); }
};

const bool installed = [] {
    const char* limit = std::getenv("QUILLMERE_TEST_WATCHDOG");
    if (!limit || std::atoi(limit) <= 0)
        return false;
    watchdog = new Watchdog(std::chrono::seconds(std::atoi(limit)));
    ::testing::UnitTest::GetInstance()->listeners().Append(new Listener);
    return true;
}();

}  // namespace
