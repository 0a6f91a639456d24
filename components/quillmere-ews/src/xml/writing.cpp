/*
 * Builds the text of EWS requests: the SOAP envelope, escaped character data, UTC timestamps and
 * the folder element for a mailbox. Values from outside go through escape_text first and are then
 * placed in a fragment, which soap_envelope wraps without looking at it.
 */
#include <fmt/format.h>

#include "quillmere/contracts/support/utf8.hpp"
#include "quillmere/ews/xml.hpp"

namespace quillmere::ews::xml {

namespace {

constexpr std::string_view kUnwritableText =
    "Text contains a character that EWS requests cannot carry";

// XML 1.0 has no way to write these, not even as references.
bool is_unwritable(char32_t c) {
    return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF;
}

}  // namespace

// The body is inserted as it stands, so it must already be well-formed XML with its values
// escaped. Its fragments rely on the prefixes s, m and t bound here.
std::string soap_envelope(std::string_view body) {
    std::string out;
    out.reserve(348 + body.size());
    out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    out += "<s:Envelope xmlns:s=\"";
    out += kSoapNamespace;
    out += "\"\n xmlns:m=\"";
    out += kMessagesNamespace;
    out += "\"\n xmlns:t=\"";
    out += kTypesNamespace;
    out += "\">\n";
    out += "<s:Header><t:RequestServerVersion Version=\"Exchange2013_SP1\"/></s:Header><s:Body>";
    out += body;
    out += "</s:Body></s:Envelope>";
    return out;
}

ProviderResult<std::string> escape_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto seq = contracts::support::decode_utf8_at(text, i);
        // Undecodable UTF-8 and characters XML cannot carry refuse the whole text; nothing is
        // dropped or replaced.
        if (!seq || is_unwritable(seq->code_point))
            return std::unexpected(ProviderError::protocol(kUnwritableText));
        switch (seq->code_point) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            // Quotes are escaped too, so the result also fits inside a quoted attribute, as
            // distinguished_folder_id needs: a"b becomes a&quot;b.
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '\r':
                // Written as a reference so that the server's line-end handling keeps it.
                out += "&#13;";
                break;
            default:
                out.append(text.substr(i, seq->length));
                break;
        }
        // Advances by the whole sequence, so a multi-byte character is copied intact and never
        // split.
        i += seq->length;
    }
    return out;
}

std::string format_datetime_utc(contracts::json::UtcTime instant) {
    using namespace std::chrono;
    // Rounds towards the past, so the time of day is never negative: one second before 1970 gives
    // 1969-12-31T23:59:59+00:00.
    const auto day = floor<days>(instant);
    const year_month_day date{day};
    const auto since_midnight = instant - day;
    const auto nanos = static_cast<long long>(duration_cast<nanoseconds>(since_midnight).count());
    const long long seconds = nanos / 1'000'000'000;
    const long long fraction = nanos % 1'000'000'000;
    std::string out =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                    static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                    seconds / 3600, seconds / 60 % 60, seconds % 60);
    if (fraction != 0) {
        // Uses the shortest of 3, 6 or 9 digits that loses nothing. 250 ms is 250,000,000 ns and
        // gives ".250"; 1,500 µs is 1,500,000 ns and gives ".001500". The zero padding keeps the
        // digits in their places.
        if (fraction % 1'000'000 == 0)
            out += fmt::format(".{:03}", fraction / 1'000'000);
        else if (fraction % 1'000 == 0)
            out += fmt::format(".{:06}", fraction / 1'000);
        else
            out += fmt::format(".{:09}", fraction);
    }
    out += "+00:00";
    return out;
}

ProviderResult<std::string> distinguished_folder_id(std::string_view mailbox,
                                                    std::string_view folder) {
    auto name = escape_text(folder);
    if (!name)
        return std::unexpected(std::move(name.error()));
    auto address = escape_text(mailbox);
    if (!address)
        return std::unexpected(std::move(address.error()));
    return "<t:DistinguishedFolderId Id=\"" + *name + "\"><t:Mailbox><t:EmailAddress>" + *address +
           "</t:EmailAddress></t:Mailbox></t:DistinguishedFolderId>";
}

}  // namespace quillmere::ews::xml
