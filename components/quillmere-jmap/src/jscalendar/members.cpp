// Participants, alerts, locations, virtual locations, links and keywords.
//
// Every mapped property records the parameters it carried under "iCalendar"/
// "convertedProperties"/(member path)/"parameters". On the way back a recorded parameter that a
// member maps is written as recorded while it still means the member's current value, so that
// an unchanged event comes back as written and a changed member wins over its old parameter.

#include <algorithm>
#include <functional>
#include <map>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "detail.hpp"
#include "quillmere/contracts/json/value.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/ical/event.hpp"

namespace quillmere::jmap::jscalendar::detail {
namespace {

namespace content = ical::content;

// Keys whose byte order is their document order: the digit count as a letter, then the digits.
std::string ordinal_id(std::size_t n) {
    const auto digits = std::to_string(n);
    // For example 9 gives "a9" and 10 gives "b10", so the ninth key still sorts before the tenth,
    // which plain digits would not do. The writers walk their maps through sorted_members, so
    // these keys bring locations, conferences, links and alerts back in the order in which they
    // were read.
    return std::string(1, static_cast<char>('a' + digits.size() - 1)) + digits;
}

// A participant's key is the first 32 hex digits, half of the SHA-256, of the salt followed by the
// address, so the same address gets the same key on every read. The address is hashed as written:
// two spellings that differ only in letter case give two keys. A non-empty salt gives a second key
// for an address whose plain key is taken.
std::string address_id(std::string_view salt, std::string_view address) {
    const auto digest = contracts::support::sha256(std::string(salt) + std::string(address));
    return contracts::support::hex_encode_digest(digest).substr(0, 32);
}

// Equality by serialized text with sorted member names, so the order in which members were
// inserted does not count. merge_parameters depends on this for role and feature sets, which the
// parameter and the current member may build in different orders.
bool same(const Value& a, const Value& b) {
    using contracts::json::MemberOrder;
    return contracts::json::to_text(a, MemberOrder::Sorted) ==
           contracts::json::to_text(b, MemberOrder::Sorted);
}

// Both fields refer into the object that was walked. That object must outlive the entries and stay
// unchanged while they are in use, so sorted_members must not be given a temporary whose entries
// are used later.
struct Entry {
    const std::string& key;
    const Value& value;
};

// The members of an object in ascending byte order of their names; the tree's own lookups are
// linear, so a member map is walked once.
std::vector<Entry> sorted_members(const Value& object) {
    // Iterators are sorted instead of entries because an Entry holds references, and a sort cannot
    // reassign those.
    std::vector<Value::const_iterator> order;
    order.reserve(object.size());
    for (auto it = object.cbegin(); it != object.cend(); ++it)
        order.push_back(it);
    std::ranges::sort(order, [](const auto& a, const auto& b) { return a.key() < b.key(); });
    std::vector<Entry> out;
    out.reserve(order.size());
    for (const auto& it : order)
        out.push_back({it.key(), it.value()});
    return out;
}

// A raw parameter value as text: quotes removed, caret escapes decoded.
Value parameter_value(const std::optional<std::string>& raw) {
    // Null is the value of an absent parameter, which keeps it apart from one that is present with
    // empty text.
    if (!raw)
        return nullptr;
    // The raw text is wrapped in a one-element list so that parameter_text can do the decoding.
    // The name "P" carries no meaning; it only has to be the same in the list and in the lookup.
    const std::vector<content::Parameter> one{{"P", raw}};
    return *ical::metadata::parameter_text(one, "P");
}

// A parameter that is present without a value gives nullopt too, so the readers treat it like an
// absent one.
std::optional<std::string> raw_parameter(const content::Property& p, std::string_view name) {
    if (const auto* param = p.parameter(name))
        return param->value;
    return std::nullopt;
}

// A parameter text written back: caret escapes, and quotes where the text needs them.
std::string encode_parameter(std::string_view text) {
    // The text a"b;c comes out as "a^'b;c" with the outer quotes included: the inner quote mark
    // becomes ^' and the semicolon asks for quoting. The quotes are added after the loop because
    // the need for them is known only once the whole text has been seen.
    std::string out;
    bool quote = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case '^':
                out += "^^";
                break;
            case '\n':
                out += "^n";
                break;
            case '"':
                out += "^'";
                break;
            // In a CRLF pair the CR is dropped here and the LF that follows writes the ^n, so the
            // pair gives one ^n and not a stray CR before it.
            case '\r':
                // As in a text value: a CRLF pair is one line break, a lone one is refused.
                if (i + 1 == text.size() || text[i + 1] != '\n')
                    out += c;
                break;
            case ',':
            case ';':
            // Unquoted, these three would end the parameter value or split it, so they stay as
            // they are inside quotes. Caret escapes have no form for them.
            case ':':
                quote = true;
                out += c;
                break;
            default:
                out += c;
        }
    }
    return quote ? "\"" + out + "\"" : out;
}

// The address part of a mailto: calendar address, or null.
Value mail_address(std::string_view value) {
    // The scheme is compared without regard to letter case. A bare "mailto:" of exactly seven
    // characters has no address part and gives null.
    if (value.size() <= 7 || lower(value.substr(0, 7)) != "mailto:")
        return nullptr;
    return std::string(value.substr(7));
}

// A parameter that a member maps: what a raw value (none: the parameter is absent) means as the
// member's value, the member's current value, and the raw text that writes it.
struct Mapped {
    // Must be in upper case, since merge_parameters looks it up with the upper-cased recorded
    // name.
    std::string name;
    // Called with nullopt it gives the meaning of absence, which need not be null: a missing ROLE
    // reads as a required attendee and a missing RELATED as "start". merge_parameters uses that to
    // leave out parameters that would only state the default.
    std::function<Value(const std::optional<std::string>&)> read;
    Value current;
    // Empty when the member's value has no parameter form, such as a "name" that is not a string.
    // Nothing is then written for a changed or added member.
    std::optional<std::string> fresh;
};

Value read_mapped(const Mapped& m, const content::Property& p) {
    return m.read(raw_parameter(p, m.name));
}

// Builds a property's parameters from the recorded ones and the current members. Recorded
// parameters come first, in recorded order; those without a mapping pass through untouched. A
// mapped one is kept if it still reads as the current value, rewritten in place if the value
// changed, and dropped if absence now says the same. For example, a recorded PARTSTAT=NEEDS-ACTION
// with the member now "accepted" becomes PARTSTAT=ACCEPTED at the same position, and with the
// member removed it disappears.
std::expected<std::vector<content::Parameter>, Failure> merge_parameters(
    const Value* recorded, const std::vector<Mapped>& mapped) {
    std::vector<content::Parameter> out;
    std::vector<bool> handled(mapped.size(), false);
    if (recorded && !recorded->is_null()) {
        if (!recorded->is_object())
            return std::unexpected(Failure::Convert);
        for (const auto& [k, v] : recorded->items()) {
            const auto values = recorded_values(v);
            if (!values)
                return std::unexpected(Failure::Convert);
            // Upper-cased so that a record with a lower-case name still finds its mapping; the
            // name is also written in this form.
            const auto name = upper(k);
            const auto keep_all = [&] {
                for (const auto& raw : *values)
                    out.push_back({name, raw});
            };
            auto it = std::ranges::find(mapped, name, &Mapped::name);
            if (it == mapped.end()) {
                keep_all();
                continue;
            }
            const auto i = static_cast<std::size_t>(it - mapped.begin());
            // Without this mark, a parameter kept or rewritten here would be appended a second
            // time by the loop below.
            handled[i] = true;
            // The member reads the first of repeated values, as the reader did.
            if (same(it->read(values->front()), it->current))
                keep_all();
            else if (!same(it->read(std::nullopt), it->current) && it->fresh)
                out.push_back({name, *it->fresh});
        }
    }
    // Adds the mapped parameters that had no record, as for an event made without iCalendar data.
    // A participant with the single role "attendee" gets no ROLE, because a missing ROLE already
    // reads that way; one with "attendee" and "chair" gets ROLE=CHAIR.
    for (std::size_t i = 0; i < mapped.size(); ++i)
        if (!handled[i] && !same(mapped[i].read(std::nullopt), mapped[i].current) &&
            mapped[i].fresh)
            out.push_back({mapped[i].name, *mapped[i].fresh});
    return out;
}

// --- participants ---

constexpr std::pair<const char*, const char*> kPartstats[] = {
    {"NEEDS-ACTION", "needs-action"}, {"ACCEPTED", "accepted"},   {"DECLINED", "declined"},
    {"TENTATIVE", "tentative"},       {"DELEGATED", "delegated"},
};
// The two vocabularies differ in more than letter case here: ROOM pairs with "location".
constexpr std::pair<const char*, const char*> kKinds[] = {
    {"INDIVIDUAL", "individual"},
    {"GROUP", "group"},
    {"RESOURCE", "resource"},
    {"ROOM", "location"},
};

// A word outside the table reads as null, just like an absent parameter. An unlisted recorded word
// therefore comes back as written as long as the participant still lacks the member. The
// comparison is exact, so a lower-case spelling counts as unlisted too.
template <std::size_t N>
Value word_of(const std::pair<const char*, const char*> (&table)[N],
              const std::optional<std::string>& raw) {
    const auto text = parameter_value(raw);
    if (text.is_string())
        for (const auto& [ical_word, js_word] : table)
            if (text == ical_word)
                return js_word;
    return nullptr;
}

// The reverse lookup gives nullopt for a null or unlisted member, which as Mapped::fresh means
// that no parameter is written.
template <std::size_t N>
std::optional<std::string> ical_word_of(const std::pair<const char*, const char*> (&table)[N],
                                        const Value& member) {
    for (const auto& [ical_word, js_word] : table)
        if (member == js_word)
            return std::string(ical_word);
    return std::nullopt;
}

// ROLE as the participant's roles other than "owner"; no ROLE is a required attendee.
Value roles_of(const std::optional<std::string>& raw) {
    // Text that matches none of the three words below, an unknown role included, falls through to
    // the plain attendee. Such a ROLE is thus written back unchanged while the participant's roles
    // stay at that default.
    const auto text = parameter_value(raw);
    if (text == "CHAIR")
        return Value{{"attendee", true}, {"chair", true}};
    if (text == "OPT-PARTICIPANT")
        return Value{{"attendee", true}, {"optional", true}};
    if (text == "NON-PARTICIPANT")
        return Value{{"informational", true}};
    return Value{{"attendee", true}};
}

// Brings the participant's roles into the shape that roles_of gives, so that the two can be
// compared: "owner" is left out because ROLE cannot express it, and so are roles not set to true.
Value attendee_roles(const Value& participant) {
    Value roles = Value::object();
    if (const auto* r = member(participant, "roles"); r && r->is_object())
        for (const auto& [k, v] : r->items())
            if (k != "owner" && v == true)
                roles[k] = true;
    // Matches what roles_of gives for a missing ROLE, so a participant without roles does not
    // cause one to be written.
    if (roles.empty())
        roles["attendee"] = true;
    return roles;
}

// ROLE holds one word, so a mix of roles needs a precedence: "chair" wins over everything, and
// "informational" counts only without "attendee". For example "attendee" with "informational"
// gives REQ-PARTICIPANT, while "optional" with "informational" gives NON-PARTICIPANT.
std::string role_text(const Value& roles) {
    if (roles.contains("chair"))
        return "CHAIR";
    if (!roles.contains("attendee") && roles.contains("informational"))
        return "NON-PARTICIPANT";
    if (roles.contains("optional"))
        return "OPT-PARTICIPANT";
    return "REQ-PARTICIPANT";
}

// A missing member becomes null so that it compares equal to a parameter reader's null for "not
// stated".
Value member_or_null(const Value& object, std::string_view name) {
    const auto* m = member(object, name);
    return m ? *m : Value(nullptr);
}

std::optional<std::string> fresh_text(const Value& v) {
    if (!v.is_string())
        return std::nullopt;
    return encode_parameter(v.get<std::string>());
}

Value text_of(const std::optional<std::string>& raw) {
    return parameter_value(raw);
}

// The mapped parameters of an ORGANIZER (`attendee` false) or ATTENDEE for the participant,
// whose calendar address is `address`.
std::vector<Mapped> participant_parameters(const Value& participant, std::string_view address,
                                           bool attendee) {
    // The EMAIL reader below captures this by value because the returned list outlives this call.
    const auto mail = mail_address(address);
    std::vector<Mapped> out;
    out.push_back({"CN", text_of, member_or_null(participant, "name"),
                   fresh_text(member_or_null(participant, "name"))});
    // A missing EMAIL means the address part of the calendar address. The parameter is therefore
    // written only when "email" differs from that part, and a recorded one that repeats the
    // address is still kept.
    out.push_back({"EMAIL",
                   [mail](const std::optional<std::string>& raw) {
                       return raw ? parameter_value(raw) : mail;
                   },
                   member_or_null(participant, "email"),
                   fresh_text(member_or_null(participant, "email"))});
    // An organizer's list ends here, so a recorded PARTSTAT or ROLE on an ORGANIZER has no mapping
    // and passes through merge_parameters as recorded.
    if (!attendee)
        return out;
    const auto status = member_or_null(participant, "participationStatus");
    out.push_back({"PARTSTAT",
                   [](const std::optional<std::string>& raw) { return word_of(kPartstats, raw); },
                   status, ical_word_of(kPartstats, status)});
    const auto reply = member_or_null(participant, "expectReply");
    out.push_back({"RSVP",
                   [](const std::optional<std::string>& raw) -> Value {
                       // Three outcomes: a missing or unknown RSVP is null and not false, so
                       // "expectReply" set to false is written out as RSVP=FALSE instead of being
                       // taken for the default.
                       const auto text = parameter_value(raw);
                       if (text == "TRUE")
                           return true;
                       if (text == "FALSE")
                           return false;
                       return nullptr;
                   },
                   reply,
                   reply.is_boolean() ? std::optional<std::string>(reply == true ? "TRUE" : "FALSE")
                                      : std::nullopt});
    const auto kind = member_or_null(participant, "kind");
    out.push_back({"CUTYPE",
                   [](const std::optional<std::string>& raw) { return word_of(kKinds, raw); }, kind,
                   ical_word_of(kKinds, kind)});
    const auto roles = attendee_roles(participant);
    // Unlike the other readers, roles_of does not return null, so an attendee that is read always
    // gets "roles".
    out.push_back({"ROLE", roles_of, roles, role_text(roles)});
    return out;
}

Value participant_from(const content::Property& p, bool attendee) {
    Value out{{"@type", "Participant"}};
    // The empty participant is enough here because only the readers of the list are used; its
    // current values and fresh texts are ignored. Sharing the list with the writer keeps both
    // directions on the same rules.
    for (const auto& m : participant_parameters(Value::object(), p.value, attendee)) {
        auto v = read_mapped(m, p);
        if (v.is_null())
            continue;
        static constexpr std::pair<const char*, const char*> kMembers[] = {
            {"CN", "name"},          {"EMAIL", "email"}, {"PARTSTAT", "participationStatus"},
            {"RSVP", "expectReply"}, {"CUTYPE", "kind"}, {"ROLE", "roles"}};
        for (const auto& [param, name] : kMembers)
            if (m.name == param)
                out[name] = std::move(v);
    }
    // The whole calendar address is stored with its scheme and spelling, because "email" loses the
    // "mailto:" prefix. The writer takes this value first and so gets the original text back.
    out["sendTo"] = Value{{"imip", p.value}};
    return out;
}

// The calendar address of a participant or of "replyTo".
std::optional<std::string> send_address(const Value& target, const Value* email) {
    for (const char* method : {"imip", "other"})
        if (const auto* a = string_member(target, method))
            return *a;
    if (email && email->is_string())
        return "mailto:" + email->get<std::string>();
    return std::nullopt;
}

// --- alerts ---

bool digits_then(std::string_view& s, char unit) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9')
        ++n;
    if (n == 0 || n == s.size() || s[n] != unit)
        return false;
    s.remove_prefix(n + 1);
    return true;
}

// A signed iCalendar duration, which is also a JSCalendar signed duration as written.
bool valid_offset(std::string_view s) {
    // Traced for "-PT15M": the sign and the P go, weeks and days do not match, the T goes, H
    // fails, M takes "15M", and nothing is left, so it is valid.
    if (!s.empty() && (s[0] == '+' || s[0] == '-'))
        s.remove_prefix(1);
    if (s.empty() || s[0] != 'P')
        return false;
    s.remove_prefix(1);
    // Weeks stand alone, so "P1W" passes and "P1W2D" does not. The test runs on a copy because `s`
    // is still needed whole when there is no week part.
    auto weeks = s;
    if (digits_then(weeks, 'W'))
        return weeks.empty();
    bool any = false;
    if (auto days = s; digits_then(days, 'D')) {
        s = days;
        any = true;
    }
    // A bare "P" ends here with no part read and is refused; "P1D" ends here and is accepted.
    if (s.empty())
        return any;
    if (s[0] != 'T')
        return false;
    s.remove_prefix(1);
    bool time = false;
    for (char unit : {'H', 'M', 'S'})
        if (auto part = s; digits_then(part, unit)) {
            s = part;
            time = true;
        }
    // A T must be followed by at least one time part, so "P1DT" fails, and leftover characters
    // such as units in the wrong order fail too.
    return time && s.empty();
}

// Null here means a RELATED value that is not understood, not an absent one, which reads as
// "start". alert_from refuses to map such an alarm.
Value relative_to(const std::optional<std::string>& raw) {
    const auto text = parameter_value(raw);
    if (text.is_null() || text == "START")
        return "start";
    if (text == "END")
        return "end";
    return nullptr;
}

// With no VALUE a trigger is a duration, so only "absolute" needs the parameter on the way back.
// Null marks an unknown value type.
Value trigger_kind(const std::optional<std::string>& raw) {
    const auto text = parameter_value(raw);
    if (text.is_null() || text == "DURATION")
        return "offset";
    if (text == "DATE-TIME")
        return "absolute";
    return nullptr;
}

// The alert of a VALARM that the mapping covers whole, or nothing.
std::optional<Value> alert_from(const content::Component& alarm) {
    const content::Property* action = nullptr;
    const content::Property* trigger = nullptr;
    Value raw = Value::array();
    for (const auto& p : alarm.properties) {
        if (p.name == "ACTION" || p.name == "TRIGGER") {
            auto& slot = p.name == "ACTION" ? action : trigger;
            // A second ACTION or TRIGGER has no place in an alert, so the whole alarm is refused
            // instead of losing one of them.
            if (slot)
                return std::nullopt;
            slot = &p;
        } else {
            raw.push_back(raw_property(p));
        }
    }
    // Compared in exact upper case, since the writer emits the action in upper case and another
    // spelling could not come back as written.
    if (!action || !trigger || (action->value != "DISPLAY" && action->value != "EMAIL"))
        return std::nullopt;
    Value t = Value::object();
    const auto kind = trigger_kind(raw_parameter(*trigger, "VALUE"));
    const auto related = relative_to(raw_parameter(*trigger, "RELATED"));
    if (kind == "offset" && !related.is_null() && valid_offset(trigger->value)) {
        t = Value{{"@type", "OffsetTrigger"}, {"offset", trigger->value}};
        // Set only when the parameter was there, so that an alert does not gain a member its alarm
        // did not state. The writer assumes "start" when it is missing.
        if (trigger->parameter("RELATED"))
            t["relativeTo"] = related;
    } else if (kind == "absolute" && !trigger->parameter("RELATED")) {
        auto when = utc_from_ical(trigger->value);
        if (!when)
            return std::nullopt;
        t = Value{{"@type", "AbsoluteTrigger"}, {"when", *when}};
    } else {
        return std::nullopt;
    }
    Value alert{{"@type", "Alert"}, {"action", lower(action->value)}, {"trigger", std::move(t)}};
    Value record = Value::object();
    // The records sit under "action" and "trigger" in the alert's own "iCalendar", where
    // write_alerts looks them up. A property without parameters gets no record.
    for (const auto* p : {action, trigger})
        if (!p->parameters.empty())
            record["convertedProperties"][lower(p->name)] =
                Value{{"parameters", parameters_object(*p)}};
    // Properties other than ACTION and TRIGGER travel in raw form, and nested components do the
    // same below, so they do not keep an alarm from being mapped.
    if (!raw.empty())
        record["properties"] = std::move(raw);
    if (!alarm.components.empty()) {
        Value subs = Value::array();
        for (const auto& c : alarm.components)
            subs.push_back(content::write_component(c));
        record["components"] = std::move(subs);
    }
    if (!record.empty())
        alert["iCalendar"] = std::move(record);
    return alert;
}

// --- keywords ---

// The words of a CATEGORIES value, split at unescaped commas; nothing when a word is empty.
std::optional<std::vector<std::string>> category_words(std::string_view raw) {
    std::vector<std::string> out;
    std::size_t from = 0;
    // The index runs one past the last character so that the final word is closed by the same
    // branch as a comma.
    for (std::size_t i = 0; i <= raw.size(); ++i) {
        if (i < raw.size() && raw[i] == '\\') {
            // Together with the loop's own step this passes over the backslash and the character
            // after it, so an escaped comma does not split. The value a\,b,c gives the two words
            // "a,b" and "c"; decoding comes after the split for the same reason.
            ++i;
            continue;
        }
        if (i == raw.size() || raw[i] == ',') {
            auto word = content::decode_text(raw.substr(from, i - from));
            // An empty word cannot be a keyword, so "a,,b" and an empty value refuse the whole
            // line.
            if (word.empty())
                return std::nullopt;
            out.push_back(std::move(word));
            from = i + 1;
        }
    }
    return out;
}

// The event's records of converted properties, by member path.
class Records {
  public:
    // Indexes the records once, so that a lookup per participant, location or link does not scan
    // them again. Keys and values point into the event, which must outlive this object and not
    // change meanwhile. A missing or non-object record leaves the index empty, and lookups then
    // give null.
    explicit Records(const Value& event) {
        const auto* ical = member(event, "iCalendar");
        const auto* props = ical ? member(*ical, "convertedProperties") : nullptr;
        if (props && props->is_object())
            for (auto it = props->cbegin(); it != props->cend(); ++it)
                index_.emplace(it.key(), &it.value());
    }
    const Value* find(const std::string& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : it->second;
    }

  private:
    std::map<std::string_view, const Value*> index_;
};

const Value* recorded_parameters(const Value* entry) {
    return entry ? member(*entry, "parameters") : nullptr;
}

// Two levels of result: a null pointer means the member is absent, which is fine for the callers,
// while a member of another type fails the conversion.
std::expected<const Value*, Failure> object_member(const Value& v, std::string_view name) {
    const auto* m = member(v, name);
    if (m && !m->is_object())
        return std::unexpected(Failure::Convert);
    return m;
}

std::expected<void, Failure> write_participants(const Value& event, const Records& records,
                                                std::vector<content::Property>& out) {
    auto participants = object_member(event, "participants");
    auto reply_to = object_member(event, "replyTo");
    if (!participants || !reply_to)
        return std::unexpected(Failure::Convert);
    // Stands in for missing participants and has to be a named object, because the entries below
    // refer into it.
    const Value empty = Value::object();
    const Value& all = *participants ? **participants : empty;
    const auto entries = sorted_members(all);
    for (const auto& e : entries)
        if (!e.value.is_object())
            return std::unexpected(Failure::Convert);
    auto is_owner = [](const Value& p) {
        const auto* roles = member(p, "roles");
        return roles && roles->is_object() && roles->value("owner", false) == true;
    };
    auto address_of = [](const Value& p) {
        const auto* send_to = member(p, "sendTo");
        return send_address(send_to ? *send_to : Value::object(), member(p, "email"));
    };

    // The organizer's address comes from "replyTo" when there is one; a "replyTo" that yields no
    // address fails instead of falling back to an owner.
    std::optional<std::string> organizer;
    if (*reply_to) {
        organizer = send_address(**reply_to, nullptr);
        if (!organizer)
            return std::unexpected(Failure::Convert);
    }
    const Value* owner = nullptr;
    // The first owner in key order whose address matches "replyTo", or simply the first owner
    // without a "replyTo". An owner with another address must not lend its name to the ORGANIZER.
    for (const auto& e : entries)
        if (is_owner(e.value) && (!organizer || address_of(e.value) == organizer)) {
            owner = &e.value;
            break;
        }
    if (!organizer && owner)
        organizer = address_of(*owner);
    if (organizer) {
        auto params = merge_parameters(
            recorded_parameters(records.find("replyTo")),
            owner ? participant_parameters(*owner, *organizer, false) : std::vector<Mapped>{});
        if (!params)
            return std::unexpected(params.error());
        out.push_back({"ORGANIZER", std::move(*params), *organizer});
    }
    for (const auto& [k, p] : entries) {
        const auto address = address_of(p);
        if (!address)
            return std::unexpected(Failure::Convert);
        const auto* roles = member(p, "roles");
        // Missing or empty roles count as attending; otherwise some role other than "owner" must
        // be true. Not attending is a reason to skip only if the address is also the organizer's,
        // so an owner with a different address is still written as an ATTENDEE.
        bool attends = !roles || !roles->is_object() || roles->empty();
        if (roles && roles->is_object())
            for (const auto& [role, on] : roles->items())
                attends = attends || (role != "owner" && on == true);
        // The organizer alone is written as the ORGANIZER only.
        if (!attends && address == organizer)
            continue;
        // The path must match the one recorded by MemberReader::finish. An organizer who also
        // attends has a second record under "replyTo", so both properties keep their own
        // parameters.
        auto params = merge_parameters(recorded_parameters(records.find("participants/" + k)),
                                       participant_parameters(p, *address, true));
        if (!params)
            return std::unexpected(params.error());
        out.push_back({"ATTENDEE", std::move(*params), *address});
    }
    return {};
}

std::expected<void, Failure> write_places_and_links(const Value& event, const Records& records,
                                                    std::vector<content::Property>& out) {
    auto locations = object_member(event, "locations");
    auto virtuals = object_member(event, "virtualLocations");
    auto links = object_member(event, "links");
    if (!locations || !virtuals || !links)
        return std::unexpected(Failure::Convert);
    if (*locations)
        for (const auto& [k, l] : sorted_members(**locations)) {
            const auto* name = string_member(l, "name");
            if (!name)
                return std::unexpected(Failure::Convert);
            // No parameter of a LOCATION has a member, so the recorded ones return unchanged and
            // nothing is added.
            auto params = merge_parameters(recorded_parameters(records.find("locations/" + k)), {});
            if (!params)
                return std::unexpected(params.error());
            out.push_back({"LOCATION", std::move(*params), encode_text(*name)});
        }
    if (*virtuals)
        for (const auto& [k, v] : sorted_members(**virtuals)) {
            const auto* uri = string_member(v, "uri");
            if (!uri)
                return std::unexpected(Failure::Convert);
            const auto* entry = records.find("virtualLocations/" + k);
            std::vector<Mapped> mapped;
            mapped.push_back({"LABEL", text_of, member_or_null(v, "name"),
                              fresh_text(member_or_null(v, "name"))});
            // Stays null unless some feature is on, because null is also what a missing FEATURE
            // reads as; an empty object would compare as different.
            Value features = nullptr;
            std::string feature_text;
            // Sorted names give a stable text such as AUDIO,VIDEO. A recorded FEATURE=VIDEO,AUDIO
            // still reads as the same set and is kept in its own order. The text bypasses
            // encode_parameter, which would quote the joined list because of its commas.
            if (const auto* f = member(v, "features"); f && f->is_object())
                for (const auto& [fk, on] : sorted_members(*f))
                    if (on == true) {
                        features[fk] = true;
                        feature_text += (feature_text.empty() ? "" : ",") + upper(fk);
                    }
            mapped.push_back(
                {"FEATURE",
                 [](const std::optional<std::string>& raw) -> Value {
                     const auto text = parameter_value(raw);
                     if (!text.is_string())
                         return nullptr;
                     Value set = nullptr;
                     for (auto word : std::string_view(text.get_ref<const std::string&>()) |
                                          std::views::split(','))
                         set[lower(std::string_view(word.begin(), word.end()))] = true;
                     return set;
                 },
                 features,
                 feature_text.empty() ? std::nullopt : std::optional<std::string>(feature_text)});
            // A conference made elsewhere says it is a URI; a recorded one comes back as written.
            if (!entry)
                mapped.push_back(
                    {"VALUE",
                     [](const std::optional<std::string>& raw) { return parameter_value(raw); },
                     "URI", "URI"});
            auto params = merge_parameters(recorded_parameters(entry), mapped);
            if (!params)
                return std::unexpected(params.error());
            out.push_back({"CONFERENCE", std::move(*params), *uri});
        }
    if (*links)
        for (const auto& [k, l] : sorted_members(**links)) {
            const auto* href = string_member(l, "href");
            if (!href)
                return std::unexpected(Failure::Convert);
            const auto* entry = records.find("links/" + k);
            // The recorded property name decides between URL and ATTACH, even if "rel" has changed
            // since. Only a link without that name goes by "rel", where "describedby" means URL.
            const auto* written = entry ? string_member(*entry, "name") : nullptr;
            std::string name = "ATTACH";
            if (written ? *written == "url" : member_or_null(l, "rel") == "describedby")
                name = "URL";
            std::vector<Mapped> mapped;
            mapped.push_back({"FMTTYPE", text_of, member_or_null(l, "contentType"),
                              fresh_text(member_or_null(l, "contentType"))});
            auto params = merge_parameters(recorded_parameters(entry), mapped);
            if (!params)
                return std::unexpected(params.error());
            out.push_back({std::move(name), std::move(*params), *href});
        }
    return {};
}

std::expected<void, Failure> write_keywords(const Value& event, const Records& records,
                                            std::vector<content::Property>& out) {
    auto keywords = object_member(event, "keywords");
    if (!keywords)
        return std::unexpected(Failure::Convert);
    if (!*keywords)
        return {};
    // In ascending byte order from sorted_members, which the binary search further down requires.
    std::vector<std::string> words;
    for (const auto& [k, on] : sorted_members(**keywords))
        if (on == true)
            words.push_back(k);
    std::set<std::string> written;
    const auto* entry = records.find("keywords");
    const auto* lines = entry ? member(*entry, "lines") : nullptr;
    if (lines && !lines->is_array())
        return std::unexpected(Failure::Convert);
    // Rebuilds the CATEGORIES lines as they were grouped. With recorded lines "A,B" and "C" and
    // the keywords now A, C and D, the first line becomes "A", the second returns as written, and
    // D goes to a new line at the end.
    for (const auto& line : lines ? *lines : Value::array()) {
        const auto* raw = string_member(line, "value");
        auto line_words = raw ? category_words(*raw) : std::nullopt;
        if (!line_words)
            return std::unexpected(Failure::Convert);
        auto params = merge_parameters(member(line, "parameters"), {});
        if (!params)
            return std::unexpected(params.error());
        std::vector<std::string> kept;
        for (const auto& w : *line_words)
            if (std::ranges::binary_search(words, w))
                kept.push_back(w);
        // A line whose words have all been removed goes away together with its parameters.
        if (kept.empty())
            continue;
        written.insert(kept.begin(), kept.end());
        std::string value;
        // With nothing removed, the raw value is reused so that its original escaping survives;
        // otherwise the remaining words are encoded afresh.
        if (kept.size() == line_words->size()) {
            value = *raw;
        } else {
            for (const auto& w : kept) {
                if (!value.empty())
                    value += ',';
                value += encode_text(w);
            }
        }
        out.push_back({"CATEGORIES", std::move(*params), std::move(value)});
    }
    // Keywords that no recorded line covers share one new line without parameters. For an event
    // with no recorded lines, that is every keyword that is on.
    std::string rest;
    for (const auto& w : words)
        if (!written.contains(w))
            rest += (rest.empty() ? "" : ",") + encode_text(w);
    if (!rest.empty())
        out.push_back({"CATEGORIES", {}, std::move(rest)});
    return {};
}

std::expected<void, Failure> write_alerts(const Value& event,
                                          std::vector<content::Component>& out) {
    auto alerts = object_member(event, "alerts");
    if (!alerts)
        return std::unexpected(Failure::Convert);
    if (!*alerts)
        return {};
    for (const auto& [k, a] : sorted_members(**alerts)) {
        const auto* trigger = member(a, "trigger");
        const auto* type = trigger ? string_member(*trigger, "@type") : nullptr;
        const auto* record = member(a, "iCalendar");
        if (!type || (record && !record->is_object()))
            return std::unexpected(Failure::Convert);
        const auto* converted = record ? member(*record, "convertedProperties") : nullptr;
        auto recorded = [&](const char* name) {
            return recorded_parameters(converted ? member(*converted, name) : nullptr);
        };
        content::Component alarm{"VALARM", {}, {}};

        const auto action = member_or_null(a, "action");
        std::string action_text;
        // A missing action counts as "display". Other actions fail the conversion, as alert_from
        // does not map them either.
        if (action.is_null() || action == "display")
            action_text = "DISPLAY";
        else if (action == "email")
            action_text = "EMAIL";
        else
            return std::unexpected(Failure::Convert);
        auto action_params = merge_parameters(recorded("action"), {});
        if (!action_params)
            return std::unexpected(action_params.error());
        alarm.properties.push_back({"ACTION", std::move(*action_params), action_text});

        std::string value;
        Value kind;
        // The same default that relative_to gives for a missing RELATED, so a trigger without
        // "relativeTo" does not get the parameter.
        Value related = "start";
        if (*type == "OffsetTrigger") {
            const auto* offset = string_member(*trigger, "offset");
            if (!offset || !valid_offset(*offset))
                return std::unexpected(Failure::Convert);
            value = *offset;
            kind = "offset";
            if (const auto* r = member(*trigger, "relativeTo")) {
                if (*r != "start" && *r != "end")
                    return std::unexpected(Failure::Convert);
                related = *r;
            }
        } else if (*type == "AbsoluteTrigger") {
            const auto* when = string_member(*trigger, "when");
            auto text = when ? utc_to_ical(*when) : std::nullopt;
            if (!text)
                return std::unexpected(Failure::Convert);
            value = *text;
            kind = "absolute";
        } else {
            return std::unexpected(Failure::Convert);
        }
        std::vector<Mapped> mapped;
        // An offset matches the meaning of a missing VALUE, so DURATION is written only if it was
        // recorded, while an absolute trigger gains VALUE=DATE-TIME.
        mapped.push_back(
            {"VALUE", trigger_kind, kind, kind == "absolute" ? "DATE-TIME" : "DURATION"});
        if (kind == "offset")
            mapped.push_back({"RELATED", relative_to, related, upper(related.get<std::string>())});
        auto trigger_params = merge_parameters(recorded("trigger"), mapped);
        if (!trigger_params)
            return std::unexpected(trigger_params.error());
        alarm.properties.push_back({"TRIGGER", std::move(*trigger_params), std::move(value)});
        // What alert_from stored in raw form is handed over after ACTION and TRIGGER are in place,
        // so those two lead the alarm wherever they stood before.
        if (auto r = read_raw_properties(record, false, alarm.properties); !r)
            return std::unexpected(r.error());
        if (auto r = read_raw_components(record, alarm.components); !r)
            return std::unexpected(r.error());
        out.push_back(std::move(alarm));
    }
    return {};
}

}  // namespace

// Appends straight to the underlying container, which skips the search for an existing key and so
// keeps filling a large object linear. The caller must know that the key is new, or the object
// would hold it twice. `object` must already be a JSON object, as get_ref throws for another type.
void append_new(Value& object, std::string key, Value value) {
    auto& members = object.get_ref<Value::object_t&>();
    static_cast<Value::object_t::Container&>(members).emplace_back(std::move(key),
                                                                   std::move(value));
}

// Returns true when the property is taken over whole, and false when it has to be kept by the
// caller. The reader stores pointers to the ORGANIZER and ATTENDEE properties, so these must stay
// in place until finish() has run.
bool MemberReader::take_property(const content::Property& p) {
    auto record = [&](std::string key, const char* name) {
        converted_.emplace_back(std::move(key),
                                Value{{"name", name}, {"parameters", parameters_object(p)}});
    };
    if (p.name == "ORGANIZER") {
        // One organizer with a mailto: address can be mapped; a second one, or one with another
        // kind of address, is refused.
        if (organizer_ || mail_address(p.value).is_null())
            return false;
        organizer_ = &p;
        return true;
    }
    if (p.name == "ATTENDEE") {
        if (mail_address(p.value).is_null())
            return false;
        const auto id = address_id("", p.value);
        // The key comes from the address, so a second ATTENDEE with the same address would collide
        // and is refused. This also makes the keys unique, as append_new in finish() requires.
        if (!attendee_ids_.insert(id).second)
            return false;
        // The participant is not built yet, because the ORGANIZER may come later in the event and
        // finish() needs both to decide on merging.
        attendees_.push_back({id, &p});
        return true;
    }
    if (p.name == "LOCATION") {
        const auto id = ordinal_id(locations_.size() + 1);
        append_new(locations_, id,
                   Value{{"@type", "Location"}, {"name", content::decode_text(p.value)}});
        record("locations/" + id, "location");
        return true;
    }
    if (p.name == "CONFERENCE") {
        const auto id = ordinal_id(virtual_locations_.size() + 1);
        Value v{{"@type", "VirtualLocation"}, {"uri", p.value}};
        if (auto label = text_of(raw_parameter(p, "LABEL")); !label.is_null())
            v["name"] = std::move(label);
        if (auto feature = raw_parameter(p, "FEATURE")) {
            const auto text = parameter_value(feature).get<std::string>();
            for (auto word : std::string_view(text) | std::views::split(','))
                v["features"][lower(std::string_view(word.begin(), word.end()))] = true;
        }
        append_new(virtual_locations_, id, std::move(v));
        record("virtualLocations/" + id, "conference");
        return true;
    }
    if (p.name == "ATTACH" || p.name == "URL") {
        const bool attach = p.name == "ATTACH";
        if (attach) {
            // Inline content stays as written; later links would then come back before it.
            bool inline_value = attach_kept_;
            // One ENCODING, or a VALUE that is not URI, is enough to refuse the ATTACH, and
            // through attach_kept_ each later one too. Of three attachments, link, inline, link,
            // only the first is mapped. URL properties are not affected.
            for (const auto& param : p.parameters) {
                const auto name = upper(param.name);
                inline_value = inline_value || name == "ENCODING" ||
                               (name == "VALUE" && upper(param.value.value_or("")) != "URI");
            }
            if (inline_value) {
                attach_kept_ = true;
                return false;
            }
        }
        // ATTACH and URL draw from the same counter, so their keys keep the common order of both
        // kinds.
        const auto id = ordinal_id(++links_seen_);
        Value link{
            {"@type", "Link"}, {"href", p.value}, {"rel", attach ? "enclosure" : "describedby"}};
        if (auto type = text_of(raw_parameter(p, "FMTTYPE")); !type.is_null())
            link["contentType"] = std::move(type);
        append_new(links_, id, std::move(link));
        record("links/" + id, attach ? "attach" : "url");
        return true;
    }
    if (p.name == "CATEGORIES") {
        auto words = category_words(p.value);
        if (!words)
            return false;
        // A word repeated within a line or across lines becomes one keyword, and the set is what
        // lets append_new skip its own check. The raw line is still stored below, so
        // write_keywords can restore the repetition.
        for (auto& w : *words)
            if (keyword_set_.insert(w).second)
                append_new(keywords_, w, true);
        keyword_lines_.push_back(Value{{"parameters", parameters_object(p)}, {"value", p.value}});
        return true;
    }
    return false;
}

bool MemberReader::take_alarm(const content::Component& alarm) {
    if (alarm.name != "VALARM")
        return false;
    // Alarms come back in key order before those kept as written: only a leading run maps.
    auto alert = alarm_kept_ ? std::nullopt : alert_from(alarm);
    if (!alert) {
        // From here on no further alarm is mapped: with DISPLAY, AUDIO, DISPLAY only the first
        // becomes an alert. A component that is not a VALARM leaves this flag alone.
        alarm_kept_ = true;
        return false;
    }
    append_new(alerts_, ordinal_id(alerts_.size() + 1), std::move(*alert));
    return true;
}

// Turns what the take_ calls collected into members of the event. It moves most of that out of the
// reader, so it has to be the last call, after every property and alarm has been offered.
void MemberReader::finish() {
    Value participants = Value::object();
    for (const auto& a : attendees_) {
        append_new(participants, a.id, participant_from(*a.property, true));
        converted_.emplace_back(
            "participants/" + a.id,
            Value{{"name", "attendee"}, {"parameters", parameters_object(*a.property)}});
    }
    if (organizer_) {
        auto own = participant_from(*organizer_, false);
        // Marks this participant as owner and nothing else, so that write_participants emits the
        // organizer as an ORGANIZER and not as an ATTENDEE as well.
        own["roles"] = Value{{"owner", true}};
        auto id = address_id("", organizer_->value);
        // The organizer who attends is one participant, unless the two say different things.
        bool merged = false;
        if (participants.contains(id)) {
            auto& p = participants[id];
            // If ORGANIZER and ATTENDEE share an address but carry different CN values, one
            // participant could not hold both names. The organizer then gets a separate entry
            // under a salted key, and the attendee keeps the plain one.
            if (same(member_or_null(p, "name"), member_or_null(own, "name")) &&
                same(member_or_null(p, "email"), member_or_null(own, "email"))) {
                // Added beside the roles from ROLE; attendee_roles leaves "owner" out again, so
                // the ATTENDEE keeps its recorded ROLE.
                p["roles"]["owner"] = true;
                merged = true;
            } else {
                id = address_id("organizer:", organizer_->value);
            }
        }
        if (!merged)
            participants[id] = std::move(own);
        event_["replyTo"] = Value{{"imip", organizer_->value}};
        converted_.emplace_back("replyTo", Value{{"name", "organizer"},
                                                 {"parameters", parameters_object(*organizer_)}});
    }
    if (!keywords_.empty())
        converted_.emplace_back(
            "keywords", Value{{"name", "categories"}, {"lines", std::move(keyword_lines_)}});
    // Every path is new to the record: the mapped members' own records have plain names.
    auto& records = event_["iCalendar"]["convertedProperties"];
    // Indexing creates the member as null if it was not there, and append_new needs an object.
    if (!records.is_object())
        records = Value::object();
    for (auto& [k, v] : converted_)
        append_new(records, std::move(k), std::move(v));
    converted_.clear();
    // Empty collections are left out here and below, so the event does not gain members that its
    // source had nothing for.
    if (!participants.empty())
        event_["participants"] = std::move(participants);
    if (!locations_.empty())
        event_["locations"] = std::move(locations_);
    if (!virtual_locations_.empty())
        event_["virtualLocations"] = std::move(virtual_locations_);
    if (!links_.empty())
        event_["links"] = std::move(links_);
    if (!keywords_.empty())
        event_["keywords"] = std::move(keywords_);
    if (!alerts_.empty())
        event_["alerts"] = std::move(alerts_);
}

std::expected<void, Failure> write_members(const Value& event,
                                           std::vector<content::Property>& properties,
                                           std::vector<content::Component>& alarms) {
    // Shared by the three property writers; alerts carry their records themselves. The order of
    // the calls sets the order of the output: organizer and attendees, places, links, then
    // categories. A failure stops at once, and `properties` and `alarms` may by then hold the
    // output of earlier steps.
    const Records records(event);
    if (auto r = write_participants(event, records, properties); !r)
        return r;
    if (auto r = write_places_and_links(event, records, properties); !r)
        return r;
    if (auto r = write_keywords(event, records, properties); !r)
        return r;
    return write_alerts(event, alarms);
}

}  // namespace quillmere::jmap::jscalendar::detail
