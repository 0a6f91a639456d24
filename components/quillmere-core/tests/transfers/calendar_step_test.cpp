#include <gtest/gtest.h>

#include "transfers/calendar_transfer_fixture.hpp"

namespace quillmere::core::testing {
namespace {

using S = store::records::EventTransferStep;

const std::string kConference = "CONFERENCE;VALUE=URI:https://meet.example.org/abc\r\n";

std::string without(std::string text, std::string_view line) {
    const auto at = text.find(line);
    if (at != std::string::npos)
        text.erase(at, line.size());
    return text;
}

std::string with_stamp(std::string text, int n) {
    const auto at = text.find("DTSTAMP:");
    text.replace(at, 24, fmt::format("DTSTAMP:202406{:02}T080000Z", n % 28 + 1));
    return text;
}

class CalendarStep : public CalendarTransferFixture {
  public:
    // A job of one appointment of the source account, held by the fake source as well.
    std::int64_t server_job(std::string_view kind, const std::string& text) {
        const auto id = add_event(source_calendar_, "a@example.org", text, "/src/cal/a.ics");
        source_fake_->put("/src/cal/a.ics", text);
        return add_job(kind, source_account_, {id});
    }
    std::size_t local_copies() {
        return static_cast<std::size_t>(number(fmt::format(
            "SELECT count(*) FROM events WHERE calendar_id={}", destination_calendar_)));
    }
};

TEST_F(CalendarStep, Scenarios) {
    const std::string plain = ics("a@example.org", "Review");
    const std::string meeting = ics("a@example.org", "Review", kConference);
    const std::string lost =
        "Protocol: The destination did not preserve all appointment details. The original was "
        "retained; review the destination copy before retrying.";
    struct Case {
        const char* name;
        std::string kind;
        std::string text;
        std::function<void(CalendarStep&)> script;
        std::string outcome;
        S step;
        // Resources at the destination and at the source afterwards.
        std::size_t destination;
        std::size_t source;
        // Calls of the fakes, in order.
        std::string destination_calls;
        std::string source_calls;
    };
    auto exchange = [](CalendarStep& t) {
        t.destination_fake_ =
            std::make_shared<FakeCalendar>(AccountKind::ExchangeEws, t.destination_, "/dest/cal/");
        t.destination_fake_->on_import = [](std::string text) {
            return without(text, kConference);
        };
    };
    const std::vector<Case> cases = {
        {"faithful copy", "CopyEvents", plain, nullptr, "ok", S::Done, 1, 1, "import export",
         "export"},
        {"faithful move", "MoveEvents", plain, nullptr, "ok", S::Done, 1, 0, "import export",
         "export export delete"},
        {"source already gone before the removal", "MoveEvents", plain,
         [](CalendarStep& t) {
             t.source_fake_->after_export = [](FakeCalendar& f, const std::string& id, int n) {
                 if (n == 1)
                     f.resources.erase(id);
             };
         },
         "ok", S::Done, 1, 0, "import export", "export export"},
        {"source edited before the copy", "MoveEvents", plain,
         [](CalendarStep& t) {
             t.source_fake_->put("/src/cal/a.ics", ics("a@example.org", "Review (new time)"));
         },
         "Protocol: The source appointment changed. Cancel this job and move the updated "
         "appointment.",
         S::Staged, 0, 1, "", "export"},
        {"source edited after the copy of a move", "MoveEvents", plain,
         [](CalendarStep& t) {
             t.source_fake_->after_export = [](FakeCalendar& f, const std::string& id, int n) {
                 if (n == 1)
                     f.resources[id].text = ics("a@example.org", "Review (moved)");
             };
         },
         "Protocol: The source appointment changed after copying. Both appointments were "
         "retained.",
         S::Verified, 1, 1, "import export", "export export"},
        {"source edited after the copy of a copy", "CopyEvents", plain,
         [](CalendarStep& t) {
             t.source_fake_->after_export = [](FakeCalendar& f, const std::string& id, int n) {
                 if (n == 1)
                     f.resources[id].text = ics("a@example.org", "Review (moved)");
             };
         },
         "ok", S::Done, 1, 1, "import export", "export"},
        {"source serialised afresh on every export", "MoveEvents", plain,
         [](CalendarStep& t) {
             t.source_fake_->on_export = [n = 0](std::string text) mutable {
                 return with_stamp(std::move(text), ++n);
             };
         },
         "ok", S::Done, 1, 0, "import export", "export export delete"},
        {"destination answers the source's identity", "CopyEvents", plain,
         [](CalendarStep& t) {
             t.destination_fake_->import_answer =
                 RemoteRef{lid(t.source_account_), "/src/cal/a.ics", std::nullopt};
         },
         "Protocol: Destination returned the original appointment identity", S::Staged, 0, 1,
         "import", "export"},
        {"the same id in another account", "CopyEvents", plain,
         [](CalendarStep& t) {
             t.destination_fake_->put("/src/cal/a.ics", ics("a@example.org", "Review"));
             t.destination_fake_->import_answer =
                 RemoteRef{lid(t.destination_), "/src/cal/a.ics", "e1"};
         },
         "ok", S::Done, 1, 1, "import export", "export"},
        {"Exchange repair of meeting lines", "MoveEvents", meeting, exchange, "ok", S::Done, 1, 0,
         "import export save export", "export export delete"},
        {"Exchange repair lost again", "MoveEvents", meeting,
         [&](CalendarStep& t) {
             exchange(t);
             t.destination_fake_->on_save = [](std::string text) {
                 return without(text, kConference);
             };
         },
         lost, S::Imported, 1, 1, "import export save export", "export"},
        {"Exchange receipt without revision", "MoveEvents", meeting,
         [&](CalendarStep& t) {
             exchange(t);
             t.destination_fake_->without_revisions = true;
         },
         lost, S::Imported, 1, 1, "import export", "export"},
        {"meeting lines lost elsewhere", "MoveEvents", meeting,
         [](CalendarStep& t) {
             t.destination_fake_->on_import = [](std::string text) {
                 return without(text, kConference);
             };
         },
         lost, S::Imported, 1, 1, "import export", "export"},
        {"Exchange losing something else", "MoveEvents", meeting,
         [](CalendarStep& t) {
             t.destination_fake_ = std::make_shared<FakeCalendar>(AccountKind::ExchangeEws,
                                                                  t.destination_, "/dest/cal/");
             t.destination_fake_->on_import = [](std::string text) {
                 return without(text, "SUMMARY:Review\r\n");
             };
         },
         lost, S::Imported, 1, 1, "import export", "export"},
        {"destination refuses with its own words", "CopyEvents", plain,
         [](CalendarStep& t) {
             t.destination_fake_->failures["import"].push_back(
                 ProviderError::protocol("HTTP 500 <html>stack trace</html>"));
         },
         "Protocol: Invalid data or provider response: HTTP 500 <html>stack trace</html>",
         S::Staged, 0, 1, "import", "export"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        source_fake_ =
            std::make_shared<FakeCalendar>(AccountKind::CalDav, source_account_, "/src/cal/");
        destination_fake_ =
            std::make_shared<FakeCalendar>(AccountKind::CalDav, destination_, "/dest/cal/");
        sql("DELETE FROM events WHERE calendar_id IN (SELECT id FROM calendars WHERE account_id<>" +
            std::to_string(local_) + ")");
        const auto job = server_job(c.kind, c.text);
        if (c.script)
            c.script(*this);
        EXPECT_EQ(outcome(step(job, 0, source_fake_)), c.outcome);
        const auto item = plan(job).sources[0];
        EXPECT_EQ(item.step, c.step);
        EXPECT_EQ(destination_fake_->resources.size(), c.destination);
        EXPECT_EQ(source_fake_->resources.size(), c.source);
        auto joined = [](const std::vector<std::string>& calls) {
            std::string out;
            for (const auto& call : calls)
                out += (out.empty() ? "" : " ") + call;
            return out;
        };
        EXPECT_EQ(joined(destination_fake_->calls), c.destination_calls);
        EXPECT_EQ(joined(source_fake_->calls), c.source_calls);
        // A copy that went through verification is recorded as a local event.
        EXPECT_EQ(local_copies(), item.step == S::Verified || item.step == S::Done ? 1U : 0U);
    }
}

TEST_F(CalendarStep, MoveFromLocalFolders) {
    const std::string text = ics("local@example.org", "Dentist");
    const auto id = add_event(local_calendar_, "local@example.org", text);
    const auto job = add_job("MoveEvents", local_, {id});
    EXPECT_EQ(outcome(step(job, 0, local_provider())), "ok");
    EXPECT_EQ(plan(job).sources[0].step, S::Done);
    // No server holds a Local Folders appointment: the done checkpoint removes the row.
    EXPECT_EQ(number(fmt::format("SELECT count(*) FROM events WHERE id={}", id)), 0);
    EXPECT_EQ(destination_fake_->count("import"), 1U);
    EXPECT_EQ(number("SELECT count(*) FROM blobs WHERE refcount<0"), 0);
}

TEST_F(CalendarStep, StoredSourceEditedAfterStaging) {
    const std::string text = ics("a@example.org", "Review");
    const auto id = add_event(source_calendar_, "a@example.org", text, "/src/cal/a.ics");
    source_fake_->put("/src/cal/a.ics", text);
    const auto job = add_job("CopyEvents", source_account_, {id});
    sql(fmt::format("UPDATE events SET remote_rev='later' WHERE id={}", id));
    EXPECT_EQ(outcome(step(job, 0, source_fake_)),
              "Conflict: Source appointment changed during transfer");
    EXPECT_EQ(destination_fake_->calls.size(), 0U);
}

TEST_F(CalendarStep, PausedRightAfterTheImport) {
    const std::string text = ics("a@example.org", "Review");
    const auto id = add_event(source_calendar_, "a@example.org", text, "/src/cal/a.ics");
    source_fake_->put("/src/cal/a.ics", text);
    const auto job = add_job("CopyEvents", source_account_, {id});
    destination_fake_->on_import = [this, job](std::string t) {
        sql(fmt::format("UPDATE jobs SET state='paused' WHERE id={}", job));
        return t;
    };
    EXPECT_EQ(outcome(step(job, 0, source_fake_)), "ok");
    EXPECT_EQ(plan(job).sources[0].step, S::Imported);
    EXPECT_EQ(destination_fake_->count("export"), 0U);
}

// Stopped after each write in turn (a provider's or the store's) and run again from the
// stored plan: one copy in the end, the source removed once, nothing left pinned.
TEST_F(CalendarStep, KilledAfterEveryWriteAndResumed) {
    for (const std::string kind : {"CopyEvents", "MoveEvents"}) {
        for (int at = 1;; ++at) {
            SCOPED_TRACE(fmt::format("{} killed at write {}", kind, at));
            source_fake_ =
                std::make_shared<FakeCalendar>(AccountKind::CalDav, source_account_, "/src/cal/");
            destination_fake_ =
                std::make_shared<FakeCalendar>(AccountKind::CalDav, destination_, "/dest/cal/");
            const std::string text = ics("a@example.org", "Review");
            const std::string remote = fmt::format("/src/cal/{}-{}.ics", kind, at);
            const auto id = add_event(source_calendar_, "a@example.org", text, remote);
            source_fake_->put(remote, text);
            const auto job = add_job(kind, source_account_, {id});
            auto probe = std::make_shared<KillProbe>(at);
            bool killed = false;
            try {
                (void)step(job, 0, source_fake_, probe);
            } catch (const Killed&) {
                killed = true;
            }
            for (int resumed = 0; plan(job).sources[0].step != S::Done && resumed < 3; ++resumed) {
                auto r = step(job, 0, source_fake_);
                ASSERT_TRUE(r) << outcome(r);
                // An item left at source_deleted is the runner's to finish.
                if (plan(job).sources[0].step == S::SourceDeleted) {
                    ASSERT_TRUE(store::event_transfers::record_checkpoint(
                        store(), job, 0, S::SourceDeleted, S::Done, std::nullopt));
                }
            }
            EXPECT_EQ(plan(job).sources[0].step, S::Done);
            EXPECT_EQ(destination_fake_->resources.size(), 1U);
            EXPECT_EQ(source_fake_->resources.size(), kind == "MoveEvents" ? 0U : 1U);
            EXPECT_EQ(number(fmt::format(
                          "SELECT count(*) FROM job_items WHERE job_id={} AND fingerprint IS NOT "
                          "NULL",
                          job)),
                      0);
            sql(fmt::format("DELETE FROM events WHERE calendar_id={}", destination_calendar_));
            if (!killed)
                break;
        }
    }
}

}  // namespace
}  // namespace quillmere::core::testing
