#include "quillmere/contracts/registry/type_collection.hpp"

#include <algorithm>

namespace quillmere::contracts::registry {

TypeRef TypeCollection::register_type(const TypeDecl& decl) {
    if (known_.contains(&decl)) {
        return TypeRef{&decl};
    }
    // Reserved before the definition is walked, so a definition that reaches this type again
    // finds it instead of recursing.
    known_.insert(&decl);
    order_.push_back(&decl);
    switch (decl.kind) {
        case TypeKind::record:
            for (const Member& member : decl.members) {
                register_form(member.form);
            }
            break;
        case TypeKind::enumeration:
        case TypeKind::tagged_union:
            for (const Variant& variant : decl.variants) {
                if (variant.value != nullptr) {
                    register_form(*variant.value);
                }
                for (const Member& field : variant.fields) {
                    register_form(field.form);
                }
            }
            break;
        case TypeKind::alias:
            if (decl.aliased != nullptr) {
                register_form(*decl.aliased);
            }
            break;
    }
    return TypeRef{&decl};
}

void TypeCollection::register_form(const Form& form) {
    switch (form.kind) {
        case FormKind::text:
            register_container(Container::text);
            break;
        case FormKind::date_time:
            register_container(Container::date_time);
            break;
        case FormKind::text_map:
            register_container(Container::map);
            register_container(Container::text);
            break;
        case FormKind::list:
            register_container(Container::list);
            register_form(*form.element);
            break;
        case FormKind::nullable:
            register_form(*form.element);
            break;
        case FormKind::named:
            register_type(*form.type);
            break;
        case FormKind::boolean:
        case FormKind::integer:
            break;
    }
}

void TypeCollection::register_container(Container container) {
    containers_.insert(container);
}

bool TypeCollection::contains(const TypeDecl& decl) const {
    return known_.contains(&decl);
}

const TypeDecl* TypeCollection::find(std::string_view name) const {
    auto it = std::ranges::find(order_, name, &TypeDecl::name);
    return it == order_.end() ? nullptr : *it;
}

}  // namespace quillmere::contracts::registry
