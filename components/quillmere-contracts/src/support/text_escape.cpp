/*
 * Escapes text for property values and for parameter values, which use different escape
 * characters, and decodes the property form again. Each function makes one pass over its input and
 * builds a new string; the two enum arguments settle what happens to carriage returns and to
 * unknown escapes.
 */
#include "quillmere/contracts/support/text_escape.hpp"

namespace quillmere::contracts::support {

std::string escape_text(std::string_view text, CarriageReturn cr) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case ';':
                out += "\\;";
                break;
            case ',':
                out += "\\,";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                // A carriage return before a newline is dropped in either mode, so "\r\n" becomes
                // a single escaped newline. KeptAlone saves only those not followed by one,
                // including one at the very end.
                if (cr == CarriageReturn::KeptAlone &&
                    (i + 1 == text.size() || text[i + 1] != '\n'))
                    out += c;
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string decode_text(std::string_view raw, OtherEscape other) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // A backslash as the last character has nothing to escape and is copied, which also keeps
        // the read of raw[i + 1] in bounds.
        if (raw[i] != '\\' || i + 1 == raw.size()) {
            out.push_back(raw[i]);
            continue;
        }
        const char next = raw[i + 1];
        if (next == 'n' || next == 'N') {
            out.push_back('\n');
        } else if (next == '\\' || next == ';' || next == ',' || other == OtherEscape::Dropped) {
            out.push_back(next);
        } else {
            out.push_back('\\');
            // Only the backslash is written; `continue` skips the extra step so the next character
            // is copied on its own turn.
            continue;
        }
        ++i;
    }
    return out;
}

std::string escape_param_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '^':
                out += "^^";
                break;
            case '"':
                out += "^'";
                break;
            case '\n':
                out += "^n";
                break;
            // Dropped wherever it stands, so "\r\n" gives one "^n".
            case '\r':
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace quillmere::contracts::support
