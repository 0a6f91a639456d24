/*
 * Converts HTML into readable plain text in one forward scan, without building a tree.
 * html_to_text treats what it finds at its position as an entity, a comment, a tag or text, then
 * moves past what it consumed. Text and line breaks go to a TextBuilder, which collapses white
 * space and holds a space back until more text follows. The result is made valid UTF-8 once, at
 * the end, because text bytes are copied one at a time on the way.
 */
#include <algorithm>
#include <array>
#include <cstdint>

#include "quillmere/contracts/support/utf8.hpp"
#include "text.hpp"

namespace quillmere::mime::detail {

namespace {

constexpr std::array<std::string_view, 22> kBlockTags = {
    "p",  "div", "li", "tr", "table", "ul", "ol", "h1", "h2",      "h3",      "h4",
    "h5", "h6",  "hr", "br", "pre",   "dl", "dt", "dd", "section", "article", "blockquote"};

bool is_block(std::string_view name) {
    return std::ranges::find(kBlockTags, name) != kBlockTags.end();
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Zero, surrogates and values above 0x10FFFF become U+FFFD, so a numeric entity cannot put a NUL
// or an unencodable value into the text.
void append_scalar(std::string& out, std::uint32_t cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = 0xFFFD;
    contracts::support::append_utf8(out, cp);
}

struct Named {
    std::string_view name;
    std::uint32_t cp;
};
// Names are case-sensitive: "Auml" and "auml" are different letters.
constexpr std::array<Named, 77> kNamed = {
    {{"amp", '&'},      {"lt", '<'},       {"gt", '>'},       {"quot", '"'},     {"apos", '\''},
     {"nbsp", 0xA0},    {"copy", 0xA9},    {"reg", 0xAE},     {"euro", 0x20AC},  {"hellip", 0x2026},
     {"mdash", 0x2014}, {"ndash", 0x2013}, {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"ldquo", 0x201C},
     {"rdquo", 0x201D}, {"bull", 0x2022},  {"trade", 0x2122}, {"laquo", 0xAB},   {"raquo", 0xBB},
     {"deg", 0xB0},     {"middot", 0xB7},  {"szlig", 0xDF},   {"shy", 0xAD},     {"aacute", 0xE1},
     {"eacute", 0xE9},  {"iacute", 0xED},  {"oacute", 0xF3},  {"uacute", 0xFA},  {"yacute", 0xFD},
     {"Aacute", 0xC1},  {"Eacute", 0xC9},  {"Iacute", 0xCD},  {"Oacute", 0xD3},  {"Uacute", 0xDA},
     {"Yacute", 0xDD},  {"agrave", 0xE0},  {"egrave", 0xE8},  {"igrave", 0xEC},  {"ograve", 0xF2},
     {"ugrave", 0xF9},  {"Agrave", 0xC0},  {"Egrave", 0xC8},  {"Igrave", 0xCC},  {"Ograve", 0xD2},
     {"Ugrave", 0xD9},  {"auml", 0xE4},    {"euml", 0xEB},    {"iuml", 0xEF},    {"ouml", 0xF6},
     {"uuml", 0xFC},    {"yuml", 0xFF},    {"Auml", 0xC4},    {"Euml", 0xCB},    {"Iuml", 0xCF},
     {"Ouml", 0xD6},    {"Uuml", 0xDC},    {"acirc", 0xE2},   {"ecirc", 0xEA},   {"icirc", 0xEE},
     {"ocirc", 0xF4},   {"ucirc", 0xFB},   {"Acirc", 0xC2},   {"Ecirc", 0xCA},   {"Icirc", 0xCE},
     {"Ocirc", 0xD4},   {"Ucirc", 0xDB},   {"atilde", 0xE3},  {"ntilde", 0xF1},  {"otilde", 0xF5},
     {"Atilde", 0xC3},  {"Ntilde", 0xD1},  {"Otilde", 0xD5},  {"ccedil", 0xE7},  {"Ccedil", 0xC7},
     {"aring", 0xE5},   {"Aring", 0xC5}}};

// Decodes the entity at html[i] == '&'; answers the bytes consumed, 0 when it is no entity.
std::size_t decode_entity(std::string_view html, std::size_t i, std::string& out) {
    // Allows at most nine characters between the ampersand and the semicolon, enough for
    // "&#x10FFFF;". A more distant semicolon is taken to belong to ordinary text.
    const std::size_t semi = html.find(';', i + 1);
    if (semi == std::string_view::npos || semi - i > 10)
        return 0;
    const std::string_view body = html.substr(i + 1, semi - i - 1);
    if (body.size() >= 2 && body[0] == '#') {
        const bool hex = body[1] == 'x' || body[1] == 'X';
        const std::string_view digits = body.substr(hex ? 2 : 1);
        if (digits.empty())
            return 0;
        std::uint32_t cp = 0;
        for (const char c : digits) {
            std::uint32_t d = 0;
            if (c >= '0' && c <= '9') {
                d = static_cast<std::uint32_t>(c - '0');
            } else if (hex && c >= 'a' && c <= 'f') {
                d = static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (hex && c >= 'A' && c <= 'F') {
                d = static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return 0;
            }
            // Clamped at each digit so that the next multiplication cannot wrap 32 bits.
            // "&#99999999;" stops at 0x110000, one past the last code point, and append_scalar
            // turns it into U+FFFD.
            cp = std::min<std::uint32_t>(cp * (hex ? 16 : 10) + d, 0x110000);
        }
        append_scalar(out, cp);
        return semi - i + 1;
    }
    for (const auto& n : kNamed) {
        if (body == n.name) {
            append_scalar(out, n.cp);
            return semi - i + 1;
        }
    }
    return 0;
}

// Position just after the case-insensitive `needle` at or after `from`, or the end.
std::size_t skip_past(std::string_view html, std::size_t from, std::string_view needle) {
    for (std::size_t i = from; i + needle.size() <= html.size(); ++i) {
        if (ascii_iequals(html.substr(i, needle.size()), needle))
            return i + needle.size();
    }
    return html.size();
}

// Remembers a run of white space as one pending space and writes it only when text follows on the
// same line. Two blanks between words thus give one, and blanks around a line break give none.
class TextBuilder {
  public:
    void text_char(char c) {
        if (is_space(c)) {
            pending_space_ = true;
            return;
        }
        flush_space();
        out_ += c;
    }
    // Takes decoded entities whole, without the white-space test, so "&#32;" or "&nbsp;" stays a
    // character of its own.
    void append(std::string_view s) {
        flush_space();
        out_ += s;
    }
    // Adjacent block tags share one break: a closing p followed by an opening p ends the line
    // once, and nothing is added at the very start.
    void line_break() {
        pending_space_ = false;
        if (!out_.empty() && out_.back() != '\n')
            out_ += '\n';
    }
    // Adds a newline each time, so two br tags in a row leave an empty line.
    void hard_break() {
        pending_space_ = false;
        out_ += '\n';
    }
    std::string take() {
        while (!out_.empty() && out_.back() == '\n')
            out_.pop_back();
        return std::move(out_);
    }

  private:
    void flush_space() {
        if (pending_space_ && !out_.empty() && out_.back() != '\n')
            out_ += ' ';
        pending_space_ = false;
    }
    std::string out_;
    bool pending_space_ = false;
};

}  // namespace

std::string html_to_text(std::string_view html) {
    TextBuilder b;
    std::size_t i = 0;
    while (i < html.size()) {
        const char c = html[i];
        if (c == '&') {
            std::string decoded;
            // An ampersand that starts no known entity stays as text, as in "R&D".
            if (const std::size_t used = decode_entity(html, i, decoded); used != 0) {
                b.append(decoded);
                i += used;
                continue;
            }
            b.text_char(c);
            ++i;
            continue;
        }
        if (c != '<') {
            b.text_char(c);
            ++i;
            continue;
        }
        // Handled ahead of tags because a comment may hold ">" characters; an unclosed comment
        // swallows the rest.
        if (html.substr(i, 4) == "<!--") {
            i = skip_past(html, i + 4, "-->");
            continue;
        }
        // A tag: its name, then everything to the closing '>' outside quotes.
        std::size_t j = i + 1;
        const bool closing = j < html.size() && html[j] == '/';
        if (closing)
            ++j;
        const std::size_t name_start = j;
        while (j < html.size() && !is_space(html[j]) && html[j] != '>' && html[j] != '/')
            ++j;
        const std::string name = ascii_lower(html.substr(name_start, j - name_start));
        // A "<" followed by white space, ">" or the end is text, so "a < b" keeps its sign.
        if (name.empty() && !closing && (j >= html.size() || html[j] != '!')) {
            b.text_char(c);
            ++i;
            continue;
        }
        char quote = 0;
        // A ">" inside a quoted attribute value does not end the tag.
        while (j < html.size() && (quote != 0 || html[j] != '>')) {
            if (quote != 0 && html[j] == quote) {
                quote = 0;
            } else if (quote == 0 && (html[j] == '"' || html[j] == '\'')) {
                quote = html[j];
            }
            ++j;
        }
        i = j < html.size() ? j + 1 : j;
        // Script and style bodies are code, not text, and may contain "<", so the scan jumps to
        // the matching end tag and past its ">".
        if (!closing && (name == "script" || name == "style")) {
            i = skip_past(html, i, name == "script" ? "</script" : "</style");
            const std::size_t gt = html.find('>', i);
            i = gt == std::string_view::npos ? html.size() : gt + 1;
            continue;
        }
        // Tested before is_block, whose list also holds br and would merge repeated breaks.
        if (name == "br") {
            b.hard_break();
        } else if (is_block(name)) {
            b.line_break();
        }
    }
    return valid_utf8_copy(b.take());
}

}  // namespace quillmere::mime::detail
