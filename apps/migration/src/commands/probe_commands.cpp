// account_probe and account_probe_source: discovery as a task of its own, awaited by the
// command, and the source probe's deadline and host rewrite.
#include <array>
#include <utility>

#include "quillmere/app/commands/commands.hpp"
#include "quillmere/core/views/discovery.hpp"
#include "quillmere/net/url.hpp"
#include "quillmere/runtime/oneshot.hpp"
#include "quillmere/runtime/timeout.hpp"

namespace quillmere::app {

namespace {

class UnavailableDiscovery final : public ipc::Discovery {
  public:
    runtime::Task<ipc::ProbeOutcome> jmap_settings(std::string) override {
        co_return std::unexpected(core::views::discovery_not_found());
    }
    runtime::Task<ipc::ProbeOutcome> source_settings(
        std::string, AccountKind, std::chrono::steady_clock::time_point) override {
        co_return std::unexpected(core::views::discovery_not_found());
    }
};

class NoSaveDialog final : public ipc::SaveDialog {
  public:
    runtime::Task<ipc::SaveChoice> choose_file(std::string) override {
        co_return ipc::SaveChoice{ipc::SaveChoice::Kind::Cancelled, {}};
    }
};

// Writes each "<word>_url" endpoint's host as "<word>_host"; false when one does not read.
bool add_host_endpoints(std::map<std::string, std::string>& endpoints) {
    static constexpr std::array<std::string_view, 4> kWords = {"imap", "pop3", "smtp", "ews"};
    for (std::string_view word : kWords) {
        auto found = endpoints.find(std::string(word) + "_url");
        if (found == endpoints.end())
            continue;
        auto url = net::Url::parse(found->second);
        if (!url || url->host().empty())
            return false;
        std::string host(url->host());
        if (url->port()) {
            host += ':';
            host += std::to_string(*url->port());
        }
        endpoints.insert_or_assign(std::string(word) + "_host", std::move(host));
    }
    return true;
}

// Runs `body` as a task of its own and waits for its end; a task that ends without a result
// gives the Protocol failure `stopped`.
runtime::Task<ipc::ProbeOutcome> spawned(runtime::Runtime& runtime,
                                         runtime::Task<ipc::ProbeOutcome> body,
                                         std::string_view stopped) {
    auto [sender, receiver] = runtime::oneshot<ipc::ProbeOutcome>();
    auto task = [](runtime::Task<ipc::ProbeOutcome> body,
                   runtime::OneshotSender<ipc::ProbeOutcome> sender) -> runtime::Task<void> {
        auto outcome = co_await std::move(body);
        (void)std::move(sender).send(std::move(outcome));
    };
    runtime.spawn(task(std::move(body), std::move(sender)));
    auto outcome = co_await receiver.recv();
    if (!outcome)
        co_return std::unexpected(core::protocol_error(stopped));
    co_return std::move(*outcome);
}

}  // namespace

std::shared_ptr<ipc::Discovery> ipc::unavailable_discovery() {
    return std::make_shared<UnavailableDiscovery>();
}

std::shared_ptr<ipc::SaveDialog> ipc::no_save_dialog() {
    return std::make_shared<NoSaveDialog>();
}

CommandTask<contracts::ipc::ProbeResult> probe_destination_task(ipc::Discovery& discovery,
                                                                std::string email) {
    co_return co_await discovery.jmap_settings(std::move(email));
}

CommandTask<contracts::ipc::ProbeResult> probe_source_task(
    ipc::Discovery& discovery, std::string email, AccountKind kind,
    std::chrono::steady_clock::duration deadline) {
    // The roads end by the same instant; the time-out only backs them up.
    const auto until = std::chrono::steady_clock::now() + deadline;
    auto found = co_await runtime::with_timeout(
        discovery.source_settings(std::move(email), kind, until), deadline);
    if (!found)
        co_return std::unexpected(core::views::discovery_not_found());
    if (!*found)
        co_return std::unexpected(std::move(found->error()));
    contracts::ipc::ProbeResult result = std::move(**found);
    if (!add_host_endpoints(result.settings.endpoints))
        co_return std::unexpected(core::views::discovery_not_found());
    co_return result;
}

CommandTask<contracts::ipc::ProbeResult> account_probe(ipc::AppHandle app, std::string email) {
    auto discovery = app.discovery;
    auto body = [](std::shared_ptr<ipc::Discovery> discovery,
                   std::string email) -> runtime::Task<ipc::ProbeOutcome> {
        co_return co_await probe_destination_task(*discovery, std::move(email));
    };
    co_return co_await spawned(*app.runtime, body(std::move(discovery), std::move(email)),
                               kDetectionStopped);
}

CommandTask<contracts::ipc::ProbeResult> account_probe_source(ipc::AppHandle app, std::string email,
                                                              AccountKind kind) {
    auto discovery = app.discovery;
    auto body = [](std::shared_ptr<ipc::Discovery> discovery, std::string email,
                   AccountKind kind) -> runtime::Task<ipc::ProbeOutcome> {
        co_return co_await probe_source_task(*discovery, std::move(email), kind);
    };
    co_return co_await spawned(*app.runtime, body(std::move(discovery), std::move(email), kind),
                               kSourceDetectionStopped);
}

}  // namespace quillmere::app
