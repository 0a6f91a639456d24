// Whole runs of the engine on a real journal file between two fake accounts: a source with
// mail in two nested folders (one message in both), a calendar, an address book and a task
// list, and a destination with an Inbox and one collection of each other kind.
#pragma once

#include <algorithm>
#include <array>
#include <future>
#include <string>
#include <vector>

#include "engine_step_fixture.hpp"
#include "quillmere/migration/engine/run.hpp"
#include "quillmere/migration/testing/crash_point.hpp"

namespace quillmere::migration::testing {

using contracts::provider::ProviderError;

inline std::string run_event_text(const std::string& uid, const std::string& summary) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:" + uid +
           "\r\nSUMMARY:" + summary +
           "\r\nDTSTART:20240101T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

inline std::string run_card_text(const std::string& uid, const std::string& name) {
    return "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:" + uid + "\r\nFN:" + name + "\r\nEND:VCARD\r\n";
}

inline std::string run_task_text(const std::string& uid, const std::string& summary) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:" + uid +
           "\r\nSUMMARY:" + summary + "\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
}

inline std::string message_text(const std::string& subject) {
    return "From: ann@example.test\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
           "@example.test>\r\n\r\nBody of " + subject + "\r\n";
}

class RunFixture : public EngineStepTest {
  protected:
    using Outcome = std::expected<void, JournalError>;

    // Nine items: three messages, two events, two contacts, two tasks.
    static constexpr std::uint64_t kItems = 9;

    void SetUp() override {
        EngineStepTest::SetUp();
        arrange();
    }

    // An empty journal file, a clock at kNow and the accounts described at the top, for each
    // row of a table.
    void reset() {
        close_journal();
        new_profile();
        open();
        clock = std::make_shared<ManualClock>(kNow);
        arrange();
    }

    // The run stops as if killed after `after` journal or account writes (none: it only counts
    // them, in crash_).
    void crash_at(std::optional<std::uint64_t> after) {
        crash_ = CrashPoint::install(journal(), after);
        source->set_crash_point(crash_);
        destination->set_crash_point(crash_);
    }
    // A new process after the stop: the journal opened again, the accounts as the stop left them.
    void revive() {
        journal::set_probe(journal(), nullptr);
        source->set_crash_point(nullptr);
        destination->set_crash_point(nullptr);
        reopen();
    }

    // Fills fresh fakes with the accounts described at the top.
    void arrange() {
        replace_accounts();
        source->add_folder("inbox", "Inbox", std::nullopt, contracts::model::FolderRole::Inbox);
        source->add_folder("work", "Work", std::string("inbox"));
        contracts::model::MessageMeta seen;
        seen.received_at = contracts::model::Timestamp(std::chrono::seconds(1'600'000'000));
        seen.flags.seen = true;
        seen.keywords = {"$label1"};
        source->add_message({"inbox"}, message_text("one"), seen);
        source->add_message({"inbox", "work"}, message_text("two"));
        source->add_message({"work"}, message_text("three"), seen);
        source->add_calendar("cal", "Calendar");
        source->add_event("cal", "ev-1", run_event_text("ev-1", "Standup"));
        source->add_event("cal", "ev-2", run_event_text("ev-2", "Review"));
        source->add_address_book("book", "Contacts");
        source->add_contact("book", "ct-1", run_card_text("ct-1", "Ann"));
        source->add_contact("book", "ct-2", run_card_text("ct-2", "Bob"));
        source->add_task_list("todo", "Tasks");
        source->add_task("todo", run_task_text("tk-1", "Write"));
        source->add_task("todo", run_task_text("tk-2", "Send"));

        destination->add_folder("d-inbox", "Inbox", std::nullopt,
                                contracts::model::FolderRole::Inbox);
        destination->add_calendar("d-cal", "Calendar");
        destination->add_address_book("d-book", "Contacts");
        destination->add_task_list("d-todo", "Tasks");
    }

    model::Plan full_plan() const {
        using model::DataKind;
        return plan({collection(DataKind::Mail, "inbox", "Inbox", std::nullopt),
                     collection(DataKind::Mail, "work", "Work", std::nullopt),
                     collection(DataKind::Calendar, "cal", "Calendar", ref(2, "d-cal")),
                     collection(DataKind::Contacts, "book", "Contacts", ref(2, "d-book")),
                     collection(DataKind::Tasks, "todo", "Tasks", ref(2, "d-todo"))});
    }

    std::string start() { return create(full_plan()); }

    Outcome run_engine(const std::string& run) { return await(engine::run(context(), run)); }

    // What a run cost so far: messages read (the header reads among them), listings asked,
    // imports sent, and the header reads alone.
    std::array<std::size_t, 4> run_cost() const {
        const auto headers = source->call_count("fetch_headers");
        return {source->call_count("fetch_raw") + source->call_count("fetch_flags") +
                    source->call_count("fetch_flags_and_headers") + headers,
                source->call_count("migration_inventory"),
                destination->call_count("import_message"), headers};
    }
    // The folders of the messages whose import a stop left in doubt.
    std::size_t mail_in_doubt() const {
        return static_cast<std::size_t>(
            number("SELECT count(*) FROM memberships m JOIN items i ON i.run=m.run AND "
                   "i.key=m.item WHERE i.kind='mail' AND i.in_flight=1 AND i.target IS NULL"));
    }
    // A stopped attempt and its resumption together, against `whole`, what the uninterrupted run
    // cost: what the stopped one did is done again at most once. The rounds' progress is the
    // attempt's own, so a resumed attempt reads them again. A message whose import the stop left
    // in doubt may cost one header read more in each of its folders (`in_doubt`, mail_in_doubt):
    // once the look finds no copy, its folders are asked whether they still hold it before it
    // goes up again.
    void expect_resumed_cost_within(const std::array<std::size_t, 4>& whole,
                                    std::size_t in_doubt = 0) const {
        const auto resumed = run_cost();
        EXPECT_LE(resumed[0] - std::min(resumed[3], in_doubt), 2 * whole[0]) << "messages read";
        EXPECT_LE(resumed[2], 2 * whole[2]) << "imports sent";
        EXPECT_LE(resumed[1], 3 * whole[1]) << "listings asked";
    }

    // The state under its stored name, which a failed check prints.
    std::string state_of(const std::string& run) {
        return std::string(journal::state_name(ok(journal().run_state(run)).state));
    }
    model::RunView view_of(const std::string& run) { return ok(journal().run_view(run)); }

    // What the destination holds, independent of its remote ids, sorted: a duplicate shows as
    // a second equal line.
    std::vector<std::string> destination_content() const {
        std::vector<std::string> lines;
        auto paths = destination->folders();
        for (const auto& message : destination->messages()) {
            std::vector<std::string> in;
            for (const auto& id : message.folders) {
                auto folder = std::find_if(paths.begin(), paths.end(),
                                           [&](const auto& f) { return f.remote.remote_id == id; });
                in.push_back(folder == paths.end() ? "?" : folder->full_path);
            }
            std::sort(in.begin(), in.end());
            std::string line =
                "mail " + message.raw + " seen=" + std::to_string(message.meta.flags.seen) + " in";
            for (const auto& path : in)
                line += " " + path;
            for (const auto& keyword : message.meta.keywords)
                line += " #" + keyword;
            lines.push_back(std::move(line));
        }
        for (const char* collection : {"d-cal", "d-book", "d-todo"}) {
            for (const auto& item : destination->items_in(collection)) {
                lines.push_back(std::string(collection) + " " + item.uid + " " + item.text);
            }
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    // The names of the folders the destination holds the copy of `subject` in, then its keywords
    // as "#keyword", in the destination's own order.
    std::vector<std::string> placement_of(const std::string& subject) const {
        std::vector<std::string> held;
        const auto folders = destination->folders();
        for (const auto& message : destination->messages()) {
            if (message.raw != message_text(subject))
                continue;
            for (const auto& folder : message.folders) {
                auto f = std::ranges::find_if(
                    folders, [&](const auto& known) { return known.remote.remote_id == folder; });
                held.push_back(f == folders.end() ? "?" : f->name);
            }
            for (const auto& keyword : message.meta.keywords)
                held.push_back("#" + keyword);
        }
        return held;
    }

    // The content a complete run leaves at the destination.
    static std::vector<std::string> expected_content() {
        std::vector<std::string> lines = {
            "mail " + message_text("one") + " seen=1 in Inbox #$label1",
            "mail " + message_text("two") + " seen=0 in Inbox Inbox/Work",
            "mail " + message_text("three") + " seen=1 in Inbox/Work #$label1",
            "d-cal ev-1 " + run_event_text("ev-1", "Standup"),
            "d-cal ev-2 " + run_event_text("ev-2", "Review"),
            "d-book ct-1 " + run_card_text("ct-1", "Ann"),
            "d-book ct-2 " + run_card_text("ct-2", "Bob"),
            "d-todo tk-1 " + run_task_text("tk-1", "Write"),
            "d-todo tk-2 " + run_task_text("tk-2", "Send"),
        };
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    // Runs the engine until the run is no longer running or waiting (a loop that ends on a
    // suspension such as auth_required is not run again), at most `attempts` times.
    std::string run_to_rest(const std::string& run, int attempts = 3) {
        for (int i = 0; i < attempts; ++i) {
            auto outcome = run_engine(run);
            EXPECT_TRUE(outcome.has_value()) << outcome.error().fmt();
            auto state = state_of(run);
            if (state != "running" && state != "waiting")
                return state;
        }
        return state_of(run);
    }

    std::shared_ptr<CrashPoint> crash_;
};

}  // namespace quillmere::migration::testing
