#include "dav/dav_xml.hpp"

#include <optional>
#include <pugixml.hpp>

#include "dav/dav_href.hpp"
#include "quillmere/contracts/support/utf8.hpp"
#include "wire/text_checks.hpp"

namespace quillmere::jmap::dav {

namespace {

namespace utf8 = contracts::support;

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

std::unexpected<ProviderError> xml_failure(std::string_view text) {
    return std::unexpected(ProviderError::protocol(text));
}

bool is_xml_char(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

enum class RefError { Syntax, Unknown };

// One reference at `raw[0] == '&'`: its character(s) and length, or why it is refused.
std::expected<std::pair<std::string, std::size_t>, RefError> read_reference(std::string_view raw) {
    const auto end = raw.find(';');
    if (end == std::string_view::npos || end == 1)
        return std::unexpected(RefError::Syntax);
    const auto body = raw.substr(1, end - 1);
    if (body.front() == '#') {
        const bool hex = body.size() > 1 && body[1] == 'x';
        const auto digits = body.substr(hex ? 2 : 1);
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
            value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        }
        if (!is_xml_char(value))
            return std::unexpected(RefError::Unknown);
        std::string out;
        utf8::append_utf8(out, value);
        return std::pair{std::move(out), end + 1};
    }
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

std::expected<std::string, RefError> resolve_references(std::string_view raw) {
    std::string out;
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

// A DOCTYPE or entity declaration outside comments and CDATA sections.
bool declares_dtd(std::string_view body) {
    for (std::size_t i = body.find('<'); i != std::string_view::npos; i = body.find('<', i + 1)) {
        const auto rest = body.substr(i);
        if (rest.starts_with("<!--")) {
            const auto end = body.find("-->", i + 4);
            if (end == std::string_view::npos)
                return false;
            i = end;
        } else if (rest.starts_with("<![CDATA[")) {
            const auto end = body.find("]]>", i + 9);
            if (end == std::string_view::npos)
                return false;
            i = end;
        } else if (rest.starts_with("<!DOCTYPE") || rest.starts_with("<!ENTITY")) {
            return true;
        }
    }
    return false;
}

struct XmlBinding {
    std::string prefix;  // empty: the default namespace
    std::string uri;
};

std::optional<std::string> lookup_namespace(const std::vector<XmlBinding>& bindings,
                                            std::string_view prefix) {
    for (auto it = bindings.rbegin(); it != bindings.rend(); ++it)
        if (it->prefix == prefix)
            return it->uri;
    if (prefix == "xml")
        return std::string(kXmlNamespace);
    if (prefix.empty())
        return std::string();
    return std::nullopt;
}

struct XmlFrame {
    pugi::xml_node node;
    pugi::xml_node next_child;
    DavElement element;
    std::size_t bindings_before = 0;
};

ProviderResult<DavElement> build_tree(const pugi::xml_document& doc) {
    std::vector<XmlBinding> bindings;
    std::vector<DavElement> top_level;
    std::vector<XmlFrame> stack;
    std::size_t elements = 0;

    // Opens one element: namespaces, attributes, limits.
    auto open = [&](pugi::xml_node node) -> ProviderResult<void> {
        auto attributes = attribute_value(node);
        if (!attributes)
            return std::unexpected(attributes.error());
        XmlFrame frame;
        frame.node = node;
        frame.next_child = node.first_child();
        frame.bindings_before = bindings.size();
        for (const auto& [name, value] : *attributes) {
            if (name == "xmlns")
                bindings.push_back({"", value});
            else if (name.starts_with("xmlns:"))
                bindings.push_back({name.substr(6), value});
        }
        const std::string_view tag = node.name();
        const auto colon = tag.find(':');
        const auto prefix =
            colon == std::string_view::npos ? std::string_view() : tag.substr(0, colon);
        auto uri = lookup_namespace(bindings, prefix);
        if (!uri)
            return xml_failure("Unknown DAV namespace");
        if (++elements > kMaxXmlElements || stack.size() >= kMaxXmlDepth)
            return xml_failure("DAV XML exceeds limits");
        frame.element.namespace_name = std::move(*uri);
        frame.element.name =
            std::string(colon == std::string_view::npos ? tag : tag.substr(colon + 1));
        frame.element.attributes = std::move(*attributes);
        stack.push_back(std::move(frame));
        return {};
    };

    for (auto node = doc.first_child(); node; node = node.next_sibling()) {
        if (node.type() != pugi::node_element)
            continue;  // text at the document level is never used
        if (auto opened = open(node); !opened)
            return std::unexpected(opened.error());
        while (!stack.empty()) {
            auto& top = stack.back();
            if (!top.next_child) {
                DavElement done = std::move(top.element);
                bindings.resize(top.bindings_before);
                stack.pop_back();
                if (stack.empty())
                    top_level.push_back(std::move(done));
                else
                    stack.back().element.children.push_back(std::move(done));
                continue;
            }
            auto child = top.next_child;
            top.next_child = child.next_sibling();
            switch (child.type()) {
                case pugi::node_pcdata: {
                    auto text = resolve_references(child.value());
                    if (!text)
                        return xml_failure(text.error() == RefError::Unknown ? "Invalid DAV entity"
                                                                             : "Invalid DAV XML");
                    top.element.text += *text;
                    break;
                }
                case pugi::node_cdata:
                    top.element.text += child.value();
                    break;
                case pugi::node_element:
                    if (auto opened = open(child); !opened)
                        return std::unexpected(opened.error());
                    break;
                case pugi::node_doctype:
                    return xml_failure("DAV DTDs are not permitted");
                default:
                    break;
            }
        }
    }
    if (top_level.size() != 1)
        return xml_failure("Invalid DAV document");
    return std::move(top_level.front());
}

}  // namespace

const DavElement* DavElement::first_child(std::string_view ns, std::string_view local) const {
    for (const auto& child : children)
        if (child.is(ns, local))
            return &child;
    return nullptr;
}

bool DavElement::holds(std::string_view ns, std::string_view local) const {
    std::vector<const DavElement*> pending;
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

const DavElement* DavResponse::property(std::string_view ns, std::string_view local) const {
    for (const auto& p : properties)
        if (p.is(ns, local))
            return &p;
    return nullptr;
}

std::string_view trim_dav_text(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto seq = utf8::decode_utf8_at(text, begin);
        if (!seq || !wire::is_white_space(seq->code_point))
            break;
        begin += seq->length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        auto seq = utf8::decode_utf8_at(text, start);
        if (!seq || start + seq->length != end || !wire::is_white_space(seq->code_point))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

ProviderResult<std::vector<std::pair<std::string, std::string>>> attribute_value(
    const pugi::xml_node& tag) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto attr = tag.first_attribute(); attr; attr = attr.next_attribute()) {
        const std::string_view raw = attr.value();
        if (raw.find('<') != std::string_view::npos)
            return std::unexpected(ProviderError::protocol("Invalid DAV attribute"));
        auto value = resolve_references(raw);
        if (!value)
            return std::unexpected(ProviderError::protocol("Invalid DAV attribute"));
        for (const auto& [name, _] : out)
            if (name == attr.name())
                return std::unexpected(ProviderError::protocol("Invalid DAV attribute"));
        out.emplace_back(attr.name(), std::move(*value));
    }
    return out;
}

ProviderResult<DavElement> parse_dav_document(std::string_view body) {
    if (body.starts_with("\xEF\xBB\xBF"))
        body.remove_prefix(3);
    if (declares_dtd(body))
        return xml_failure("DAV DTDs are not permitted");
    if (!utf8::valid_utf8(body) || body.find('\0') != std::string_view::npos)
        return xml_failure("Invalid DAV XML");
    pugi::xml_document doc;
    const unsigned options =
        pugi::parse_cdata | pugi::parse_wconv_attribute | pugi::parse_eol | pugi::parse_ws_pcdata;
    const auto parsed = doc.load_buffer(body.data(), body.size(), options, pugi::encoding_utf8);
    switch (parsed.status) {
        case pugi::status_ok:
            break;
        case pugi::status_no_document_element:
            return xml_failure("Invalid DAV document");
        case pugi::status_bad_attribute:
            return xml_failure("Invalid DAV attribute");
        case pugi::status_bad_doctype:
            return xml_failure("DAV DTDs are not permitted");
        case pugi::status_end_element_mismatch:
            // The reader reaches the end with an element open, or meets a wrong end tag.
            // The reader stops on the last byte when input runs out, inside the tag name of
            // a wrong end tag otherwise.
            if (static_cast<std::size_t>(parsed.offset) + 1 >= body.size())
                return xml_failure("Incomplete DAV XML");
            return xml_failure("Invalid DAV XML");
        default:
            return xml_failure("Invalid DAV XML");
    }
    return build_tree(doc);
}

ProviderResult<std::vector<DavResponse>> parse_multistatus(const net::Url& base,
                                                           std::string_view body) {
    auto root = parse_dav_document(body);
    if (!root)
        return std::unexpected(root.error());
    if (!root->is(kDavNamespace, "multistatus"))
        return xml_failure("Expected DAV multistatus");
    std::vector<DavResponse> out;
    for (const auto& response : root->children) {
        if (!response.is(kDavNamespace, "response"))
            continue;
        const auto* href = response.first_child(kDavNamespace, "href");
        if (href == nullptr)
            return xml_failure("Missing DAV href");
        auto url = check_href(base, trim_dav_text(href->text));
        if (!url)
            return std::unexpected(url.error());
        DavResponse item;
        item.href = url->href();
        for (const auto& propstat : response.children) {
            if (!propstat.is(kDavNamespace, "propstat"))
                continue;
            const auto* status = propstat.first_child(kDavNamespace, "status");
            if (status == nullptr)
                continue;
            auto words = trim_dav_text(status->text);
            // The second word of the status line.
            auto skip_space = [](std::string_view s) {
                std::size_t i = 0;
                while (i < s.size() &&
                       (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
                    ++i;
                return s.substr(i);
            };
            const auto first_end = words.find_first_of(" \t\r\n");
            if (first_end == std::string_view::npos)
                continue;
            auto rest = skip_space(words.substr(first_end));
            const auto code = rest.substr(0, rest.find_first_of(" \t\r\n"));
            if (code != "200")
                continue;
            const auto* prop = propstat.first_child(kDavNamespace, "prop");
            if (prop == nullptr)
                continue;
            for (const auto& p : prop->children)
                item.properties.push_back(p);
        }
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace quillmere::jmap::dav
