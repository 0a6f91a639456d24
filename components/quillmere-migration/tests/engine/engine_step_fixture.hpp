// A journal on a real file with a fake source (account 1) and a fake destination (account 2),
// for tests of single engine steps.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "journal_fixture.hpp"
#include "quillmere/migration/engine/engine_context.hpp"
#include "quillmere/migration/testing/fake_account.hpp"
#include "quillmere/migration/testing/fake_formats.hpp"
#include "quillmere/migration/testing/manual_clock.hpp"

namespace quillmere::migration::testing {

class EngineStepTest : public JournalTest {
  protected:
    static constexpr std::int64_t kNow = 1'700'000'000;

    // The context over the current fakes; made again after a fake is replaced.
    const engine::EngineContext& context() {
        context_.emplace(engine::EngineContext{journal(), source, destination, formats, clock});
        if (!read_ahead)
            context_->read_ahead = nullptr;
        return *context_;
    }
    // The context holds the journal too: kept, the connection of a stopped attempt stayed open
    // beside the journal opened after it.
    void close_journal() override {
        context_.reset();
        JournalTest::close_journal();
    }

    // Fresh fakes, e.g. between the rows of a table.
    void replace_accounts() {
        source = std::make_shared<FakeAccount>(local_id(1));
        destination = std::make_shared<FakeAccount>(local_id(2));
    }

    // The run's report, checked for what every whole run here ends with: no item failed (else
    // the first one is named) and every item verified.
    auto expect_every_item_verified(const std::string& run) {
        auto report = ok(journal().report(run));
        EXPECT_TRUE(report.failures.empty())
            << report.failures.front().source_id << ": " << report.failures.front().reason;
        EXPECT_EQ(report.run.counts.verified, report.run.counts.total);
        return report;
    }

    // "<bytes> in <folder path>" for each folder a message sits in at the destination, sorted:
    // a message in two folders, or copied twice, shows as two lines.
    std::vector<std::string> placed_mail() const {
        std::vector<std::string> lines;
        const auto paths = destination->folders();
        for (const auto& message : destination->messages()) {
            for (const auto& id : message.folders) {
                auto folder = std::ranges::find_if(
                    paths, [&](const auto& f) { return f.remote.remote_id == id; });
                lines.push_back(message.raw + " in " +
                                (folder == paths.end() ? "?" : folder->full_path));
            }
        }
        std::ranges::sort(lines);
        return lines;
    }

    std::shared_ptr<FakeAccount> source = std::make_shared<FakeAccount>(local_id(1));
    std::shared_ptr<FakeAccount> destination = std::make_shared<FakeAccount>(local_id(2));
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNow);
    // The readers the engine verifies with; a test may put the real ones in.
    std::shared_ptr<const verify::ContentFormats> formats = std::make_shared<FakeFormats>();
    // false: messages are read in their own turn only, for tests that script the source's
    // answers to its reads call by call.
    bool read_ahead = true;

  private:
    std::optional<engine::EngineContext> context_;
};

}  // namespace quillmere::migration::testing
