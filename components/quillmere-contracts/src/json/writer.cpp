/*
 * Builds JSON text by appending to one string. Writer keeps a frame for each open container, which
 * records whether that container is still empty; key and before_value use it to place commas and
 * line breaks. Inside an object a key call must come before its value, and each begin call needs
 * its matching end call. The free functions hold the string and number formats and need no Writer.
 */
#include "quillmere/contracts/json/writer.hpp"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quillmere::contracts::json {

// Unescaped stretches are copied in one append and broken only at a byte that needs an escape.
// Bytes from 0x20 up, other than the quote and the backslash, pass through unchanged, so UTF-8 is
// kept but not validated.
void append_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, UTF-8 bytes would be negative without this cast and would be taken
        // for control characters below.
        const auto c = static_cast<unsigned char>(text[i]);
        const char* escape = nullptr;
        switch (c) {
            case '"':
                escape = "\\\"";
                break;
            case '\\':
                escape = "\\\\";
                break;
            case '\b':
                escape = "\\b";
                break;
            case '\t':
                escape = "\\t";
                break;
            case '\n':
                escape = "\\n";
                break;
            case '\f':
                escape = "\\f";
                break;
            case '\r':
                escape = "\\r";
                break;
            default:
                // The continue belongs to the for loop: the byte stays in the pending run and
                // nothing is flushed.
                if (c >= 0x20)
                    continue;
        }
        out.append(text.substr(run, i - run));
        run = i + 1;
        if (escape != nullptr) {
            out += escape;
        } else {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    out.append(text.substr(run));
    out += '"';
}

std::size_t escaped_size(std::string_view text) {
    std::size_t size = text.size() + 2;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r')
            size += 1;
        else if (c < 0x20)
            size += 5;
    }
    return size;
}

// The value must be finite; Writer::floating filters out the rest. Each layout contains a point or
// an exponent, so the text stays distinguishable from an integer.
void append_double(std::string& out, double value) {
    if (value == 0.0) {
        // Zero compares equal to -0.0, so the sign has to be read from the sign bit.
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    // Shortest round-trip digits and decimal exponent, then laid out by magnitude.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    (void)ec;
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    bool negative = false;
    if (!sci.empty() && sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.')
            digits += c;
    }
    // atoi accepts the plus sign and leading zeros that to_chars writes, so "+03" gives 3.
    const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    const int length = static_cast<int>(digits.size());
    // For 1234.5 the text is 1.2345e+03: digits 12345, exp10 3 and length 5 give k = -1 and kk =
    // 4, so the point goes after the fourth digit.
    const int k = exp10 - (length - 1);  // value = digits * 10^k
    const int kk = length + k;           // 10^(kk-1) <= value < 10^kk
    if (negative)
        out += '-';
    if (0 <= k && kk <= 16) {
        out += digits;
        // 100 has digits 1 and k = 2, giving 100.0. At 1e16 kk is 17, so the exponent layout takes
        // over.
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        out += "0.";
        // 0.001 has kk = -2, which puts two zeros after the point. 1e-6 has kk = -5 and becomes
        // 1e-6.
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += 'e';
        out += std::to_string(kk - 1);
    } else {
        out += digits[0];
        out += '.';
        out += digits.substr(1);
        out += 'e';
        out += std::to_string(kk - 1);
    }
}

Writer::Writer(Layout layout) : layout_(layout) {
    out_.reserve(128);
}

void Writer::newline_indent(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * 2, ' ');
}

// Must run before any value's text is appended. After a key the separator is already written, so
// only the flag is cleared; a root value needs no separator; an array element gets its comma and
// line break here.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (frames_.empty())
        return;
    Frame& frame = frames_.back();
    if (!frame.empty)
        out_ += ',';
    frame.empty = false;
    if (layout_ == Layout::Indented)
        newline_indent(frames_.size());
}

void Writer::key(std::string_view name) {
    assert(!frames_.empty() && "a member name belongs inside an object");
    Frame& frame = frames_.back();
    if (!frame.empty)
        out_ += ',';
    frame.empty = false;
    if (layout_ == Layout::Indented)
        newline_indent(frames_.size());
    append_string(out_, name);
    out_ += layout_ == Layout::Indented ? ": " : ":";
    // Tells the next before_value call to add no comma, since this value belongs to the name just
    // written.
    after_key_ = true;
}

void Writer::begin_object() {
    before_value();
    out_ += '{';
    frames_.push_back({});
}

void Writer::end_object() {
    // Read before the pop, which destroys the frame. With the frame gone, the closing brace is
    // indented to the parent's depth, and an empty object stays {} on one line.
    const bool empty = frames_.back().empty;
    frames_.pop_back();
    if (!empty && layout_ == Layout::Indented)
        newline_indent(frames_.size());
    out_ += '}';
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    frames_.push_back({});
}

void Writer::end_array() {
    const bool empty = frames_.back().empty;
    frames_.pop_back();
    if (!empty && layout_ == Layout::Indented)
        newline_indent(frames_.size());
    out_ += ']';
}

void Writer::string(std::string_view value) {
    before_value();
    append_string(out_, value);
}

void Writer::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::unsigned_integer(std::uint64_t value) {
    before_value();
    // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot run
    // out of room.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    out_.append(buf, end);
}

void Writer::signed_integer(std::int64_t value) {
    before_value();
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    out_.append(buf, end);
}

void Writer::floating(double value) {
    before_value();
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(value)) {
        out_ += "null";
        return;
    }
    append_double(out_, value);
}

}  // namespace quillmere::contracts::json
