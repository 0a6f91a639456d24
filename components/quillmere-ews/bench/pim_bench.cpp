// The calendar, contact and task listings of the Exchange provider beside a bare loop of the
// same SyncFolderItems and GetItem requests and parsing, on one generated fixture mailbox of
// 2,000 events, 5,000 contacts and 1,000 tasks (run by hand, Release build):
//   quillmere-ews-pim-bench [events contacts tasks]
// Each side lists every folder, then exports every item once. Prints the seconds of both
// sides and their ratio (bare / provider; 1.0 means no cost of its own).

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "ews_fixture.hpp"
#include "quillmere/ews/calendar.hpp"
#include "quillmere/ews/contacts.hpp"
#include "quillmere/ews/item_xml.hpp"
#include "quillmere/ews/items.hpp"
#include "quillmere/ews/provider.hpp"
#include "quillmere/ews/sync.hpp"
#include "quillmere/ews/tasks.hpp"
#include "quillmere/ews/transport.hpp"
#include "quillmere/ical/zone.hpp"
#include "quillmere/vcard/vcard.hpp"

namespace {

using namespace quillmere;
namespace fs = std::filesystem;
using contracts::identity::LocalId;
using contracts::identity::RemoteRef;

void write_seed(const fs::path& dir, int events, int contacts, int tasks) {
    std::ofstream seed(dir / "seed.json");
    seed
        << R"({"mailbox": "ann@example.test", "folders": [)"
        << R"({"id": "root", "distinguished": "root", "name": "Root", "class": "", "parent": ""},)";
    for (const char* name :
         {"msgfolderroot", "inbox", "drafts", "sentitems", "deleteditems", "junkemail", "outbox"})
        seed << R"({"id": "f-)" << name << R"(", "distinguished": ")" << name << R"(", "name": ")"
             << name << R"(", "class": "IPF.Note", "parent": ")"
             << (std::string(name) == "msgfolderroot" ? "root" : "f-msgfolderroot") << "\"},";
    seed
        << R"({"id": "f-calendar", "distinguished": "calendar", "name": "Calendar", "class": "IPF.Appointment", "parent": "f-msgfolderroot"},)"
        << R"({"id": "f-contacts", "distinguished": "contacts", "name": "Contacts", "class": "IPF.Contact", "parent": "f-msgfolderroot"},)"
        << R"({"id": "f-tasks", "distinguished": "tasks", "name": "Tasks", "class": "IPF.Task", "parent": "f-msgfolderroot"}], "items": [)";
    bool first = true;
    auto comma = [&] {
        if (!first)
            seed << ",";
        first = false;
    };
    for (int i = 0; i < events; ++i) {
        const std::string name = "ev-" + std::to_string(i) + ".ics";
        std::ofstream(dir / name, std::ios::binary)
            << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//EN\r\nBEGIN:VEVENT\r\nUID:ev-"
            << i << "@example.test\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240" << (1 + i % 9)
            << "1" << (i % 10) << "T0900" << (10 + i % 50)
            << "Z\r\nDURATION:PT1H\r\nSUMMARY:Meeting " << i
            << "\r\nLOCATION:Room 1\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
        comma();
        seed << R"({"id": "cal-)" << i
             << R"(", "key": "k", "folder": "f-calendar", "kind": "CalendarItem", "mime": ")"
             << name << R"(", "markers": {"Uid": "ev-)" << i
             << R"(@example.test"}, "fields": [["Subject", "Meeting"]]})";
    }
    for (int i = 0; i < contacts; ++i) {
        comma();
        seed
            << R"({"id": "con-)" << i
            << R"(", "key": "k", "folder": "f-contacts", "kind": "Contact", "fields": [["DisplayName", "Person )"
            << i
            << R"("], ["GivenName", "Person"], ["EmailAddresses", {"Entry": [{"@Key": "EmailAddress1", "#text": "p)"
            << i
            << R"(@example.test"}]}], ["PhoneNumbers", {"Entry": [{"@Key": "MobilePhone", "#text": "+31 6 )"
            << i << R"("}]}], ["Surname", "Number )" << i << R"("]]})";
    }
    for (int i = 0; i < tasks; ++i) {
        comma();
        seed
            << R"({"id": "task-)" << i
            << R"(", "key": "k", "folder": "f-tasks", "kind": "Task", "fields": [["Subject", "Task )"
            << i
            << R"("], ["Importance", "High"], ["DueDate", "2025-03-31T14:30:00Z"], ["PercentComplete", "40"], ["Status", "InProgress"]]})";
    }
    seed << "]}";
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The bare loop: the SyncFolderItems pages, then one GetItem per id and its conversion.
template <class Convert>
std::size_t bare_folder(runtime::Runtime& rt, const ews::transport::EwsTransport& transport,
                        const std::string& folder, bool mime, Convert convert) {
    std::string state;
    std::vector<std::string> ids;
    while (true) {
        auto request = ews::provider::sync_folder_items_request(
            folder, state, "<t:BaseShape>IdOnly</t:BaseShape>");
        auto answer = rt.block_on(ews::transport::post_with_retry(transport, *request));
        auto page = ews::provider::read_sync_changes(*answer);
        if (!page)
            throw std::runtime_error(page.error().message());
        for (auto& change : page->changes)
            ids.push_back(change.item_id);
        state = page->sync_state;
        if (page->last_in_range)
            break;
    }
    std::size_t converted = 0;
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& id : ids) {
            auto body = ews::provider::get_items_body({id}, ews::provider::item_shape(mime));
            auto answer = rt.block_on(
                ews::transport::post_with_retry(transport, ews::xml::soap_envelope(*body)));
            auto message = ews::xml::check_response_message(*answer, "GetItem");
            const auto* items = ews::xml::find_child(*message, "Items");
            if (items == nullptr || items->children.empty() || !convert(items->children.front()))
                throw std::runtime_error("bare read failed");
            ++converted;
        }
    return converted;
}

}  // namespace

int main(int argc, char** argv) {
    const int events = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int contacts = argc > 2 ? std::atoi(argv[2]) : 5000;
    const int tasks = argc > 3 ? std::atoi(argv[3]) : 1000;
    net::testing::TempDir dir;
    write_seed(dir.path(), events, contacts, tasks);
    ews::testing::EwsFixtureServer server;
    net::testing::ScopedEnv trust("SSL_CERT_FILE", server.ca().ca_file.string());
    runtime::Runtime rt;
    server.reset(rt,
                 R"({"auth": "basic", "seed": ")" + (dir.path() / "seed.json").string() + "\"}");

    ews::provider::EwsProvider provider(*LocalId::parse("7"));
    contracts::support::AccountSettings settings;
    settings.kind = contracts::model::AccountKind::ExchangeEws;
    settings.email = "ann@example.test";
    settings.endpoints["ews_url"] = server.url();
    auto opened = rt.block_on(provider.connect(
        contracts::support::Credentials::password(ews::testing::EwsFixtureServer::kUser,
                                                  ews::testing::EwsFixtureServer::kPassword),
        settings));
    if (!opened) {
        std::fprintf(stderr, "connect: %s\n", opened.error().message().c_str());
        return 1;
    }
    const auto ref = [](const char* folder) {
        return RemoteRef{*LocalId::parse("7"), folder, std::nullopt};
    };

    auto start = std::chrono::steady_clock::now();
    std::size_t through_provider = 0;
    auto listed_events = rt.block_on(provider.list_events(ref("f-calendar"), std::nullopt, {}));
    auto listed_contacts = rt.block_on(provider.list_contacts(ref("f-contacts"), std::nullopt));
    auto listed_tasks = rt.block_on(provider.list_tasks(ref("f-tasks"), std::nullopt));
    if (!listed_events || !listed_contacts || !listed_tasks)
        return 1;
    for (const auto& e : listed_events->changed)
        through_provider += rt.block_on(provider.export_event(e.remote)).has_value();
    for (const auto& c : listed_contacts->changed)
        through_provider += rt.block_on(provider.export_contact(c.remote)).has_value();
    for (const auto& t : listed_tasks->changed)
        through_provider += rt.block_on(provider.export_task(t.remote)).has_value();
    through_provider += listed_events->changed.size() + listed_contacts->changed.size() +
                        listed_tasks->changed.size();
    const double provider_seconds = seconds_since(start);

    auto session = rt.block_on(ews::provider::read_state(provider));
    const auto& transport = (*session)->transport;
    start = std::chrono::steady_clock::now();
    std::size_t bare = 0;
    bare += bare_folder(rt, transport, "f-calendar", true, [](const ews::xml::SoapElement& item) {
        auto bytes = ews::xml::read_mime_content(item);
        return bytes &&
               ical::transfer::parse_event_calendar(
                   std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                   ical::utc_zone())
                   .has_value();
    });
    bare += bare_folder(rt, transport, "f-contacts", false, [](const ews::xml::SoapElement& item) {
        auto card = ews::contacts::contact_to_vcard(item);
        return card && vcard::parse_card(*card).has_value();
    });
    bare += bare_folder(rt, transport, "f-tasks", false, [](const ews::xml::SoapElement& item) {
        return ews::tasks::task_to_ical(item).has_value();
    });
    const double bare_seconds = seconds_since(start);

    std::printf(
        "items %zu (provider) %zu (bare)\nprovider %.2f s\nbare     %.2f s\n"
        "ratio    %.3f\n",
        through_provider, bare, provider_seconds, bare_seconds, bare_seconds / provider_seconds);
    return through_provider == bare ? 0 : 1;
}
