/*
 * Splits free text at white space into double-quoted search terms, falling back to byte-wise
 * splitting when the text is not valid UTF-8. Runs of white space produce no empty terms.
 */
#include "quillmere/store/search_terms.hpp"

#include "lib/unicode.hpp"

namespace quillmere::store::lib {

namespace {

// Inner quotes are doubled: the word a"b becomes "a""b".
std::string quote(std::string_view word) {
    std::string term = "\"";
    for (char c : word) {
        term += c;
        if (c == '"')
            term += '"';
    }
    term += '"';
    return term;
}

}  // namespace

std::vector<std::string> search_terms(std::string_view text) {
    std::vector<std::string> terms;
    auto cps = decode_utf8(text);
    if (!cps) {
        // Not UTF-8: only ASCII white space separates words.
        std::size_t start = 0;
        // Runs one step past the end so that the last word is flushed too.
        for (std::size_t i = 0; i <= text.size(); ++i) {
            const auto b = i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
            // Bytes from 0x80 up are kept in the word; tested as code points, 0xA0 would count as
            // a space.
            if (i == text.size() || (b < 0x80 && is_white_space(b))) {
                if (i > start)
                    terms.push_back(quote(text.substr(start, i - start)));
                start = i + 1;
            }
        }
        return terms;
    }
    std::size_t start = 0;
    for (const auto& cp : *cps) {
        if (is_white_space(cp.value)) {
            if (cp.offset > start)
                terms.push_back(quote(text.substr(start, cp.offset - start)));
            start = cp.offset + cp.length;
        }
    }
    if (start < text.size())
        terms.push_back(quote(text.substr(start)));
    return terms;
}

}  // namespace quillmere::store::lib
