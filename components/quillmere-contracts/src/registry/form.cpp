/*
 * Compares type forms and derives wire names. Form equality follows nested elements, and the two
 * name functions turn C++ spellings into those the front-end uses.
 */
#include "quillmere/contracts/registry/form.hpp"

#include <cctype>

#include "quillmere/contracts/support/ascii.hpp"

namespace quillmere::contracts::registry {

bool operator==(const Form& a, const Form& b) {
    if (a.kind != b.kind) {
        return false;
    }
    switch (a.kind) {
        case FormKind::integer:
            return a.width == b.width;
        case FormKind::nullable:
        case FormKind::list:
            return a.element != nullptr && b.element != nullptr && *a.element == *b.element;
        case FormKind::named:
            // Named types compare by address, so each type must exist as a single object.
            return a.type == b.type;
        default:
            return true;
    }
}

std::string wire_variant_name(const TypeDecl& type, const Variant& variant) {
    if (type.rename == RenameRule::lower_case)
        return support::ascii_lower(variant.name);
    return std::string(variant.name);
}

std::string lower_camel_case(std::string_view snake) {
    std::string out;
    out.reserve(snake.size());
    bool upper_next = false;
    for (char c : snake) {
        if (c == '_') {
            // A leading underscore is dropped without raising the next letter: attempt_id becomes
            // attemptId, and _id becomes id.
            upper_next = !out.empty();
            continue;
        }
        out.push_back(upper_next ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                                 : c);
        upper_next = false;
    }
    return out;
}

}  // namespace quillmere::contracts::registry
