#include <gtest/gtest.h>

#include <filesystem>

#include "quillmere/store/outbound_lock.hpp"
#include "transfers/calendar_transfer_fixture.hpp"

namespace quillmere::core::testing {
namespace {

using S = store::records::EventTransferStep;
using namespace std::chrono_literals;

class CalendarRun : public CalendarTransferFixture {
  protected:
    std::int64_t server_job(std::string_view kind, int items) {
        std::vector<std::int64_t> ids;
        for (int i = 0; i < items; ++i) {
            const auto uid = fmt::format("a{}@example.org", i);
            const auto remote = fmt::format("/src/cal/a{}.ics", i);
            const auto text = ics(uid, fmt::format("Review {}", i));
            ids.push_back(add_event(source_calendar_, uid, text, remote));
            source_fake_->put(remote, text);
        }
        return add_job(kind, source_account_, ids);
    }
    std::string run(std::int64_t job) {
        auto r = runtime_.block_on(ct::run_calendar_transfer(context(), job));
        return r ? "ok"
                 : std::string(quillmere::contracts::ipc::code_name(r.error().code)) + ": " +
                       r.error().message;
    }
    std::string steps(std::int64_t job) {
        std::string out;
        for (const auto& item : plan(job).sources) {
            out += out.empty() ? "" : " ";
            out += std::string(contracts::json::Codec<S>::enumeration.name_of(item.step));
            if (item.error)
                out += "!";
        }
        return out;
    }
};

TEST_F(CalendarRun, JobsAtRestAreLeftAlone) {
    for (const std::string state : {"done", "failed", "paused"}) {
        SCOPED_TRACE(state);
        const auto job = server_job("CopyEvents", 1);
        sql(fmt::format("UPDATE jobs SET state='{}' WHERE id={}", state, job));
        lookups_ = 0;
        EXPECT_EQ(run(job), "ok");
        EXPECT_EQ(job_state(job), state + "|-");
        EXPECT_EQ(lookups_, 0);
        EXPECT_EQ(steps(job), "staged");
    }
    // The store refuses what it cannot run before any provider is looked up.
    const auto empty = add_job("CopyEvents", source_account_, {});
    lookups_ = 0;
    EXPECT_EQ(run(empty), "Protocol: Unsupported calendar transfer");
    EXPECT_EQ(lookups_, 0);
}

TEST_F(CalendarRun, CopiesEveryItemAndSettles) {
    const auto job = server_job("MoveEvents", 3);
    // The second appointment is refused with the server's own words: its item keeps a fixed
    // text, and the others still go.
    destination_fake_->failures["import"].push_back(ProviderError::network("reset"));
    source_fake_->after_export = [this](FakeCalendar&, const std::string& id, int) {
        if (id == "/src/cal/a1.ics" && destination_fake_->failures["save"].empty())
            destination_fake_->failures["import"].push_back(
                ProviderError::protocol("<html>Internal error at node 7</html>"));
    };
    EXPECT_EQ(run(job), "ok");
    EXPECT_EQ(steps(job), "done staged! done");
    EXPECT_EQ(job_state(job), "done|Some appointments were not transferred. Review the details.");
    EXPECT_EQ(plan(job).sources[1].error, "Invalid data or provider response");
    EXPECT_EQ(plan(job).sources[1].attempts, 1U);
    // One network failure: five seconds of waiting (the job is looked at every second), then
    // the same appointment again.
    auto waited = 0ms;
    for (auto w : clock_->waited())
        waited += w;
    EXPECT_EQ(waited, 5000ms);
    EXPECT_EQ(destination_fake_->resources.size(), 2U);
    EXPECT_EQ(source_fake_->resources.size(), 1U);
    EXPECT_EQ(permit_->available(), 1U);
}

TEST_F(CalendarRun, AccountFailuresPauseTheJob) {
    struct Case {
        const char* name;
        std::vector<ProviderError> failures;
        std::string state;
        // The delays before each new try, in seconds of waiting altogether.
        std::vector<std::chrono::milliseconds> waits;
    };
    const std::string paused = "paused|" + std::string(ct::kAccountUnavailable);
    const std::vector<Case> cases = {
        {"sign-in",
         {ProviderError::auth(contracts::provider::AuthKind::SignInRequired)},
         paused,
         {}},
        {"five network failures",
         std::vector<ProviderError>(5, ProviderError::network("down")),
         paused,
         {5000ms, 15000ms, 60000ms, 300000ms}},
        {"throttled with a delay, then through",
         {ProviderError::throttled(42s)},
         "done|-",
         {42000ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        destination_fake_ =
            std::make_shared<FakeCalendar>(AccountKind::CalDav, destination_, "/dest/cal/");
        clock_ = std::make_shared<InstantClock>();
        const auto job = server_job("CopyEvents", 1);
        for (const auto& f : c.failures)
            destination_fake_->failures["import"].push_back(f);
        EXPECT_EQ(run(job), "ok");
        EXPECT_EQ(job_state(job), c.state);
        // The item keeps its step and no error: it is tried again when the job resumes.
        EXPECT_FALSE(plan(job).sources[0].error.has_value());
        auto total = 0ms;
        for (auto w : clock_->waited())
            total += w;
        auto expected = 0ms;
        for (auto w : c.waits)
            expected += w;
        EXPECT_EQ(total, expected);
    }
}

TEST_F(CalendarRun, CancelledJobFinishesConfirmedRemovalsFirst) {
    const auto job = server_job("MoveEvents", 3);
    ASSERT_TRUE(store::event_transfers::record_checkpoint(
        store(), job, 0, S::Staged, S::Imported,
        RemoteRef{lid(destination_), "/dest/cal/x.ics", "e1"}));
    ASSERT_TRUE(store::event_transfers::record_checkpoint(store(), job, 0, S::Imported, S::Verified,
                                                          std::nullopt));
    ASSERT_TRUE(store::event_transfers::record_checkpoint(store(), job, 0, S::Verified,
                                                          S::SourceDeleted, std::nullopt));
    sql(fmt::format("UPDATE jobs SET state='cancelled' WHERE id={}", job));
    EXPECT_EQ(run(job), "ok");
    EXPECT_EQ(steps(job), "done skipped skipped");
    EXPECT_EQ(job_state(job), "cancelled|-");
    EXPECT_EQ(lookups_, 0);
}

TEST_F(CalendarRun, WaitsForADestinationThatNeverConnects) {
    destination_connected_ = false;
    const auto job = server_job("CopyEvents", 1);
    int waits = 0;
    clock_->on_wait = [&] {
        if (++waits == 5)
            sql(fmt::format("UPDATE jobs SET state='paused' WHERE id={}", job));
    };
    EXPECT_EQ(run(job), "ok");
    EXPECT_EQ(waits, 5);
    for (auto w : clock_->waited())
        EXPECT_EQ(w, 1000ms);
    EXPECT_EQ(steps(job), "staged");
    EXPECT_EQ(job_state(job), "paused|-");
    EXPECT_EQ(permit_->available(), 1U);
}

TEST_F(CalendarRun, OneAccountOneLockAndBusyLocksWait) {
    // Local Folders into Local Folders: one lock file only.
    const std::string text = ics("l@example.org", "Dentist");
    const auto id = add_event(local_calendar_, "l@example.org", text);
    const auto second = calendar(local_, "second");
    const auto job = add_job("CopyEvents", local_, {id}, local_, second);
    // While another holder has the account's lock, the runner waits without the permit.
    auto held = store::outbox::lock_outbound(store(), local_);
    ASSERT_TRUE(held.has_value());
    std::optional<store::outbox::OutboundLock> holder(std::move(*held));
    int waits = 0;
    clock_->on_wait = [&] {
        EXPECT_EQ(permit_->available(), 1U);
        if (++waits == 3)
            holder.reset();
    };
    EXPECT_EQ(run(job), "ok");
    EXPECT_EQ(waits, 3);
    for (auto w : clock_->waited())
        EXPECT_EQ(w, 250ms);
    EXPECT_EQ(steps(job), "done");
    std::size_t locks = 0;
    for (const auto& entry : std::filesystem::directory_iterator(store().dir()))
        locks += entry.path().filename().string().starts_with("outbound-");
    EXPECT_EQ(locks, 1U);
}

TEST_F(CalendarRun, ItemTexts) {
    using K = ProviderError::Kind;
    struct Case {
        ct::StepFailure failure;
        std::string text;
    };
    const Case cases[] = {
        {{CoreError::from_provider(ProviderError::protocol("server words")), K::Protocol, {}},
         "Invalid data or provider response"},
        {{CoreError::from_provider(ProviderError::tls("detail")), K::Tls, {}},
         "TLS certificate validation failed"},
        {{CoreError::from_provider(ProviderError::not_found()), K::NotFound, {}}, "Item not found"},
        {{CoreError::protocol("Destination returned the original appointment identity"), {}, {}},
         "Destination returned the original appointment identity"},
        {{CoreError::make(ErrorCode::Network, "Network unavailable: x", true), {}, {}},
         std::string(ct::kAccountUnavailable)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ct::item_error_text(c.failure), c.text);
}

}  // namespace
}  // namespace quillmere::core::testing
