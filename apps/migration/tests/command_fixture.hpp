// The service fixture with the command dispatch on top: calls go through the same Dispatcher
// the program and the driver use, with a discovery and a save dialog the test controls.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/app/ipc/dispatch.hpp"
#include "quillmere/contracts/json/value.hpp"
#include "quillmere/core/views/discovery.hpp"
#include "service_fixture.hpp"

namespace quillmere::app::testing {

// Answers what the test set; `calls` counts the probes that reached it.
class ScriptedDiscovery final : public ipc::Discovery {
  public:
    runtime::Task<ipc::ProbeOutcome> jmap_settings(std::string) override {
        ++calls;
        co_return destination;
    }
    runtime::Task<ipc::ProbeOutcome> source_settings(
        std::string, AccountKind, std::chrono::steady_clock::time_point) override {
        ++calls;
        if (delay.count() > 0)
            co_await runtime::sleep(delay);
        co_return source;
    }
    ipc::ProbeOutcome destination = std::unexpected(core::views::discovery_not_found());
    ipc::ProbeOutcome source = std::unexpected(core::views::discovery_not_found());
    std::chrono::milliseconds delay{0};
    std::atomic<int> calls{0};
};

// Answers the choices queued by the test, then that the user cancelled.
class ScriptedSaveDialog final : public ipc::SaveDialog {
  public:
    runtime::Task<ipc::SaveChoice> choose_file(std::string file_name) override {
        std::lock_guard lock(mutex);
        asked.push_back(std::move(file_name));
        if (choices.empty())
            co_return ipc::SaveChoice{ipc::SaveChoice::Kind::Cancelled, {}};
        auto choice = std::move(choices.front());
        choices.pop_front();
        co_return choice;
    }
    std::mutex mutex;
    std::deque<ipc::SaveChoice> choices;
    std::vector<std::string> asked;
};

// Every answer one call received, in order.
struct Answers {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<ipc::InvokeAnswer> received;
};

class CommandTest : public ServiceTest {
  protected:
    void SetUp() override {
        start();
        states_->manage(service_);
    }

    ipc::Dispatcher dispatcher() {
        ipc::AppHandle app;
        app.runtime = &runtime_;
        app.save_dialog = dialog_;
        app.discovery = discovery_;
        return ipc::Dispatcher(std::move(app), states_);
    }

    // Calls `command` and waits for its answer; fails the test unless exactly one came.
    ipc::InvokeAnswer call(const std::string& command, const contracts::ipc::Payload& payload) {
        auto answers = std::make_shared<Answers>();
        dispatcher().call(command, payload, [answers](ipc::InvokeAnswer answer) {
            std::lock_guard lock(answers->mutex);
            answers->received.push_back(std::move(answer));
            answers->arrived.notify_all();
        });
        std::unique_lock lock(answers->mutex);
        const bool answered = answers->arrived.wait_for(lock, std::chrono::seconds(20),
                                                        [&] { return !answers->received.empty(); });
        EXPECT_TRUE(answered) << command << " was not answered";
        if (!answered)
            return std::unexpected(contracts::ipc::Rejection{});
        // A second answer would come from the same task right after the first.
        answers->arrived.wait_for(lock, std::chrono::milliseconds(20));
        EXPECT_EQ(answers->received.size(), 1u) << command << " answered more than once";
        return answers->received.front();
    }
    ipc::InvokeAnswer call(const std::string& command, const std::string& args_json) {
        return call(command, contracts::ipc::Payload::from_text(args_json));
    }

    static std::string id_text(const std::shared_ptr<FakeAccount>& account) {
        return account->account().to_string();
    }

    // The member of a JSON answer, as compact text.
    static std::string member(const std::string& json, const std::string& key) {
        auto value = contracts::json::parse_value(json);
        if (!value || !value->is_object() || !value->contains(key))
            return "<missing>";
        return contracts::json::to_text((*value)[key]);
    }

    std::shared_ptr<core::commands::ManagedStates> states_ =
        std::make_shared<core::commands::ManagedStates>();
    std::shared_ptr<ScriptedDiscovery> discovery_ = std::make_shared<ScriptedDiscovery>();
    std::shared_ptr<ScriptedSaveDialog> dialog_ = std::make_shared<ScriptedSaveDialog>();
};

}  // namespace quillmere::app::testing
