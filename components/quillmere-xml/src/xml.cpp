/*
 * Turns a body into start, text and end events, and builds the tree form from those same events.
 * The raw bytes pass the cheap checks first, for declarations, encoding, NUL and counts, and only
 * then does pugixml build its document. An explicit stack then goes through that document, so
 * input nesting does not deepen the call stack here. Reference decoding, attribute checks and
 * namespace scoping happen as each element is opened, so those faults can surface after earlier
 * events were delivered. Offsets are shifted by the length of a removed byte order mark, so they
 * refer to the caller's input.
 */
#include "quillmere/xml/xml.hpp"

#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <unordered_map>
#include <unordered_set>

#include "quillmere/contracts/support/utf8.hpp"

namespace quillmere::xml {

namespace {

namespace utf8 = contracts::support;

// Leaves in_value false; read_attributes builds its Error by hand in the one case that must set
// it.
std::unexpected<Error> failure(ErrorKind kind, std::size_t offset = 0) {
    return std::unexpected(Error{kind, offset});
}

// Node offsets count from the body after any byte order mark, so `skipped` is added back: with a
// mark of 3 bytes, a node at 10 is reported at 13. A negative offset means the position is
// unknown, and the start of the body stands in for it.
std::size_t offset_of(const pugi::xml_node& node, std::size_t skipped) {
    const auto at = node.offset_debug();
    return at < 0 ? skipped : skipped + static_cast<std::size_t>(at);
}

bool is_xml_char(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

enum class RefError { Syntax, Unknown };

// One reference at `raw[0] == '&'`: its character(s) and length, or why it is refused.
std::expected<std::pair<std::string, std::size_t>, RefError> read_reference(std::string_view raw) {
    const auto end = raw.find(';');
    // An end of 1 is "&;". Refusing it here keeps `body` non-empty, which the front() call below
    // relies on.
    if (end == std::string_view::npos || end == 1)
        return std::unexpected(RefError::Syntax);
    const auto body = raw.substr(1, end - 1);
    if (body.front() == '#') {
        // Only a lower-case x marks hexadecimal. In "&#X41;" the X is taken as a decimal digit and
        // refused as Unknown.
        const bool hex = body.size() > 1 && body[1] == 'x';
        const auto digits = body.substr(hex ? 2 : 1);
        // Eight digits are the most that cannot overflow 32 bits: 99999999 in decimal and FFFFFFFF
        // in hexadecimal both fit. A higher cap would let a large number wrap round to a permitted
        // character.
        if (digits.empty() || digits.size() > 8)
            return std::unexpected(RefError::Unknown);
        std::uint32_t value = 0;
        for (char c : digits) {
            int d = -1;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (hex && c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            if (d < 0)
                return std::unexpected(RefError::Unknown);
            // "&#x41;" runs 4, then 4 * 16 + 1 = 65, which is "A"; the returned length is 6, the
            // semicolon included.
            value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        }
        // A number can be well written and still name no XML character, such as 0 or the surrogate
        // D800, so the range is checked on the final value.
        if (!is_xml_char(value))
            return std::unexpected(RefError::Unknown);
        std::string out;
        utf8::append_utf8(out, value);
        return std::pair{std::move(out), end + 1};
    }
    // Separates a malformed reference from an unknown one. In "a & b; c" the text up to the
    // semicolon holds a space, which gives Syntax, while "&nbsp;" passes this loop and ends as
    // Unknown. Bytes from 0x80 up are accepted as parts of non-ASCII names; the unsigned cast
    // keeps them from comparing as negative.
    for (char c : body) {
        const auto u = static_cast<unsigned char>(c);
        const bool name_char = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                               (u >= '0' && u <= '9') || u == '_' || u == '-' || u == '.' ||
                               u == ':' || u >= 0x80;
        if (!name_char)
            return std::unexpected(RefError::Syntax);
    }
    if (body == "lt")
        return std::pair{std::string("<"), end + 1};
    if (body == "gt")
        return std::pair{std::string(">"), end + 1};
    if (body == "amp")
        return std::pair{std::string("&"), end + 1};
    if (body == "apos")
        return std::pair{std::string("'"), end + 1};
    if (body == "quot")
        return std::pair{std::string("\""), end + 1};
    return std::unexpected(RefError::Unknown);
}

// Copies plain runs and replaces each reference, failing on the first bad one. Replaced text is
// not scanned again, so "&amp;lt;" yields the four characters "&lt;" and not "<".
std::expected<std::string, RefError> resolve_references(std::string_view raw) {
    std::string out;
    // No accepted reference is shorter than the bytes it stands for, so the raw size is enough for
    // the whole result.
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        const auto amp = raw.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(raw.substr(i));
            break;
        }
        out.append(raw.substr(i, amp - i));
        auto ref = read_reference(raw.substr(amp));
        if (!ref)
            return std::unexpected(ref.error());
        out += ref->first;
        i = amp + ref->second;
    }
    return out;
}

// The offset of a DOCTYPE or entity declaration outside comments and CDATA sections.
std::optional<std::size_t> find_declaration(std::string_view body) {
    // Every "<" is tested, those inside processing instructions and quoted values too, so a
    // declaration written there is refused as well. An unclosed comment or CDATA section ends the
    // search with nothing found, since the rest of the body lies inside it.
    for (std::size_t i = body.find('<'); i != std::string_view::npos; i = body.find('<', i + 1)) {
        const auto rest = body.substr(i);
        if (rest.starts_with("<!--")) {
            const auto end = body.find("-->", i + 4);
            if (end == std::string_view::npos)
                return std::nullopt;
            i = end;
        } else if (rest.starts_with("<![CDATA[")) {
            const auto end = body.find("]]>", i + 9);
            if (end == std::string_view::npos)
                return std::nullopt;
            i = end;
        } else if (rest.starts_with("<!DOCTYPE") || rest.starts_with("<!ENTITY")) {
            return i;
        }
    }
    return std::nullopt;
}

// The offset of the first start tag that passes a count of `limits`, read on the raw bytes so
// that nothing is built for a body that is refused: start tags outside comments, CDATA sections
// and processing instructions, and their attributes (an "=" outside quotes in the tag). On
// malformed markup the counts may be off; the parser refuses that markup anyway.
std::optional<std::size_t> find_excess(std::string_view body, const Limits& limits) {
    std::size_t elements = 0;
    std::size_t attributes = 0;
    // Gives the position just past the closing mark, or the end of the body when there is none,
    // which makes the next search for "<" fail and ends the loop.
    auto skip_to = [&](std::size_t from, std::string_view end) {
        const auto at = body.find(end, from);
        return at == std::string_view::npos ? body.size() : at + end.size();
    };
    // The search restarts at i itself and not one past it, so every branch must move i forward or
    // the loop would not end.
    for (std::size_t i = body.find('<'); i != std::string_view::npos; i = body.find('<', i)) {
        const auto rest = body.substr(i);
        if (rest.starts_with("<!--")) {
            i = skip_to(i + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            i = skip_to(i + 9, "]]>");
        } else if (rest.starts_with("<?")) {
            i = skip_to(i + 2, "?>");
        } else if (rest.starts_with("</") || rest.starts_with("<!")) {
            i += 2;
        } else {
            const std::size_t tag = i;
            // The count is raised before the comparison, so a limit of 2 lets two start tags
            // through and returns the offset of the third.
            if (++elements > limits.max_elements)
                return tag;
            std::size_t in_tag = 0;
            char quote = 0;
            // Quotes are tracked so that "=" and ">" inside a value neither count nor end the tag:
            // <a b="x=1>2" c=""> counts two attributes.
            for (++i; i < body.size(); ++i) {
                const char c = body[i];
                if (quote != 0) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '=') {
                    // Two bounds apply at once, one for this tag and one for the whole document,
                    // the latter shared with the element limit. With max_attributes at 256, the
                    // 257th "=" in a tag is refused.
                    if (++in_tag > limits.max_attributes || ++attributes > limits.max_elements)
                        return tag;
                } else if (c == '>' || c == '<') {
                    // Stopping at "<" leaves i on it, so a tag that was never closed does not hide
                    // the next one from the count.
                    break;
                }
            }
        }
    }
    return std::nullopt;
}

// Prefix to the stack of namespace names declared for it in the open elements: one map look-up
// per name, whatever the number of declarations in scope.
class NamespaceScope {
  public:
    // Appends to both members: the innermost name for a prefix is at the back of its stack, and
    // declared_ keeps the order in which release() must undo them. The prefix is copied into
    // declared_ before it is moved into the map key.
    void declare(std::string prefix, std::string uri) {
        declared_.push_back(prefix);
        bound_[std::move(prefix)].push_back(std::move(uri));
    }
    std::size_t mark() const { return declared_.size(); }
    // Undoes the declarations made since `mark`, newest first. If p was bound to urn:a outside and
    // urn:b inside, releasing the inner element makes p mean urn:a again.
    void release(std::size_t mark) {
        while (declared_.size() > mark) {
            auto it = bound_.find(declared_.back());
            it->second.pop_back();
            // An emptied stack is erased because resolve() reads back() of whatever it finds and
            // takes a missing entry to mean undeclared.
            if (it->second.empty())
                bound_.erase(it);
            declared_.pop_back();
        }
    }
    // The view points into the stored names, so it must be copied or finished with before the next
    // declare() or release(). No value means an undeclared prefix; an empty view means no
    // namespace, which is what an unprefixed name gets without a default declaration.
    std::optional<std::string_view> resolve(const std::string& prefix) const {
        if (auto it = bound_.find(prefix); it != bound_.end())
            return std::string_view(it->second.back());
        if (prefix == "xml")
            return kXmlNamespace;
        if (prefix.empty())
            return std::string_view();
        return std::nullopt;
    }

  private:
    std::unordered_map<std::string, std::vector<std::string>> bound_;
    std::vector<std::string> declared_;
};

// Reads one tag's attributes in document order, stopping at the first fault. Names are compared as
// written here; prefixes bound to the same namespace are compared later in walk_document, once the
// declarations are in scope.
Result<Attributes> read_attributes(const pugi::xml_node& tag, std::size_t skipped) {
    Attributes out;
    // The views refer to names held by the parsed document, which outlives this call.
    std::unordered_set<std::string_view> seen;
    for (auto attr = tag.first_attribute(); attr; attr = attr.next_attribute()) {
        const std::string_view raw = attr.value();
        // The raw value is tested before decoding, so a literal "<" is refused while "&lt;" is
        // accepted.
        if (raw.find('<') != std::string_view::npos)
            return failure(ErrorKind::Attribute, offset_of(tag, skipped));
        auto value = resolve_references(raw);
        if (!value)
            return std::unexpected(Error{ErrorKind::Attribute, offset_of(tag, skipped), true});
        if (!seen.insert(attr.name()).second)
            return failure(ErrorKind::Attribute, offset_of(tag, skipped));
        out.emplace_back(attr.name(), std::move(*value));
    }
    return out;
}

constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

// A qualified name as prefix and local part (the prefix empty when there is none); nothing for a
// name with more than one colon or an empty part.
std::optional<std::pair<std::string_view, std::string_view>> split_name(std::string_view name) {
    // "a:b" gives "a" and "b", and "b" gives an empty prefix and "b"; ":b", "a:" and "a:b:c" give
    // nothing.
    const auto colon = name.find(':');
    if (colon == std::string_view::npos)
        return std::pair{std::string_view(), name};
    if (colon == 0 || colon + 1 == name.size() ||
        name.find(':', colon + 1) != std::string_view::npos)
        return std::nullopt;
    return std::pair{name.substr(0, colon), name.substr(colon + 1)};
}

// One open element. Its names are owned here because the end event needs them after later
// declarations may have moved the scope's strings.
struct Frame {
    pugi::xml_node next_child;
    std::string namespace_name;
    std::string name;
    // Size of the scope before this element's own declarations, so releasing to it removes exactly
    // those.
    std::size_t scope_mark = 0;
};

// Whether the start tag at `node` ends in "/>": the parsed tree no longer tells "<a/>" from
// "<a></a>", the source does.
bool written_self_closing(const pugi::xml_node& node, std::string_view source) {
    // The offset is used unshifted because `source` is the body with its byte order mark already
    // removed.
    const auto at = node.offset_debug();
    if (at < 0)
        return false;
    // A ">" inside a quoted value does not end the tag: <a b="/>"> is not self-closing, as its
    // real last ">" follows a quote.
    char quote = 0;
    for (std::size_t i = static_cast<std::size_t>(at); i < source.size(); ++i) {
        const char c = source[i];
        if (quote != 0) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i > 0 && source[i - 1] == '/';
        }
    }
    return false;
}

// Walks the document depth first, with one frame for each open element. Declarations are released
// only on normal closing; a failure returns at once and drops the scope with the call.
Result<void> walk_document(const pugi::xml_node& root, std::string_view source, std::size_t skipped,
                           const Limits& limits, EventHandler& handler) {
    NamespaceScope scope;
    std::vector<Frame> stack;
    std::size_t elements = 0;

    auto open = [&](const pugi::xml_node& node) -> Result<void> {
        auto attributes = read_attributes(node, skipped);
        if (!attributes)
            return std::unexpected(attributes.error());
        const auto at = offset_of(node, skipped);
        Frame frame;
        frame.next_child = node.first_child();
        frame.scope_mark = scope.mark();
        // All declarations are entered before any prefix is resolved, because an element's own
        // declarations apply to its name and to attributes written ahead of them, as in <p:a
        // p:x="" xmlns:p="urn:a">.
        for (const auto& [name, value] : *attributes) {
            const auto parts = split_name(name);
            if (!parts)
                return failure(ErrorKind::Namespace, at);
            const auto [prefix, local] = *parts;
            if (prefix.empty() && local == "xmlns") {
                if (value == kXmlNamespace || value == kXmlnsNamespace)
                    return failure(ErrorKind::Namespace, at);
                // An empty value is accepted here and hides an outer default, so unprefixed names
                // below are in no namespace again.
                scope.declare("", value);
            } else if (prefix == "xmlns") {
                // The xml prefix may be declared, to its own namespace name only; it is always
                // in scope.
                const bool xml = local == "xml";
                // The last test refuses a mismatch either way: xml bound to another name, or
                // another prefix bound to the xml name.
                if (value.empty() || local == "xmlns" || value == kXmlnsNamespace ||
                    xml != (value == kXmlNamespace))
                    return failure(ErrorKind::Namespace, at);
                if (!xml)
                    scope.declare(std::string(local), value);
            }
        }
        const auto tag = split_name(node.name());
        if (!tag || tag->first == "xmlns")
            return failure(ErrorKind::Namespace, at);
        auto uri = scope.resolve(std::string(tag->first));
        if (!uri)
            return failure(ErrorKind::Namespace, at);
        // Unprefixed attributes are in no namespace and unique as written; prefixed ones must
        // differ in namespace name or local name.
        std::unordered_set<std::string> expanded;
        // With p and q both bound to urn:a, p:x and q:x give the key "x:urn:a" twice and are
        // refused. The split cannot fail here, since the first loop returned on any name without
        // one.
        for (const auto& [name, value] : *attributes) {
            const auto [prefix, local] = *split_name(name);
            if (prefix.empty() || prefix == "xmlns")
                continue;
            auto bound = scope.resolve(std::string(prefix));
            if (!bound)
                return failure(ErrorKind::Namespace, at);
            // A local name holds no colon, so the key splits one way only.
            if (!expanded.insert(std::string(local) + ':' + std::string(*bound)).second)
                return failure(ErrorKind::Attribute, at);
        }
        // The stack does not yet hold this element, so with max_depth 2 the document element (size
        // 0) and its child (size 1) pass and a grandchild (size 2) is refused. Depth is checked
        // only here, so events may already have gone out.
        if (++elements > limits.max_elements || stack.size() >= limits.max_depth)
            return failure(ErrorKind::Limits, at);
        frame.namespace_name = std::string(*uri);
        frame.name = std::string(tag->second);
        stack.push_back(std::move(frame));
        // The views are taken from the frame after it was moved into the stack, and the depth is
        // the stack size with this element included, hence 1 for the document element.
        const StartElement event{stack.back().namespace_name, stack.back().name, *attributes,
                                 stack.size(), written_self_closing(node, source)};
        if (!handler.start(event))
            return failure(ErrorKind::Stopped, offset_of(node, skipped));
        return {};
    };

    if (auto opened = open(root); !opened)
        return opened;
    while (!stack.empty()) {
        auto& top = stack.back();
        if (!top.next_child) {
            // The event's views point into the top frame, so the frame is removed only after the
            // handler has returned and its declarations have been released.
            const EndElement event{top.namespace_name, top.name, stack.size()};
            if (!handler.end(event))
                return failure(ErrorKind::Stopped);
            scope.release(top.scope_mark);
            stack.pop_back();
            continue;
        }
        auto child = top.next_child;
        // The position is advanced before the child is opened, because open() pushes a frame and
        // may reallocate the stack, leaving `top` dangling.
        top.next_child = child.next_sibling();
        switch (child.type()) {
            // A comment splits character data, so "a<!--x-->b" reaches the handler as "a" and then
            // "b". Each piece is resolved separately.
            case pugi::node_pcdata: {
                auto text = resolve_references(child.value());
                if (!text)
                    return failure(
                        text.error() == RefError::Unknown ? ErrorKind::Entity : ErrorKind::Syntax,
                        offset_of(child, skipped));
                if (!handler.text(*text))
                    return failure(ErrorKind::Stopped, offset_of(child, skipped));
                break;
            }
            case pugi::node_cdata:
                if (!handler.text(child.value()))
                    return failure(ErrorKind::Stopped, offset_of(child, skipped));
                break;
            case pugi::node_element:
                if (auto opened = open(child); !opened)
                    return opened;
                break;
            case pugi::node_doctype:
                return failure(ErrorKind::Declaration, offset_of(child, skipped));
            default:
                break;
        }
    }
    return {};
}

// Builds the tree from the events.
class TreeBuilder final : public EventHandler {
  public:
    bool start(const StartElement& e) override {
        Element element;
        element.namespace_name = std::string(e.namespace_name);
        element.name = std::string(e.name);
        element.attributes.assign(e.attributes.begin(), e.attributes.end());
        open_.push_back(std::move(element));
        return true;
    }
    bool text(std::string_view text) override {
        // Relies on text arriving only between a start and its end; with nothing open, back()
        // would be invalid.
        open_.back().text += text;
        return true;
    }
    bool end(const EndElement&) override {
        Element done = std::move(open_.back());
        open_.pop_back();
        if (open_.empty())
            root_ = std::move(done);
        else
            open_.back().children.push_back(std::move(done));
        return true;
    }
    // Moves the tree out, so it is meant to be called once, after a successful walk.
    Element take() { return std::move(root_); }

  private:
    std::vector<Element> open_;
    Element root_;
};

}  // namespace

const Element* Element::first_child(std::string_view ns, std::string_view local) const {
    for (const auto& child : children)
        if (child.is(ns, local))
            return &child;
    return nullptr;
}

bool Element::holds(std::string_view ns, std::string_view local) const {
    // A list of pending elements replaces recursion, so deep trees do not use up the call stack.
    // It is last in, first out, which does not matter for a yes-or-no answer.
    std::vector<const Element*> pending;
    for (const auto& child : children)
        pending.push_back(&child);
    while (!pending.empty()) {
        const auto* e = pending.back();
        pending.pop_back();
        if (e->is(ns, local))
            return true;
        for (const auto& child : e->children)
            pending.push_back(&child);
    }
    return false;
}

// The order of the checks decides which error is reported when several apply: a body that holds a
// DOCTYPE and is also over its limits gives Declaration, and one that is over its limits and also
// malformed gives Limits.
Result<void> walk(std::string_view body, const Limits& limits, EventHandler& handler) {
    std::size_t skipped = 0;
    if (body.starts_with("\xEF\xBB\xBF")) {
        body.remove_prefix(3);
        skipped = 3;
    }
    if (auto at = find_declaration(body))
        return failure(ErrorKind::Declaration, skipped + *at);
    if (!utf8::valid_utf8(body))
        return failure(ErrorKind::Encoding);
    if (auto nul = body.find('\0'); nul != std::string_view::npos)
        return failure(ErrorKind::Encoding, skipped + nul);
    if (auto at = find_excess(body, limits))
        return failure(ErrorKind::Limits, skipped + *at);
    pugi::xml_document doc;
    // Escapes stay off: references are resolved above, where only the predefined ones pass.
    const unsigned options =
        pugi::parse_cdata | pugi::parse_wconv_attribute | pugi::parse_eol | pugi::parse_ws_pcdata;
    // The parser works on its own copy, so `body` stays as written and can still be searched for
    // "/>" during the walk. Whitespace-only text is kept and reported, while comments and
    // processing instructions are left out of the tree.
    const auto parsed = doc.load_buffer(body.data(), body.size(), options, pugi::encoding_utf8);
    const auto at = skipped + static_cast<std::size_t>(parsed.offset < 0 ? 0 : parsed.offset);
    switch (parsed.status) {
        case pugi::status_ok:
            break;
        case pugi::status_no_document_element:
            return failure(ErrorKind::Document, at);
        case pugi::status_bad_attribute:
            return failure(ErrorKind::Attribute, at);
        case pugi::status_bad_doctype:
            return failure(ErrorKind::Declaration, at);
        case pugi::status_end_element_mismatch:
            // The reader stops on the last byte when input runs out, inside the tag name of a
            // wrong end tag otherwise.
            if (static_cast<std::size_t>(parsed.offset) + 1 >= body.size())
                return failure(ErrorKind::Incomplete, at);
            return failure(ErrorKind::Syntax, at);
        default:
            return failure(ErrorKind::Syntax, at);
    }
    // The top level is scanned to its end before any event is sent, so a second document element
    // is refused without the handler having seen the first.
    pugi::xml_node root;
    for (auto node = doc.first_child(); node; node = node.next_sibling()) {
        if (node.type() != pugi::node_element)
            continue;  // text at the document level is never used
        if (root)
            return failure(ErrorKind::Document, offset_of(node, skipped));
        root = node;
    }
    if (!root)
        return failure(ErrorKind::Document);
    // `doc` must stay alive for this whole call, as the nodes and the names read from them belong
    // to it.
    return walk_document(root, body, skipped, limits, handler);
}

// On failure the partly built tree is dropped with the builder, so a caller gets either the whole
// tree or only the error.
Result<Element> parse_tree(std::string_view body, const Limits& limits) {
    TreeBuilder builder;
    if (auto walked = walk(body, limits, builder); !walked)
        return std::unexpected(walked.error());
    return builder.take();
}

}  // namespace quillmere::xml
