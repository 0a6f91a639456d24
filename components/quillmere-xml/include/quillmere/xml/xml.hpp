#pragma once

// The one strict XML reader: document type and entity declarations are refused before any
// parsing, references are resolved here (only the five predefined entities and character
// references of XML characters), the input must be UTF-8 without NUL, prefixes are resolved to
// namespace names, and the walk is counted against the caller's bounds without recursion.
// The counts are checked on the raw bytes before any tree is built, so a refused body costs
// no more memory than itself. Callers map the error kinds to their own texts.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::xml {

inline constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

struct Limits {
    // Elements in the whole document, and the deepest nesting (the document element is 1).
    // The attributes of the whole document (namespace declarations included) are held to
    // max_elements as well.
    std::size_t max_elements = 0;
    std::size_t max_depth = 0;
    // Attributes of one element, namespace declarations included.
    std::size_t max_attributes = 256;
};

enum class ErrorKind {
    // A DOCTYPE or an entity declaration.
    Declaration,
    // Not UTF-8, or a NUL byte.
    Encoding,
    // Malformed markup, or a malformed reference in character data.
    Syntax,
    // The input ends with an element still open.
    Incomplete,
    // A well-formed reference in character data to anything but the predefined entities or an
    // XML character.
    Entity,
    // A malformed attribute, a bad reference in a value, or the same attribute twice (written
    // alike, or with prefixes bound to one namespace name).
    Attribute,
    // A prefix with no declaration in scope, a name with more than one colon or an empty part,
    // or a declaration the namespace rules forbid (an empty namespace name for a prefix, the
    // xml and xmlns prefixes and namespace names bound otherwise, the xmlns prefix on a name).
    Namespace,
    // More elements, attributes or a deeper nesting than the caller allows.
    Limits,
    // No document element, or more than one.
    Document,
    // The caller's event handler ended the walk.
    Stopped,
};

struct Error {
    ErrorKind kind = ErrorKind::Syntax;
    // Byte offset in the input where it was found, when known.
    std::size_t offset = 0;
    // Attribute only: a value holds a reference that does not resolve (rather than a malformed
    // or repeated attribute).
    bool in_value = false;
};

template <typename T>
using Result = std::expected<T, Error>;

// Attributes as written (namespace declarations included, names with their prefixes), values
// with references resolved, in document order.
using Attributes = std::vector<std::pair<std::string, std::string>>;

struct Element {
    // Bound namespace name; empty for an unprefixed name with no default namespace in scope.
    std::string namespace_name;
    std::string name;
    // All character data directly inside, concatenated, references resolved, CDATA as is.
    std::string text;
    Attributes attributes;
    std::vector<Element> children;

    bool is(std::string_view ns, std::string_view local) const {
        return namespace_name == ns && name == local;
    }
    // The first direct child of that identity, or null.
    const Element* first_child(std::string_view ns, std::string_view local) const;
    // This element's descendants (not itself) hold one of that identity.
    bool holds(std::string_view ns, std::string_view local) const;
};

// The document element with everything below it.
Result<Element> parse_tree(std::string_view body, const Limits& limits);

// The event form over the same reader. Views are valid for the call only. Text comes in pieces
// (character data resolved, CDATA sections as is) between the element's start and end; text at
// the document level is never reported.
struct StartElement {
    std::string_view namespace_name;
    std::string_view name;
    std::span<const std::pair<std::string, std::string>> attributes;
    // 1 for the document element.
    std::size_t depth = 0;
    // Written as an empty-element tag ("<a/>"); its end event follows at once.
    bool self_closing = false;
};

struct EndElement {
    std::string_view namespace_name;
    std::string_view name;
    std::size_t depth = 0;
};

class EventHandler {
  public:
    virtual ~EventHandler() = default;
    // Returning false ends the walk with ErrorKind::Stopped; the handler keeps its own reason.
    virtual bool start(const StartElement& element) = 0;
    virtual bool text(std::string_view text) = 0;
    virtual bool end(const EndElement& element) = 0;
};

// The checks of the tree form, with the events in document order. Markup errors, the counts of
// elements and attributes and the count of document elements are found before the first event;
// a bad reference, a namespace fault or too deep a nesting may end the walk after some events,
// so a handler relies on nothing it was told until the walk has succeeded.
Result<void> walk(std::string_view body, const Limits& limits, EventHandler& handler);

}  // namespace quillmere::xml
