// Reading and writing stored Event texts and calendar transfer plans through the record codecs,
// beside the contracts layer's bare parse and write of the same texts as value trees. Run by
// hand in a Release build: record_codec_bench [events] [plans] (defaults 100000 each; each plan
// holds 256 events). Prints records per second and the ratios; never fails on time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/store/records/calendar_plan.hpp"

namespace cj = quillmere::contracts::json;
namespace rec = quillmere::store::records;

namespace {

// Builds a JSON array of 32 numbers, 0, 7, 14 up to 31 * 7 = 217, each of which fits in one byte.
std::string digest_text() {
    std::string out = "[";
    for (int i = 0; i < 32; ++i)
        out += (i ? "," : "") + std::to_string(i * 7);
    return out + "]";
}

// Used for the event's own reference, the plan's target calendar and the target of each plan item.
const std::string kRef =
    R"({"account_id":"3","remote_id":"AAMkAGI2TG93AAA=","remote_rev":"etag-17"})";

// Compact, with its members in the order the codec writes them, because main compares the
// rewritten text byte for byte. A change to the stored form of an Event has to be made here too.
std::string event_text() {
    return R"({"id":"1201","calendar_id":"12","remote":)" + kRef +
           R"(,"uid":"0f1e2d3c@example.test","ical_blob_ref":)" + digest_text() +
           R"(,"title":"Planning review","description":"Quarterly planning with the whole team.\nBring notes.","location":"Room 4","start":"2024-05-01T09:30:00Z","end":"2024-05-01T10:30:00.500Z","all_day":false,"tz":"Europe/Amsterdam","recurrence":{"rrule":"FREQ=WEEKLY;COUNT=10","rdates":[],"exdates":["2024-05-08T09:30:00Z"]},"recurrence_id":null,"master_id":null,"organizer":{"name":"Ann","email":"ann@example.test"},"attendees":[{"address":{"name":"Bob","email":"bob@example.test"},"role":"Required","partstat":"Accepted","rsvp":true},{"address":{"name":null,"email":"cy@example.test"},"role":"Optional","partstat":"NeedsAction","rsvp":false}],"my_partstat":"Accepted","reminders":[{"minutes_before":15,"description":null}],"status":"Confirmed","transparency":"Busy","meet":null,"attachments":[],"etag":"\"17\"","os_index_state":"indexed","os_index_at":"2024-05-01T08:00:00Z"})";
}

std::string plan_text(std::size_t sources) {
    std::string text =
        R"({"version":1,"target":{"id":"5","account_id":"6","name":"Work","colour":"#0E78E1","remote":)" +
        kRef +
        R"(,"sync_token":"st-1","is_default":true,"can_write":true,"is_shared":false,"owner":null},"sources":[)";
    // Built once and repeated, so all sources of the plan are identical, ids included.
    const std::string item = R"({"source":)" + event_text() + R"(,"step":"imported","target":)" +
                             kRef + R"(,"error":null,"attempts":1})";
    // The comma goes before each item but the first, so zero sources still give a valid empty
    // array.
    for (std::size_t i = 0; i < sources; ++i)
        text += (i ? "," : "") + item;
    return text + "]}";
}

// Takes the callable by its own type, so no type-erased call adds to the time of a short body.
template <class F>
double per_second(std::size_t count, F&& body) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count; ++i)
        body();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return static_cast<double>(count) / took.count();
}

// Both loops read and write the same text; what differs is the step into and out of the typed
// record. A ratio of 0.50 means the records run at half the speed of the bare trees.
template <class T>
void compare(const char* what, const std::string& text, std::size_t count) {
    // Both loops add their output sizes here and the total is tested at the end, which keeps the
    // written texts in use so the work cannot be optimised away.
    std::size_t bytes = 0;
    const double records = per_second(count, [&] {
        auto read = cj::from_json<T>(text);
        if (!read)
            std::abort();
        bytes += cj::to_json(*read).size();
    });
    const double trees = per_second(count, [&] {
        auto tree = cj::parse_value(text);
        if (!tree)
            std::abort();
        bytes += cj::to_text(*tree).size();
    });
    std::printf("%s (%zu bytes, %zu times): records %.0f/s, bare trees %.0f/s, ratio %.2f\n", what,
                text.size(), count, records, trees, records / trees);
    if (bytes == 0)
        std::abort();
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0. With a count of 0 neither loop runs, `bytes` stays 0
    // and compare aborts after printing.
    const std::size_t events = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    // The default is heavy: 100,000 plans of 256 events are 25.6 million events in each of the two
    // loops. Pass a smaller second argument for a quick run.
    const std::size_t plans = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
    const std::string event = event_text();
    // Checked once before any timing: the text must come back unchanged, so that the record loop
    // and the tree loop write the same amount.
    if (cj::to_json(*cj::from_json<rec::Event>(event)) != event)
        std::abort();
    compare<rec::Event>("Event read and write", event, events);
    compare<rec::EventTransferPlan>("Transfer plan of 256 events read and write", plan_text(256),
                                    plans);
    return 0;
}
