/*
 * Searches parsed SOAP trees by name and namespace, and turns one item element into a remote
 * reference. find_child looks at direct children only, while collect_elements and
 * response_namespaces share one subtree walk that also visits the starting element. Pointers
 * handed out refer into the caller's tree, so they hold only while that tree lives unchanged.
 * attribute_value serves the streaming readers, which see start tags rather than trees.
 */
#include "quillmere/ews/xml.hpp"

namespace quillmere::ews::xml {

namespace {

bool in_ews_namespaces(const SoapElement& element) {
    // kErrorsNamespace does not match here, so a ResponseCode or Value bound to it is found only
    // once response_namespaces has rewritten a copy.
    return element.namespace_name == kSoapNamespace ||
           element.namespace_name == kMessagesNamespace ||
           element.namespace_name == kTypesNamespace;
}

bool matches(const SoapElement& element, std::string_view name) {
    return element.name == name && in_ews_namespaces(element);
}

// Pre-order over the subtree without recursion: trees from elsewhere need not be shallow.
template <class Visit>
void pre_order(const SoapElement& root, Visit visit) {
    std::vector<const SoapElement*> pending{&root};
    while (!pending.empty()) {
        const SoapElement* e = pending.back();
        pending.pop_back();
        visit(*e);
        // Children go on the stack last to first, so the first is popped next and visits follow
        // document order: for children A and B, A and all its descendants come before B.
        for (auto it = e->children.rbegin(); it != e->children.rend(); ++it)
            pending.push_back(&*it);
    }
}

}  // namespace

const std::string* first_attribute(const SoapElement& element, std::string_view name) {
    for (const auto& [key, value] : element.attributes)
        if (key == name)
            return &value;
    return nullptr;
}

void collect_elements(const SoapElement& element, std::string_view name,
                      std::vector<const SoapElement*>& out) {
    pre_order(element, [&](const SoapElement& e) {
        if (matches(e, name))
            out.push_back(&e);
    });
}

const SoapElement* find_child(const SoapElement& element, std::string_view name) {
    for (const auto& child : element.children)
        if (matches(child, name))
            return &child;
    return nullptr;
}

ProviderResult<const SoapElement*> require_child(const SoapElement& element,
                                                 std::string_view name) {
    if (const auto* child = find_child(element, name))
        return child;
    return std::unexpected(ProviderError::protocol("EWS response lacks " + std::string(name)));
}

void response_namespaces(const SoapElement& element, std::vector<SoapElement>& out) {
    pre_order(element, [&](const SoapElement& e) {
        const bool ews = e.namespace_name == kTypesNamespace ||
                         e.namespace_name == kMessagesNamespace ||
                         e.namespace_name == kErrorsNamespace;
        if (ews && (e.name == "Value" || e.name == "ResponseCode")) {
            // The copy carries its whole subtree; only its own namespace is rewritten, not that of
            // its children.
            out.push_back(e);
            out.back().namespace_name = std::string(kTypesNamespace);
        }
    });
}

ProviderResult<contracts::identity::RemoteRef> read_item_reference(
    contracts::identity::LocalId account_id, const SoapElement& element) {
    // Takes either an element that wraps its item in Items or the item itself. Any child of Items
    // counts towards the one allowed, whatever its name.
    const SoapElement* item = &element;
    if (const auto* items = find_child(element, "Items")) {
        if (items->children.size() != 1)
            return std::unexpected(ProviderError::protocol("Expected one EWS response item"));
        item = &items->children.front();
    }
    auto id = require_child(*item, "ItemId");
    if (!id)
        return std::unexpected(std::move(id.error()));
    const std::string* remote_id = first_attribute(**id, "Id");
    if (remote_id == nullptr || remote_id->empty())
        return std::unexpected(ProviderError::protocol("Expected one EWS item reference"));
    contracts::identity::RemoteRef ref{account_id, *remote_id, std::nullopt};
    // An absent or empty ChangeKey just leaves remote_rev unset, whereas an absent or empty Id
    // fails the read.
    if (const std::string* key = first_attribute(**id, "ChangeKey"); key && !key->empty())
        ref.remote_rev = *key;
    return ref;
}

std::optional<std::string_view> attribute_value(const quillmere::xml::StartElement& tag,
                                                std::string_view name) {
    for (const auto& [key, value] : tag.attributes) {
        // Only the part after the last colon is compared, so "a:Name" and "Name" both answer to
        // "Name".
        const auto colon = key.rfind(':');
        const std::string_view local = colon == std::string::npos
                                           ? std::string_view(key)
                                           : std::string_view(key).substr(colon + 1);
        if (local == name)
            return std::string_view(value);
    }
    return std::nullopt;
}

}  // namespace quillmere::ews::xml
