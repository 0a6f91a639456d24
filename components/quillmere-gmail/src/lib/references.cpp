/*
 * Helpers shared by the provider's code. They write and read resource references as two-element
 * JSON arrays, read object members without throwing on a wrong type, compare JSON by content and
 * format instants as RFC 3339 text. The readers build on one another: the copying forms call the
 * viewing ones, and the required form turns an empty result into an error.
 */
#include <fmt/format.h>

#include "quillmere/gmail/lib.hpp"

namespace quillmere::gmail::lib {

namespace {

void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char ch : text) {
        // As a signed `char`, a byte of non-ASCII UTF-8 would be negative and pass the test for
        // control characters below; unsigned, it is copied as it is.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case 0x08:
                out += "\\b";
                break;
            case 0x09:
                out += "\\t";
                break;
            case 0x0A:
                out += "\\n";
                break;
            case 0x0C:
                out += "\\f";
                break;
            case 0x0D:
                out += "\\r";
                break;
            default:
                if (c < 0x20)
                    out += fmt::format("\\u00{:02x}", c);
                else
                    out.push_back(ch);
        }
    }
    out.push_back('"');
}

enum class NumberForm { NonNegative, Negative, Floating };

NumberForm number_form(const Json& value) {
    if (value.is_number_float())
        return NumberForm::Floating;
    // The unsigned test comes first because a value above the signed 64-bit range would turn
    // negative when read as signed.
    if (value.is_number_unsigned() || value.get<std::int64_t>() >= 0)
        return NumberForm::NonNegative;
    return NumberForm::Negative;
}

}  // namespace

// No spaces are written, so equal pairs give equal text: `a` and `b` become `["a","b"]`. Quoting
// keeps the two parts distinct whatever characters they contain.
std::string format_resource_reference(std::string_view collection, std::string_view item) {
    std::string out = "[";
    append_json_string(out, collection);
    out.push_back(',');
    append_json_string(out, item);
    out.push_back(']');
    return out;
}

ProviderResult<std::pair<std::string, std::string>> parse_resource_reference(
    std::string_view text) {
    auto parsed = contracts::json::parse_value(text);
    // The size is checked before the elements are indexed. Broken JSON, a wrong count and a
    // non-text element all give the same error.
    if (!parsed || !parsed->is_array() || parsed->size() != 2 || !(*parsed)[0].is_string() ||
        !(*parsed)[1].is_string())
        return std::unexpected(ProviderError::protocol(kInvalidReference));
    return std::pair((*parsed)[0].get<std::string>(), (*parsed)[1].get<std::string>());
}

std::string string_field(const Json& value, std::string_view name) {
    return std::string(string_view_field(value, name));
}

// The view leads into `value`, so it must not outlive that JSON or a change to it. Absent,
// non-text and empty members all read as empty and cannot be told apart.
std::string_view string_view_field(const Json& value, std::string_view name) {
    if (!value.is_object())
        return {};
    const auto member = value.find(name);
    if (member == value.end() || !member->is_string())
        return {};
    return member->get_ref<const std::string&>();
}

// An empty text counts as missing.
ProviderResult<std::string> required_string_field(const Json& value, std::string_view name) {
    std::string text = string_field(value, name);
    if (text.empty())
        return std::unexpected(ProviderError::protocol(kIncompleteResponse));
    return text;
}

// The span borrows the array's storage, so it ends with `value`; `array_field` copies the elements
// for callers that need them longer.
std::span<const Json> array_elements(const Json& value, std::string_view name) {
    if (!value.is_object())
        return {};
    const auto member = value.find(name);
    if (member == value.end() || !member->is_array())
        return {};
    const auto& elements = member->get_ref<const Json::array_t&>();
    return {elements.data(), elements.size()};
}

std::vector<Json> array_field(const Json& value, std::string_view name) {
    const auto elements = array_elements(value, name);
    return {elements.begin(), elements.end()};
}

RemoteRef make_remote_ref(const GmailProvider& provider, std::string_view id) {
    return RemoteRef{provider.account_id(), std::string(id), std::nullopt};
}

std::string string_from_bytes(std::string_view bytes) {
    return std::string(bytes);
}

ProviderError clone_error(const ProviderError& error) {
    return error;
}

bool json_value_eq(const Json& a, const Json& b) {
    // Numbers come before the type check because one integer may be held as signed or unsigned,
    // which are different types. A signed 5 equals an unsigned 5, but 1 and 1.0 differ, being of
    // different forms.
    if (a.is_number() && b.is_number()) {
        const NumberForm form = number_form(a);
        if (form != number_form(b))
            return false;
        switch (form) {
            case NumberForm::Floating:
                return a.get<double>() == b.get<double>();
            case NumberForm::NonNegative:
                return a.get<std::uint64_t>() == b.get<std::uint64_t>();
            case NumberForm::Negative:
                return a.get<std::int64_t>() == b.get<std::int64_t>();
        }
    }
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
        case Json::value_t::null:
            return true;
        case Json::value_t::boolean:
            return a.get<bool>() == b.get<bool>();
        case Json::value_t::string:
            return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case Json::value_t::array: {
            if (a.size() != b.size())
                return false;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!json_value_eq(a[i], b[i]))
                    return false;
            }
            return true;
        }
        case Json::value_t::object: {
            // With equal sizes and unique names, finding each member of `a` in `b` is enough; `b`
            // cannot hold an extra one.
            if (a.size() != b.size())
                return false;
            // Member order is not content: compare by name.
            for (auto it = a.begin(); it != a.end(); ++it) {
                const auto other = b.find(it.key());
                if (other == b.end() || !json_value_eq(it.value(), *other))
                    return false;
            }
            return true;
        }
        default:
            return a == b;
    }
}

ProviderResult<void> check_resource_reference(const GmailProvider& provider, const RemoteRef& ref) {
    // A reference made for another account is refused, even if its id would be well formed. The
    // limit of 4096 counts bytes.
    if (ref.account_id != provider.account_id() || ref.remote_id.empty() ||
        ref.remote_id.size() > 4096)
        return std::unexpected(ProviderError::protocol(kInvalidReference));
    return {};
}

std::string format_rfc3339(std::chrono::sys_time<std::chrono::nanoseconds> instant) {
    using namespace std::chrono;
    // `floor` rounds towards the past, so the time of day is never negative. One nanosecond before
    // 1970 falls on 1969-12-31 at 23:59:59.999999999.
    const auto day = floor<days>(instant);
    const year_month_day date{day};
    const hh_mm_ss<nanoseconds> time{instant - day};
    const int y = static_cast<int>(date.year());
    // Outside four digits the year gets a sign, as in `+10000`; the width of 6 includes it.
    std::string out = (y >= 0 && y <= 9999) ? fmt::format("{:04}", y) : fmt::format("{:+06}", y);
    out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count());
    const auto ns = time.subseconds().count();
    if (ns != 0) {
        // The shortest of three, six or nine digits that loses nothing: 500000000 ns gives `.500`,
        // 2000 ns gives `.000002` and 1500 ns gives `.000001500`. Whole seconds have no fraction.
        if (ns % 1'000'000 == 0)
            out += fmt::format(".{:03}", ns / 1'000'000);
        else if (ns % 1'000 == 0)
            out += fmt::format(".{:06}", ns / 1'000);
        else
            out += fmt::format(".{:09}", ns);
    }
    out += "+00:00";
    return out;
}

}  // namespace quillmere::gmail::lib
