/*
 * Reduces vCard and iCalendar text to sorted lists of lines, so that two spellings of the same
 * content compare equal. The first pass undoes line folding, drops properties that may change
 * without the content changing, and sorts. The second builds on it: each entry is split into name,
 * parameters and value, contact entries are settled into one vCard form, and the result is written
 * back in a uniform spelling and sorted again. Neither pass reports errors; text that is no
 * property is carried along as it stands.
 */
#include "quillmere/migration/verify/normalize_lines.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "quillmere/contracts/support/ascii.hpp"

namespace quillmere::migration::verify {
namespace {

constexpr std::array<std::string_view, 6> kVolatileProperties = {
    "REV", "PRODID", "DTSTAMP", "CREATED", "SEQUENCE", "LAST-MODIFIED"};

// The name ends at the first colon or semicolon, so DTSTAMP;X=1:2 gives DTSTAMP. An entry with
// neither is returned whole.
std::string_view property_name(std::string_view entry) {
    return entry.substr(0, entry.find_first_of(":;"));
}

bool is_volatile(std::string_view entry) {
    auto name = property_name(entry);
    return std::find(kVolatileProperties.begin(), kVolatileProperties.end(), name) !=
           kVolatileProperties.end();
}

}  // namespace

std::vector<std::string> normalize_lines(std::string_view text) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        auto next = end == std::string_view::npos ? text.size() : end + 1;
        auto line = text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
        // A CR is dropped only as part of a CRLF line end; without a newline after it, it stays in
        // the text.
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        start = next;

        // Folded lines are joined without their one leading blank: "NOTE:ab" followed by " cd"
        // becomes "NOTE:abcd".
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            // A continuation with nothing before it has no entry to join and is dropped.
            if (!entries.empty())
                entries.back().append(line.substr(1));
            continue;
        }
        entries.emplace_back(line);
    }

    // Filtering has to wait until folding is undone. Dropping a volatile line earlier would leave
    // its continuation to be joined to the entry before it.
    std::erase_if(entries, [](const std::string& entry) { return is_volatile(entry); });
    // Sorting makes the order of lines irrelevant, but duplicates stay, so the number of equal
    // lines still counts.
    std::stable_sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace quillmere::migration::verify

namespace quillmere::migration::verify {
namespace {

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string lower(std::string_view text) {
    return contracts::support::ascii_lower(text);
}

// `text` cut at every `separator` outside double quotes.
std::vector<std::string_view> split_unquoted(std::string_view text, char separator) {
    // The pieces are views into `text` and keep their quotes: a,"b,c",d cut at commas gives a,
    // "b,c" and d.
    std::vector<std::string_view> out;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"')
            quoted = !quoted;
        else if (text[i] == separator && !quoted) {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // The rest is pushed even when empty, so the result has at least one piece; read_line relies
    // on that when it takes the front.
    out.push_back(text.substr(start));
    return out;
}

std::string unquoted(std::string_view value) {
    // The size check keeps a lone quote mark from being taken for both the opening and the closing
    // one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return std::string(value);
}

// As read_line builds them, names are upper case and occur once per line, and values are stored
// without their surrounding quotes.
struct Parameter {
    std::string name;
    std::vector<std::string> values;
};

struct Line {
    std::string name;
    std::vector<Parameter> parameters;
    std::string value;

    // The pointer leads into the vector, so adding or erasing a parameter may invalidate it.
    Parameter* find(std::string_view wanted) {
        for (auto& p : parameters)
            if (p.name == wanted)
                return &p;
        return nullptr;
    }
    void erase(std::string_view wanted) {
        std::erase_if(parameters, [&](const Parameter& p) { return p.name == wanted; });
    }
    // The parameter's only value, lower case, or empty.
    std::string single(std::string_view wanted) {
        auto* p = find(wanted);
        return p && p->values.size() == 1 ? lower(p->values.front()) : std::string();
    }
};

// The head (name and parameters) and the value of an entry; none for text that is no property.
std::optional<Line> read_line(std::string_view entry, bool card) {
    // The value starts at the first colon outside quotes, so in X;P="a:b":c the value is c.
    bool quoted = false;
    std::size_t colon = std::string_view::npos;
    for (std::size_t i = 0; i < entry.size() && colon == std::string_view::npos; ++i) {
        if (entry[i] == '"')
            quoted = !quoted;
        else if (entry[i] == ':' && !quoted)
            colon = i;
    }
    // An entry without a colon, or with nothing before it, is not a property; comparable_lines
    // then keeps its text unchanged.
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    const auto head = split_unquoted(entry.substr(0, colon), ';');
    Line line{upper(head.front()), {}, std::string(entry.substr(colon + 1))};
    for (std::size_t i = 1; i < head.size(); ++i) {
        const auto equals = head[i].find('=');
        // A bare vCard 3.0 parameter is a type.
        std::string name = equals == std::string_view::npos ? (card ? "TYPE" : upper(head[i]))
                                                            : upper(head[i].substr(0, equals));
        // In a card, TEL;HOME:1 reads as TYPE=HOME. Elsewhere a bare parameter gets no value and
        // is erased at the end.
        const std::string_view raw =
            equals == std::string_view::npos ? (card ? head[i] : "") : head[i].substr(equals + 1);
        // Repeated parameters are merged, so TYPE=HOME;TYPE=CELL and TYPE=HOME,CELL give the same
        // two values.
        Parameter* joined = line.find(name);
        if (!joined) {
            line.parameters.push_back({std::move(name), {}});
            joined = &line.parameters.back();
        }
        // Cutting comes before unquoting, because a comma inside quotes belongs to the value.
        for (const auto value : split_unquoted(raw, ','))
            if (!value.empty() && value != "\"\"")
                joined->values.push_back(unquoted(value));
    }
    std::erase_if(line.parameters, [](const Parameter& p) { return p.values.empty(); });
    return line;
}

bool is_date_property(std::string_view name) {
    return name == "BDAY" || name == "ANNIVERSARY" || name == "DEATHDATE";
}

// The media type of a vCard 3.0 TYPE on a base64 property: PHOTO;TYPE=JPEG is image/jpeg.
std::string media_type(std::string_view property, std::string type) {
    type = lower(type);
    // A type that already holds a slash is a full media type and needs no prefix.
    if (type.find('/') != std::string::npos)
        return type;
    if (property == "SOUND")
        return "audio/" + type;
    if (property == "KEY")
        return "application/" + type;
    return "image/" + type;
}

// The vCard 4.0 form of what 3.0 writes otherwise, and one spelling for TYPE and PREF.
void settle_card_line(Line& line) {
    // The property without its group (item1.TEL is a TEL).
    const std::string name = line.name.substr(line.name.rfind('.') + 1);
    // TYPE is settled first because the base64 step below depends on it. For example,
    // EMAIL;TYPE=INTERNET,PREF,Work becomes EMAIL with TYPE=work and PREF=1.
    if (auto* type = line.find("TYPE")) {
        bool pref = false;
        // A quoted list is a list too: no type holds a comma.
        std::vector<std::string> types;
        for (const auto& value : type->values)
            for (const auto part : split_unquoted(value, ','))
                if (!part.empty())
                    types.push_back(lower(part));
        type->values = std::move(types);
        std::erase_if(type->values, [&](const std::string& value) {
            const bool is_pref = value == "pref";
            pref = pref || is_pref;
            return is_pref || (name == "EMAIL" && value == "internet");
        });
        // unique removes only neighbouring duplicates, so the values must be sorted first; sorting
        // also makes their order irrelevant.
        std::sort(type->values.begin(), type->values.end());
        type->values.erase(std::unique(type->values.begin(), type->values.end()),
                           type->values.end());
        // `type` must not be used after this point, since erasing or adding a parameter can move
        // the elements.
        if (type->values.empty())
            line.erase("TYPE");
        // An explicit PREF wins over the one derived from the type.
        if (pref && !line.find("PREF"))
            line.parameters.push_back({"PREF", {"1"}});
    }
    const std::string value_type = line.single("VALUE");
    // These VALUE types only state how the value is written, so a line with one and a line without
    // it should compare equal. The date types are dropped for date properties alone.
    if (value_type == "text" || value_type == "uri" ||
        (is_date_property(name) &&
         (value_type == "date" || value_type == "date-time" || value_type == "date-and-or-time")))
        line.erase("VALUE");
    if (name == "TEL" && lower(line.value.substr(0, 4)) == "tel:")
        line.value.erase(0, 4);
    // Brings dates to the basic form: 1985-04-12T10:20:30-05:00 becomes 19850412T102030-0500. Only
    // hyphens in the first ten characters go, which keeps the sign of the offset, and only colons
    // after the T. The size check must come before the indexing.
    if (is_date_property(name) && line.value.size() >= 10 && line.value[4] == '-' &&
        line.value[7] == '-') {
        std::string settled;
        const auto time = line.value.find('T');
        for (std::size_t i = 0; i < line.value.size(); ++i) {
            const char c = line.value[i];
            if ((c == '-' && i < 10) || (c == ':' && time != std::string::npos && i > time))
                continue;
            settled.push_back(c);
        }
        line.value = std::move(settled);
    }
    // Inline base64 becomes a data URI: PHOTO;ENCODING=b;TYPE=JPEG:abc turns into
    // PHOTO:data:image/jpeg;base64,abc. With no type, or several, the media type is left out.
    if (const std::string encoding = line.single("ENCODING");
        encoding == "b" || encoding == "base64") {
        std::string type;
        if (auto* t = line.find("TYPE"); t && t->values.size() == 1)
            type = t->values.front();
        line.value = "data:" + (type.empty() ? std::string() : media_type(name, type)) +
                     ";base64," + line.value;
        line.erase("ENCODING");
        line.erase("TYPE");
    }
    // GEO:37.4;-122.1 becomes GEO:geo:37.4,-122.1; a value that already has the scheme is left
    // alone.
    if (name == "GEO" && !lower(line.value).starts_with("geo:")) {
        const auto semicolon = line.value.find(';');
        if (semicolon != std::string::npos)
            line.value =
                "geo:" + line.value.substr(0, semicolon) + "," + line.value.substr(semicolon + 1);
    }
}

// A value of nothing but separators holds nothing either (N:;;;; or ADR:;;;;;;).
bool says_nothing(std::string_view value) {
    // all_of is true for an empty range, so an empty value says nothing either.
    return std::all_of(value.begin(), value.end(), [](char c) { return c == ';' || c == ','; });
}

std::string written(const Line& line) {
    std::string out = line.name;
    // Sorting a copy by name makes parameter order irrelevant and leaves the line itself
    // untouched.
    auto parameters = line.parameters;
    std::stable_sort(parameters.begin(), parameters.end(),
                     [](const Parameter& a, const Parameter& b) { return a.name < b.name; });
    for (const auto& p : parameters) {
        out += ';';
        out += p.name;
        out += '=';
        for (std::size_t i = 0; i < p.values.size(); ++i) {
            if (i > 0)
                out += ',';
            // Quotes are put back only where a separator in the value needs them, so P="a" and P=a
            // are written alike.
            const bool quote = p.values[i].find_first_of(":;,") != std::string::npos;
            if (quote)
                out += '"';
            out += p.values[i];
            if (quote)
                out += '"';
        }
    }
    out += ':';
    out += line.value;
    return out;
}

}  // namespace

std::vector<std::string> comparable_lines(model::DataKind kind, std::string_view text) {
    const bool card = kind == model::DataKind::Contacts;
    std::vector<std::string> out;
    for (auto& entry : normalize_lines(text)) {
        auto line = read_line(entry, card);
        if (!line) {
            // Text that is no property still has to match on the other side, so it is kept rather
            // than dropped.
            out.push_back(std::move(entry));
            continue;
        }
        if (card) {
            // VERSION would differ between a 3.0 and a 4.0 card of the same contact, and
            // KIND:individual says no more than a missing KIND.
            if (line->name == "VERSION" ||
                (line->name == "KIND" && lower(line->value) == "individual"))
                continue;
            settle_card_line(*line);
        }
        // Checked after settling, so that a property with an empty value equals one that is
        // absent.
        if (says_nothing(line->value))
            continue;
        out.push_back(written(*line));
    }
    // Rewriting can change the order: "tel:1" sorts after "UID:1", but as "TEL:1" it comes before.
    std::stable_sort(out.begin(), out.end());
    return out;
}

}  // namespace quillmere::migration::verify
