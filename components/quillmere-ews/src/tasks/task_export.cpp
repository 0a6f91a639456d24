#include <charconv>
#include <cmath>

#include "provider/failure.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/ews/contacts.hpp"
#include "quillmere/ews/item_xml.hpp"
#include "quillmere/ews/tasks.hpp"
#include "quillmere/ical/zone.hpp"

namespace quillmere::ews::tasks {

namespace {

std::string_view task_text(const SoapElement& item, std::string_view name) {
    const auto* child = xml::find_child(item, name);
    return child != nullptr ? std::string_view(child->text) : std::string_view();
}

std::string_view ical_status(std::string_view status) {
    if (status == "Completed")
        return "COMPLETED";
    if (status == "InProgress")
        return "IN-PROCESS";
    if (status == "Deferred")
        return "CANCELLED";
    return "NEEDS-ACTION";
}

std::string_view ical_priority(std::string_view importance) {
    if (importance == "High")
        return "1";
    if (importance == "Low")
        return "9";
    return "5";
}

std::string ical_percent(std::string_view text) {
    double value = 0;
    const auto* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || at != end || !std::isfinite(value))
        value = 0;
    value = std::clamp(value, 0.0, 100.0);
    return std::to_string(static_cast<int>(std::nearbyint(value)));
}

// Physical lines of a text, each without its line end.
std::vector<std::string_view> task_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return out;
}

bool held_as_date(const std::vector<std::string_view>& canonical, std::string_view property) {
    const std::string head = std::string(property) + ";VALUE=DATE:";
    for (const auto line : canonical)
        if (line.starts_with(head))
            return true;
    return false;
}

std::string_view property_name(std::string_view line) {
    return line.substr(0, line.find_first_of(":;"));
}

}  // namespace

ProviderResult<std::string> task_to_ical(const SoapElement& item) {
    if (item.name != "Task")
        return provider::protocol_failure("Expected an Exchange task");
    std::string uid;
    if (auto marker = xml::read_extended_property(item.children, "Uid")) {
        uid = std::move(*marker);
    } else {
        const auto* id = xml::find_child(item, "ItemId");
        const std::string* value = id != nullptr ? xml::first_attribute(*id, "Id") : nullptr;
        uid = "urn:quillmere:ews:" + contracts::support::hex_encode_digest(
                                         contracts::support::sha256(value ? *value : ""));
    }
    const auto canonical = xml::read_extended_property(item.children, "Canonical");
    const auto canonical_lines =
        canonical ? task_lines(*canonical) : std::vector<std::string_view>();

    std::string text =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillmere//Exchange//EN\r\n"
        "BEGIN:VTODO\r\n";
    auto line = [&](std::string_view head, std::string_view value) {
        text += head;
        text += value;
        text += "\r\n";
    };
    using contacts::escape_vcard_text;
    line("UID:", escape_vcard_text(uid));
    line("SUMMARY:", escape_vcard_text(task_text(item, "Subject")));
    line("DESCRIPTION:", escape_vcard_text(task_text(item, "Body")));
    line("STATUS:", ical_status(task_text(item, "Status")));
    line("PRIORITY:", ical_priority(task_text(item, "Importance")));
    line("PERCENT-COMPLETE:", ical_percent(task_text(item, "PercentComplete")));

    for (const auto& [field, property] :
         {std::pair{"StartDate", "DTSTART"}, std::pair{"DueDate", "DUE"},
          std::pair{"CompleteDate", "COMPLETED"}}) {
        const std::string_view value = task_text(item, field);
        if (value.empty())
            continue;
        auto instant = contracts::json::parse_rfc3339(value);
        if (!instant || value.size() < 10)
            return provider::protocol_failure("Invalid Exchange task date");
        if (canonical && held_as_date(canonical_lines, property)) {
            // The calendar date as Exchange wrote it, in its own offset: a task due on the 1st
            // at +01:00 stays due on the 1st.
            std::string date;
            for (const char c : value.substr(0, 10))
                if (c != '-')
                    date += c;
            line(std::string(property) + ";VALUE=DATE:", date);
        } else {
            line(std::string(property) + ":", ical::format_utc(*instant));
        }
    }

    if (canonical) {
        static constexpr std::string_view kRebuilt[] = {
            "UID",      "DUE",       "STATUS",      "SUMMARY",         "DTSTART",
            "PRIORITY", "COMPLETED", "DESCRIPTION", "PERCENT-COMPLETE"};
        bool inside = false;
        int depth = 0;
        for (const auto current : canonical_lines) {
            if (!inside) {
                inside = current == "BEGIN:VTODO";
                continue;
            }
            if (current == "END:VTODO")
                break;
            if (current == "BEGIN:VTODO")
                continue;
            if (current.starts_with("BEGIN:"))
                ++depth;
            bool copy = depth >= 1;
            if (!copy) {
                const auto name = property_name(current);
                copy =
                    std::find(std::begin(kRebuilt), std::end(kRebuilt), name) == std::end(kRebuilt);
            }
            if (copy)
                line(current, "");
            if (current.starts_with("END:") && depth > 0)
                --depth;
        }
    }
    text += "END:VTODO\r\nEND:VCALENDAR\r\n";
    auto parsed = ical::transfer::parse_task(text);
    if (!parsed)
        return std::unexpected(std::move(parsed.error()));
    return text;
}

}  // namespace quillmere::ews::tasks
