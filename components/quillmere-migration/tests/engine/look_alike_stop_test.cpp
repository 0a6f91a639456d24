// Look-alikes (one Message-ID, arrival second and size, other bytes) beside a message that the
// source moves under a new id while the run is stopped, into a destination that keeps every
// import it is sent: only the journal can tell the moved message from its look-alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/migration/testing/crash_point.hpp"
#include "run_fixture.hpp"

namespace quillmere::migration::testing {
namespace {

// "one" with other bytes of the same size.
std::string look_alike_of_one() {
    std::string raw = message_text("one");
    raw.replace(raw.find("Body of one"), 11, "Body of One");
    return raw;
}

class LookAlikeStopTest : public RunFixture {
  protected:
    // The message with these bytes at the source.
    std::optional<quillmere::testing::StoredMessage> held(const std::string& raw) const {
        for (auto& message : source->messages())
            if (message.raw == raw)
                return message;
        ADD_FAILURE() << "not at the source";
        return std::nullopt;
    }
    // The message with these bytes leaves its folders and comes into `into` under a new id.
    void move(const std::string& raw, const std::string& into) {
        if (auto message = held(raw)) {
            source->remove_message(message->id);
            source->add_message({into}, raw, message->meta);
        }
    }
    // A look-alike of "one" arrives in `folder`.
    void add_look_alike(const std::string& folder) {
        if (auto one = held(message_text("one")))
            source->add_message({folder}, look_alike_of_one(), one->meta);
    }
    // What the source holds as placed_mail shows the destination.
    std::vector<std::string> held_lines() const {
        std::vector<std::string> lines;
        for (const auto& message : source->messages())
            for (const auto& folder : message.folders)
                lines.push_back(message.raw + " in " +
                                (folder == "inbox" ? "Inbox" : "Inbox/Work"));
        std::ranges::sort(lines);
        return lines;
    }
};

// The run stops after any of its writes and the source changes meanwhile; resumed, the run
// copies every message the source holds once, where it holds it: the old id of a moved message
// whose bytes the journal kept is taken for its new one, wherever that was listed, and a
// look-alike is never taken for it.
TEST_F(LookAlikeStopTest, MessageMovedDuringAStopIsToldFromItsLookAlikes) {
    struct Case {
        const char* name;
        bool listed_twin;  // a look-alike of "one" in Inbox from the start
        std::function<void()> meanwhile;
        bool read_whole = false;  // else read by changes, with what left
    };
    const std::string one = message_text("one");
    const auto away_and_back = [this, one] {
        move(one, "work");
        move(one, "inbox");
    };
    const std::vector<Case> cases = {
        // Its new id is listed in the folder its old one was listed in.
        {"moved away and back", false, away_and_back},
        {"moved away and back, read whole", false, away_and_back, true},
        {"moved away and back beside a look-alike", true, away_and_back},
        {"moved away and back as a look-alike arrives", false,
         [this, one] {
             move(one, "work");
             add_look_alike("inbox");
             move(one, "inbox");
         }},
        {"moved into a folder as a look-alike arrives there", false,
         [this, one] {
             add_look_alike("work");
             move(one, "work");
         }},
        {"a look-alike arrives beside it", false, [this] { add_look_alike("inbox"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto mail_run = [&] {
            destination->set_recognises_copies(false);
            source->set_lists_changes(!c.read_whole);
            source->set_lists_departures(!c.read_whole);
            source->set_lists_identities(true);
            if (c.listed_twin)
                add_look_alike("inbox");
            return create(plan({collection(model::DataKind::Mail, "inbox", "Inbox", std::nullopt),
                                collection(model::DataKind::Mail, "work", "Work", std::nullopt)}));
        };
        reset();
        auto reference = mail_run();
        crash_at(std::nullopt);
        ASSERT_EQ(run_to_rest(reference), "completed");
        const auto writes = crash_->events();
        for (std::uint64_t n = 0; n < writes; ++n) {
            SCOPED_TRACE("stopped after write " + std::to_string(n));
            reset();
            auto run = mail_run();
            crash_at(n);
            EXPECT_FALSE(run_engine(run).has_value());
            if (number("SELECT count(*) FROM runs WHERE state='completed'") > 0)
                continue;
            // Whether the journal kept the bytes "one" was read with, or its copy: a row whose
            // message the source no longer has under its id, never read, cannot be told from a
            // look-alike that arrived as it was deleted, and is named not found.
            const auto old_id = held(one)->id;
            const bool read = number(
                                  "SELECT count(*) FROM items WHERE digest IS NOT NULL AND "
                                  "instr(source,'\"" +
                                  old_id + "\"')>0") > 0;
            c.meanwhile();
            revive();
            const auto rested = run_to_rest(run);
            const auto report = ok(journal().report(run));
            EXPECT_EQ(rested, report.failures.empty() ? "completed" : "completed_with_errors");
            EXPECT_EQ(placed_mail(), held_lines());
            EXPECT_EQ(report.run.counts.verified, source->messages().size());
            for (const auto& failure : report.failures) {
                EXPECT_FALSE(read) << failure.source_id << ": " << failure.reason;
                EXPECT_EQ(failure.source_id, old_id);
            }
            EXPECT_EQ(report.run.counts.total, report.run.counts.verified + report.failures.size());
            if (HasFailure())
                return;  // one stop point's trace is enough
        }
    }
}

}  // namespace
}  // namespace quillmere::migration::testing
