// Google tasks: task resources to and from VTODO, the task list and task listings and the task
// writes against the scripted Tasks service.

#include "quillmere/gmail/tasks.hpp"

#include <gtest/gtest.h>

#include <map>

#include "gmail_test_support.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/ical/task.hpp"

namespace quillmere::gmail::testing {
namespace {

using tasks::vtodo_to_task;

Json task_json(std::string_view text) {
    return contracts::json::parse_value(text).value();
}

std::string fallback_uid(std::string_view list, std::string_view id) {
    return contracts::support::hex_encode_digest(
               contracts::support::sha256(lib::format_resource_reference(list, id))) +
           "@google-tasks";
}

// The lines between BEGIN:VTODO and END:VTODO.
std::vector<std::string> todo_lines(const std::string& text) {
    std::vector<std::string> lines;
    bool inside = false;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find("\r\n", start);
        const std::string line = text.substr(start, end - start);
        start = end + 2;
        if (line == "END:VTODO")
            break;
        if (inside)
            lines.push_back(line);
        if (line == "BEGIN:VTODO")
            inside = true;
    }
    return lines;
}

std::string vtodo(std::string_view body) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//T//EN\r\nBEGIN:VTODO\r\nUID:u1\r\n" +
           std::string(body) + "END:VTODO\r\nEND:VCALENDAR\r\n";
}

class TasksTest : public GmailTest {
  protected:
    RemoteRef list(std::string id = "L1") { return RemoteRef{account(), id, std::nullopt}; }
    RemoteRef task(std::string list_id, std::string id, std::optional<std::string> rev = {}) {
        return RemoteRef{account(), lib::format_resource_reference(list_id, id), std::move(rev)};
    }
    std::vector<Json> requests(std::string_view method, std::string_view prefix) {
        std::vector<Json> out;
        for (const Json& r : log()) {
            if (r["method"] == method && r["target"].get<std::string>().starts_with(prefix))
                out.push_back(r);
        }
        return out;
    }
};

TEST_F(TasksTest, TaskToVtodoLineByLine) {
    auto p = provider();
    const std::string fallback = fallback_uid("L1", "t1");
    struct Row {
        const char* name;
        std::string task;
        std::vector<std::string> lines;
    };
    const std::vector<Row> rows = {
        {"open task without a record",
         R"({"id": "t1", "title": "Buy milk", "status": "needsAction"})",
         {"UID:" + fallback, "DTSTAMP:19700101T000000Z", "SUMMARY:Buy milk", "STATUS:NEEDS-ACTION",
          "PERCENT-COMPLETE:0"}},
        {"completed at an offset is written in UTC",
         R"({"id": "t1", "status": "completed", "completed": "2024-05-01T10:00:00.250+02:00"})",
         {"UID:" + fallback, "DTSTAMP:19700101T000000Z", "STATUS:COMPLETED", "PERCENT-COMPLETE:100",
          "COMPLETED:20240501T080000Z"}},
        {"a completion time of an open task",
         R"({"id": "t1", "status": "needsAction", "completed": "2024-05-01T10:00:00Z"})",
         {"UID:" + fallback, "DTSTAMP:19700101T000000Z", "STATUS:NEEDS-ACTION",
          "PERCENT-COMPLETE:0", "COMPLETED:20240501T100000Z"}},
        {"due at midnight UTC",
         R"({"id": "t1", "due": "2024-05-01T00:00:00.000Z"})",
         {"UID:" + fallback, "DTSTAMP:19700101T000000Z", "STATUS:NEEDS-ACTION",
          "PERCENT-COMPLETE:0", "DUE;VALUE=DATE:20240501"}},
        {"due as written, not the UTC date",
         R"({"id": "t1", "due": "2024-05-01T23:30:00-05:00"})",
         {"UID:" + fallback, "DTSTAMP:19700101T000000Z", "STATUS:NEEDS-ACTION",
          "PERCENT-COMPLETE:0", "DUE;VALUE=DATE:20240501"}},
        {"due and completed of other types",
         R"({"id": "t1", "due": null, "completed": 5})",
         {"UID:" + fallback, "DTSTAMP:19700101T000000Z", "STATUS:NEEDS-ACTION",
          "PERCENT-COMPLETE:0"}},
        {"only the exact status completed",
         R"({"id": "t1", "status": "Completed", "title": 4, "notes": ["x"]})",
         {"UID:" + fallback, "DTSTAMP:19700101T000000Z", "STATUS:NEEDS-ACTION",
          "PERCENT-COMPLETE:0"}},
        {"escaping; the stamp of the last change",
         R"({"id": "t1", "title": "a,b;c\\d\r\ne", "notes": "one\ntwo, three",
             "updated": "2024-05-02T09:30:00.123+02:00"})",
         {"UID:" + fallback, "DTSTAMP:20240502T073000Z", "SUMMARY:a\\,b\\;c\\\\d\\ne",
          "DESCRIPTION:one\\ntwo\\, three", "STATUS:NEEDS-ACTION", "PERCENT-COMPLETE:0"}},
    };
    for (const Row& row : rows) {
        auto text = run(tasks::task_to_vtodo(*p, "L1", task_json(row.task)));
        ASSERT_TRUE(text) << row.name << ": " << text.error().message();
        EXPECT_EQ(todo_lines(*text), row.lines) << row.name;
        EXPECT_TRUE(text->starts_with(
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillmere//Google//EN\r\nBEGIN:VTODO\r\n"))
            << row.name;
        EXPECT_TRUE(text->ends_with("END:VTODO\r\nEND:VCALENDAR\r\n")) << row.name;
    }

    const std::string key = "task-canonical:" + lib::format_resource_reference("L1", "t1");
    run(state_->store(key, Json{{"uid", "kept@example.test"}})).value();
    EXPECT_EQ(
        todo_lines(run(tasks::task_to_vtodo(*p, "L1", task_json(R"({"id": "t1"})"))).value())[0],
        "UID:kept@example.test");
    run(state_->store(key, Json{{"uid", 5}})).value();
    EXPECT_EQ(
        todo_lines(run(tasks::task_to_vtodo(*p, "L1", task_json(R"({"id": "t1"})"))).value())[0],
        "UID:" + fallback);

    struct Refusal {
        std::string task;
        ProviderError error;
    };
    const auto incomplete = ProviderError::protocol(lib::kIncompleteResponse);
    const std::vector<Refusal> refusals = {
        {"[]", incomplete},
        {R"({"title": "x"})", incomplete},
        {R"({"id": ""})", incomplete},
        {R"({"id": 5})", incomplete},
        {R"({"id": "t2", "due": "2024-05-01"})", ProviderError::protocol(tasks::kInvalidDate)},
        {R"({"id": "t2", "due": "soon"})", ProviderError::protocol(tasks::kInvalidDate)},
        {R"({"id": "t2", "completed": "2024-05-01"})",
         ProviderError::protocol(tasks::kInvalidCompletion)},
    };
    for (const Refusal& row : refusals) {
        auto text = run(tasks::task_to_vtodo(*p, "L1", task_json(row.task)));
        ASSERT_FALSE(text) << row.task;
        EXPECT_EQ(text.error(), row.error) << row.task;
    }
    state_->fail_with(ProviderError::protocol("store down"));
    EXPECT_EQ(run(tasks::task_to_vtodo(*p, "L1", task_json(R"({"id": "t1"})"))).error(),
              ProviderError::protocol("store down"));
}

TEST(GoogleVtodoToTask, AcceptedTasks) {
    struct Row {
        const char* name;
        std::string body;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"summary only", "SUMMARY:Buy milk\r\nSTATUS:NEEDS-ACTION\r\n",
         R"({"completed": null, "due": null, "notes": "", "status": "needsAction",
             "title": "Buy milk"})"},
        {"date with VALUE=DATE", "DUE;VALUE=DATE:20240501\r\n",
         R"({"completed": null, "due": "2024-05-01T00:00:00.000Z", "notes": "",
             "status": "needsAction", "title": ""})"},
        {"eight digits without VALUE", "DUE:20240501\r\n",
         R"({"completed": null, "due": "2024-05-01T00:00:00.000Z", "notes": "",
             "status": "needsAction", "title": ""})"},
        {"completed with 50 percent",
         "STATUS:COMPLETED\r\nPERCENT-COMPLETE:50\r\nCOMPLETED:20240501T080000Z\r\n",
         R"({"completed": "2024-05-01T08:00:00+00:00", "due": null, "notes": "",
             "status": "completed", "title": ""})"},
        {"priority 0 and the accepted bookkeeping lines",
         "PRIORITY:0\r\nDTSTAMP:20240101T000000Z\r\nSEQUENCE:2\r\nCREATED:20240101T000000Z\r\n"
         "LAST-MODIFIED:20240101T000000Z\r\nDESCRIPTION:a\\, b\\nc\r\n",
         R"({"completed": null, "due": null, "notes": "a, b\nc", "status": "needsAction",
             "title": ""})"},
        // The letters of a rule or an alarm inside a text are only text.
        {"RRULE: and BEGIN:VALARM inside values",
         "SUMMARY:Set RRULE:FREQ=DAILY\r\nDESCRIPTION:see BEGIN:VALARM\r\n",
         R"({"completed": null, "due": null, "notes": "see BEGIN:VALARM", "status": "needsAction",
             "title": "Set RRULE:FREQ=DAILY"})"},
    };
    for (const Row& row : rows) {
        auto body = vtodo_to_task(vtodo(row.body));
        ASSERT_TRUE(body) << row.name << ": " << body.error().message();
        EXPECT_EQ(contracts::json::to_text(*body),
                  contracts::json::to_text(task_json(row.expected)))
            << row.name;
    }
}

TEST(GoogleVtodoToTask, RefusedTasks) {
    const auto simple = ProviderError::unsupported(tasks::kOnlySimpleTasks);
    const auto unsafe = ProviderError::unsupported(tasks::kUnsafeProperty);
    const std::vector<std::pair<std::string, ProviderError>> rows = {
        {vtodo("DTSTART:20240501T080000Z\r\n"), simple},
        {vtodo("PRIORITY:1\r\n"), simple},
        {vtodo("STATUS:IN-PROCESS\r\n"), simple},
        {vtodo("STATUS:CANCELLED\r\n"), simple},
        {vtodo("STATUS:NEEDS-ACTION\r\nPERCENT-COMPLETE:50\r\n"), simple},
        {vtodo("RRULE:FREQ=DAILY\r\n"), simple},
        {vtodo("RRULE;X-A=1:FREQ=DAILY\r\n"), simple},
        {vtodo("RR\r\n ULE:FREQ=DAILY\r\n"), simple},
        {vtodo("BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n"), simple},
        {vtodo("X-APP:1\r\n"), unsafe},
        {vtodo("LOCATION:Home\r\n"), unsafe},
        {vtodo("CATEGORIES:a\r\n"), unsafe},
        {vtodo("ATTENDEE:mailto:a@x.test\r\n"), unsafe},
        {vtodo("summary:lower case\r\n"), unsafe},
        {"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
         "BEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nTZOFFSETFROM:+0200\r\n"
         "TZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\nBEGIN:VTODO\r\nUID:u1\r\n"
         "END:VTODO\r\nEND:VCALENDAR\r\n",
         unsafe},
        {vtodo("DUE:20240501T080000Z\r\n"), ProviderError::unsupported(tasks::kDueHasTime)},
        {"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nSUMMARY:x\r\nEND:VTODO\r\n"
         "END:VCALENDAR\r\n",
         ical::transfer::parse_task("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\n"
                                    "SUMMARY:x\r\nEND:VTODO\r\nEND:VCALENDAR\r\n")
             .error()},
    };
    for (const auto& [text, error] : rows) {
        auto body = vtodo_to_task(text);
        ASSERT_FALSE(body) << text;
        EXPECT_EQ(body.error(), error) << text;
    }
}

TEST_F(TasksTest, ListsAndListingsWithDeletions) {
    scenario(task_json(R"({"tasklists": [
        {"id": "L1", "title": "My Tasks", "etag": "\"l1\"", "tasks": [
            {"id": "a", "title": "Open", "etag": "\"ea\""},
            {"id": "b", "title": "Done", "status": "completed",
             "completed": "2026-12-01T10:00:00.000Z"},
            {"id": "c", "title": "Cleared", "status": "completed", "hidden": true,
             "completed": "2026-12-01T10:00:00.000Z"}]},
        {"id": "L2"}]})"));
    auto p = provider();
    auto lists = run(p->list_task_lists());
    ASSERT_TRUE(lists) << lists.error().message();
    ASSERT_EQ(lists->size(), 2u);
    EXPECT_EQ((*lists)[0].remote, (RemoteRef{account(), "L1", "\"l1\""}));
    EXPECT_EQ((*lists)[0].name, "My Tasks");
    EXPECT_EQ((*lists)[1].name, "");
    EXPECT_TRUE((*lists)[1].remote.remote_rev.has_value());
    EXPECT_TRUE((*lists)[1].can_write);
    EXPECT_EQ((*lists)[1].colour, std::nullopt);

    auto first = run(p->list_tasks(list(), std::nullopt));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->changed.size(), 3u) << "completed and hidden tasks are listed";
    EXPECT_TRUE(first->removed.empty());
    EXPECT_EQ(first->changed[0].remote, task("L1", "a", "\"ea\""));
    const auto listing = requests("GET", "/tasks/v1/lists/L1/tasks");
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0]["target"],
              "/tasks/v1/lists/L1/tasks?maxResults=100&showCompleted=true&"
              "showHidden=true&showDeleted=false");

    // b is deleted at Google between the listings.
    ASSERT_TRUE(run(p->delete_task(first->changed[1].remote)));
    ASSERT_TRUE(run(p->delete_task(first->changed[1].remote))) << "a second delete succeeds";
    auto second = run(p->list_tasks(list(), first->checkpoint));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->changed.size(), 2u);
    EXPECT_EQ(second->removed, std::vector<std::string>{task("L1", "b").remote_id});

    for (const char* id : {R"(["L1"])", R"(["L1","a","b"])", "x"})
        EXPECT_EQ(run(p->export_task(RemoteRef{account(), id, std::nullopt})).error(),
                  ProviderError::protocol(lib::kInvalidReference))
            << id;

    // A task whose due date does not read is listed with the reason in place of its VTODO,
    // so that it fails alone; it counts as listed, the others move.
    scenario(task_json(R"({"tasklists": [{"id": "L1", "tasks": [{"id": "a"},
        {"id": "b", "due": "tomorrow"}, {"id": "c"}]}]})"));
    auto third = run(p->list_tasks(list(), second->checkpoint));
    ASSERT_TRUE(third) << third.error().message();
    ASSERT_EQ(third->changed.size(), 3u);
    EXPECT_EQ(third->changed[1].remote.remote_id, task("L1", "b").remote_id);
    EXPECT_EQ(third->changed[1].ical, "");
    EXPECT_EQ(third->changed[1].unreadable, ProviderError::protocol(tasks::kInvalidDate).message());
    EXPECT_TRUE(third->changed[2].ical.starts_with("BEGIN:VCALENDAR"));
    EXPECT_EQ(third->changed[2].unreadable, std::nullopt);
    EXPECT_TRUE(third->removed.empty());
}

// Subtasks two deep stand under their parents by the UIDs the parents carry (the one a task
// was written with, else the derived one), whichever page lists the parent; a parent the list
// does not hold is named in the notes.
TEST_F(TasksTest, SubtasksNameTheirParents) {
    Json items = Json::array();
    items.push_back(Json{{"id", "grandchild"},
                         {"title", "Buy paint"},
                         {"parent", "child"},
                         {"position", "00000000000000000000"}});
    for (int i = 0; i < 100; ++i)
        items.push_back(Json{{"id", "t" + std::to_string(i)}, {"title", "Filler"}});
    items.push_back(Json{{"id", "child"},
                         {"title", "Paint the hall"},
                         {"parent", "top"},
                         {"position", "00000000000000000001"}});
    items.push_back(Json{{"id", "top"}, {"title", "Redecorate"}});
    items.push_back(Json{{"id", "orphan"}, {"title", "Lost one"}, {"parent", "gone"}});
    scenario(Json{{"tasklists", Json::array({Json{{"id", "L1"}, {"tasks", items}}})}});
    run(state_->store("task-canonical:" + lib::format_resource_reference("L1", "top"),
                      Json{{"uid", "top@example.test"}}))
        .value();
    auto p = provider();
    auto listed = run(p->list_tasks(list(), std::nullopt));
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->changed.size(), 104u);
    std::map<std::string, std::vector<std::string>> by_id;
    for (const auto& item : listed->changed)
        by_id[lib::parse_resource_reference(item.remote.remote_id).value().second] =
            todo_lines(item.ical);
    const auto related = [&](const std::string& id) {
        std::vector<std::string> out;
        for (const auto& line : by_id.at(id))
            if (line.starts_with("RELATED-TO"))
                out.push_back(line);
        return out;
    };
    EXPECT_EQ(related("grandchild"), (std::vector<std::string>{"RELATED-TO;RELTYPE=PARENT:" +
                                                               fallback_uid("L1", "child")}));
    EXPECT_EQ(related("child"),
              (std::vector<std::string>{"RELATED-TO;RELTYPE=PARENT:top@example.test"}));
    EXPECT_TRUE(related("top").empty());
    EXPECT_TRUE(related("t0").empty());
    EXPECT_EQ(related("orphan"), (std::vector<std::string>{"RELATED-TO;RELTYPE=PARENT:" +
                                                           fallback_uid("L1", "gone")}));
    EXPECT_EQ(listed->notes,
              (std::vector<std::string>{tasks::missing_parent_note("Lost one", "gone")}));
    EXPECT_EQ(listed->notes[0],
              "The Google subtask \"Lost one\" names a parent task (gone) that its list does not "
              "hold; it arrives naming that parent's UID.");

    // A single read says the same as the listing.
    auto single = run(p->export_task(task("L1", "grandchild")));
    ASSERT_TRUE(single) << single.error().message();
    EXPECT_EQ(todo_lines(*single), by_id.at("grandchild"));
}

TEST_F(TasksTest, ListingsReadEveryPage) {
    const auto id = [](int i) { return std::string("t").append(std::to_string(i)); };
    Json items = Json::array();
    for (int i = 0; i < 250; ++i)
        items.push_back(Json{{"id", id(i)}, {"title", "Task"}});
    scenario(Json{{"tasklists", Json::array({Json{{"id", "L1"}, {"tasks", items}}})}});
    // The requests made by the time each task's UID is read: a page is taken while the next
    // one is already asked for.
    std::vector<int> requested;
    state_->on_load([&](const std::string& key) {
        if (key.starts_with("task-canonical:"))
            requested.push_back(tokens_->issued());
    });
    auto p = provider();
    auto listed = run(p->list_tasks(list(), std::nullopt));
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->changed.size(), 250u);
    for (int i = 0; i < 250; ++i)
        EXPECT_EQ(listed->changed[i].remote.remote_id, task("L1", id(i)).remote_id) << i;
    std::vector<int> expected(100, 2);
    expected.resize(250, 3);
    EXPECT_EQ(requested, expected);
    const std::string first =
        "/tasks/v1/lists/L1/tasks?maxResults=100&showCompleted=true&"
        "showHidden=true&showDeleted=false";
    std::vector<std::string> targets;
    for (const Json& r : requests("GET", "/tasks/v1/lists/L1/tasks"))
        targets.push_back(r["target"]);
    EXPECT_EQ(targets, (std::vector<std::string>{first, first + "&pageToken=100",
                                                 first + "&pageToken=200"}));
}

// Converting a page overlaps the next request; a failed request or a broken paging bound fails
// the listing, a task that does not convert only itself.
TEST_F(TasksTest, PagedListingFailures) {
    const auto page = [](Json items, std::optional<std::string> next = {}) {
        Json body{{"kind", "tasks#tasks"}, {"items", std::move(items)}};
        if (next)
            body["nextPageToken"] = *next;
        return Json{{"path", "/tasks/v1/lists/L1/tasks"}, {"json", std::move(body)}};
    };
    const Json good = Json::array({Json{{"id", "a"}}});
    const Json bad = Json::array({Json{{"id", "b"}, {"due", "tomorrow"}}});
    Json unnamed = Json::array();
    for (int i = 0; i < 25'000; ++i)
        unnamed.push_back(Json::object());
    Json more = unnamed;
    more.push_back(Json::object());
    struct Case {
        std::string name;
        Json script;
        ProviderError error;
        std::size_t requests = 2;
    };
    const Case cases[] = {
        {"an unreadable task, then a refused page",
         Json::array(
             {page(bad, "p2"), Json{{"path", "/tasks/v1/lists/L1/tasks"}, {"status", 404}}}),
         ProviderError::not_found()},
        {"an unreadable task, then one without an id",
         Json::array({page(Json::array({bad[0], Json::object()}))}),
         ProviderError::protocol(lib::kIncompleteResponse), 1},
        {"an unreadable task, then a token given before",
         Json::array({page(bad, "p2"), page(good, "p2")}),
         ProviderError::protocol(transport::kPagingIncomplete)},
        {"tasks without ids beyond 50,000", Json::array({page(unnamed, "p2"), page(more)}),
         ProviderError::protocol(transport::kTooManyItems)},
    };
    auto p = provider();
    for (const Case& c : cases) {
        scenario(Json{{"script", c.script}});
        const auto stored = state_->values();
        auto listed = run(p->list_tasks(list(), std::nullopt));
        ASSERT_FALSE(listed) << c.name;
        EXPECT_EQ(listed.error(), c.error) << c.name;
        EXPECT_EQ(log().size(), c.requests) << c.name;
        EXPECT_EQ(state_->values(), stored) << c.name << ": nothing is stored";
    }
}

const std::string kTask = vtodo(
    "SUMMARY:Pay rent\r\nDESCRIPTION:Line one\\nLine two\\, done\r\n"
    "DUE;VALUE=DATE:20261231\r\n");

TEST_F(TasksTest, ImportsUpdatesAndReceipts) {
    scenario(task_json(R"({"tasklists": [{"id": "L1", "tasks": []}, {"id": "L2", "tasks": []}]})"));
    auto p = provider();
    auto created = run(p->import_task(list(), kTask));
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(created->kind(), cp::ImportReceipt::Kind::Created);
    const std::string key = tasks::import_receipt_key("L1", "u1");
    EXPECT_EQ(tasks::import_receipt_key("L", "any uid").size(), 78u);
    EXPECT_EQ(state_->values().at(key)["remote_id"], created->remote().remote_id);
    EXPECT_EQ(requests("GET", "/tasks/v1/lists/L1/tasks").size(), 1u) << "one listing first";

    auto again = run(p->import_task(list(), kTask));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind(), cp::ImportReceipt::Kind::Existing);
    EXPECT_EQ(again->remote(), created->remote());
    EXPECT_EQ(requests("POST", "/tasks/v1/lists/L1/tasks").size(), 1u);

    // Read back: the UID written, the due date as written, the notes' line break and comma.
    auto back = run(p->export_task(created->remote())).value();
    auto parsed = ical::transfer::parse_task(back).value();
    EXPECT_EQ(parsed.uid, "u1");
    EXPECT_EQ(parsed.description, "Line one\nLine two, done");
    EXPECT_EQ(parsed.due, ical::transfer::TaskDate(std::string("2026-12-31")));

    // Without its receipt the UID is still found in the list, and nothing is written.
    run(state_->remove(key)).value();
    auto found = run(p->import_task(list(), kTask));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->kind(), cp::ImportReceipt::Kind::Existing);
    EXPECT_FALSE(state_->values().contains(key));

    // Updates: another list's task is a Conflict before any request; If-Match carries the
    // revision; a stale one is Conflict; no DUE clears the due date.
    EXPECT_EQ(run(p->save_task(list("L2"), kTask, created->remote())).error(),
              ProviderError::conflict());
    EXPECT_TRUE(requests("PATCH", "/tasks/v1/").empty());
    EXPECT_EQ(run(p->save_task(list(), kTask, task("L1", "x", "\"old\""))).error(),
              ProviderError::not_found());
    auto stale = created->remote();
    stale.remote_rev = "\"old\"";
    const auto t = created->remote();
    auto ids = lib::parse_resource_reference(t.remote_id).value();
    EXPECT_EQ(run(p->save_task(list(), kTask, stale)).error(), ProviderError::conflict());
    auto updated = run(p->save_task(list(), vtodo("SUMMARY:Pay rent\r\n"), t));
    ASSERT_TRUE(updated) << updated.error().message();
    const auto patches = requests("PATCH", "/tasks/v1/lists/L1/tasks/" + ids.second);
    ASSERT_EQ(patches.size(), 2u);
    EXPECT_EQ(patches[1]["headers"]["If-Match"], *t.remote_rev);
    EXPECT_TRUE(task_json(patches[1]["body"].get<std::string>())["due"].is_null());
    EXPECT_EQ(run(p->export_task(*updated)).value().find("DUE"), std::string::npos);

    // A delete with a stale revision is refused.
    EXPECT_EQ(run(p->delete_task(stale)).error(), ProviderError::conflict());
}

TEST_F(TasksTest, CreatesNeverMakeASecondTask) {
    scenario(task_json(R"({"tasklists": [{"id": "L1", "tasks": []}],
                       "drop_after": [{"method": "POST"}]})"));
    auto p = provider();
    auto lost = run(p->import_task(list(), kTask));
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind(), ProviderError::Kind::Network);
    const std::string key = tasks::import_receipt_key("L1", "u1");
    EXPECT_EQ(state_->values().at(key), (Json{{"pending", true}}));
    // The task exists without its UID record: the pending receipt holds, nothing is sent.
    EXPECT_EQ(run(p->import_task(list(), kTask)).error(), ProviderError::conflict());
    EXPECT_EQ(requests("POST", "/tasks/v1/").size(), 1u);

    // Refused for certain: a title over Google's limit fails before any receipt; a 400 answer
    // removes its pending receipt, so the UID can be written later.
    const std::string long_title = vtodo("SUMMARY:" + std::string(1025, 'x') + "\r\n");
    const std::string other = tasks::import_receipt_key("L1", "u2");
    std::string second = long_title;
    second.replace(second.find("UID:u1"), 6, "UID:u2");
    EXPECT_EQ(run(p->import_task(list(), second)).error(),
              ProviderError::unsupported(tasks::kTitleTooLong));
    EXPECT_FALSE(state_->values().contains(other));
    scenario(task_json(R"({"tasklists": [{"id": "L1", "tasks": []}],
                       "script": [{"method": "POST", "status": 400, "reason": "invalid"}]})"));
    std::string third = kTask;
    third.replace(third.find("UID:u1"), 6, "UID:u3");
    EXPECT_EQ(run(p->import_task(list(), third)).error(),
              ProviderError::protocol("Google rejected this operation (HTTP 400, invalid)"));
    EXPECT_FALSE(state_->values().contains(tasks::import_receipt_key("L1", "u3")));
    auto made = run(p->import_task(list(), third));
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->kind(), cp::ImportReceipt::Kind::Created);

    // A server failure leaves the outcome unknown: the receipt stays.
    scenario(task_json(R"({"tasklists": [{"id": "L1", "tasks": []}],
                       "script": [{"method": "POST", "status": 503, "reason": "backendError",
                                   "headers": {"Retry-After": "1"}}]})"));
    std::string fourth = kTask;
    fourth.replace(fourth.find("UID:u1"), 6, "UID:u4");
    EXPECT_EQ(run(p->import_task(list(), fourth)).error().kind(), ProviderError::Kind::Throttled);
    EXPECT_TRUE(state_->values().contains(tasks::import_receipt_key("L1", "u4")));
}

}  // namespace
}  // namespace quillmere::gmail::testing
