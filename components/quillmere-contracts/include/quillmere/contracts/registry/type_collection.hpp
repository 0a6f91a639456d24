#pragma once

// The set of named types that the registered commands reach. Keyed by type identity (the
// address of the static declaration); registration is depth-first and idempotent.

#include <set>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "quillmere/contracts/registry/form.hpp"

namespace quillmere::contracts::registry {

// A registered type's identity. The program's types have no generic arguments.
struct TypeRef {
    const TypeDecl* decl = nullptr;
    friend bool operator==(TypeRef, TypeRef) = default;
};

// Built-in containers the forms are made of; they are not program types.
enum class Container { text, list, map, date_time, result };

class TypeCollection {
  public:
    // Registers the type and, on first use, every named type its definition reaches.
    TypeRef register_type(const TypeDecl& decl);
    // Registers whatever a form reaches: its named type and its containers.
    void register_form(const Form& form);
    void register_container(Container container);

    bool contains(const TypeDecl& decl) const;
    const TypeDecl* find(std::string_view name) const;
    // Types in the order they were first registered.
    std::span<const TypeDecl* const> types() const { return order_; }
    const std::set<Container>& containers() const { return containers_; }

  private:
    std::unordered_set<const TypeDecl*> known_;
    std::vector<const TypeDecl*> order_;
    std::set<Container> containers_;
};

}  // namespace quillmere::contracts::registry
