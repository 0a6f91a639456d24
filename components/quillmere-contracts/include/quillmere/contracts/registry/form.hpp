#pragma once

// Declarations of the shapes that cross the front-end boundary: every argument, result and
// member has a Form, and every named type a TypeDecl. The declarations are static data; the
// front-end bindings and the IPC dispatcher are both driven from them.

#include <span>
#include <string>
#include <string_view>

namespace quillmere::contracts::registry {

struct TypeDecl;

enum class FormKind {
    text,
    boolean,
    integer,
    nullable,   // X or null; the member is always present
    list,       // list of X
    text_map,   // map of text to text
    date_time,  // RFC 3339 text
    named,      // reference to a TypeDecl
};

enum class IntegerWidth { u16, u32, i32, u64, i64 };

struct Form {
    FormKind kind = FormKind::text;
    IntegerWidth width = IntegerWidth::u16;  // integer only
    const Form* element = nullptr;           // nullable and list only
    const TypeDecl* type = nullptr;          // named only

    friend bool operator==(const Form& a, const Form& b);
};

struct Member {
    std::string_view name;
    Form form;
};

enum class VariantShape {
    unit,    // no value: travels as its name
    value,   // one unnamed value
    fields,  // named fields, travelling as an object
};

struct Variant {
    std::string_view name;
    VariantShape shape = VariantShape::unit;
    const Form* value = nullptr;     // VariantShape::value
    std::span<const Member> fields;  // VariantShape::fields
};

enum class TypeKind { record, enumeration, tagged_union, alias };

// Applies both when writing and when reading variant names.
enum class RenameRule { none, lower_case };

struct TypeDecl {
    std::string_view name;
    std::string_view library;  // the library that defines the type, e.g. "quillmere-core"
    std::string_view doc;      // empty for nearly every type
    TypeKind kind = TypeKind::record;
    std::span<const Member> members;    // record
    std::span<const Variant> variants;  // enumeration, tagged union
    const Form* aliased = nullptr;      // alias
    RenameRule rename = RenameRule::none;
};

// The name a variant has on the wire and in the bindings, after the type's rename rule.
std::string wire_variant_name(const TypeDecl& type, const Variant& variant);

// snake_case to lowerCamelCase: "migration_start" -> "migrationStart".
std::string lower_camel_case(std::string_view snake);

}  // namespace quillmere::contracts::registry
